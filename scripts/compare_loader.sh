#!/usr/bin/env bash
# Compares the keymap reader of this tree with the one of a git revision:
# both libraries load the same files, and for every file the entries, which
# of them share one action-name pointer, and every diagnostic line must be
# the same. The files are the fuzz corpus, the reader's fixtures, random
# files (scripts/compare_loader/random_files.py), large files of distinct
# and repeated names, lines longer than 64 KiB and lines about the longest
# the reader parses. Exits 1 at the first difference and shows it.
#
# usage: scripts/compare_loader.sh REVISION [RANDOM_FILES] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
    echo "usage: $0 REVISION [RANDOM_FILES] [SEED]" >&2
    exit 2
fi
rev=$1
random_count=${2:-300}
seed=${3:-10}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# dump_tool SOURCE_TREE NAME: builds the library of the tree and the dump
# program against it
dump_tool() {
    cmake -S "$1" -B "$work/build-$2" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$work/build-$2" -j 4 --target hx_keymap >/dev/null
    local lib
    lib=$(find "$work/build-$2" -name 'libhx_keymap.*' | head -n 1)
    # shellcheck disable=SC2046
    c++ -std=c++17 -O2 -I "$1/src/sdl" $(sdl2-config --cflags) scripts/compare_loader/keymap_dump.cpp "$lib" \
        $(sdl2-config --libs) -Wl,-rpath,"$(dirname "$lib")" -o "$work/dump-$2"
}

mkdir "$work/old"
git archive "$rev" | tar -x -C "$work/old"
dump_tool "$work/old" old
dump_tool . new

inputs=$work/inputs
mkdir -p "$inputs"
cp fuzz/corpus/* "$inputs/"
cp tests/keymap/reader/*.cfg "$inputs/"
python3 scripts/compare_loader/random_files.py "$inputs" "$random_count" "$seed"
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "ACTION_%08d  LEFT  key=0x%X spec=0x916C\n", i, i % 65536 }' \
    >"$inputs/distinct_100k.cfg"
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "N%d a key=%d\n", i % 300, i }' >"$inputs/repeated_names.cfg"
# many names, each of them on two or three lines far apart, some lines
# rejected among them
awk 'BEGIN { for (i = 0; i < 150000; i++) printf "M%d %s key=%d\n", (i * 7919) % 60000, (i % 97 ? "b" : "NOKEY"), i % 9 }' \
    >"$inputs/names_seen_again.cfg"
# lines of 64 KiB and longer, with and without CR, at several offsets from
# the start of a 64 KiB block, and one ending the file
python3 - "$inputs" <<'EOF'
import pathlib, sys
out = pathlib.Path(sys.argv[1])
for shift in (0, 1, 7, 65530):
    data = b"\xef\xbb\xbf" * (shift % 2) + b"#" * shift + b"\nA LEFT\n"
    for size in (65534, 65535, 65536, 65537, 70000, 200000):
        data += b"B" * size + b" LEFT\r\nC x key=1\n" + b"D" * size + b"\nE y\r\n"
    (out / f"long_lines_{shift}.cfg").write_bytes(data + b"F" * 140000)
# lines about the longest the reader parses (8,192 characters), with and
# without CR, the last without a line end
data = b""
for size in range(8188, 8197):
    for end in (b"\n", b"\r\n", b"\r\r\n"):
        data += b"G" * (size - 2) + b" a" + end + b"H" * size + end
(out / "longest_lines.cfg").write_bytes(data + b"I" * 8190 + b" b\r")
EOF

files=("$inputs"/*)
(cd "$inputs" && "$work/dump-old" "${files[@]##*/}") >"$work/old.txt"
(cd "$inputs" && "$work/dump-new" "${files[@]##*/}") >"$work/new.txt"
if ! cmp -s "$work/old.txt" "$work/new.txt"; then
    echo "the reader differs from $rev's:" >&2
    diff -a "$work/old.txt" "$work/new.txt" | head -n 40 >&2 || true
    exit 1
fi
echo "${#files[@]} files: entries, shared names and messages as $rev's reader gives them"
