#!/bin/sh
# Runs a Windows program under Wine: the emulator through which CTest and the
# build's test discovery start every Windows test and helper.
#
# The first program of a prefix starts its wineserver and Wine's own services
# (winedevice, plugplay...), which keep the standard output and error of that
# program open for as long as they live; CTest would take the test that happened
# to start them for running until they end, after the whole run. So they are
# started here first, apart from any output, by one caller at a time; the server
# stays 10 seconds after its last program (enough to bridge the gap between two
# tests, short enough to be gone soon after the run).
set -e
mkdir -p "$WINEPREFIX"
{
  flock 9
  if wineserver -p10 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$WINEPREFIX/.wine-run.lock"
exec wine "$@"
