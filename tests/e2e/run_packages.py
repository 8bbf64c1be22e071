#!/usr/bin/env python3
"""The packages as a user gets them: each is unpacked into a fresh temporary folder as a user
would (dpkg -x for the .deb, the .tar.gz and the .zip as archives), and the program found there
converts the sample vault found beside it, started in another folder with a bare output name.
The CSV must equal examples/sample-vault.csv. Also checked: the version in the package names, in
the README, in the changelog and in the Windows program's file properties, its application
manifest, and that the Linux program needs nothing beyond the C library. The README in each
package starts with using the program (a session), not with building it, and its links, and those
of the notes it links to, lead to files and headings in the package. The .deb and the .tar.gz
hold the manual page (the project's, gzipped), the changelog and the copyright file, and every
file in them has the permissions a package gives (0755 for the program, 0644 for the rest);
lintian finds no error and no warning in the .deb; the manual page renders without a warning.
The last two report themselves skipped when lintian, or man and groff, are not installed.

usage: run_packages.py PACKAGE_DIR --wine "cmake/wine-run.sh PREFIX"
"""
import argparse
import gzip
import io
import os
import re
import shlex
import shutil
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
MANUAL_PAGE = os.path.join(ROOT, "man", "vault2csv.1")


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


def readme_start_problems(text):
    """The README must start with using the program, not with building it: its first example is
    a session of the program (started by name, its two prompts), and no section before it is
    about building or installing."""
    first = re.search(r"^```[a-z]*\n(.*?)^```", text, re.S | re.M)
    session = first.group(1) if first else ""
    if not (re.search(r"^\S*> ?vault2csv(\.exe)?$|^\$ vault2csv$", session, re.M)
            and P1.decode() in session and P2.decode() in session):
        return [f"the README's first example is not a session of the program: {session[:120]!r}"]
    before = re.findall(r"^#+ (.*)$", text[:first.start()], re.M)
    building = [h for h in before if re.search(r"build|install|quick start|package", h, re.I)]
    if building:
        return [f"the README speaks of {building} before using the program"]
    return []


# A Markdown link's target, as in [text](target).
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def without_code(text):
    """Markdown text without its code blocks and code spans, where a link is only text."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def heading_anchors(text):
    """The anchors of a Markdown file's headings, as renderers make them: lower case, without
    punctuation, blanks as hyphens, a number added to a repeated one."""
    anchors = set()
    for heading in re.findall(r"^#+ (.*)$", without_code(text), re.M):
        anchor = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        repeated, n = anchor, 0
        while repeated in anchors:
            n += 1
            repeated = f"{anchor}-{n}"
        anchors.add(repeated)
    return anchors


def link_problems(readme):
    """Links of the README, and of the Markdown files it links to, that lead to no file of the
    package or to no heading of their file; addresses elsewhere (https:) are not followed."""
    top = os.path.dirname(readme)
    problems, seen, pages = [], set(), [readme]
    while pages:
        page = pages.pop()
        if page in seen:
            continue
        seen.add(page)
        name = os.path.relpath(page, top)
        for target in LINK.findall(without_code(open(page, encoding="utf-8").read())):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if os.path.commonpath([top, linked]) != top or not os.path.isfile(linked):
                problems.append(f"{name} links to {target}, which is not in the package")
                continue
            if linked.endswith(".md"):
                if anchor and anchor not in heading_anchors(open(linked, encoding="utf-8").read()):
                    problems.append(f"{name} links to {target}, a heading {path or name} lacks")
                pages.append(linked)
    return problems


def readme_problems(readme, version):
    if not os.path.isfile(readme):
        return ["no README"]
    text = open(readme, encoding="utf-8").read()
    problems = readme_start_problems(text)
    if f"Version {version}" not in text:
        problems.append(f"the README does not say 'Version {version}'")
    return problems + link_problems(readme)


def linux_docs_problems(top, version):
    """Problems with the manual page, changelog and copyright file under `top` (usr/ or the
    .tar.gz's folder)."""
    problems = []
    page = os.path.join(top, "share/man/man1/vault2csv.1.gz")
    with open(MANUAL_PAGE, "rb") as f:
        expected = f.read()
    if not os.path.isfile(page):
        problems.append("no share/man/man1/vault2csv.1.gz")
    elif gzip.decompress(open(page, "rb").read()) != expected:
        problems.append("share/man/man1/vault2csv.1.gz is not man/vault2csv.1 gzipped")
    docs = os.path.join(top, "share/doc/vault2csv")
    changelog = os.path.join(docs, "changelog.gz")
    if not os.path.isfile(changelog):
        problems.append("no share/doc/vault2csv/changelog.gz")
    elif not gzip.decompress(open(changelog, "rb").read()).startswith(
            f"vault2csv ({version})".encode()):
        problems.append(f"the changelog's newest entry is not for version {version}")
    if not os.path.isfile(os.path.join(docs, "copyright")):
        problems.append("no share/doc/vault2csv/copyright")
    return problems


def permission_problems(tar):
    """Files whose permissions are not 0755 (the program, folders) or 0644 (everything else)."""
    problems = []
    for member in tar.getmembers():
        wanted = 0o755 if member.isdir() or "bin/" in member.name else 0o644
        if (member.isdir() or member.isfile()) and member.mode & 0o7777 != wanted:
            problems.append(f"{member.name} has mode {member.mode & 0o7777:04o}, not {wanted:04o}")
    return problems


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
    files = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True,
                           check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(files)) as tar:
        problems += permission_problems(tar)
    problems += check_linux_program(os.path.join(unpacked, "usr/bin/vault2csv"))
    problems += readme_problems(os.path.join(unpacked, "usr/share/doc/vault2csv/README.md"), version)
    problems += linux_docs_problems(os.path.join(unpacked, "usr"), version)
    sample = os.path.join(unpacked, "usr/share/doc/vault2csv/examples/sample-vault.json")
    return problems + convert_sample([os.path.join(unpacked, "usr/bin/vault2csv")], sample, str)


def check_tgz(packages, version, unpacked):
    name = f"vault2csv-{version}-linux-x86_64"
    archive = os.path.join(packages, name + ".tar.gz")
    if not os.path.isfile(archive):
        return [f"no {name}.tar.gz"]
    with tarfile.open(archive) as tar:
        tar.extractall(unpacked)
        problems = permission_problems(tar)
    top = os.path.join(unpacked, name)
    problems += readme_problems(os.path.join(top, "share/doc/vault2csv/README.md"), version)
    problems += linux_docs_problems(top, version)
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


def lintian_problems(packages, version):
    """The E: and W: lines lintian gives for the .deb (I: lines are advice, not faults)."""
    deb = os.path.join(packages, f"vault2csv_{version}_amd64.deb")
    if not os.path.isfile(deb):
        return [f"no {os.path.basename(deb)}"]
    # Status 2: it found an error or a warning; 1: it could not check the package.
    result = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True,
                            text=True, timeout=600)
    found = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    if result.returncode not in (0, 2) or (result.returncode == 2) != bool(found):
        found.append(f"lintian ended with status {result.returncode}: {result.stderr[-300:]!r}")
    return found


def manual_page_warnings():
    """What man and groff say while rendering the manual page; nothing when it renders clean."""
    environment = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    problems = []
    for command in (["man", "--warnings", "-E", "UTF-8", "-l", MANUAL_PAGE],
                    ["groff", "-man", "-ww", "-z", MANUAL_PAGE]):
        result = subprocess.run(command, env=environment, capture_output=True, text=True)
        if result.returncode != 0 or result.stderr:
            problems.append(f"{command[0]}: status {result.returncode}, {result.stderr.strip()!r}")
    return problems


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
            print(f"ok   {kind}: the unpacked program converts the sample; its files are in place")
        failed += bool(problems)
    # The checks that need tools a machine may lack: (name, tools, check, what it shows).
    tooled = [("deb lintian", ["lintian"], lambda: lintian_problems(args.packages, version),
               "no error, no warning"),
              ("manual page", ["man", "groff"], manual_page_warnings, "renders without warnings")]
    skipped = 0
    for kind, tools, check, shown in tooled:
        missing = [tool for tool in tools if shutil.which(tool) is None]
        if missing:
            print(f"skip {kind}: {' and '.join(missing)} not installed")
            skipped += 1
            continue
        problems = check()
        for p in problems:
            print(f"FAIL {kind}: {p}")
        if not problems:
            print(f"ok   {kind}: {shown}")
        failed += bool(problems)
    passed = 3 + len(tooled) - skipped - failed
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
