#!/usr/bin/env bash
# A complete update of about 100 MB of real files by the updater program, and
# tar -xjf of the same files: times, MB/s and their ratio (the goal is at
# most 1.05); and a partial update made of patches of the same files.
set -euo pipefail
build=${1:-build/host}
bin=$build/bench/update/update_bench
csv=$("$bin" --benchmark_format=csv 2>/dev/null | grep '^"BM_')
echo "$csv" | awk -F, '
  { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name); t[name] = $3; mbs = $6 / 1e6
    printf "%-18s %10.1f ms  %8.1f MB/s\n", name, $3, mbs }
  END { if (t["BM_TarExtract"] > 0)
          printf "complete update / tar -xjf time ratio: %.3f (goal <= 1.05)\n", t["BM_CompleteUpdate"] / t["BM_TarExtract"] }'
