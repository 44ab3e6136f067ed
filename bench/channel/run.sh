#!/usr/bin/env bash
# Builds and runs the channel benchmark (optimised build) and checks its goals:
# a steady round trip at most twice the Unix socket's (20,000 of each,
# interleaved in blocks, with the CPU time of both processes per round trip),
# and a text to an idle peer delivered within 1 ms at p99.
#
#   bench/channel/run.sh [channel_bench options]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${CHANNEL_BENCH_BUILD_DIR:-$top/build/default}
(cd "$top" && cmake --preset default -B "$build" >/dev/null 2>&1)
cmake --build "$build" --target channel_bench >/dev/null

# The channel's named objects go to a namespace of their own, away from any
# router or desktop client on this machine; log files (--log=file) to a scratch
# folder.
objects=$(mktemp -d /dev/shm/channel-bench-XXXXXX 2>/dev/null || mktemp -d /tmp/channel-bench-objects-XXXXXX)
work=$(mktemp -d /tmp/channel-bench-XXXXXX)
trap 'rm -rf "$objects" "$work"' EXIT
cd "$work"
PLATFORM_OBJECT_DIR=$objects "$build/bench/channel/channel_bench" "$@" | tee result.txt

. "$top/bench/result_line.sh"
value() { bench_value "$1" result.txt; }
awk -v s="$(value channel_vs_socket_100_p50)" -v l="$(value channel_vs_socket_1m_p50)" \
    -v idle="$(value idle_ring_first_p99_us)" 'BEGIN {
  printf "== goal: round trip / socket <= 2 at p50: 100 bytes %.2f, 1 MiB %.2f -> %s\n",
         s, l, (s <= 2 && l <= 2) ? "met" : "not met"
  printf "== goal: idle-peer text <= 1000 us at p99: %.1f us -> %s\n",
         idle, (idle <= 1000) ? "met" : "not met"
}'
bench_result "channel round trip 100 bytes, p50" us "$(value channel_rtt_100_p50_us)" \
  "$(value socket_rtt_100_p50_us)" "Unix socket" "ratio<=2"
bench_result "channel round trip 1 MiB, p50" us "$(value channel_rtt_1m_p50_us)" \
  "$(value socket_rtt_1m_p50_us)" "Unix socket" "ratio<=2"
bench_result "CPU per round trip 100 bytes, both processes" us "$(value channel_cpu_100_us)" \
  "$(value socket_cpu_100_us)" "Unix socket" -
bench_result "one text to an idle peer, p99" us "$(value idle_ring_first_p99_us)" - - "ours<=1000"
