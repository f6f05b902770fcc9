#!/usr/bin/env bash
# The one command: installs what is missing, builds with the given preset (default: default)
# and runs what that preset is for:
#   default, asan, tsan   the whole test suite
#   bench                 every benchmark once with a tiny count (scripts/bench.sh --smoke)
#   fuzz                  every fuzz target for a few seconds (scripts/fuzz.sh 5)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/install-deps.sh
jobs="${KARVI_JOBS:-$(nproc)}"
case "$preset" in
  bench) exec scripts/bench.sh --smoke ;;
  fuzz) exec scripts/fuzz.sh "${KARVI_FUZZ_SECONDS:-5}" ;;
esac
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
