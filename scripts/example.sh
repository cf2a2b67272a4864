#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh: installs the package into the Python
# environment of $PYTHON), generates a small synthetic BOLD dataset and runs
# the example pipeline (EMD, then the sum of the resting-state band's modes)
# over every recording with `quorvane run`. Running it again neither rebuilds
# nor reinstalls anything unchanged, and reuses every stored step.
#   PYTHON       the interpreter whose environment receives the package
#                (default python3)
#   EXAMPLE_DIR  where the dataset and the results go (default build/example)
#   WORKERS      recordings processed at once (default 0: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PYTHON=${PYTHON:-python3}
EXAMPLE_DIR=${EXAMPLE_DIR:-build/example}
WORKERS=${WORKERS:-0}

# An example generated before it carried a participants table is generated
# again: the runs come out the same, so every stored step is still reused.
if [ ! -f "$EXAMPLE_DIR/data/dataset.toml" ] || [ ! -f "$EXAMPLE_DIR/data/participants.tsv" ]; then
  echo "== generating the example dataset in $EXAMPLE_DIR/data"
  "$PYTHON" scripts/make_example.py "$EXAMPLE_DIR/data"
fi

# The console script installed with the package (pip may put it outside PATH).
QUORVANE="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')/quorvane"
[ -x "$QUORVANE" ] || QUORVANE=$(command -v quorvane || true)
[ -n "$QUORVANE" ] || QUORVANE="$PYTHON -m quorvane"

echo "== quorvane run examples/emd_reconstruct.toml"
status=0
$QUORVANE run examples/emd_reconstruct.toml --dataset "$EXAMPLE_DIR/data/dataset.toml" \
  --out "$EXAMPLE_DIR/results" --workers "$WORKERS" || status=$?
echo "== results are in $(cd "$EXAMPLE_DIR/results" 2>/dev/null && pwd || echo "$EXAMPLE_DIR/results")"
exit "$status"
