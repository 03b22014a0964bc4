#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: the unit and window
# tests, the network-namespace tests (as root), and the Windows backends under
# wine. Under CI=true a namespace test that cannot run is a failure, and the
# sanitizer builds and fuzz runs of tools/ci_extra.sh follow.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --windows
build_dir="${GRAVELIN_BUILD_DIR:-build}"

echo "== Tests"
ctest --test-dir "$build_dir" --output-on-failure -j 2

echo "== Windows backends under wine"
bash windows/run_wine_tests.sh "$build_dir-windows"

if [ "${CI:-}" = true ]; then
  echo "== Sanitizer builds and fuzzing"
  tools/ci_extra.sh
fi
