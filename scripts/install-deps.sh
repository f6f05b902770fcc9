#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the test suite need and the machine
# lacks: the Build-Depends of debian/control, the one list of them (including what only the
# tests, benchmarks and fuzz targets need, marked <!nocheck>). Safe to run again: when
# dpkg-checkbuilddeps finds everything there, it installs nothing. It runs apt-get as root
# directly, through sudo when sudo is there, and otherwise stops with one line saying what to run.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# Without dpkg-dev there is no dpkg-checkbuilddeps to ask, and dpkg-dev is needed anyway.
if command -v dpkg-checkbuilddeps >/dev/null 2>&1; then
  unmet=$(cd "$source_dir" && dpkg-checkbuilddeps 2>&1) && exit 0
  unmet=${unmet##*: }
else
  unmet="dpkg-dev and whatever else debian/control's Build-Depends names"
fi

# A trailing slash makes apt-get read the Build-Depends of the source tree itself.
install=(apt-get build-dep -y -qq --no-install-recommends "$source_dir/")
if [[ $(id -u) -eq 0 ]]; then
  run=()
elif command -v sudo >/dev/null 2>&1; then
  run=(sudo)
else
  echo "install-deps: missing $unmet; as root run: apt-get update && ${install[*]}" >&2
  exit 1
fi
echo "installing: $unmet"
"${run[@]}" apt-get update -qq
"${run[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
