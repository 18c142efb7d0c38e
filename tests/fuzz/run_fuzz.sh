#!/bin/sh
# run_fuzz.sh EXE WORKDIR SEEDDIR SECONDS [libFuzzer flags]
# A bounded fuzzing run: new inputs go to WORKDIR (kept between runs, never to the seeds in the
# source tree), a crashing input to WORKDIR/crash-*. Prints the executions it made.
set -eu
exe=$1 work=$2 seeds=$3 seconds=$4
shift 4
mkdir -p "$work/corpus"
status=0
"$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  echo "fuzzing failed with status $status; the input is in $work/" >&2
fi
exit "$status"
