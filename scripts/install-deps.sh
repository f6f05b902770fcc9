#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the test suite need and the machine
# lacks. Safe to run again: it installs nothing that is already there. It runs apt-get as root
# directly, through sudo when sudo is there, and otherwise stops with one line saying what to run.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config make python3
          libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev sqlite3 libcli11-dev
          nlohmann-json3-dev dpkg-dev prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
if [[ $(id -u) -eq 0 ]]; then
  run=()
elif command -v sudo >/dev/null 2>&1; then
  run=(sudo)
else
  echo "install-deps: missing packages; as root run: apt-get update && ${install[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
"${run[@]}" apt-get update -qq
"${run[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
