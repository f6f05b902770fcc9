#!/usr/bin/env bash
# scripts/install-deps.sh on a machine that lacks packages, with stand-ins for
# dpkg-checkbuilddeps, apt-get and sudo that only record what they were asked: as root it runs
# apt-get itself, as a user with sudo it goes through sudo, as a user without sudo it stops with
# one line saying what to run as root; with nothing missing it runs nothing. Without dpkg-dev
# (a fresh machine has no dpkg-checkbuilddeps) it installs the same way instead of failing.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 755 "$work/scripts"
cp "$script" "$work/scripts/install-deps.sh"
mkdir -m 755 "$work/bin" "$work/sudo"
for tool in bash grep id env dirname; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
mkdir -m 755 "$work/dpkg-dev"
cat >"$work/dpkg-dev/dpkg-checkbuilddeps" <<'FAKE'
#!/bin/sh
[ -n "$FAKE_ALL_INSTALLED" ] && exit 0
echo "dpkg-checkbuilddeps: error: Unmet build dependencies: libsystemd-dev lintian" >&2
exit 1
FAKE
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
FAKE
cat >"$work/sudo/sudo" <<'FAKE'
#!/bin/sh
echo "sudo" >>"$FAKE_LOG"
exec "$@"
FAKE
chmod 755 "$work/dpkg-dev/dpkg-checkbuilddeps" "$work/bin/apt-get" "$work/sudo/sudo"

failures=0
# name | user (root or nobody) | sudo on PATH | dpkg-dev there | every package installed |
# expected exit | expected log
check() {
  local name=$1 user=$2 sudo=$3 dpkgdev=$4 installed=$5 code=$6 expected=$7
  if [[ $user == root && $(id -u) -ne 0 ]]; then
    echo "skipped: $name (needs root)"
    return
  fi
  local log="$work/$name.log" err="$work/$name.err" path="$work/bin"
  : >"$log"
  chmod 666 "$log"
  [[ $sudo == yes ]] && path="$work/sudo:$path"
  [[ $dpkgdev == yes ]] && path="$work/dpkg-dev:$path"
  # A user that is not root: nobody when this runs as root, else whoever runs it.
  local as=()
  [[ $user == nobody && $(id -u) -eq 0 ]] && as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  local got=0
  "${as[@]}" /usr/bin/env -i PATH="$path" FAKE_LOG="$log" FAKE_ALL_INSTALLED="$installed" \
    "$work/bin/bash" "$work/scripts/install-deps.sh" >/dev/null 2>"$err" || got=$?
  local calls
  calls=$(cut -d' ' -f1-2 "$log" | tr '\n' ' ')
  if [[ $got -ne $code || "$calls" != "$expected" ]]; then
    echo "FAILED: $name: exit $got (expected $code), calls '$calls' (expected '$expected')"
    cat "$err"
    failures=$((failures + 1))
  fi
  if [[ $code -ne 0 ]]; then
    if [[ $(wc -l <"$err") -ne 1 ]] || ! grep -q "as root run: apt-get update && apt-get build-dep" "$err"; then
      echo "FAILED: $name: expected one line saying what to run as root, got:"
      cat "$err"
      failures=$((failures + 1))
    fi
  fi
}
check root-without-sudo root no yes "" 0 "apt-get update apt-get build-dep "
check user-with-sudo nobody yes yes "" 0 "sudo apt-get update sudo apt-get build-dep "
check user-without-sudo nobody no yes "" 1 ""
check nothing-missing nobody no yes 1 0 ""
check root-without-dpkg-dev root no no "" 0 "apt-get update apt-get build-dep "
check user-without-sudo-or-dpkg-dev nobody no no "" 1 ""
exit $((failures > 0))
