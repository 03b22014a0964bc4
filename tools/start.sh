#!/usr/bin/env bash
# Sets everything up, builds, and starts Gravelin.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
exec "${GRAVELIN_BUILD_DIR:-build}/gravelin" "$@"
