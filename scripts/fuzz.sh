#!/usr/bin/env bash
# Builds the config-file fuzzers with clang and runs each for N seconds
# (default 60): fuzz_keymap_load (bytes into the reader, seeded from
# fuzz/corpus) and fuzz_keymap_save (entries into the writer, seeded from
# fuzz/corpus_save). Inputs that reach new code collect in
# build-fuzz/corpus/NAME (fold them into the kept corpus with
# `build-fuzz/fuzz/fuzz_keymap_load -merge=1 fuzz/corpus build-fuzz/corpus/fuzz_keymap_load`).
# A crash, leak or sanitizer report fails the run, leaves the input in
# fuzz-artifacts/ and replays it so the report is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CXX=clang++ cmake -S . -B build-fuzz -DHX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
mkdir -p fuzz-artifacts
run() {  # fuzzer name, kept corpus
  local fuzzer=./build-fuzz/fuzz/$1 found=build-fuzz/corpus/$1
  mkdir -p "$found"
  # -close_fd_mask=2 silences the library's diagnostics; libFuzzer keeps its own.
  if ! "$fuzzer" -max_total_time="$seconds" -max_len=20000 -close_fd_mask=2 \
      -artifact_prefix=fuzz-artifacts/ "$found" "$2"; then
    for input in fuzz-artifacts/*; do "$fuzzer" "$input" || true; done
    exit 1
  fi
}
run fuzz_keymap_load fuzz/corpus
run fuzz_keymap_save fuzz/corpus_save
