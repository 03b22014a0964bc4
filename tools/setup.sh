#!/usr/bin/env bash
# Installs what building and testing Gravelin needs on Debian 12 / Ubuntu, then
# configures and builds it in ./build (or $GRAVELIN_BUILD_DIR).
#   tools/setup.sh            build and test dependencies; builds everything
#   tools/setup.sh --program  only what the program needs; builds only gravelin
#   tools/setup.sh --windows  also mingw-w64 and wine for the Windows backends
#   tools/setup.sh --windows-app  also Qt for Windows, built once into a cache
#                             (tools/build_qt_windows.sh; about half an hour
#                             on two cores the first time), for the whole
#                             program built for Windows
#   tools/setup.sh --fuzz     also clang's fuzzer and sanitizer runtimes
#   tools/setup.sh --no-build install only; configure and build nothing
set -euo pipefail
cd "$(dirname "$0")/.."

build=yes
program_only=no
windows=no
windows_app=no
fuzz=no
for option in "$@"; do
  case "$option" in
    --program) program_only=yes ;;
    --windows) windows=yes ;;
    --windows-app) windows=yes; windows_app=yes ;;
    --fuzz) fuzz=yes ;;
    --no-build) build=no ;;
    *) echo "setup.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

# One package per line, so additions merge cleanly.
packages=(
  cmake
  ninja-build
  g++
  pkg-config
  qt6-base-dev
  qt6-base-dev-tools
  libgl-dev
  qt6-websockets-dev
)
test_packages=(
  xvfb
  xauth
  fonts-dejavu-core
  iproute2
  procps
  groff-base
  desktop-file-utils
  appstream
  ffmpeg
  nftables
  tshark
  stress-ng
  iperf
  prometheus
  systemd
  dpkg-dev
  lintian
  xdotool
  imagemagick
)
windows_packages=(
  g++-mingw-w64-x86-64-posix
  wine
  wine64
  xvfb
  xauth
  xz-utils
)
fuzz_packages=(
  clang
  libclang-rt-14-dev
  llvm
)
if [ "$program_only" = no ]; then packages+=("${test_packages[@]}"); fi
if [ "$windows" = yes ]; then packages+=("${windows_packages[@]}"); fi
if [ "$fuzz" = yes ]; then packages+=("${fuzz_packages[@]}"); fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$build" = no ]; then
  exit 0
fi

build_dir="${GRAVELIN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
if [ "$program_only" = yes ]; then targets=(--target gravelin); fi
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"

if [ "$windows_app" = yes ]; then
  # Half an hour on two cores the first time; seconds once it is in the cache.
  tools/build_qt_windows.sh >/dev/null
fi
