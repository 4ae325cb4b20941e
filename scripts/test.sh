#!/usr/bin/env bash
# Builds everything and runs every test: natively under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

cmake --preset windows
cmake --build --preset windows
scripts/with-wineserver.sh build/windows ctest --preset windows
