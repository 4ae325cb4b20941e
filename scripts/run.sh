#!/usr/bin/env bash
# Builds the whole optimised native tree (vesk included) and runs
# result_variants against the home of the user who runs it. Arguments go to
# result_variants (filters, options), and its exit status is this script's.
# Last, it says on standard error where vesk is and how to put it on the PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

status=0
build/release/tests/result_variants "$@" || status=$?

{
  echo
  echo "vesk is built: $PWD/build/release/vesk"
  echo "To put it on your PATH, install it (into ~/.local/bin, or PREFIX/bin):"
  echo "    scripts/install.sh [PREFIX]"
  echo "or use it from the build tree, in this shell or your shell's profile:"
  # shellcheck disable=SC2016 # $PATH is for the user's shell to expand.
  printf '    export PATH=%q:"$PATH"\n' "$PWD/build/release"
} >&2
exit "$status"
