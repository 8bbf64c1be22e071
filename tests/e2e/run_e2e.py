#!/usr/bin/env python3
"""End-to-end cases: run the built converter in a fresh temporary folder with answers piped on
standard input, and compare standard output, the files it leaves and the exit status.

usage: run_e2e.py PROGRAM [--wrapper CMD] [--system posix|windows] [-k SUBSTRING]
"""
import argparse
import atexit
import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

from interrupting import holds_rows, interrupted, long_vault
from program_text import END, HEADER, P1, P2, row

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")

DIR = object()  # a folder, in `files`
ABSENT = None   # no such file, in `expect_files`


def sample(name):
    with open(os.path.join(EXAMPLES, name), "rb") as f:
        return f.read()


VAULT = b'[{"customerVaultId":"C1","billingRecords":[{"id":"B1","city":"Oslo"}]}]'
VAULT_CSV = HEADER + row(b"C1", b"B1", *[b""] * 8, b"Oslo")

# The system's own texts for a failure, which a line quotes after its fixed part. Windows words
# them in its own way, and Wine in yet another: either is accepted there.
REASONS = {
    "posix": {
        "file not found": [b"No such file or directory"],
        "path not found": [b"No such file or directory"],
        "read of a folder": [b"Is a directory"],
        "access denied": [b"Permission denied"],
    },
    "windows": {
        "file not found": [b"The system cannot find the file specified.", b"File not found."],
        "path not found": [b"The system cannot find the path specified.", b"Path not found."],
        "read of a folder": [b"Incorrect function.", b"Invalid function."],
        "access denied": [b"Access is denied.", b"Access denied."],
    },
}

# Each case: stdin bytes, files laid out before the run, expected stdout, expected files after.
# An expected stdout that quotes the system's text is a function of that text, named by `reason`.
# A case may set the files' permission bits (`modes`), run the program as an ordinary user who
# owns the folder and its files (`as_user`: nobody when this runs as root), and hold for some
# systems alone (`systems`).
CASES = [
    dict(name="sample vault", stdin=b"vault.json\nout.csv\n", files={"vault.json": sample("sample-vault.json")},
         stdout=P1 + P2, expect={"out.csv": sample("sample-vault.csv")}),
    dict(name="empty input", stdin=b"", stdout=P1, expect={}),
    dict(name="empty first line", stdin=b"\nout.csv\n", stdout=P1, expect={"out.csv": ABSENT}),
    dict(name="blank first line", stdin=b" \t \nout.csv\n", stdout=P1, expect={"out.csv": ABSENT}),
    dict(name="first line CR LF only", stdin=b"\r\nout.csv\n", stdout=P1, expect={"out.csv": ABSENT}),
    dict(name="path of two words", stdin=b"my vault.json\nout.csv\n", files={"my vault.json": VAULT},
         stdout=P1, expect={"out.csv": ABSENT}),
    dict(name="path split by a no-break space", stdin=b"my\xc2\xa0vault.json\nout.csv\n", stdout=P1,
         expect={"out.csv": ABSENT}),
    dict(name="first answer only", stdin=b"vault.json\n", files={"vault.json": VAULT}, stdout=P1 + P2,
         expect={}),
    dict(name="second answer empty", stdin=b"vault.json\n\n", files={"vault.json": VAULT},
         stdout=P1 + P2, expect={}),
    dict(name="second answer of two words", stdin=b"vault.json\nout csv\n", files={"vault.json": VAULT},
         stdout=P1 + P2, expect={"out": ABSENT}),
    dict(name="blanks and CR around answers, no final line feed", stdin=b"  vault.json\t\r\n\tout.csv \r",
         files={"vault.json": VAULT}, stdout=P1 + P2, expect={"out.csv": VAULT_CSV}),
    dict(name="answers read as UTF-8", stdin=b"vault.json\nout\xe9.csv\n", files={"vault.json": VAULT},
         stdout=P1 + P2, expect={"out\ufffd.csv": VAULT_CSV}),
    dict(name="missing input file", stdin=b"missing.json\nout.csv\n",
         reason="file not found", stdout=lambda r: P1 + P2 + b"open missing.json: " + r + b"\n" + END,
         expect={"out.csv": HEADER}),
    dict(name="input is a folder", stdin=b"somedir\nout.csv\n", files={"somedir": DIR},
         reason="read of a folder", stdout=lambda r: P1 + P2 + b"read somedir: " + r + b"\n" + END,
         expect={"out.csv": HEADER}),
    dict(name="a folder as both input and output", stdin=b"somedir\nsomedir\n", files={"somedir": DIR},
         reason="read of a folder",
         stdout=lambda r: P1 + P2 + b"read somedir: " + r + b"\n" + END + b"open somedir: is a directory\n",
         expect={}),
    dict(name="input path with a zero byte", stdin=b"a\x00b\nout.csv\n",
         stdout=P1 + P2 + b"open a\x00b: invalid argument\n" + END, expect={"out.csv": HEADER}),
    dict(name="empty input file", stdin=b"vault.json\nout.csv\n", files={"vault.json": b""},
         stdout=P1 + P2 + END, expect={"out.csv": HEADER}),
    dict(name="byte-order mark", stdin=b"vault.json\nout.csv\n", files={"vault.json": b"\xef\xbb\xbf" + VAULT},
         stdout=P1 + P2 + "invalid character 'ï' looking for beginning of value\n".encode(),
         expect={"out.csv": HEADER}),
    dict(name="malformed after a complete customer", stdin=b"vault.json\nout.csv\n",
         files={"vault.json": VAULT[:-1] + b",]"},
         stdout=P1 + P2 + b"invalid character ']' looking for beginning of value\n",
         expect={"out.csv": HEADER}),
    dict(name="cut inside a string escape", stdin=b"vault.json\nout.csv\n", files={"vault.json": b'[{"a":"\\'},
         stdout=P1 + P2 + b"invalid character ' ' in string escape code\n", expect={"out.csv": HEADER}),
    dict(name="mapping fault keeps the rest", stdin=b"vault.json\nout.csv\n",
         files={"vault.json": b'[{"customerVaultId":123,"billingRecords":[{"id":"B"}]},'
                              b'{"customerVaultId":"C2","billingRecords":[{"id":5},{}]}]'},
         stdout=P1 + P2 + b"cannot decode number at customerVaultId into text\n",
         expect={"out.csv": HEADER + row(b"", b"B") + row(b"C2") + row(b"C2")}),
    dict(name="values that would break a row are quoted", stdin=b"vault.json\nout.csv\n",
         files={"vault.json": b'[{"customerVaultId":"C,1","billingRecords":[{"company":"A \\"B\\"",'
                              b'"address1":"line\\nbreak"}]}]'},
         stdout=P1 + P2,
         expect={"out.csv": HEADER + row(b'"C,1"', b"", b"", b"", b'"A ""B"""', b"", b"", b"",
                                         b'"line\nbreak"')}),
    dict(name="output over a folder", stdin=b"vault.json\noutdir\n", files={"vault.json": VAULT, "outdir": DIR},
         stdout=P1 + P2 + b"open outdir: is a directory\n", expect={}),
    dict(name="output in a missing folder", stdin=b"vault.json\nnodir/out.csv\n", files={"vault.json": VAULT},
         reason="path not found", stdout=lambda r: P1 + P2 + b"open nodir/out.csv: " + r + b"\n",
         expect={"nodir": ABSENT}),
    dict(name="output in a missing folder after a value too large to convert",
         stdin=b"vault.json\nnodir/out.csv\n",
         files={"vault.json": b'[{"customerVaultId":"1","merchantDefinedFields":[{"id":1,"value":1E400}]}]'},
         reason="path not found",
         stdout=lambda r: P1 + P2 + b"cannot decode number 1E400 at merchantDefinedFields into a "
                          b"double-precision number\nopen nodir/out.csv: " + r + b"\n",
         expect={"nodir": ABSENT}),
    dict(name="existing output is emptied first", stdin=b"vault.json\nout.csv\n",
         files={"vault.json": b"[]", "out.csv": b"x" * 5000}, stdout=P1 + P2, expect={"out.csv": HEADER}),
    dict(name="same file in and out", stdin=b"vault.json\nvault.json\n", files={"vault.json": VAULT},
         stdout=P1 + P2, expect={"vault.json": VAULT_CSV}),
    dict(name="top-level object", stdin=b"vault.json\nout.csv\n", files={"vault.json": b'{"a":1}'},
         stdout=P1 + P2 + b"cannot decode object into the customer vault\n", expect={"out.csv": HEADER}),
    # A name of 255 bytes leaves no room for what the temporary name beside it adds: a shorter one
    # is taken. The fault runner tries more such names on POSIX systems.
    dict(name="same file in and out, a name of 255 bytes", systems=["windows"],
         stdin=b"n" * 255 + b"\n" + b"n" * 255 + b"\n", files={"n" * 255: VAULT}, stdout=P1 + P2,
         expect={"n" * 255: VAULT_CSV}),
    # Read-only to its user, the input is not replaced but refused as a direct open of it is. The
    # fault runner tries this on POSIX systems, where root may write any file.
    dict(name="a read-only input as the output, as an ordinary user", systems=["windows"],
         stdin=b"vault.json\nvault.json\n", files={"vault.json": VAULT}, modes={"vault.json": 0o444},
         as_user=True, reason="access denied",
         stdout=lambda r: P1 + P2 + b"open vault.json: " + r + b"\n", expect={"vault.json": VAULT}),
    dict(name="lines after the answers stay unread", stdin=b"vault.json\nout.csv\nthird line\n",
         files={"vault.json": VAULT}, then_cat=True, stdout=P1 + P2 + b"third line\n",
         expect={"out.csv": VAULT_CSV}),
]


def lay_out(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        if content is DIR:
            os.makedirs(path)
        else:
            with open(path, "wb") as f:
                f.write(content)


def ordinary_user(folder):
    """What subprocess.run takes as preexec_fn to run as an ordinary user who owns `folder` and
    everything in it: nobody when this runs as root, this user otherwise (None)."""
    if os.geteuid() != 0:
        return None
    nobody = pwd.getpwnam("nobody")
    for name in [""] + os.listdir(folder):
        os.chown(os.path.join(folder, name), nobody.pw_uid, nobody.pw_gid)

    def drop():
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)

    return drop


def reachable_command(command):
    """`command` with each of its files (the program, and the script that runs it) copied where
    any user may run them, in a folder of their own under the temporary folder: the project's
    folder may be closed to an ordinary user (under /root). The copies go when this process
    ends."""
    folder = tempfile.mkdtemp(prefix="vault2csv-program-")
    os.chmod(folder, 0o755)
    atexit.register(shutil.rmtree, folder, True)
    copied = []
    for word in command:
        if os.path.isfile(word):
            copy = os.path.join(folder, os.path.basename(word))
            if not os.path.exists(copy):
                shutil.copy2(word, copy)
                os.chmod(copy, 0o755)
            word = copy
        copied.append(word)
    return copied


def check(case, command, system):
    problems = []
    with tempfile.TemporaryDirectory(prefix="vault2csv-e2e-") as folder:
        lay_out(folder, case.get("files", {}))
        for name, mode in case.get("modes", {}).items():
            os.chmod(os.path.join(folder, name), mode)
        user = ordinary_user(folder) if case.get("as_user") else None
        argv = command
        if user is not None:
            argv = reachable_command(command)
        if case.get("then_cat"):
            argv = ["sh", "-c", '"$@"; cat', "sh"] + command
        try:
            result = subprocess.run(argv, input=case["stdin"], cwd=folder, capture_output=True,
                                    timeout=120 if user else 60, preexec_fn=user)
        except (subprocess.SubprocessError, PermissionError) as e:
            if user is None or isinstance(e, subprocess.TimeoutExpired):
                raise
            return None  # no ordinary user to be had here
        if result.returncode != 0:
            problems.append(f"exit status {result.returncode}")
        expected = [case["stdout"]]
        if callable(case["stdout"]):
            expected = [case["stdout"](r) for r in REASONS[system][case["reason"]]]
        if result.stdout not in expected:
            problems.append(f"stdout {result.stdout!r}, expected {' or '.join(map(repr, expected))}")
        if result.stderr:
            problems.append(f"stderr {result.stderr[:500]!r}")
        for name, expected in case["expect"].items():
            path = os.path.join(folder, name)
            if expected is ABSENT:
                if os.path.exists(path):
                    problems.append(f"{name} exists")
            elif not os.path.isfile(path):
                problems.append(f"{name} missing")
            else:
                with open(path, "rb") as f:
                    actual = f.read()
                if actual != expected:
                    problems.append(f"{name} holds {actual[:400]!r}, expected {expected[:400]!r}")
        laid = set(case.get("files", {})) | set(case["expect"])
        extra = set(os.listdir(folder)) - laid
        if extra:
            problems.append(f"unexpected files {sorted(extra)}")
    return problems


# The Windows program's status after Ctrl-C (STATUS_CONTROL_C_EXIT), and what Wine makes of it
# for a Unix parent: its low byte.
CTRL_C_EXIT = (0xC000013A, 0xC000013A & 0xFF)


def ctrl_c_mid_conversion(command, system):
    """Ctrl-C once rows are being written (under Wine, SIGINT to the program is the console's
    Ctrl-C event): with the input as output, the CSV beside the input is removed and the input
    left as it was; an ordinary output holds the header alone. The fault runner tries more
    signals on POSIX systems."""
    problems = []
    document = long_vault()
    with tempfile.TemporaryDirectory(prefix="vault2csv-e2e-") as folder:
        with open(os.path.join(folder, "vault.json"), "wb") as f:
            f.write(document)
        out = os.path.join(folder, "out.csv")
        beside = lambda: any(holds_rows(os.path.join(folder, name)) for name in os.listdir(folder)
                             if name != "vault.json")
        for answers, under_way in ((b"vault.json\nvault.json\n", beside),
                                   (b"vault.json\nout.csv\n", lambda: holds_rows(out))):
            status, stdout, stderr, sent = interrupted(command, folder, answers, signal.SIGINT,
                                                       under_way)
            if not sent or status not in CTRL_C_EXIT or stdout != P1 + P2 or stderr:
                problems.append(f"{answers!r}: sent {sent}, status {status}, stdout {stdout!r}, "
                                f"stderr {stderr[:300]!r}")
        if sorted(os.listdir(folder)) != ["out.csv", "vault.json"]:
            problems.append(f"files left: {sorted(os.listdir(folder))}")
        with open(os.path.join(folder, "vault.json"), "rb") as f:
            if f.read() != document:
                problems.append("the input changed")
        with open(out, "rb") as f:
            written = f.read()
            if written != HEADER:
                problems.append(f"out.csv holds {len(written)} bytes {written[:200]!r}")
    return problems


# Cases that the table cannot hold, for the Windows program: the fault runner has them on POSIX
# systems.
RUNS = [
    dict(name="Ctrl-C in the middle of a conversion", systems=["windows"],
         run=ctrl_c_mid_conversion),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--wrapper", default="", help="command that runs the program, e.g. wine")
    parser.add_argument("--system", choices=sorted(REASONS), default="posix",
                        help="whose texts the failure lines quote")
    parser.add_argument("-k", default="", help="run only cases whose name holds this")
    args = parser.parse_args()
    command = shlex.split(args.wrapper) + [os.path.abspath(args.program)]
    passed = failed = skipped = 0
    for case in CASES + RUNS:
        if args.k not in case["name"] or args.system not in case.get("systems", [args.system]):
            continue
        if "run" in case:
            problems = case["run"](command, args.system)
        else:
            problems = check(case, command, args.system)
        if problems is None:
            skipped += 1
            print(f"skip {case['name']}: cannot run the program as an ordinary user here")
        elif problems:
            failed += 1
            print(f"FAIL {case['name']}")
            for p in problems:
                print(f"     {p}")
        else:
            passed += 1
            print(f"ok   {case['name']}")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
