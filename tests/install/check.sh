#!/usr/bin/env bash
# Checks what a build installs and packages, from the outside, as its users
# get it. Each check works in a scratch directory of its own.
#
# Every route a consumer takes is built and run against an install: the
# CMake package (tests/install/consumer: C++ programs using both libraries
# and each alone, configured as C++14 and as C++17, where the co-op target
# raises its users to C++17 and the keymap one leaves them as they are;
# consumer_c: tests/c's C program in a project of C alone) and pkg-config
# (the same sources, with the compilers alone; the co-op header refuses
# C++14, saying so), with static libraries and with shared ones, on Linux
# and cross-built for Windows under Wine. The link lines of both routes
# name SDL only where a library needs it (the static co-op library) and
# never SDL's program setup (-Dmain=SDL_main, SDL2main).
#
# Usage: check.sh CHECK BUILD_DIR SOURCE_DIR [CXX_FLAGS]
#   tree:    cmake --install into a scratch prefix: every file in its place,
#            the installed editor answers --help, and the consumers build
#            against the prefix with find_package alone, and run;
#            asking for a component that does not exist fails naming it.
#            CXX_FLAGS are the build's, so a sanitizer build's libraries get
#            consumers that link.
#   shared:  the same sources built with BUILD_SHARED_LIBS=ON, of which the
#            development component alone is installed: the libraries export
#            the functions and globals of their headers and nothing else,
#            not a weak symbol nor a linker marker, by their plain (C) names
#            for the keymap library, and the consumers build against them
#            by both routes and run.
#   libraries: built with HX_BUILD_EDITOR=OFF, no editor is built, and the
#            install holds none of its files, but the libraries that the
#            CMake consumers build against and run with.
#   pkgconfig: the consumers built with the compilers and pkg-config alone
#            against the installed static libraries, and run (the C program
#            with pkg-config --static); a build configured for the prefix
#            that holds SDL names SDL's headers relative to it.
#   symbols.keymap, symbols.coop: what the installed static library
#            defines for others: its header's names, names in the C++
#            namespace hx_internal, and weak or unique instances of the
#            standard library's templates, which merge with a program's
#            own; a shared object built whole from the archive exports the
#            header's names and, beside them, only such instances, and none
#            at all but the header's names when linked with the library's
#            version script (cmake/NAME.map), as README tells a runtime to.
#            Skipped in a sanitizer build, whose instrumentation adds names.
#   messages: the editor, run without a display and its standard error
#            stream in a file, has written its first message there, whole,
#            while it still runs; killed, it leaves whole lines.
#   docs:    the installed man page renders without a warning and the
#            desktop entry is valid and starts the installed editor.
#   package: cpack -G DEB makes one package, halcyra-keymap-editor, that
#            depends on the SDL 2 runtime, holds the editor, its man page and
#            desktop entry, the licence as its copyright file, and nothing
#            for developers, and whose editor, unpacked, answers --help. It
#            is not installed here: this may be the machine of the person
#            running the tests.
#   windows: the Windows build (cross-built, run under Wine with nothing on
#            WINEPATH): cmake --install puts the editor, with its icon,
#            version information and manifest, beside every DLL it loads,
#            and the licences of those in licenses; the editor writes its
#            messages as on Linux (messages); an install of the development
#            component alone serves the consumers by both routes (the C
#            program runs from a folder holding no DLL with static
#            libraries, the prefix's DLLs with shared ones; the C++ ones
#            beside SDL's DLL and MinGW's threads library, their own
#            dependencies); the static archives define, and the DLLs
#            export, their headers' names alone; cpack -G ZIP makes one ZIP of the editor, its
#            DLLs, their licences, LICENSE.txt and README.txt, nothing for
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

# Programs are run as the platform under test runs them: under Wine for
# the Windows build (wine=1), with EXE their suffix there.
wine="" exe=""

# Runs a program from its own folder, where the Windows build finds DLLs.
run_in_dir() {
  local dir name
  dir=$(dirname "$1") name=$(basename "$1")
  if [ -n "$wine" ]; then
    (cd "$dir" && "$source/scripts/wine_run.sh" "./$name")
  else
    (cd "$dir" && "./$name")
  fi
}

# The value of __cplusplus for a C++ standard (14, 17).
cplusplus() {
  case $1 in 14) echo 201402 ;; 17) echo 201703 ;; esac
}

# Runs a C++ consumer, which must say that it was compiled as C++ STANDARD.
run_cxx_consumer() {  # program, standard
  local out
  out=$(run_in_dir "$1") || fail "$1 exited with $?: $out"
  grep -qF "(C++ $(cplusplus "$2"))" <<<"$out" || fail "$1 was not compiled as C++$2: $out"
}

# Configures a consumer project of tests/install (consumer: C++, or
# consumer_c: C alone) into $scratch/DIR against PREFIX, with extra
# arguments; fails showing the log when that fails.
configure_consumer() {  # project, dir, prefix, arguments...
  local project=$1 dir=$2 prefix=$3
  shift 3
  cmake -S "$source/tests/install/$project" -B "$scratch/$dir" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$cxx_flags" -DCMAKE_CXX_FLAGS="$cxx_flags" "$@" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "$project configure"; }
}

build_consumer() {
  cmake --build "$scratch/$1" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "$1 build"; }
}

# Whether a CMake consumer's program links SDL (yes or no, as it must).
expect_sdl_link() {  # dir, program, yes or no
  local line rules=$scratch/$1/CMakeFiles/$2.dir
  line=$(cat "$rules/link.txt")
  # MinGW's link line names its libraries in a response file
  if [ -f "$rules/linkLibs.rsp" ]; then
    line+=" $(cat "$rules/linkLibs.rsp")"
  fi
  if grep -q SDL2 <<<"$line"; then
    [ "$3" = yes ] || fail "$2 links SDL, which its library does not need: $line"
  else
    [ "$3" = no ] || fail "$2 does not link SDL, which its static library needs: $line"
  fi
}

# The CMake consumers against PREFIX, with extra configure arguments: the
# C++ ones in C++14 and C++17, built and run, the C one too. DLLS, for the
# Windows build, go beside each program: those a C++ one needs, and those a
# C one needs (none for static libraries).
cmake_consumers() {  # prefix, static (yes or no), configure arguments...
  local prefix=$1 static=$2 std dir
  shift 2
  for std in 14 17; do
    dir=consumer$std
    configure_consumer consumer "$dir" "$prefix" -DHALCYRA_CXX_STANDARD="$std" "$@"
    build_consumer "$dir"
    expect_sdl_link "$dir" consumer_keymap no
    expect_sdl_link "$dir" consumer_coop "$static"
    provide_dlls "$scratch/$dir" cxx
    run_cxx_consumer "$scratch/$dir/consumer$exe" 17
    run_cxx_consumer "$scratch/$dir/consumer_coop$exe" 17
    run_cxx_consumer "$scratch/$dir/consumer_keymap$exe" "$std"
  done
  configure_consumer consumer_c consumer_c "$prefix" "$@"
  build_consumer consumer_c
  expect_sdl_link consumer_c consumer_c no
  provide_dlls "$scratch/consumer_c" c
  run_in_dir "$scratch/consumer_c/consumer_c$exe" || fail "the C consumer exited with $?"
}

# The DLLs a Windows consumer loads go beside it; nothing on Linux.
dlls_c="" dlls_cxx=""
provide_dlls() {  # dir, c or cxx
  local dlls
  [ -n "$wine" ] || return 0
  dlls=$dlls_c
  [ "$2" = cxx ] && dlls=$dlls_cxx
  # shellcheck disable=SC2086  # a list of paths without spaces
  [ -z "$dlls" ] || cp $dlls "$1"
}

# The consumers built with the compilers and pkg-config alone against the
# .pc files of PC_DIR (and no others), and run: the C++ ones in C++14 and
# C++17, the C one with pkg-config --static.
pkgconfig_consumers() {  # pc dir, static (yes or no), C++ compiler, C compiler, C++ link flags
  local static=$2 cxx=$3 cc=$4 cxx_link=$5 out=$scratch/by_pkgconfig flags keymap coop
  need pkg-config pkg-config
  # the Windows build's .pc files alone, none of the Linux system's
  if [ -n "$wine" ]; then
    export PKG_CONFIG_LIBDIR=$1
  else
    export PKG_CONFIG_PATH=$1
  fi
  flags=$(pkg-config --cflags --libs halcyra-keymap halcyra-coop) || fail "pkg-config does not know the libraries"
  keymap=$(pkg-config --cflags --libs halcyra-keymap)
  coop=$(pkg-config --cflags --libs halcyra-coop)
  ! grep -Eq -- '-Dmain|SDL2main|-mwindows|-lmingw32' <<<"$flags $(pkg-config --static --cflags --libs halcyra-keymap)" ||
    fail "the .pc files hand over SDL's program setup: $flags"
  ! grep -q -- '-lSDL2' <<<"$keymap" || fail "halcyra-keymap.pc links SDL, which the library does not need: $keymap"
  if [ "$static" = yes ]; then
    grep -q -- '-lSDL2' <<<"$coop" || fail "halcyra-coop.pc does not link SDL, which its static library needs: $coop"
  else
    ! grep -q -- '-lSDL2' <<<"$coop" || fail "halcyra-coop.pc links SDL, which the shared library needs alone: $coop"
  fi
  mkdir -p "$out"
  local consumer=$source/tests/install/consumer
  # shellcheck disable=SC2086  # the flags are words
  {
    $cxx -std=c++17 $cxx_flags $cxx_link -o "$out/consumer$exe" "$consumer/main.cpp" $flags &&
      $cxx -std=c++17 $cxx_flags $cxx_link -o "$out/consumer_coop$exe" "$consumer/coop_only.cpp" $coop &&
      $cxx -std=c++14 $cxx_flags $cxx_link -o "$out/consumer_keymap$exe" "$consumer/keymap_only.cpp" $keymap
  } || fail "a C++ consumer does not build with pkg-config's flags: $flags"
  # shellcheck disable=SC2086  # the flags are words
  ! $cxx -std=c++14 -fsyntax-only $cxx_flags "$consumer/coop_only.cpp" $coop 2>"$scratch/cxx14.log" ||
    fail "hx_coop.h compiled as C++14"
  grep -qF 'hx_coop.h needs C++17 or later' "$scratch/cxx14.log" || { cat "$scratch/cxx14.log"; fail "C++14 is not refused by name"; }
  # shellcheck disable=SC2046,SC2086  # the flags are words
  $cc -std=c99 $cxx_flags -o "$out/consumer_c$exe" "$source/tests/c/keymap_from_c.c" \
    $(pkg-config --cflags --static --libs halcyra-keymap) || fail "the C consumer does not build with pkg-config's flags"
  provide_dlls "$out" cxx
  run_cxx_consumer "$out/consumer$exe" 17
  run_cxx_consumer "$out/consumer_coop$exe" 17
  run_cxx_consumer "$out/consumer_keymap$exe" 14
  rm -f "$out"/*.dll
  provide_dlls "$out" c
  run_in_dir "$out/consumer_c$exe" || fail "the C consumer built with pkg-config exited with $?"
  unset PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
}

# Starts the editor without a display, its standard error stream in a file,
# on a keymap that is not there, and waits for the load's message: it must
# be in the file, whole, while the editor runs, and stay whole once the
# editor is killed.
messages_while_running() {  # editor
  local err=$scratch/stderr.txt pid want
  want="hx_keymap: 'missing.cfg' not found, using built-in defaults (46 entries)"
  if [ -n "$wine" ]; then
    (cd "$scratch" && SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software exec /usr/lib/wine/wine64 "$1" \
      --keymap=missing.cfg 2>"$err") &
  else
    (cd "$scratch" && SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software exec "$1" --keymap=missing.cfg 2>"$err") &
  fi
  pid=$!
  for _ in $(seq 600); do
    grep -q 'entries)' "$err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null || { cat "$err"; fail "the editor ended before it was killed"; }
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  [ "$(tr -d '\r' <"$err")" = "$want" ] || fail "while it ran, the editor wrote: $(cat -A "$err")"
}

# Both CMake consumers of the static or shared build against the prefix.
build_and_run_consumers() {
  local static=yes
  [ "$(sed -n 's/^BUILD_SHARED_LIBS:[A-Z]*=//p' "$1/CMakeCache.txt")" = ON ] && static=no
  cmake_consumers "$scratch/prefix" "$static"
}

# The single installed file matching a pattern below the prefix.
installed() {
  local found
  found=$(cd "$scratch/prefix" && find . -path "./$1" | sed 's|^\./||')
  [ "$(wc -l <<<"$found")" -eq 1 ] && [ -n "$found" ] || fail "want one installed $1, found: ${found:-none}"
  echo "$scratch/prefix/$found"
}

# The names the header of library LIB (hx_keymap, hx_coop) marks for
# export, sorted.
declared_names() {
  grep -E '^[^#/]*_API ' "$source/src/sdl/$1.h" | sed -E 's/[[(;].*//; s/.*[ *]//' | sort
}

# Names of nm's "TYPE NAME" lines (NAME mangled) that merge with a
# program's own and cannot clash: weak or unique instances of the standard
# library's templates and their static data, and the compiler's reference
# to its exception personality.
merged='^[WVu] (_Z(Z|GVZ|T[VIS])?N?K?(St|9__gnu_cxx)|DW\.ref\.__gxx_personality_v0$)'
# Names in the library's internal namespace, hx_internal, of any kind.
internal='^. _Z(Z|GVZ|T[VISHW])?NK?11hx_internal'
# What a shared object's linker defines beside the code.
linker_markers='^. (_edata|_end|__bss_start|_init|_fini)$'

# The names of nm's "TYPE NAME" lines on stdin, as LIB's header spells
# them: the keymap library's as they are (plain C names, as C programs and
# other languages' foreign function interfaces call them), the co-op
# module's demangled, without their parameters.
header_spelling() {  # lib
  if [ "$1" = hx_coop ]; then
    cut -d' ' -f2 | c++filt | sed 's/(.*//' | sort -u
  else
    cut -d' ' -f2 | sort -u
  fi
}

# What a file defines for others, as nm's "TYPE NAME" lines (NM: which nm).
defined() {  # nm options, file
  "${NM:-nm}" "$1" --defined-only "$2" | awk 'NF == 3 { print $2, $3 }'
}

# Checks that the static library defines for others its header's names
# alone, besides names that MERGED matches and those in hx_internal.
expect_archive_defines() {  # archive, lib, merged
  local allowed offenders
  allowed=$(declared_names "$2")
  # the thread-local global the co-op header defines for the runtime, with
  # the functions C++ gives it
  if [ "$2" = hx_coop ]; then
    allowed+=$'\n'"g_hx_exec_obj"$'\n'"TLS wrapper function for g_hx_exec_obj"
    allowed+=$'\n'"TLS init function for g_hx_exec_obj"
  fi
  offenders=$(defined -g "$1" | grep -Ev "$3|$internal" | header_spelling "$2" | comm -23 - <(sort -u <<<"$allowed"))
  [ -z "$offenders" ] || fail "$(basename "$1") defines for others names that its header does not declare, each" \
    "one a clash with a program's own (give it internal linkage or put it in namespace hx_internal):" \
    "$(c++filt <<<"$offenders" | tr '\n' ' ')"
}

# Checks that the shared object exports its header's names and, unless
# STRICT, merged instances beside them; nothing else, not a weak symbol nor
# a linker marker.
expect_exports() {  # shared object, lib, strict (yes or no)
  local names
  names=$(defined -D "$1")
  [ "$3" = yes ] || names=$(grep -Ev "$merged|$linker_markers" <<<"$names")
  exported=$(header_spelling "$2" <<<"$names")
  [ "$exported" = "$(declared_names "$2")" ] ||
    fail "$1 exports: $(tr '\n' ' ' <<<"$exported"); the header of $2 declares: $(declared_names "$2" | tr '\n' ' ')"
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

  build_and_run_consumers "$build"
  found=$(sed -n 's/^HalcyraKeymap_DIR:PATH=//p' "$scratch/consumer17/CMakeCache.txt")
  [ "$found" = "$(dirname "$(installed 'lib*/cmake/HalcyraKeymap/HalcyraKeymapConfig.cmake')")" ] ||
    fail "the consumer found HalcyraKeymap in '$found', not in the prefix"

  ! cmake -S "$source/tests/install/consumer" -B "$scratch/unknown" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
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
  cmake --build "$scratch/build" -j "$(nproc)" --target hx_keymap hx_coop >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; fail "shared build"; }
  cmake --install "$scratch/build" --prefix "$scratch/prefix" --component development >/dev/null
  for lib in hx_keymap hx_coop; do
    expect_exports "$(installed "lib*/lib$lib.so.*.*.*")" $lib yes
  done
  build_and_run_consumers "$scratch/build"
  LD_LIBRARY_PATH=$(dirname "$(installed 'lib*/libhx_keymap.so')") \
    pkgconfig_consumers "$(dirname "$(installed 'lib*/pkgconfig/halcyra-keymap.pc')")" no c++ cc ""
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
  build_and_run_consumers "$scratch/build"
  ;;
pkgconfig)
  install_tree
  pkgconfig_consumers "$(dirname "$(installed 'lib*/pkgconfig/halcyra-keymap.pc')")" yes c++ cc ""
  # configured for the prefix that holds SDL (a distribution's build), the
  # file names SDL's headers relative to it
  sdl_prefix=$(pkg-config --variable=prefix sdl2)
  cmake -S "$source" -B "$scratch/relocated" -DCMAKE_INSTALL_PREFIX="$sdl_prefix" -DBUILD_TESTING=OFF \
    -DHX_BUILD_EDITOR=OFF >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
  cflags=$(sed -n 's/^Cflags: //p' "$scratch/relocated/halcyra-keymap.pc")
  grep -qF -- "-I\${prefix}/include/SDL2" <<<"$cflags" ||
    fail "halcyra-keymap.pc does not name SDL's headers relative to its prefix: $cflags"
  ! grep -qF -- "-I$sdl_prefix" <<<"$cflags" || fail "halcyra-keymap.pc names SDL's headers by absolute paths: $cflags"
  ;;
symbols.*)
  need nm binutils
  need c++filt binutils
  lib=hx_${check#symbols.}
  case $cxx_flags in *-fsanitize*) echo "a sanitizer's instrumentation adds names of its own"; exit 77 ;; esac
  install_tree
  archive=$(installed "lib*/lib$lib.a")
  expect_archive_defines "$archive" "$lib" "$merged"
  # a runtime's shared object built from the archive
  # shellcheck disable=SC2086  # the flags are words
  c++ $cxx_flags -shared -o "$scratch/lib$lib-in.so" -Wl,--whole-archive "$archive" -Wl,--no-whole-archive ||
    fail "lib$lib.a does not link into a shared object"
  expect_exports "$scratch/lib$lib-in.so" "$lib" no
  # shellcheck disable=SC2086  # the flags are words
  c++ $cxx_flags -shared -o "$scratch/lib$lib-in.so" -Wl,--whole-archive "$archive" -Wl,--no-whole-archive \
    "-Wl,--version-script=$source/cmake/$lib.map" || fail "lib$lib.a does not link with cmake/$lib.map"
  expect_exports "$scratch/lib$lib-in.so" "$lib" yes
  ;;
messages)
  messages_while_running "$build/halcyra_keymap_editor"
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
  editor=$scratch/prefix/bin/halcyra_keymap_editor.exe
  need x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64
  x86_64-w64-mingw32-windres -i "$editor" -O rc | grep -q 'RT_GROUP_ICON' || fail "the editor has no icon"
  strings -el "$editor" | grep -qxF 'Halcyra keymap editor' || fail "the editor has no version information"
  strings -el "$editor" | grep -qxF "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ||
    fail "the editor's version information lacks the project's version"
  for setting in '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2' \
                 '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8'; do
    grep -aqF "$setting" "$editor" || fail "the editor's manifest lacks $setting"
  done
  wine=1 exe=.exe
  messages_while_running "$editor"

  # The consumers against an install of the development component alone,
  # by both routes. The C program, linked with the static library, runs
  # from a folder holding no DLL at all (no MinGW runtime, no SDL); with
  # the DLLs, beside those of the prefix's bin and MinGW's threads library,
  # which they load. The C++ programs get SDL's DLL and the threads
  # library, their own dependencies, as well.
  cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  cmake --install "$build" --prefix "$scratch/dev" --component development >/dev/null
  sdl_prefix=$(cache CMAKE_PREFIX_PATH)
  sdl_dll=${sdl_prefix%%;*}/bin/SDL2.dll
  static=yes dlls_c="" dlls_cxx="$sdl_dll $(cache HX_WINPTHREAD_DLL)"
  if [ "$(cache BUILD_SHARED_LIBS)" = ON ]; then
    static=no dlls_c="$scratch/dev/bin/*.dll $(cache HX_WINPTHREAD_DLL)"
    dlls_cxx="$dlls_c $sdl_dll"
  fi
  # a static archive defines its header's names alone, as the symbols
  # checks have it (hx_file_win.cpp is compiled only here); COFF marks
  # merged instances as ordinary definitions in sections of their own, so
  # the standard library's are told by name, with MinGW's inline snprintf
  # and its references to data in DLLs
  if [ $static = yes ]; then
    need x86_64-w64-mingw32-nm binutils-mingw-w64-x86-64
    for lib in hx_keymap hx_coop; do
      NM=x86_64-w64-mingw32-nm expect_archive_defines "$scratch/dev/lib/lib$lib.a" $lib \
        '^. (_Z(Z|GVZ|T[VIS])?N?K?(St|9__gnu_cxx)|_Z8snprintf|\.refptr\.)'
    done
  fi
  # a DLL exports its header's names alone, as the shared check has it
  if [ $static = no ]; then
    need x86_64-w64-mingw32-objdump binutils-mingw-w64-x86-64
    for lib in hx_keymap hx_coop; do
      exported=$(x86_64-w64-mingw32-objdump -p "$scratch/dev/bin/lib$lib.dll" |
        sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] /T /p' | header_spelling $lib)
      [ "$exported" = "$(declared_names $lib)" ] || fail "lib$lib.dll exports: $(tr '\n' ' ' <<<"$exported")"
    done
  fi
  cmake_consumers "$scratch/dev;$sdl_prefix" $static --toolchain "$(cache CMAKE_TOOLCHAIN_FILE)"
  compiler() { sed -n "s/^set(CMAKE_$1_COMPILER \"\(.*\)\")$/\1/p" "$build"/CMakeFiles/*/CMake$1Compiler.cmake; }
  pkgconfig_consumers "$scratch/dev/lib/pkgconfig" $static "$(compiler CXX)" "$(compiler C)" \
    "-static-libgcc -static-libstdc++"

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
