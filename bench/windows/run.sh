#!/usr/bin/env bash
# The router hop and the platform's event wake-up of the Windows build under
# Wine, beside the same program built for Linux and run natively, in one run: a
# regression in either platform backend (or in Wine) shows as a change of the
# one or of the ratio. Ends with the result lines that bench/run-all.sh gathers.
#
#   bench/windows/run.sh
#
# Environment: HOPS (default 5000) round trips of each kind, on each side.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
hops=${HOPS:-5000}
. "$top/bench/result_line.sh"

(cd "$top" && cmake --preset default >/dev/null && cmake --build --preset default --target hop_bench >/dev/null)
(cd "$top" && cmake --preset windows >/dev/null && cmake --build --preset windows --target hop_bench >/dev/null)
bash "$top/scripts/wine-prefix.sh"
export WINEPREFIX=$top/build/wine-prefix WINEDEBUG=-all

work=$(mktemp -d /tmp/windows-bench-XXXXXX)
objects=$(mktemp -d /dev/shm/windows-bench-XXXXXX 2>/dev/null || mktemp -d /tmp/windows-bench-objects-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work" "$objects"
}
trap cleanup EXIT

# measure NAME PROGRAM...: both ping-pongs of PROGRAM, their output in $work/NAME.txt.
measure() {
  local name=$1
  shift
  "$@" event-pong "$hops" &
  pids=($!)
  "$@" event-ping "$hops" | tr -d '\r' | tee "$work/$name.txt"
  wait "${pids[@]}"
  "$@" router &
  pids=($!)
  "$@" pong &
  pids+=($!)
  "$@" ping "$hops" | tr -d '\r' | tee -a "$work/$name.txt"
  wait "${pids[@]}"
  pids=()
}

echo "== Linux, native"
# Named objects of the run in a namespace of their own, so that it neither meets
# nor disturbs a router that runs on this machine.
PLATFORM_OBJECT_DIR=$objects measure linux "$top/build/default/bench/windows/hop_bench"
echo
echo "== Windows build under Wine"
# Under Wine the variable is a prefix of every object name.
PLATFORM_OBJECT_DIR="windows-bench-$$-" measure wine "$top/scripts/wine-run.sh" \
  "$top/build/windows/bench/windows/hop_bench.exe"
echo

bench_result "routed hop 1 KiB, p50, under Wine" us "$(bench_value hop_p50_us "$work/wine.txt")" \
  "$(bench_value hop_p50_us "$work/linux.txt")" "Linux native" -
bench_result "event set to wake-up, other process, p50, under Wine" us \
  "$(bench_value event_p50_us "$work/wine.txt")" "$(bench_value event_p50_us "$work/linux.txt")" \
  "Linux native" -
