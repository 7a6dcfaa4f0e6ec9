#!/usr/bin/env bash
# Installs, only where missing, every Debian package the build and the tests need
# for both targets. Safe to run again: a machine that has everything is left alone.
set -euo pipefail

host_pkgs=(
  build-essential cmake pkg-config g++-multilib
  qemu-user
  libgtest-dev libgmock-dev libbenchmark-dev
  libbz2-dev liblz4-dev libdouble-conversion-dev libgtk2.0-dev libdivsufsort-dev
  libsodium-dev
  strace bzip2 bsdiff xvfb xauth x11-utils xdotool imagemagick jwm
  clang-14 libclang-rt-14-dev
  sqlite3 python3 libmimalloc2.0 libtcmalloc-minimal4 valgrind
)
i386_pkgs=(
  libc6-dev:i386 libstdc++-12-dev:i386
  libgtest-dev:i386 libgmock-dev:i386
  libbz2-dev:i386 liblz4-dev:i386 libdouble-conversion-dev:i386 libgtk2.0-dev:i386
  libdivsufsort-dev:i386 libsodium-dev:i386
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi

native=$(dpkg --print-architecture)
missing=()
for p in "${host_pkgs[@]}" "${i386_pkgs[@]}"; do
  # An unqualified name means the native package; ask for that one alone,
  # since a name installed for both architectures answers twice.
  q=$p
  case $p in *:*) ;; *) dpkg-query -W "$p:$native" >/dev/null 2>&1 && q=$p:$native ;; esac
  status=$(dpkg-query -W -f='${db:Status-Status}' "$q" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: everything is installed"
  exit 0
fi

echo "deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
