#!/usr/bin/env bash
# Checks what a build installs and packages, from the outside, as its users
# get it. Each check works in a scratch directory of its own.
#
# Usage: check.sh CHECK BUILD_DIR SOURCE_DIR [CXX_FLAGS]
#   tree:    cmake --install into a scratch prefix: every file in its place,
#            the installed editor answers --help, and the consumer projects
#            (tests/install/consumer: a C++ program; consumer_c: tests/c's
#            C program in a project of C alone) configure, build against the
#            prefix with find_package alone, and run;
#            each static library links into a shared object;
#            asking for a component that does not exist fails naming it.
#            CXX_FLAGS are the build's, so a sanitizer build's libraries get
#            a consumer that links.
#   shared:  the same sources built with BUILD_SHARED_LIBS=ON and installed:
#            the libraries export the functions and globals of their headers
#            and nothing else, not a weak symbol nor a linker marker, by
#            their plain (C) names for the keymap library, and the consumer
#            builds against them and runs.
#   libraries: built with HX_BUILD_EDITOR=OFF, no editor is built, and the
#            install holds none of its files, but the libraries that both
#            consumer projects build against and run with.
#   pkgconfig: the consumer's source built with the compiler and
#            pkg-config alone against the installed static libraries, and
#            run; so is the C program, built by the C compiler with
#            pkg-config --static, whose flags hold none of SDL's program
#            setup (-Dmain=SDL_main, SDL2main).
#   docs:    the installed man page renders without a warning and the
#            desktop entry is valid and starts the installed editor.
#   package: cpack -G DEB makes one package, halcyra-keymap-editor, that
#            depends on the SDL 2 runtime, holds the editor, its man page and
#            desktop entry, the licence as its copyright file, and nothing
#            for developers, and whose editor, unpacked, answers --help. It is not installed here: this may be
#            the machine of the person running the tests.
#   windows: the Windows build (cross-built, run under Wine with nothing on
#            WINEPATH): cmake --install puts the editor, with its icon,
#            version information and manifest, beside every DLL it loads,
#            and the licences of those in licenses; the C program, built with the MinGW C compiler through
#            the CMake package (consumer_c) and through pkg-config --static,
#            runs from a folder holding no DLL (static libraries) or the
#            prefix's DLLs (shared); cpack -G ZIP makes one ZIP of the
#            editor, its DLLs, their licences, LICENSE.txt and README.txt, nothing for
#            developers; the installed editor and the unpacked one answer
#            --help.
# Exits 77 (skipped) when a checking tool is missing, except under CI.
set -euo pipefail

check=$1 build=$2 source=$3 cxx_flags=${4:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {  # tool, package that has it
  command -v "$1" >/dev/null && return
  echo "$1 is not installed (Debian package $2)"
  [ -n "${CI:-}" ] && exit 1
  exit 77
}

# The usage of the editor at $1, which must be the first thing it prints.
expect_usage() {
  local out
  out=$("$1" --help) || fail "$1 --help exited with $?"
  [ "$(head -n 1 <<<"$out")" = "Usage: $1 [--keymap=path]" ] || fail "$1 --help printed: $out"
}

# The same for a Windows editor under Wine, which names itself by its
# Windows path.
expect_windows_usage() {
  local out
  out=$("$source/scripts/wine_run.sh" "$1" --help) || fail "$1 --help exited with $? under Wine"
  grep -qE '^Usage: [A-Z]:\\.*\\halcyra_keymap_editor\.exe \[--keymap=path\]'$'\r''?$' <<<"$(head -n 1 <<<"$out")" ||
    fail "$1 --help printed: $out"
}

install_tree() {
  cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
}

# Configures a consumer project of tests/install (consumer: C++, or
# consumer_c: C alone) against the prefix, with extra arguments, into
# $scratch/PROJECT; fails showing the log when that fails.
configure_consumer() {
  local project=$1
  shift
  cmake -S "$source/tests/install/$project" -B "$scratch/$project" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_C_FLAGS="$cxx_flags" -DCMAKE_CXX_FLAGS="$cxx_flags" "$@" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "$project configure"; }
}

build_consumer() {
  cmake --build "$scratch/$1" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "$1 build"; }
}

# Both consumers, configured, built and run (the C one writes its keymap in
# the scratch directory).
build_and_run_consumers() {
  configure_consumer consumer
  build_consumer consumer
  "$scratch/consumer/consumer" || fail "the consumer exited with $?"
  configure_consumer consumer_c
  build_consumer consumer_c
  (cd "$scratch" && "$scratch/consumer_c/consumer_c") || fail "the C consumer exited with $?"
}

# The single installed file matching a pattern below the prefix.
installed() {
  local found
  found=$(cd "$scratch/prefix" && find . -path "./$1" | sed 's|^\./||')
  [ "$(wc -l <<<"$found")" -eq 1 ] && [ -n "$found" ] || fail "want one installed $1, found: ${found:-none}"
  echo "$scratch/prefix/$found"
}

case $check in
tree)
  install_tree
  for f in bin/halcyra_keymap_editor 'lib*/libhx_keymap.a' 'lib*/libhx_coop.a' \
           include/halcyra/hx_keymap.h include/halcyra/hx_coop.h \
           'lib*/cmake/HalcyraKeymap/HalcyraKeymapConfig.cmake' \
           'lib*/cmake/HalcyraKeymap/HalcyraKeymapConfigVersion.cmake' \
           'lib*/pkgconfig/halcyra-keymap.pc' 'lib*/pkgconfig/halcyra-coop.pc' \
           share/man/man1/halcyra_keymap_editor.1.gz share/applications/halcyra-keymap-editor.desktop \
           share/doc/halcyra-keymap-editor/copyright 'share/doc/*/LICENSE'; do
    installed "$f" >/dev/null
  done
  cmp "$source/src/sdl/hx_keymap.h" "$scratch/prefix/include/halcyra/hx_keymap.h"
  cmp "$source/src/sdl/hx_coop.h" "$scratch/prefix/include/halcyra/hx_coop.h"
  cmp "$source/LICENSE" "$(installed 'share/doc/*/LICENSE')"
  expect_usage "$scratch/prefix/bin/halcyra_keymap_editor"
  # position-independent: each static library links whole into a shared object
  for lib in hx_keymap hx_coop; do
    # shellcheck disable=SC2086  # the flags are words
    c++ $cxx_flags -shared -o "$scratch/lib$lib-in.so" -Wl,--whole-archive "$(installed "lib*/lib$lib.a")" \
      -Wl,--no-whole-archive || fail "lib$lib.a does not link into a shared object"
  done

  build_and_run_consumers
  found=$(sed -n 's/^HalcyraKeymap_DIR:PATH=//p' "$scratch/consumer/CMakeCache.txt")
  [ "$found" = "$(dirname "$(installed 'lib*/cmake/HalcyraKeymap/HalcyraKeymapConfig.cmake')")" ] ||
    fail "the consumer found HalcyraKeymap in '$found', not in the prefix"

  rm -rf "$scratch/consumer"
  ! cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DHALCYRA_COMPONENTS="keymap;joystick" >"$scratch/configure.log" 2>&1 || fail "an unknown component was accepted"
  # CMake wraps the message; joined up, it must read as written
  tr -s ' \n' ' ' <"$scratch/configure.log" |
    grep -qF "HalcyraKeymap has no component 'joystick'; its components are keymap and coop" ||
    { cat "$scratch/configure.log"; fail "the unknown component is not named"; }
  ;;
shared)
  need nm binutils
  cmake -S "$source" -B "$scratch/build" -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="$cxx_flags" \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "shared configure"; }
  cmake --build "$scratch/build" -j "$(nproc)" --target hx_keymap hx_coop halcyra_keymap_editor man_page \
    >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "shared build"; }
  cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
  for lib in hx_keymap hx_coop; do
    # every name the library defines for others, of any kind (weak
    # template code of the standard library and unique objects included),
    # against what its header marks for export; the keymap library's names
    # are plain C names, as C programs and other languages' foreign
    # function interfaces call them
    demangle=-C
    [ "$lib" = hx_keymap ] && demangle=""
    exported=$(nm -D $demangle --defined-only "$(installed "lib*/lib$lib.so.*.*.*")" |
      sed -E 's/^[^ ]+ . //; s/\(.*//' | sort)
    declared=$(grep -E '^[^#/]*_API ' "$source/src/sdl/$lib.h" | sed -E 's/[[(;].*//; s/.*[ *]//' | sort)
    [ "$exported" = "$declared" ] || fail "lib$lib.so exports: $exported; its header declares: $declared"
  done
  build_and_run_consumers
  ;;
libraries)
  cmake -S "$source" -B "$scratch/build" -DHX_BUILD_EDITOR=OFF -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="$cxx_flags" \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "libraries configure"; }
  cmake --build "$scratch/build" -j "$(nproc)" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; fail "libraries build"; }
  [ ! -e "$scratch/build/halcyra_keymap_editor" ] || fail "HX_BUILD_EDITOR=OFF built the editor"
  cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
  installed=$(cd "$scratch/prefix" && find . -type f | sed 's|^\./||' | sort)
  ! grep -E '^(bin/|share/(man|applications)/|share/doc/halcyra-keymap-editor/)' <<<"$installed" ||
    fail "HX_BUILD_EDITOR=OFF installed the editor's files"
  build_and_run_consumers
  ;;
pkgconfig)
  need pkg-config pkg-config
  install_tree
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$(installed 'lib*/pkgconfig/halcyra-keymap.pc')")
  flags=$(pkg-config --cflags --libs halcyra-keymap halcyra-coop) || fail "pkg-config does not know the libraries"
  # shellcheck disable=SC2086  # the flags are words
  c++ -std=c++17 $cxx_flags -o "$scratch/consumer" "$source/tests/install/consumer/main.cpp" $flags ||
    fail "the consumer does not build with pkg-config's flags: $flags"
  "$scratch/consumer" || fail "the consumer exited with $?"
  # a C program links the static keymap library as pkg-config says for
  # static linking, with SDL's headers and no more of SDL
  cflags=$(pkg-config --cflags halcyra-keymap)
  ! grep -Eq -- '-Dmain|SDL2main' <<<"$cflags $(pkg-config --static --libs halcyra-keymap)" ||
    fail "halcyra-keymap.pc hands over SDL's program setup"
  # shellcheck disable=SC2046,SC2086  # the flags are words
  cc -std=c99 $cxx_flags -o "$scratch/consumer_c" "$source/tests/c/keymap_from_c.c" $cflags \
    $(pkg-config --static --libs halcyra-keymap) || fail "the C consumer does not build with pkg-config's flags"
  (cd "$scratch" && "$scratch/consumer_c") || fail "the C consumer exited with $?"
  ;;
docs)
  need groff groff-base
  need desktop-file-validate desktop-file-utils
  install_tree
  warnings=$(zcat "$(installed share/man/man1/halcyra_keymap_editor.1.gz)" | groff -t -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "man page: $warnings"
  desktop=$(installed share/applications/halcyra-keymap-editor.desktop)
  desktop-file-validate "$desktop" || fail "desktop entry"
  exec_line=$(sed -n 's/^Exec=//p' "$desktop")
  program=${exec_line%% *}  # then %f, the file opened with it
  [ -x "$scratch/prefix/bin/$program" ] || fail "the desktop entry runs '$program', which is not installed in bin"
  ;;
package)
  need dpkg-deb dpkg
  need dpkg-shlibdeps dpkg-dev
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
  debs=("$scratch"/out/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "want one .deb, found: ${debs[*]}"
  deb=${debs[0]}

  [ "$(dpkg-deb -f "$deb" Package)" = halcyra-keymap-editor ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -Eq '(^|, )libsdl2-2\.0-0( |,|$)' <<<"$depends" || fail "Depends lacks libsdl2-2.0-0: $depends"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"

  contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
  for f in ./usr/bin/halcyra_keymap_editor ./usr/share/man/man1/halcyra_keymap_editor.1.gz \
           ./usr/share/applications/halcyra-keymap-editor.desktop \
           ./usr/share/doc/halcyra-keymap-editor/copyright; do
    grep -qxF "$f" <<<"$contents" || fail "the package lacks $f; it has: $contents"
  done
  ! grep -E '\.(a|h|cmake)$' <<<"$contents" || fail "the package holds files for developers"

  dpkg-deb -x "$deb" "$scratch/root"
  cmp "$source/LICENSE" "$scratch/root/usr/share/doc/halcyra-keymap-editor/copyright" ||
    fail "the package's copyright file is not the licence"
  expect_usage "$scratch/root/usr/bin/halcyra_keymap_editor"
  ;;
windows)
  unset WINEPATH  # every DLL must be found beside the editor
  windows_files=(bin/halcyra_keymap_editor.exe bin/SDL2.dll bin/libwinpthread-1.dll LICENSE.txt README.txt
                 licenses/SDL2.txt licenses/mingw-w64.txt)
  install_tree
  for f in "${windows_files[@]}"; do
    installed "$f" >/dev/null
  done
  expect_windows_usage "$scratch/prefix/bin/halcyra_keymap_editor.exe"
  grep -q 'Sam Lantinga' "$scratch/prefix/licenses/SDL2.txt" || fail "licenses/SDL2.txt is not SDL's licence"
  grep -q 'winpthreads' "$scratch/prefix/licenses/mingw-w64.txt" || fail "licenses/mingw-w64.txt lacks winpthreads"
  # the editor's resources: an icon, version information (UTF-16 strings)
  # and a manifest, per-monitor DPI aware, with UTF-8 as its code page
  exe=$scratch/prefix/bin/halcyra_keymap_editor.exe
  need x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64
  x86_64-w64-mingw32-windres -i "$exe" -O rc | grep -q 'RT_GROUP_ICON' || fail "the editor has no icon"
  strings -el "$exe" | grep -qxF 'Halcyra keymap editor' || fail "the editor has no version information"
  strings -el "$exe" | grep -qxF "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ||
    fail "the editor's version information lacks the project's version"
  for setting in '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2' \
                 '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8'; do
    grep -aqF "$setting" "$exe" || fail "the editor's manifest lacks $setting"
  done

  # The C program, built by the C compiler alone through the CMake package
  # and through pkg-config --static, run from a folder of its own: linked
  # with the static library it needs no DLL at all (no MinGW runtime, no
  # SDL); with the DLLs it gets those of the prefix's bin beside it.
  cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  configure_consumer consumer_c --toolchain "$(cache CMAKE_TOOLCHAIN_FILE)" \
    -DCMAKE_PREFIX_PATH="$scratch/prefix;$(cache CMAKE_PREFIX_PATH)"
  build_consumer consumer_c
  need pkg-config pkg-config
  mkdir "$scratch/c_by_pkgconfig"
  c_compiler=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake)
  pc_dir=$(dirname "$(installed 'lib*/pkgconfig/halcyra-keymap.pc')")
  # shellcheck disable=SC2046  # the flags are words
  "$c_compiler" -std=c99 -o "$scratch/c_by_pkgconfig/consumer_c.exe" "$source/tests/c/keymap_from_c.c" \
    $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --static --libs halcyra-keymap) ||
    fail "the C consumer does not build with pkg-config's flags"
  for dir in "$scratch/consumer_c" "$scratch/c_by_pkgconfig"; do
    [ "$(cache BUILD_SHARED_LIBS)" = ON ] && cp "$scratch"/prefix/bin/*.dll "$dir"
    (cd "$dir" && "$source/scripts/wine_run.sh" ./consumer_c.exe) || fail "$dir/consumer_c.exe exited with $? under Wine"
  done

  cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
  zips=("$scratch"/out/*.zip)
  [ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "want one .zip, found: ${zips[*]}"
  mkdir "$scratch/unpacked"
  (cd "$scratch/unpacked" && cmake -E tar xf "${zips[0]}")
  top=("$scratch"/unpacked/*)
  [ ${#top[@]} -eq 1 ] || fail "the ZIP holds more than one folder: ${top[*]}"
  contents=$(cd "${top[0]}" && find . -type f | sed 's|^\./||' | sort)
  for f in "${windows_files[@]}"; do
    grep -qxF "$f" <<<"$contents" || fail "the ZIP lacks $f; it has: $contents"
  done
  ! grep -E '\.(a|h|cmake|pc)$' <<<"$contents" || fail "the ZIP holds files for developers"
  cmp "$source/LICENSE" "${top[0]}/LICENSE.txt" || fail "the ZIP's LICENSE.txt is not the licence"
  expect_windows_usage "${top[0]}/bin/halcyra_keymap_editor.exe"
  ;;
*)
  fail "unknown check: $check"
  ;;
esac
echo "ok: $check"
