#!/usr/bin/env bash
# Every parameterized case of the GoogleTest binaries has a name of its own
# from its instantiation: a case list that reads 0, 1, 2 ... is GoogleTest's
# default (no name generator), which says nothing in a listing or a JUnit
# report. Each name is also checked for the characters a name may hold.
# usage: case_names_test.sh TEST_BINARY...
set -uo pipefail
status=0
for bin in "$@"; do
  list=$("$bin" --gtest_list_tests) || { echo "FAIL: $bin --gtest_list_tests"; exit 1; }
  out=$(printf '%s\n' "$list" | awk -v bin="$(basename "$bin")" '
    /^[^ ]/ { suite = $1; next }
    /^  / {
      name = $1
      if (index(name, "/") == 0) next
      test = substr(name, 1, index(name, "/") - 1)
      param = substr(name, index(name, "/") + 1)
      key = suite test
      if (!(key in n)) { order[++keys] = key; n[key] = 0; seq[key] = 1 }
      if (param != n[key] "") seq[key] = 0
      n[key]++
      if (param !~ /^[A-Za-z0-9_]+$/) print bin ": " suite test "/" param ": not a plain name"
    }
    END {
      for (k = 1; k <= keys; k++)
        if (seq[order[k]]) print bin ": " order[k] ": cases named 0.." n[order[k]] - 1 " (no name generator)"
    }')
  if [ -n "$out" ]; then
    printf '%s\n' "$out"
    status=1
  fi
done
[ $status -eq 0 ] && echo "ok: every parameterized case is named"
exit $status
