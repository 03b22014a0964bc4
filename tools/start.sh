#!/usr/bin/env bash
# Sets up what the program needs, builds the program alone (no tests, no
# benchmarks), and starts Gravelin. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --program
exec "${GRAVELIN_BUILD_DIR:-build}/gravelin" "$@"
