#!/usr/bin/env bash
# Builds every fuzz target with clang in its own build folder and runs each one
# for the given number of seconds, starting from its seed corpus.
#
#   fuzz/run_fuzz.sh <seconds>
#
# GRAVELIN_FUZZ_BUILD_DIR overrides the build folder (default: build-fuzz in the
# source tree). Findings land in <build>/artifacts/<target>/; the script fails
# when a target crashes, leaks or times out.
set -euo pipefail

seconds=${1:?usage: run_fuzz.sh <seconds>}
fuzz_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$fuzz_dir")
build_dir=${GRAVELIN_FUZZ_BUILD_DIR:-$source_dir/build-fuzz}

cxx=clang++
if command -v clang++-14 >/dev/null; then
  cxx=clang++-14
fi
generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGRAVELIN_BUILD_FUZZ=ON -DGRAVELIN_BUILD_TESTS=OFF -DGRAVELIN_BUILD_BENCH=OFF

status=0
for source in "$fuzz_dir"/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  name=${target#fuzz_}
  cmake --build "$build_dir" --target "$target" -j "$(nproc)"

  corpus="$build_dir/corpus/$target"
  artifacts="$build_dir/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  if [[ -f "$fuzz_dir/$name.dict" ]]; then
    options+=(-dict="$fuzz_dir/$name.dict")
  fi
  seeds=()
  if [[ -d "$fuzz_dir/corpus/$name" ]]; then
    seeds=("$fuzz_dir/corpus/$name")
  fi

  echo "== $target for ${seconds}s"
  # New inputs go to the first folder only, so the seeds in the tree stay as they are.
  if ! "$build_dir/fuzz/$target" "${options[@]}" "$corpus" "${seeds[@]}"; then
    echo "== $target found a fault; see $artifacts" >&2
    status=1
  fi
done
exit $status
