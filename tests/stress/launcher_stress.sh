#!/usr/bin/env bash
# Runs the allocator stress inside the launcher: an application directory
# with the launcher, the stand-in runtime and the stress library listed
# before the runtime in dependentlibs.list.
#   launcher_stress.sh STAGE_DIR STRESS_LIBRARY [EMULATOR]
# STRESS_SECONDS, STRESS_THREADS, STRESS_FORKS and MALLOC_OPTIONS pass through.
set -euo pipefail
stage=$1
library=$2
emulator=${3:-}

dir=$(mktemp -d "${TMPDIR:-/tmp}/launcher-stress-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cp "$stage/launcher" "$stage/libzek.so" "$stage/libzekdep.so" "$dir/"
cp "$library" "$dir/liballoc_stress.so"
mkdir "$dir/browser"
printf 'libzekdep.so\nliballoc_stress.so\nlibzek.so\n' >"$dir/dependentlibs.list"

status=0
$emulator "$dir/launcher" >"$dir/out" 2>"$dir/err" || status=$?
cat "$dir/err" >&2
if [ $status -ne 0 ]; then
  echo "launcher stress: the launcher exited with $status" >&2
  exit 1
fi
grep -q '^KRT_main$' "$dir/out" || { echo "launcher stress: the runtime's main did not run" >&2; exit 1; }
grep -q 'allocator stress: .*, failures 0$' "$dir/err" || { echo "launcher stress: no clean report" >&2; exit 1; }
