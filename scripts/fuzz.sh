#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan: the frame decoder
# (decode_frame_fuzzer) and the recordings' reader and replay (recording_parser_fuzzer), and runs
# them one after the other for the given number of seconds in all (default 30), split between
# them (3/5 to the decoder, 2/5 to the recordings). The build tree is build/fuzz, or fuzz under
# KESTRIX_BUILD_ROOT; each target's growing corpus (corpus/<target>) and any crash input
# (artifacts/) stay in it. Each run starts from the inputs committed in fuzz/corpus/<target>,
# which it reads and never writes. Extra arguments go to both runs (for instance -jobs=2).
# Replay a crash with build/fuzz/<target> FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
[ $# -gt 0 ] && shift
build=${KESTRIX_BUILD_ROOT:-$root/build}/fuzz
cxx=${KESTRIX_FUZZ_CXX:-clang++}

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target decode_frame_fuzzer recording_parser_fuzzer

decoder_seconds=$(((seconds * 3 + 4) / 5))
[ "$decoder_seconds" -ge 1 ] || decoder_seconds=1
recording_seconds=$((seconds - decoder_seconds))
[ "$recording_seconds" -ge 1 ] || recording_seconds=1

mkdir -p "$build/artifacts"
status=0
for run in "decode_frame_fuzzer $decoder_seconds 1024" "recording_parser_fuzzer $recording_seconds 4096"; do
  read -r target time max_len <<<"$run"
  mkdir -p "$build/corpus/$target"
  echo "== $target for $time s"
  # The first folder takes the inputs found new; the committed one only seeds the run.
  "$build/$target" "$build/corpus/$target" "$root/fuzz/corpus/$target" \
    -max_total_time="$time" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/" "$@" || status=$?
done
exit $status
