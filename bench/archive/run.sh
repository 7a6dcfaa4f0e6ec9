#!/usr/bin/env bash
# Extraction of a large item: MB/s of ArchiveReader and of `bzip2 -dc` on the
# same stream, and the time ratio (the goal is at most 1.05).
set -euo pipefail
build=${1:-build/host}
bash "$(dirname "$0")/../time_ratio.sh" "$build/bench/archive/archive_bench" \
  BM_ExtractItem BM_Bzip2Command "extract / bzip2 -dc" 1.05
