#!/usr/bin/env bash
# Runs the router benchmark and, for comparison in the same run, a routed hop and
# one-way traffic through a private dbus-daemon on this machine, then prints the
# result lines that bench/run-all.sh gathers.
#
#   bench/processcom/run.sh [build-dir]      (default: build/default)
#
# Environment: HOPS (default 20000) round trips for both ping-pongs, and as many
# one-way messages for the dbus peer.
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
# Five times as many one-way messages as round trips: at this rate a flood of
# 20,000 is over before the router has settled into it.
"$bench_dir/processcom_bench" --hops="$hops" --small="$((hops * 5))" | tee "$work/router.txt"
echo
echo "== processcom router (log lines appended to the log file, the library's default)"
"$bench_dir/processcom_bench" --log=file --hops="$((hops / 4))" --small="$((hops / 4))" --large=10 |
  tee "$work/router-file.txt"
echo

. "$top/bench/result_line.sh"

# CPU per round trip before the speed work (median of 5 runs of this script on
# the development machine with the library of commit dbd4b53): the goal is not
# to spend more.
cpu_before=125

d50=- d99=- doneway=- dcpu=-
if [ -x "$bench_dir/dbus_pingpong" ] && command -v dbus-daemon >/dev/null; then
  echo "== dbus-daemon (private session bus)"
  dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/dbus.txt"
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$work/dbus.txt")
  dbus_pid=$(sed -n 2p "$work/dbus.txt")
  "$bench_dir/dbus_pingpong" pong &
  pong_pid=$!
  "$bench_dir/dbus_pingpong" ping "$hops" "$pong_pid" "$dbus_pid" | tee "$work/dbus-result.txt"
  wait "$pong_pid" || true
  pong_pid=
  kill "$dbus_pid" 2>/dev/null || true
  dbus_pid=
  echo
  d50=$(bench_value dbus_hop_p50_us "$work/dbus-result.txt")
  d99=$(bench_value dbus_hop_p99_us "$work/dbus-result.txt")
  doneway=$(bench_value dbus_oneway_msgs_per_s "$work/dbus-result.txt")
  dcpu=$(bench_value dbus_cpu_per_round_trip_us "$work/dbus-result.txt")
else
  echo "== dbus-daemon peer not available (needs dbus-daemon and libdbus-1-dev at build time)"
fi

r=$work/router.txt
bench_result "routed hop 1 KiB, p50" us "$(bench_value hop_p50_us "$r")" "$d50" dbus-daemon 'ratio<=0.35'
bench_result "routed hop 1 KiB, p99" us "$(bench_value hop_p99_us "$r")" "$d99" dbus-daemon 'ratio<=0.5'
bench_result "one-way 1 KiB to the router" msg/s "$(bench_value small_msgs_per_s "$r")" "$doneway" dbus-daemon 'ratio>=3'
bench_result "4 MiB to the router" GB/s "$(bench_value large_gb_per_s "$r")" "$(bench_value memcpy_gb_per_s "$r")" memcpy 'ratio>=0.5'
bench_result "CPU per round trip, 3 processes" us "$(bench_value cpu_per_round_trip_us "$r")" "$dcpu" dbus-daemon "ours<=$cpu_before"
bench_result "CPU of router and 2 idle clients" "% core" "$(bench_value idle_cpu_percent "$r")" - - 'ours<=1'
bench_result "routed hop 1 KiB, p50, log file" us "$(bench_value hop_p50_us "$work/router-file.txt")" "$d50" dbus-daemon -
