#!/usr/bin/env bash
# Cross-builds a static Qt 6.4.2 for 64-bit Windows (mingw-w64, posix threads)
# from Debian's qt6-base source, once, into a cache folder that later runs reuse.
#
#   tools/build_qt_windows.sh            build if the cache lacks it; print its prefix last
#   tools/build_qt_windows.sh --prefix   only print where the cached Qt is (or would be)
#
# Environment:
#   GRAVELIN_QT_WINDOWS_CACHE  cache folder (default ${XDG_CACHE_HOME:-~/.cache}/gravelin)
#   GRAVELIN_QT_WINDOWS_JOBS   parallel compile jobs (default: all cores)
#
# Static, because a static Qt lets each program be one .exe that imports only
# Windows' own DLLs: nothing to deploy beside it, no plugin folders to get wrong.
# Only Core, Gui, Widgets, Test and Network (without TLS) are built: the watch
# parses addresses with Network's QHostAddress. gravelin-watch on Windows runs
# without its metrics endpoint, which would need WebSockets and HttpServer as
# well (two more source packages and their build time on every fresh CI
# machine) for a Prometheus scrape target that belongs on the Linux service.
set -euo pipefail
cd "$(dirname "$0")/.."

qt_version=6.4.2
triplet=x86_64-w64-mingw32
cache_root="${GRAVELIN_QT_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gravelin}"
jobs="${GRAVELIN_QT_WINDOWS_JOBS:-$(nproc)}"

# Everything that changes the result is in these options, so their digest names
# the cache entry: changing one builds a new Qt beside the old one.
qt_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DQT_BUILD_EXAMPLES=OFF
  -DQT_BUILD_TESTS=OFF
  -DQT_BUILD_BENCHMARKS=OFF
  -DQT_BUILD_MANUAL_TESTS=OFF
  -DFEATURE_ssl=OFF
  # Qt 6.4 still builds its Schannel TLS plugin with ssl off, and the plugin
  # then fails to compile; it goes too.
  -DFEATURE_schannel=OFF
  -DFEATURE_sql=OFF
  -DFEATURE_dbus=OFF
  -DFEATURE_concurrent=OFF
  -DFEATURE_xml=OFF
  -DFEATURE_printsupport=OFF
  -DFEATURE_vulkan=OFF
  # FEATURE_opengl=OFF alone leaves dynamicgl on and the windows platform plugin
  # then does not compile; the input switch turns both off.
  -DINPUT_opengl=no
  # Debian's +dfsg tarball drops wintab.h, which tablet events need.
  -DFEATURE_tabletevent=OFF
  -DFEATURE_direct2d=OFF
  # Qt 6.4 builds the DirectWrite 3 font database into Gui only with direct2d,
  # while the windows platform plugin uses it whenever directwrite3 is on; the
  # plugin's link then fails. Without it, fonts come from DirectWrite through
  # the older path, as on Windows 7.
  -DFEATURE_directwrite3=OFF
  -DFEATURE_jpeg=OFF
  -DFEATURE_gif=OFF
  -DFEATURE_textmarkdownreader=OFF
  -DFEATURE_textmarkdownwriter=OFF
  -DFEATURE_system_zlib=OFF
  -DFEATURE_system_pcre2=OFF
  -DFEATURE_system_png=OFF
  -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_freetype=OFF
)

compiler="$(command -v ${triplet}-g++-posix || true)"
if [ -z "$compiler" ]; then
  echo "build_qt_windows.sh: ${triplet}-g++-posix is missing; run tools/setup.sh --windows" >&2
  exit 1
fi
key="$( { printf '%s\n' "$qt_version" "${qt_options[@]}"; "$compiler" --version | head -n 1; } | sha256sum | cut -c1-12)"
prefix="$cache_root/qt-${qt_version}-mingw-static-$key"

if [ "${1:-}" = "--prefix" ]; then
  echo "$prefix"
  exit 0
fi
if [ -n "${1:-}" ]; then
  echo "build_qt_windows.sh: unknown option $1" >&2
  exit 2
fi

if [ -f "$prefix/.complete" ]; then
  echo "Qt $qt_version for Windows: cached in $prefix" >&2
  echo "$prefix"
  exit 0
fi

for tool in moc rcc uic; do
  if [ ! -x "/usr/lib/qt6/libexec/$tool" ]; then
    echo "build_qt_windows.sh: the host Qt's $tool is missing (Debian package qt6-base-dev-tools)" >&2
    exit 1
  fi
done

started=$(date +%s)
stage() { echo "[qt-windows $(( $(date +%s) - started ))s] $*" >&2; }

mkdir -p "$cache_root"
# One build at a time per cache: a second caller waits for the first and then
# finds its result.
exec 9>"$cache_root/.qt-windows.lock"
if ! flock -n 9; then
  stage "another build of Qt for Windows is running; waiting for it"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
  fi
fi

# Fetch the source through a sources list of our own, so the machine's apt
# configuration stays as it is.
downloads="$cache_root/qt-source"
tarball="$(ls "$downloads"/qtbase-everywhere-src-${qt_version}*.orig.tar.* "$downloads"/qt6-base_${qt_version}*.orig.tar.* 2>/dev/null | head -n 1 || true)"
if [ -z "$tarball" ]; then
  stage "fetching Debian's qt6-base $qt_version source"
  apt_dir="$downloads/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts"
  mirror="$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)"
  cat > "$apt_dir/parts/deb-src.sources" <<EOF
Types: deb-src
URIs: ${mirror:-http://deb.debian.org/debian}
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt_options=(
    -o Dir::Etc::SourceList=/dev/null
    -o Dir::Etc::SourceParts="$apt_dir/parts"
    -o Dir::State::Lists="$apt_dir/lists"
    -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
    # Files of our own, in a folder apt's download user may not enter.
    -o APT::Sandbox::User=root
  )
  apt-get "${apt_options[@]}" -qq update >&2
  (cd "$downloads" && apt-get "${apt_options[@]}" -qq source --download-only qt6-base) >&2
  tarball="$(ls "$downloads"/qt6-base_${qt_version}*.orig.tar.* | head -n 1)"
fi

work="$cache_root/qt-windows-build-$key"
rm -rf "$work"
mkdir -p "$work"
stage "unpacking $(basename "$tarball")"
tar -xf "$tarball" -C "$work"
source_dir="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)"

# Qt's own toolchain file: the posix compilers, windres, and no pkg-config from
# the build machine (it would hand Linux libraries to a Windows build).
mkdir -p "$work/empty-pkgconfig"
cat > "$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "$work/empty-pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
EOF

stage "configuring (static: Core, Gui, Widgets, Test, Network)"
cmake -S "$source_dir" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  "${qt_options[@]}" > "$work/configure.log" 2>&1 \
  || { tail -n 40 "$work/configure.log" >&2; exit 1; }
configured=$(date +%s)

stage "building with $jobs jobs (about 1100 steps; half an hour on two cores)"
# Progress on standard error: standard output carries only the prefix, for callers.
NINJA_STATUS="[qt-windows %f/%t %es] " cmake --build "$work/build" -j "$jobs" >&2
built=$(date +%s)

stage "installing"
# The marker file written last is what says the cache entry is whole.
rm -rf "$prefix"
cmake --install "$work/build" > "$work/install.log"
printf 'configure %ss, build %ss, install %ss\n' \
  "$((configured - started))" "$((built - configured))" "$(( $(date +%s) - built ))" > "$prefix/.complete"
rm -rf "$work"
stage "done: $(cat "$prefix/.complete"); $(du -sh "$prefix" | cut -f1) in $prefix"
echo "$prefix"
