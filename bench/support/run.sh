#!/usr/bin/env bash
# SHA-1 MB/s against coreutils sha1sum on the same 64 MiB (goal: ratio >= 1.0),
# HashBytes bytes per cycle (CPU time at the nominal clock), and each LZ4 entry
# point against liblz4 called directly, in CPU time (goal: no measurable
# overhead, ratio ~1.00).
set -euo pipefail
build=${1:-build/host}
bin=$build/bench/support/support_bench
context=$(mktemp)
trap 'rm -f "$context"' EXIT
csv=$("$bin" --benchmark_format=csv 2>"$context" | grep '^"BM_')
# "Run on (2 X 2096 MHz CPU s)"
mhz=$(sed -n 's/.* X \([0-9.]*\) MHz.*/\1/p' "$context" | head -1)
echo "$csv" | awk -F, -v mhz="${mhz:-0}" '
  { name = $1; gsub(/"/, "", name); sub(/\/min_time.*/, "", name); sub(/\/real_time/, "", name)
    cpu[name] = $4; mbs[name] = $6 / 1e6
    line = sprintf("%-32s %12.3f %-2s real %12.3f %-2s CPU %10.1f MB/s", name, $3, $5, $4, $5, $6 / 1e6)
    if (name ~ /HashBytes/ && mhz > 0) line = line sprintf("  %.2f bytes/cycle", $6 / (mhz * 1e6))
    print line }
  END {
    if (mbs["BM_Sha1sumCommand"] > 0)
      printf "\nSHA1Sum / sha1sum speed ratio: %.2f (goal >= 1.0)\n", mbs["BM_SHA1Sum"] / mbs["BM_Sha1sumCommand"]
    split("BM_LZ4Compress BM_LZ4CompressLimitedOutput BM_LZ4DecompressSafe BM_LZ4DecompressFast", lz, " ")
    for (i = 1; i <= 4; ++i)
      if (cpu[lz[i] "/1"] > 0)
        printf "%s entry point / liblz4 CPU time ratio: %.3f (goal ~1.00)\n", lz[i], cpu[lz[i] "/0"] / cpu[lz[i] "/1"] }'
