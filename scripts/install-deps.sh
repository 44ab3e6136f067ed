#!/usr/bin/env bash
# Installs every Debian and npm package that building, testing, the demonstration
# and the benchmarks need. Safe to run again: it touches apt only when something
# is missing and npm only when a lock file changed. Run it as yourself: apt gets
# root through sudo, and the npm packages, installed beside the code that uses
# them, stay yours.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  # build
  cmake ninja-build g++ gcc clang libclang-rt-14-dev pkg-config
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the uploader
  libcurl4-openssl-dev libssl-dev libboost-dev
  # node for the uploader's test endpoint and the addon
  nodejs
  # the message-bus peer measured beside the router in the benchmarks
  dbus-daemon libdbus-1-dev
  # process tools the tests use
  procps
  # the Windows build: the MinGW-w64 cross compiler (posix thread model), its
  # tools (dlltool makes Tamsel's import library, objdump and nm read the module),
  # and Wine to run the Windows tests
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Some Node.js builds bring npm along, Debian's has it as a package of its own: it
# is asked for only when the installed Node.js came without it. The package lists
# may not have been fetched yet on a fresh machine.
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing npm"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi

# npm packages live beside the code that uses them, each folder with its own lock file.
for dir in uploader/tests/endpoint addon; do
  pkg="$top/$dir/package.json"
  [ -f "$pkg" ] || continue
  stamp="$top/$dir/node_modules/.install-stamp"
  if [ -f "$stamp" ] && [ "$stamp" -nt "$pkg" ] &&
     { [ ! -f "$top/$dir/package-lock.json" ] || [ "$stamp" -nt "$top/$dir/package-lock.json" ]; }; then
    continue
  fi
  echo "install-deps: npm packages in $dir"
  if [ -f "$top/$dir/package-lock.json" ]; then
    (cd "$top/$dir" && npm ci --no-audit --no-fund --loglevel=error)
  else
    (cd "$top/$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
  touch "$stamp"
done
