#!/usr/bin/env bash
# settings_man_test.sh SETTINGS_MD MAN_PAGE: every setting that docs/settings.md lists is in the
# karvi-settings(7) man page too.
set -euo pipefail
missing=0
for name in $(grep -o '^| `BRENN_[A-Z_]*`' "$1" | tr -d '|` '); do
  if ! grep -q "^\.B $name\$" "$2"; then
    echo "karvi-settings(7) does not describe $name"
    missing=1
  fi
done
exit $missing
