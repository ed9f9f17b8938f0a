#!/usr/bin/env bash
# Builds the native target with AddressSanitizer and UndefinedBehaviorSanitizer (every report
# fatal) in its own tree, build/asan or asan under KESTRIX_BUILD_ROOT, and runs the native tests
# there. Uses clang++ when present, g++ otherwise (KESTRIX_SANITIZE_CXX overrides). Exits non-zero
# when the build fails, a test fails or a sanitizer reports anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRIX_BUILD_ROOT:-$root/build}/asan
cxx=${KESTRIX_SANITIZE_CXX:-$(command -v clang++ || command -v g++)}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DKESTRIX_SANITIZE=ON >/dev/null
cmake --build "$build" -j2

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j2 --output-on-failure
