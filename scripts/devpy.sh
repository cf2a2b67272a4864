#!/usr/bin/env bash
# Development build of the Python package without installing it:
#   eval "$(scripts/devpy.sh build/dev)"   # builds, then exports PYTHONPATH
#   python -m pytest tests/python
# Each developer tree can use its own build folder side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_PYTHON=ON -DQUORVANE_TESTS=ON >/dev/null
cmake --build "$build" --target _core quorvane-hdf5-reader >&2
pkg="$build/pkg/quorvane"
mkdir -p "$pkg"
for f in python/quorvane/*.py; do ln -sf "$PWD/$f" "$pkg/"; done
ln -sf "$PWD/$(find "$build/src/bindings/python" -maxdepth 1 -name '_core*.so' | head -1)" "$pkg/_core.abi3.so"
# The reader process of the HDF5 input, where the installed package has it.
ln -sf "$PWD/$build/src/adapters/hdf5/quorvane-hdf5-reader" "$pkg/"
echo "export PYTHONPATH=$PWD/$build/pkg"
