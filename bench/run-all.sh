#!/usr/bin/env bash
# Runs every benchmark of the project with its peers, several times over, and
# prints one table: measure, ours, peer, ratio, goal, met or not.
#
#   bench/run-all.sh [--runs=N] [--busy] [NAME...]    (default 3 runs; RUNS=N does the same)
#
# --busy runs the table with every processor busy: one plain busy loop per
# processor (nproc of them, each a shell loop of no work) starts after the
# build and runs until the table's runs are done. The loops are bounded in time
# (BUSY_LIMIT seconds, default 3600) and ended with the script, also when it is
# interrupted; the lines of the table say so.
#
# It builds the default preset first, then runs each bench/*/run.sh N times one
# after another (a benchmark is a folder under bench/ with a run.sh; NAMEs pick
# some of them). Everything a run prints is kept in a scratch folder, named at
# the end; the table gives, per measure, the median of ours, of the peer and of
# the ratio over the runs, each with its range (lowest-highest) when the runs
# differ. Ratios are taken run by run, so ours and its peer always come from the
# same run, and goals are judged on the medians. A measure that some runs did
# not give says in how many it was given.
#
# Result lines. A run.sh shows whatever it likes, and adds one line per
# measure, anywhere in its standard output, of seven fields separated by tabs:
#
#   BENCH <measure> <unit> <ours> <peer> <peer's name> <goal>
#
#   measure      what is measured, unique within that run.sh (no tabs)
#   unit         of ours and of the peer ("us", "msg/s", "GB/s", ...)
#   ours, peer   plain decimal numbers; peer "-" when the measure has none
#   peer's name  what the peer is ("dbus-daemon", "memcpy", ...), "-" for none
#   goal         ratio<=X or ratio>=X, with ratio = ours / peer; ours<=X or
#                ours>=X; or "-" when the measure has no goal
#
# bench/result_line.sh has a shell function that prints it. A benchmark added
# later takes part by printing such lines.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
busy=
names=()
for arg in "$@"; do
  case $arg in
    --runs=*) runs=${arg#--runs=} ;;
    --busy) busy=yes ;;
    -*) echo "usage: bench/run-all.sh [--runs=N] [--busy] [NAME...]" >&2; exit 2 ;;
    *)
      [ -f "$top/bench/$arg/run.sh" ] || { echo "no benchmark bench/$arg/run.sh" >&2; exit 2; }
      names+=("$arg")
      ;;
  esac
done
scripts=()
if [ ${#names[@]} -eq 0 ]; then
  scripts=("$top"/bench/*/run.sh)
else
  for name in "${names[@]}"; do scripts+=("$top/bench/$name/run.sh"); done
fi
began=$(date +%s)

logs=$(mktemp -d /tmp/bench-all-XXXXXX)
echo "== building (default preset)"
(cd "$top" && cmake --preset default >"$logs/build.txt" 2>&1 &&
  cmake --build --preset default -j6 >>"$logs/build.txt" 2>&1) ||
  { echo "the build failed, see $logs/build.txt" >&2; exit 1; }

# The busy loops: one per processor, in this script's session (so that the
# scheduler weighs them task by task against the benchmarks' processes, as
# loops started beside them from one shell would be), each bounded by
# `timeout` should the trap below never run (the script killed outright);
# `timeout` passes the end on to its loop.
busy_pids=()
end_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null; done
  busy_pids=()
}
# A benchmark runs in the background while the script waits for it, so that an
# interruption reaches the trap at once rather than after the benchmark; the
# benchmark is asked to end too (its own runs are bounded in time).
bench_pid=
interrupted() {
  [ -z "$bench_pid" ] || kill "$bench_pid" 2>/dev/null
  end_busy
  exit 130
}
trap end_busy EXIT
trap interrupted INT TERM HUP
conditions="nothing else started by this script"
if [ -n "$busy" ]; then
  busy_limit=${BUSY_LIMIT:-3600}
  for _ in $(seq 1 "$(nproc)"); do
    timeout "$busy_limit" sh -c 'while :; do :; done' &
    busy_pids+=("$!")
  done
  conditions="every processor busy: ${#busy_pids[@]} busy loops beside the benchmarks (at most ${busy_limit} s)"
fi

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== load: $conditions"
failed=0
for script in "${scripts[@]}"; do
  name=$(basename "$(dirname "$script")")
  for run in $(seq 1 "$runs"); do
    log="$logs/$name-$run.txt"
    printf '== %s, run %d of %d, load average %s\n' "$name" "$run" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
    (cd "$top" && exec bash "$script") >"$log" 2>&1 &
    bench_pid=$!
    if ! wait "$bench_pid"; then
      echo "   failed, see $log"
      failed=$((failed + 1))
    fi
    bench_pid=
    printf '   ended, load average %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
    # Each line gets its benchmark and run in front.
    grep -a $'^BENCH\t' "$log" | sed "s/^BENCH/$name\t$run/" >>"$logs/results.tsv"
  done
done
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
end_busy
echo

touch "$logs/results.tsv"
awk -F'\t' '
  # Sorts the numbers of list into values[1..n]; returns n.
  function sorted(list, values,    n, i, j, t) {
    n = split(list, values, " ")
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (values[j] + 0 < values[i] + 0) { t = values[i]; values[i] = values[j]; values[j] = t }
    return n
  }
  function median(list,    n, values) {
    n = sorted(list, values)
    if (n == 0) return ""
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  function number(v) {
    if (v == "") return "-"
    if (v + 0 >= 1000) return sprintf("%.0f", v)
    if (v + 0 >= 10) return sprintf("%.1f", v)
    return sprintf("%.2f", v)
  }
  # The lowest and highest of list, when they differ in print; and in how many
  # runs it was given, when fewer than all.
  function spread(list, format,    n, values, low, high, text) {
    n = sorted(list, values)
    if (n == 0) return ""
    low = format == "ratio" ? sprintf("%.2f", values[1]) : number(values[1])
    high = format == "ratio" ? sprintf("%.2f", values[n]) : number(values[n])
    text = low == high ? "" : low "-" high
    if (n < runs) text = text (text == "" ? "" : ", ") n " of " runs " runs"
    return text == "" ? "" : " (" text ")"
  }
  function judged(goal, ours, ratio,    what, bound) {
    if (goal == "-" || goal == "") return "-"
    what = goal; sub(/[<>]=.*/, "", what)
    bound = goal; sub(/^[a-z]*[<>]=/, "", bound)
    value = what == "ratio" ? ratio : ours
    if (value == "") return "-"
    if (goal ~ /<=/) return value + 0 <= bound + 0 ? "met" : "not met"
    return value + 0 >= bound + 0 ? "met" : "not met"
  }
  NF >= 8 {
    key = $1 SUBSEP $3
    if (!(key in seen)) { seen[key] = 1; order[++count] = key; bench[key] = $1; measure[key] = $3 }
    unit[key] = $4; peerName[key] = $7; goal[key] = $8
    if ($5 != "-" && $5 != "") ours[key] = ours[key] " " $5
    if ($6 != "-" && $6 != "") {
      peer[key] = peer[key] " " $6
      if ($5 != "-" && $5 != "" && $6 + 0 != 0) ratios[key] = ratios[key] " " ($5 / $6)
    }
  }
  END {
    print "| benchmark | measure | ours | peer | ratio | goal | met |"
    print "|---|---|---|---|---|---|---|"
    for (i = 1; i <= count; i++) {
      key = order[i]
      o = median(ours[key]); p = median(peer[key]); r = median(ratios[key])
      oursText = o == "" ? "-" : number(o) " " unit[key] spread(ours[key])
      peerText = p == "" ? "-" : peerName[key] ": " number(p) " " unit[key] spread(peer[key])
      ratioText = r == "" ? "-" : sprintf("%.2f", r) spread(ratios[key], "ratio")
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", bench[key], measure[key], oursText,
             peerText, ratioText, goal[key], judged(goal[key], o, r)
    }
  }' runs="$runs" "$logs/results.tsv"

echo
echo "medians (lowest-highest) of $runs run(s), $(( ($(date +%s) - began + 30) / 60 )) min in all; load: $conditions"
echo "every run's output is in $logs"
[ "$failed" -eq 0 ] || echo "$failed run(s) failed"
exit "$failed"
