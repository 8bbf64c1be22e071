#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and
# fuzzes each for SECONDS, one after the other, at low priority.
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]     targets: csv dialogue stream walk (default: all)
# New inputs collect in build/fuzz-corpus/TARGET (kept between runs); a failing input is saved
# in build/fuzz-findings/ and the script stops with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(csv dialogue stream walk)
scripts/deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# The public JSON conformance corpus, when the shared folder is beside the project.
conformance="$(pwd)/../shared/conformance/json-parsing"
mkdir -p build/fuzz-findings
for target in "${targets[@]}"; do
  echo "== fuzz $target for ${seconds}s"
  work="build/fuzz-corpus/$target"
  mkdir -p "$work"
  seeds=("fuzz/corpus/$target")
  options=()
  if [ "$target" = stream ] || [ "$target" = walk ]; then
    [ -d "$conformance" ] && seeds+=("$conformance")
    # Documents that reach every part of the grammar and the mapping (the walk reads a document
    # after one byte of its own, and takes them as they are).
    seeds+=("fuzz/corpus/document")
    # Long enough for the deepest document allowed and one level more, and no longer.
    options+=(-max_len=24000)
  fi
  # Only the first folder receives new inputs; the committed seeds stay as they are.
  nice -n 10 "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="build/fuzz-findings/$target-" "${options[@]}" \
    "$work" "${seeds[@]}"
done
