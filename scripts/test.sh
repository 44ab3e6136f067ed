#!/usr/bin/env bash
# The one test command: installs what is missing, then configures, builds and
# runs every test under the default (GCC, RelWithDebInfo) and asan (Clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, plus the fuzz targets) presets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan)

for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
