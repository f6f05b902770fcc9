#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time on its seed corpus.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 20 s each, all targets)
# Targets run side by side, as many at once as there are cores (KARVI_FUZZ_JOBS overrides), so
# that the whole run takes about SECONDS times the targets divided by the cores.
# New inputs go to build/fuzz/corpus/<target> (the committed seeds in fuzz/corpus stay as they
# are); a crash leaves its input in build/fuzz/findings/<target> and fails the script. To keep a
# finding as a regression case, copy it to fuzz/regressions/<target>/: every run replays those
# first. A long campaign: scripts/fuzz.sh 3600 requests (or run the binary with -jobs=N).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then targets=(requests records lists references socket shm server); fi
jobs="${KARVI_FUZZ_JOBS:-$(nproc)}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${KARVI_JOBS:-8}"
bin=build/fuzz/fuzz

# One target: its regression inputs, then the timed run. Its output stays in its findings.
run_target() {
  local target="$1"
  local exe="$bin/karvi-fuzz-$target"
  local work="build/fuzz/corpus/$target"
  local findings="build/fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  : >"$findings/summary"
  if [[ ! -x "$exe" ]]; then
    echo "no fuzz target $target" >>"$findings/summary"
    return 1
  fi
  if [[ -d "fuzz/regressions/$target" ]] && compgen -G "fuzz/regressions/$target/*" >/dev/null; then
    echo "== $target: regression inputs" >>"$findings/summary"
    if ! "$exe" -runs=0 fuzz/regressions/"$target"/* >"$findings/regressions.log" 2>&1; then
      tail -40 "$findings/regressions.log" >>"$findings/summary"
      return 1
    fi
  fi
  echo "== $target: ${seconds}s" >>"$findings/summary"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" >"$findings/run.log" 2>&1; then
    tail -60 "$findings/run.log" >>"$findings/summary"
    echo "fuzz target $target found a failure; its input is in $findings" >>"$findings/summary"
    return 1
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$findings/run.log" | tail -2 \
    >>"$findings/summary" || true
}

# Each target's exit status goes to a file: `wait -n` below takes the statuses of the jobs it
# waits for.
for target in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  mkdir -p "build/fuzz/findings/$target"
  (if run_target "$target"; then echo 0; else echo 1; fi) >"build/fuzz/findings/$target/status" &
done
wait
status=0
for target in "${targets[@]}"; do
  cat "build/fuzz/findings/$target/summary"
  [[ "$(cat "build/fuzz/findings/$target/status")" == 0 ]] || status=1
done
exit $status
