#!/usr/bin/env bash
# Measures the keymap editor against a bare SDL program (bench/bare_window.cpp)
# that opens the same window and renderer and only clears and presents, both
# in one virtual X server, one after the other, the same way:
#   launch  start of the process to its first SDL_RenderPresent (the
#           first_present shim, preloaded into both); median of several runs
#   idle    CPU time over a few seconds with nobody touching the window, as a
#           percentage of one core (utime + stime from /proc/PID/stat)
#   peak    peak resident memory (VmHWM from /proc/PID/status) after that
# The editor shows its 46 built-in defaults (no config file) and the pointer
# stays off its window. Targets: launch at most 50 ms and peak memory at most
# 16 MB above the bare program's.
#
# usage: bench/measure_xvfb.sh [build-dir]     (default: build-bench)
# env:   LAUNCH_RUNS (default 9), IDLE_SECONDS (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/xvfb.sh

build=${1:-build-bench}
runs=${LAUNCH_RUNS:-9}
idle_s=${IDLE_SECONDS:-5}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target bare_window first_present halcyra_keymap_editor >/dev/null

bare=$build/bench/bare_window
editor=$(find "$build" -type f -name halcyra_keymap_editor -perm -u+x | head -n 1)
shim=$(find "$build" -type f -name 'libfirst_present.so' | head -n 1)
[ -x "$bare" ] && [ -n "$editor" ] && [ -n "$shim" ] || { echo "built programs not found in $build" >&2; exit 1; }
shim=$(realpath "$shim")

work=$(mktemp -d)
xvfb_pid=""
prog_pid=""
cleanup() {
    [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

start_xvfb "$work/xvfb.log"
xdotool mousemove 0 0

clk_tck=$(getconf CLK_TCK)

cpu_ticks() {  # utime + stime of a process, in clock ticks
    local stat
    stat=$(<"/proc/$1/stat")
    stat=${stat##*) }          # fields after the command name, from field 3
    set -- $stat
    echo $(( ${12} + ${13} ))
}

# start NAME PROGRAM ARGS...: launches the program with the shim, sets prog_pid,
# waits for its first presented frame and sets launch to the microseconds it
# took.
start() {
    local out="$work/first_present.$1"
    shift
    rm -f "$out"
    (cd "$work" && HX_FIRST_PRESENT_OUT="$out" HX_LAUNCH_T0=$EPOCHREALTIME LD_PRELOAD="$shim" \
        exec "$@" >"$work/stdout" 2>"$work/stderr") &
    prog_pid=$!
    local i
    for ((i = 0; i < 1000; i++)); do
        [ -s "$out" ] && { launch=$(<"$out"); return; }
        kill -0 "$prog_pid" 2>/dev/null || break
        sleep 0.01
    done
    echo "no frame presented by $*:" >&2
    cat "$work/stderr" >&2
    exit 1
}

stop() {
    kill -TERM "$prog_pid"
    wait "$prog_pid" || { echo "exit status $? after SIGTERM" >&2; cat "$work/stderr" >&2; exit 1; }
    prog_pid=""
}

declare -A launch_us idle_pct peak_kb
bare_cmd=("$(realpath "$bare")")
editor_cmd=("$(realpath "$editor")" --keymap="$work/absent.cfg")

# Launches alternate between the two programs, so that whatever else the
# machine does in the meantime weighs on both alike.
bare_samples=()
editor_samples=()
for ((i = 0; i < runs; i++)); do
    start bare "${bare_cmd[@]}"
    stop
    bare_samples+=("$launch")
    start editor "${editor_cmd[@]}"
    stop
    editor_samples+=("$launch")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
launch_us[bare]=$(median "${bare_samples[@]}")
launch_us[editor]=$(median "${editor_samples[@]}")

idle_and_peak() {  # name program args...
    local name=$1
    shift
    start "$name" "$@"
    sleep 1
    local t0 t1
    t0=$(cpu_ticks "$prog_pid")
    sleep "$idle_s"
    t1=$(cpu_ticks "$prog_pid")
    idle_pct[$name]=$(awk -v d=$((t1 - t0)) -v hz="$clk_tck" -v s="$idle_s" 'BEGIN { printf "%.1f", 100 * d / hz / s }')
    peak_kb[$name]=$(awk '/^VmHWM:/ { print $2 }' "/proc/$prog_pid/status")
    stop
}
idle_and_peak bare "${bare_cmd[@]}"
idle_and_peak editor "${editor_cmd[@]}"

launch_diff=$((launch_us[editor] - launch_us[bare]))
peak_diff=$(( peak_kb[editor] - peak_kb[bare] ))
verdict() { [ "$1" -le "$2" ] && echo "within" || echo "OVER"; }

printf '%-28s %12s %12s %12s\n' "under Xvfb ($runs launches)" bare editor difference
printf '%-28s %12.1f %12.1f %+12.1f  (%s 50 ms)\n' "launch to first frame, ms" \
    "$(awk -v v="${launch_us[bare]}" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="${launch_us[editor]}" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="$launch_diff" 'BEGIN { print v / 1000 }')" "$(verdict "$launch_diff" 50000)"
printf '%-28s %12s %12s %+12.1f\n' "idle CPU, % of a core" "${idle_pct[bare]}" "${idle_pct[editor]}" \
    "$(awk -v a="${idle_pct[editor]}" -v b="${idle_pct[bare]}" 'BEGIN { print a - b }')"
printf '%-28s %12.1f %12.1f %+12.1f  (%s 16 MB)\n' "peak memory (VmHWM), MB" \
    "$(awk -v v="${peak_kb[bare]}" 'BEGIN { print v / 1024 }')" \
    "$(awk -v v="${peak_kb[editor]}" 'BEGIN { print v / 1024 }')" \
    "$(awk -v v="$peak_diff" 'BEGIN { print v / 1024 }')" "$(verdict "$peak_diff" 16384)"
