#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need,
# and only those that are missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsdl2-dev libgl1-mesa-dri                  # the libraries and the editor (GL in Xvfb)
  googletest libgtest-dev libbenchmark-dev     # tests and benchmarks
  clang libclang-rt-14-dev                     # libFuzzer
  xvfb xauth xdotool x11-utils x11-apps imagemagick  # the editor in a real window
  python3                                      # the font generator check
  valgrind e2fsprogs                           # leak checks, a disk that fails on flush
  dpkg-dev groff-base desktop-file-utils       # the package, man page and desktop entry
  g++-mingw-w64-x86-64-posix wine64            # the Windows build and its tests (SDL from source)
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The Windows build compiles SDL 2 from Debian's source package, so apt
# needs Debian's source entries beside the binary ones.
src_list=/etc/apt/sources.list.d/debian-src.sources
if ! apt-cache showsrc libsdl2 2>/dev/null | grep -q '^Package: libsdl2$'; then
  [ -e "$src_list" ] || $sudo tee "$src_list" >/dev/null <<'EOF'
# Debian's source packages, beside the binary ones: the Windows build of
# Halcyra compiles SDL 2 from Debian's own source (scripts/mingw_deps.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $sudo apt-get update
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
