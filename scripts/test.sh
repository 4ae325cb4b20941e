#!/usr/bin/env bash
# Builds everything and runs every test: natively under AddressSanitizer and
# UndefinedBehaviorSanitizer, then under ThreadSanitizer, then each fuzz
# target for a bounded 30 s, and last the Windows build under Wine, so that
# the output ends with CTest's summary of the Windows run. The optimised
# native build (release, which scripts/run.sh uses) is built but not tested
# again: its optimiser warns where the others do not, so every preset must
# build here.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --windows --tests
scripts/check-format.sh
scripts/check-rooms.sh

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

cmake --preset release
cmake --build --preset release

# result_variants runs its checks in parallel threads on one home; the unit
# tests cover the rest of the library. The stress tests are left out here:
# their work is done by other processes, which the sanitizer does not watch,
# and they already ran above.
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -LE stress

scripts/fuzz.sh 30

cmake --preset windows
cmake --build --preset windows
scripts/with-wineserver.sh build/windows ctest --preset windows
