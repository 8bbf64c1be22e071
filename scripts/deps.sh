#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is missing.
# usage: scripts/deps.sh run|test|fuzz|bench
set -euo pipefail
packages=(cmake ninja-build g++)
# The Windows program is cross-built and its tests run under Wine; only what that needs is
# installed, without Wine's recommended extras.
windows=()
if [ "${1:-run}" = test ] || [ "${1:-run}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev libgtest-dev python3)
fi
if [ "${1:-run}" = test ]; then
  windows+=(g++-mingw-w64-x86-64-posix wine wine64)
elif [ "${1:-run}" = bench ]; then
  packages+=(libbenchmark-dev python3 time)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
missingWindows=()
for p in "${windows[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missingWindows+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missingWindows[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]} ${missingWindows[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
if [ ${#missingWindows[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missingWindows[@]}"
fi
