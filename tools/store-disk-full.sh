#!/usr/bin/env bash
# Fills the disk under the answer store again and again and counts the stores it broke: an 8 MiB
# memory file system holds the cache folder; each attempt seeds answers into it, leaves a random
# 0 to 192 KiB free, makes a cold `many` call of new texts that may fail for want of room, frees
# the room, checks the database's integrity and asks every text again in a new process against a
# backend that now answers differently (tools/store_disk_full.py says what is checked).
#   tools/store-disk-full.sh [ATTEMPTS] [SEED] [BUILD]     (defaults: 120 attempts, seed 1, build/dev)
# BUILD holds the module (BUILD/python/corvantis) and the loopback program
# (BUILD/tests/support/loopback): targets _corvantis and loopback. Mounting needs root. The
# interpreter is the one the module was built for (tools/python.sh).
# The work folder (under TMPDIR or /var/tmp) keeps attempts.jsonl and the cache folders of the
# attempts that found something; it is removed when none did. The last line gives the counts.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/python.sh
pick_python
attempts=${1:-120}
seed=${2:-1}
build=$(realpath "${3:-build/dev}")
for needed in "$build/tests/support/loopback" "$build/python/corvantis"; do
  [ -e "$needed" ] || { echo "no $needed: build the targets _corvantis and loopback first" >&2; exit 2; }
done
((EUID == 0)) || { echo "mounting the small file system needs root" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/store-disk-full.XXXXXX")
mount_point="$work/tmpfs"
mkdir "$mount_point"
mount -t tmpfs -o size=8m tmpfs "$mount_point"
unmount() {
  trap - EXIT
  umount "$mount_point" 2>/dev/null || umount -l "$mount_point" || true
  rmdir "$mount_point" 2>/dev/null || true
}
trap unmount EXIT

set +e
"$python" tools/store_disk_full.py --build "$build" --mount "$mount_point" --work "$work" \
  --attempts "$attempts" --seed "$seed" | tee "$work/summary.txt"
status=${PIPESTATUS[0]}
set -e
unmount
counts=$(tail -n 1 "$work/summary.txt")
if [ -d "$work/kept" ] || ((status != 0)); then
  echo "kept $work"
else
  rm -rf "$work"
fi
uptime
echo "$counts"
exit "$status"
