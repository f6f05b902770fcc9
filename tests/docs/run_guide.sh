#!/usr/bin/env bash
# run_guide.sh SERVER KARVICTL programs KIND=PROGRAM...   the guide's programs: each client runs
#                                                         twice against a fresh karvi-server and
#                                                         exits 0; each server answers karvictl
#                                                         and exits 0 on SIGTERM
# run_guide.sh SERVER KARVICTL shell SCRIPT...            the guide's shell blocks, as written,
#                                                         with a karvi-server serving
set -uo pipefail
server=$1 karvictl=$2 mode=$3
shift 3
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Waits up to ten seconds until karvictl reaches the service.
await_service() {
  for _ in $(seq 100); do
    "$karvictl" --timeout 1000 tree >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to ten seconds for a process to end and gives its exit code.
reap() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1"
}

case $mode in
  programs)
    export BRENN_RUNTIME_DIR=$work/run
    mkdir -m 700 "$BRENN_RUNTIME_DIR"
    "$server" --db "$work/karvi.db" 2>"$work/server.log" &
    pids+=($!)
    await_service || fail "karvi-server did not start: $(cat "$work/server.log")"
    for entry in "$@"; do
      kind=${entry%%=*} program=${entry#*=}
      [[ $kind == client ]] || continue
      for run in first second; do
        timeout 30 "$program" >"$work/out" 2>&1 || fail "$program ($run run): $(cat "$work/out")"
      done
    done
    kill -TERM "${pids[0]}"
    reap "${pids[0]}" || fail "karvi-server did not stop cleanly"
    pids=()
    for entry in "$@"; do
      kind=${entry%%=*} program=${entry#*=}
      [[ $kind == server ]] || continue
      "$program" 2>"$work/program.log" &
      pid=$!
      pids+=("$pid")
      await_service || fail "$program never answered karvictl: $(cat "$work/program.log")"
      "$karvictl" get /:1 >/dev/null 2>&1
      (($? == 1)) || fail "$program: a method it leaves to its base class did not answer 'not found'"
      kill -TERM "$pid"
      reap "$pid" || fail "$program did not exit with 0 on SIGTERM: $(cat "$work/program.log")"
    done
    ;;
  shell)
    # A server is there for blocks that only talk to one; a block that starts its own uses its
    # own runtime directory.
    export PATH="$(dirname "$server"):$(dirname "$karvictl"):$PATH"
    export BRENN_RUNTIME_DIR=$work/run
    mkdir -m 700 "$BRENN_RUNTIME_DIR"
    "$server" --db "$work/karvi.db" 2>"$work/server.log" &
    pids+=($!)
    await_service || fail "karvi-server did not start: $(cat "$work/server.log")"
    for script in "$@"; do
      rm -rf "$work/session"
      mkdir -p "$work/session"
      (cd "$work/session" && TMPDIR=$work/session timeout 60 bash -e "$script") >"$work/out" 2>&1 ||
        fail "$script: $(cat "$work/out")"
      # A comment "# ... prints TEXT" or "# ... prints TEXT (remark)" promises TEXT in the output.
      while IFS= read -r expected; do
        grep -qF -- "$expected" "$work/out" || fail "$script printed no '$expected':
$(cat "$work/out")"
      done < <(sed -n 's/.*# .*prints \(.*\)$/\1/p' "$script" | sed 's/ (.*)$//')
    done
    ;;
esac
exit $((failures > 0))
