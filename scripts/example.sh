#!/usr/bin/env bash
# Sets up the machine and runs the main job on a small example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PYTHON=${PYTHON:-python3}
"$PYTHON" -c "import quorvane; print('quorvane', quorvane.__version__, 'is installed')"
