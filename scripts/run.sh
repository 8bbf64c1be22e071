#!/usr/bin/env bash
# Builds the optimised converter and starts it in the caller's current folder, so that relative
# answers are taken from there; answer its two prompts. The build is quiet: its output is shown
# only when it fails. Nothing is read from standard input before the program starts.
set -euo pipefail
project="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$project"
  scripts/deps.sh run >&2
  mkdir -p build
  log=build/release-build.log
  if ! { cmake --preset release && cmake --build --preset release; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "scripts/run.sh: the build failed (its output is above and in $project/$log)" >&2
    exit 1
  fi
) </dev/null
exec "$project/build/release/vault2csv"
