#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a working build: system libraries from
# apt, Python packages from pip, then builds and installs the package.
# Safe to run again: it installs only what is missing and rebuilds incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(cmake ninja-build ccache g++ pkg-config libtbb-dev libeigen3-dev libfftw3-dev
  nlohmann-json3-dev libtomlplusplus-dev libssl-dev libre2-dev libnifti2-dev libhdf5-dev
  libcli11-dev libgtest-dev zlib1g-dev libboost-math-dev libbenchmark-dev)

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
echo "== installing Python packages"
"$PYTHON" -m pip install -q --disable-pip-version-check -r requirements-dev.txt

echo "== building and installing quorvane"
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
