#!/usr/bin/env bash
# The main job: installs what is missing and builds the plugin and everything beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native
"$root/scripts/build.sh" windows
echo "built: ${KESTRIX_BUILD_ROOT:-$root/build}/windows/bin/gen_kestrix.dll"
