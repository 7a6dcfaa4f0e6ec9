#!/usr/bin/env bash
# The main job, end to end: assemble an application directory from the
# build tree and start the launcher in it, with the built-in application
# and with an application.ini given by -app.
set -euo pipefail

build=${1:-build/host}
stage=$build/stage
app=$build/demo/app

step() { printf '\n== %s\n' "$*"; }

rm -rf "$build/demo"
mkdir -p "$app/browser"
cp "$stage/launcher" "$stage/libzek.so" "$stage/libzekdep.so" "$stage/dependentlibs.list" "$app/"

step "Application directory $app"
ls -l "$app"
cat "$app/dependentlibs.list"

step "launcher --demo (built-in application)"
"$app/launcher" --demo

cat > "$app/application.ini" <<'INI'
[App]
Vendor=Demo Works
Name=DemoApp
Version=2.5.0
BuildID=20261213000000
ID=demo@example.invalid
INI

step "launcher -app application.ini one two"
(cd "$app" && ./launcher -app application.ini one two)

if [ -x "$build/stage/updater" ] && [ -f tools/demo_update.sh ]; then
  bash tools/demo_update.sh "$build"
fi
