#!/usr/bin/env bash
# Static checks on the sources: clang-tidy (.clang-tidy) and cppcheck on the
# libraries and the editor, and clang-format (.clang-format) on every C and
# C++ file but the generated glyph tables. Needs the compile commands of a
# configured build tree (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

sources=(src/sdl/hx_keymap.cpp src/sdl/hx_save.cpp src/sdl/hx_file_posix.cpp src/sdl/hx_coop.cpp src/sdl/keymap_editor/editor_state.cpp src/sdl/keymap_editor/editor_input.cpp src/sdl/keymap_editor/editor_draw.cpp src/sdl/keymap_editor/main.cpp)
echo "clang-tidy"
clang-tidy -p "$build" --quiet "${sources[@]}"
echo "cppcheck"
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet \
  --std=c++17 -I src/sdl src
echo "clang-format"
git ls-files '*.cpp' '*.c' '*.h' | grep -v -e '^src/sdl/keymap_editor/font_8x8.h$' | xargs clang-format --dry-run --Werror
