#!/usr/bin/env bash
# Installs whatever this project needs on a Debian 12 machine and is missing;
# running it again changes nothing and prints nothing.
#
# Debian packages: the toolchain and libraries, Python's headers and venv
# module, the sanitizer and fuzzing runtimes, and the tools the tests drive
# (curl, h2load, chromium with its driver, ip for network namespaces).
# Python packages go into a virtual environment, never into the system
# interpreter: the one active when this runs ($VIRTUAL_ENV), else .venv at
# the top of the work tree, created here. scripts/python.sh names that
# interpreter for the other scripts.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost-dev libnghttp2-dev libtomlplusplus-dev libfmt-dev libgtest-dev
  python3 python3-dev python3-venv python3-pip
  clang libclang-rt-14-dev llvm
  curl nghttp2-client chromium chromium-driver iproute2
)
PIP_PACKAGES=(scikit-build-core pytest grpcio grpcio-tools httpx h2 selenium)

installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${APT_PACKAGES[@]}" 2>/dev/null |
  awk '$1 == "installed" { print $2 }' || true)
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  grep -qxF "$pkg" <<<"$installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# shellcheck source=python.sh
source "$ROOT/scripts/python.sh"
if [[ ! -x $QEL_PYTHON ]]; then
  echo "setup: creating the virtual environment $QEL_VENV"
  python3 -m venv "$QEL_VENV"
fi

pip_missing=$("$QEL_PYTHON" - "${PIP_PACKAGES[@]}" <<'PY'
import sys
from importlib import metadata

missing = []
for name in sys.argv[1:]:
    try:
        metadata.version(name)
    except metadata.PackageNotFoundError:
        missing.append(name)
print(" ".join(missing))
PY
)
if [[ -n $pip_missing ]]; then
  echo "setup: installing $pip_missing into $QEL_VENV"
  # shellcheck disable=SC2086
  "$QEL_PYTHON" -m pip install -q --disable-pip-version-check $pip_missing
fi
