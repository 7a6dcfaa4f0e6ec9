#!/usr/bin/env bash
# A complete update of about 100 MB of real files by the updater program, and
# tar -xjf of the same files: times, MB/s and their ratio (the goal is at
# most 1.05); a partial update made of patches of the same files; and what
# signed updates cost: the same complete update signed and applied by an
# updater with keys, against the unsigned one (goal at most 1.05), and the
# signature check alone as a share of the update (goal under 5 %).
set -euo pipefail
build=${1:-build/host}
here=$(dirname "$0")
# One run of the benchmarks (the workspace takes a while to build), read
# three times.
csv=$(mktemp)
replay=$(mktemp)
trap 'rm -f "$csv" "$replay"' EXIT
"$build/bench/update/update_bench" --benchmark_format=csv 2>/dev/null >"$csv"
printf '#!/bin/sh\ncat "%s"\n' "$csv" >"$replay"
chmod +x "$replay"
bash "$here/../time_ratio.sh" "$replay" BM_CompleteUpdate BM_TarExtract "complete update / tar -xjf" 1.05
bash "$here/../time_ratio.sh" "$replay" BM_SignedCompleteUpdate BM_CompleteUpdate \
  "signed / unsigned complete update" 1.05 | tail -n 1
bash "$here/../time_ratio.sh" "$replay" BM_VerifyArchive BM_CompleteUpdate \
  "signature check alone / complete update" 0.05 | tail -n 1
