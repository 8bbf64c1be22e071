#!/usr/bin/env bash
# Converts a generated vault larger than 4 GiB with the optimised build, through the program's
# own dialogue, and checks the CSV file's row count, byte count and SHA-256 against what the
# generator expects, so that no 32-bit size or offset hides anywhere: the CSV text is larger
# than the document, so both pass 4 GiB. Prints the conversion's wall time and peak resident
# memory (/usr/bin/time -v). Not part of the tests.
# usage: scripts/large_input.sh [GB]   vault size in GB of 10^9 bytes: default 4.5 (4.2 GiB),
#                                      10 for a 10 GB vault. Needs about 2.1 times that free on
#                                      disk in ${TMPDIR:-/tmp}; files deleted after. A program
#                                      that holds the whole document needs twice that in memory.
set -euo pipefail
cd "$(dirname "$0")/.."
gb="${1:-4.5}"
scripts/deps.sh bench >&2  # python3 and /usr/bin/time
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/vault2csv-large-XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$(pwd)/build/release/vault2csv" "$work" "$gb" <<'EOF'
import hashlib, os, re, shutil, subprocess, sys, time

program, work, gb = sys.argv[1], sys.argv[2], float(sys.argv[3])
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from program_text import HEADER, P1, P2
FILLER = b"Long Street " * 160  # about 2 KB of address per billing record

def customer(i):
    """One customer of the document and its two CSV rows."""
    doc, rows = [], []
    cid = b"C%09d-" % i + b"x" * 600  # repeated on each row: the CSV outgrows the document
    for k in (1, 2):
        bid = b"B%09d-%d" % (i, k)
        doc.append(b'{"id":"%s","priority":"1","firstName":"Zo\xc3\xab","lastName":"N\\u00f8rd",'
                   b'"company":"Engines, Ltd.","address1":"%s%d","city":"Oslo","country":"NO",'
                   b'"accountNumber":"%d","created":"2024-01-01"}' % (bid, FILLER, i, i * 7 + k))
        rows.append(b"%s,%s,Zo\xc3\xab,N\xc3\xb8rd,\"Engines, Ltd.\",,,,%s%d,,Oslo,,,NO,,%d,,,,,,,\n"
                    % (cid, bid, FILLER, i, i * 7 + k))
    return (b'{"customerVaultId":"%s","billingRecords":[%s],"shippingRecords":[{"id":"S"}]}'
            % (cid, b",".join(doc)), b"".join(rows))

target = int(gb * 1e9)
free = shutil.disk_usage(work).free
if free < 2.1 * target:
    sys.exit(f"{work}: {free / 1e9:.1f} GB free, {2.1 * target / 1e9:.1f} GB needed")
vault_path, csv_path = os.path.join(work, "vault.json"), os.path.join(work, "out.csv")
digest, csv_bytes, rows, size, i = hashlib.sha256(HEADER), len(HEADER), 0, 0, 0
start = time.time()
with open(vault_path, "wb") as f:
    f.write(b"[\n")
    size = 2
    while size < target:
        batch_doc, batch_csv = [], []
        for _ in range(1000):
            d, c = customer(i)
            batch_doc.append(d)
            batch_csv.append(c)
            i += 1
        text = b",\n".join(batch_doc)
        if size > 2:
            text = b",\n" + text
        f.write(text)
        size += len(text)
        csv = b"".join(batch_csv)
        digest.update(csv)
        csv_bytes += len(csv)
        rows += 2 * len(batch_csv)
    f.write(b"\n]\n")
    size += 3
print(f"vault: {size} bytes ({size / 1e9:.2f} GB, {size / (1 << 30):.2f} GiB), {i} customers, "
      f"generated in {time.time() - start:.0f} s", flush=True)

report_path = os.path.join(work, "time.txt")
start = time.perf_counter()
result = subprocess.run(["/usr/bin/time", "-v", "-o", report_path, program],
                        input=b"%s\n%s\n" % (vault_path.encode(), csv_path.encode()),
                        capture_output=True)
wall = time.perf_counter() - start
with open(report_path) as f:
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1)) * 1024
os.remove(vault_path)
measures = f"wall {wall:.1f} s, peak resident memory {peak / (1 << 20):.0f} MiB"
print(f"converted: {measures}", flush=True)

problems = []
expected_stdout = P1 + P2
if result.returncode != 0 or result.stdout != expected_stdout or result.stderr:
    problems.append(f"exit {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr[:300]!r}")
actual_bytes, actual_rows, actual = os.path.getsize(csv_path), 0, hashlib.sha256()
with open(csv_path, "rb") as f:
    while block := f.read(1 << 24):
        actual.update(block)
        actual_rows += block.count(b"\n")
print(f"csv: {actual_bytes} bytes ({actual_bytes / 1e9:.2f} GB, {actual_bytes / (1 << 30):.2f} GiB), "
      f"{actual_rows - 1} rows; expected {csv_bytes} bytes, {rows} rows")
if actual_bytes != csv_bytes or actual_rows != rows + 1:
    problems.append("row or byte count differs")
if actual.digest() != digest.digest():
    problems.append("content differs (SHA-256)")
for p in problems:
    print("FAIL", p)
print(f"FAIL ({measures})" if problems else f"ok: every row and byte is there ({measures})")
sys.exit(1 if problems else 0)
EOF
