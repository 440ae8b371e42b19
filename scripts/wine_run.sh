#!/usr/bin/env bash
# Runs a Windows program under Wine, as CTest's emulator for the Windows build.
# Now and then Wine fails to start a process at all: it exits non-zero within
# a few hundredths of a second and the program prints nothing. Every test
# program prints before it can fail, so a run that failed without a byte of
# output is run once more, saying so; a program that fails for itself fails
# as it would.
set -uo pipefail
out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
run() { /usr/lib/wine/wine64 "$@" >"$out" 2>"$err"; }

run "$@"
rc=$?
if [ "$rc" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine_run: $1 exited $rc under Wine without output; running it again" >&2
  run "$@"
  rc=$?
fi
cat "$out"
cat "$err" >&2
exit "$rc"
