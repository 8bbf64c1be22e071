"""The converter interrupted in the middle of a conversion, for the fault runner and the
end-to-end cases: a vault long enough to convert that an interrupt comes while its rows are
being written, and a run that sends the interrupt as soon as they are."""
import os
import subprocess
import time

from program_text import HEADER

LONG = None


def long_vault():
    """About 90 MB of customers: over 0.1 s to convert on two CPUs."""
    global LONG
    if LONG is None:
        LONG = b"[" + b",".join(b'{"customerVaultId":"C%d","billingRecords":[{"id":"B%d","city":'
                                b'"City %d"}]}' % (i, i, i) for i in range(1_200_000)) + b"]"
    return LONG


def holds_rows(path):
    """Whether the file `path` holds more than the CSV header: rows are being written."""
    try:
        return os.path.getsize(path) > len(HEADER)
    except FileNotFoundError:  # not yet made, or just removed
        return False


def on_two_cpus():
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])


def interrupted(argv, folder, answers, number, under_way):
    """Runs `argv` in `folder` on two CPUs with `answers` on standard input, and sends it signal
    `number` as soon as `under_way()` says that the conversion has begun. Gives its exit status,
    standard output and standard error, and whether the signal was sent before it ended."""
    read_end, write_end = os.pipe()
    os.write(write_end, answers)
    os.close(write_end)
    try:
        process = subprocess.Popen(argv, stdin=read_end, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=folder, preexec_fn=on_two_cpus)
    finally:
        os.close(read_end)
    deadline = time.time() + 60
    while process.poll() is None and not under_way() and time.time() < deadline:
        time.sleep(0.0005)
    sent = process.poll() is None
    if sent:
        os.kill(process.pid, number)
    stdout, stderr = process.communicate(timeout=120)
    return process.returncode, stdout, stderr, sent
