#!/usr/bin/env bash
# Runs a keymap load-and-save cycle or a short editor session and fails on
# any leak: under valgrind in a normal build, or bare in a sanitizer build,
# where LeakSanitizer checks at exit (valgrind cannot run such a binary).
#
# Usage: leak_check.sh cycle|editor PROGRAM valgrind|bare [VALGRIND]
#   cycle:  PROGRAM SCRATCH_DIR must exit 0.
#   editor: PROGRAM --keymap=SCRATCH_DIR/keymap.cfg runs with SDL's dummy
#           video driver until its keymap is loaded and a few hundred ms of
#           frames are drawn, then gets SIGTERM (as closing the window) and
#           must exit 0.
# Exits 77 (skipped) when valgrind is not installed, except under CI.
set -uo pipefail

what=$1 program=$2 checker=$3 valgrind=${4:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run=("$program")
if [ "$checker" = valgrind ]; then
  if ! [ -x "$valgrind" ]; then
    echo "valgrind is not installed"
    [ -n "${CI:-}" ] && exit 1
    exit 77
  fi
  # Every block of the library is freed by exit, so for the cycle even
  # still-reachable memory counts. The editor's SDL_Init leaves libdbus's
  # process-wide state reachable (some 600 bytes, never freed by SDL), so
  # there only lost blocks count: definite, indirect and possible.
  kinds=all
  [ "$what" = editor ] && kinds=definite,indirect,possible
  run=("$valgrind" --leak-check=full --show-leak-kinds="$kinds" --errors-for-leak-kinds="$kinds"
       --error-exitcode=1 --num-callers=30 --log-file="$scratch/valgrind.log" "$program")
fi

report() {  # status, what was expected
  echo "$program exited with $1; $2"
  [ -f "$scratch/stderr" ] && cat "$scratch/stderr"
  [ -f "$scratch/valgrind.log" ] && cat "$scratch/valgrind.log"
}

case $what in
cycle)
  "${run[@]}" "$scratch" 2>"$scratch/stderr"
  status=$?
  ;;
editor)
  SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software "${run[@]}" --keymap="$scratch/keymap.cfg" 2>"$scratch/stderr" &
  pid=$!
  # valgrind takes seconds to start; the load's report says main is past
  # SDL_Init, which turns SIGTERM into a quit request
  for _ in $(seq 1800); do
    grep -q '^hx_keymap: ' "$scratch/stderr" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 0.3
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  ;;
*)
  echo "unknown run: $what"
  exit 2
  ;;
esac

if [ "$status" -ne 0 ]; then
  report "$status" "0 expected"
  exit 1
fi
if [ "$what" = editor ] && ! grep -q '^hx_keymap: ' "$scratch/stderr"; then
  report "$status" "the editor never loaded its keymap"
  exit 1
fi
if [ "$checker" = valgrind ] && ! grep -q 'ERROR SUMMARY: 0 errors' "$scratch/valgrind.log"; then
  report "$status" "valgrind found errors"
  exit 1
fi
echo "no leaks: $what under $checker"
