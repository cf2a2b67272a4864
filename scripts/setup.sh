#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a working build: system libraries from
# apt, Python packages from pip, then builds and installs the package into
# the Python environment of $PYTHON (default python3; for a virtual
# environment of your own: PYTHON=.venv/bin/python scripts/setup.sh).
#   scripts/setup.sh           what the package and the example need
#   scripts/setup.sh --tests   also clang and libFuzzer (fuzz targets in CI)
# Safe to run again: it installs only what is missing, and skips building and
# installing the package when the installed copy was built from the sources
# as they are now.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(cmake ninja-build ccache g++ pkg-config libtbb-dev libeigen3-dev libfftw3-dev libsleef-dev
  nlohmann-json3-dev libtomlplusplus-dev libssl-dev libre2-dev libnifti2-dev libhdf5-dev
  libcli11-dev libgtest-dev zlib1g-dev libboost-math-dev libbenchmark-dev libisal-dev)
if [ "${1:-}" = "--tests" ]; then
  APT_PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing system packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
PIP=("$PYTHON" -m pip --disable-pip-version-check)

# Whether every requirement of requirements-dev.txt is installed in a version
# it accepts (asking pip costs a few seconds even when nothing is missing).
requirements_met() {
  "$PYTHON" - requirements-dev.txt <<'EOF' 2>/dev/null
import importlib.metadata, sys
try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    req = Requirement(line)
    try:
        version = importlib.metadata.version(req.name)
    except importlib.metadata.PackageNotFoundError:
        sys.exit(1)
    if not req.specifier.contains(version, prereleases=True):
        sys.exit(1)
EOF
}

if requirements_met; then
  echo "== Python packages of requirements-dev.txt: all installed"
else
  echo "== installing Python packages (requirements-dev.txt)"
  "${PIP[@]}" install -q -r requirements-dev.txt
fi

# The state of everything the installed package is built from, and where the
# installed extension module is: when both match the record of the last
# install, the package is up to date and pip is not run.
source_state() {
  {
    "$PYTHON" -c 'import sys; print(sys.executable, sys.version)'
    find CMakeLists.txt pyproject.toml README.md LICENSE cmake src python -type f \
      ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}
installed_module() {
  "$PYTHON" - <<'EOF' 2>/dev/null
import importlib.metadata, os
dist = importlib.metadata.distribution("quorvane")
for f in dist.files or []:
    if f.name.startswith("_core") and f.name.endswith(".so"):
        path = os.path.realpath(dist.locate_file(f))
        st = os.stat(path)
        print(path, st.st_size, st.st_mtime_ns)
        break
EOF
}

stamp=build/python/installed-state
state="$(source_state)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$state $(installed_module)" ]; then
  echo "== quorvane is installed and up to date ($("$PYTHON" -c 'import sys; print(sys.prefix)'))"
  exit 0
fi

echo "== building and installing quorvane into $("$PYTHON" -c 'import sys; print(sys.prefix)')"
echo "   (the first build compiles the whole library: a few minutes; progress below)"
mkdir -p build/python
log=build/python/install.log
# pip's verbose output carries the build's progress lines ("[12/180] Building
# CXX object ..."); those are shown, the whole output goes to the log.
status=0
"${PIP[@]}" install -v --no-build-isolation . >"$log" 2>&1 &
pip_pid=$!
tail -n +1 -f "$log" --pid="$pip_pid" 2>/dev/null | grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\] ' |
  sed -u -E 's/^\s*//' || true
wait "$pip_pid" || status=$?
if ((status != 0)); then
  echo "== building or installing quorvane failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit "$status"
fi
echo "$state $(installed_module)" >"$stamp"
echo "== quorvane installed"
