#!/usr/bin/env bash
# Converts a generated vault larger than 4 GiB with the optimised build, through the program's
# own dialogue, and checks the CSV file's row count, byte count and SHA-256 against what the
# generator expects, so that no 32-bit size or offset hides anywhere: the CSV text is larger
# than the document, so both pass 4 GiB. Not part of the tests.
# usage: scripts/large_input.sh [GIB]   (vault size, default 4.2; needs about twice that on disk
#                                         in ${TMPDIR:-/tmp} and in memory; files deleted after)
set -euo pipefail
cd "$(dirname "$0")/.."
gib="${1:-4.2}"
scripts/deps.sh test >&2
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/vault2csv-large-XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$(pwd)/build/release/vault2csv" "$work" "$gib" <<'EOF'
import hashlib, os, resource, subprocess, sys, time

program, work, gib = sys.argv[1], sys.argv[2], float(sys.argv[3])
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

target = int(gib * (1 << 30))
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
print(f"vault: {size} bytes ({size / (1 << 30):.2f} GiB), {i} customers, "
      f"generated in {time.time() - start:.0f} s", flush=True)

start = time.time()
result = subprocess.run([program], input=b"%s\n%s\n" % (vault_path.encode(), csv_path.encode()),
                        capture_output=True)
elapsed = time.time() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
os.remove(vault_path)
print(f"converted in {elapsed:.1f} s, peak resident memory {peak / (1 << 30):.2f} GiB", flush=True)

problems = []
expected_stdout = P1 + P2
if result.returncode != 0 or result.stdout != expected_stdout or result.stderr:
    problems.append(f"exit {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr[:300]!r}")
actual_bytes, actual_rows, actual = os.path.getsize(csv_path), 0, hashlib.sha256()
with open(csv_path, "rb") as f:
    while block := f.read(1 << 24):
        actual.update(block)
        actual_rows += block.count(b"\n")
print(f"csv: {actual_bytes} bytes ({actual_bytes / (1 << 30):.2f} GiB), {actual_rows - 1} rows; "
      f"expected {csv_bytes} bytes, {rows} rows")
if actual_bytes != csv_bytes or actual_rows != rows + 1:
    problems.append("row or byte count differs")
if actual.digest() != digest.digest():
    problems.append("content differs (SHA-256)")
for p in problems:
    print("FAIL", p)
print("FAIL" if problems else "ok: every row and byte is there")
sys.exit(1 if problems else 0)
EOF
