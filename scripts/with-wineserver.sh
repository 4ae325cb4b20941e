#!/usr/bin/env bash
# Runs a command with a persistent wineserver for the build tree's own Wine
# prefix, so each Windows test starts in a fraction of a second.
# Usage: with-wineserver.sh BUILD_DIR COMMAND...
set -euo pipefail
build=$(cd "$1" && pwd)
shift
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "with-wineserver: creating the Wine prefix in $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# Start Wine's own helper processes now, detached from any output pipe: when
# the first program of the run starts them instead, they inherit that
# program's pipes and CTest waits for them until its time-out.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
"$@"
