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
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
