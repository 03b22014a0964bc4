#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: the unit and window
# tests, the network-namespace tests (as root), and the Windows backends under
# wine. Under CI=true a namespace test that cannot run is a failure, and the
# sanitizer builds and fuzz runs of tools/ci_extra.sh follow.
#   tools/test.sh               everything
#   tools/test.sh --no-windows  without the Windows backends, so neither
#                               mingw-w64 nor wine (about 1 GiB) is installed
#   tools/test.sh --windows-app also Gravelin built for Windows against a Qt
#                               for Windows built here (cached), with the
#                               window's tests and an end-to-end run under wine
set -euo pipefail
cd "$(dirname "$0")/.."

windows=yes
windows_app=no
for option in "$@"; do
  case "$option" in
    --no-windows) windows=no ;;
    --windows-app) windows_app=yes ;;
    *) echo "test.sh: unknown option $option (--no-windows, --windows-app)" >&2; exit 2 ;;
  esac
done

if [ "$windows_app" = yes ]; then
  windows=yes
  tools/setup.sh --windows-app
elif [ "$windows" = yes ]; then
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
fi
if [ "$windows_app" = yes ]; then
  echo "== Gravelin for Windows under wine"
  bash windows/run_wine_app_tests.sh "$build_dir-windows-app"
fi

if [ "${CI:-}" = true ]; then
  echo "== Sanitizer builds and fuzzing"
  tools/ci_extra.sh
fi
