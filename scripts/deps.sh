#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is missing.
# usage: scripts/deps.sh run|test|fuzz|bench
set -euo pipefail
packages=(cmake ninja-build g++)
# The Windows program is cross-built and its tests run under Wine; the packages are made by
# CPack, which reads the program's library needs with dpkg-shlibdeps and file, and the .deb is
# checked with lintian (which brings man and groff, for the manual page's check). Only what those
# need is installed, without their recommended extras.
lean=()
if [ "${1:-run}" = test ] || [ "${1:-run}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev libgtest-dev python3)
fi
if [ "${1:-run}" = test ]; then
  # time: the fault cases read a run's peak memory from /usr/bin/time.
  packages+=(clang-format-14 time)
  lean+=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev file lintian)
elif [ "${1:-run}" = bench ]; then
  # python3-matplotlib: the benchmark's chart; the program never needs it.
  packages+=(libbenchmark-dev libsimdjson-dev python3 python3-matplotlib time)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
missingLean=()
for p in "${lean[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missingLean+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missingLean[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]} ${missingLean[*]}"
# As root directly, otherwise through sudo; `env` carries the setting past sudo, which drops the
# caller's environment, so that no installation stops to ask a question.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
[ "$(id -u)" -ne 0 ] && apt=(sudo "${apt[@]}")
"${apt[@]}" update -qq
if [ ${#missing[@]} -gt 0 ]; then
  "${apt[@]}" install -y -qq "${missing[@]}"
fi
if [ ${#missingLean[@]} -gt 0 ]; then
  "${apt[@]}" install -y -qq --no-install-recommends "${missingLean[@]}"
fi
