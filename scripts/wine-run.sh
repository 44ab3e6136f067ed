#!/usr/bin/env bash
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
#
# Wine now and then loses the start of a program on a loaded machine (about one
# start in a few thousand with 16 at once): its loader dies before the program's
# first instruction, and wine ends with status 1 having written nothing at all.
# Every program started here writes before it can fail (a test program its first
# line before any test), so a run that ended with status 1 and wrote nothing on
# either stream never started: it is started again, with a line on standard
# error, at most 5 times in all (five lost starts in a row do not happen; a
# program that really ends so still fails, after the last). A program that wrote
# anything, or ended otherwise, is never run again.
set -euo pipefail
mkdir -p "$WINEPREFIX"
{
  flock 9
  if wineserver -p10 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$WINEPREFIX/.wine-run.lock"

attempts=5
seen=$(mktemp -d)
trap 'rm -rf "$seen"' EXIT
mkfifo "$seen/stderr"
for ((attempt = 1; ; attempt++)); do
  # Both streams pass through as they come; copies tell whether anything came.
  tee "$seen/err" <"$seen/stderr" >&2 &
  errCopy=$!
  set +e
  wine "$@" 2>"$seen/stderr" | tee "$seen/out"
  status=${PIPESTATUS[0]}
  set -e
  wait "$errCopy" || true
  if [ "$status" -ne 1 ] || [ -s "$seen/out" ] || [ -s "$seen/err" ] ||
     [ "$attempt" -ge "$attempts" ]; then
    exit "$status"
  fi
  echo "wine-run: $1 wrote nothing and ended with status 1: Wine lost its start;" \
    "starting it again ($((attempt + 1)) of $attempts)" >&2
done
