#!/usr/bin/env bash
# Installs velkdaq with its C++ tests, then runs every test: GoogleTest cases under ctest (a normal build
# and one under AddressSanitizer and UndefinedBehaviorSanitizer), then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
VELKDAQ_BUILD_DIR=build/ci bash scripts/install.sh -C cmake.define.VELKDAQ_BUILD_TESTS=ON
ctest --test-dir build/ci --output-on-failure -j2 --timeout 300

# Light optimisation keeps this second build quick while the sanitizers still see every access.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DVELKDAQ_BUILD_PYTHON=OFF \
  -DVELKDAQ_BUILD_TESTS=ON -DVELKDAQ_SANITIZE=ON
cmake --build build/sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j2 --timeout 300

cd tests/python
python3 -m pytest -q -p no:cacheprovider
