#!/usr/bin/env bash
# Runs every benchmark of the project with its peers, several times over, and
# prints one table: measure, ours, peer, ratio, goal, met or not.
#
#   bench/run-all.sh [--runs=N]        (default 3; RUNS=N does the same)
#
# It builds the default preset first, then runs each bench/*/run.sh N times one
# after another (a benchmark is a folder under bench/ with a run.sh). Everything
# a run prints is kept in a scratch folder, named at the end; the table gives,
# per measure, the median of ours, of the peer and of the ratio over the runs.
# Ratios are taken run by run, so ours and its peer always come from the same
# run, and goals are judged on the medians.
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
for arg in "$@"; do
  case $arg in
    --runs=*) runs=${arg#--runs=} ;;
    *) echo "usage: bench/run-all.sh [--runs=N]" >&2; exit 2 ;;
  esac
done

logs=$(mktemp -d /tmp/bench-all-XXXXXX)
echo "== building (default preset)"
(cd "$top" && cmake --preset default >"$logs/build.txt" 2>&1 &&
  cmake --build --preset default -j6 >>"$logs/build.txt" 2>&1) ||
  { echo "the build failed, see $logs/build.txt" >&2; exit 1; }

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
for script in "$top"/bench/*/run.sh; do
  name=$(basename "$(dirname "$script")")
  for run in $(seq 1 "$runs"); do
    log="$logs/$name-$run.txt"
    printf '== %s, run %d of %d\n' "$name" "$run" "$runs"
    if ! (cd "$top" && bash "$script") >"$log" 2>&1; then
      echo "   failed, see $log"
      failed=$((failed + 1))
    fi
    # Each line gets its benchmark and run in front.
    grep -a $'^BENCH\t' "$log" | sed "s/^BENCH/$name\t$run/" >>"$logs/results.tsv"
  done
done
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo

touch "$logs/results.tsv"
awk -F'\t' '
  function median(list,    n, values, i, j, t) {
    n = split(list, values, " ")
    if (n == 0) return ""
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (values[j] + 0 < values[i] + 0) { t = values[i]; values[i] = values[j]; values[j] = t }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  function number(v) {
    if (v == "") return "-"
    if (v + 0 >= 1000) return sprintf("%.0f", v)
    if (v + 0 >= 10) return sprintf("%.1f", v)
    return sprintf("%.2f", v)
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
      peerText = p == "" ? "-" : number(p) " " unit[key] " (" peerName[key] ")"
      printf "| %s | %s | %s %s | %s | %s | %s | %s |\n", bench[key], measure[key], number(o),
             unit[key], peerText, r == "" ? "-" : sprintf("%.2f", r), goal[key],
             judged(goal[key], o, r)
    }
  }' "$logs/results.tsv"

echo
echo "medians of $runs run(s); every run's output is in $logs"
[ "$failed" -eq 0 ] || echo "$failed run(s) failed"
exit "$failed"
