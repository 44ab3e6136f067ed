#!/usr/bin/env bash
# Builds and runs the dump-scan benchmark: CollectDumpFiles against find(1) on one
# generated tree of 100,000 entries. Arguments go to the benchmark
# (--entries N, --repeat R, --dir PARENT). BUILD_DIR picks the build tree. Ends
# with the result line that bench/run-all.sh gathers.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$top/build/default}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake --preset default -B "$build_dir" -DBRANNOCK_SUBSYSTEMS="uploader;bench" >/dev/null
fi
cmake --build "$build_dir" --target scan_bench >/dev/null
. "$top/bench/result_line.sh"
out=$(mktemp /tmp/scan-bench-out-XXXXXX)
trap 'rm -f "$out"' EXIT
"$build_dir/bench/scan/scan_bench" "$@" | tee "$out"
bench_result "scan of 100,000 entries for dumps" ms "$(bench_value scan_ms "$out")" \
  "$(bench_value find_ms "$out")" "find -name '*.dmp'" -
