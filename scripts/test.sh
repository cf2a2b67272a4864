#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh --tests), then builds and runs every
# test, in stages:
#   1. the C++ tests under ctest (Release build in build/cpp)
#   2. the Python tests under pytest (against the installed package)
#   3. the C++ tests again with AddressSanitizer and UndefinedBehaviorSanitizer
#      (gcc, build/asan)
#   4. the fuzz targets of the file readers, each for FUZZ_SECONDS (clang and
#      libFuzzer, build/fuzz)
# Environment: PYTHON (default python3), JOBS (default: all processors),
# FUZZ_SECONDS (default 15), SKIP_SANITIZERS=1 and SKIP_FUZZ=1 to leave out
# stages 3 and 4.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
stage_start=$start

PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-15}
export PYTHON

stage() {
  local now
  now=$(date +%s)
  echo "== $1 ($((now - start)) s since the start)"
  stage_start=$now
}
stage_done() {
  echo "   done in $(($(date +%s) - stage_start)) s"
}

stage "set-up"
scripts/setup.sh --tests
stage_done

stage "building the C++ tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=ON >/dev/null
cmake --build build/cpp -j "$JOBS"
stage_done

stage "ctest"
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"
stage_done

stage "pytest"
"$PYTHON" -m pytest -q tests/python
stage_done

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  # -O1 builds in half the time of -O2 and runs the tests about as fast.
  stage "building the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DQUORVANE_SANITIZE=ON -DQUORVANE_TESTS=ON >/dev/null
  cmake --build build/asan -j "$JOBS"
  stage_done

  stage "ctest under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$JOBS"
  stage_done
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  stage "building the fuzz targets (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_FUZZ=ON \
    -DQUORVANE_TESTS=OFF >/dev/null
  cmake --build build/fuzz -j "$JOBS" --target fuzz_targets
  stage_done

  stage "fuzzing"
  JOBS=$JOBS scripts/fuzz.sh build/fuzz "$FUZZ_SECONDS"
  stage_done
fi

echo "== all tests passed in $(($(date +%s) - start)) s"
