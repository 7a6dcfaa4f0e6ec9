#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build: first every kept regression input
# and seed once, then each target for SECONDS, growing a working corpus in
# the build directory from the seeds kept here. Prints executions and
# coverage per target; fails if any target found a crash or broke one of
# its invariants (the input is left in BUILD/fuzz-artifacts).
#   fuzz/run.sh BUILD SECONDS [TARGET...]
# With ORR_FUZZ_SEED set, each run starts from the kept seeds alone with that
# random seed, so it repeats the same inputs every time (the short runs of
# the test suite: they catch regressions and never fail on luck).
set -uo pipefail

build=$(cd "$1" && pwd)  # absolute: some targets change directory
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(upk_index extract manifest patch signature strings decimal lz4)
fi

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
failed=()
summary=()
for t in "${targets[@]}"; do
  bin=$build/fuzz/${t}_fuzz
  log=$build/fuzz-logs/$t.log
  work=$build/fuzz-corpus/$t
  seed=()
  if [ -n "${ORR_FUZZ_SEED:-}" ]; then
    seed=(-seed="$ORR_FUZZ_SEED")
    work=$build/fuzz-corpus-seeded/$t
    rm -rf "$work"
  fi
  mkdir -p "$work"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing" >&2
    failed+=("$t")
    continue
  fi

  # Known inputs first: a regression must never come back.
  known=()
  for dir in "$here/regressions/$t" "$here/corpus/$t"; do
    [ -d "$dir" ] && known+=("$dir"/*)
  done
  if [ ${#known[@]} -gt 0 ] && ! "$bin" "${known[@]}" >"$log" 2>&1; then
    echo "fuzz: $t fails on a kept input:" >&2
    tail -n 30 "$log" >&2
    failed+=("$t")
    continue
  fi

  "$bin" "${seed[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" "$here/corpus/$t" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  corpus=$(ls "$work" | wc -l)
  summary+=("$(printf '%-10s %10s executions  %-22s corpus %s' "$t" "${runs:-?}" "${cov:-cov: ?}" "$corpus")")
  if [ $status -ne 0 ]; then
    echo "fuzz: $t failed (status $status):" >&2
    grep -v '^#[0-9]' "$log" | tail -n 40 >&2
    failed+=("$t")
  fi
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
