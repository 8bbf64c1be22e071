#!/usr/bin/env bash
# Builds the optimised converter and starts it; answer its two prompts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run >&2
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
exec build/release/vault2csv
