#!/usr/bin/env bash
# Patch application on a 16 MiB old/new pair: MB/s of the updater's own
# application and of `bspatch` on a bsdiff patch of the same pair, and the
# time ratio (the goal is at most 1.0).
set -euo pipefail
build=${1:-build/host}
bin=$build/bench/patch/patch_bench
csv=$("$bin" --benchmark_format=csv 2>/dev/null | grep '^"BM_')
echo "$csv" | awk -F, '
  { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name); t[name] = $3; mbs = $6 / 1e6
    printf "%-18s %10.1f ms  %8.1f MB/s\n", name, $3, mbs }
  END { if (t["BM_BspatchCommand"] > 0)
          printf "apply / bspatch time ratio: %.3f (goal <= 1.0)\n", t["BM_ApplyPatch"] / t["BM_BspatchCommand"] }'
