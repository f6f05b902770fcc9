#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time on its seed corpus.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 20 s each, all targets)
# New inputs go to build/fuzz/corpus/<target> (the committed seeds in fuzz/corpus stay as they
# are); a crash leaves its input in build/fuzz/findings/<target> and fails the script. To keep a
# finding as a regression case, copy it to fuzz/regressions/<target>/: every run replays those
# first. A long campaign: scripts/fuzz.sh 3600 requests (or run the binary with -jobs=N).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then targets=(requests records lists references socket shm); fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${KARVI_JOBS:-8}"
bin=build/fuzz/fuzz
status=0
for target in "${targets[@]}"; do
  exe="$bin/karvi-fuzz-$target"
  [[ -x "$exe" ]] || { echo "no fuzz target $target" >&2; status=1; continue; }
  work="build/fuzz/corpus/$target"
  findings="build/fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  if [[ -d "fuzz/regressions/$target" ]] && compgen -G "fuzz/regressions/$target/*" >/dev/null; then
    echo "== $target: regression inputs"
    if ! "$exe" -runs=0 fuzz/regressions/"$target"/* >"$findings/regressions.log" 2>&1; then
      tail -40 "$findings/regressions.log" >&2
      status=1
    fi
  fi
  echo "== $target: ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" >"$findings/run.log" 2>&1; then
    tail -60 "$findings/run.log" >&2
    echo "fuzz target $target found a failure; its input is in $findings" >&2
    status=1
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$findings/run.log" | tail -2 || true
  fi
done
exit $status
