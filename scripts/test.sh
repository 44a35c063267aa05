#!/usr/bin/env bash
# Installs velkdaq with its C++ tests, then runs every test: GoogleTest cases under ctest, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
VELKDAQ_BUILD_DIR=build/ci bash scripts/install.sh -C cmake.define.VELKDAQ_BUILD_TESTS=ON
ctest --test-dir build/ci --output-on-failure -j2
cd tests/python
python3 -m pytest -q -p no:cacheprovider
