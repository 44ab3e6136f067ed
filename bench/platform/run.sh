#!/usr/bin/env bash
# Builds and runs the platform benchmark (optimised build): a cross-process event
# wake-up beside a pipe's in the same run, and opening an existing mapping. Ends
# with the result lines that bench/run-all.sh gathers.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${PLATFORM_BENCH_BUILD_DIR:-$top/build/default}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target platform_bench >/dev/null
. "$top/bench/result_line.sh"
out=$(mktemp /tmp/platform-bench-XXXXXX)
trap 'rm -f "$out"' EXIT
"$build/bench/platform/platform_bench" "$@" | tee "$out"
bench_result "event set to wake-up, other process, p50" us "$(bench_value event_p50_us "$out")" \
  "$(bench_value pipe_p50_us "$out")" pipe -
bench_result "open, map and close of a 5 MiB mapping, p50" us \
  "$(bench_value open_map_close_p50_us "$out")" - - -
