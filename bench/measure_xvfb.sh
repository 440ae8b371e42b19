#!/usr/bin/env bash
# Measures the keymap editor against a bare SDL program (bench/bare_window.cpp)
# that opens the same window and renderer and each frame clears, fills one
# rectangle and presents, all in one virtual X server, one after the other,
# the same way:
#   launch  start of the process to the return of its first
#           SDL_RenderPresent (the first_present shim, preloaded into each);
#           min and median of several runs
#   idle    CPU time over a few seconds with nobody touching the window, as a
#           percentage of one core (utime + stime from /proc/PID/stat)
#   peak    peak resident memory (VmHWM from /proc/PID/status) after that
#   beside  the editor and the bare program in its --sleep form (which, like
#           the editor, draws only after an event) running at once, their
#           CPU read over the same seconds
#   key     a key press (xdotool's, so its start-up counts) to the end of the
#           present of the frame it changes: Down, which moves the editor's
#           keyboard cursor, and any key for the sleeping bare program;
#           min and median of KEY_PRESSES presses
# The editor runs twice: with its 46 built-in defaults (no config file), and
# with a config file of 100,000 rows. The pointer stays off its window.
# Targets: launch at most 50 ms above the bare program's (60 ms with 100,000
# rows), idle CPU at most 2% of a core (beside the sleeping bare program),
# and peak memory at most 16 MB above the bare program's.
# The driver's floor: the bare program once more, filling as many
# rectangles a frame as the editor does for its defaults (FRAME_FILLS, as
# build-bench/bench/bench_render counts them), the list's row backgrounds
# and the rest small; its idle CPU is what the graphics driver alone takes
# for a frame like the editor's.
#
# usage: bench/measure_xvfb.sh [build-dir]     (default: build-bench)
# env:   LAUNCH_RUNS (default 9), IDLE_SECONDS (default 5), FRAME_FILLS (default 3857),
#        KEY_PRESSES (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/xvfb.sh

build=${1:-build-bench}
runs=${LAUNCH_RUNS:-9}
idle_s=${IDLE_SECONDS:-5}
fills=${FRAME_FILLS:-3857}
presses=${KEY_PRESSES:-20}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target bare_window first_present halcyra_keymap_editor >/dev/null

bare=$build/bench/bare_window
editor=$(find "$build" -type f -name halcyra_keymap_editor -perm -u+x | head -n 1)
shim=$(find "$build" -type f -name 'libfirst_present.so' | head -n 1)
[ -x "$bare" ] && [ -n "$editor" ] && [ -n "$shim" ] || { echo "built programs not found in $build" >&2; exit 1; }
shim=$(realpath "$shim")

work=$(mktemp -d)
xvfb_pid=""
prog_pid=""
beside_pid=""
cleanup() {
    [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null
    [ -n "$beside_pid" ] && kill "$beside_pid" 2>/dev/null && wait "$beside_pid" 2>/dev/null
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
    local out="$work/first_present.$1" log="$work/presents.$1"
    shift
    rm -f "$out" "$log"
    (cd "$work" && HX_FIRST_PRESENT_OUT="$out" HX_LAUNCH_T0=$EPOCHREALTIME HX_PRESENT_LOG="$log" LD_PRELOAD="$shim" \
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

declare -A launch_min launch_med idle_pct peak_kb
names=(bare editor editor_100k)
declare -A cmd
cmd[bare]="$(realpath "$bare")"
cmd[editor]="$(realpath "$editor") --keymap=$work/absent.cfg"
cmd[editor_100k]="$(realpath "$editor") --keymap=$work/rows_100k.cfg"
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "ACTION_%08d  LEFT  key=0x%X spec=0x916C\n", i, i % 65536 }' \
    >"$work/rows_100k.cfg"

# Launches take turns between the programs, so that whatever else the
# machine does in the meantime weighs on all alike.
declare -A samples
for ((i = 0; i < runs; i++)); do
    for name in "${names[@]}"; do
        start "$name" ${cmd[$name]}
        stop
        samples[$name]+="$launch "
    done
done
min_median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)] }'; }
for name in "${names[@]}"; do
    read -r launch_min[$name] launch_med[$name] < <(min_median ${samples[$name]})
done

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
for name in "${names[@]}"; do idle_and_peak "$name" ${cmd[$name]}; done
idle_and_peak bare_fills "$(realpath "$bare")" "$fills"

# percent NAME TICKS: the ticks as a percentage of one core over idle_s
percent() { awk -v d="$2" -v hz="$clk_tck" -v s="$idle_s" 'BEGIN { printf "%.1f", 100 * d / hz / s }'; }
start bare_sleep "$(realpath "$bare")" --sleep
beside_pid=$prog_pid
start editor_beside ${cmd[editor]}
sleep 1
b0=$(cpu_ticks "$beside_pid")
e0=$(cpu_ticks "$prog_pid")
sleep "$idle_s"
b1=$(cpu_ticks "$beside_pid")
e1=$(cpu_ticks "$prog_pid")
stop
prog_pid=$beside_pid
beside_pid=""
stop
idle_pct[bare_sleep]=$(percent bare_sleep $((b1 - b0)))
idle_pct[editor_beside]=$(percent editor_beside $((e1 - e0)))

# key_to_frame NAME: presses Down in the program last started (NAME), each
# time once the frame before is presented; sets key_min and key_med to the
# microseconds from the press to the next present.
declare -A key_min key_med
key_to_frame() {
    local log="$work/presents.$1" samples="" i n t0 t
    sleep 0.5
    for ((i = 0; i < presses; i++)); do
        t0=${EPOCHREALTIME/[.,]/}
        xdotool key Down
        t=""
        for ((n = 0; n < 2000 && ${#t} == 0; n++)); do
            t=$(awk -v t0="$t0" '$1 > t0 { print $1; exit }' "$log")
            [ -n "$t" ] || sleep 0.001
        done
        [ -n "$t" ] || { echo "$1 presented no frame after a key press" >&2; exit 1; }
        samples+="$((t - t0)) "
        sleep 0.05
    done
    read -r key_min[$1] key_med[$1] < <(min_median $samples)
}
start bare_keys "$(realpath "$bare")" --sleep
key_to_frame bare_keys
stop
start editor_keys ${cmd[editor]}
key_to_frame editor_keys
stop

ms() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1000 }'; }
mb() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1024 }'; }
verdict() { awk -v v="$1" -v limit="$2" 'BEGIN { print (v <= limit) ? "within" : "OVER" }'; }

printf '%-30s %16s %16s %16s\n' "under Xvfb ($runs launches)" bare editor "editor, 100k rows"
printf '%-30s %16s %16s %16s\n' "launch to first frame, ms" \
    "$(ms "${launch_min[bare]}") / $(ms "${launch_med[bare]}")" \
    "$(ms "${launch_min[editor]}") / $(ms "${launch_med[editor]}")" \
    "$(ms "${launch_min[editor_100k]}") / $(ms "${launch_med[editor_100k]}")"
for name in editor editor_100k; do
    limit=$([ "$name" = editor ] && echo 50000 || echo 60000)
    d=$((launch_med[$name] - launch_med[bare]))
    printf '  %-28s %+.1f ms (median; %s %d ms)\n' "$name above bare" "$(ms "$d")" "$(verdict "$d" "$limit")" \
        $((limit / 1000))
done
printf '%-30s %16s %16s %16s\n' "idle CPU, % of a core" "${idle_pct[bare]}" "${idle_pct[editor]}" \
    "${idle_pct[editor_100k]}"
printf '  %-28s %s%% (%s 2%%)\n' "editor" "${idle_pct[editor]}" "$(verdict "${idle_pct[editor]}" 2)"
printf '  %-28s %s%% (bare with %s fills a frame, redrawn at vsync)\n' "driver's floor" \
    "${idle_pct[bare_fills]}" "$fills"
printf '%-30s %16s %16s\n' "idle side by side, % of a core" "bare --sleep" editor
printf '%-30s %16s %16s (%s 2%%)\n' "  over the same ${idle_s} s" "${idle_pct[bare_sleep]}" \
    "${idle_pct[editor_beside]}" "$(verdict "${idle_pct[editor_beside]}" 2)"
printf '%-30s %16s %16s\n' "key press to its frame, ms" \
    "$(ms "${key_min[bare_keys]}") / $(ms "${key_med[bare_keys]}")" \
    "$(ms "${key_min[editor_keys]}") / $(ms "${key_med[editor_keys]}")"
printf '%-30s %16s %16s %16s\n' "peak memory (VmHWM), MB" "$(mb "${peak_kb[bare]}")" "$(mb "${peak_kb[editor]}")" \
    "$(mb "${peak_kb[editor_100k]}")"
d=$((peak_kb[editor] - peak_kb[bare]))
printf '  %-28s %+.1f MB (%s 16 MB)\n' "editor above bare" "$(mb "$d")" "$(verdict "$d" 16384)"
