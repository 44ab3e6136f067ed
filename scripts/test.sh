#!/usr/bin/env bash
# The one test command: installs what is missing, then configures, builds and
# runs every test under the default (GCC, RelWithDebInfo), asan (Clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, plus the fuzz targets),
# tsan (Clang with ThreadSanitizer: the platform, processcom and router builds
# and the processcom and router tests) and windows (MinGW-w64 cross build,
# tests under Wine) presets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan windows)

for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  [ "$preset" != windows ] || bash scripts/wine-prefix.sh
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
