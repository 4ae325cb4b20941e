#!/usr/bin/env bash
# Installs vesk into PREFIX/bin and result_variants, a check program rather
# than a user command, into PREFIX/libexec/kelv, from the optimised native
# tree (build/release). Builds what is missing first, so it works on a fresh
# clone as well as after scripts/run.sh. Ends by saying whether PREFIX/bin is
# on the PATH and, if it is not, the line that puts it there.
#
# Usage: install.sh [PREFIX]     (PREFIX defaults to ~/.local)
set -euo pipefail

usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }

case ${1:-} in
  -h | --help)
    usage
    exit 0
    ;;
  -*)
    echo "install: unknown option '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
if (($# > 1)); then
  usage >&2
  exit 2
fi
prefix=${1-$HOME/.local}
if [ -z "$prefix" ]; then
  echo "install: PREFIX is empty" >&2
  exit 2
fi
# Absolute, as the caller meant it, before moving to the source tree.
prefix=$(realpath -ms -- "$prefix")
bindir=$prefix/bin

cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vesk vesk_docs result_variants

# The nearest directory that exists is where the install starts writing.
existing=$prefix
while [ ! -d "$existing" ]; do existing=$(dirname "$existing"); done
if [ ! -w "$existing" ]; then
  echo "install: $existing is not writable by you: give a PREFIX you can write to," >&2
  echo "or install as its owner: sudo cmake --install build/release --prefix $(printf %q "$prefix")" >&2
  exit 1
fi
cmake --install build/release --prefix "$prefix"

echo
echo "vesk is installed: $bindir/vesk"
on_path=false
IFS=: read -ra path_dirs <<<"${PATH:-}"
for dir in "${path_dirs[@]}"; do
  [ -n "$dir" ] || continue
  if [ "$(realpath -m -- "$dir")" = "$(realpath -m -- "$bindir")" ]; then
    on_path=true
    break
  fi
done
if $on_path; then
  echo "$bindir is on your PATH."
  found=$(command -v vesk || true)
  if [ -n "$found" ] && [ "$(realpath -m -- "$found")" != "$(realpath -m -- "$bindir/vesk")" ]; then
    echo "But another vesk comes first on it: $found"
  fi
else
  echo "$bindir is not on your PATH. Add this line to your shell's profile"
  echo "(~/.profile or ~/.bashrc), and run it in open shells:"
  # shellcheck disable=SC2016 # $PATH is for the user's shell to expand.
  printf '    export PATH=%q:"$PATH"\n' "$bindir"
fi
