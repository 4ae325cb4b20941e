#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: it does
# nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev
  libsqlite3-dev nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev libcli11-dev
  g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev
  time ccache
)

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

# The Windows build compiles SQLite from its amalgamation, generated from
# Debian's own sqlite3 source package (the version libsqlite3-dev has) and
# kept under build/, where the Windows configure step looks for it.
scripts_dir=$(cd "$(dirname "$0")" && pwd)
"$scripts_dir/sqlite-amalgamation.sh" "$scripts_dir/../build/_sqlite"
