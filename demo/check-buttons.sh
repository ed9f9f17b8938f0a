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

buttons=(play next next vol+ pause fwd fwd back play/pause stop prev vol- 'vol-*5' 'next*3')
"$root/scripts/wine-run" "$demo" ${options[@]+"${options[@]}"} "${buttons[@]}" >"$out" 2>&1
status=$?
# A press or hold that had to be made again says so after two spaces at the end of its line
# ("  [pressed 3 times: ...]", "  [held 2 times: ...]"); the rest of its line is the same.
lines=$(sed -E -e 's/\r$//' -e 's/  \[(pressed|held) [0-9]+ times: [^]]*\]$//' "$out")

fail=0
expect() {
  if ! grep -qxF -- "$1" <<<"$lines"; then
    echo "missing line: $1"
    fail=1
  fi
}

[ "$status" -eq 0 ] || { echo "exit status $status"; fail=1; }
# Presses and holds made again because the card blamed the machine for losing them: at most
# $again_per_press for each button, and at least $least_again for so few. Measured on this
# 2-core VM under Wine, per run of these 14 buttons at the three remote clocks: quiet 0 to 12; one
# core kept busy 1 to 6. Twice the buttons leaves more than twice that; only both cores taken by
# other work went beyond it (97 and 134 in a run).
again_per_press=2
least_again=20
again=$(sed -E -n 's/.*  \[(pressed|held) ([0-9]+) times: [^]]*\]\r?$/\2/p' "$out" |
  awk '{ n += $1 - 1 } END { print n + 0 }')
most_again=$((again_per_press * ${#buttons[@]}))
[ "$most_again" -ge "$least_again" ] || most_again=$least_again
if [ "$again" -gt "$most_again" ]; then
  echo "made again $again times for ${#buttons[@]} buttons, more than $most_again"
  fail=1
fi
# The header names the remote's clock: the standard one unless an option set another.
clock=0
[ ${#options[@]} -ge 2 ] && [ "${options[0]}" = --remote-clock ] && clock=${options[1]}
header=$(awk -v c="$clock" 'BEGIN { printf "remote clock %+.1f %% (bit period %.3f ms)", c, 1.778 * (1 + c / 100) }')
grep -qF -- "; $header" <<<"$lines" || { echo "header without: $header"; fail=1; }
# Presses made again are excused only for frames the card blames on the machine; the texts the
# demo writes when the plugin is to blame fail the check wherever they appear.
if grep -qE 'the plugin lost [1-9]|the plugin got it wrong' "$out"; then
  echo "the plugin lost presses or got them wrong:"
  grep -E 'the plugin lost [1-9]|the plugin got it wrong' "$out"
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

# The held keys, one line each for the whole hold. vol-*5: volume down on the first frame and again
# on the fifth, the first 3.5 repeat periods (0.398 s) or more after the first; the three between
# bring nothing. next*3: one entry, on the first frame, however long it is held. A frame the machine
# lost may change that (the line then names the frames the card blames on the machine): the demo
# judges those holds by the press rules itself, and the state must agree with what the line says.
if grep -qF '[the plugin got it wrong' <<<"$lines"; then
  echo "the plugin did not act as the press rules say:"
  grep -F '[the plugin got it wrong' <<<"$lines"
  fail=1
fi
# How often a held line says its action was carried out.
acts() {
  case $1 in
    *'): nothing |'*) echo 0 ;;
    *' once -> '*) echo 1 ;;
    *' twice -> '*) echo 2 ;;
    *' times -> '*) sed -E 's/^[^:]*: [a-z ]* ([0-9]+) times -> .*$/\1/' <<<"$1" ;;
    *) echo x ;;
  esac
}
vol_line=$(grep -E '^vol- \(held ' <<<"$lines")
next_line=$(grep -E '^next \(held ' <<<"$lines")
downs=$(acts "$vol_line")
moves=$(acts "$next_line")
if [ "$downs" = x ] || [ "$moves" = x ]; then
  echo "no held lines: [$vol_line] [$next_line]"
  fail=1
  downs=0 moves=0
fi
# A hold the card excused entirely is held again, so every hold applies its key at least once.
if [ "$downs" -lt 1 ] || [ "$moves" -lt 1 ]; then
  echo "a held key never applied: [$vol_line] [$next_line]"
  fail=1
fi
# With frames the card blames on the machine, a held line shows the key's own messages (and
# nothing else) on the frames that acted, a state that agrees with them, and the card's excuse.
lost='  \[the card blames the machine for losing frames? [0-9, andto]+\]$'
on_frames='on frames? [0-9][0-9, andto]*'
if grep -qE -- "$lost" <<<"$vol_line"; then
  grep -qE -- "^vol- \(held 5 frames\): volume down (once|twice) -> WM_COMMAND 40059/0 \(volume down\) $on_frames \| stopped, entry 2 of 10, 0:00, volume $((128 - 8 * downs))$lost" <<<"$vol_line" ||
    { echo "held vol- line not the key's messages, the state and the card's excuse: $vol_line"; fail=1; }
else
  expect 'vol- (held 5 frames): volume down twice -> WM_COMMAND 40059/0 (volume down) on frames 1 and 5 | stopped, entry 2 of 10, 0:00, volume 112'
fi
volume=$((128 - 8 * downs))
if grep -qE -- "$lost" <<<"$next_line"; then
  grep -qE -- "^next \(held 3 frames\): next entry once -> WM_USER 0/125 \(playlist position\?\) -> 1, WM_USER 0/124 \(playlist length\?\) -> 10, WM_USER 2/121 \(set playlist position\) -> 0 on frame [123] \| stopped, entry 3 of 10, 0:00, volume $volume$lost" <<<"$next_line" ||
    { echo "held next line not the key's messages, the state and the card's excuse: $next_line"; fail=1; }
else
  expect "next (held 3 frames): next entry once -> WM_USER 0/125 (playlist position?) -> 1, WM_USER 0/124 (playlist length?) -> 10, WM_USER 2/121 (set playlist position) -> 0 on frame 1 | stopped, entry 3 of 10, 0:00, volume $volume"
fi
expect "quit -> the plugin's worker has stopped | stopped, entry $((2 + moves)) of 10, 0:00, volume $volume"

if [ "$fail" -ne 0 ]; then
  echo "--- demo output ---"
  cat "$out"
  exit 1
fi
echo "demo: every button did what the player expects (held vol-: $downs volume steps, held next:" \
  "$moves entries; made again $again times for ${#buttons[@]} buttons)"
