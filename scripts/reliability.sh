#!/usr/bin/env bash
# The reliability suite of the router and its library (not part of scripts/test.sh):
# kill -9 of a participant, of the router, of a sender between its write and the
# wake-up, of a lock holder and of a client in the middle of a broadcast; 64
# clients started together; 64 senders routing 1,000 messages each to one
# receiver; and hostile writers filling mailboxes with random bytes (in the
# AddressSanitizer build). Routed streams: a sender that outpaces its receiver
# (one and eight senders), a stuck receiver among live ones, the router killed
# mid-stream. The whole system, brannock under the desktop side's Node host
# with Tamsel: the serving router killed under traffic (four and 64 senders),
# desktop texts across a fail-over, ten fresh systems whose serving brannock is
# killed once (routing between two participants that were not elected back within
# 1 s), the elected participant killed while a restarted brannock stands by (back
# within 1.5 s), a participant that uses only the mailbox protocol across
# fail-overs, a participant that stops reading while brannock stands by (the
# desktop's writes taken within 1 s, its loss counted), the router-online
# command from a participant, and 10^6 join/leave cycles while brannock's memory is watched
# (that one takes the longest; see its figures). Every scenario prints its
# figures.
#
# channel: the channel to the desktop client under stress, 24 copies at once of its
# flood tests in the sanitizer build (COPIES changes it), every text of every copy
# counted by the test.
#
#   scripts/reliability.sh [scenario...]      (default: all of them)
#
# Environment: ROUNDS overrides every scenario's number of rounds (for fuzz:
# hostile messages per mailbox; for outpace: messages; for join-leave: cycles in
# all, half over 64 ids and half over ids never used before); SEED makes the
# random moments repeatable; JOIN_LEAVE_MODE=library makes join-leave use the
# library's client (two seconds a cycle at best) rather than participants that
# know only the mailboxes; KEEP=1 keeps each run's scratch folder (brannock.log of the
# system scenarios) and prints where.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] ||
  scenarios=(kill-participant kill-router kill-sender kill-lock-holder kill-mid-broadcast start-64 flood fuzz
    outpace outpace-8 stuck-receiver kill-mid-stream
    kill-under-traffic kill-under-traffic-64 desktop-across-failover serving-kill-10 standby-takes-over
    bare-across-failover stuck-standing-by router-online join-leave)
[ $# -gt 0 ] || scenarios+=(channel)

args=()
[ -n "${ROUNDS:-}" ] && args+=("--rounds=$ROUNDS")
[ -n "${SEED:-}" ] && args+=("--seed=$SEED")

build() {
  cmake --preset "$1" >/dev/null
  # The system scenarios run the router program under the Node host with Tamsel.
  cmake --build --preset "$1" --target processcom_reliability participant brannock Tamsel >/dev/null
}

# Copies of the channel's flood tests run at once, each in an object namespace
# of its own (the test support makes one per process): our client end against a
# plain server end with none of our additions, then against a server end of ours.
# Each test counts every text it and its peer sent: delivered once, to the other
# end (a plain peer's text may go to its own reader instead, once). The sanitizer
# build is slow the way a loaded machine is, which is where a race shows.
channel_stress() {
  local preset=asan copies=${COPIES:-24} rounds=${ROUNDS:-3}
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target literal_peer_test our_ends_test \
    literal_server_end channel_end_peer >/dev/null
  local tests="$top/build/$preset/router/channel/tests" logs
  logs=$(mktemp -d /tmp/reliability-channel-XXXXXX)
  local runs=0 passed=0 texts=0 round copy test filter log pids
  for round in $(seq 1 "$rounds"); do
    for test in literal_peer_test:LiteralPeerTest.EveryText* our_ends_test:OurEndsTest.EveryText*; do
      filter=${test#*:}
      test=${test%%:*}
      pids=()
      for copy in $(seq 1 "$copies"); do
        log="$logs/$test-$round-$copy"
        (cd "$logs" && "$tests/$test" --gtest_filter="$filter" --gtest_output="json:$log.json" \
          >"$log.txt" 2>&1) &
        pids+=($!)
      done
      for copy in $(seq 1 "$copies"); do
        runs=$((runs + 1))
        if wait "${pids[$((copy - 1))]}"; then
          passed=$((passed + 1))
          log="$logs/$test-$round-$copy"
          texts=$((texts + $(sed -n 's/.*"texts": "\([0-9]*\)".*/\1/p' "$log.json" | head -n1)))
          rm -f "$log.txt" "$log.json"
        else
          echo "  round $round, $test copy $copy failed: $logs/$test-$round-$copy.txt"
        fi
      done
      echo "  round $round: $test, $copies copies at once done"
    done
  done
  echo "channel stress: $passed of $runs copies passed, $texts texts counted, each once"
  [ "$passed" -eq "$runs" ] && rm -rf "$logs"
  [ "$passed" -eq "$runs" ]
}

failed=0
for scenario in "${scenarios[@]}"; do
  if [ "$scenario" = channel ]; then
    echo "=== channel (asan) ==="
    channel_stress || failed=$((failed + 1))
    continue
  fi
  # Hostile input is run where an out-of-bounds access or a race ends the run.
  preset=default
  [ "$scenario" = fuzz ] && preset=asan
  build "$preset"
  echo "=== $scenario ($preset) ==="
  # Each run gets an object namespace of its own (the driver's test support
  # makes it and removes it at its end) and a scratch working folder.
  scratch=$(mktemp -d /tmp/reliability-XXXXXX)
  (cd "$scratch" &&
    "$top/build/$preset/processcom/tests/processcom_reliability" "$scenario" "${args[@]}") ||
    failed=$((failed + 1))
  if [ -n "${KEEP:-}" ]; then echo "kept $scratch"; else rm -rf "$scratch"; fi
done
echo "=== $failed scenario(s) failed ==="
exit "$failed"
