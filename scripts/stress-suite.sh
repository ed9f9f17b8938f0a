#!/usr/bin/env bash
# Runs the Windows test suite several times in a row from a clean build tree while other
# processes keep cores busy: the check that the suite fails only when the product is wrong, not
# when the machine is loaded.
#
# Usage: scripts/stress-suite.sh [-n RUNS] [-b BUSY] [-k] [-- CTEST ARGS...]
#   -n RUNS  how many times to run the suite (default 3)
#   -b BUSY  how many processes keep a core busy while the suite runs (default 1; 0 for none)
#   -k       keep the existing build tree instead of starting from a clean one
#   CTEST ARGS are passed to every ctest run (for example -R 'thread_tests|e2e_tests').
# The build tree is <build root>/stress/windows (KESTRIX_BUILD_ROOT, default build/), so it never
# disturbs build/windows. Each run's log, and a summary with each program's time per run, go
# beside it. Exits 0 only when every run passed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=3 busy=1 clean=1
while getopts "n:b:kh" option; do
  case $option in
    n) runs=$OPTARG ;;
    b) busy=$OPTARG ;;
    k) clean=0 ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift
ctest_args=("$@")

stress_root=${KESTRIX_BUILD_ROOT:-$root/build}/stress
build=$stress_root/windows
logs=$stress_root/logs
hogs=()

# Ends the busy processes this script started, by their ids.
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null; done
  hogs=()
}
trap stop_hogs EXIT

if [ "$clean" = 1 ]; then
  echo "== clean build in $build"
  rm -rf "$build"
fi
mkdir -p "$logs"
started=$SECONDS
if ! CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} KESTRIX_BUILD_ROOT=$stress_root \
  bash "$root/scripts/build.sh" windows >"$logs/build.log" 2>&1; then
  tail -30 "$logs/build.log"
  echo "stress-suite: the build failed (log: $logs/build.log)" >&2
  exit 1
fi
echo "built in $((SECONDS - started)) s"

for ((i = 0; i < busy; i++)); do
  (while :; do :; done) &
  hogs+=($!)
done
echo "== $runs run(s) with $busy busy process(es) (pids: ${hogs[*]:-none})"

# Ends whatever a run left running from this build tree (a test killed at its timeout can leave
# its Wine programs, or the terminal it drove them in, behind), so that the next run starts clean
# rather than finding, say, a player still running. Each is named in the summary: a test that
# leaves a process behind is a fault to fix.
end_leftovers() {
  local leftovers
  leftovers=$(ps -eo pid=,args= | grep -F -- "$build/" | grep -v -e grep)
  [ -n "$leftovers" ] || return 0
  echo "  left running after the run (ended now):"
  sed 's/^/    /' <<<"$leftovers"
  awk '{ print $1 }' <<<"$leftovers" | xargs -r kill 2>/dev/null
  WINEPREFIX=$build/wineprefix wineserver -w 2>/dev/null
}

failed_runs=0
summary=$logs/summary.txt
: >"$summary"
for ((run = 1; run <= runs; run++)); do
  log=$logs/run-$run.log
  started=$SECONDS
  ctest --test-dir "$build" -j1 --output-on-failure "${ctest_args[@]}" >"$log" 2>&1
  status=$?
  {
    echo "run $run: exit $status in $((SECONDS - started)) s"
    # Each program's line: name, result and time.
    grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /  /'
    end_leftovers
  } | tee -a "$summary"
  [ "$status" -eq 0 ] || failed_runs=$((failed_runs + 1))
done
stop_hogs

echo "== $((runs - failed_runs)) of $runs run(s) passed (logs and summary in $logs)"
[ "$failed_runs" -eq 0 ]
