"""Writes the replay folder of examples/first_ask.py.

Runs the loopback backend on the port the example names, asks the example's question once with
`record=` into a temporary folder, and exports the recorded answer and its shared state from that
folder's answer database as replay lines: one state line, then one answer line.

    python tools/make_example_replay.py [OUT]

OUT defaults to examples/replay/corvantis.jsonl. The module must be importable (installed, or on
PYTHONPATH); the loopback program is $CORVANTIS_LOOPBACK, else build/dev/tests/support/loopback.
"""

import json
import os
import pathlib
import runpy
import sqlite3
import subprocess
import sys
import tempfile
import urllib.parse

import corvantis._corvantis as cv

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = runpy.run_path(str(REPOSITORY / "examples" / "first_ask.py"))


def loopback(port):
    program = os.environ.get("CORVANTIS_LOOPBACK") or str(REPOSITORY / "build/dev/tests/support/loopback")
    process = subprocess.Popen([program, "--port", str(port)], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if line.strip() != str(port):
        process.kill()
        raise SystemExit(f"the loopback backend did not start on port {port}")
    return process


def recorded(folder):
    """The state lines and answer lines of the answer database in `folder`."""
    with sqlite3.connect(os.path.join(folder, "corvantis.sqlite")) as connection:
        states = {row[0]: (row[1].hex(), row[2]) for row in connection.execute("SELECT id, sha256, state FROM states")}
        answers = connection.execute(
            "SELECT key, url, model, state, question, answer, answered_by, input_tokens, output_tokens, taken_at,"
            " origin FROM answers ORDER BY id"
        ).fetchall()
    lines = [{"sha256": sha256, "state": state} for sha256, state in states.values()]
    for key, url, model, state, question, answer, answered_by, input_tokens, output_tokens, taken_at, origin in answers:
        lines.append({
            "key": key.hex(), "url": url, "model": model, "state": states[state][0], "question": question,
            "answer": answer, "answered_by": answered_by, "input_tokens": input_tokens,
            "output_tokens": output_tokens, "taken_at": taken_at, "origin": origin,
        })
    return lines


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPOSITORY / "examples" / "replay" / "corvantis.jsonl")
    server = loopback(urllib.parse.urlsplit(EXAMPLE["BASE_URL"]).port)
    try:
        with tempfile.TemporaryDirectory() as folder:
            engine = cv._Engine(base_url=EXAMPLE["BASE_URL"], model=EXAMPLE["MODEL"], record=folder)
            question = cv.Question._from_json(EXAMPLE["QUESTION"])
            call = engine.ask("decide", question, EXAMPLE["TEXT"], None, None)
            assert call.facts["requests_sent"] == 1, dict(call.facts)
            del engine
            lines = recorded(folder)
    finally:
        server.terminate()
        server.wait()
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("".join(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n" for line in lines),
                   encoding="utf-8")
    print(f"wrote {len(lines)} lines to {out}")


if __name__ == "__main__":
    main()
