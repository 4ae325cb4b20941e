#!/usr/bin/env bash
# Builds the optimised native tree and runs result_variants against the home
# of the user who runs it. Arguments go to result_variants (filters, options).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null

cmake --build --preset release --target result_variants
exec build/release/tests/result_variants "$@"
