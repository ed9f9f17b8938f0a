#!/usr/bin/env bash
# Builds the decoder's libFuzzer target with clang, AddressSanitizer and UBSan, and runs it for
# the given number of seconds (default 30). The build tree is build/fuzz, or fuzz under
# KESTRIX_BUILD_ROOT; the growing corpus and any crash input stay in it. Extra arguments go to
# the fuzzer (for instance -jobs=2). Replay a crash with build/fuzz/decode_frame_fuzzer FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
[ $# -gt 0 ] && shift
build=${KESTRIX_BUILD_ROOT:-$root/build}/fuzz
cxx=${KESTRIX_FUZZ_CXX:-clang++}

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target decode_frame_fuzzer

mkdir -p "$build/corpus" "$build/artifacts"
exec "$build/decode_frame_fuzzer" "$build/corpus" \
  -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$@"
