#!/usr/bin/env bash
# The update story: version 1 and version 2 of the demo application, a
# vendor's signing key, a signed update archive made from the two with
# make-update, the launcher of version 1, the updater (shipped with the key
# in updater.keys beside it) refusing a tampered copy of the archive, then
# applying the signed one (with its window when a display is there), the
# outcome, and the launcher again, now version 2.
set -euo pipefail

build=${1:-build/host}
stage=$build/stage
demo=$build/demo/update

step() { printf '\n== %s\n' "$*"; }

# One version of the application tree: the programs of the build, its
# application.ini, and a few data files that change between versions.
make_version() {
  local dir=$1 version=$2
  mkdir -p "$dir/browser" "$dir/data"
  cp "$stage/launcher" "$stage/libzek.so" "$stage/libzekdep.so" "$stage/dependentlibs.list" "$dir/"
  cat > "$dir/application.ini" <<INI
[App]
Vendor=Demo Works
Name=DemoApp
Version=$version
BuildID=2026121300000${version%%.*}
ID=demo@example.invalid
INI
  echo "DemoApp $version" > "$dir/README.txt"
  # A binary resource that changes by a few bytes: it travels as a patch.
  head -c 300000 "$stage/libzek.so" > "$dir/data/resources.bin"
}

rm -rf "$demo"
mkdir -p "$demo/patch"
make_version "$demo/v1" 1.0
echo "only in version 1" > "$demo/v1/data/old-notes.txt"
make_version "$demo/v2" 2.0
printf 'v2' | dd of="$demo/v2/data/resources.bin" bs=1 seek=1000 conv=notrunc status=none
mkdir -p "$demo/v2/data/fonts"
echo "new in version 2" > "$demo/v2/data/fonts/readme.txt"

step "upk keygen: the vendor's signing key"
mkdir -p "$demo/keys"
"$stage/upk" keygen "$demo/keys/release.secret" "$demo/keys/release.pub"
ls -l "$demo/keys"
echo "public key: $(cat "$demo/keys/release.pub")"

step "make-update v1 v2 --sign (partial update, signed)"
"$stage/make-update" "$demo/v1" "$demo/v2" "$demo/patch/update.upk" --sign "$demo/keys/release.secret"
"$stage/upk" list "$demo/patch/update.upk"
echo "update.upk.sig: $(cat "$demo/patch/update.upk.sig")"
"$stage/upk" verify "$demo/patch/update.upk" "$demo/keys/release.pub"
step "its manifest"
"$stage/upk" extract "$demo/patch/update.upk" "$demo/archive-contents"
cat "$demo/archive-contents/updatev3.manifest"

cp -a "$demo/v1" "$demo/installed"
step "launcher of the installed version"
(cd "$demo/installed" && ./launcher -app application.ini) | grep -E '^ *(name|version):'

# The updater as the vendor ships it: its strings file, its icon, and
# updater.keys with the public key, all beside the program.
mkdir -p "$demo/bin"
cp "$stage/updater" "$stage/updater.ini" "$stage/updater.png" "$demo/bin/"
{ echo "# Keys whose signatures this updater accepts"; echo "$(cat "$demo/keys/release.pub") demo release key"; } \
  > "$demo/bin/updater.keys"

step "a tampered copy of the update is refused"
mkdir -p "$demo/tampered"
cp "$demo/patch/update.upk" "$demo/patch/update.upk.sig" "$demo/tampered/"
# One byte in the middle of the item data: the archive still reads.
printf 'X' | dd of="$demo/tampered/update.upk" bs=1 conv=notrunc status=none \
  seek=$(($(stat -c %s "$demo/tampered/update.upk") / 2))
if "$stage/upk" verify "$demo/tampered/update.upk" "$demo/keys/release.pub"; then
  echo "upk verify accepted the tampered archive" >&2
  exit 1
fi
if "$demo/bin/updater" "$demo/tampered" "$demo/installed" "$demo/installed"; then
  echo "the updater applied the tampered archive" >&2
  exit 1
fi
status=$(cat "$demo/tampered/update.status")
echo "update.status: $status"
if [ "$status" != "failed: 71" ]; then
  echo "the tampered archive was not refused for its signature (71 is UERR_SIGNATURE)" >&2
  exit 1
fi
grep '^CheckArchiveSignature' "$demo/tampered/update.log" | sed 's/^/  /'
if diff -r "$demo/installed" "$demo/v1" >/dev/null; then
  echo "installed tree is still version 1"
else
  echo "the refused update changed the installation" >&2
  exit 1
fi

step "updater $demo/patch $demo/installed $demo/installed (signed)"
if [ -n "${DISPLAY:-}" ]; then
  echo "(progress window on $DISPLAY)"
else
  echo "(no display: the updater works without its window)"
fi
"$demo/bin/updater" "$demo/patch" "$demo/installed" "$demo/installed" || true
status=$(cat "$demo/patch/update.status")
echo "update.status: $status"
grep '^CheckArchiveSignature' "$demo/patch/update.log" | sed 's/^/  /'
if [ "$status" != "succeeded" ]; then
  echo "the update did not succeed; its log:" >&2
  cat "$demo/patch/update.log" >&2
  exit 1
fi
echo "update.log: $(grep -c '^EXECUTE' "$demo/patch/update.log") actions executed," \
  "$(grep -c '^FINISH' "$demo/patch/update.log") finished"
grep -E '^(EXECUTE|FINISH)' "$demo/patch/update.log" | sed 's/^/  /'

step "launcher after the update"
(cd "$demo/installed" && ./launcher -app application.ini) | grep -E '^ *(name|version):'
if diff -r "$demo/installed" "$demo/v2" >/dev/null; then
  echo "installed tree is identical to version 2"
else
  echo "installed tree differs from version 2" >&2
  exit 1
fi
