#!/usr/bin/env python3
"""Fault cases through the built converter on a POSIX system: standard streams closed or broken,
unusual input files (FIFOs, files longer than they say), deep documents under a small stack, and
memory running out under an address-space limit. Each case runs in a fresh temporary folder.

Address-space limits do not work under AddressSanitizer, so the out-of-memory cases report
themselves skipped for a sanitized build; the test script also runs this against the release build.

usage: run_faults.py PROGRAM [-k SUBSTRING]
"""
import argparse
import atexit
import fcntl
import hashlib
import os
import pty
import pwd
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

from interrupting import holds_rows, interrupted, long_vault
from program_text import HEADER, P1, P2, row

ANSWERS = b"vault.json\nout.csv\n"


def vault(customers):
    """A vault of `customers` customers with one billing record each, and its CSV text."""
    parts, csv = [], [HEADER]
    for i in range(customers):
        parts.append(b'{"customerVaultId":"C%d","billingRecords":[{"id":"B%d","city":"City %d"}]}'
                     % (i, i, i))
        csv.append(row(b"C%d" % i, b"B%d" % i, *[b""] * 8, b"City %d" % i))
    return b"[" + b",".join(parts) + b"]", b"".join(csv)


SMALL, SMALL_CSV = vault(1)
LARGE, LARGE_CSV = vault(20000)  # about 1.3 MB: many reads and buffer growths
VAST, VAST_CSV = vault(100000)  # about 7 MB: chunks for every thread


class Skipped(Exception):
    """A case that cannot be tried on this machine; its message says why."""


def ordinary_user(r):
    """What Run.start takes to run the program as an ordinary user who owns the case's folder:
    nobody when this runs as root, this user otherwise (None)."""
    if os.geteuid() != 0:
        return None
    nobody = pwd.getpwnam("nobody")
    os.chown(r.folder, nobody.pw_uid, nobody.pw_gid)

    def drop():
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)

    return drop


def reachable_copy(path):
    """A copy of the file at `path` that any user may run, in a folder of its own under the
    temporary folder: the program's own folder may be closed to an ordinary user (under /root).
    The copy goes when this process ends."""
    folder = tempfile.mkdtemp(prefix="vault2csv-program-")
    os.chmod(folder, 0o755)
    atexit.register(shutil.rmtree, folder, True)
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copy2(path, copy)
    os.chmod(copy, 0o755)
    return copy


class Run:
    def __init__(self, program, folder):
        self.program, self.folder, self.problems = program, folder, []

    def path(self, name):
        return os.path.join(self.folder, name)

    def put(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)

    def shell(self, script, **kwargs):
        """Runs the program through `sh -c script`, where "$@" is the program."""
        return self.start(["sh", "-c", script, "sh", self.program], **kwargs)

    def start(self, argv, stdin=b"", stdout=subprocess.PIPE, timeout=60, user=None,
              one_cpu=False):
        """Runs `argv` in the case's folder; `user` (from ordinary_user) runs it as that user, and
        `one_cpu` on one of the processors this process may use."""
        cpu = {min(os.sched_getaffinity(0))}

        def prepare():
            if one_cpu:
                os.sched_setaffinity(0, cpu)
            if user is not None:
                user()

        try:
            result = subprocess.run(argv, input=stdin if isinstance(stdin, bytes) else None,
                                    stdin=None if isinstance(stdin, bytes) else stdin,
                                    stdout=stdout, stderr=subprocess.PIPE, cwd=self.folder,
                                    timeout=timeout, preexec_fn=prepare)
        except (subprocess.SubprocessError, PermissionError) as e:
            if user is None or isinstance(e, subprocess.TimeoutExpired):
                raise
            raise Skipped(f"cannot run the program as an ordinary user here: {e}")
        if result.returncode != 0:
            self.problems.append(f"exit status {result.returncode}")
        if result.stderr:
            self.problems.append(f"stderr {result.stderr[:500]!r}")
        return result

    def start_measured(self, stdin):
        """Runs the program under /usr/bin/time; gives the run and its peak resident memory in
        MiB, as the system accounts it for that one process."""
        result = self.start(["/usr/bin/time", "-f", "%M", "-o", self.path("peak"), self.program],
                            stdin=stdin)
        with open(self.path("peak")) as f:
            return result, int(f.read().split()[-1]) / 1024

    def expect_stdout(self, result, expected):
        if result.stdout != expected:
            self.problems.append(f"stdout {result.stdout[:400]!r}, expected {expected[:400]!r}")

    def expect_file(self, name, expected):
        path = self.path(name)
        if expected is None:
            if os.path.exists(path):
                self.problems.append(f"{name} exists")
            return
        if not os.path.isfile(path):
            self.problems.append(f"{name} missing")
            return
        with open(path, "rb") as f:
            actual = f.read()
        if actual != expected:
            self.problems.append(f"{name} holds {len(actual)} bytes {actual[:200]!r}, expected "
                                 f"{len(expected)} bytes {expected[:200]!r}")


# ---------------------------------------------------------------------------------------------
# Standard streams


def stdout_closed(r):
    r.put("vault.json", SMALL)
    r.shell('exec "$@" >&-', stdin=ANSWERS, stdout=None)
    r.expect_file("out.csv", SMALL_CSV)


def stdout_reader_gone(r):
    # Every line goes to a pipe nobody reads: the writes fail, and the program must neither
    # die of SIGPIPE nor stop early. A missing input file adds two fault lines to lose.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r.start([r.program], stdin=b"missing.json\nout.csv\n", stdout=write_end)
    finally:
        os.close(write_end)
    r.expect_file("out.csv", HEADER)


def stdout_full_device(r):
    r.put("vault.json", SMALL)
    with open("/dev/full", "wb") as full:
        r.start([r.program], stdin=ANSWERS, stdout=full)
    r.expect_file("out.csv", SMALL_CSV)


def stdin_closed(r):
    result = r.shell('exec "$@" <&-')
    r.expect_stdout(result, P1)


def stdin_directory(r):
    os.mkdir(r.path("somedir"))
    fd = os.open(r.path("somedir"), os.O_RDONLY)
    try:
        result = r.start([r.program], stdin=fd)
    finally:
        os.close(fd)
    r.expect_stdout(result, P1)


# ---------------------------------------------------------------------------------------------
# Output file


def output_full_device(r):
    r.put("vault.json", LARGE)
    result = r.start([r.program], stdin=b"vault.json\n/dev/full\n")
    r.expect_stdout(result, P1 + P2 + b"write /dev/full: No space left on device\n")


def output_size_limit(r):
    # The file-size limit stops the CSV part-way: the program is told, says so, and keeps what
    # was written. SIGXFSZ stays at its default for the program, which must not die of it.
    r.put("vault.json", LARGE)
    result = r.shell('trap - XFSZ; ulimit -f 100 && exec "$@"', stdin=ANSWERS)
    r.expect_stdout(result, P1 + P2 + b"write out.csv: File too large\n")
    written = open(r.path("out.csv"), "rb").read()
    if not (0 < len(written) < len(LARGE_CSV) and LARGE_CSV.startswith(written)):
        r.problems.append(f"out.csv holds {len(written)} bytes, not a start of the CSV")


def output_write_only_file(r):
    # An existing file that may be written but not read takes the CSV.
    r.put("vault.json", SMALL)
    r.put("out.csv", b"old")
    os.chmod(r.path("out.csv"), 0o200)
    result = r.start([r.program], stdin=ANSWERS)
    r.expect_stdout(result, P1 + P2)
    os.chmod(r.path("out.csv"), 0o600)
    r.expect_file("out.csv", SMALL_CSV)


def read_fifo(path, keep, limit=None):
    with open(path, "rb", buffering=0) as f:
        keep.append(f.read(limit) if limit else f.read())


def output_fifo(r, limit, document=LARGE):
    # The program opens the FIFO for writing only, so it waits for this reader and is never
    # its own reader.
    r.put("vault.json", document)
    os.mkfifo(r.path("out.csv"))
    got = []
    reader = threading.Thread(target=read_fifo, args=(r.path("out.csv"), got, limit), daemon=True)
    reader.start()
    result = r.start([r.program], stdin=ANSWERS)
    reader.join(timeout=10)
    return result, got[0] if got else b""


def output_fifo_read_whole(r):
    result, got = output_fifo(r, None)
    r.expect_stdout(result, P1 + P2)
    if got != LARGE_CSV:
        r.problems.append(f"the reader got {len(got)} bytes, expected {len(LARGE_CSV)}")


def output_fifo_reader_gone(r):
    result, got = output_fifo(r, 100)
    r.expect_stdout(result, P1 + P2 + b"write out.csv: Broken pipe\n")
    if got != LARGE_CSV[:100]:
        r.problems.append(f"the reader got {got!r}")


def output_standard_output_read_in_part(r):
    # Standard output named as the output file, and its reader stops after 300 bytes.
    r.put("vault.json", LARGE)
    result = r.shell('"$@" | head -c 300', stdin=b"vault.json\n/dev/stdout\n")
    r.expect_stdout(result, (P1 + P2 + LARGE_CSV)[:300])


def same_file_other_names(r):
    # A link and a "./" path reach the input file: the CSV replaces it whole, through the link,
    # which stays a link, and no file is left beside it.
    r.put("vault.json", LARGE)
    os.symlink("vault.json", r.path("link.json"))
    result = r.start([r.program], stdin=b"./vault.json\nlink.json\n")
    r.expect_stdout(result, P1 + P2)
    r.expect_file("vault.json", LARGE_CSV)
    if not os.path.islink(r.path("link.json")):
        r.problems.append("link.json is no longer a link")
    if sorted(os.listdir(r.folder)) != ["link.json", "vault.json"]:
        r.problems.append(f"files left: {sorted(os.listdir(r.folder))}")


def same_file_not_converted_whole(r):
    # The output names the input, and the document does not convert whole: cut short, malformed
    # in its last byte, or no array at all. The user's only copy of the export stays as it was,
    # bytes and mode, and no file is left beside it.
    for name, document, fault in (
            ("cut short", LARGE[:-1], b"unexpected end of JSON input"),
            ("malformed in its last byte", LARGE[:-1] + b"}",
             b"invalid character '}' after array element"),
            ("an object", b'{"customers":' + LARGE + b"}",
             b"cannot decode object into the customer vault")):
        r.put("vault.json", document)
        os.chmod(r.path("vault.json"), 0o640)
        result = r.start([r.program], stdin=b"vault.json\n./vault.json\n")
        r.expect_stdout(result, P1 + P2 + fault + b"\nwrite ./vault.json: not replaced, as the input "
                        b"file it names was not converted whole\n")
        r.expect_file("vault.json", document)
        if os.stat(r.path("vault.json")).st_mode & 0o777 != 0o640:
            r.problems.append(f"{name}: the mode changed")
        if os.listdir(r.folder) != ["vault.json"]:
            r.problems.append(f"{name}: files left: {sorted(os.listdir(r.folder))}")


def same_file_size_limit(r):
    # The output names the input, and the file-size limit stops the CSV written beside it: the
    # line names the input, which stays as it was, and nothing is left beside it.
    r.put("vault.json", LARGE)
    result = r.shell('trap - XFSZ; ulimit -f 100 && exec "$@"', stdin=b"vault.json\nvault.json\n")
    r.expect_stdout(result, P1 + P2 + b"write vault.json: File too large\n")
    r.expect_file("vault.json", LARGE)
    if os.listdir(r.folder) != ["vault.json"]:
        r.problems.append(f"files left: {sorted(os.listdir(r.folder))}")


def stdin_non_blocking(r):
    # A parent left standard input non-blocking: the answers arrive later, and are waited for.
    r.put("vault.json", SMALL)
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)

    def answer():
        try:
            for line in (b"vault.json\n", b"out.csv\n"):
                time.sleep(0.3)
                os.write(write_end, line)
        except BrokenPipeError:
            pass  # the program stopped reading: its output tells
        finally:
            os.close(write_end)

    writer = threading.Thread(target=answer, daemon=True)
    writer.start()
    try:
        result = r.start([r.program], stdin=read_end)
    finally:
        os.close(read_end)
        writer.join(timeout=10)
    r.expect_stdout(result, P1 + P2)
    r.expect_file("out.csv", SMALL_CSV)


# ---------------------------------------------------------------------------------------------
# Input file


def feed_fifo(path, pieces, pause):
    try:
        with open(path, "wb", buffering=0) as f:
            for piece in pieces:
                f.write(piece)
                time.sleep(pause)
    except BrokenPipeError:
        pass  # the program stopped reading: its output tells


def start_feeder(path, pieces, pause):
    feeder = threading.Thread(target=feed_fifo, args=(path, pieces, pause), daemon=True)
    feeder.start()
    return feeder


def stop_feeder(r, feeder):
    feeder.join(timeout=10)
    if feeder.is_alive():
        r.problems.append("the FIFO was never opened for reading")
        os.close(os.open(r.path("vault.json"), os.O_RDONLY | os.O_NONBLOCK))  # release it


def run_from(r, document, fifo):
    """Runs the program on `document` as vault.json, a file or a FIFO that is fed it whole;
    gives its result and its peak memory in MiB."""
    if os.path.exists(r.path("vault.json")):
        os.remove(r.path("vault.json"))
    if fifo:
        os.mkfifo(r.path("vault.json"))
        feeder = start_feeder(r.path("vault.json"), [document], 0)
    else:
        r.put("vault.json", document)
    result, peak = r.start_measured(ANSWERS)
    if fifo:
        stop_feeder(r, feeder)
    return result, peak


def input_fifo_in_pieces(r):
    # A FIFO reports no size, and its content arrives in pieces: a file that grows as it is read.
    os.mkfifo(r.path("vault.json"))
    pieces = [LARGE[i:i + 100000] for i in range(0, len(LARGE), 100000)]
    feeder = start_feeder(r.path("vault.json"), pieces, 0.02)
    try:
        result = r.start([r.program], stdin=ANSWERS)
    finally:
        stop_feeder(r, feeder)
    r.expect_stdout(result, P1 + P2)
    r.expect_file("out.csv", LARGE_CSV)


def input_fifo_empty(r):
    os.mkfifo(r.path("vault.json"))
    feeder = start_feeder(r.path("vault.json"), [], 0)
    try:
        result = r.start([r.program], stdin=ANSWERS)
    finally:
        stop_feeder(r, feeder)
    r.expect_stdout(result, P1 + P2 + b"unexpected end of JSON input\n")
    r.expect_file("out.csv", HEADER)


def input_longer_than_reported(r):
    # A process's command line in /proc reports a size of 0 but reads as its arguments, each
    # ended by a zero byte. A waiting process named after a 4 KB document gives that document
    # and one zero byte, which the check refuses only after reading the document to its end.
    document, _ = vault(60)
    waiter = subprocess.Popen(["bash", "-c", 'exec -a "$0" cat', document.decode()],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        source = f"/proc/{waiter.pid}/cmdline"
        deadline = time.time() + 10
        while time.time() < deadline:  # until the exec has happened
            with open(source, "rb") as f:
                if f.read() == document + b"\0":
                    break
            time.sleep(0.01)
        if os.stat(source).st_size != 0:
            r.problems.append(f"{source} reports its size")
        result = r.start([r.program], stdin=source.encode() + b"\nout.csv\n")
    finally:
        waiter.stdin.close()
        waiter.wait()
    r.expect_stdout(result, P1 + P2 + b"invalid character '\\x00' after top-level value\n")
    r.expect_file("out.csv", HEADER)


def read_only_input_as_user(r):
    # An ordinary user may rename over a file of mode 0444 in a folder of theirs, but not write
    # it: with the output naming such an input, the line is the one a direct open of it gives,
    # before the document is converted, and the input stays as it was, mode and all.
    user = ordinary_user(r)
    r.put("vault.json", LARGE)
    os.chmod(r.path("vault.json"), 0o444)
    program = r.program
    if user is not None:
        os.chown(r.path("vault.json"), os.stat(r.folder).st_uid, os.stat(r.folder).st_gid)
        program = reachable_copy(r.program)
    result = r.start([program], stdin=b"vault.json\nvault.json\n", user=user)
    r.expect_stdout(result, P1 + P2 + b"open vault.json: Permission denied\n")
    r.expect_file("vault.json", LARGE)
    if os.stat(r.path("vault.json")).st_mode & 0o7777 != 0o444:
        r.problems.append("the mode changed")
    if os.listdir(r.folder) != ["vault.json"]:
        r.problems.append(f"files left: {sorted(os.listdir(r.folder))}")


def same_file_keeps_owner(r):
    # Run as root over a file of nobody's of mode 0640, the CSV that replaces it is nobody's,
    # of the same group and mode.
    if os.geteuid() != 0:
        raise Skipped("only root may give the input to another user")
    nobody = pwd.getpwnam("nobody")
    r.put("vault.json", LARGE)
    os.chown(r.path("vault.json"), nobody.pw_uid, nobody.pw_gid)
    os.chmod(r.path("vault.json"), 0o640)
    result = r.start([r.program], stdin=b"vault.json\nvault.json\n")
    r.expect_stdout(result, P1 + P2)
    r.expect_file("vault.json", LARGE_CSV)
    info = os.stat(r.path("vault.json"))
    if (info.st_uid, info.st_gid, info.st_mode & 0o7777) != (nobody.pw_uid, nobody.pw_gid, 0o640):
        r.problems.append(f"owner {info.st_uid}:{info.st_gid}, mode {info.st_mode & 0o7777:o}")


def long_names_as_both_answers(r):
    # Names of 249 to 255 bytes, the most a file system takes, leave no room for the seven bytes
    # that the temporary name beside the input adds: a shorter one is taken there, and the CSV
    # replaces the input under its own name, nothing else left.
    for name in (b"n" * 249, b"n" * 250 + b".json", b"x" + "\u00e9".encode() * 127):
        r.put(os.fsdecode(name), SMALL)
        result = r.start([r.program], stdin=name + b"\n" + name + b"\n")
        r.expect_stdout(result, P1 + P2)
        r.expect_file(os.fsdecode(name), SMALL_CSV)
        if os.listdir(r.folder) != [os.fsdecode(name)]:
            r.problems.append(f"{len(name)} bytes: files left: {os.listdir(r.folder)}")
        os.remove(r.path(os.fsdecode(name)))


def same_name_large(r):
    # The CSV is written beside the input and renamed over it once complete: nothing is lost.
    r.put("vault.json", LARGE)
    result = r.start([r.program], stdin=b"vault.json\nvault.json\n")
    r.expect_stdout(result, P1 + P2)
    r.expect_file("vault.json", LARGE_CSV)


# ---------------------------------------------------------------------------------------------
# Input files larger than the window through which they are read


def huge_vault():
    # About 14 MB: more than the few MiB the converter holds of a document at once.
    global HUGE
    if HUGE is None:
        HUGE = vault(200000)
    return HUGE


HUGE = None


def malformed_at_the_end(r):
    # Rows for the whole document are made before its last byte shows it malformed: they are
    # taken back, and the CSV holds the header alone.
    document, _ = huge_vault()
    r.put("vault.json", document + b"x")
    result = r.start([r.program], stdin=ANSWERS)
    r.expect_stdout(result, P1 + P2 + b"invalid character 'x' after top-level value\n")
    r.expect_file("out.csv", HEADER)


def malformed_at_the_end_to_a_fifo(r):
    # Rows sent into a FIFO cannot be taken back: the document is checked before any is sent.
    document, _ = huge_vault()
    result, got = output_fifo(r, None, document[:-1])
    r.expect_stdout(result, P1 + P2 + b"unexpected end of JSON input\n")
    if got != HEADER:
        r.problems.append(f"the reader got {len(got)} bytes, not the header")


def large_to_a_fifo(r):
    document, csv = huge_vault()
    result, got = output_fifo(r, None, document)
    r.expect_stdout(result, P1 + P2)
    if got != csv:
        r.problems.append(f"the reader got {len(got)} bytes, not the CSV")


def changed_while_read(r):
    # Another program cuts the file short, writes over it or adds to it while it is converted:
    # no crash and no hang, and no rows when the check refuses what was read.
    document, csv = huge_vault()
    for change in ("truncate", "overwrite", "append"):
        r.put("vault.json", document)

        def meddle():
            time.sleep(0.01)
            with open(r.path("vault.json"), "r+b") as f:
                if change == "truncate":
                    f.truncate(len(document) // 3)
                elif change == "overwrite":
                    f.seek(len(document) // 2)
                    f.write(b"}}}}" * 1000)
                else:
                    f.seek(0, os.SEEK_END)
                    f.write(b"garbage")

        meddler = threading.Thread(target=meddle, daemon=True)
        meddler.start()
        result = r.start([r.program], stdin=ANSWERS)
        meddler.join(timeout=10)
        lines = result.stdout.split(b"\n")
        if result.stdout[:len(P1 + P2)] != P1 + P2 or len(lines) > 4:
            r.problems.append(f"{change}: stdout {result.stdout[:300]!r}")
        written = open(r.path("out.csv"), "rb").read()
        refused = any(line.startswith((b"invalid character", b"unexpected end")) for line in lines)
        if refused and written != HEADER:
            r.problems.append(f"{change}: rows written from a document the check refused")
        if not refused and not csv.startswith(written[:len(HEADER)]):
            r.problems.append(f"{change}: the CSV does not start with the header")


# ---------------------------------------------------------------------------------------------
# Inputs that cannot be read twice, that never end, or that would hold much in memory


def fifo_to_fifo(r, document, script=None):
    # Neither side can go back: the rows are held until the document is known well-formed. The
    # program runs through `sh -c script` when one is given (see Run.shell).
    os.mkfifo(r.path("vault.json"))
    os.mkfifo(r.path("out.csv"))
    got = []
    reader = threading.Thread(target=read_fifo, args=(r.path("out.csv"), got), daemon=True)
    reader.start()
    feeder = start_feeder(r.path("vault.json"), [document], 0)
    try:
        result = r.shell(script, stdin=ANSWERS) if script else r.start([r.program], stdin=ANSWERS)
    finally:
        stop_feeder(r, feeder)
    reader.join(timeout=10)
    return result, got[0] if got else b""


def held_vault():
    # About 34 MB, its CSV 19 MB: more rows than are held back in memory (16 MiB).
    global HELD
    if HELD is None:
        HELD = vault(400000)
    return HELD


HELD = None


def fifo_to_fifo_whole(r):
    # More rows than are held in memory: the rest wait in the holding file.
    document, csv = held_vault()
    result, got = fifo_to_fifo(r, document)
    r.expect_stdout(result, P1 + P2)
    if got != csv:
        r.problems.append(f"the reader got {len(got)} bytes, not the CSV")


def held_rows_lost(r, script, folder, reason):
    # The holding file of the rows held back fails in `folder`: the line names the output, then
    # that folder and the reason, and the output, which took the header, gets nothing more.
    document, _ = held_vault()
    result, got = fifo_to_fifo(r, document, script)
    r.expect_stdout(result, P1 + P2 + b"write out.csv: rows held back in %s: %s\n"
                    % (folder.encode(), reason))
    if got != HEADER:
        r.problems.append(f"the reader got {len(got)} bytes, not the header")


def holding_file_size_limit(r):
    # The file-size limit stops the holding file in $TMPDIR; the output, a FIFO, has no size.
    held_rows_lost(r, f'trap - XFSZ; ulimit -f 1000 && TMPDIR={shlex.quote(r.folder)} exec "$@"',
                   r.folder, b"File too large")


def holding_file_full_folder(r):
    # $TMPDIR on a file system too small for the rows held back.
    if os.geteuid() != 0:
        raise Skipped("a full folder is a small tmpfs here, which only root may mount")
    full = r.path("full")
    os.mkdir(full)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", full],
                      capture_output=True).returncode != 0:
        raise Skipped("no tmpfs can be mounted here")
    try:
        held_rows_lost(r, f'TMPDIR={shlex.quote(full)} exec "$@"', full, b"No space left on device")
    finally:
        subprocess.run(["umount", full], check=True)


def fifo_to_fifo_malformed_at_the_end(r):
    document, _ = huge_vault()
    result, got = fifo_to_fifo(r, document[:-1])
    r.expect_stdout(result, P1 + P2 + b"unexpected end of JSON input\n")
    if got != HEADER:
        r.problems.append(f"the reader got {len(got)} bytes, not the header")


def faults_from_a_pipe_held_open(r):
    # A writer sends the start of a document and keeps its pipe open: the bytes that show the
    # fault are walked as they come, and its line follows within a second, not once more bytes
    # come or the pipe closes. The fault in the first entry, after entries whose chunk hands the
    # bytes after its last comma on to the next, and after many chunks.
    bad_x = b"invalid character 'x' looking for beginning of value\n"
    cases = ((b"[x", bad_x),
             (b'[{"customerVaultId":"C"},{"a":1},x', bad_x),
             (b'[{"customerVaultId":"C"} {', b"invalid character '{' after array element\n"),
             (b'[{},{"billingRecords":[{"id":"B"}],"city":tru}',
              b"invalid character '}' in literal true (expecting 'e')\n"),
             (LARGE[:-1] + b",x", bad_x))
    for sent, line in cases:
        read_end, write_end = os.pipe()
        done = threading.Event()

        def send():
            try:
                left = memoryview(sent)
                while left:
                    left = left[os.write(write_end, left):]
            except BrokenPipeError:
                pass  # the program stopped reading: its output tells
            done.wait(10)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        process = subprocess.Popen([r.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=r.folder, pass_fds=(read_end,))
        os.close(read_end)
        try:
            stdout, stderr = process.communicate(b"/dev/fd/%d\nout.csv\n" % read_end, timeout=1)
            if stdout != P1 + P2 + line or stderr or process.returncode != 0:
                r.problems.append(f"{sent[-40:]!r}: stdout {stdout[-200:]!r}, stderr "
                                  f"{stderr[:200]!r}, status {process.returncode}")
            r.expect_file("out.csv", HEADER)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            r.problems.append(f"{sent[-40:]!r}: no line within a second")
        finally:
            done.set()
            sender.join(timeout=10)
            os.close(write_end)


def endless_inputs(r):
    # Devices that never end: the first fault that no later byte can mend ends the reading.
    for device in (b"/dev/zero", b"/dev/urandom"):
        result = r.start([r.program], stdin=device + b"\nout.csv\n", timeout=20)
        if not result.stdout.startswith(P1 + P2 + b"invalid character '"):
            r.problems.append(f"{device}: stdout {result.stdout[:200]!r}")
        r.expect_file("out.csv", HEADER)


LONG_ENTRY = (b'[{"customerVaultId":"C","billingRecords":[' +
              b'{"id":"B","city":"Oslo"},' * 4_000_000 + b'{"id":"Z"}]}')


def long_entry_through_fifo(r):
    # One customer of 20 MB, longer than the window may hold undecided, from a FIFO: its bytes
    # are kept in the holding file until it is known well-formed, then converted whole.
    records = 800_000
    entry = (b'[{"customerVaultId":"C","billingRecords":[' + b'{"id":"B","city":"Oslo"},' * records +
             b'{"id":"Z"}]}]')
    os.mkfifo(r.path("vault.json"))
    feeder = start_feeder(r.path("vault.json"), [entry], 0)
    try:
        # About ten seconds under AddressSanitizer; the bound only tells a hang, on a busy machine.
        result = r.start([r.program], stdin=ANSWERS, timeout=300)
    finally:
        stop_feeder(r, feeder)
    r.expect_stdout(result, P1 + P2)
    expected = HEADER + row(b"C", b"B", *[b""] * 8, b"Oslo") * records + row(b"C", b"Z")
    r.expect_file("out.csv", expected)


def bounded_memory(r):
    # A 100 MB entry that never closes and a 100 MB top-level object cost no more memory than
    # the window, read from a file and from a FIFO; and the lines are those of the documents.
    documents = [
        (LONG_ENTRY[:-2], b"unexpected end of JSON input\n"),
        (b'{"a":' + LONG_ENTRY[1:] + b"}", b"cannot decode object into the customer vault\n"),
    ]
    for document, line in documents:
        for fifo in (False, True):
            result, peak = run_from(r, document, fifo)
            where = f"{line.strip().decode()} {'FIFO' if fifo else 'file'}"
            if result.stdout != P1 + P2 + line:
                r.problems.append(f"{where}: stdout {result.stdout[:300]!r}")
            if peak > 64:
                r.problems.append(f"{where}: peak memory {peak:.0f} MiB")
            r.expect_file("out.csv", HEADER)


def unwritten_values_of_100_mb(r):
    # Texts that no column holds (a billing record's priority, update and creation dates, a
    # shipping record's fields) are checked and never kept: 100 MB in one of them costs no more
    # memory than the chunks, from a file and from a FIFO.
    long = b"x" * 100_000_000
    for member in (b'"billingRecords":[{"id":"B","priority":"%s"}]', b'"billingRecords":[{"id":"B",'
                   b'"created":"%s"}]', b'"shippingRecords":[{"city":"%s"}],"billingRecords":[{"id":"B"}]'):
        document = b'[{"customerVaultId":"C",' + member.replace(b"%s", long) + b"}]"
        for fifo in (False, True):
            result, peak = run_from(r, document, fifo)
            where = f"{member[:40]!r} from a {'FIFO' if fifo else 'file'}"
            if result.stdout != P1 + P2:
                r.problems.append(f"{where}: stdout {result.stdout[:300]!r}")
            if peak > 64:
                r.problems.append(f"{where}: peak memory {peak:.0f} MiB")
            r.expect_file("out.csv", HEADER + row(b"C", b"B"))


def long_entry_then_many(r):
    # A 29 MiB entry, then many small ones: the window that grew for the long entry goes back to
    # its size after it, and the threads do not take its room with them.
    long_entry = (b'{"customerVaultId":"L","billingRecords":[' +
                  b'{"id":"B","city":"Oslo"},' * 1_200_000 + b'{}]}')
    small = b'{"customerVaultId":"C","billingRecords":[{"id":"B","city":"Oslo"}]}'
    r.put("vault.json", b"[" + long_entry + b"," + b",".join([small] * 300_000) + b"]")
    result, peak = r.start_measured(ANSWERS)
    r.expect_stdout(result, P1 + P2)
    rows = os.path.getsize(r.path("out.csv"))
    expected = (len(HEADER) + 1_200_000 * len(row(b"L", b"B", *[b""] * 8, b"Oslo")) +
                len(row(b"L")) + 300_000 * len(row(b"C", b"B", *[b""] * 8, b"Oslo")))
    if rows != expected:
        r.problems.append(f"out.csv holds {rows} bytes, expected {expected}")
    limit = len(long_entry) / 2**20 + 24
    if peak > limit:
        r.problems.append(f"peak memory {peak:.0f} MiB, more than {limit:.0f}")


def long_entry_of_small_members(r):
    # A 100 MB entry of small members, one of them a value that does not fit, is decoded a
    # member at a time as it passes: from a file and from a FIFO, in the memory of the window,
    # with the fault and the rows of the whole entry (the vault ID named last wins).
    member = b',"unknownMember":"' + b"x" * 80 + b'"'
    entry = (b'{"customerVaultId":"A","billingRecords":[{"id":"B","city":"Oslo"}]' +
             member * 500_000 + b',"customerVaultId":5' + member * 500_000 +
             b',"customerVaultId":"C"}')
    for fifo in (False, True):
        result, peak = run_from(r, b"[" + entry + b"]", fifo)
        where = "FIFO" if fifo else "file"
        if result.stdout != P1 + P2 + b"cannot decode number at customerVaultId into text\n":
            r.problems.append(f"{where}: stdout {result.stdout[:300]!r}")
        if peak > 64:
            r.problems.append(f"{where}: peak memory {peak:.0f} MiB")
        r.expect_file("out.csv", HEADER + row(b"C", b"B", *[b""] * 8, b"Oslo"))


def customer_of_many_records(r):
    # One customer of 3 million billing records (100 MB), its vault ID first or last: its rows
    # are written from its records built again from its bytes, read once more from the file or
    # from the holding file a FIFO's bytes went to, in the memory of a few chunks, not of the
    # customer.
    records = 3_000_000
    body = b",".join(b'{"id":"%d","firstName":"FN"}' % i for i in range(records))
    csv = HEADER + b"".join(row(b"C-1", b"%d" % i, b"FN") for i in range(records))
    for document in (b'[{"customerVaultId":"C-1","billingRecords":[' + body + b"]}]",
                     b'[{"billingRecords":[' + body + b'],"customerVaultId":"C-1"}]'):
        for fifo in (False, True):
            result, peak = run_from(r, document, fifo)
            where = ("FIFO" if fifo else "file") + (", ID first" if document[3] == ord("c") else
                                                     ", ID last")
            r.expect_stdout(result, P1 + P2)
            if peak > 64:
                r.problems.append(f"{where}: peak memory {peak:.0f} MiB")
            r.expect_file("out.csv", csv)


def many_records_changed_while_built_again(r):
    # A customer of 3 million billing records whose bytes another program overwrites while its
    # records are built again from them, or before the walk came to them: never a hang, and when
    # a line says the input changed or is malformed, the CSV holds the header alone. (A change
    # that leaves the elements whole can still give rows of the new bytes and no line.)
    records = 3_000_000
    body = b",".join(b'{"id":"%d","city":"Oslo"}' % i for i in range(records))
    document = b'[{"customerVaultId":"C-1","billingRecords":[' + body + b"]}]"
    for written in (b'""""""""', b"}]}]}]}]", b"{{{{{{{{", b"xxxxxxxx"):
        for share in (0.6, 0.9):
            r.put("vault.json", document)

            def meddle():
                time.sleep(0.1)
                with open(r.path("vault.json"), "r+b") as f:
                    f.seek(int(len(document) * share))
                    f.write(written)

            meddler = threading.Thread(target=meddle, daemon=True)
            meddler.start()
            result = r.start([r.program], stdin=ANSWERS, timeout=30)
            meddler.join(timeout=10)
            where = f"{written!r} at {share:.0%}"
            lines = result.stdout[len(P1 + P2):].splitlines()
            out = open(r.path("out.csv"), "rb").read()
            told = lines in ([b"decode vault.json: the input changed while it was read"],
                             [b"unexpected end of JSON input"]) or (
                len(lines) == 1 and lines[0].startswith(b"invalid character"))
            if told and out != HEADER:
                r.problems.append(f"{where}: {lines[0]!r}, yet rows were written")
            elif not told and (lines or not out.startswith(HEADER)):
                r.problems.append(f"{where}: stdout {result.stdout[-120:]!r}, {len(out)} bytes")


def set_columns(terminal, columns):
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def progress_drawn(r, term):
    """Runs the program with standard error a terminal that names itself `term`, from a FIFO fed
    slowly for about three seconds; the terminal is 100 columns wide, then 24 once the line
    shows. Gives what the terminal got."""
    os.mkfifo(r.path("vault.json"))
    pieces = [LARGE[i:i + 50000] for i in range(0, len(LARGE), 50000)]
    feeder = start_feeder(r.path("vault.json"), pieces, 3 / len(pieces))
    controller, terminal = pty.openpty()
    set_columns(controller, 100)
    shown = []

    def watch():
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's last holder closed it
                break
            if not chunk:
                break
            if not shown:
                set_columns(controller, 24)
            shown.append(chunk)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        process = subprocess.Popen([r.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=terminal, cwd=r.folder, env=dict(os.environ, TERM=term))
        os.close(terminal)
        stdout, _ = process.communicate(ANSWERS, timeout=60)
    finally:
        stop_feeder(r, feeder)
        watcher.join(timeout=10)
        os.close(controller)
        os.remove(r.path("vault.json"))
    r.expect_stdout(subprocess.CompletedProcess([], 0, stdout), P1 + P2)
    r.expect_file("out.csv", LARGE_CSV)
    return b"".join(shown)


def progress_at_a_terminal(r):
    # A line redrawn with carriage returns tells how much was read and how fast, follows the
    # window's width (cut to one column less) and is erased before the program ends; standard
    # output and the CSV are as they are without it. A terminal that takes control sequences has
    # each drawing erase from the line's start on (ESC [ J) and put the cursor back there, so
    # that a drawing rewrapped by a shrunk window goes whole; a "dumb" one gets blanks instead.
    for term in ("xterm", "dumb"):
        text = progress_drawn(r, term)
        if term == "dumb":
            drawings = text.split(b"\r")
            erased = len(drawings) >= 4 and drawings[-1] == b"" and drawings[-2].strip(b" ") == b""
            last = drawings[-3:-1] if erased else []  # the last drawing and the blanks over it
            drawings = drawings[1:-2]
        else:
            drawings = re.findall(rb"\r\x1b\[J([^\r\x1b]*)\r", text)
            erased = text.endswith(b"\r\x1b[J") and b"".join(
                b"\r\x1b[J" + d + b"\r" for d in drawings) + b"\r\x1b[J" == text
            last = drawings[-1:]
        if not any(d.startswith(b"vault2csv: ") and b" read, " in d and b"/s" in d for d in drawings):
            r.problems.append(f"{term}: no progress line on the terminal: {text[:300]!r}")
        if not erased:
            r.problems.append(f"{term}: the terminal does not end on an erased line: {text[-200:]!r}")
        elif not last[0].startswith(b"vault2csv: ") or max(map(len, last)) > 23:
            r.problems.append(f"{term}: the line is not cut to 23 columns at the end: {text[-200:]!r}")
        if max(map(len, drawings), default=0) > 99:
            r.problems.append(f"{term}: a drawing wider than 99 columns: {text[:300]!r}")


def watch_terminal():
    """A terminal (its controlling end and the end to give a program), and a thread that keeps
    what the terminal shows in `shown` until its last holder closes it."""
    controller, terminal = pty.openpty()
    shown = []

    def watch():
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal's last holder closed it
                break
            if not chunk:
                break
            shown.append(chunk)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    return controller, terminal, shown, watcher


def at_a_terminal(r, input_name):
    """Runs the program with standard error a terminal; gives standard output and what the
    terminal showed, its line ends as the program wrote them."""
    controller, terminal, shown, watcher = watch_terminal()
    try:
        process = subprocess.Popen([r.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=terminal, cwd=r.folder)
        os.close(terminal)
        stdout, _ = process.communicate(input_name + b"\nout.csv\n", timeout=120)
    finally:
        watcher.join(timeout=10)
        os.close(controller)
    if process.returncode != 0:
        r.problems.append(f"exit status {process.returncode}")
    return stdout, b"".join(shown).replace(b"\r\n", b"\n")


PLACE = re.compile(rb"vault2csv: the fault is at offset (\d+)(?: \(line (\d+), column (\d+)\))?"
                   rb"(, at the end of the input)?(?:, (in|after) customer entry (\d+)"
                   rb"(?: \(vault ID (\"[^\n]*\")\))?)?\n")


def expect_place(r, shown, document, offset, entry, vault_id, lines):
    """The terminal shows one place line: at `offset`, which is the byte the fault names, on the
    line and column that the document's bytes before it give (when `lines`), in `entry`."""
    found = PLACE.search(shown)
    if found is None or shown.count(b"vault2csv: the fault") != 1:
        r.problems.append(f"no place line on the terminal: {shown[-400:]!r}")
        return
    if int(found[1]) != offset:
        r.problems.append(f"offset {found[1]!r}, expected {offset}: the byte there is "
                          f"{document[int(found[1]):int(found[1]) + 1]!r}")
    if lines:
        line = document.count(b"\n", 0, offset) + 1
        column = offset - (document.rfind(b"\n", 0, offset) + 1) + 1
        if found[2] is None or (int(found[2]), int(found[3])) != (line, column):
            r.problems.append(f"line and column {found[2]!r} {found[3]!r}, expected {line} {column}")
    elif found[2] is not None:
        r.problems.append("a line and column from an input that cannot be read again")
    if found[6] is None or int(found[6]) != entry or found[5] != b"in":
        r.problems.append(f"entry {found[5]!r} {found[6]!r}, expected in {entry}")
    if found[7] != vault_id:
        r.problems.append(f"vault ID {found[7]!r}, expected {vault_id!r}")


def fault_place_at_a_terminal(r, customers=200000):
    # A fault in the middle of a large pretty-printed vault: the terminal names its offset, line,
    # column, entry and vault ID, from a file and (without line and column) from a FIFO; standard
    # output and the CSV are as they are without a terminal. A value of the wrong kind names its
    # entry. With standard error no terminal, nothing reaches it (Run.start checks that).
    document, _ = vault(customers)
    document = document.replace(b"},{", b"},\n  {")
    middle = customers // 2
    marker = b'"customerVaultId":"C%d","billingRecords":[{"id":"B%d",' % (middle, middle)
    at = document.index(marker) + len(marker)
    broken = document[:at] + b'"city":"a\tb",' + document[at:]
    offset = at + len(b'"city":"a')
    fault = b"invalid character '\\t' in string literal\n"
    r.put("vault.json", broken)
    stdout, shown = at_a_terminal(r, b"vault.json")
    r.expect_stdout(subprocess.CompletedProcess([], 0, stdout), P1 + P2 + fault)
    r.expect_file("out.csv", HEADER)
    expect_place(r, shown, broken, offset, middle + 1, b'"C%d"' % middle, True)
    plain = r.start([r.program], stdin=ANSWERS)
    r.expect_stdout(plain, P1 + P2 + fault)

    os.remove(r.path("vault.json"))
    os.mkfifo(r.path("vault.json"))
    feeder = start_feeder(r.path("vault.json"), [broken], 0)
    stdout, shown = at_a_terminal(r, b"vault.json")
    stop_feeder(r, feeder)
    r.expect_stdout(subprocess.CompletedProcess([], 0, stdout), P1 + P2 + fault)
    expect_place(r, shown, broken, offset, middle + 1, b'"C%d"' % middle, False)

    os.remove(r.path("vault.json"))
    r.put("vault.json", document[:at] + b'"priority":5,' + document[at:])
    stdout, shown = at_a_terminal(r, b"vault.json")
    r.expect_stdout(subprocess.CompletedProcess([], 0, stdout),
                    P1 + P2 + b"cannot decode number at billingRecords.priority into text\n")
    expected = b'vault2csv: the value is in customer entry %d (vault ID "C%d")\n' % (middle + 1, middle)
    if shown.count(expected) != 1 or b"the fault is" in shown:
        r.problems.append(f"not the value's place: {shown[-300:]!r}")


def fault_place_in_300_mb(r):
    fault_place_at_a_terminal(r, 4_300_000)


# ---------------------------------------------------------------------------------------------
# Interrupts


def interrupt(r, answers, number, under_way):
    """The program run and sent signal `number` once `under_way()`; gives its exit status and
    standard output."""
    status, stdout, stderr, sent = interrupted([r.program], r.folder, answers, number, under_way)
    if not sent:
        r.problems.append(f"signal {number}: the program ended before the conversion was seen")
    if stderr:
        r.problems.append(f"signal {number}: stderr {stderr[:300]!r}")
    return status, stdout


def interrupted_mid_conversion(r):
    # SIGINT, SIGTERM and SIGHUP once rows are being written: with the input as output, the CSV
    # beside the input is removed and the input left as it was; an ordinary output is left
    # holding the header alone, as for a document not converted whole. No line is printed, and
    # the program ends by the signal itself.
    document = long_vault()
    r.put("vault.json", document)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        beside = lambda: any(holds_rows(r.path(name)) for name in os.listdir(r.folder)
                             if name != "vault.json")
        status, stdout = interrupt(r, b"vault.json\nvault.json\n", number, beside)
        if status != -number or stdout != P1 + P2:
            r.problems.append(f"same file, signal {number}: status {status}, stdout {stdout!r}")
        if os.listdir(r.folder) != ["vault.json"]:
            r.problems.append(f"same file, signal {number}: files left {os.listdir(r.folder)}")
        with open(r.path("vault.json"), "rb") as f:
            if f.read() != document:
                r.problems.append(f"same file, signal {number}: the input changed")

        status, stdout = interrupt(r, ANSWERS, number, lambda: holds_rows(r.path("out.csv")))
        if status != -number or stdout != P1 + P2:
            r.problems.append(f"signal {number}: status {status}, stdout {stdout!r}")
        r.expect_file("out.csv", HEADER)
        os.remove(r.path("out.csv"))


def interrupted_at_a_terminal(r):
    # A FIFO fed slowly into an ordinary output, standard error a terminal: SIGTERM once the
    # progress line shows erases it, and the output holds the header alone. The terminal takes
    # no control sequences (TERM=dumb), so the line is erased by blanks, as checked below.
    os.mkfifo(r.path("vault.json"))
    pieces = [LARGE[i:i + 20000] for i in range(0, len(LARGE), 20000)]
    feeder = start_feeder(r.path("vault.json"), pieces, 10 / len(pieces))
    controller, terminal, shown, watcher = watch_terminal()
    try:
        process = subprocess.Popen([r.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=terminal, cwd=r.folder, env={**os.environ, "TERM": "dumb"})
        os.close(terminal)
        process.stdin.write(ANSWERS)
        process.stdin.flush()
        deadline = time.time() + 30
        while b"vault2csv: " not in b"".join(shown) and time.time() < deadline:
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        stdout, _ = process.communicate(timeout=60)
    finally:
        stop_feeder(r, feeder)
        watcher.join(timeout=10)
        os.close(controller)
    if process.returncode != -signal.SIGTERM or stdout != P1 + P2:
        r.problems.append(f"status {process.returncode}, stdout {stdout!r}")
    r.expect_file("out.csv", HEADER)
    drawings = b"".join(shown).split(b"\r")
    if len(drawings) < 4 or not drawings[-3].startswith(b"vault2csv: ") or drawings[-1] != b"" \
            or drawings[-2].strip(b" ") != b"" or len(drawings[-2]) < len(drawings[-3]):
        r.problems.append(f"the terminal does not end on an erased line: {drawings[-4:]!r}")


# ---------------------------------------------------------------------------------------------
# Deep documents under a 1 MiB stack


def deep_document(depth):
    # The customer object and the top-level array hold two of the levels.
    inner = b"[" * (depth - 2) + b"]" * (depth - 2)
    return (b'[{"customerVaultId":"C","merchantDefinedFields":' + inner +
            b',"billingRecords":[{"id":"B"}]}]')


def nested_10000_small_stack(r):
    r.put("vault.json", deep_document(10000))
    result = r.shell('ulimit -s 1024 && exec "$@"', stdin=ANSWERS)
    r.expect_stdout(result, P1 + P2)
    r.expect_file("out.csv", HEADER + row(b"C", b"B"))


def nested_100000_small_stack(r):
    r.put("vault.json", deep_document(100000))
    result = r.shell('ulimit -s 1024 && exec "$@"', stdin=ANSWERS)
    r.expect_stdout(result, P1 + P2 + b"invalid character '[' exceeded max depth\n")
    r.expect_file("out.csv", HEADER)


# ---------------------------------------------------------------------------------------------
# Out of memory: the address space limited to LIMIT KiB (with the cases whose memory is measured,
# skipped under AddressSanitizer, which needs memory of its own)


LIMIT = 512 * 1024


def limited(r, stdin):
    return r.shell(f'ulimit -v {LIMIT} && exec "$@"', stdin=stdin)


def zeros_without_end(r):
    # A sparse file of 2 GiB of zero bytes: its first byte is a fault that no later byte can mend,
    # so it is reported at once, without reading on, under an address-space limit.
    with open(r.path("vault.json"), "wb") as f:
        f.truncate(2 << 30)
    result = limited(r, ANSWERS)
    r.expect_stdout(result, P1 + P2 + b"invalid character '\\x00' looking for beginning of value\n")
    r.expect_file("out.csv", HEADER)


def too_many_records(r, tail=b"", answers=ANSWERS):
    # Each empty billing record takes three bytes of the document and hundreds in a vault that
    # holds the whole document.
    records = 3_000_000
    r.put("vault.json", b'[{"customerVaultId":"C","billingRecords":[' + b"{}," * (records - 1) +
          b"{}]}]" + tail)
    return limited(r, answers)


def empty_records_in_proportion(r):
    # Read as it streams, the same customer costs memory in proportion to its bytes: it converts.
    result = too_many_records(r)
    r.expect_stdout(result, P1 + P2)
    r.expect_file("out.csv", HEADER + row(b"C") * 3_000_000)


def text_too_large(r, tail=b"", answers=ANSWERS):
    # A customer ID of 160 MB of bytes that are not UTF-8, each of which becomes the three bytes
    # of U+FFFD: its text does not fit in memory beside the entry's bytes.
    r.put("vault.json", TOO_LARGE_TEXT + tail)
    return limited(r, answers)


TOO_LARGE_TEXT = b'[{"customerVaultId":"' + b"\x80" * 160_000_000 + b'","billingRecords":[{}]}]'


def oom_decoding(r):
    result = text_too_large(r)
    r.expect_stdout(result, P1 + P2 + b"decode vault.json: out of memory\n")
    r.expect_file("out.csv", HEADER)


def oom_decoding_malformed(r):
    # The same customer with a fault at the very end: memory runs out before the fault is
    # reached, and the fault is what is reported.
    result = text_too_large(r, b"x")
    r.expect_stdout(result, P1 + P2 + b"invalid character 'x' after top-level value\n")
    r.expect_file("out.csv", HEADER)


def oom_decoding_same_file(r):
    # Input and output are one file, and decoding it runs out of memory: the file stays whole.
    result = text_too_large(r, answers=b"vault.json\nvault.json\n")
    r.expect_stdout(result, P1 + P2 + b"decode vault.json: out of memory\n"
                    b"write vault.json: not replaced, as the input file it names was not "
                    b"converted whole\n")
    r.expect_file("vault.json", TOO_LARGE_TEXT)


def long_id_after_tiny_customers(r):
    # Tiny customers first and one customer of 60 MB after them, under the address-space limit:
    # the ID, gathered across many chunks, fits, and so do the twelve threads' rooms beside it.
    customers = 400_000
    r.put("vault.json", b"[" + b"{}," * customers + b'{"customerVaultId":"' + b"x" * (60 << 20) +
          b'","billingRecords":[{"id":"B"}]}]')
    result = limited(r, ANSWERS)
    r.expect_stdout(result, P1 + P2)
    r.expect_file("out.csv", HEADER + b"x" * (60 << 20) + b",B" + b"," * 21 + b"\n")


def csv_larger_than_memory(r):
    # A 1 MB customer ID on a thousand billing records: a 1 GB CSV from a 1 MB document, under an
    # address-space limit of half that. The rows go to the file as they are made.
    customer_id = b"x" * (1 << 20)
    r.put("vault.json", b'[{"customerVaultId":"' + customer_id + b'","billingRecords":[' +
          b",".join([b"{}"] * 1000) + b"]}]")
    result = limited(r, ANSWERS)
    r.expect_stdout(result, P1 + P2)
    expected = hashlib.sha256(HEADER)
    for _ in range(1000):
        expected.update(customer_id + b"," * 22 + b"\n")
    actual = hashlib.sha256()
    with open(r.path("out.csv"), "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            actual.update(block)
    if actual.digest() != expected.digest():
        r.problems.append(f"out.csv holds {os.path.getsize(r.path('out.csv'))} bytes, not the CSV")


def oom_anywhere(r):
    # A vault of many chunks under address-space limits from too little to enough, so that memory
    # runs out in a different place each time: on a thread taking its chunk, in its index, its
    # rows, or in starting the threads. Every run ends at once, with status 0 and nothing on
    # standard error; it converts the vault whole, or ends with one out-of-memory line.
    r.put("vault.json", VAST)
    oom = (b"decode vault.json: out of memory\n", b"out of memory\n")
    whole = 0
    for limit in range(16, 161, 8):
        result = r.shell(f'ulimit -v {limit * 1024} && exec "$@"', stdin=ANSWERS, timeout=30)
        if result.stdout == P1 + P2:
            whole += 1
            r.expect_file("out.csv", VAST_CSV)
        elif not (result.stdout.startswith(P1) and result.stdout.endswith(oom)):
            r.problems.append(f"{limit} MiB: stdout {result.stdout[-200:]!r}")
    if whole == 0:
        r.problems.append("no limit let the vault convert")


def one_oom_line(stdout):
    """Whether `stdout` holds the prompts shown so far and one out-of-memory line after them."""
    return any(stdout == shown + line for shown in (b"", P1, P1 + P2)
               for line in (b"out of memory\n", b"decode vault.json: out of memory\n"))


def memory_limits(r):
    # Address-space limits from 2.75 MiB (below which the system cannot load the program) to
    # 1 GiB, over a vault of one customer and one of chunks for every thread. Every run ends with
    # status 0 and nothing on standard error, and converts the vault whole or prints one
    # out-of-memory line; it converts the vault under every limit that one processor converts
    # it in, however many threads would fit.
    limits = [2816]
    # The system's own loader needs a little more for some builds (it then says so and ends with
    # status 127, before the program runs): the limits start where it loads the program.
    while limits[0] < 4096 and subprocess.run(
            ["sh", "-c", f'ulimit -v {limits[0]} && exec "$@"', "sh", r.program],
            input=b"", capture_output=True).returncode == 127:
        limits[0] += 64
    while limits[-1] < 1 << 20:
        limits.append(min(limits[-1] * 5 // 4, 1 << 20))
    for document, csv in ((SMALL, SMALL_CSV), (VAST, VAST_CSV)):
        r.put("vault.json", document)
        for limit in limits:
            converted = []
            for one_cpu in (True, False):
                if os.path.exists(r.path("out.csv")):
                    os.remove(r.path("out.csv"))
                result = r.shell(f'ulimit -v {limit} && exec "$@"', stdin=ANSWERS, timeout=30,
                                 one_cpu=one_cpu)
                where = f"{len(document)} bytes under {limit} KiB{' on one CPU' * one_cpu}"
                if result.stdout == P1 + P2:
                    converted.append(one_cpu)
                    r.expect_file("out.csv", csv)
                elif not one_oom_line(result.stdout):
                    r.problems.append(f"{where}: stdout {result.stdout[-200:]!r}")
            if converted == [True]:
                r.problems.append(f"{len(document)} bytes under {limit} KiB: converted on one "
                                  "CPU alone")
        if converted != [True, False]:
            r.problems.append(f"{len(document)} bytes not converted under 1 GiB")


def oom_answer(r):
    # A word longer than memory allows can no more be read than a broken input: a silent end.
    r.put("answer", b"x" * (16 << 20))
    fd = os.open(r.path("answer"), os.O_RDONLY)
    try:
        result = r.shell('ulimit -v 16384 && exec "$@"', stdin=fd)
    finally:
        os.close(fd)
    r.expect_stdout(result, P1)


def fault_line_stdout_closed(r):
    # The fault line goes nowhere; it must not land in the output file that was just opened.
    r.put("vault.json", b'[{"customerVaultId":123,"billingRecords":[{"id":"B"}]}]')
    r.shell('exec "$@" >&-', stdin=ANSWERS, stdout=None)
    r.expect_file("out.csv", HEADER + row(b"", b"B"))


CASES = [
    ("standard output closed", stdout_closed, False),
    ("standard output a pipe whose reader has gone", stdout_reader_gone, False),
    ("standard output a full device", stdout_full_device, False),
    ("standard output closed, a fault line to print", fault_line_stdout_closed, False),
    ("standard input closed", stdin_closed, False),
    ("standard input a directory", stdin_directory, False),
    ("output a full device", output_full_device, False),
    ("output cut short by the file-size limit", output_size_limit, False),
    ("output an existing write-only file", output_write_only_file, False),
    ("output a FIFO read whole", output_fifo_read_whole, False),
    ("output a FIFO whose reader goes away", output_fifo_reader_gone, False),
    ("output standard output, read in part", output_standard_output_read_in_part, False),
    ("output the input file under other names", same_file_other_names, False),
    ("standard input non-blocking", stdin_non_blocking, False),
    ("input a FIFO fed in pieces", input_fifo_in_pieces, False),
    ("input a FIFO that stays empty", input_fifo_empty, False),
    ("input longer than its reported size", input_longer_than_reported, False),
    ("same name for a large input and the output", same_name_large, False),
    ("the input file as output, read-only to an ordinary user", read_only_input_as_user, False),
    ("the input file as output, a name of 249 to 255 bytes", long_names_as_both_answers, False),
    ("the input file as output, another user's, replaced by root", same_file_keeps_owner, False),
    ("the input file as output, not converted whole", same_file_not_converted_whole, False),
    ("the input file as output, cut by the file-size limit", same_file_size_limit, False),
    ("a large document malformed at its last byte", malformed_at_the_end, False),
    ("a large document malformed at its end, to a FIFO", malformed_at_the_end_to_a_fifo, False),
    ("a large document to a FIFO", large_to_a_fifo, False),
    ("the input changed while it is read", changed_while_read, False),
    ("a FIFO to a FIFO", fifo_to_fifo_whole, False),
    ("a FIFO to a FIFO, malformed at its last byte", fifo_to_fifo_malformed_at_the_end, False),
    ("a FIFO to a FIFO, the rows held back past the file-size limit", holding_file_size_limit,
     False),
    ("a FIFO to a FIFO, the rows held back in a full folder", holding_file_full_folder, False),
    ("inputs that never end", endless_inputs, False),
    ("faults from a pipe held open", faults_from_a_pipe_held_open, False),
    ("a long entry through a FIFO", long_entry_through_fifo, False),
    ("long entries that never close, in bounded memory", bounded_memory, True),
    ("a long entry, then many: memory of the entry and the window", long_entry_then_many, True),
    ("one customer of 3 million billing records, in the memory of a few chunks",
     customer_of_many_records, True),
    ("100 MB in a text that no column holds", unwritten_values_of_100_mb, True),
    ("a long billing list changed while its records are built again",
     many_records_changed_while_built_again, True),
    ("a long entry of small members, in the memory of the window", long_entry_of_small_members,
     True),
    ("a progress line at a terminal", progress_at_a_terminal, False),
    ("the fault's place at a terminal", fault_place_at_a_terminal, False),
    ("the fault's place in 300 MB at a terminal", fault_place_in_300_mb, True),
    ("interrupted mid-conversion, the input as output or not", interrupted_mid_conversion, False),
    ("interrupted at a terminal", interrupted_at_a_terminal, False),
    ("nested 10000 deep under a 1 MiB stack", nested_10000_small_stack, False),
    ("nested 100000 deep under a 1 MiB stack", nested_100000_small_stack, False),
    ("out of memory reading an answer", oom_answer, True),
    ("a file of zero bytes larger than memory", zeros_without_end, True),
    ("empty billing records of one customer, in proportion", empty_records_in_proportion, True),
    ("out of memory decoding", oom_decoding, True),
    ("out of memory decoding a malformed document", oom_decoding_malformed, True),
    ("out of memory decoding, the input file as output", oom_decoding_same_file, True),
    ("a 60 MB customer ID after 400,000 tiny customers", long_id_after_tiny_customers, True),
    ("a CSV larger than memory allows", csv_larger_than_memory, True),
    ("out of memory anywhere, on any thread", oom_anywhere, True),
    ("address-space limits from 2.75 MiB to 1 GiB", memory_limits, True),
]


def sanitized(program):
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("-k", default="", help="run only cases whose name holds this")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    under_asan = sanitized(program)
    passed = failed = skipped = 0
    for name, case, needs_limit in CASES:
        if args.k not in name:
            continue
        if needs_limit and under_asan:
            skipped += 1
            print(f"skip {name}: for the optimised build alone (memory limits, or a size too slow "
                  "under AddressSanitizer)")
            continue
        with tempfile.TemporaryDirectory(prefix="vault2csv-faults-") as folder:
            r = Run(program, folder)
            try:
                case(r)
            except subprocess.TimeoutExpired:
                r.problems.append("no end within the time limit")
            except Skipped as why:
                skipped += 1
                print(f"skip {name}: {why}")
                continue
        if r.problems:
            failed += 1
            print(f"FAIL {name}")
            for p in r.problems:
                print(f"     {p}")
        else:
            passed += 1
            print(f"ok   {name}")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
