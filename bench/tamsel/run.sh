#!/usr/bin/env bash
# Builds and runs the desktop client's round trip benchmark (optimised build): a text from
# JavaScript through Tamsel's server end to Brannock's channel service in another process and
# back, beside a round trip over a Unix socket to the same C++ program, interleaved in blocks;
# once looked for without pause and once every 10 ms as the desktop host polls, with the CPU
# time of both processes per round trip. Extra arguments go to the benchmark (--rounds N,
# --polled N, --large N).
#
#   bench/tamsel/run.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${CHANNEL_BENCH_BUILD_DIR:-$top/build/default}
(cd "$top" && cmake --preset default -B "$build" >/dev/null 2>&1)
cmake --build "$build" --target Tamsel tamsel_echo_peer >/dev/null
# The channel's objects go to a namespace of their own, away from any desktop client here.
objects=$(mktemp -d /dev/shm/tamsel-bench-XXXXXX 2>/dev/null || mktemp -d /tmp/tamsel-bench-objects-XXXXXX)
work=$(mktemp -d /tmp/tamsel-bench-XXXXXX)
trap 'rm -rf "$objects" "$work"' EXIT
# The addon's own lines (a pair on standard output per text, its trace on standard error) are
# left out; the figures come on standard error.
PLATFORM_OBJECT_DIR=$objects node "$top/bench/tamsel/round_trip.js" \
  --addon "$build/addon/Tamsel.node" --peer "$build/bench/tamsel/tamsel_echo_peer" "$@" \
  2>&1 >/dev/null | grep -v 'nodeWorkC\.cpp:' | tee "$work/result.txt"

. "$top/bench/result_line.sh"
value() { bench_value "$1" "$work/result.txt"; }
bench_result "Tamsel round trip 100 bytes, p50" us "$(value tamsel_rtt_100_p50_us)" \
  "$(value socket_rtt_100_p50_us)" "Unix socket" -
bench_result "Tamsel round trip 100 bytes, polled every 10 ms, p50" us \
  "$(value tamsel_rtt_100_polled_p50_us)" "$(value socket_rtt_100_polled_p50_us)" \
  "Unix socket, polled alike" -
bench_result "Tamsel round trip 1 MiB, p50" us "$(value tamsel_rtt_1m_p50_us)" \
  "$(value socket_rtt_1m_p50_us)" "Unix socket" -
bench_result "Tamsel CPU per round trip 100 bytes, both processes" us \
  "$(value tamsel_cpu_100_us)" "$(value socket_cpu_100_us)" "Unix socket" -
