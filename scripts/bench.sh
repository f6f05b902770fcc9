#!/usr/bin/env bash
# Builds the bench preset, runs the benchmark suite and prints the table of figures against
# their floors. `--smoke` (or KARVI_BENCH_SMOKE=1) runs every benchmark once with a tiny count
# and judges nothing: CI uses it to keep the benchmarks working.
# Further arguments go to the benchmark binaries (e.g. --benchmark_filter=tiny). The socket
# benchmarks run twice, over the socket and over shared memory (KARVI_BENCH_CHANNELS).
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
# Runs one suite into $out/$2.json and $2.txt, with the environment entries after the name.
run_suite() {
  local suite=$1 result=$2
  shift 2
  [[ -x "$bin/$suite" ]] || return 0
  if ! env "$@" "$bin/$suite" "${run[@]}" --benchmark_format=console \
      --benchmark_out_format=json --benchmark_out="$out/$result.json" "${args[@]}" \
      >"$out/$result.txt" 2>&1; then
    cat "$out/$result.txt" >&2
    echo "benchmark suite $suite failed ($result)" >&2
    exit 1
  fi
}
# The socket benchmarks run once per channel between the two processes: over the socket, and
# over shared memory (BRENN_SHM=on for both, the server inheriting it). The shared-memory run's
# results carry ".shm" before their extension; table.py sets the two side by side.
# KARVI_BENCH_CHANNELS picks them (default "socket shm").
rm -f "$out"/*.json "$out"/*.txt
for channel in ${KARVI_BENCH_CHANNELS:-socket shm}; do
  case "$channel" in
    socket) run_suite karvi-bench karvi-bench BRENN_SHM=off ;;
    shm) run_suite karvi-bench karvi-bench.shm BRENN_SHM=on ;;
    *) echo "KARVI_BENCH_CHANNELS: unknown channel '$channel' (socket or shm)" >&2; exit 2 ;;
  esac
done
run_suite karvi-bench-inprocess karvi-bench-inprocess
run_suite karvi-bench-shm karvi-bench-shm
cp /proc/loadavg "$out/loadavg" 2>/dev/null || true
if [[ "$smoke" != "0" ]]; then
  echo "benchmark smoke run finished (figures not judged)"
  exit 0
fi
python3 benchmarks/table.py "$out"/*.json
