#!/usr/bin/env bash
# The reliability suite of the router and its library (not part of scripts/test.sh):
# kill -9 of a participant, of the router, of a sender between its write and the
# wake-up, of a lock holder and of a client in the middle of a broadcast; 64
# clients started together; 64 senders routing 1,000 messages each to one
# receiver; and hostile writers filling mailboxes with random bytes (in the
# AddressSanitizer build). Every scenario prints its figures.
#
#   scripts/reliability.sh [scenario...]      (default: all of them)
#
# Environment: ROUNDS overrides every scenario's number of rounds (for fuzz:
# hostile messages per mailbox); SEED makes the random moments repeatable.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] ||
  scenarios=(kill-participant kill-router kill-sender kill-lock-holder kill-mid-broadcast start-64 flood fuzz)

args=()
[ -n "${ROUNDS:-}" ] && args+=("--rounds=$ROUNDS")
[ -n "${SEED:-}" ] && args+=("--seed=$SEED")

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" --target processcom_reliability participant >/dev/null
}

failed=0
for scenario in "${scenarios[@]}"; do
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
  rm -rf "$scratch"
done
echo "=== $failed scenario(s) failed ==="
exit "$failed"
