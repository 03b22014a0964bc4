#!/usr/bin/env bash
# Runs one Qt Test program under wine and prints its log. Wine writes nothing
# to a redirected standard output, so the log goes to a file first.
#   windows/wine_qtest.sh PROGRAM.exe [Qt Test arguments...]
# Expects WINEPREFIX and DISPLAY to be set up by the caller (run_wine_app_tests.sh).
set -uo pipefail
program=$1
shift
log=$(mktemp "${TMPDIR:-/tmp}/gravelin-qtest.XXXXXX")
trap 'rm -f "$log"' EXIT
wine "$program" -o "$log,txt" "$@" </dev/null >/dev/null 2>&1
status=$?
if [ -s "$log" ]; then
  cat "$log"
else
  echo "wine_qtest: $(basename "$program") wrote no log (exit status $status)"
  [ "$status" -eq 0 ] && status=1
fi
exit "$status"
