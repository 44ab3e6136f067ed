# Sourced by the benchmarks' run.sh scripts: the result line that
# bench/run-all.sh gathers (its format is described at the top of run-all.sh).
#
#   bench_result MEASURE UNIT OURS PEER PEER_NAME GOAL
#   bench_value KEY FILE      the value of the first "KEY=value" line of FILE

bench_result() {
  printf 'BENCH\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6"
}

bench_value() {
  sed -n "s/^$1=//p" "$2" | head -n1
}
