#!/usr/bin/env bash
# Builds and runs the desktop client's round trip benchmark (optimised build): a text from
# JavaScript through the addon's server end to Brannock's channel service in another process and
# back, beside a round trip over Node's own net Unix socket. Extra arguments go to the benchmark
# (--count N, --sizes 100,1048575).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${CHANNEL_BENCH_BUILD_DIR:-$top/build/default}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target Tamsel tamsel_echo_peer >/dev/null
# The channel's objects go to a namespace of their own, away from any desktop client here.
objects=$(mktemp -d /dev/shm/channel-bench-XXXXXX)
trap 'rm -rf "$objects"' EXIT
# The addon's own lines (a pair on standard output per text, its trace on standard error) are
# left out; the figures come on standard error.
PLATFORM_OBJECT_DIR=$objects node "$top/bench/channel/tamsel_round_trip.js" \
  --addon "$build/addon/Tamsel.node" --peer "$build/bench/channel/tamsel_echo_peer" "$@" \
  2>&1 >/dev/null | grep -v 'nodeWorkC\.cpp:'
