#!/usr/bin/env bash
# Builds and runs the upload benchmark: 200 dumps of 1 MiB uploaded to the local
# endpoint by Cindral's OSS client and by the ali-oss client, side by side.
# Extra arguments go to the benchmark (--files N, --size BYTES).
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
"$build/bench/upload/upload_bench" "$@"
