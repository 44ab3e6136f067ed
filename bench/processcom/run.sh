#!/usr/bin/env bash
# Runs the router benchmark: every scenario on our library and, right after it,
# on a dbus-daemon (the peer), with the same process count, message size and
# hops (client -> router -> client against client -> daemon -> client). Prints
# what each run printed, then the result lines that bench/run-all.sh gathers.
#
#   bench/processcom/run.sh [build-dir]      (default: build/default)
#
# Each run of the driver has a router in an object namespace of its own, or a
# dbus-daemon of its own, and is bounded in time: a system that loses messages
# shows it in the "arrived of accepted" and "reached every receiver" rows, one
# that stalls ends its run with a failure line and no figures.
#
# Environment: HOPS (default 20000) round trips of the back-to-back hop;
# SPARSE (2000) round trips one every 2 ms; MESSAGES (200000) of each stream,
# sent for at most STREAM_SECONDS (3); BROADCASTS (1000) of each broadcast row.
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/default}
bench_dir=$build/bench/processcom
bench=$bench_dir/processcom_bench
hops=${HOPS:-20000}
sparse=${SPARSE:-2000}
messages=${MESSAGES:-200000}
stream_seconds=${STREAM_SECONDS:-3}
broadcasts=${BROADCASTS:-1000}

for program in processcom_bench processcom_roles; do
  [ -x "$bench_dir/$program" ] || { echo "build $bench_dir/$program first" >&2; exit 1; }
done
peer=yes
if ! [ -x "$bench_dir/dbus_roles" ] || ! command -v dbus-daemon >/dev/null; then
  echo "== dbus-daemon peer not available (needs dbus-daemon, and libdbus-1-dev at build time)"
  peer=
fi

# Log files (--log=file) land in the scratch folder; each run's object
# namespace is made in a folder of this script's own, so that nothing is left
# even of a run that had to be killed.
work=$(mktemp -d /tmp/processcom-bench-XXXXXX)
objects=$(mktemp -d /dev/shm/processcom-bench-XXXXXX 2>/dev/null || mktemp -d /tmp/processcom-bench-objects-XXXXXX)
trap 'rm -rf "$work" "$objects"' EXIT
cd "$work"

# A run of the driver that has not ended after this long is stopped: every
# wait inside is bounded, so only a system that hangs outright gets here.
run_limit=300

# run NAME SYSTEM ARGS...: one run of the driver, its output in $work/NAME-SYSTEM.txt.
run() {
  local name=$1 system=$2
  shift 2
  timeout -k 10 "$run_limit" "$bench" --system="$system" --objects-in="$objects" "$@" 2>&1 |
    tee "$work/$name-$system.txt"
  local status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] || echo "== $name on $system failed (exit $status): no figures from it"
  echo
}

# pair NAME ARGS...: ours, then the peer, one right after the other.
pair() {
  local name=$1
  shift
  run "$name" ours "$@"
  [ -z "$peer" ] || run "$name" dbus "$@"
}

# value NAME SYSTEM KEY: that figure of that run, "-" when it has none.
value() {
  local found
  found=$(sed -n "s/^$3=//p" "$work/$1-$2.txt" 2>/dev/null | head -n1)
  echo "${found:--}"
}

# total SYSTEM KEY NAME...: that figure summed over those runs, "-" when one has none.
total() {
  local system=$1 key=$2 name figures=()
  shift 2
  for name in "$@"; do figures+=("$(value "$name" "$system" "$key")"); done
  case " ${figures[*]} " in
    *" - "*) echo - ;;
    *) printf '%s\n' "${figures[@]}" | awk '{ sum += $1 } END { print sum }' ;;
  esac
}

stream=(--scenario=stream --messages="$messages" --seconds="$stream_seconds")
pair hop --scenario=hop --hops="$hops"
pair sparse --scenario=sparse --hops="$sparse" --interval-us=2000
pair stream1 "${stream[@]}" --senders=1
pair stream8 "${stream[@]}" --senders=8
pair stream32 "${stream[@]}" --senders=32
pair broadcast16 --scenario=broadcast --receivers=16 --broadcasts="$broadcasts"
pair broadcast64 --scenario=broadcast --receivers=64 --broadcasts="$broadcasts"
# To the router's own callback, against a copy of as much in one process; the
# first message puts the pages of both mailbox views in place.
run large ours --scenario=stream --to=router --size=4194304 --messages=200 --warmup=1
# The library's default: a log line appended to a file per message.
run logfile ours --scenario=hop --log=file --hops="$((hops / 4))" --idle-ms=0

. "$top/bench/result_line.sh"

# CPU per round trip before the speed work (median of 5 runs on the development
# machine with the library of commit dbd4b53): the goal is not to spend more.
cpu_before=125

both() { # MEASURE UNIT NAME KEY GOAL: ours and the peer of one pair
  bench_result "$1" "$2" "$(value "$3" ours "$4")" "$(value "$3" dbus "$4")" dbus-daemon "$5"
}
both "routed hop 1 KiB, p50" us hop hop_p50_us 'ratio<=0.5'
both "routed hop 1 KiB, p99" us hop hop_p99_us 'ratio<=0.8'
both "routed hop 1 KiB, one every 2 ms, p50" us sparse hop_p50_us -
both "routed hop 1 KiB, one every 2 ms, p99" us sparse hop_p99_us -
bench_result "routed round trips without answer" "round trips" "$(total ours hops_lost hop sparse)" \
  "$(total dbus hops_lost hop sparse)" dbus-daemon 'ours<=0'
for senders in 1 8 32; do
  case $senders in 1) goal='ratio>=1.5' ;; 8) goal='ratio>=1' ;; *) goal=- ;; esac
  both "routed stream 1 KiB, $senders to 1, delivered" msg/s "stream$senders" stream_msgs_per_s "$goal"
  both "routed stream 1 KiB, $senders to 1, arrived of accepted" % "stream$senders" \
    stream_arrived_percent 'ours>=100'
  both "routed stream 1 KiB, $senders to 1, refused tries per accepted" tries/msg "stream$senders" \
    stream_refused_per_accepted -
done
streams=(stream1 stream8 stream32)
bench_result "routed stream senders that gave up (refused for 10 s)" senders \
  "$(total ours stream_senders_gave_up "${streams[@]}")" \
  "$(total dbus stream_senders_gave_up "${streams[@]}")" dbus-daemon 'ours<=0'
both "CPU per delivered message, stream 1 to 1" us stream1 cpu_per_message_us -
for receivers in 16 64; do
  case $receivers in 16) goal='ratio<=0.7' ;; *) goal='ratio<=1' ;; esac
  both "broadcast 1 KiB to $receivers, until all have it, p50" us "broadcast$receivers" \
    broadcast_p50_us "$goal"
  both "broadcast 1 KiB to $receivers, until all have it, p99" us "broadcast$receivers" \
    broadcast_p99_us -
  both "broadcast 1 KiB to $receivers, reached every receiver" % "broadcast$receivers" \
    broadcast_complete_percent 'ours>=100'
done
both "CPU per round trip, 3 processes" us hop cpu_per_round_trip_us "ours<=$cpu_before"
both "CPU of router and 2 idle clients" "% core" hop idle_cpu_percent 'ours<=1'
bench_result "4 MiB to the router" GB/s "$(value large ours stream_gb_per_s)" \
  "$(value large ours memcpy_gb_per_s)" memcpy 'ratio>=0.5'
bench_result "routed hop 1 KiB, p50, log file" us "$(value logfile ours hop_p50_us)" \
  "$(value hop dbus hop_p50_us)" dbus-daemon -
