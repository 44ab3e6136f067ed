#!/usr/bin/env bash
# A demonstration of the system on this machine, in two acts:
#
#  1. Message routing: a router and three suite processes in four processes of
#     their own register, list each other, send, route and broadcast messages;
#     then the router is killed, the participants notice, elect the earliest
#     registered of them as successor, which starts a new router, and the others
#     come back to it.
#  2. Crash-dump upload: Cindral uploads the dumps of a folder to a local object
#     store (a stand-in for the real endpoint, on 127.0.0.1), deletes them and
#     keeps its ledger; an upload that fails is recorded and retried in the next
#     run under the same object name.
#
# Everything runs in a scratch folder and an object namespace of its own, which
# are removed at the end. Installs what is missing and builds first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target participant cindral >/dev/null

build=$top/build/default
work=$(mktemp -d /tmp/brannock-demo-XXXXXX)
export PLATFORM_OBJECT_DIR=$work/objects
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${DEMO_KEEP:-}" ] && trap - EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# --- participants ---------------------------------------------------------
# Each participant reads commands from a fifo and writes its events to a file.
declare -A fd_of pid_of
start() {
  local name=$1
  mkfifo "$work/$name.in"
  (cd "$work" && exec "$build/processcom/tests/participant" <"$work/$name.in" >"$work/$name.out" 2>&1) &
  pid_of[$name]=$!
  pids+=("$!")
  exec {fd}>"$work/$name.in"
  fd_of[$name]=$fd
}
tell() { echo "$2" >&"${fd_of[$1]}"; }
# Waits until a participant printed a line matching a pattern (at most 30 s).
await() {
  local name=$1 pattern=$2
  for _ in $(seq 300); do
    grep -qE "$pattern" "$work/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: $name never printed /$pattern/" >&2
  return 1
}
show() { grep -E "$2" "$work/$1.out" | grep -v '^LOG' | sed "s/^/  $1: /" || true; }

say "Act 1: message routing between processes"
start router
tell router router
await router '^READY'
echo "  the router serves (pid ${pid_of[router]})"

for name in editor viewer sync; do
  start "$name"
  tell "$name" "client $name 1048576"
  await "$name" '^OK client'
  sleep 1.1  # registration times are in whole seconds: keep the order of arrival
done
for name in editor viewer sync; do
  tell "$name" list
  await "$name" '^LIST'
  show "$name" '^LIST'
done

say "editor sends to viewer directly, routes to sync through the router, and broadcasts"
# A mailbox holds one message at a time and refuses the next until its owner has
# read it, so each message is awaited before the next goes out.
tell editor "send viewer hello-viewer"
await viewer 'hello-viewer'
tell editor "route sync hello-through-the-router"
await sync 'hello-through-the-router'
tell editor "broadcast hello-everybody"
await viewer 'hello-everybody'
await sync 'hello-everybody'
show viewer '^MSG'
show sync '^MSG'

say "sync hands a message to the router itself"
tell sync "tocecp open-the-dashboard"
await router 'ROUTER-MSG.*open-the-dashboard'
show router '^ROUTER-MSG'

say "The router is killed; the participants notice and elect a successor"
kill -9 "${pid_of[router]}"
wait "${pid_of[router]}" 2>/dev/null || true
echo "  router killed"
for name in editor viewer sync; do
  await "$name" 'MonitorServerThread the server out line'
  echo "  $name: lost the router"
done
# The elected participant (the one registered first) runs the successor
# callbacks in every pass that finds the router gone; this one now starts a new
# router in its own process.
tell editor "elect-callbacks cecp=false newserver=start-router"
await editor 'NEW-SERVER-STARTED'
echo "  editor was elected and started a new router in its own process"
await editor 'PROCESS_COM_REG .*viewer'
await editor 'PROCESS_COM_REG .*sync'
echo "  viewer and sync registered with the new router"
tell viewer "route sync still-talking-after-the-takeover"
await sync 'still-talking-after-the-takeover'
show sync 'still-talking'

say "Act 2: crash-dump upload"
store=$work/store
dumps=$work/dumps
mkdir -p "$store" "$dumps/app" "$dumps/old"
node_bin=$(command -v node)
mkfifo "$work/endpoint.in"
"$node_bin" uploader/tests/endpoint/server.js --key-id DEMOKEY --secret DEMOSECRET --store "$store" \
  <"$work/endpoint.in" >"$work/endpoint.out" 2>&1 &
pids+=("$!")
exec {endpoint_fd}>"$work/endpoint.in"
for _ in $(seq 300); do grep -q '^PORT' "$work/endpoint.out" && break; sleep 0.1; done
port=$(awk '/^PORT/ {print $2}' "$work/endpoint.out")
echo "  local object store listening on 127.0.0.1:$port"

now=$(date +%s)
printf '<?xml version="1.0" encoding="utf-8"?>\n<version ver="4.2.0" time="%s"/>\n' "$now" >"$work/ver.qmr"
echo "crash one" >"$dumps/app/crash_1.dmp"
echo "crash two" >"$dumps/app/crash_2.dmp"
echo "from an older build" >"$dumps/old/stale.dmp"
touch -d "@$((now - 3600))" "$dumps/old/stale.dmp"
args=(dmp_dir="$dumps" ver_path="$work/ver.qmr" oss_ep="127.0.0.1:$port" oss_aki=DEMOKEY oss_aks=DEMOSECRET)

echo "  first run: the stale dump is older than the installed build and is dropped"
(cd "$work" && "$build/uploader/cindral" "${args[@]}") | sed 's/^/  | /'
echo "  ledger:"; sed 's/^/    /' "$dumps/recuuid"
echo "  stored objects:"; (cd "$store" && find . -type f ! -name requests.jsonl | sed 's/^/    /')

echo "crash three" >"$dumps/app/crash_3.dmp"
echo "fail500 12" >&"$endpoint_fd"
for _ in $(seq 100); do grep -q '^OK' "$work/endpoint.out" && break; sleep 0.1; done
echo "  second run: the store answers 500 to every try"
(cd "$work" && "$build/uploader/cindral" "${args[@]}") | sed 's/^/  | /'
echo "  ledger:"; sed 's/^/    /' "$dumps/recuuid"
echo "  third run: the store is back; the failed dump goes up under its recorded UUID"
(cd "$work" && "$build/uploader/cindral" "${args[@]}") | sed 's/^/  | /'
echo "  ledger:"; sed 's/^/    /' "$dumps/recuuid"
echo "  stored objects:"; (cd "$store" && find . -type f ! -name requests.jsonl | sort | sed 's/^/    /')

say "Done"
