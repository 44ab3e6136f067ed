#!/usr/bin/env bash
# Builds and runs the mailbox benchmark (optimised build).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${MAILBOX_BENCH_BUILD_DIR:-$top/build/default}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target mailbox_bench >/dev/null
# Its mailboxes go to a namespace of their own, away from any router on this machine.
objects=$(mktemp -d /dev/shm/mailbox-bench-XXXXXX)
trap 'rm -rf "$objects"' EXIT
PLATFORM_OBJECT_DIR=$objects "$build/bench/mailbox/mailbox_bench" "$@"
