#!/bin/sh
# extract.sh GUIDE DIR: writes each checked code block of GUIDE into DIR (block-N.cpp,
# block-N.sh) and prints one line per block: "N KIND FILE", KIND being cpp, client, server or
# sh. The fences are described at the top of docs/guide.md.
set -e
mkdir -p "$2"
rm -f "$2"/block-*
awk -v dir="$2" '
  /^```/ {
    if (!open) {
      open = 1; n++; file = ""
      split(substr($0, 4), info, " ")
      language = info[1]; role = info[2]
      if (role == "fragment") next
      if (language == "cpp") {
        file = dir "/block-" n ".cpp"
        kind = role == "" ? "cpp" : role
      } else if (language == "sh") {
        file = dir "/block-" n ".sh"; kind = "sh"
      }
      if (file != "") { printf "" > file; print n, kind, file }
    } else {
      open = 0
      if (file != "") close(file)
      file = ""
    }
    next
  }
  open && file != "" { print >> file }
' "$1"
