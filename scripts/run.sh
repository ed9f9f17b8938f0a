#!/usr/bin/env bash
# The main job: installs what is missing and builds the plugin and everything beside it, then runs
# the plugin for real under Wine, headless: the simulated player loads gen_kestrix.dll, the
# simulated 713x card is registered, and a virtual remote in the terminal sends RC-5 frames.
#   bash scripts/run.sh                  keys from the terminal (q quits)
#   bash scripts/run.sh play next vol+   the given buttons, one line each, then exit
# Options go before or among the buttons and do not choose the mode:
#   --remote-clock PERCENT   the remote's clock: -5 is a bit period 5 % short (a fast remote)
#   --lengthening US         the receiver lengthens every burst by US microseconds
#   bash scripts/run.sh --remote-clock -5             keys from the terminal, a fast remote
#   bash scripts/run.sh --remote-clock -5 play next   those buttons, a fast remote
#   bash scripts/run.sh --replay FILE    plays a recording (kestrix_diag --record's mode2 text,
#                                        ir-ctl or Flipper .ir text) through the card, one line
#                                        per frame
set -euo pipefail

# Options (with their values) and buttons: only buttons make the run scripted.
options=()
buttons=()
help=0
replay=
while [ $# -gt 0 ]; do
  case $1 in
    --remote-clock | --lengthening)
      [ $# -ge 2 ] || { echo "run.sh: $1 needs a value" >&2; exit 2; }
      options+=("$1" "$2")
      shift 2
      ;;
    --replay)
      [ $# -ge 2 ] || { echo "run.sh: --replay needs a recording file" >&2; exit 2; }
      [ -f "$2" ] || { echo "run.sh: no recording file $2" >&2; exit 2; }
      replay=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift 2
      ;;
    -h | --help) help=1; options+=("$1"); shift ;;
    -*) options+=("$1"); shift ;;  # the demo says what it makes of it
    *) buttons+=("$1"); shift ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native
"$root/scripts/build.sh" windows
build=${KESTRIX_BUILD_ROOT:-$root/build}/windows
echo "built: $build/bin/gen_kestrix.dll"

"$root/scripts/wine-prefix" "$build/wineprefix"
export WINEPREFIX=$build/wineprefix
demo=$build/bin/kestrix_demo.exe

if [ -n "$replay" ]; then
  # The demo runs under Wine: it opens the recording by its Windows path.
  windows_path=$(WINEDEBUG=-all winepath -w "$replay")
  exec "$root/scripts/wine-run" "$demo" ${options[@]+"${options[@]}"} --replay "$windows_path" \
    ${buttons[@]+"${buttons[@]}"}
fi

if [ ${#buttons[@]} -gt 0 ] || [ ! -t 0 ] || [ $help -eq 1 ]; then
  # Scripted: the given buttons, or a short tour when there is no terminal to type in.
  [ ${#buttons[@]} -gt 0 ] || [ $help -eq 1 ] || buttons=(play next next vol+ pause)
  exec "$root/scripts/wine-run" "$demo" ${options[@]+"${options[@]}"} ${buttons[@]+"${buttons[@]}"}
fi

# Interactive: the terminal hands over every key at once and without echo; the demo reads the
# raw bytes. The terminal's settings come back however the demo ends.
saved=$(stty -g)
trap 'stty "$saved"' EXIT
stty -icanon -echo min 1 time 0
status=0
"$root/scripts/wine-run" "$demo" ${options[@]+"${options[@]}"} || status=$?
exit $status
