#!/usr/bin/env bash
# Builds Gravelin for Windows (gravelin.exe, gravelin-watch.exe,
# gravelin-send.exe and the window's tests) against the Qt for Windows of
# tools/build_qt_windows.sh, packs the windows-x64 zip, checks that the
# programs import only Windows' own DLLs, and runs the tests under wine on a
# virtual display. Installs nothing; builds the Qt first if its cache lacks it.
#
#   windows/run_wine_app_tests.sh [build-dir]   (default: $TMPDIR/gravelin-build-windows)
#
# The tests run in a network namespace of their own (as root, or in a user
# namespace otherwise): Windows lists no loopback adapter, so the end-to-end
# test receives on one end of a veth pair there (10.79.0.1) what the sender
# sends from the other (10.78.0.1); nothing leaves the namespace.
# Environment: GRAVELIN_SCREENSHOT=FILE.png saves the end-to-end test's window
# with its flow in the table. Wine runs in a
# temporary prefix that is removed afterwards. Exits non-zero when the build,
# the zip or a test fails.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self="$source_dir/windows/run_wine_app_tests.sh"
sender_address=10.78.0.1
adapter_address=10.79.0.1

# Inside the namespace: the veth pair, then a virtual display (Windows'
# platform plugin draws on it through wine), then the tests.
if [ "${1:-}" = "--in-namespace" ]; then
    ip link set lo up
    ip link add gvwin0 type veth peer name gvwin1
    ip addr add "$sender_address/24" dev gvwin0
    ip addr add "$adapter_address/24" dev gvwin1
    ip link set gvwin0 up
    ip link set gvwin1 up
    ip route add 224.0.0.0/4 dev gvwin0
    # The sender's address is local to this namespace too; its datagrams must
    # still be taken in when they arrive on the other end.
    for conf in all default gvwin0 gvwin1; do
        sysctl -qw "net.ipv4.conf.$conf.rp_filter=0" "net.ipv4.conf.$conf.accept_local=1"
    done
    export GRAVELIN_TEST_ADAPTER_ADDRESS=$adapter_address GRAVELIN_TEST_SENDER_ADDRESS=$sender_address
    exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" bash "$self" --tests "$2"
fi
if [ "${1:-}" = "--tests" ]; then
    build_dir=$2
    tests_started=$(date +%s)
    source "$source_dir/windows/wine_prefix.sh"
    prefix_ready=$(date +%s)

    # Every DLL a program imports must be one Windows has: wine's system folder
    # holds one file for each, and a mingw runtime or Qt DLL is not among them.
    status=0
    system32="$WINEPREFIX/drive_c/windows/system32"
    for program in gravelin gravelin-watch gravelin-send; do
        exe=$(find "$build_dir" -name "$program.exe" -not -path "*/_CPack_Packages/*" | head -n 1)
        imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -fu)
        foreign=""
        for dll in $imports; do
            # api-ms-win-*: API set contracts, which Windows 8 and later (and
            # wine's loader) map to their own DLLs; no file carries the name.
            case "${dll,,}" in api-ms-win-*) continue ;; esac
            [ -n "$(find "$system32" -maxdepth 1 -iname "$dll" -print -quit)" ] || foreign+=" $dll"
        done
        if [ -n "$foreign" ]; then
            echo "$program.exe imports DLLs that Windows does not have:$foreign" >&2
            status=1
        else
            echo "$program.exe imports only system DLLs:" $imports
        fi
    done

    ctest --test-dir "$build_dir" --output-on-failure --timeout 300 || status=$?
    echo "wine: prefix $((prefix_ready - tests_started)) s, tests $(( $(date +%s) - prefix_ready )) s"
    exit $status
fi

build_dir=${1:-${TMPDIR:-/tmp}/gravelin-build-windows}
for tool in cmake ninja x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver xvfb-run unshare ip; do
    if ! command -v "$tool" >/dev/null; then
        echo "run_wine_app_tests: $tool is missing (tools/setup.sh --windows installs it)" >&2
        exit 2
    fi
done

mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
started=$(date +%s)

qt=$("$source_dir/tools/build_qt_windows.sh")
qt_ready=$(date +%s)

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" -DGRAVELIN_WINDOWS_QT="$qt" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
(cd "$build_dir" && cpack -G ZIP >/dev/null)
zip="$build_dir/gravelin-$(sed -n 's/^project(gravelin VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")-windows-x64.zip"
echo "== $(basename "$zip"): $(du -k "$zip" | cut -f1) KiB"
python3 - "$zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(f"{i.file_size:>10}  {i.filename}")
    names = {i.filename.split("/", 1)[1] for i in z.infolist()}
    missing = {"gravelin.exe", "gravelin-watch.exe", "gravelin-send.exe", "help/user_guide.html",
               "README.txt", "LICENSE.txt"} - names
    if missing:
        sys.exit("the zip lacks " + ", ".join(sorted(missing)))
EOF
built=$(date +%s)

namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --net)
status=0
"${namespace[@]}" bash "$self" --in-namespace "$build_dir" || status=$?
finished=$(date +%s)

echo "Gravelin for Windows: Qt $((qt_ready - started)) s, build and zip $((built - qt_ready)) s," \
     "wine tests $((finished - built)) s, total $((finished - started)) s"
exit $status
