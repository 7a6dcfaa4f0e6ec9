#!/usr/bin/env bash
# A complete update of about 100 MB of real files by the updater program, and
# tar -xjf of the same files: times, MB/s and their ratio (the goal is at
# most 1.05); and a partial update made of patches of the same files.
set -euo pipefail
build=${1:-build/host}
bash "$(dirname "$0")/../time_ratio.sh" "$build/bench/update/update_bench" \
  BM_CompleteUpdate BM_TarExtract "complete update / tar -xjf" 1.05
