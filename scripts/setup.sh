#!/usr/bin/env bash
# Installs whatever this project needs on a Debian machine and is missing;
# running it again changes nothing.
set -euo pipefail

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost-dev libnghttp2-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev libgtest-dev
)
PIP_PACKAGES=(scikit-build-core pytest grpcio grpcio-tools httpx)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
pip_missing=()
for pkg in "${PIP_PACKAGES[@]}"; do
  if ! "$PYTHON" -m pip show "$pkg" >/dev/null 2>&1; then
    pip_missing+=("$pkg")
  fi
done
if ((${#pip_missing[@]})); then
  echo "setup: installing ${pip_missing[*]} with pip"
  "$PYTHON" -m pip install "${pip_missing[@]}"
fi
