#!/usr/bin/env bash
# The karvi demo, one command on a fresh machine: installs what is missing, builds, starts the
# example server in a private runtime directory, runs a short karvictl session (a small tree,
# attributes including a secret one, a watched change, a census of the server, a restart that
# reads a stored value back)
# and stops the server, printing a readable transcript.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n== %s\n' "$*"; }

say "installing what is missing"
scripts/install-deps.sh
say "building (cmake --preset default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target karvi-server karvictl >/dev/null

server_bin=$PWD/build/default/examples/server/karvi-server
karvictl_bin=$PWD/build/default/tools/karvictl/karvictl
work=$(mktemp -d)
export BRENN_RUNTIME_DIR=$work/run
mkdir -m 700 "$BRENN_RUNTIME_DIR"
database=$work/karvi.db
server_pid=
watch_pid=

cleanup() {
  [[ -n $watch_pid ]] && kill "$watch_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to ten seconds for a file to contain a text.
await() {
  for _ in $(seq 100); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for '$2' in $1" >&2
  return 1
}

start_server() {
  : >"$work/server.log"
  "$server_bin" --db "$database" 2>"$work/server.log" &
  server_pid=$!
  await "$work/server.log" "serving KARVI"
  sed 's/^/   | /' "$work/server.log"
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid"
  server_pid=
  tail -n 2 "$work/server.log" | sed 's/^/   | /'
}

# Shows a karvictl command and its output. A secret argument is shown as <hidden> via SHOWN.
run() {
  local shown=${SHOWN:-} arg
  if [[ -z $shown ]]; then
    for arg in "$@"; do
      [[ $arg =~ [[:space:]] ]] && arg="'$arg'"
      shown+="${shown:+ }$arg"
    done
  fi
  printf '\n$ karvictl %s\n' "$shown"
  local code=0
  "$karvictl_bin" "$@" || code=$?
  ((code == 0)) || echo "(exit code $code)"
}

say "starting karvi-server (runtime directory $BRENN_RUNTIME_DIR)"
start_server

say "a small tree"
run mkres / 1
run mkres /1 10
run mkres /1 20 --temporary
run mkattr /1/10 1 Ada --notify
run mkattr /1/10 2 36 --notify
SHOWN="mkattr /1/10 3 <hidden> --secret" run mkattr /1/10 3 'token-4f1c9e' --secret
run mkattr /1/20 1 "only in memory"
run set /1/10 2 " 037 " --raw
run get /1/10 2
run --json get /1/10 2 --raw
run set /1/10 2 41 --int
run tree

say "secret values are shown only when asked for"
run get /1/10 3
run --show-secret get /1/10 3

say "watching /1/10 while another client changes it"
"$karvictl_bin" watch /1/10 >"$work/watch.out" 2>"$work/watch.err" &
watch_pid=$!
await "$work/watch.err" "watching"
run set /1/10 1 Grace
run mkres /1/10 7
await "$work/watch.out" "added"
say "what the server holds for whom while the watcher runs: connections, objects, calls"
run census
kill -INT "$watch_pid"
wait "$watch_pid" || true
watch_pid=
printf '\n$ karvictl watch /1/10   (interrupted after two changes)\n'
cat "$work/watch.out"

say "restarting the server"
stop_server
start_server
run get /1/10 1
run --json tree /1
echo
if grep -q 'token-4f1c9e' "$database"*; then
  echo "the secret value is in the database file!"
  exit 1
fi
echo "the database file ($(stat -c %A "$database")) holds no secret value and nothing temporary:"
echo "/1/20 is gone and /1/10:3 came back without its value."

say "stopping the server"
stop_server
