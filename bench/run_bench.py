#!/usr/bin/env python3
"""Converts generated customer vault documents with the release build, through its real
dialogue (both answers piped on standard input), once on every CPU the process may use and once
under `taskset -c 0` (one CPU, hence one thread); converts the same documents with the simdjson
peer (bench/simdjson_peer.cpp, when built), run with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 so
that its large blocks get huge pages, and moves their bytes with the two I/O floors (stream: the
input read and the CSV written through reused 4 MiB buffers; whole: the input read whole and the
CSV written from one buffer). Prints per document, for each program, the wall time, user and
system CPU time, MB/s of input and peak resident memory, and for vault2csv the ratios of its
wall time to the streaming floor's and to the peer's, all from the same run. With --chart FILE,
also draws the MB/s of vault2csv (all CPUs), the peer and the streaming floor on each document as
an SVG bar chart (with matplotlib, which the benchmark alone needs: scripts/deps.sh bench).

The peer's CSV is compared with vault2csv's on every document, and a note follows the rows when
they differ. They are byte-identical on the realistic vaults (pretty and compact, checked at 10
and 100 MB) and on most pathological ones. They differ where the peer does less than vault2csv:
it writes a row as soon as its record is read, under the first vault ID of the entry, where
vault2csv keeps the last member of a name given twice (many-members, repeated-list); nor does it
check the document or report values of the wrong kind.

usage: run_bench.py BUILD_DIR [--data DIR] [--sizes 100,1000] [--kinds pretty,compact,...]
                    [--runs N] [--median] [--seed N] [--keep] [--chart FILE.svg]
"""
import argparse
import filecmp
import importlib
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


def measured(command, stdin_bytes=None, env=None):
    """Runs `command` under /usr/bin/time -v; gives (wall seconds, peak RSS bytes, (user seconds,
    system seconds), standard output)."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-v"] + command, input=stdin_bytes, env=env,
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


def picked(runs, median, command, stdin_bytes=None, env=None):
    """Runs `command` `runs` times; gives (wall seconds, peak RSS bytes, (user, system), standard
    output) of the run of least wall time with the greatest peak RSS of them all, or with
    `median` of the run of median wall time with the median peak RSS."""
    # One run first that is not counted: on a virtual machine that hands freed memory back to
    # its host, the first touch of memory costs far more than a touch of memory that a process
    # freed just before; the warm-up gives every measured run the same start.
    measured(command, stdin_bytes, env)
    results = sorted((measured(command, stdin_bytes, env) for _ in range(runs)),
                     key=lambda r: r[0])
    if median:
        wall, _, cpu, stdout = results[len(results) // 2]
        return wall, sorted(r[1] for r in results)[len(results) // 2], cpu, stdout
    wall, _, cpu, stdout = results[0]
    return wall, max(r[1] for r in results), cpu, stdout


def generated(generator, args, kind, size):
    """The path of the document of `kind` and `size` MB, generated when it is not there yet."""
    document = os.path.join(args.data, f"{kind}-{size}MB-seed{args.seed}.json")
    if not os.path.exists(document):
        started = time.perf_counter()
        subprocess.run([generator, kind, str(size), str(args.seed), document + ".part"],
                       check=True)
        os.rename(document + ".part", document)
        print(f"  (generated {document} in {time.perf_counter() - started:.1f} s)",
              file=sys.stderr)
    return document


def row(program, result, input_size, ratios=""):
    """One line of the table: a program's figures on one document."""
    wall, rss, (user, system), _ = result
    return (f"  {program:<18} {wall:>8.3f} {user:>6.2f}+{system:<5.2f} "
            f"{input_size / 1e6 / wall:>6.0f} {rss / MIB:>8.0f}  {ratios}").rstrip()


def ratio(wall, other):
    return f"{wall / other[0]:>6.2f}" if other else f"{'-':>6}"


def draw_chart(path, bars, caption):
    """Writes an SVG chart of `bars` to `path`: for each document, a group of horizontal bars,
    one for each program that ran on it, in MB/s of input; `bars` is a list of (document,
    {program: MB/s}) in the order measured."""
    import matplotlib  # only the chart needs it
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    # The same results give the same file: no date, and fixed element ids.
    plt.rcParams.update({"svg.hashsalt": "vault2csv-bench", "svg.fonttype": "none",
                         "font.size": 10})
    programs = [("vault2csv", "#1f5fa8"), ("simdjson peer", "#e08a1e"),
                ("streaming floor", "#9a9a9a")]
    shown = [(p, colour) for p, colour in programs if any(p in mbps for _, mbps in bars)]
    height = 0.8 / len(shown)
    figure, axes = plt.subplots(figsize=(9, 1.2 + 0.22 * len(bars) * len(shown)))
    top = max(v for _, mbps in bars for v in mbps.values())
    for i, (program, colour) in enumerate(shown):
        ys = [d + (i - (len(shown) - 1) / 2) * height for d in range(len(bars))]
        values = [mbps.get(program, 0) for _, mbps in bars]
        axes.barh(ys, values, height=height, color=colour, label=program)
        for y, value in zip(ys, values):
            if value:
                axes.text(value + top * 0.01, y, f"{value:.0f}", va="center", fontsize=7)
    axes.set_yticks(range(len(bars)), [document for document, _ in bars])
    axes.set_ylim(len(bars) - 0.5, -0.5)  # the first document measured at the top
    axes.set_xlim(0, top * 1.12)
    axes.set_xlabel("MB/s of input (MB = 10\u2076 bytes; longer is faster)")
    axes.grid(axis="x", color="#dddddd")
    axes.set_axisbelow(True)
    # Below the chart, where no bar can hide under it.
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.45 / figure.get_figheight()),
                ncol=len(shown), frameon=False)
    axes.set_title(caption, fontsize=9, loc="left")
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None}, bbox_inches="tight")
    plt.close(figure)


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
    parser.add_argument("--chart", metavar="FILE.svg",
                        help="also draw the MB/s of vault2csv, the peer and the streaming floor "
                             "on each document as an SVG chart")
    args = parser.parse_args()
    if args.chart:
        try:  # found missing now, not after the measurements
            importlib.import_module("matplotlib")
        except ImportError:
            sys.exit("--chart needs matplotlib: scripts/deps.sh bench installs python3-matplotlib")

    converter = os.path.join(args.build, "vault2csv")
    generator = os.path.join(args.build, "bench", "vault2csv_generate")
    floor = os.path.join(args.build, "bench", "vault2csv_floor")
    peer = os.path.join(args.build, "bench", "vault2csv_simdjson_peer")
    if not os.path.exists(peer):
        print(f"({peer} is not built: simdjson was not found; scripts/deps.sh bench installs it)",
              file=sys.stderr)
        peer = None
    tunables = os.environ.get("GLIBC_TUNABLES")
    peer_env = dict(os.environ, GLIBC_TUNABLES=(tunables + ":" if tunables else "") +
                    "glibc.malloc.hugetlb=1")
    os.makedirs(args.data, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    kinds = args.kinds.split(",")
    cpus = len(os.sched_getaffinity(0))

    chosen = (f"median of {args.runs} runs by wall time, median RSS" if args.median
              else f"best of {args.runs} runs by wall time, greatest RSS")
    print(f"{chosen}; user+sys = CPU seconds of that run; MB = 10^6 bytes; MB/s of input; "
          f"RSS cap = 1.5 x (input + CSV) + 16 MiB")
    print(f"vault2csv: on all {cpus} CPUs; 1 CPU: under taskset -c 0; peer: simdjson On-Demand, "
          "malloc on huge pages")
    print("stream floor = input read and CSV written through reused 4 MiB buffers; whole floor = "
          "input read whole, CSV written from one buffer")
    print("/floor, /peer = vault2csv's wall time over the streaming floor's, over the peer's")
    header = (f"{'document, program':<20} {'wall s':>8} {'user+sys':>12} {'MB/s':>6} "
              f"{'RSS MiB':>8}  {'/floor':>6} {'/peer':>6}")
    print(header)
    print("-" * len(header))
    times = {}
    bars = []
    for kind in kinds:
        for size in sizes:
            document = generated(generator, args, kind, size)
            name = f"{kind}-{size}MB"
            csv = os.path.join(args.data, f"{name}.csv")
            answers = f"{document}\n{csv}\n".encode()
            everywhere = picked(args.runs, args.median, [converter], answers)
            csv_size = os.path.getsize(csv)
            one_csv = os.path.join(args.data, f"{name}.1cpu.csv")
            one = picked(args.runs, args.median, ["taskset", "-c", "0", converter],
                         f"{document}\n{one_csv}\n".encode())
            notes = []
            if not filecmp.cmp(csv, one_csv, shallow=False):
                notes.append("the CSV on 1 CPU differs from the CSV on all CPUs")
            os.remove(one_csv)
            peer_result = None
            if peer:
                peer_csv = os.path.join(args.data, f"{name}.peer.csv")
                peer_result = picked(args.runs, args.median, [peer, document, peer_csv],
                                     env=peer_env)
                if not filecmp.cmp(csv, peer_csv, shallow=False):
                    notes.append("the peer's CSV differs from vault2csv's")
                if not args.keep:
                    os.remove(peer_csv)
            if not args.keep:
                os.remove(csv)
            floor_out = os.path.join(args.data, f"{name}.floor")
            stream, whole = (picked(args.runs, args.median,
                                    [floor, mode, document, floor_out, str(csv_size)])
                             for mode in ("stream", "whole"))
            os.remove(floor_out)
            input_size = os.path.getsize(document)
            cap = 1.5 * (input_size + csv_size) + 16 * MIB
            times[(kind, size)] = (everywhere[0], everywhere[2][0])
            bars.append((name, {program: input_size / 1e6 / result[0]
                                for program, result in (("vault2csv", everywhere),
                                                        ("simdjson peer", peer_result),
                                                        ("streaming floor", stream)) if result}))
            print(f"{name:<20} input {input_size / 1e6:.0f} MB, CSV {csv_size / 1e6:.1f} MB, "
                  f"RSS cap {cap / MIB:.0f} MiB")
            for program, result in ((f"vault2csv {cpus} CPUs", everywhere),
                                    ("vault2csv 1 CPU", one)):
                over = "  RSS over cap" if result[1] > cap else ""
                print(row(program, result, input_size,
                          f"{ratio(result[0], stream)} {ratio(result[0], peer_result)}{over}"))
            if peer_result:
                print(row("simdjson peer", peer_result, input_size))
            print(row("stream floor", stream, input_size))
            print(row("whole floor", whole, input_size))
            for note in notes:
                print(f"  {name}: {note}")
            printed = everywhere[3].decode("utf-8", "replace").splitlines()[2:]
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
                  f"wall time and {user} the user time (vault2csv on all CPUs)")

    if args.chart:
        draw_chart(args.chart, bars,
                   f"vault2csv on all {cpus} CPUs, the simdjson peer and the streaming floor\n"
                   f"MB/s of input; {chosen}")
        print(f"chart: {args.chart}")


if __name__ == "__main__":
    main()
