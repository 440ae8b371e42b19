#!/usr/bin/env bash
# Makes docs/screenshot.png: the keymap editor in a virtual X server, showing
# its 46 built-in default rows, the row SPACE waiting for a key and the
# pointer hovering the row S.
#
# usage: scripts/screenshot.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/xvfb.sh

build=${1:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target halcyra_keymap_editor >/dev/null
editor=$(realpath "$(find "$build" -type f -name halcyra_keymap_editor -perm -u+x | head -n 1)")

work=$(mktemp -d)
xvfb_pid=""
editor_pid=""
cleanup() {
    [ -n "$editor_pid" ] && kill "$editor_pid" 2>/dev/null && wait "$editor_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

start_xvfb "$work/xvfb.log"

# No config file: the editor shows the built-in defaults.
(cd "$work" && exec "$editor" --keymap=halcyra_keymap.cfg 2>"$work/editor.log") &
editor_pid=$!

# pixel X Y: the window's colour there, as "R,G,B"
pixel() {
    import -window "$window" -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
        sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p' | head -n 1
}

# wait_for DESCRIPTION COMMAND...: polls for at most 20 seconds
wait_for() {
    local what=$1 i
    shift
    for ((i = 0; i < 200; i++)); do
        "$@" && return
        kill -0 "$editor_pid" 2>/dev/null || { echo "the editor ended:" >&2; cat "$work/editor.log" >&2; exit 1; }
        sleep 0.1
    done
    echo "gave up waiting for $what" >&2
    exit 1
}

is_colour() { [ "$(pixel "$1" "$2")" = "$3" ]; }
# SDL may show a first window and put another in its place when the renderer
# wants OpenGL: the one that stays is the one the first frame is drawn in.
find_drawn_window() {
    for window in $(xdotool search --onlyvisible --class halcyra_keymap_editor 2>/dev/null); do
        is_colour 810 8 20,24,32 && return
    done
    return 1
}
wait_for "the editor's first frame" find_drawn_window

# Rows are 14 pixels high from y = 70: SPACE is row 5, S is row 8.
xdotool mousemove --window "$window" 100 $((70 + 5 * 14 + 7)) mousedown 1 mouseup 1
xdotool mousemove --window "$window" 500 $((70 + 8 * 14 + 7))
wait_for "row SPACE waiting for a key" is_colour 700 $((70 + 5 * 14 + 7)) 64,32,48
wait_for "row S hovered" is_colour 700 $((70 + 8 * 14 + 7)) 42,48,64

mkdir -p docs
import -window "$window" -depth 8 png:docs/screenshot.png
echo "wrote docs/screenshot.png"
