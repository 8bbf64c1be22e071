#!/usr/bin/env bash
# Checks that every C++ source is formatted as .clang-format says; builds the converter and its
# tests with GCC and with clang, under AddressSanitizer and UndefinedBehaviorSanitizer with
# warnings as errors, and runs every test with both; then cross-builds the Windows program and
# its tests and runs them under Wine; runs the fault cases against the optimised build too; makes
# the packages, converts the sample with the program unpacked from each, checks the .deb with
# lintian and the manual page's rendering; then fuzzes each fuzz target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
echo "== format"
mapfile -t sources < <(find src tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
if ! clang-format-14 --dry-run -Werror "${sources[@]}"; then
  echo "Not formatted as .clang-format says; clang-format-14 -i FILE formats a file." >&2
  exit 1
fi
# The public JSON conformance corpus, when the shared folder is beside the project.
corpus="$(pwd)/../shared/conformance/json-parsing"
if [ -z "${VAULT2CSV_JSON_CORPUS:-}" ] && [ -d "$corpus" ]; then
  export VAULT2CSV_JSON_CORPUS="$corpus"
fi
for preset in dev dev-clang windows; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  retry=()
  # Under Wine a test has now and then ended at its start with no output, on a busy machine and
  # never again when run by itself: such a test runs again, at most twice, before it counts.
  [ "$preset" = windows ] && retry=(--repeat until-pass:3)
  ctest --preset "$preset" -j2 "${retry[@]}"
done
# The out-of-memory cases need an address-space limit, which AddressSanitizer does not allow.
echo "== release: faults"
cmake --preset release >/dev/null
cmake --build --preset release
python3 tests/e2e/run_faults.py build/release/vault2csv
# The packages: a .deb and a .tar.gz of the optimised build, a .zip of the Windows program; the
# .deb checked with lintian, the manual page rendered with man and groff.
echo "== packages"
rm -rf build/packages
for preset in deb tgz zip; do
  cpack --preset "$preset"
done
python3 tests/e2e/run_packages.py build/packages --wine "cmake/wine-run.sh $(pwd)/build/windows/wineprefix"
# A bounded fuzz run of every target (VAULT2CSV_FUZZ_SECONDS each; 0 leaves it out).
fuzzSeconds="${VAULT2CSV_FUZZ_SECONDS:-60}"
if [ "$fuzzSeconds" -gt 0 ]; then
  scripts/fuzz.sh "$fuzzSeconds"
fi
