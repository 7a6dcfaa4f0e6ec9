#!/usr/bin/env bash
# Extraction of a large item: MB/s of ArchiveReader and of `bzip2 -dc` on the
# same stream, and the time ratio (the goal is at most 1.05).
set -euo pipefail
build=${1:-build/host}
bin=$build/bench/archive/archive_bench
csv=$("$bin" --benchmark_format=csv 2>/dev/null | grep '^"BM_')
echo "$csv" | awk -F, '
  { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name); t[name] = $3; mbs = $6 / 1e6
    printf "%-18s %10.1f ms  %8.1f MB/s\n", name, $3, mbs }
  END { if (t["BM_Bzip2Command"] > 0)
          printf "extract / bzip2 -dc time ratio: %.3f (goal <= 1.05)\n", t["BM_ExtractItem"] / t["BM_Bzip2Command"] }'
