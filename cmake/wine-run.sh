#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix, quietly, without a display and in a
# UTF-8 locale whatever the caller's. The prefix is made on first use, Wine's own diagnostics are
# off and no optional component is offered for download.
#
# Wine keeps a server, and services that it starts, running between programs; they hold on to
# the output streams of the program that started them, so a caller that waits for the end of
# a run's output would wait for them to quit too. They are therefore started here, apart from
# any run, and quit by themselves once no run has needed them for ten seconds.
# usage: wine-run.sh PREFIX PROGRAM [ARGUMENT...]
set -euo pipefail
prefix="$1"
shift
# Wine takes a prefix of the user's own alone: another user (a test that runs the program as an
# ordinary user) has one of theirs in the temporary folder, also where the prefix's folder is
# closed to them (under /root).
if { [ -e "$prefix" ] && [ ! -O "$prefix" ]; } ||
  { [ ! -e "$prefix" ] && [ ! -w "$(dirname "$prefix")" ]; }; then
  prefix="${TMPDIR:-/tmp}/vault2csv-wineprefix-$(id -u)"
  mkdir -p "$prefix"
fi
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# Wine writes Windows file names as Unix ones in the character set of the locale: in a UTF-8
# one, which every Debian has as C.UTF-8, any name can be written, in ASCII only some.
export LC_ALL=C.UTF-8
mkdir -p "$(dirname "$prefix")"
# One run at a time sets things up; what it starts must not inherit the lock.
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    wine wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w 9>&-
  fi
  # Succeeds only when no server was running.
  if wineserver -p10 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"
exec wine "$@"
