#!/usr/bin/env bash
# Produces sqlite3.c and sqlite3.h for the Windows build from Debian's own
# sqlite3 source package, so both targets use the same SQLite version.
# Usage: sqlite-amalgamation.sh OUTDIR
set -euo pipefail
out=$1
if [ -f "$out/sqlite3.c" ] && [ -f "$out/sqlite3.h" ]; then
  exit 0
fi
mkdir -p "$out"
work=$(mktemp -d "${out%/}/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt needs a deb-src entry; derive it from the machine's own sources so no
# host name is written anywhere by us.
src_list=/etc/apt/sources.list.d/kelv-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$src_list" ] && continue
    sed 's/^Types: *deb$/Types: deb-src/' "$f"
    echo
  done | $sudo tee "$src_list" >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/kelv-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
fi

version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)
(cd "$work" && apt-get source -qq --download-only "sqlite3=$version" >/dev/null 2>&1 ||
  (cd "$work" && apt-get source -qq --download-only sqlite3 >/dev/null))
(cd "$work" && dpkg-source -x --no-check ./*.dsc src >/dev/null)
mkdir -p "$work/bld"
(cd "$work/bld" && ../src/configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
cp "$work/bld/sqlite3.c" "$work/bld/sqlite3.h" "$out/"
echo "sqlite-amalgamation: generated $out/sqlite3.c ($version)"
