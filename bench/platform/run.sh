#!/usr/bin/env bash
# Builds and runs the platform benchmark (optimised build).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${PLATFORM_BENCH_BUILD_DIR:-$top/build/default}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target platform_bench >/dev/null
"$build/bench/platform/platform_bench" "$@"
