#!/usr/bin/env bash
# Set-up, build under AddressSanitizer + UndefinedBehaviorSanitizer with warnings as errors, and run
# every test; then build the optimised configuration that packagers and the benchmarks use, so it
# cannot stop building unnoticed (its tests are the same code, already run under the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset asan -DZQ_WERROR=ON
cmake --build build/asan
ctest --preset asan -j "$(nproc)" "$@"
cmake --preset release -DZQ_WERROR=ON
cmake --build build/release
