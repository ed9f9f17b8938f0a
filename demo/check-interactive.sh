#!/usr/bin/env bash
# Drives the interactive demo as a person would: in a terminal (a tmux pane on a private tmux
# server), keys typed with send-keys, the screen read back after each. Checks a press, another
# key, a held key (one press for the whole hold, the terminal's repeats keeping it down) and q.
# Usage: check-interactive.sh <kestrix_demo.exe>   (WINEPREFIX set; ctest does it)
set -u
demo=$1
root=$(cd "$(dirname "$0")/.." && pwd)
tmux_=(tmux -L "kestrix-demo-$$")
session=demo
fail=0

# Every wait ends by this time, well inside the test's timeout: a check killed by that timeout
# never runs its cleanup, and its tmux server and the demo under it would be left running.
give_up=$((SECONDS + 150))

screen() { "${tmux_[@]}" capture-pane -p -J -t "$session" -S -200 2>/dev/null; }
# Waits until a line of the screen matches the extended regex; false after `seconds`, or at once
# once the check's time is up.
wait_for() {
  local pattern=$1 seconds=${2:-60} end=$((SECONDS + ${2:-60}))
  [ $end -le $give_up ] || end=$give_up
  while [ $SECONDS -lt $end ]; do
    screen | grep -qE -- "$pattern" && return 0
    sleep 0.2
  done
  echo "not on the screen within ${seconds}s: $pattern"
  fail=1
  return 1
}
cleanup() { "${tmux_[@]}" kill-server 2>/dev/null; }
trap cleanup EXIT

"${tmux_[@]}" new-session -d -s "$session" -x 230 -y 60 \
  "stty -icanon -echo min 1 time 0; '$root/scripts/wine-run' '$demo'; echo DEMO-EXIT=\$?; sleep 60"

if wait_for '^keys: ' 60; then
  "${tmux_[@]}" send-keys -t "$session" ' '
  wait_for '^play/pause -> WM_USER 0/104 \(playing\?\) -> 0, WM_COMMAND 40045/0 \(play\) \| playing, entry 1 of 10, 0:00, volume 128'
  "${tmux_[@]}" send-keys -t "$session" '.'
  wait_for '^next -> .*WM_USER 1/121 \(set playlist position\) -> 0 \| playing, entry 2 of 10'
  "${tmux_[@]}" send-keys -t "$session" '+'
  wait_for '^vol\+ -> WM_COMMAND 40058/0 \(volume up\) \| playing, entry 2 of 10, 0:00, volume 136'
  # Holding the key: the terminal repeats it every 30 ms or so, here for about a second. The demo
  # shows the hold as one press, in one line once the repeats have stopped: volume up on its first
  # frame and again on every frame from the fifth (3.5 repeat periods, 0.398 s, after the first).
  for _ in $(seq 34); do
    "${tmux_[@]}" send-keys -t "$session" '+'
    sleep 0.03
  done
  wait_for '^vol\+ \(held [0-9]+ frames\): ' 30
  "${tmux_[@]}" send-keys -t "$session" 'q'
  if wait_for "^quit -> the plugin's worker has stopped \| playing, entry 2 of 10" 30; then
    # Every line the hold printed: a press whose repeats were held up longer than the demo waits
    # for them (a busy machine) ends, and the rest is a press of its own.
    held=$(screen | grep -E '^vol\+ ' | tail -n +2)
    quit=$(screen | grep -E "^quit -> ")
    ups=0
    while IFS= read -r line; do
      if grep -qE '^vol\+ -> WM_COMMAND 40058/0 \(volume up\) \| playing, entry 2 of 10, 0:00, volume [0-9]+(  \[the card blames the machine for losing frames? [0-9, andto]+\])?(  \[pressed [0-9]+ times: [^]]*\])?$' <<<"$line"; then
        ups=$((ups + 1))
      elif grep -qE '^vol\+ \(held [0-9]+ frames\): volume up (once|twice|[0-9]+ times) -> WM_COMMAND 40058/0 \(volume up\) on frames? [0-9][0-9, andto]* \| playing, entry 2 of 10, 0:00, volume [0-9]+' <<<"$line"; then
        count=$(sed -E 's/^[^:]*: volume up (once|twice|([0-9]+) times) -> .*$/\1/; s/^once$/1/; s/^twice$/2/; s/ times$//' <<<"$line")
        ups=$((ups + count))
      else
        echo "unexpected line for the held key: $line"
        fail=1
      fi
      if grep -qF '[the plugin got it wrong' <<<"$line"; then
        echo "the plugin did not act as the press rules say: $line"
        fail=1
      fi
    done <<<"$held"
    # The first hold, unless the card blames the machine for a lost frame: it acted at once and
    # again from the fifth frame, the three between bringing nothing.
    first=$(grep -E '^vol\+ \(held' <<<"$held" | head -1)
    if [ -z "$first" ]; then
      echo "no line for the held key"
      fail=1
    elif ! grep -qF 'blames the machine' <<<"$first" &&
      ! grep -qE '\(held ([5-9]|[1-9][0-9]+) frames\): .* on frames 1(,| and) 5( |,|$)' <<<"$first"; then
      echo "the hold did not act on its first and fifth frames: $first"
      fail=1
    fi
    # A hold the card excused entirely is held again: the held key applies at least once.
    if [ "$ups" -lt 1 ]; then
      echo "the held key never applied"
      fail=1
    fi
    volume=$((136 + 8 * ups))
    grep -qF "| playing, entry 2 of 10, 0:00, volume $volume" <<<"$quit" ||
      { echo "after $ups volume steps held the volume should be $volume: $quit"; fail=1; }
    # Presses and holds made again because the card blamed the machine for losing them
    # ("  [pressed 3 times: ...]", "  [held 2 times: ...]"): at most $again_per_press for each
    # press on the screen, and at least $least_again for so few. Measured on this 2-core VM under
    # Wine, for the 4 presses of this check: quiet 0; one core kept busy 0 and 0.
    again_per_press=2
    least_again=20
    presses=$(screen | grep -cE '^(play/pause|next|vol\+) ')
    again=$(screen | sed -E -n 's/.*  \[(pressed|held) ([0-9]+) times: [^]]*\]$/\2/p' |
      awk '{ n += $1 - 1 } END { print n + 0 }')
    most_again=$((again_per_press * presses))
    [ "$most_again" -ge "$least_again" ] || most_again=$least_again
    if [ "$again" -gt "$most_again" ]; then
      echo "made again $again times for $presses presses, more than $most_again"
      fail=1
    fi
    # Text the demo writes when the plugin, not the machine, is to blame.
    if screen | grep -qE 'the plugin lost [1-9]|the plugin got it wrong'; then
      echo "the plugin lost presses or got them wrong:"
      screen | grep -E 'the plugin lost [1-9]|the plugin got it wrong'
      fail=1
    fi
  fi
  wait_for '^DEMO-EXIT=0$' 30
fi

if [ "$fail" -ne 0 ]; then
  echo "--- screen ---"
  screen
  exit 1
fi
echo "interactive demo: press, held key ($ups volume steps) and quit all seen on the screen (made" \
  "again $again times for $presses presses)"
