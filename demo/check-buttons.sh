#!/usr/bin/env bash
# Runs the scripted demo under Wine, as `bash scripts/run.sh BUTTON...` does, and checks each
# printed line: what the player received for every button and the state it is in afterwards.
# Options after the program go to the demo: `--remote-clock -5` plays a remote 5 % fast, and every
# press must still land as it does from a remote on the standard clock.
# Usage: check-buttons.sh <kestrix_demo.exe> [--remote-clock PERCENT]   (WINEPREFIX set; ctest does it)
set -u
demo=$1
shift
options=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$root/scripts/wine-run" "$demo" ${options[@]+"${options[@]}"} play next next vol+ pause fwd fwd back play/pause stop prev \
  vol- 'vol-*3' >"$out" 2>&1
status=$?
# A press that had to be repeated says so after two spaces; the rest of its line is the same.
lines=$(sed -e 's/\r$//' -e 's/  \[pressed [0-9]* times:.*\]$//' "$out")

fail=0
expect() {
  if ! grep -qxF -- "$1" <<<"$lines"; then
    echo "missing line: $1"
    fail=1
  fi
}

[ "$status" -eq 0 ] || { echo "exit status $status"; fail=1; }
# The header names the remote's clock: the standard one unless an option set another.
clock=0
[ ${#options[@]} -ge 2 ] && [ "${options[0]}" = --remote-clock ] && clock=${options[1]}
header=$(awk -v c="$clock" 'BEGIN { printf "remote clock %+.1f %% (bit period %.3f ms)", c, 1.778 * (1 + c / 100) }')
grep -qF -- "; $header" <<<"$lines" || { echo "header without: $header"; fail=1; }
# Presses made again are excused only for frames the card blames on the machine.
if grep -q 'the plugin lost [1-9]' "$out"; then
  echo "the plugin lost presses:"
  grep 'the plugin lost [1-9]' "$out"
  fail=1
fi
expect 'player: stopped, entry 1 of 10, 0:00, volume 128'
expect 'play -> WM_COMMAND 40045/0 (play) | playing, entry 1 of 10, 0:00, volume 128'
expect 'next -> WM_USER 0/125 (playlist position?) -> 0, WM_USER 0/124 (playlist length?) -> 10, WM_USER 1/121 (set playlist position) -> 0 | playing, entry 2 of 10, 0:00, volume 128'
expect 'next -> WM_USER 0/125 (playlist position?) -> 1, WM_USER 0/124 (playlist length?) -> 10, WM_USER 2/121 (set playlist position) -> 0 | playing, entry 3 of 10, 0:00, volume 128'
expect 'vol+ -> WM_COMMAND 40058/0 (volume up) | playing, entry 3 of 10, 0:00, volume 136'
expect 'play/pause -> WM_USER 0/104 (playing?) -> 1, WM_COMMAND 40046/0 (pause) | paused, entry 3 of 10, 0:00, volume 136'
expect 'fwd -> WM_COMMAND 40060/0 (forward 5 s) | paused, entry 3 of 10, 0:05, volume 136'
expect 'fwd -> WM_COMMAND 40060/0 (forward 5 s) | paused, entry 3 of 10, 0:10, volume 136'
expect 'back -> WM_COMMAND 40061/0 (back 5 s) | paused, entry 3 of 10, 0:05, volume 136'
# Paused answers 3, not 1: play/pause plays.
expect 'play/pause -> WM_USER 0/104 (playing?) -> 3, WM_COMMAND 40045/0 (play) | playing, entry 3 of 10, 0:00, volume 136'
expect 'stop -> WM_COMMAND 40047/0 (stop) | stopped, entry 3 of 10, 0:00, volume 136'
# Previous entry moves the position only.
expect 'prev -> WM_USER 0/125 (playlist position?) -> 2, WM_USER 1/121 (set playlist position) -> 0 | stopped, entry 2 of 10, 0:00, volume 136'
expect 'vol- -> WM_COMMAND 40059/0 (volume down) | stopped, entry 2 of 10, 0:00, volume 128'

# The held key: three frames 113.778 ms apart, each applied once. A lost frame is not repeated;
# it is excused only when the card blames the machine for it.
held=$(grep -c '^vol- (held, frame ' <<<"$lines")
[ "$held" -eq 3 ] || { echo "held frames printed: $held, expected 3"; fail=1; }
applied=0
excused=0
for n in 1 2 3; do
  offset=$(awk -v n=$n 'BEGIN { printf "%.1f", (n - 1) * 113.778 }')
  line=$(grep -F "vol- (held, frame $n at +$offset ms) -> " <<<"$lines")
  if [ -z "$line" ]; then
    echo "no line for held frame $n at +$offset ms"
    fail=1
  elif grep -qF 'WM_COMMAND 40059/0 (volume down) |' <<<"$line"; then
    applied=$((applied + 1))
  elif ! grep -qF -- '-> nothing |' <<<"$line"; then
    echo "held frame $n: unexpected messages: $line"
    fail=1
  elif grep -qF '[this frame was lost: the card blames the machine: ' <<<"$line"; then
    excused=$((excused + 1))
  else
    echo "held frame $n was lost by the plugin: $line"
    fail=1
  fi
done
expect "quit -> the plugin's worker has stopped | stopped, entry 2 of 10, 0:00, volume $((128 - 8 * applied))"

if [ "$fail" -ne 0 ]; then
  echo "--- demo output ---"
  cat "$out"
  exit 1
fi
echo "demo: every button did what the player expects ($applied of 3 held frames applied," \
  "$excused lost by the machine)"
