#!/usr/bin/env bash
# The checks CI runs after the normal tests (tools/test.sh calls this under
# CI=true). Each stage can be run alone:
#
#   tools/ci_extra.sh [asan] [tsan] [fuzz]      (no argument: all three)
#
#   asan  the whole test suite built with AddressSanitizer, LeakSanitizer and
#         UndefinedBehaviorSanitizer, run with ctest
#   tsan  the tests that run threads built with ThreadSanitizer, run with
#         ctest: the workers hand over to the window in the window, namespace
#         and program tests; the monitors' and sender's tests run threads of
#         their own (tests/CMakeLists.txt names the ones left out)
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
# the instrumented tests fast enough; -g1 keeps the file and line of every
# frame in a report at a fraction of full debug information's build time.
# CXX picks gcc for a new folder only: a compiler named on the command line of
# an existing one would make CMake start its cache afresh and drop the flags
# given with it. The layers' include check is a check of the build files,
# left to the normal build. Further options come after the flags.
configure() {
  local dir=$1 flags=$2
  shift 2
  CXX=g++ cmake -S "$source_dir" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DGRAVELIN_BUILD_BENCH=OFF -DGRAVELIN_BUILD_FUZZ=OFF -DGRAVELIN_LAYER_CHECK=OFF \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g1" \
    "-DCMAKE_CXX_FLAGS=-O1 $flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" "$@" >/dev/null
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
  # Only the tests that run threads: the others give it nothing to check.
  configure "$dir" "$flags" -DGRAVELIN_THREADED_TESTS_ONLY=ON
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
  # so now and then Qt's copy of a signal's argument, made on the emitting
  # thread, and that copy's use or destruction on the receiving thread are
  # reported (seen once in six runs, in netns_socket_worker). Only a test
  # whose every report is of that shape, and whose own checks all passed, is
  # run once more (tsan_triage below); any other report, or a failed check,
  # fails the stage the first time.
  local options="ignore_noninstrumented_modules=1:second_deadlock_stack=1:history_size=4"
  local first="$dir/tsan-first.xml" again="$dir/tsan-again.xml"
  rm -f "$first" "$again"
  local status=0
  LD_PRELOAD="$preload" TSAN_OPTIONS="$options" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
      --output-junit "$first" --test-output-size-failed 16000000 || status=$?
  if ((status == 0)); then
    return 0
  fi
  local retry
  if ! retry=$(tsan_triage "$first"); then
    return 1
  fi
  echo "ci_extra.sh: only the known queued-signal report; running once more: $retry"
  LD_PRELOAD="$preload" TSAN_OPTIONS="$options" \
    ctest --test-dir "$dir" --output-on-failure -R "^($retry)\$" \
      --output-junit "$again" --test-output-size-failed 16000000
}

# Reads the JUnit file of a ThreadSanitizer ctest run. Prints the failed tests
# that may run once more, joined by "|", when every failed test may; else
# says why not on stderr and fails. A test may run again when its own checks
# all passed (Qt Test's "Totals: N passed, 0 failed"), it printed at least one
# ThreadSanitizer report, and each report is a data race between Qt's copy of
# a queued signal's argument (QMetaTypeForType<T>::getCopyCtr, on the emitting
# thread) and that argument's delivery on the receiving thread (the slot
# object's call, or the copy's destruction, QMetaTypeForType<T>::getDtor).
tsan_triage() {
  python3 - "$1" <<'PYTHON'
import re
import sys
import xml.etree.ElementTree as ElementTree

REPORT = re.compile(r"WARNING: ThreadSanitizer: (.*?)\n(.*?)(?:\n=+\n|\Z)", re.S)
COPY = re.compile(r"QMetaTypeForType<[^\n]*>::getCopyCtr")
DELIVERY = re.compile(r"QMetaTypeForType<[^\n]*>::getDtor|QtPrivate::(QSlotObject|QFunctorSlotObject|QCallableObject)<[^\n]*>::impl|QtPrivate::FunctorCall<")


def stacks(body):
    # The two accesses of a race: "Write of size ..." / "Previous read of size ...",
    # each followed by its frames up to the next blank line.
    return [block for block in re.split(r"\n\s*\n", body)
            if re.match(r"\s*(Previous |Atomic )*(read|write)", block, re.I)]


def known(kind, body):
    if not kind.startswith("data race"):
        return False
    accesses = stacks(body)
    if len(accesses) != 2:
        return False
    first, second = accesses
    return (COPY.search(first) and DELIVERY.search(second)) or (COPY.search(second) and DELIVERY.search(first))


retry = []
refused = []
for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("status") not in ("fail", "failed") and case.find("failure") is None:
        continue
    name = case.get("name")
    output = "".join((element.text or "") for element in case.iter() if element.tag in ("system-out", "failure"))
    reports = REPORT.findall(output)
    if not reports:
        refused.append(f"{name}: failed without a ThreadSanitizer report")
    elif not re.search(r"Totals: \d+ passed, 0 failed", output):
        refused.append(f"{name}: its own checks failed")
    elif not all(known(kind, body) for kind, body in reports):
        unknown = next(kind for kind, body in reports if not known(kind, body))
        refused.append(f"{name}: a report other than the known queued-signal one ({unknown.strip()})")
    else:
        retry.append(name)
for line in refused:
    print(f"ci_extra.sh: no second run: {line}", file=sys.stderr)
if refused or not retry:
    sys.exit(1)
print("|".join(re.escape(name) for name in retry))
PYTHON
}

stage_fuzz() {
  GRAVELIN_FUZZ_BUILD_DIR="$build_base-fuzz" fuzz/run_fuzz.sh "${GRAVELIN_FUZZ_SECONDS:-60}"
}

# Each stage's output is kept, so that the end of the run can say what failed:
# a CI log is often read from its tail only.
logs="$build_base-ci-logs"
mkdir -p "$logs"

# The lines of a failed stage's log that name its fault: ctest's list of failed
# tests, each sanitizer's first report line and summary, libFuzzer's verdict.
digest() {
  grep -E -m 60 "The following tests FAILED|^[[:space:]]+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception)|WARNING: ThreadSanitizer|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|^SUMMARY:|found a fault|^FAIL!|ci_extra.sh: no second run|Test timeout computed|\*\*\*Timeout" "$1" || true
}

summary=()
failed=()
status=0
for stage in "${stages[@]}"; do
  echo "== Stage $stage"
  started=$(date +%s)
  # A subshell of its own, so a failing step ends its stage (errexit does not
  # work inside a function called as a condition) and the next stage still runs.
  set +e
  (set -e; "stage_$stage") 2>&1 | tee "$logs/$stage.log"
  stage_status=${PIPESTATUS[0]}
  set -e
  result=passed
  if ((stage_status != 0)); then
    result=FAILED
    status=1
    failed+=("$stage")
  fi
  took=$(($(date +%s) - started))
  echo "== Stage $stage $result in ${took} s"
  summary+=("$(printf '%-5s %-7s %5d s' "$stage" "$result" "$took")")
done

for stage in "${failed[@]}"; do
  echo "== What failed in stage $stage (whole log: $logs/$stage.log)"
  digest "$logs/$stage.log"
done
echo "== Extra stages"
printf '%s\n' "${summary[@]}"
exit $status
