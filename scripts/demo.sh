#!/usr/bin/env bash
# A demonstration of the whole system on this machine, as it runs for real:
#
#  1. The desktop side: a Node host loads Tamsel, opens the server end of the
#     shared-memory channel and starts Brannock as its child. Three suite
#     processes register with Brannock and send each other messages (directly,
#     routed through Brannock, broadcast); their requests for the desktop client
#     reach the JavaScript side as CECP packet texts, and its answer reaches them.
#  2. Succession: Brannock is killed; the participants notice, elect the one that
#     registered first, which starts a router of its own; the desktop side starts
#     Brannock again, which finds that router and serves only as the CECP client
#     until that router goes, and then takes the router role back.
#  3. Crash-dump upload: Cindral uploads the dumps of a folder to a local object
#     store (a stand-in for the real endpoint, on 127.0.0.1), deletes them and
#     keeps its ledger; an upload that fails is recorded and retried in the next
#     run under the same object name.
#
# Every line says which process saw what. Everything runs in a scratch folder and
# an object namespace of its own, removed at the end (DEMO_KEEP=1 keeps them).
# Installs what is missing and builds first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
build=$top/build/default
work=$(mktemp -d /tmp/brannock-demo-XXXXXX)
# The build's output stays where the build is: the scratch folder goes at the end.
build_log=$top/build/demo-build.log
mkdir -p "$top/build"
echo "building (output in $build_log) ..."
# Besides what runs here, the libraries, so that `cmake --install build/default`
# finds everything it installs.
if ! { cmake --preset default &&
       cmake --build --preset default \
         --target participant cindral brannock Tamsel processcom processcom_archive; } \
    >"$build_log" 2>&1; then
  echo "demo: the build failed:" >&2
  cat "$build_log" >&2
  rm -rf "$work"
  exit 1
fi

export PLATFORM_OBJECT_DIR=$work/objects
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
if [ -n "${DEMO_KEEP:-}" ]; then
  trap - EXIT
  echo "keeping $work"
fi

# Headings in bold on a terminal; plain text in a file or a pipe.
bold='' plain=''
if [ -t 1 ]; then
  bold=$'\033[1m' plain=$'\033[0m'
fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '   ... %s\n' "$*"; }

# --- the processes -----------------------------------------------------------
# Each process reads commands from a fifo and writes its events to a file.
declare -A fd_of pid_of seen_of
spawn() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  (cd "$work" && exec "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err") &
  pid_of[$name]=$!
  pids+=("$!")
  exec {fd}>"$work/$name.in"
  fd_of[$name]=$fd
  seen_of[$name]=0
}
tell() { echo "$2" >&"${fd_of[$1]}"; }

# Waits until a file holds a line matching a pattern beyond what was shown of it
# so far (at most $3 seconds, 30 by default).
await_file() {
  local file=$1 pattern=$2 limit=${3:-30}
  for _ in $(seq $((limit * 10))); do
    grep -qaE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: $(basename "$file") never showed /$pattern/" >&2
  exit 1
}
await() { await_file "$work/$1.out" "$2" "${3:-30}"; }

# Prints the lines a process printed since the last call, as "<name> <- <from>: ..."
# and its own way of saying things; LOG lines of the library are left out.
shown() {
  local name=$1 file=$work/$1.out
  local total
  total=$(wc -l <"$file")
  tail -n +"$((seen_of[$name] + 1))" "$file" | head -n "$((total - seen_of[$name]))" |
    grep -av '^LOG' |
    awk -v me="$name" '
      /^MSG / { from = ($2 == "qmrplateform") ? "brannock" : $2
                payload = $0; for (i = 1; i <= 6; i++) sub(/^[^ ]* /, "", payload)
                printf "%-8s <- %s: %s\n", me, from, payload; next }
      /^ROUTER-MSG / { payload = $0; for (i = 1; i <= 6; i++) sub(/^[^ ]* /, "", payload)
                printf "%-8s <- %s (as the router): %s\n", me, $2, payload; next }
      /^LIST/ { sub(/^LIST ?/, ""); printf "%-8s : sees %s\n", me, $0; next }
      /^NEW-SERVER-STARTED/ { printf "%-8s : elected, started a router of its own\n", me; next }
      /^(OK|FAIL|READY|CECP-INIT|NEW-SERVER-INIT|BYE)/ { next }
      /^js / { print; next }
      me == "js" { next }
      { printf "%-8s : %s\n", me, $0 }' || true
  seen_of[$name]=$total
}

# Brannock's log (brannock.log in its working directory), the lines since the
# last call that match a pattern.
log_seen=0
brannock_log_skip() { log_seen=$(wc -l <"$work/brannock.log"); }
brannock_log() {
  local pattern=$1 file=$work/brannock.log total
  total=$(wc -l <"$file")
  tail -n +"$((log_seen + 1))" "$file" | head -n "$((total - log_seen))" |
    grep -aE "$pattern" | sed 's/^ *//; s/^/brannock : /' || true
  log_seen=$total
}

send_to_router() {  # participant, text: retried while the router's mailbox is full
  local name=$1 text=$2
  for _ in $(seq 100); do
    local before
    before=$(grep -ac '^\(OK\|FAIL\) tocecp' "$work/$name.out" || true)
    tell "$name" "tocecp $text"
    for _ in $(seq 100); do
      [ "$(grep -ac '^\(OK\|FAIL\) tocecp' "$work/$name.out" || true)" -gt "$before" ] && break
      sleep 0.05
    done
    tail -n 20 "$work/$name.out" | grep -a '^\(OK\|FAIL\) tocecp' | tail -n 1 | grep -q '^OK' && {
      printf '%-8s -> brannock: %s\n' "$name" "$text"
      return 0
    }
    sleep 0.05
  done
  echo "demo: the router never took $name's message" >&2
  exit 1
}

route_until() {  # sender, receiver, text: routed, tried again while the router does not take it
  local from=$1 to=$2 text=$3
  for _ in $(seq 100); do
    local before
    before=$(grep -ac '^\(OK\|FAIL\) route' "$work/$from.out" || true)
    tell "$from" "route $to $text"
    for _ in $(seq 100); do
      [ "$(grep -ac '^\(OK\|FAIL\) route' "$work/$from.out" || true)" -gt "$before" ] && break
      sleep 0.05
    done
    if tail -n 20 "$work/$from.out" | grep -a '^\(OK\|FAIL\) route' | tail -n 1 | grep -q '^OK'; then
      printf '%-8s -> router -> %s: %s\n' "$from" "$to" "$text"
      await "$to" "$text"
      return 0
    fi
    sleep 0.1
  done
  echo "demo: the router never took $from's message for $to" >&2
  exit 1
}

node_bin=$(command -v node)
say "Act 1: the desktop client starts Brannock"
spawn js "$node_bin" "$top/scripts/desktop_host.js" "$build/addon/Tamsel.node" "$build/router/brannock" "$work"
await js 'started brannock'
shown js
brannock_pid=$(grep -a 'started brannock' "$work/js.out" | tail -n 1 | sed 's/.*pid \([0-9]*\).*/\1/')
note "waiting for Brannock to open the channel and start its router"
await_file "$work/brannock.log" 'initNewServer (success|error)'
brannock_log 'compile time|startShareMemoryClient|initNewServer success|parent process'

say "Suite processes register with Brannock"
for name in editor viewer sync; do
  spawn "$name" "$build/processcom/tests/participant"
  tell "$name" "client $name 1048576"
  note "waiting for $name to register (a registration takes about 2 s)"
  await "$name" '^OK client'
  sleep 1.1  # registration times are in whole seconds: keep the order of arrival
done
# editor registered first; if the router goes, it is elected and starts a new one.
tell editor "elect-callbacks cecp=false newserver=start-router"
brannock_log 'PROCESS_COM_REG'
for name in editor viewer sync; do
  tell "$name" list
  await "$name" '^LIST'
  shown "$name"
done

say "Messages: direct, routed through Brannock, broadcast"
# A mailbox holds one message at a time and refuses the next until its owner has
# read it, so each message is awaited before the next goes out.
echo "editor   -> viewer: hello-viewer   (straight into viewer's mailbox)"
tell editor "send viewer hello-viewer"
await viewer 'hello-viewer'
shown viewer
brannock_log_skip
echo "editor   -> brannock -> sync: hello-through-the-router"
tell editor "route sync hello-through-the-router"
await sync 'hello-through-the-router'
brannock_log 'SendData to sync'
shown sync
echo "editor   -> everybody: hello-everybody"
tell editor "broadcast hello-everybody"
await viewer 'hello-everybody'
await sync 'hello-everybody'
shown viewer
shown sync

say "Requests for the desktop client become CECP packet texts"
send_to_router editor "TYPE_NAVIGATION https://example.test/home"
await js 'js  <- brannock: 1111 11223344 0 '
send_to_router viewer "HTTP_POST /api/session"
await js 'js  <- brannock: 1111 11223344 1 '
send_to_router sync "OpenPlugin:calendar"
await js 'js  <- brannock: 1111 11223344 2 '
send_to_router editor "restart_client"
await js 'js  <- brannock: 1111 11223344 3 '
shown js

say "The desktop client answers; the answer reaches every participant"
tell js "write 1111 44332211 0 11 0 2 ok"
for name in editor viewer sync; do await "$name" '44332211 0 11 0 2 ok'; done
shown js
for name in editor viewer sync; do shown "$name"; done

say "Act 2: Brannock is killed"
kill -9 "$brannock_pid"
await js 'ended by SIGKILL'
shown js
note "the participants watch Brannock's process and notice at once; editor, registered first, is elected"
await editor 'NEW-SERVER-STARTED' 40
shown editor
note "viewer and sync join editor's router by themselves"
route_until viewer sync still-talking
shown sync

say "The desktop client starts Brannock again"
tell js start-brannock
note "waiting for Brannock to probe for a router and open the channel"
await_file "$work/brannock.log" 'platform start cecp client success'
shown js
brannock_log 'AgentServer is online|start cecp client success'
note "Brannock serves only as the CECP client while editor's router serves"
send_to_router sync "TYPE_NAVIGATION https://example.test/settings"
await editor 'ROUTER-MSG .*settings'
shown editor
note "the desktop client's texts reach the participants all the same: Brannock knows them through editor's router"
tell js "write 1111 44332211 1 11 0 7 welcome"
for name in editor viewer sync; do await "$name" '44332211 1 11 0 7 welcome'; done
shown js
for name in editor viewer sync; do shown "$name"; done

say "editor ends; Brannock takes the router role back"
tell editor exit
await editor '^BYE'
echo "editor   : ended, and its router with it"
note "waiting for Brannock to notice (it looks every 2 s)"
await_file "$work/brannock.log" 'AgentServerOnline outline'
brannock_log 'AgentServerOnline outline|initNewServer success'
note "viewer and sync join Brannock's router by themselves"
route_until sync viewer back-with-brannock
brannock_log 'PROCESS_COM_REG'
shown viewer
send_to_router viewer "TYPE_NAVIGATION https://example.test/back"
await js 'js  <- brannock: 1111 11223344 0 11 65535 [0-9]* https://example.test/back'
shown js

say "Act 3: crash-dump upload"
store=$work/store
dumps=$work/dumps
mkdir -p "$store" "$dumps/app" "$dumps/old"
mkfifo "$work/endpoint.in"
"$node_bin" uploader/tests/endpoint/server.js --key-id DEMOKEY --secret DEMOSECRET --store "$store" \
  <"$work/endpoint.in" >"$work/endpoint.out" 2>&1 &
pids+=("$!")
exec {endpoint_fd}>"$work/endpoint.in"
await_file "$work/endpoint.out" '^PORT'
port=$(awk '/^PORT/ {print $2}' "$work/endpoint.out")
echo "  local object store listening on 127.0.0.1:$port"

now=$(date +%s)
printf '<?xml version="1.0" encoding="utf-8"?>\n<version ver="4.2.0" time="%s"/>\n' "$now" >"$work/ver.qmr"
echo "crash one" >"$dumps/app/crash_1.dmp"
echo "crash two" >"$dumps/app/crash_2.dmp"
echo "from an older build" >"$dumps/old/stale.dmp"
touch -d "@$((now - 3600))" "$dumps/old/stale.dmp"
args=(dmp_dir="$dumps" ver_path="$work/ver.qmr" oss_ep="127.0.0.1:$port" oss_aki=DEMOKEY oss_aks=DEMOSECRET)

journal=$store/requests.jsonl
# Runs Cindral with its output shown as it is; its exit code is kept in cindral_rc.
run_cindral() {
  cindral_rc=0
  (cd "$work" && "$build/uploader/cindral" "${args[@]}") >"$work/cindral.out" || cindral_rc=$?
  sed 's/^/  | /' "$work/cindral.out"
}
# The UUID that the ledger records for a dump, and its outcome.
ledger_uuid() { awk -v n="$1" 'NR % 3 == 1 { name = $0 } NR % 3 == 0 && name == n { print }' "$dumps/recuuid"; }
ledger_outcome() { awk -v n="$1" 'NR % 3 == 1 { name = $0 } NR % 3 == 2 && name == n { print }' "$dumps/recuuid"; }
# What the demonstration itself says about what it checked, as "  => ...";
# a check that fails ends it.
tell_checked() {
  local what=$1
  shift
  if "$@"; then
    echo "  => $what"
  else
    echo "demo: expected, but did not find: $what" >&2
    exit 1
  fi
}
stale_dropped() {
  [ ! -e "$dumps/old/stale.dmp" ] && ! grep -q '^stale.dmp$' "$dumps/recuuid" && ! grep -q 'stale' "$journal"
}

echo "  first run: the stale dump is older than the installed build and is dropped"
run_cindral
echo "  ledger:"; sed 's/^/    /' "$dumps/recuuid"
echo "  stored objects:"; (cd "$store" && find . -type f ! -name requests.jsonl | sed 's/^/    /')
tell_checked "old/stale.dmp, written an hour before the build time in ver.qmr, is deleted: it was never sent (no request for it reached the store) and the ledger has no record of it" stale_dropped

echo "crash three" >"$dumps/app/crash_3.dmp"
echo "fail500 12" >&"$endpoint_fd"
await_file "$work/endpoint.out" '^OK'
requests_before=$(wc -l <"$journal")
echo "  second run: the store answers 500 to every try"
run_cindral
echo "  ledger:"; sed 's/^/    /' "$dumps/recuuid"
failed_uuid=$(ledger_uuid crash_3.dmp)
refused=$(tail -n +"$((requests_before + 1))" "$journal" | grep 'crash_3-' | grep -c '"status":500' || true)
failed_run_recorded() {
  [ "$cindral_rc" -eq 0 ] && [ -e "$dumps/app/crash_3.dmp" ] && [ "$(ledger_outcome crash_3.dmp)" = fail ] &&
    [ -n "$failed_uuid" ] && [ "$refused" -gt 0 ] && ! find "$store" -name 'crash_3-*' | grep -q .
}
tell_checked "the store refused all $refused requests for crash_3.dmp (Cindral's three attempts, each with its client's own tries); the dump is still in app/, the ledger records it as fail under $failed_uuid, nothing of it is stored, and Cindral ended with exit code $cindral_rc all the same" failed_run_recorded

echo "  third run: the store is back; the failed dump goes up under its recorded UUID"
run_cindral
echo "  ledger:"; sed 's/^/    /' "$dumps/recuuid"
echo "  stored objects:"; (cd "$store" && find . -type f ! -name requests.jsonl | sort | sed 's/^/    /')
retried_under_same_name() {
  [ ! -e "$dumps/app/crash_3.dmp" ] && [ "$(ledger_outcome crash_3.dmp)" = success ] &&
    [ "$(ledger_uuid crash_3.dmp)" = "$failed_uuid" ] && [ -n "$(find "$store" -name "crash_3-4.2.0-$failed_uuid.dmp")" ]
}
tell_checked "crash_3.dmp is stored under the UUID of its failed run (crash_3-4.2.0-$failed_uuid.dmp), deleted, and recorded as success" retried_under_same_name

say "Done"
