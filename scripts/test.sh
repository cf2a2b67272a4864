#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh), then builds and runs every test:
# the C++ tests under ctest and the Python tests under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

scripts/setup.sh

PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
echo "== building the C++ tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=ON >/dev/null
cmake --build build/cpp -j "$JOBS"

echo "== ctest"
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"

echo "== pytest"
"$PYTHON" -m pytest -q tests/python

echo "== all tests passed in $(( $(date +%s) - start )) s"
