#!/usr/bin/env bash
# Makes the Wine prefix that the Windows tests, the Windows benchmark line and
# CTest's emulator use, once per checkout: build/wine-prefix (the windows preset
# points WINEPREFIX at it). Making a prefix takes seconds; every later start of a
# program in it takes milliseconds while its wineserver lives.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$top/build/wine-prefix"
export WINEDEBUG=-all
# No desktop integration or Mono/Gecko prompts: nothing here has a window.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  echo "wine-prefix: making $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait
fi
[ -f "$WINEPREFIX/system.reg" ] || { echo "wine-prefix: could not make $WINEPREFIX" >&2; exit 1; }
