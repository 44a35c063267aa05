#!/usr/bin/env bash
# Installs everything velkdaq needs on a fresh Debian machine (run as root), then builds and installs
# the Python package. Extra arguments are passed to pip (build settings); VELKDAQ_BUILD_DIR names the
# cached build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  g++ make ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libspdlog-dev libfmt-dev zlib1g-dev libgtest-dev
  chromium chromium-driver
)
missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

python3 -m pip install --root-user-action=ignore --disable-pip-version-check -q -r requirements-dev.txt
python3 -m pip install --root-user-action=ignore --disable-pip-version-check --no-build-isolation \
  -C build-dir="${VELKDAQ_BUILD_DIR:-build/release}" "$@" .
