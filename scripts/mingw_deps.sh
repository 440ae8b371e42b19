#!/usr/bin/env bash
# Builds what the Windows build links against, with Debian's MinGW-w64
# cross compiler (cmake/mingw-w64-x86_64.cmake), from Debian's own sources:
# SDL 2 from its source package (apt-get source libsdl2; scripts/deps.sh
# --windows adds the deb-src entry) and, for the tests, GoogleTest from
# /usr/src/googletest. Each is installed into a prefix of its own under the
# cache directory, named by its Debian version, and reused while that
# version stays the same.
#
# Usage: mingw_deps.sh [-j N] [--tests]
#                         prints the prefixes (SDL's, and with --tests
#                         GoogleTest's), separated by ';', ready for
#                         CMAKE_PREFIX_PATH; progress goes to stderr. The
#                         builds run N jobs at once (default: $JOBS, or
#                         else every core).
set -euo pipefail
usage() {
  echo "usage: $0 [-j N] [--tests]" >&2
  exit 2
}
tests=false
jobs=${JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
  case $1 in
  --tests) tests=true ;;
  -j)
    [ $# -ge 2 ] || usage
    jobs=$2
    shift
    ;;
  -j*) jobs=${1#-j} ;;
  *) usage ;;
  esac
  shift
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || usage
source_dir=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$source_dir/cmake/mingw-w64-x86_64.cmake
cache=${XDG_CACHE_HOME:-$HOME/.cache}/halcyra/mingw-w64

# Configures, builds and installs the CMake project in $1 into $2, then
# marks $2 complete; arguments after $2 go to the configure step.
cross_build() {
  local src=$1 prefix=$2
  shift 2
  local work
  work=$(mktemp -d)
  cmake -S "$src" -B "$work" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >&2
  cmake --build "$work" -j "$jobs" >&2
  cmake --install "$work" >&2
  rm -rf "$work"
  touch "$prefix/.complete"
}

sdl_version=$(apt-cache showsrc libsdl2 | sed -n 's/^Version: //p' | sort -V | tail -n 1)
[ -n "$sdl_version" ] || { echo "no source package of libsdl2: run scripts/deps.sh --windows" >&2; exit 1; }
sdl_prefix=$cache/sdl2-$sdl_version
if [ ! -e "$sdl_prefix/.complete" ]; then
  echo "building SDL $sdl_version for Windows into $sdl_prefix" >&2
  rm -rf "$sdl_prefix"
  fetch=$(mktemp -d)
  chmod 755 "$fetch"  # apt fetches as its own user where it can
  (cd "$fetch" && apt-get source "libsdl2=$sdl_version" >&2)
  cross_build "$(find "$fetch" -mindepth 1 -maxdepth 1 -type d -name 'libsdl2-*')" "$sdl_prefix" \
    -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF
  rm -rf "$fetch"
fi

if ! $tests; then
  echo "$sdl_prefix"
  exit 0
fi

gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_prefix=$cache/googletest-$gtest_version
if [ ! -e "$gtest_prefix/.complete" ]; then
  echo "building GoogleTest $gtest_version for Windows into $gtest_prefix" >&2
  rm -rf "$gtest_prefix"
  cross_build /usr/src/googletest "$gtest_prefix" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF
fi

echo "$sdl_prefix;$gtest_prefix"
