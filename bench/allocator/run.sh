#!/usr/bin/env bash
# The allocation workloads under glibc's malloc, liborralloc.so and, where
# installed, Debian's mimalloc and tcmalloc: each workload in its own process,
# the allocators interleaved over ROUNDS rounds (default 5), the median of
# each taken (ROUNDS, MIN_TIME seconds per case, BENCH_FILTER a regular
# expression over the case names; ORRALLOC_WITHOUT_FILL=1 adds a column for
# liborralloc.so without the fill of freed memory, ORRALLOC_WITHOUT_CHECKS=1
# one without its consistency stops, ORRALLOC_WITHOUT_BOTH=1 one without
# either, to show what each costs and what the two cost together).
# Prints time and peak RSS as ratios to glibc, the spread of
# liborralloc.so's per-round time ratio, the geometric means, and for the
# cases run on one and on two threads the work two threads do against one.
# The drift column gives glibc's slowest round over its fastest: on a shared
# machine the rounds' speed moves, and a row's ratios move with it.
# Goals for liborralloc.so: geometric-mean time at most 1.0x glibc,
# no workload above 1.5x, peak RSS geometric mean at most 0.8x, and two
# threads doing at least the work of one in the same time.
set -euo pipefail
build=${1:-build/host}
rounds=${ROUNDS:-5}
min_time=${MIN_TIME:-0.2}
filter=${BENCH_FILTER:-.}
bin=$build/bench/allocator/allocator_bench
[ -x "$bin" ] || { echo "allocator_bench not built"; exit 0; }
source "$(dirname "$0")/allocators.sh"
mapfile -t benchmarks < <("$bin" --benchmark_list_tests | grep -E -- "$filter")
results=$(mktemp)
trap 'rm -f "$results"' EXIT

for round in $(seq 1 "$rounds"); do
  for bench in "${benchmarks[@]}"; do
    pattern="^${bench}\$"
    for allocator in "${order[@]}"; do
      LD_PRELOAD=${preload[$allocator]} "$bin" --benchmark_filter="$pattern" \
        --benchmark_min_time="$min_time" --benchmark_format=csv 2>/dev/null |
        awk -F, -v a="$allocator" -v b="$bench" -v r="$round" '
          NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
          { print a, b, r, $col["real_time"], $col["\"peak_rss_kib\""] }' >>"$results"
    done
  done
done

python3 - "$results" "${order[@]}" <<'PY'
import math, statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
order = sys.argv[2:]
data = {}
for allocator, bench, rnd, time, rss in rows:
    data.setdefault((allocator, bench), {})[rnd] = (float(time), float(rss))
benches = list(dict.fromkeys(r[1] for r in rows))
def short(b):
    return b.replace("BM_", "").replace("/real_time", "").replace("/threads:", "/t")
width = max(len(short(b)) for b in benches) + 2
head = "%-*s" % (width, "workload") + "".join("%16s" % a for a in order) + "%18s" % "orralloc spread" + "%13s" % "glibc drift"
print(head)
print("%-*s" % (width, "") + "".join("%16s" % "time x  rss x" for a in order) + "%18s" % "time x min-max" +
      "%13s" % "max / min")
logs = {a: ([], []) for a in order}
for b in benches:
    base = data[("glibc", b)]
    base_t = statistics.median(t for t, _ in base.values())
    base_r = statistics.median(r for _, r in base.values())
    cells = []
    for a in order:
        runs = data[(a, b)]
        t = statistics.median(x for x, _ in runs.values()) / base_t
        r = statistics.median(x for _, x in runs.values()) / base_r
        logs[a][0].append(math.log(t))
        logs[a][1].append(math.log(r))
        cells.append("%9.2f %6.2f" % (t, r))
    per_round = [data[("orralloc", b)][k][0] / base[k][0] for k in data[("orralloc", b)] if k in base]
    spread = "%7.2f - %-6.2f" % (min(per_round), max(per_round))
    base_times = [t for t, _ in base.values()]
    drift = "%9.2f" % (max(base_times) / min(base_times))
    print("%-*s" % (width, short(b)) + "".join("%16s" % c for c in cells) + "%18s" % spread + "%13s" % drift)
print("%-*s" % (width, "geometric mean") + "".join(
    "%16s" % ("%9.2f %6.2f" % (math.exp(statistics.mean(logs[a][0])), math.exp(statistics.mean(logs[a][1]))))
    for a in order))
print("(time and peak RSS as ratios to glibc, medians of %d interleaved rounds; below 1.00 is better;" % len(
    {r[2] for r in rows}))
print(" spread: lowest and highest per-round time ratio of liborralloc.so against the same round's glibc;")
print(" glibc drift: glibc's slowest round over its fastest, which shows how much the machine itself moved)")

# Two threads against one: a /t2 case reports real time per iteration of
# both threads together, so one-thread time over two-thread time is the work
# two threads do in the time one does its own (goal: at least 1.00).
pairs = [b for b in benches if short(b).endswith("/t1") and b.replace("threads:1", "threads:2") in benches]
if pairs:
    print()
    print("%-*s" % (width, "two threads") + "".join("%16s" % a for a in order))
    for b in pairs:
        b2 = b.replace("threads:1", "threads:2")
        cells = []
        for a in order:
            one = statistics.median(t for t, _ in data[(a, b)].values())
            two = statistics.median(t for t, _ in data[(a, b2)].values())
            cells.append("%9.2f" % (one / two))
        print("%-*s" % (width, short(b)[:-3]) + "".join("%16s" % c for c in cells))
    print("(work of two threads in the time one thread takes for its own: 1.00 the same, 2.00 twice)")
PY

echo
bash "$(dirname "$0")/instructions.sh" "$build"
