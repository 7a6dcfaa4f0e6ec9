#!/usr/bin/env bash
# Instructions executed inside malloc and free (with what they call, such as
# the poison fill) per operation of a few single-thread workloads (one
# operation: one free and one malloc), under glibc's malloc, liborralloc.so
# and, where installed, Debian's mimalloc and tcmalloc, counted by
# valgrind's callgrind. Unlike the times of run.sh these counts do not move
# with the load of the machine, so they show what a change to the fast paths
# did; they say nothing of cache misses, locks or system calls.
# OPERATIONS (default 200000) per workload; WORKLOADS to choose some;
# EXTRA_ALLOCATORS as for run.sh.
set -euo pipefail
build=${1:-build/host}
operations=${OPERATIONS:-200000}
workloads=${WORKLOADS:-loop churn board random mixed}
bin=$build/bench/allocator/allocator_op_mix
[ -x "$bin" ] || { echo "allocator_op_mix not built"; exit 0; }
command -v valgrind >/dev/null || { echo "valgrind not installed (make deps)"; exit 0; }
source "$(dirname "$0")/allocators.sh"

# Valgrind counts each byte that a string instruction stores as one
# instruction, and glibc's memset and memcpy switch to those instructions
# above a few KiB: without the tunable, a large fill would count as many
# instructions as it has bytes. With it they run their vector loops, whose
# instructions are counted as they are.
string_loops=glibc.cpu.x86_rep_stosb_threshold=1073741824:glibc.cpu.x86_rep_movsb_threshold=1073741824

count() {  # allocator workload: instructions per operation
  GLIBC_TUNABLES=$string_loops LD_PRELOAD=${preload[$1]} valgrind --tool=callgrind --toggle-collect=malloc --toggle-collect=free \
    --callgrind-out-file=/dev/null "$bin" "$2" "$operations" 2>&1 |
    awk -v n="$operations" '/Collected :/ { printf "%.0f", $4 / n }'
}

printf '%-10s' workload
for allocator in "${order[@]}"; do printf '%18s' "$allocator"; done
printf '\n'
for workload in $workloads; do
  base=$(count glibc "$workload")
  printf '%-10s' "$workload"
  for allocator in "${order[@]}"; do
    n=$([ "$allocator" = glibc ] && echo "$base" || count "$allocator" "$workload")
    awk -v n="$n" -v base="$base" 'BEGIN { printf "%10s %5.2fx", n, n / base }'
  done
  printf '\n'
done
echo "(instructions in malloc and free per operation, and their ratio to glibc's)"
