#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: it does
# nothing when everything is present.
#
# Usage: install-deps.sh [--windows] [--tests]
#
# By default only what the native builds take (every native preset, the
# benchmarks, the fuzz targets, the format check). --windows adds the Windows
# cross build's tool chain: mingw-w64, Wine to run its tests, and what
# generating SQLite's amalgamation from Debian's source package takes
# (dpkg-source from dpkg-dev to unpack it, tclsh to build sqlite3.c), and then
# generates that amalgamation. --tests adds Node.js and installs the official
# MCP client (the version tests/mcp/package-lock.json pins, from the npm
# registry) that the tests of vesk mcp drive it with. scripts/test.sh asks
# for both; running vesk natively needs neither.
set -euo pipefail

windows=false
tests=false
for arg in "$@"; do
  case $arg in
    --windows) windows=true ;;
    --tests) tests=true ;;
    -h | --help)
      sed -n '2,15s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "install-deps: unknown argument '$arg' (usage: install-deps.sh [--windows] [--tests])" >&2
      exit 2
      ;;
  esac
done

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev
  libsqlite3-dev nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev libcli11-dev
  time ccache
)
if $windows; then
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev)
fi
# Node.js from Debian (nodejs, npm) unless a node and an npm are there
# already: another Node.js install ships its own npm, which Debian's
# package would clash with.
if $tests && ! { command -v node && command -v npm; } >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if $windows; then
  # The Windows build compiles SQLite from its amalgamation, generated from
  # Debian's own sqlite3 source package (the version libsqlite3-dev has) and
  # kept under build/, where the Windows configure step looks for it.
  scripts_dir=$(cd "$(dirname "$0")" && pwd)
  "$scripts_dir/sqlite-amalgamation.sh" "$scripts_dir/../build/_sqlite"
fi

if $tests; then
  # The MCP client, as the lock file pins it; again only when it changed.
  client=$(cd "$(dirname "$0")/../tests/mcp" && pwd)
  stamp=$client/node_modules/.installed-from-lock
  if ! cmp -s "$client/package-lock.json" "$stamp" 2>/dev/null; then
    echo "install-deps: installing the MCP client into $client"
    (cd "$client" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$client/package-lock.json" "$stamp"
  fi
fi
