#!/usr/bin/env bash
# Runs every benchmark topic against the given host build directory.
set -euo pipefail
build=${1:-build/host}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$here"/*/run.sh; do
  [ -f "$script" ] || continue
  printf '\n### %s\n' "$(basename "$(dirname "$script")")"
  bash "$script" "$build" || status=1
done
exit $status
