#!/usr/bin/env bash
# Runs the native kestrix_replay on the two small files beside this script: a Flipper file holding
# volume up (address 8, command 16, toggle 0) and next entry (address 8, command 4, toggle 1) as
# raw signals, and a mode2 file whose fifth line is a pulse after a pulse. Checks the output, the
# error message and the exit status of each use.
# Usage: check-replay-tool.sh <kestrix_replay>
set -u
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
good=$here/volume-up-and-next.ir
bad=$here/pulse-after-pulse.mode2
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
fail=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "failed: $what"
    fail=1
  fi
}
has() { grep -qxF -- "$2" "$1"; }

"$tool" "$good" >"$out" 2>"$err"
check "a good file exits 0" test $? -eq 0
check "volume up is read" has "$out" "  word 0x0212 address 8 command 16 -> volume up"
check "next entry is read" has "$out" "  word 0x0812 address 8 command 4 -> next entry"
check "the summary counts them" has "$out" "summary: 2 frames, 2 words read, 0 rejected"
check "the keys are listed" has "$out" "  keys found: volume up (0x0212) 1, next entry (0x0812) 1"
check "nothing on standard error" test ! -s "$err"

"$tool" "$bad" "$good" >"$out" 2>"$err"
check "a bad file exits 2" test $? -eq 2
check "the error names the file and the line" has "$err" "$bad:5: a pulse after a pulse inside one message"
check "the bad file prints nothing else" test "$(grep -c "pulse-after-pulse" "$out")" -eq 0
check "the good file after it is replayed" has "$out" "summary: 2 frames, 2 words read, 0 rejected"

"$tool" --openings 8 "$good" >"$out" 2>"$err"
check "--openings exits 0" test $? -eq 0
check "every opening reads right" has "$out" "  openings: 16 of 16 read right"

"$tool" >"$out" 2>"$err"
check "no file exits 2" test $? -eq 2
check "no file says so" has "$err" "kestrix_replay: no recording given"
"$tool" --help >"$out" 2>"$err"
check "--help exits 0" test $? -eq 0
check "--help lists --openings" grep -q -- "--openings N" "$out"
check "--help lists itself" grep -q -- "--help" "$out"

if [ "$fail" -ne 0 ]; then
  echo "--- last output ---"
  cat "$out" "$err"
  exit 1
fi
echo "kestrix_replay: good and bad files, --openings and --help as expected"
