#!/usr/bin/env bash
# Builds and runs the upload benchmark: 200 dumps of 1 MiB uploaded to the local
# endpoint by Cindral's OSS client and by the ali-oss client, side by side.
# Extra arguments go to the benchmark (--files N, --size BYTES). Ends with the
# result line that bench/run-all.sh gathers.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${UPLOAD_BENCH_BUILD_DIR:-$top/build/default}

if [ ! -d "$top/uploader/tests/endpoint/node_modules/ali-oss" ]; then
  echo "run.sh: ali-oss is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset default -S "$top" -B "$build"
fi
cmake --build "$build" --target upload_bench
. "$top/bench/result_line.sh"
out=$(mktemp /tmp/upload-bench-out-XXXXXX)
trap 'rm -f "$out"' EXIT
"$build/bench/upload/upload_bench" "$@" | tee "$out"
bench_result "200 uploads of 1 MiB, one after another" MiB/s \
  "$(bench_value cindral_mib_per_s "$out")" "$(bench_value ali_oss_mib_per_s "$out")" ali-oss -
