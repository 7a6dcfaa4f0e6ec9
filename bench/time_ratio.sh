#!/usr/bin/env bash
# Runs a benchmark program and prints each case's time and MB/s, then the
# time ratio of our case to the reference case with its goal.
# Usage: time_ratio.sh PROGRAM OURS REFERENCE LABEL GOAL
set -euo pipefail
program=$1 ours=$2 reference=$3 label=$4 goal=$5
"$program" --benchmark_format=csv 2>/dev/null | grep '^"BM_' | awk -F, \
  -v ours="$ours" -v reference="$reference" -v label="$label" -v goal="$goal" '
  { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name); t[name] = $3; mbs = $6 / 1e6
    printf "%-18s %10.1f ms  %8.1f MB/s\n", name, $3, mbs }
  END { if (t[reference] > 0)
          printf "%s time ratio: %.3f (goal <= %s)\n", label, t[ours] / t[reference], goal }'
