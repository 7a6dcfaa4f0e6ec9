#!/usr/bin/env bash
# Patch application on a 16 MiB old/new pair: MB/s of the updater's own
# application and of `bspatch` on a bsdiff patch of the same pair, and the
# time ratio (the goal is at most 1.0).
set -euo pipefail
build=${1:-build/host}
bash "$(dirname "$0")/../time_ratio.sh" "$build/bench/patch/patch_bench" \
  BM_ApplyPatch BM_BspatchCommand "apply / bspatch" 1.0
