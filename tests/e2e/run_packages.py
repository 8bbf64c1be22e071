#!/usr/bin/env python3
"""The packages as a user gets them: each is unpacked into a fresh temporary folder as a user
would (dpkg -x for the .deb, the .tar.gz and the .zip as archives), and the program found there
converts the sample vault found beside it, started in another folder with a bare output name.
The CSV must equal examples/sample-vault.csv. Also checked: the version in the package names, in
the README and in the Windows program's file properties, its application manifest, and that the
Linux program needs nothing beyond the C library.

usage: run_packages.py PACKAGE_DIR --wine "cmake/wine-run.sh PREFIX"
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tarfile
import tempfile
import zipfile

from program_text import P1, P2

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
# What the Linux program may link dynamically: the C library's own parts.
C_LIBRARY = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(vault2csv VERSION ([0-9.]+)", f.read()).group(1)


def convert_sample(command, sample, answer_path):
    """Runs the unpacked program in a folder of its own; the problems found, if any."""
    with open(os.path.join(ROOT, "examples", "sample-vault.csv"), "rb") as f:
        expected = f.read()
    with tempfile.TemporaryDirectory() as work:
        result = subprocess.run(command, cwd=work, input=answer_path(sample).encode() + b"\nout.csv\n",
                                capture_output=True, timeout=120)
        problems = []
        if result.returncode != 0 or result.stdout != P1 + P2:
            problems.append(f"exit {result.returncode}, output {result.stdout!r} {result.stderr[-300:]!r}")
        csv = os.path.join(work, "out.csv")
        if not os.path.exists(csv):
            problems.append("no out.csv in the folder the program was started in")
        elif open(csv, "rb").read() != expected:
            problems.append("out.csv differs from examples/sample-vault.csv")
        return problems


def readme_problems(readme, version):
    if not os.path.isfile(readme):
        return ["no README"]
    if f"Version {version}" not in open(readme, encoding="utf-8").read():
        return [f"the README does not say 'Version {version}'"]
    return []


def check_linux_program(program):
    """Problems with the Linux program's dynamic needs."""
    dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    needed = set(re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic))
    return [f"links {sorted(needed - C_LIBRARY)} dynamically"] if needed - C_LIBRARY else []


def check_deb(packages, version, unpacked):
    deb = os.path.join(packages, f"vault2csv_{version}_amd64.deb")
    if not os.path.isfile(deb):
        return [f"no {os.path.basename(deb)}"]
    problems = []
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Version", "Depends"], capture_output=True,
                            text=True, check=True).stdout
    if f"Version: {version}" not in fields or "libc6" not in fields or "libstdc++" in fields:
        problems.append(f"control fields: {fields!r}")
    subprocess.run(["dpkg", "-x", deb, unpacked], check=True)
    problems += check_linux_program(os.path.join(unpacked, "usr/bin/vault2csv"))
    problems += readme_problems(os.path.join(unpacked, "usr/share/doc/vault2csv/README.md"), version)
    sample = os.path.join(unpacked, "usr/share/doc/vault2csv/examples/sample-vault.json")
    return problems + convert_sample([os.path.join(unpacked, "usr/bin/vault2csv")], sample, str)


def check_tgz(packages, version, unpacked):
    name = f"vault2csv-{version}-linux-x86_64"
    archive = os.path.join(packages, name + ".tar.gz")
    if not os.path.isfile(archive):
        return [f"no {name}.tar.gz"]
    with tarfile.open(archive) as tar:
        tar.extractall(unpacked)
    top = os.path.join(unpacked, name)
    problems = readme_problems(os.path.join(top, "share/doc/vault2csv/README.md"), version)
    sample = os.path.join(top, "share/doc/vault2csv/examples/sample-vault.json")
    return problems + convert_sample([os.path.join(top, "bin/vault2csv")], sample, str)


def windows_path(path):
    """The name Wine gives a Unix path: its drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check_zip(packages, version, unpacked, wine):
    name = f"vault2csv-{version}-windows-x86_64"
    archive = os.path.join(packages, name + ".zip")
    if not os.path.isfile(archive):
        return [f"no {name}.zip"]
    with zipfile.ZipFile(archive) as z:
        z.extractall(unpacked)
    top = os.path.join(unpacked, name)
    exe = os.path.join(top, "vault2csv.exe")
    problems = readme_problems(os.path.join(top, "README.md"), version)
    # The file's resources, decompiled: its version and its application manifest.
    resources = subprocess.run(["x86_64-w64-mingw32-windres", "-i", exe, "-O", "rc"],
                               capture_output=True, text=True).stdout
    for wanted in (f'VALUE "FileVersion", "{version}"', f'VALUE "ProductVersion", "{version}"',
                   "longPathAware", "asInvoker", "supportedOS"):
        if wanted not in resources:
            problems.append(f"no {wanted} among the resources of vault2csv.exe")
    sample = os.path.join(top, "examples", "sample-vault.json")
    command = shlex.split(wine)
    command[0] = os.path.abspath(command[0])  # the program runs in a folder of its own
    return problems + convert_sample(command + [exe], sample, windows_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("packages", help="the folder CPack wrote the packages to")
    parser.add_argument("--wine", required=True, help="command that runs a Windows program")
    args = parser.parse_args()
    version = project_version()
    failed = 0
    for kind, check in (("deb", check_deb), ("tar.gz", check_tgz), ("zip", check_zip)):
        with tempfile.TemporaryDirectory() as unpacked:
            extra = (args.wine,) if check is check_zip else ()
            problems = check(args.packages, version, unpacked, *extra)
        for p in problems:
            print(f"FAIL {kind}: {p}")
        if not problems:
            print(f"ok   {kind}: the unpacked program converts the sample")
        failed += bool(problems)
    print(f"{3 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
