#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: the unit and window
# tests, the network-namespace tests (as root), the Windows backends under wine,
# and Gravelin built for Windows with its window's tests under wine. Under
# CI=true a namespace test that cannot run is a failure, and the sanitizer
# builds and fuzz runs of tools/ci_extra.sh follow.
#   tools/test.sh               everything
#   tools/test.sh --no-windows  without the Windows build, so neither
#                               mingw-w64 nor wine (about 1 GiB) is installed
#                               and no Qt for Windows is built
set -euo pipefail
cd "$(dirname "$0")/.."

windows=yes
for option in "$@"; do
  case "$option" in
    --no-windows) windows=no ;;
    *) echo "test.sh: unknown option $option (--no-windows)" >&2; exit 2 ;;
  esac
done

if [ "$windows" = yes ]; then
  tools/setup.sh --windows
else
  tools/setup.sh
fi
build_dir="${GRAVELIN_BUILD_DIR:-build}"

echo "== Tests"
ctest --test-dir "$build_dir" --output-on-failure -j 2

if [ "$windows" = yes ]; then
  echo "== Windows backends under wine"
  bash windows/run_wine_tests.sh "$build_dir-windows"
  echo "== Gravelin for Windows under wine"
  bash windows/run_wine_app_tests.sh "$build_dir-windows-app"
fi

if [ "${CI:-}" = true ]; then
  echo "== Sanitizer builds and fuzzing"
  tools/ci_extra.sh
fi
