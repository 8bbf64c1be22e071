#!/usr/bin/env python3
"""Converts generated customer vault documents with the release build, through its real
dialogue (both answers piped on standard input), and the same documents with the two I/O floors
(the input read whole and the CSV written from one buffer; the input read and the CSV written
through reused buffers of 4 MiB); prints per document the wall time, CPU time, MB/s of
input and peak resident memory of the conversion, the wall time and peak resident memory of
each floor, and the ratios vault2csv / floor, all from the same run.

usage: run_bench.py BUILD_DIR [--data DIR] [--sizes 100,1000] [--kinds pretty,compact,...]
                    [--runs N] [--median] [--seed N] [--keep]
"""
import argparse
import os
import re
import subprocess
import sys
import time

REALISTIC = ["pretty", "compact"]
PATHOLOGICAL = ["one-string", "escapes", "many-members", "repeated-list", "deep-merchant",
                "long-numbers", "empty-billing", "null-billing", "empty-shipping", "tiny-customers",
                "shared-id"]
MIB = 1024 * 1024


def measured(command, stdin_bytes=None):
    """Runs `command` under /usr/bin/time -v; gives (wall seconds, peak RSS bytes, (user seconds,
    system seconds), standard output)."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-v"] + command, input=stdin_bytes,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    wall = time.perf_counter() - start
    report = done.stderr.decode("utf-8", "replace")
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed ({done.returncode}):\n{report}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1)) * 1024
    cpu = tuple(float(re.search(pattern, report).group(1))
                for pattern in (r"User time \(seconds\): ([\d.]+)",
                                r"System time \(seconds\): ([\d.]+)"))
    return wall, rss, cpu, done.stdout


def picked(runs, median, command, stdin_bytes=None):
    """Runs `command` `runs` times; gives the run of least wall time and the greatest peak RSS,
    or with `median` the run of median wall time and the median peak RSS."""
    # One run first that is not counted: on a virtual machine that hands freed memory back to
    # its host, the first touch of memory costs far more than a touch of memory that a process
    # freed just before; the warm-up gives every measured run the same start.
    measured(command, stdin_bytes)
    results = sorted((measured(command, stdin_bytes) for _ in range(runs)), key=lambda r: r[0])
    if median:
        return results[len(results) // 2], sorted(r[1] for r in results)[len(results) // 2]
    return results[0], max(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--data", default="/tmp/vault2csv-bench")
    parser.add_argument("--sizes", default="100")
    parser.add_argument("--kinds", default=",".join(REALISTIC + PATHOLOGICAL))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--median", action="store_true",
                        help="report the median run and median memory, not the best run and "
                             "the greatest memory")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the CSV files")
    args = parser.parse_args()

    converter = os.path.join(args.build, "vault2csv")
    generator = os.path.join(args.build, "bench", "vault2csv_generate")
    floor = os.path.join(args.build, "bench", "vault2csv_floor")
    os.makedirs(args.data, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    kinds = args.kinds.split(",")

    header = (f"{'document':<20} {'input MB':>8} {'CSV MB':>7} {'vault2csv s':>11} "
              f"{'user+sys':>10} {'MB/s':>5} {'RSS MiB':>7} {'RSS cap':>7} {'floor s':>7} "
              f"{'RSS':>5} {'ratio':>5} {'stream s':>8} {'RSS':>5} {'ratio':>5}")
    chosen = (f"median of {args.runs} runs by wall time, median RSS" if args.median
              else f"best of {args.runs} runs by wall time, greatest RSS")
    print(f"{chosen}; user+sys = CPU seconds of that run; MB = 10^6 bytes; "
          f"RSS cap = 1.5 x (input + CSV) + 16 MiB")
    print("floor = input read whole, CSV written from one buffer; stream = input read and CSV "
          "written through reused 4 MiB buffers; ratio = vault2csv / that floor")
    print(header)
    print("-" * len(header))
    times = {}
    for kind in kinds:
        for size in sizes:
            document = os.path.join(args.data, f"{kind}-{size}MB-seed{args.seed}.json")
            if not os.path.exists(document):
                started = time.perf_counter()
                subprocess.run([generator, kind, str(size), str(args.seed), document + ".part"],
                               check=True)
                os.rename(document + ".part", document)
                print(f"  (generated {document} in {time.perf_counter() - started:.1f} s)",
                      file=sys.stderr)
            csv = os.path.join(args.data, f"{kind}-{size}MB.csv")
            floor_out = os.path.join(args.data, f"{kind}-{size}MB.floor")
            answers = f"{document}\n{csv}\n".encode()
            (wall, _, cpu, stdout), rss = picked(args.runs, args.median, [converter], answers)
            printed = stdout.decode("utf-8", "replace").splitlines()[2:]
            input_size = os.path.getsize(document)
            csv_size = os.path.getsize(csv)
            if not args.keep:
                os.remove(csv)
            floors = [picked(args.runs, args.median,
                             [floor, mode, document, floor_out, str(csv_size)])
                      for mode in ("whole", "stream")]
            os.remove(floor_out)
            cap = 1.5 * (input_size + csv_size) + 16 * MIB
            name = f"{kind}-{size}MB"
            times[(kind, size)] = (wall, cpu[0])
            row = (f"{name:<20} {input_size / 1e6:>8.0f} {csv_size / 1e6:>7.1f} {wall:>11.3f} "
                   f"{cpu[0]:>5.2f}+{cpu[1]:<4.2f} {input_size / 1e6 / wall:>5.0f} "
                   f"{rss / MIB:>7.0f} {cap / MIB:>7.0f}")
            for width, ((floor_wall, *_), floor_rss) in zip((7, 8), floors):
                row += f" {floor_wall:>{width}.3f} {floor_rss / MIB:>5.0f} {wall / floor_wall:>5.1f}"
            print(row + ("" if rss <= cap else "  RSS over cap"))
            for line in printed:
                print(f"  {name} printed: {line[:100]}")
    for kind in kinds:
        measured_sizes = sorted(s for (k, s) in times if k == kind)
        if len(measured_sizes) >= 2:
            small, large = measured_sizes[0], measured_sizes[-1]
            (wall_small, user_small), (wall_large, user_large) = times[(kind, small)], times[(kind, large)]
            # User time is counted in hundredths of a second: a small run may show none.
            user = f"{user_large / user_small:.2f}x" if user_small > 0 else "(too short to tell)"
            print(f"{kind}: {large // small}x the input took {wall_large / wall_small:.2f}x the "
                  f"wall time and {user} the user time")


if __name__ == "__main__":
    main()
