#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is missing.
# usage: scripts/deps.sh run|test|bench
set -euo pipefail
packages=(cmake ninja-build g++)
if [ "${1:-run}" = test ]; then
  packages+=(clang libgtest-dev python3)
elif [ "${1:-run}" = bench ]; then
  packages+=(libbenchmark-dev python3 time)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
