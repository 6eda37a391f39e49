#!/usr/bin/env bash
# Remakes the replay folder that examples/first_ask.py and the README's "Use from Python" and
# "First calls" examples read (examples/replay/): starts the loopback backend on the address they
# name (--port) with the answers of tools/example-script.json (--script), records the first two
# examples against it and writes the recorded answers as replay lines
# (tools/make_example_replay.py), then records the "First calls" example and adds its answers to
# those lines. The script answers each example text by its words: a refund request, or a double
# charge, asks for the money back and is about billing (and a double charge makes the customer
# furious); a parcel question does not and is about delivery.
#
#   bash tools/record-example.sh [OUT]
#
# OUT defaults to examples/replay/corvantis.jsonl. The module must be importable (installed, or
# on PYTHONPATH); the loopback program is $CORVANTIS_LOOPBACK, else
# build/dev/tests/support/loopback; the interpreter is the one tools/setup.sh installed into
# (tools/python.sh: PYTHON, else the active virtual environment, else the checkout's .venv).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${CORVANTIS_LOOPBACK:-$root/build/dev/tests/support/loopback}
source "$root/tools/python.sh"
pick_python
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

# The "First calls" example: every engine it builds at the recorded address records into a
# temporary folder in place of replaying; another engine (the one at localhost) keeps replaying,
# so it finds nothing, as it does offline. Its new states and answers join the lines.
"$python" - "$root" "$out" <<'PYTHON'
import contextlib
import gc
import io
import json
import pathlib
import runpy
import sys
import tempfile

root, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
tool = runpy.run_path(str(root / "tools" / "make_example_replay.py"))
cv = tool["cv"]
text = (root / "README.md").read_text(encoding="utf-8")
section = text[text.index("## First calls"):]
start = section.index("```python\n") + len("```python\n")
code = section[start:section.index("```", start)]

made = cv._Engine
with tempfile.TemporaryDirectory() as folder:
    def engine(**settings):
        if "replay" in settings:
            if settings.get("base_url", "").rstrip("/") == tool["EXAMPLE"]["BASE_URL"]:
                del settings["replay"]
                settings["record"] = folder
            else:
                settings["replay"] = str(root / settings["replay"])
        return made(**settings)

    cv._Engine = engine
    namespace = {"__name__": "__readme__"}
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(code, "README.md", "exec"), namespace)
    finally:
        cv._Engine = made
        # The example's engines go with its namespace, before the database is read.
        namespace.clear()
        gc.collect()
    added = tool["recorded"](folder)

lines = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
states = [line for line in lines if "key" not in line]
answers = [line for line in lines if "key" in line]
known = {line["sha256"] for line in states} | {line["key"] for line in answers}
for line in added:
    name = line.get("key", line.get("sha256"))
    if name not in known:
        known.add(name)
        (answers if "key" in line else states).append(line)
out.write_text("".join(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n" for line in states + answers),
               encoding="utf-8")
print(f"added {len(states) + len(answers) - len(lines)} lines to {out}")
PYTHON
