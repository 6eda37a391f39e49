#!/usr/bin/env bash
# Remakes the replay folder that examples/first_ask.py and the README's "Use from Python" example
# read (examples/replay/): starts the loopback backend on the address they name (--port) with
# the answers of tools/example-script.json (--script), records both examples against it, and
# writes the recorded answers as replay lines (tools/make_example_replay.py). The script answers
# each example text by its words: a refund request, or a double charge, asks for the money back
# and is about billing; a parcel question does not and is about delivery.
#
#   bash tools/record-example.sh [OUT]
#
# OUT defaults to examples/replay/corvantis.jsonl. The module must be importable (installed, or
# on PYTHONPATH); the loopback program is $CORVANTIS_LOOPBACK, else
# build/dev/tests/support/loopback; $PYTHON chooses the interpreter (default python3).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${CORVANTIS_LOOPBACK:-$root/build/dev/tests/support/loopback}
python=${PYTHON:-python3}
port=47123
out=${1:-$root/examples/replay/corvantis.jsonl}

coproc server { exec "$program" --port "$port" --script "$root/tools/example-script.json"; }
server_pid=$server_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
line=
read -r -t 30 line <&"${server[0]}" || true
if [[ $line != "$port" ]]; then
  echo "record-example: the loopback backend did not start on port $port" >&2
  exit 1
fi
"$python" "$root/tools/make_example_replay.py" "$out"
