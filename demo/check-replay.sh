#!/usr/bin/env bash
# The round trip of a recording. The diagnostic, run against the simulated card, records frames of
# every key, of remotes 5 % fast and 5 % slow, of a receiver that lengthens bursts and of a held
# key into one file (runs appending to it); `kestrix_demo --replay` plays that file through the
# card into the real plugin, as `bash scripts/run.sh --replay FILE` does. For every frame the
# player must do what the recording says the worker decided: the key's messages on a new press or
# a held key's frame sent again, nothing otherwise. A press the card blames the machine for is
# played again by the demo (at most 5 times).
# Usage: check-replay.sh <kestrix_demo.exe> <kestrix_diag_sim.exe>   (WINEPREFIX set; ctest does it)
set -u
demo=$1
diag_sim=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
recording=$work/remote.mode2
windows_path=$(WINEDEBUG=-all winepath -w "$recording" 2>/dev/null)
[ -n "$windows_path" ] || { echo "winepath gave no Windows path for $recording"; exit 1; }

# A held key's frames and every other frame read in full by the card come out of these runs;
# frames the busy machine garbled are in the file too, with the diagnostic's rejection.
record() {
  if ! "$root/scripts/wine-run" "$diag_sim" --record "$windows_path" "$@" >"$work/diag.txt" 2>&1; then
    echo "kestrix_diag_sim $* failed:"
    cat "$work/diag.txt"
    exit 1
  fi
}
# Every word of the keymap: volume up, down, previous, next (two words each), back, stop,
# play/pause, forward, play, as the tests' expected key table lists them (the words that open its
# rows).
mapfile -t words < <(grep -oE '^ *\{0x[0-9A-Fa-f]{4},' "$root/tests/support/ExpectedKeys.h" |
  grep -oE '0x[0-9A-Fa-f]{4}')
[ "${#words[@]}" -eq 13 ] || { echo "the expected key table gave ${#words[@]} words, not 13"; exit 1; }
record "${words[@]}"
record --clock -5 0x0212 0x2712
record --clock +5 0x0612 0x0812
record --stretch 150 0x2312
record '0x0212*6'
sent=24  # frames read in full: 13 + 2 + 2 + 1 + 6

# What each key makes the player receive, as the demo's lines show it.
marker() {
  case $1 in
    'volume up') echo '(volume up)' ;;
    'volume down') echo '(volume down)' ;;
    'previous entry' | 'next entry') echo '(playlist position?)' ;;
    'back 5 seconds') echo '(back 5 s)' ;;
    'forward 5 seconds') echo '(forward 5 s)' ;;
    stop) echo '(stop)' ;;
    'play or pause') echo '(playing?)' ;;
    play) echo '40045/0 (play)' ;;
    *) echo '?' ;;
  esac
}

# Checks the demo's lines. A press the card blamed the machine for is played again, its frames'
# lines printed again: each frame's last line counts. A frame still blamed after the demo's plays
# (at most 5 a press) is not compared, nor are the frames of its press after it; a machine so busy
# that fewer than half the frames sent are compared fails the check. Prints the problems and
# returns 1.
judge() {
  local out=$1 problems=0 compared=0 excused=0 line decision messages word press number
  local regex='^frame [0-9]+ \(line [0-9]+\): recorded (.*) -> (nothing|WM_.*) \| [a-z]+, entry .*$'
  local -A last=()
  local most=0 blamed=0
  while IFS= read -r line; do
    line=${line%$'\r'}
    [[ $line =~ ^frame\ ([0-9]+)\  ]] || continue
    number=${BASH_REMATCH[1]}
    last[$number]=$line
    [ "$number" -gt "$most" ] && most=$number
  done <"$out"
  for ((number = 1; number <= most; number++)); do
    line=${last[$number]:-}
    if [[ $line == *'[the card blames the machine'* ]]; then
      excused=1
      blamed=$((blamed + 1))
      continue
    fi
    # A frame without a decision is a run of bursts inside a capture that a pause of a frame's
    # idle length splits off (a capture the machine garbled): it is not compared, nor are the frames
    # of its press after it.
    if [[ $line != *': recorded '* ]]; then
      excused=1
      continue
    fi
    if ! [[ $line =~ $regex ]]; then
      echo "not a frame line: $line"
      problems=1
      continue
    fi
    decision=${BASH_REMATCH[1]}
    messages=${BASH_REMATCH[2]}
    press=${decision#*; }
    [ "$press" = "$decision" ] && press=
    # A frame the machine garbled when it was recorded changes what the worker makes of the frames
    # of its press after it: those are not compared until a new press.
    if [[ $decision == *'(a busy machine)'* ]]; then
      excused=1
      continue
    fi
    if [ "$excused" = 1 ] && [ "$press" != "new press" ]; then
      continue
    fi
    excused=0
    compared=$((compared + 1))
    if [[ $press == 'new press' || $press == *': sent again' ]]; then
      word=${decision#* -> }
      word=${word%%;*}
      if [[ $messages != *"$(marker "$word")"* ]]; then
        echo "the player did not get $word: $line"
        problems=1
      fi
    elif [ "$messages" != nothing ]; then
      echo "the player got messages the recording says were not sent: $line"
      problems=1
    fi
  done
  if [ "$compared" -lt $((sent / 2)) ]; then
    echo "only $compared frames compared, $sent sent: the machine lost too many ($blamed)"
    problems=1
  fi
  [ "$problems" = 0 ] || return 1
  echo "replay: $compared frames did what the recording says; presses played again:" \
    "$(grep -c 'played again' "$out"), frames still lost to the machine: $blamed"
  return 0
}

"$root/scripts/wine-run" "$demo" --replay "$windows_path" >"$work/demo.txt" 2>&1
status=$?
if [ "$status" -ne 0 ] || ! judge "$work/demo.txt"; then
  echo "kestrix_demo --replay exited $status"
  echo "--- recording ---"
  cat "$recording"
  echo "--- demo output ---"
  cat "$work/demo.txt"
  exit 1
fi
