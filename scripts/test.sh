#!/usr/bin/env bash
# Set-up, build under AddressSanitizer + UndefinedBehaviorSanitizer with warnings as errors, and run
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset asan -DZQ_WERROR=ON
cmake --build build/asan
ctest --preset asan -j "$(nproc)" "$@"
