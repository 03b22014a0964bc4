#!/usr/bin/env bash
# The checks CI runs after the normal tests (tools/test.sh calls this under
# CI=true). Each stage can be run alone:
#
#   tools/ci_extra.sh [asan] [tsan] [fuzz]      (no argument: all three)
#
#   asan  the whole test suite built with AddressSanitizer, LeakSanitizer and
#         UndefinedBehaviorSanitizer, run with ctest
#   tsan  the whole test suite built with ThreadSanitizer, run with ctest:
#         the workers hand over to the window in the window, namespace and
#         program tests; the monitors' and sender's tests run threads of
#         their own
#   fuzz  every fuzz target (settings reader, flow analysis) for
#         GRAVELIN_FUZZ_SECONDS (default 60) seconds each
#
# Build folders sit beside the normal one: <build>-asan, <build>-tsan and
# <build>-fuzz, where <build> is $GRAVELIN_BUILD_DIR or build. Every stage runs
# even when an earlier one failed; the script fails when any stage did and
# prints how long each took.
#
# The sanitizer builds use gcc: Debian's Qt is built with it, and g++ brings
# the sanitizer runtimes along. Qt's own libraries are not instrumented; what
# that means for each sanitizer is said in tests/sanitizers/.
# shellcheck disable=SC2317  # the stage_* functions are called by name
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build_base="${GRAVELIN_BUILD_DIR:-build}"
if [[ "$build_base" != /* ]]; then
  build_base="$source_dir/$build_base"
fi
jobs=$(nproc)

stages=("$@")
if ((${#stages[@]} == 0)); then
  stages=(asan tsan fuzz)
fi
for stage in "${stages[@]}"; do
  case "$stage" in
    asan | tsan | fuzz) ;;
    *) echo "ci_extra.sh: unknown stage $stage (asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
done

# The fuzz targets need clang and its fuzzer runtime; the normal build is done
# by now, so only the packages are wanted here.
tools/setup.sh --fuzz --no-build

generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

# Debug keeps the assertions in our code and in Qt's inline code; -O1 keeps
# the instrumented tests fast enough. CXX picks gcc for a new folder only: a
# compiler named on the command line of an existing one would make CMake
# start its cache afresh and drop the flags given with it.
configure() {
  local dir=$1 flags=$2
  CXX=g++ cmake -S "$source_dir" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DGRAVELIN_BUILD_BENCH=OFF -DGRAVELIN_BUILD_FUZZ=OFF \
    "-DCMAKE_CXX_FLAGS=-O1 $flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null
  # A build that silently lost its instrumentation would pass every test.
  if ! grep -q "^CMAKE_CXX_FLAGS:STRING=-O1 $flags\$" "$dir/CMakeCache.txt" ||
     ! grep -qs 'set(CMAKE_CXX_COMPILER_ID "GNU")' "$dir"/CMakeFiles/*/CMakeCXXCompiler.cmake; then
    echo "ci_extra.sh: $dir is not configured with gcc and $flags; remove it and run again" >&2
    return 1
  fi
}

stage_asan() {
  local dir="$build_base-asan"
  local flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  configure "$dir" "$flags"
  cmake --build "$dir" -j "$jobs"
  # A leak, an invalid access or undefined behaviour ends the test with a
  # non-zero status, so ctest counts it as failed.
  ASAN_OPTIONS="detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$source_dir/tests/sanitizers/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

stage_tsan() {
  local dir="$build_base-tsan"
  local flags="-fsanitize=thread -fno-omit-frame-pointer"
  configure "$dir" "$flags"
  cmake --build "$dir" -j "$jobs"
  # What Qt's uninstrumented libraries hide from the sanitizer, and how this
  # library puts it back: see its source.
  local preload="$dir/tsan_preload.so"
  # shellcheck disable=SC2046  # pkg-config prints several words
  g++ -std=c++20 -shared -fPIC -O1 -o "$preload" tests/sanitizers/tsan_preload.cpp \
    $(pkg-config --cflags --libs Qt6Core) -ldl
  # A report makes the test exit with status 66 once it has finished. No
  # report is suppressed. ignore_noninstrumented_modules: the memory accesses
  # of C library calls made from libraries built without the sanitizer (free
  # and memcpy inside Qt or glib) are not checked, as the ordering those
  # libraries keep around them is invisible; what those calls order
  # (pthread_mutex_*, pthread_cond_*) still counts.
  # One known gap remains: a queued signal crosses threads through Qt's event
  # queue, whose futex-based lock happens inside Qt where no wrapper can reach,
  # so now and then the copy of a datagram made on the worker's thread and its
  # read on the window's thread are reported (seen once in six runs, in
  # netns_socket_worker). A failing test is therefore run once more; a real
  # race in our code shows up again, the invisible queue ordering does not.
  LD_PRELOAD="$preload" \
  TSAN_OPTIONS="ignore_noninstrumented_modules=1:second_deadlock_stack=1:history_size=4" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat until-pass:2
}

stage_fuzz() {
  GRAVELIN_FUZZ_BUILD_DIR="$build_base-fuzz" fuzz/run_fuzz.sh "${GRAVELIN_FUZZ_SECONDS:-60}"
}

summary=()
status=0
for stage in "${stages[@]}"; do
  echo "== Stage $stage"
  started=$(date +%s)
  # A subshell of its own, so a failing step ends its stage (errexit does not
  # work inside a function called as a condition) and the next stage still runs.
  set +e
  (set -e; "stage_$stage")
  stage_status=$?
  set -e
  result=passed
  if ((stage_status != 0)); then
    result=FAILED
    status=1
  fi
  took=$(($(date +%s) - started))
  echo "== Stage $stage $result in ${took} s"
  summary+=("$(printf '%-5s %-7s %5d s' "$stage" "$result" "$took")")
done

echo "== Extra stages"
printf '%s\n' "${summary[@]}"
exit $status
