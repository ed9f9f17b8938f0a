#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test: native ones in parallel,
# Windows ones one at a time under Wine, then the native suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short fuzzing run of the frame decoder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRIX_BUILD_ROOT:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native
"$root/scripts/build.sh" windows
status=0
ctest --test-dir "$build/native" -j2 --output-on-failure || status=1
ctest --test-dir "$build/windows" -j1 --output-on-failure || status=1
"$root/scripts/sanitize.sh" || status=1
"$root/scripts/fuzz.sh" "${KESTRIX_FUZZ_SECONDS:-20}" || status=1
exit $status
