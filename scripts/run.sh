#!/usr/bin/env bash
# The main job: installs what is missing and builds the plugin and everything beside it, then runs
# the plugin for real under Wine, headless: the simulated player loads gen_kestrix.dll, the
# simulated 713x card is registered, and a virtual remote in the terminal sends RC-5 frames.
#   bash scripts/run.sh                  keys from the terminal (q quits)
#   bash scripts/run.sh play next vol+   the given buttons, one line each, then exit
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native
"$root/scripts/build.sh" windows
build=${KESTRIX_BUILD_ROOT:-$root/build}/windows
echo "built: $build/bin/gen_kestrix.dll"

"$root/scripts/wine-prefix" "$build/wineprefix"
export WINEPREFIX=$build/wineprefix
demo=$build/bin/kestrix_demo.exe

if [ $# -gt 0 ] || [ ! -t 0 ]; then
  # Scripted: the given buttons, or a short tour when there is no terminal to type in.
  [ $# -gt 0 ] || set -- play next next vol+ pause
  exec "$root/scripts/wine-run" "$demo" "$@"
fi

# Interactive: the terminal hands over every key at once and without echo; the demo reads the
# raw bytes. The terminal's settings come back however the demo ends.
saved=$(stty -g)
trap 'stty "$saved"' EXIT
stty -icanon -echo min 1 time 0
status=0
"$root/scripts/wine-run" "$demo" || status=$?
exit $status
