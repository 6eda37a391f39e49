#!/usr/bin/env bash
# Runs the two-process usage-counting test again and again while two `dd` writers keep the disk
# busy with flushed writes, and counts the runs that failed.
#   tools/usage-under-disk-load.sh [RUNS] [BUILD]     (defaults: 200 runs, build/dev)
# The test's usage folder and the writers' files live in one fresh folder under TMPDIR (or
# /var/tmp), which must be on a real disk: on a memory file system a flush costs nothing.
# The folder is removed when every run passed; else it keeps the failing runs' output. The last
# line reads "failed F of R runs".
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
build=${2:-build/dev}
test_binary="$build/library/tests/library_engine_tests"
filter='Counters.TwoProcessesCountingIntoOneMonthLoseNothing'
[ -x "$test_binary" ] || { echo "no $test_binary: build the tests first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/usage-disk-load.XXXXXX")
if [ "$(stat -f -c %T "$work")" = tmpfs ]; then
  echo "$work is on a memory file system; set TMPDIR to a folder on a disk" >&2
  exit 2
fi
writers=()
stop_writers() {
  local pid
  trap - EXIT
  for pid in "${writers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${writers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$work"/dd-*
}
trap stop_writers EXIT
for writer in 1 2; do
  (
    trap 'kill "$dd" 2>/dev/null; exit' TERM
    while :; do
      dd if=/dev/zero of="$work/dd-$writer" bs=1M count=1000 conv=fsync status=none &
      dd=$!
      wait "$dd"
    done
  ) &
  writers+=($!)
done
# The writers get going before the first run.
sleep 2

failed=0
for ((run = 1; run <= runs; run++)); do
  log="$work/run-$run.log"
  if TMPDIR="$work" "$test_binary" --gtest_filter="$filter" >"$log" 2>&1; then
    rm -f "$log"
  else
    failed=$((failed + 1))
    echo "run $run failed: $log"
  fi
done
stop_writers
((failed == 0)) && rm -rf "$work"
uptime
echo "failed $failed of $runs runs"
