#!/usr/bin/env bash
# Builds the config-file fuzzer with clang and runs it for N seconds
# (default 60) over fuzz/corpus. New inputs that reach new code are added to
# the corpus; a crash, leak or sanitizer report fails the run and leaves the
# input in fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CXX=clang++ cmake -S . -B build-fuzz -DHX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
mkdir -p fuzz-artifacts
./build-fuzz/fuzz/fuzz_keymap_load -max_total_time="$seconds" -max_len=8192 \
  -artifact_prefix=fuzz-artifacts/ fuzz/corpus
