#!/usr/bin/env bash
# Runs every test: the C++ suite (CTest, with the binding's embedded-interpreter tests), the
# Python suite (pytest) against a fresh `pip install .`, then the C++ suite and the fuzz corpora
# again under AddressSanitizer and UBSan.
# It runs against the interpreter tools/setup.sh installed into (tools/python.sh): PYTHON, else the
# active virtual environment, else the checkout's .venv. One that PYTHON names has build trees of
# its own: build/dev-TAG and build/asan-TAG, TAG as in cpython-312.
# Each runner's output is shown as it comes; its plain closing line ("100% tests passed, 0 tests
# failed out of N", "N passed in S") is repeated at the end, so a long log ends with all three.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The module, the embedded tests and pip use one interpreter, the one tools/setup.sh installed
# into (tools/python.sh).
source tools/python.sh
pick_python
dev=build/dev$python_tag asan=build/asan$python_tag
summary=()

# run NAME PATTERN COMMAND...: runs the command, keeps the last line of its output that matches
# PATTERN (without pytest's "=" framing) as the runner's closing line, and fails as it fails.
run() {
  local name=$1 pattern=$2 log status line
  shift 2
  log=$(mktemp)
  set +e
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  line=$(grep -E "$pattern" "$log" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//' || true)
  rm -f "$log"
  summary+=("$name: ${line:-no closing line (exit status $status)}")
  if ((status != 0)); then
    finish
    exit "$status"
  fi
}

finish() {
  echo
  printf '%s\n' "${summary[@]}"
}

ctest_line='tests passed|No tests were found'
pytest_line='[0-9]+ (passed|failed|errors?|skipped)|no tests ran'

# Both test builds keep line tables only (-g1): failures and sanitizer reports still name files
# and lines, and the builds take about a quarter less time than with full debug information.
cmake -S . -B "$dev" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCORVANTIS_TESTS=ON -DCORVANTIS_FUZZ=ON \
      -DCORVANTIS_BINDING=ON -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$dev" -j "$jobs"
run "C++ suite" "$ctest_line" ctest --test-dir "$dev" --output-on-failure -j "$jobs"

"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
export CORVANTIS_LOOPBACK="$PWD/$dev/tests/support/loopback"
run "Python suite" "$pytest_line" bash -c "cd binding/tests && \"$python\" -m pytest -q -p no:cacheprovider ."

cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" \
      -DCORVANTIS_TESTS=ON -DCORVANTIS_FUZZ=ON \
      -DCORVANTIS_SANITIZE=ON -DCORVANTIS_BINDING=ON -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$asan" -j "$jobs"
# The tests that took longest in the first run start first here, so that none of them starts
# last and runs on alone (a run's own timings, when it has some, are kept).
mkdir -p "$asan/Testing/Temporary"
cp -n "$dev/Testing/Temporary/CTestCostData.txt" "$asan/Testing/Temporary/" 2>/dev/null || true
run "C++ suite under sanitizers" "$ctest_line" \
  env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs"

finish
