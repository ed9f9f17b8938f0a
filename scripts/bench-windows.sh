#!/usr/bin/env bash
# Builds the Windows target and runs the Windows benchmarks under Wine in the build tree's prefix:
# end-to-end latency and held keys, the idle cost over ten minutes, and soaks of fast and idle
# worker cycles. Output goes to the terminal and to <build>/windows/bench-results/.
#   scripts/bench-windows.sh [latency|idle|soak|soak-idle ...]   (default: all four)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRIX_BUILD_ROOT:-$root/build}/windows
"$root/scripts/build.sh" windows
"$root/scripts/wine-prefix" "$build/wineprefix"
export WINEPREFIX=$build/wineprefix
results=$build/bench-results
mkdir -p "$results"
run() {
  local name=$1; shift
  echo "== $name: $*"
  (cd "$build/bin" && "$root/scripts/wine-run" "$@") | tee "$results/$name.txt"
}
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(latency idle soak soak-idle)
for bench in "${benches[@]}"; do
  case $bench in
    latency)   run latency latency_bench.exe --presses 200 --held 5 ;;
    idle)      run idle idle_cost.exe --minutes 10 ;;
    soak)      run soak soak_bench.exe --cycles 10000 ;;
    soak-idle) run soak-idle soak_bench.exe --idle --cycles 3000 --samples 6 --baseline 0 ;;
    *) echo "bench-windows.sh: unknown benchmark $bench" >&2; exit 2 ;;
  esac
done
