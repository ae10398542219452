#!/usr/bin/env bash
# The test command: sets up, then runs these legs in order, each with its
# wall time, and fails on the first leg that finds anything.
#
#   normal  build/ (QEL_BUILD_DIR): every C++ test; after the wheel leg,
#           every Python test, with QEL_INSTALLED_VENV naming the venv the
#           wheel went into (tests of the installed package skip without it)
#   wheel   `pip install .` into a fresh venv under the build directory (the
#           CMake build directory it uses is kept, so a second install is
#           incremental), then the smoke test of the installed module
#   asan    build-asan/: address and undefined-behaviour sanitizers, asserts
#           on; every C++ test, and every Python test against that module
#           with the sanitizer runtime preloaded into the interpreter
#   tsan    build-tsan/: thread sanitizer on the tests of the sync
#           primitives, the runtime and its stop registry, the MSP daemon,
#           the link's stops and the observer state (none of them goes
#           through gRPC or protobuf, which are not instrumented here)
#   fuzz    build-fuzz/ (clang, libFuzzer): every fuzz target of tests/fuzz
#           for QEL_FUZZ_SECONDS (default 30) from its checked-in seeds
#
# Usage: scripts/test.sh              every leg (what CI runs)
#        scripts/test.sh --quick      the normal leg only
#        scripts/test.sh LEG...       the named legs, in the order above
# Environment: QEL_BUILD_DIR, QEL_JOBS (build and test jobs, default the
# number of processors), QEL_FUZZ_SECONDS; QEL_NETNS=1 runs the tests in a
# private network namespace (they bind the services' fixed ports; root
# needed), while setup and pip keep the host's network.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QEL_BUILD_DIR:-$ROOT/build}
JOBS=${QEL_JOBS:-$(nproc)}
FUZZ_SECONDS=${QEL_FUZZ_SECONDS:-30}
ALL_LEGS=(normal wheel asan tsan fuzz)

legs=()
case "${1:-}" in
  "") legs=("${ALL_LEGS[@]}") ;;
  --quick) legs=(normal) ;;
  *)
    for leg in "$@"; do
      [[ " ${ALL_LEGS[*]} " == *" $leg "* ]] || { echo "test.sh: no leg '$leg' (${ALL_LEGS[*]})" >&2; exit 2; }
    done
    for leg in "${ALL_LEGS[@]}"; do
      [[ " $* " == *" $leg "* ]] && legs+=("$leg")
    done
    ;;
esac
wanted() { [[ " ${legs[*]} " == *" $1 "* ]]; }

"$ROOT/scripts/setup.sh"
# shellcheck source=python.sh
source "$ROOT/scripts/python.sh"
export CCACHE_BASEDIR=$ROOT

# isolated CMD...: runs CMD in a network namespace of its own when QEL_NETNS=1.
isolated() {
  if [[ ${QEL_NETNS:-} == 1 ]]; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

# timed NAME CMD...: runs CMD and prints its wall time. CMD runs under
# `set -e` (not in an `||` list, which would switch that off inside it), so
# a failure ends the script, and the exit trap names the leg it ended.
LEG=""
LEG_START=0
timed() {
  LEG=$1
  LEG_START=$SECONDS
  shift
  echo "test.sh: $LEG ..."
  "$@"
  echo "test.sh: $LEG took $((SECONDS - LEG_START)) s"
  LEG=""
}
trap 'status=$?; [[ -n $LEG ]] && echo "test.sh: $LEG FAILED after $((SECONDS - LEG_START)) s"; exit $status' EXIT

configure() {
  local dir=$1
  shift
  cmake -G Ninja -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE="$QEL_PYTHON" "$@" >/dev/null
}

# python_tests [NAME=VALUE...] PATH...: pytest on PATH, with those variables
# set for the interpreter alone (not for the namespace's set-up). pytest
# exits 5 when it collects no tests; that is not a failure here.
python_tests() {
  local vars=() status=0
  while [[ $1 == *=* ]]; do
    vars+=("$1")
    shift
  done
  isolated env "${vars[@]}" "$QEL_PYTHON" -m pytest "$@" -p no:cacheprovider -q || status=$?
  [[ $status -eq 0 || $status -eq 5 ]] || return "$status"
}

# --- legs ----------------------------------------------------------------

normal_cpp() {
  configure "$BUILD"
  cmake --build "$BUILD" -j"$JOBS"
  isolated ctest --test-dir "$BUILD" -j"$JOBS" --output-on-failure
}

normal_python() {
  python_tests QEL_BUILD_DIR="$BUILD" "$ROOT/tests/py"
}

WHEEL_VENV=$BUILD/wheel-venv
wheel() {
  rm -rf "$WHEEL_VENV"
  "$QEL_PYTHON" -m venv "$WHEEL_VENV"
  CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$WHEEL_VENV/bin/python" -m pip install -q --disable-pip-version-check "$ROOT"
  python_tests QEL_BUILD_DIR="$BUILD" QEL_INSTALLED_VENV="$WHEEL_VENV" "$ROOT/tests/py/test_installed.py"
}

# The sanitizer runtime the module was linked with, preloaded so it comes
# first in the interpreter, with the C++ runtime beside it: the interpreter
# itself does not load that, and the sanitizer must find its exception entry
# when it starts. pymalloc is off, so the sanitizer sees every Python object
# the module touches, and the interpreters end leak-free; the suppressions
# name the little that other libraries keep to the end. The interpreter loads
# the module and its libraries late, so their thread-locals sit in blocks the
# C library allocates on first use; this runtime guesses such a block's bounds
# from a header the C library no longer writes, and now and then its leak
# check at exit reads garbage bounds and dies. intercept_tls_get_addr=0 turns
# the guess off: the blocks are heap allocations the checker still reaches
# from each thread's own block table.
ASAN_BUILD=$ROOT/build-asan
asan() {
  configure "$ASAN_BUILD" -DQEL_SANITIZE=address,undefined
  cmake --build "$ASAN_BUILD" -j"$JOBS"
  local reports=$ASAN_BUILD/reports
  rm -rf "$reports"
  mkdir -p "$reports"
  # Every report also goes to a file, so one from a process whose failure a
  # test expected (a child that should exit non-zero) still fails the leg.
  local common="abort_on_error=1:print_stacktrace=1:log_path=$reports/report"
  local status=0
  ASAN_OPTIONS="$common:detect_stack_use_after_return=1:strict_init_order=1" UBSAN_OPTIONS="$common" \
    isolated ctest --test-dir "$ASAN_BUILD" -j"$JOBS" --output-on-failure || status=$?
  if ((status == 0)); then
    python_tests LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)" \
      PYTHONMALLOC=malloc ASAN_OPTIONS="$common:intercept_tls_get_addr=0" UBSAN_OPTIONS="$common" \
      LSAN_OPTIONS="suppressions=$ROOT/tests/py/lsan.supp:print_suppressions=0" QEL_BUILD_DIR="$ASAN_BUILD" "$ROOT/tests/py" || status=$?
  fi
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.*
    echo "test.sh: sanitizer reports above (also in $reports)"
    return 1
  fi
  return "$status"
}

# Test suites free of gRPC and protobuf, and the test programs holding them.
TSAN_SUITES="OneShot.*:Runtime.*:StopRegistry.*:BoundedChannel.*:AsyncMutex.*:DaemonTest.*:DaemonStart.*:DaemonStop.*:*Transmitter.AStop*:Observer.*:ObserverWait.*:ServiceId.*"
TSAN_PROGRAMS=(qel_utils_tests qel_msp_tests qel_observer_tests)
TSAN_BUILD=$ROOT/build-tsan
tsan() {
  configure "$TSAN_BUILD" -DQEL_SANITIZE=thread
  cmake --build "$TSAN_BUILD" -j"$JOBS" --target "${TSAN_PROGRAMS[@]}"
  local program
  for program in "${TSAN_PROGRAMS[@]}"; do
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
      isolated "$TSAN_BUILD/tests/cpp/$program" --gtest_filter="$TSAN_SUITES" --gtest_brief=1
  done
}

FUZZ_BUILD=$ROOT/build-fuzz
fuzz() {
  CC=clang CXX=clang++ configure "$FUZZ_BUILD" -DQEL_FUZZ=ON -DQEL_BUILD_TESTS=OFF
  cmake --build "$FUZZ_BUILD" -j"$JOBS" --target qel_fuzz_targets
  local target name dict status
  mkdir -p "$FUZZ_BUILD/findings" "$FUZZ_BUILD/logs"
  for target in "$FUZZ_BUILD"/tests/fuzz/qel_fuzz_*; do
    name=${target##*/qel_fuzz_}
    dict=()
    [[ -f $ROOT/tests/fuzz/$name.dict ]] && dict=(-dict="$ROOT/tests/fuzz/$name.dict")
    # New inputs land in the first directory (build-fuzz/corpus/NAME); the
    # checked-in seeds are only read.
    mkdir -p "$FUZZ_BUILD/corpus/$name"
    status=0
    "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
      -artifact_prefix="$FUZZ_BUILD/findings/$name-" \
      "$FUZZ_BUILD/corpus/$name" "$ROOT/tests/fuzz/corpus/$name" >"$FUZZ_BUILD/logs/$name.log" 2>&1 || status=$?
    if ((status)); then
      tail -n 60 "$FUZZ_BUILD/logs/$name.log"
      echo "test.sh: fuzz target $name found a fault; replay it with: $target $FUZZ_BUILD/findings/$name-<file>"
      return "$status"
    fi
    echo "test.sh: fuzz $name: $(grep -E '^Done [0-9]+ runs' "$FUZZ_BUILD/logs/$name.log" || echo done)"
  done
}

# --- run -----------------------------------------------------------------

if wanted normal; then timed "normal leg (C++)" normal_cpp; fi
if wanted wheel; then timed "wheel leg" wheel; fi
if wanted normal; then
  if wanted wheel; then
    QEL_INSTALLED_VENV="$WHEEL_VENV" timed "normal leg (Python)" normal_python
  else
    timed "normal leg (Python)" normal_python
  fi
fi
if wanted asan; then timed "sanitizer leg" asan; fi
if wanted tsan; then timed "thread sanitizer leg" tsan; fi
if wanted fuzz; then timed "fuzz leg" fuzz; fi
