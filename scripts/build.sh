#!/usr/bin/env bash
# Configures and builds one target: native (Linux, the Windows-free core and its tests) or
# windows (i686 MinGW-w64: the plugin, the simulators and Windows test programs). Build trees live in
# build/<target> unless KESTRIX_BUILD_ROOT says otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1; shift
build=${KESTRIX_BUILD_ROOT:-$root/build}/$target
case $target in
  native)  extra=() ;;
  windows) extra=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake") ;;
  *) echo "build.sh: target is native or windows" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$build" -G Ninja "${extra[@]}" "$@" >/dev/null
cmake --build "$build"
