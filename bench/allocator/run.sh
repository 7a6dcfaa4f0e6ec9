#!/usr/bin/env bash
# The allocation workloads under glibc's malloc, liborralloc.so and, where
# installed, mimalloc and tcmalloc: each workload in its own process, the
# allocators interleaved over three rounds, the median of each taken. Prints
# time and peak RSS as ratios to glibc (goals for liborralloc.so: time at
# most 1.0x glibc single-threaded, peak RSS at most 0.8x).
set -euo pipefail
build=${1:-build/host}
bin=$build/bench/allocator/allocator_bench
[ -x "$bin" ] || { echo "allocator_bench not built"; exit 0; }
libdir=/usr/lib/x86_64-linux-gnu
declare -A preload=([glibc]="" [orralloc]="$build/allocator/liborralloc.so")
order=(glibc orralloc)
for name in mimalloc:libmimalloc.so.2 tcmalloc:libtcmalloc_minimal.so.4; do
  if [ -e "$libdir/${name#*:}" ]; then
    preload[${name%%:*}]=$libdir/${name#*:}
    order+=("${name%%:*}")
  fi
done
benchmarks=(BM_SmallChurn BM_MixedSizes BM_ReallocGrowth BM_LargeAndHuge BM_ProducerConsumer)
results=$(mktemp)
trap 'rm -f "$results"' EXIT

for round in 1 2 3; do
  for bench in "${benchmarks[@]}"; do
    for allocator in "${order[@]}"; do
      LD_PRELOAD=${preload[$allocator]} "$bin" --benchmark_filter="^$bench(/|\$)" \
        --benchmark_min_time=0.3 --benchmark_format=csv 2>/dev/null |
        awk -F, -v a="$allocator" -v b="$bench" '
          NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
          { print a, b, $col["real_time"], $col["\"peak_rss_kib\""] }' >>"$results"
    done
  done
done

python3 - "$results" "${order[@]}" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
order = sys.argv[2:]
data = {}
for allocator, bench, time, rss in rows:
    data.setdefault((allocator, bench), []).append((float(time), float(rss)))
benches = list(dict.fromkeys(r[1] for r in rows))
print("%-22s" % "workload" + "".join("%22s" % a for a in order))
print("%-22s" % "" + "".join("%22s" % "time x   rss x" for a in order))
for b in benches:
    base_t = statistics.median(t for t, _ in data[("glibc", b)])
    base_r = statistics.median(r for _, r in data[("glibc", b)])
    cells = []
    for a in order:
        t = statistics.median(t for t, _ in data[(a, b)])
        r = statistics.median(r for _, r in data[(a, b)])
        cells.append("%13.2f %7.2f" % (t / base_t, r / base_r))
    print("%-22s" % b + "".join("%22s" % c for c in cells))
print("(time and peak RSS as ratios to glibc; below 1.00 is better)")
PY
