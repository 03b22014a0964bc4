#!/usr/bin/env bash
# Builds the Windows backends of the platform layer with mingw-w64 and runs
# their tests under wine. Installs nothing: it needs cmake, ninja (or make),
# g++-mingw-w64-x86-64-posix, wine and wine64.
#
#   windows/run_wine_tests.sh [build-dir]     (default: $TMPDIR/gravelin-build-win)
#
# Wine runs in a temporary prefix that is removed afterwards, so the user's
# own ~/.wine is never touched. Exits non-zero when the build or a test fails.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${TMPDIR:-/tmp}/gravelin-build-win}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)

for tool in cmake x86_64-w64-mingw32-g++-posix wine wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "run_wine_tests: $tool is missing (apt-get install g++-mingw-w64-x86-64-posix wine wine64)" >&2
        exit 2
    fi
done

started=$(date +%s)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$source_dir/windows" -B "$build_dir" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build_dir" -j2
built=$(date +%s)

source "$source_dir/windows/wine_prefix.sh"
prefix_ready=$(date +%s)

# Verbose, so the log shows what wine made of each check (the NOTE lines).
status=0
ctest --test-dir "$build_dir" --verbose --timeout 180 || status=$?
finished=$(date +%s)

echo "wine run: build $((built - started)) s, prefix $((prefix_ready - built)) s, tests $((finished - prefix_ready)) s, total $((finished - started)) s"
exit $status
