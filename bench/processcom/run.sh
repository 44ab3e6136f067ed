#!/usr/bin/env bash
# Runs the router benchmark and, for comparison, a routed hop through a private
# dbus-daemon on this machine, then prints the ratios.
#
#   bench/processcom/run.sh [build-dir]      (default: build/default)
#
# Environment: HOPS (default 20000) round trips for both ping-pongs.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/default}
bench_dir=$build/bench/processcom
hops=${HOPS:-20000}

[ -x "$bench_dir/processcom_bench" ] || { echo "build $bench_dir/processcom_bench first" >&2; exit 1; }

work=$(mktemp -d /tmp/processcom-bench-XXXXXX)
objects=$(mktemp -d /dev/shm/processcom-bench-XXXXXX 2>/dev/null || mktemp -d /tmp/processcom-bench-objects-XXXXXX)
dbus_pid=
pong_pid=
cleanup() {
  [ -n "$pong_pid" ] && kill "$pong_pid" 2>/dev/null || true
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null || true
  rm -rf "$work" "$objects"
}
trap cleanup EXIT

# The router's named objects go to a namespace of their own, so that the run
# neither meets nor disturbs a router that runs on this machine; log files (with
# --log=file) land in the scratch folder.
export PLATFORM_OBJECT_DIR=$objects
cd "$work"

echo "== processcom router (no log output)"
"$bench_dir/processcom_bench" --hops="$hops" | tee "$work/router.txt"
echo
echo "== processcom router (log lines appended to the log file, the library's default)"
"$bench_dir/processcom_bench" --log=file --hops="$((hops / 4))" --small="$((hops / 4))" --large=10 |
  tee "$work/router-file.txt"
echo

value() { sed -n "s/^$1=//p" "$2" | head -n1; }

if [ -x "$bench_dir/dbus_pingpong" ] && command -v dbus-daemon >/dev/null; then
  echo "== dbus-daemon (private session bus)"
  dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/dbus.txt"
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$work/dbus.txt")
  dbus_pid=$(sed -n 2p "$work/dbus.txt")
  "$bench_dir/dbus_pingpong" pong &
  pong_pid=$!
  "$bench_dir/dbus_pingpong" ping "$hops" | tee "$work/dbus-result.txt"
  wait "$pong_pid" || true
  pong_pid=
  kill "$dbus_pid" 2>/dev/null || true
  dbus_pid=
  echo
  r50=$(value hop_p50_us "$work/router.txt")
  r99=$(value hop_p99_us "$work/router.txt")
  d50=$(value dbus_hop_p50_us "$work/dbus-result.txt")
  d99=$(value dbus_hop_p99_us "$work/dbus-result.txt")
  awk -v r50="$r50" -v r99="$r99" -v d50="$d50" -v d99="$d99" 'BEGIN {
    printf "== routed hop, router / dbus-daemon: p50 %.1f / %.1f us = %.2f   p99 %.1f / %.1f us = %.2f\n",
           r50, d50, r50 / d50, r99, d99, r99 / d99
    printf "   goal: at most 0.50 at p50 -> %s\n", (r50 / d50 <= 0.5) ? "met" : "not met"
  }'
else
  echo "== dbus-daemon peer not available (needs dbus-daemon and libdbus-1-dev at build time)"
fi
ratio=$(value large_vs_memcpy "$work/router.txt")
awk -v q="$ratio" 'BEGIN {
  printf "== 4 MiB to the router / memcpy: %.1f %%   goal: at least 40 %% -> %s\n",
         100 * q, (q >= 0.4) ? "met" : "not met"
}'
