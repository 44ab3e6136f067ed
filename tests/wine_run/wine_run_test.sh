#!/usr/bin/env bash
# How scripts/wine-run.sh decides to start a program again: only a run that
# wrote nothing and ended with status 1 (a start that Wine lost) is started
# again, at most 5 times in all, each time with a line on standard error; a
# program that ran and failed runs once and its failure stands.
# Arguments: the emulator script and the stand-in program.
set -uo pipefail
runner=$1
stand_in=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=${WINEPREFIX:?the windows preset sets it}

passed=0
failed=0
# mode | status expected | starts expected | restart lines expected | output expected
cases=(
  "lost:1|0|2|1|ran"
  "lost:4|0|5|4|ran"
  "lost:9|1|5|4|"
  "fails|1|1|0|ran and failed"
  "errfails|1|1|0|ran and failed"
  "silent:3|3|1|0|"
  "silent:0|0|1|0|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r mode status starts restarts output <<<"$c"
  starts_file="$work/$RANDOM$RANDOM"
  # The stand-in writes its CRLF lines; the file name is given as Wine sees it.
  "$runner" "$stand_in" "Z:${starts_file//\//\\}" "$mode" >"$work/out" 2>"$work/err"
  got_status=$?
  got_starts=$(wc -l <"$starts_file" 2>/dev/null || echo 0)
  got_restarts=$(grep -c '^wine-run: .* wrote nothing and ended with status 1: Wine lost its start; starting it again ([2-5] of 5)$' "$work/err")
  got_output=$(cat "$work/out" "$work/err" | grep -v '^wine-run: ' | tr -d '\r')
  if [ "$got_status" = "$status" ] && [ "$got_starts" -eq "$starts" ] &&
     [ "$got_restarts" -eq "$restarts" ] && [ "$got_output" = "$output" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED $mode: status $got_status (want $status), starts $got_starts (want $starts)," \
      "restart lines $got_restarts (want $restarts), output '$got_output' (want '$output')"
    sed 's/^/  stderr: /' "$work/err"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
