#!/usr/bin/env bash
# Long fuzzing run of the CECP packet parser.
#   scripts/fuzz-cecp.sh [SECONDS] [extra libFuzzer flags...]
# Builds the fuzzer with the asan preset (Clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in BUILD_DIR (default build/fuzz-cecp) and runs it for SECONDS (default 600) on all cores.
# New inputs are kept in BUILD_DIR/cecp_fuzz_corpus; crashes are written to BUILD_DIR.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS] [libFuzzer flags...]" >&2
  exit 2
fi
build=${BUILD_DIR:-$top/build/fuzz-cecp}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake --preset asan -B "$build" -DBRANNOCK_SUBSYSTEMS=router >/dev/null
cmake --build "$build" --target cecp_packet_fuzzer

corpus=$build/cecp_fuzz_corpus
mkdir -p "$corpus"
cd "$build"
exec "$build/router/tests/cecp_packet_fuzzer" \
  -max_total_time="$seconds" -fork="$jobs" -print_final_stats=1 \
  -dict="$top/router/tests/cecp_packet_fuzzer.dict" \
  -artifact_prefix="$build/" "$@" \
  "$corpus" "$top/router/tests/fuzz_corpus"
