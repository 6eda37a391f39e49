#!/usr/bin/env bash
# Runs every test: the C++ suite (CTest, with the binding's embedded-interpreter tests), the
# Python suite (pytest) against a fresh `pip install .`, then the C++ suite and the fuzz corpora
# again under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The module, the embedded tests and pip use one interpreter.
python=$(command -v python3)

cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTIS_TESTS=ON -DCORVANTIS_FUZZ=ON \
      -DCORVANTIS_BINDING=ON -DPython_EXECUTABLE="$python" >/dev/null
cmake --build build/dev -j "$jobs"
ctest --test-dir build/dev --output-on-failure -j "$jobs"

"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
(cd binding/tests && CORVANTIS_LOOPBACK="$PWD/../../build/dev/tests/support/loopback" \
  "$python" -m pytest -q -p no:cacheprovider .)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTIS_TESTS=ON -DCORVANTIS_FUZZ=ON \
      -DCORVANTIS_SANITIZE=ON -DCORVANTIS_BINDING=ON -DPython_EXECUTABLE="$python" >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
