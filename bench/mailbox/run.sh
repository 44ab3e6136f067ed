#!/usr/bin/env bash
# Builds and runs the mailbox benchmark (optimised build). Ends with the result
# lines that bench/run-all.sh gathers.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${MAILBOX_BENCH_BUILD_DIR:-$top/build/default}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target mailbox_bench >/dev/null
. "$top/bench/result_line.sh"
# Its mailboxes go to a namespace of their own, away from any router on this machine.
objects=$(mktemp -d /dev/shm/mailbox-bench-XXXXXX)
out=$(mktemp /tmp/mailbox-bench-XXXXXX)
trap 'rm -rf "$objects" "$out"' EXIT
PLATFORM_OBJECT_DIR=$objects "$build/bench/mailbox/mailbox_bench" "$@" | tee "$out"
# A 1 KiB round trip must cost the same whatever the mailbox's size: the goal
# allows for the spread of two wake-ups from run to run.
bench_result "mailbox round trip 1 KiB, 5 MiB mailboxes" us \
  "$(bench_value small_5mib_round_trip_us "$out")" "$(bench_value small_64kib_round_trip_us "$out")" \
  "64 KiB mailboxes" 'ratio<=1.5'
bench_result "mailbox round trip 4 MiB, 5 MiB mailboxes" us \
  "$(bench_value large_5mib_round_trip_us "$out")" "$(bench_value large_5mib_memcpy_us "$out")" \
  "memcpy 4 MiB" -
