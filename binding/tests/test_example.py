"""The README's examples run offline, and their replay folder matches what the tool writes today."""

import json
import re
import subprocess
import sys
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]


def test_the_first_call_runs_offline_from_any_folder(isolated_env, tmp_path):
    done = subprocess.run(
        [sys.executable, str(REPOSITORY / "examples" / "first_ask.py")],
        cwd=tmp_path,
        env=isolated_env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "answer: True"
    assert "requests_sent: 0" in lines[1:]
    assert "records: 1" in lines[1:]


def readme_section(heading):
    """The python code block of a README section and the text block after it."""
    text = (REPOSITORY / "README.md").read_text(encoding="utf-8")
    section = text[text.index(heading):]
    code_start = section.index("```python\n") + len("```python\n")
    code_end = section.index("```", code_start)
    shown_start = section.index("```text\n", code_end) + len("```text\n")
    return section[code_start:code_end], section[shown_start:section.index("```", shown_start)]


def test_the_readme_example_runs_verbatim_offline(isolated_env):
    code, shown = readme_section("## Use from Python")
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=REPOSITORY,
        env=isolated_env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
    assert "requests_sent: 0\n" in done.stdout


# What a reader expects of each example text: does it ask for the money back, and its topic.
EXPECTED_ANSWERS = {
    "I was charged twice for one order. Please refund the second payment.": (True, None),
    "I was charged twice.": (True, "billing"),
    "Where is my parcel?": (False, "delivery"),
    "Please refund the second payment.": (True, "billing"),
}


def test_the_recorded_answers_read_as_the_texts_do():
    answered = {}
    for line in (REPOSITORY / "examples" / "replay" / "corvantis.jsonl").read_text(encoding="utf-8").splitlines():
        line = json.loads(line)
        if "question" not in line:
            continue
        question, answer = json.loads(line["question"]), json.loads(line["answer"])
        text = re.fullmatch(r'The text is "(.*)"\. .*', question["instructions"]).group(1)
        refund, topic = answered.get(text, (None, None))
        if answer["type"] == "noul":
            refund = answer["noul"] > 0.5
        else:
            topic = max(answer["probabilities"], key=answer["probabilities"].get)
        answered[text] = (refund, topic)
    assert answered == EXPECTED_ANSWERS


def test_the_replay_lines_are_what_the_tool_writes(isolated_env, tmp_path, loopback):
    # The fixture's program is the one the tool starts; the fixture's own server is not used.
    isolated_env["CORVANTIS_LOOPBACK"] = str(Path(loopback.process.args[0]))
    isolated_env["PYTHON"] = sys.executable
    out = tmp_path / "corvantis.jsonl"
    done = subprocess.run(
        ["bash", str(REPOSITORY / "tools" / "record-example.sh"), str(out)],
        env=isolated_env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr

    def lines(path):
        read = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
        for line in read:
            line.pop("taken_at", None)
        return read

    committed = lines(REPOSITORY / "examples" / "replay" / "corvantis.jsonl")
    assert lines(out) == committed
