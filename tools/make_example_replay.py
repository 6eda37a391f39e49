"""Records the examples' answers and writes them as the replay lines of examples/replay/.

Runs examples/first_ask.py's question and the README's "Use from Python" example with `record=`
into a temporary folder, against the loopback backend already listening on the address they name
(tools/record-example.sh starts it), and exports the recorded answers and their shared states from
that folder's answer database as replay lines: the state lines, then the answer lines.

    .venv/bin/python tools/make_example_replay.py [OUT]

OUT defaults to examples/replay/corvantis.jsonl. The module must be importable (installed, or on
PYTHONPATH).
"""

import contextlib
import gc
import io
import json
import os
import pathlib
import runpy
import sqlite3
import sys
import tempfile

import corvantis._corvantis as cv

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = runpy.run_path(str(REPOSITORY / "examples" / "first_ask.py"))


def readme_example():
    """The code block of the README's "Use from Python" section."""
    text = (REPOSITORY / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Use from Python"):]
    start = section.index("```python\n") + len("```python\n")
    return section[start:section.index("```", start)]


def record_readme_example(folder):
    """Runs the README's example with its engine recording into `folder` in place of replaying."""
    made = cv._Engine

    def recording(**settings):
        settings.pop("replay")
        return made(record=folder, **settings)

    cv._Engine = recording
    namespace = {"__name__": "__readme__"}
    try:
        exec(compile(readme_example(), "README.md", "exec"), namespace)
    finally:
        cv._Engine = made
        # The example's engine goes with its namespace, before the database is read.
        namespace.clear()
        gc.collect()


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
    with tempfile.TemporaryDirectory() as folder:
        engine = cv._Engine(base_url=EXAMPLE["BASE_URL"], model=EXAMPLE["MODEL"], record=folder)
        question = cv.Question._from_json(EXAMPLE["QUESTION"])
        call = engine.ask("decide", question, EXAMPLE["TEXT"], None, None)
        assert call.facts["requests_sent"] == 1, dict(call.facts)
        del engine
        with contextlib.redirect_stdout(io.StringIO()):
            record_readme_example(folder)
        lines = recorded(folder)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("".join(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n" for line in lines),
                   encoding="utf-8")
    print(f"wrote {len(lines)} lines to {out}")


if __name__ == "__main__":
    main()
