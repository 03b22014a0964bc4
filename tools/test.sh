#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: the unit and window
# tests, the network-namespace tests (as root), and the Windows backends under
# wine. Under CI=true a namespace test that cannot run is a failure, and the
# sanitizer builds and fuzz runs of tools/ci_extra.sh follow.
#   tools/test.sh               everything above
#   tools/test.sh --windows-app also Gravelin built for Windows, with the
#                               window's tests and an end-to-end run under wine
#                               (its Qt for Windows builds once, half an hour of
#                               two cores, in the background while the rest runs)
#   tools/test.sh --no-windows  nothing for Windows, so neither mingw-w64 nor
#                               wine (about 1 GiB) is installed
set -euo pipefail
cd "$(dirname "$0")/.."

windows=yes
windows_app=no
for option in "$@"; do
  case "$option" in
    --no-windows) windows=no ;;
    --windows-app) windows_app=yes ;;
    *) echo "test.sh: unknown option $option (--windows-app, --no-windows)" >&2; exit 2 ;;
  esac
done
if [ "$windows" = no ]; then windows_app=no; fi

if [ "$windows" = yes ]; then
  tools/setup.sh --windows
else
  tools/setup.sh
fi
build_dir="${GRAVELIN_BUILD_DIR:-build}"

# Qt for Windows takes half an hour of both cores on a machine without its
# cache. It builds in the background at the lowest priority while the stages
# below mostly wait on namespaces, timers and wine, so it takes their idle
# cores and yields to every build of their own; its log is kept beside the
# build folder and shown if it fails.
qt_pid=""
qt_log="$build_dir-qt-windows.log"
if [ "$windows_app" = yes ]; then
  echo "== Qt for Windows: building in the background ($qt_log)"
  # A process group of its own (job control), so a failed stage that ends this
  # script ends the compilers under it too; not a session of its own, which
  # would put it in a scheduling group of its own where its niceness counts
  # for nothing against this script's builds.
  set -m
  nice -n 19 tools/build_qt_windows.sh >/dev/null 2>"$qt_log" &
  qt_pid=$!
  set +m
  trap 'kill -- "-$qt_pid" 2>/dev/null || true' EXIT
fi

echo "== Tests"
ctest --test-dir "$build_dir" --output-on-failure -j 2

if [ "$windows" = yes ]; then
  echo "== Windows backends under wine"
  bash windows/run_wine_tests.sh "$build_dir-windows"
fi

status=0
if [ "${CI:-}" = true ]; then
  echo "== Sanitizer builds and fuzzing"
  tools/ci_extra.sh || status=1
fi

if [ -n "$qt_pid" ]; then
  echo "== Gravelin for Windows under wine"
  waited=$(date +%s)
  if ! wait "$qt_pid"; then
    tail -n 40 "$qt_log" >&2
    echo "test.sh: building Qt for Windows failed; its log: $qt_log" >&2
    exit 1
  fi
  echo "$(tail -n 1 "$qt_log"); waited $(( $(date +%s) - waited )) s for it here"
  bash windows/run_wine_app_tests.sh "$build_dir-windows-app" || status=1
fi
exit $status
