#!/usr/bin/env bash
# Installs what is missing (scripts/deps.sh --tests), builds, and runs every
# test: a normal build with the static checks, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the co-op tests and the
# keymap library's threads test under ThreadSanitizer, and the two
# config-file fuzzers for 30 seconds each; then the Windows build
# (MinGW-w64, against SDL 2 built from Debian's source,
# scripts/mingw_deps.sh) with its tests, install and ZIP under Wine, and the
# same with shared libraries (DLLs).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --tests

jobs=${JOBS:-$(nproc)}  # JOBS=N limits the builds and the tests to N at once
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1

build_and_test() {  # dir, extra C and C++ flags, ctest arguments...
  local dir=$1 flags=$2
  shift 2
  echo "=== $dir"
  cmake -S . -B "$dir" -DBUILD_TESTING=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

build_and_test build ""
scripts/lint.sh build
build_and_test build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
build_and_test build-tsan "-fsanitize=thread" -L 'coop|threads'

scripts/fuzz.sh 30

# Windows: the libraries, the editor and their in-process tests, cross-built
# and run under Wine, in a Wine prefix of its own beside the cached SDL;
# static libraries as a Windows user builds them, then DLLs.
prefixes=$(scripts/mingw_deps.sh -j "$jobs" --tests)
export WINEPREFIX=${XDG_CACHE_HOME:-$HOME/.cache}/halcyra/wine64 WINEDEBUG=-all
export WINEPATH="${prefixes%%;*}/bin;/usr/x86_64-w64-mingw32/lib"  # SDL2.dll, libwinpthread-1.dll
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
for shared in OFF ON; do
  dir=build-mingw
  [ "$shared" = OFF ] || dir=build-mingw-shared
  echo "=== $dir"
  cmake -S . -B "$dir" --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_PREFIX_PATH="$prefixes" \
    -DBUILD_TESTING=ON -DBUILD_SHARED_LIBS="$shared" -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/scripts/wine_run.sh" \
    >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
