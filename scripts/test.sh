#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test: the native suite, the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzzing run of the frame
# decoder and of the recordings' reader, and the Windows programs one at a time under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRIX_BUILD_ROOT:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native
"$root/scripts/build.sh" windows
status=0
ctest --test-dir "$build/native" -j2 --output-on-failure || status=1

echo "== native tests under ASan and UBSan"
"$root/scripts/sanitize.sh" || status=1

echo "== fuzzing the frame decoder and the recordings' reader for ${KESTRIX_FUZZ_SECONDS:-20} s"
mkdir -p "$build"
if "$root/scripts/fuzz.sh" "${KESTRIX_FUZZ_SECONDS:-20}" >"$build/fuzz.log" 2>&1; then
  grep -E '^Done [0-9]+ runs' "$build/fuzz.log" || true
else
  tail -40 "$build/fuzz.log"
  echo "fuzzing found a failure; the input is in $build/fuzz/artifacts" >&2
  status=1
fi

echo "== Windows tests under Wine"
ctest --test-dir "$build/windows" -j1 --output-on-failure || status=1
exit $status
