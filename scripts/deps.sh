#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, and only those: by
# default what building and running the editor needs;
#   --windows  adds the Windows cross-build: MinGW-w64, Wine to run it, and
#              Debian's source entries (SDL 2 for Windows is built from
#              Debian's source package, scripts/mingw_deps.sh);
#   --tests    adds everything scripts/test.sh needs, the Windows part included.
# Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsdl2-dev libgl1-mesa-dri                  # the libraries and the editor (GL in Xvfb)
)
windows_packages=(
  g++-mingw-w64-x86-64-posix wine64            # the Windows build and running it
  dpkg-dev                                     # apt-get source (SDL), dpkg-shlibdeps (cpack -G DEB)
)
test_packages=(
  googletest libgtest-dev libbenchmark-dev     # tests and benchmarks
  clang libclang-rt-14-dev                     # libFuzzer
  clang-tidy clang-format cppcheck             # static checks (scripts/lint.sh)
  xvfb xauth xdotool x11-utils x11-apps imagemagick  # the editor in a real window
  libx11-dev                                   # e2e_x_tool: closing the window, dropping files on it
  python3                                      # the font generator check, the end-to-end tests
  valgrind e2fsprogs strace                    # leak checks, a disk that fails on flush, saves killed midway
  groff-base desktop-file-utils                # the package, man page and desktop entry
)

windows=false
for arg in "$@"; do
  case $arg in
  --windows) windows=true ;;
  --tests) windows=true; packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--windows] [--tests]" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if $windows; then
  packages+=("${windows_packages[@]}")
  # The Windows build compiles SDL 2 from Debian's source package, so apt
  # needs Debian's source entries beside the binary ones.
  src_list=/etc/apt/sources.list.d/debian-src.sources
  if ! apt-cache showsrc libsdl2 2>/dev/null | grep -q '^Package: libsdl2$'; then
    [ -e "$src_list" ] || $sudo tee "$src_list" >/dev/null <<'SOURCES'
# Debian's source packages, beside the binary ones: the Windows build of
# Halcyra compiles SDL 2 from Debian's own source (scripts/mingw_deps.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    $sudo apt-get update
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
