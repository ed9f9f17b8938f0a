#!/usr/bin/env bash
# Drives the interactive demo as a person would: in a terminal (a tmux pane on a private tmux
# server), keys typed with send-keys, the screen read back after each. Checks a press, another
# key, a held key (frames 113.8 ms apart) and q.
# Usage: check-interactive.sh <kestrix_demo.exe>   (WINEPREFIX set; ctest does it)
set -u
demo=$1
root=$(cd "$(dirname "$0")/.." && pwd)
tmux_=(tmux -L "kestrix-demo-$$")
session=demo
fail=0

screen() { "${tmux_[@]}" capture-pane -p -J -t "$session" -S -200 2>/dev/null; }
# Waits until a line of the screen matches the extended regex; false after `seconds`.
wait_for() {
  local pattern=$1 seconds=${2:-60} end=$((SECONDS + ${2:-60}))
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
  # Holding the key: the terminal repeats it every 30 ms or so, until three held frames are out.
  end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ] && ! screen | grep -qF 'vol+ (held, frame 3 at +227.6 ms)'; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      "${tmux_[@]}" send-keys -t "$session" '+'
      sleep 0.03
    done
  done
  wait_for '^vol\+ \(held, frame 2 at \+113\.8 ms\) -> ' 5
  wait_for '^vol\+ \(held, frame 3 at \+227\.6 ms\) -> ' 5
  sleep 1
  "${tmux_[@]}" send-keys -t "$session" 'q'
  wait_for "^quit -> the plugin's worker has stopped \| playing, entry 2 of 10" 30
  wait_for '^DEMO-EXIT=0$' 30
fi

if [ "$fail" -ne 0 ]; then
  echo "--- screen ---"
  screen
  exit 1
fi
echo "interactive demo: press, held key and quit all seen on the screen"
