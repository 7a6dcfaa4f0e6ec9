#!/usr/bin/env bash
# Patch generation on a real pair of binaries: obdiff against bsdiff, with the
# goals of the table (patch size after bzip2 at most bsdiff's, time at most
# half of bsdiff's, memory at most bsdiff's). The pair defaults to two builds
# of one program family found on the machine; set ORR_BENCH_OLD/NEW to choose.
set -euo pipefail
build=${1:-build/host}
bin=$build/bench/tools/obdiff_bench
export ORR_BENCH_OLD=${ORR_BENCH_OLD:-/usr/bin/ctest}
export ORR_BENCH_NEW=${ORR_BENCH_NEW:-/usr/bin/cpack}
echo "old: $ORR_BENCH_OLD ($(stat -c %s "$ORR_BENCH_OLD") bytes)"
echo "new: $ORR_BENCH_NEW ($(stat -c %s "$ORR_BENCH_NEW") bytes)"
"$bin" --benchmark_format=csv 2>/dev/null | awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  /^"obdiff_bench/ {
    name = $1; gsub(/"/, "", name); sub(/obdiff_bench\//, "", name); sub(/\/.*/, "", name)
    t[name] = $3; s[name] = $col["\"patch_bz2_bytes\""]; m[name] = $col["\"max_rss_kb\""]
    printf "%-7s %8.2f s  %10d bytes after bzip2  %8d KiB peak\n", name, $3, s[name], m[name] }
  END { if (t["bsdiff"] > 0)
          printf "obdiff/bsdiff: time %.2f (goal <= 0.5), size %.3f (goal <= 1), memory %.2f (goal <= 1)\n",
                 t["obdiff"] / t["bsdiff"], s["obdiff"] / s["bsdiff"], m["obdiff"] / m["bsdiff"] }'
