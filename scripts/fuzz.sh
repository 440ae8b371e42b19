#!/usr/bin/env bash
# Builds the config-file fuzzer with clang and runs it for N seconds
# (default 60), seeded from fuzz/corpus. Inputs that reach new code collect
# in build-fuzz/corpus (fold them into fuzz/corpus with
# `build-fuzz/fuzz/fuzz_keymap_load -merge=1 fuzz/corpus build-fuzz/corpus`).
# A crash, leak or sanitizer report fails the run, leaves the input in
# fuzz-artifacts/ and replays it so the report is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CXX=clang++ cmake -S . -B build-fuzz -DHX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
mkdir -p build-fuzz/corpus fuzz-artifacts
fuzzer=./build-fuzz/fuzz/fuzz_keymap_load
# -close_fd_mask=2 silences the reader's diagnostics; libFuzzer keeps its own.
if ! "$fuzzer" -max_total_time="$seconds" -max_len=20000 -close_fd_mask=2 \
    -artifact_prefix=fuzz-artifacts/ build-fuzz/corpus fuzz/corpus; then
  for input in fuzz-artifacts/*; do "$fuzzer" "$input" || true; done
  exit 1
fi
