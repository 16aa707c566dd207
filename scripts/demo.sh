#!/usr/bin/env bash
# Set-up, release build, then the main job on the given PDF (the bundled sample when none is given).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target quillet-cli
pdf="${1:-$root/scripts/demo/sample.pdf}"
"$root/build/release/app/quillet-cli" info "$pdf"
