#!/usr/bin/env bash
# Builds the bench preset, runs the benchmark suite and prints the table of figures against
# their floors. `--smoke` (or KARVI_BENCH_SMOKE=1) runs every benchmark once with a tiny count
# and judges nothing: CI uses it to keep the benchmarks working.
# Further arguments go to the benchmark binaries (e.g. --benchmark_filter=tiny).
set -euo pipefail
cd "$(dirname "$0")/.."
smoke="${KARVI_BENCH_SMOKE:-0}"
args=()
for arg in "$@"; do
  if [[ "$arg" == "--smoke" ]]; then smoke=1; else args+=("$arg"); fi
done
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${KARVI_JOBS:-6}"
bin=build/bench/benchmarks
out=build/bench/results
mkdir -p "$out"
if [[ "$smoke" != "0" ]]; then
  export KARVI_BENCH_SMOKE=1
  run=(--benchmark_min_time=0.001 --benchmark_repetitions=1)
else
  # Repetitions of every benchmark in random order: floors and figures alternate in one run.
  run=(--benchmark_repetitions="${KARVI_BENCH_REPETITIONS:-9}"
       --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2)
fi
for suite in karvi-bench karvi-bench-inprocess karvi-bench-shm; do
  [[ -x "$bin/$suite" ]] || continue
  if ! "$bin/$suite" "${run[@]}" --benchmark_format=console --benchmark_out_format=json \
      --benchmark_out="$out/$suite.json" "${args[@]}" >"$out/$suite.txt" 2>&1; then
    cat "$out/$suite.txt" >&2
    echo "benchmark suite $suite failed" >&2
    exit 1
  fi
done
cp /proc/loadavg "$out/loadavg" 2>/dev/null || true
if [[ "$smoke" != "0" ]]; then
  echo "benchmark smoke run finished (figures not judged)"
  exit 0
fi
python3 benchmarks/table.py "$out"/*.json
