"""The README's examples run offline, their replay folder matches what the tool writes today, and
what the README says of row order, the answer cache and costs holds."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import pandas as pd

import corvantis._corvantis as cv
from conftest import read_as_list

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


# The "Use from Python" example passes a "str" Series through the Arrow door, and an object Series
# (pandas before 3) to the list reader: it prints the same on either.
@pytest.mark.parametrize("heading", ["## Use from Python", "## First calls"])
def test_the_readme_examples_run_verbatim_offline(heading, isolated_env):
    # Each in a fresh interpreter: the first calls' throttle is the first of its process.
    code, shown = readme_section(heading)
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
    assert "requests_sent: 0\n" in done.stdout or heading != "## Use from Python"


# What a reader expects of each example text: does it ask for the money back, its topic, and how
# upset the customer is, for the questions the examples ask about it.
EXPECTED_ANSWERS = {
    "I was charged twice for one order. Please refund the second payment.": {"refund": True},
    "I was charged twice.": {"refund": True, "topic": "billing", "upset": "furious"},
    "Where is my parcel?": {"refund": False, "topic": "delivery"},
    "Please refund the second payment.": {"refund": True, "topic": "billing"},
}


def test_the_recorded_answers_read_as_the_texts_do():
    answered = {}
    for line in (REPOSITORY / "examples" / "replay" / "corvantis.jsonl").read_text(encoding="utf-8").splitlines():
        line = json.loads(line)
        if "question" not in line:
            continue
        question, answer = json.loads(line["question"]), json.loads(line["answer"])
        text = re.fullmatch(r'The text is "(.*)"\. .*', question["instructions"]).group(1)
        assert answer["type"] == question["type"], line
        if answer["type"] == "noul":
            reading = ("refund", answer["noul"] > 0.5)
        elif answer["type"] == "choice":
            reading = ("topic", max(answer["probabilities"], key=answer["probabilities"].get))
        else:
            level = max(answer["probabilities"], key=answer["probabilities"].get)
            reading = ("upset", question["criteria"][int(level)])
        answered.setdefault(text, {})[reading[0]] = reading[1]
    assert answered == EXPECTED_ANSWERS


def test_answers_land_on_their_rows_of_a_filtered_frame(isolated_env):
    # The README's way back to the frame: the Series' own index, here with gaps and out of order.
    engine = cv._Engine(base_url="http://127.0.0.1:47123", model="example-model",
                        replay=str(REPOSITORY / "examples" / "replay"))
    questions = cv._QuestionSet._from_json(json.dumps({
        "version": 1,
        "questions": {
            "refund": {"decide": "Does the customer ask for their money back?"},
            "topic": {"choose": "What is the message about?", "options": ["billing", "delivery", "other"]},
        },
    }))
    tickets = pd.DataFrame(
        {
            "text": ["Where is my parcel?", "Thanks, all sorted.", None, "I was charged twice.",
                     "Please refund the second payment.", "Where is my parcel?"],
            "open": [True, False, True, True, True, False],
        },
        index=[50, 10, 40, 20, 30, 60],
    )
    texts = tickets.loc[tickets["open"], "text"]
    call = cv._annotate_column(engine, questions, cv._Pandas(texts, read_as_list(texts)), None, None, None)
    for name, (values, dtype) in call.value.items():
        tickets[name] = pd.Series(values, dtype=dtype, index=texts.index)

    for index, row in tickets.iterrows():
        asked = row["open"] and isinstance(row["text"], str)
        expected = EXPECTED_ANSWERS[row["text"]] if asked else {}
        for name in ("refund", "topic"):
            if name in expected:
                assert row[name] == expected[name], (index, name)
            else:
                assert pd.isna(row[name]), (index, name)
        assert pd.isna(row["failed"]) if not row["open"] else row["failed"] is None, index


def test_the_cache_and_the_cost_work_as_the_first_calls_say(isolated_env, loopback):
    section = (REPOSITORY / "README.md").read_text(encoding="utf-8").split("## First calls")[1]
    config = re.search(r'`(\{"schema": "corvantis.config/1".*?\})`', section).group(1)
    prices = json.loads(config)
    config_file = Path(isolated_env["XDG_CONFIG_HOME"]) / "corvantis" / "config.json"
    config_file.parent.mkdir(parents=True)
    config_file.write_text(config, encoding="utf-8")
    question = cv.Question._from_json('{"decide": "Does the customer ask for their money back?"}')

    def ask(base_url):
        return cv._Engine(base_url=base_url, model="example-model").ask("decide", question, "Refund me.", None, None)

    first = ask(loopback.base).facts
    assert first["requests_sent"] == 1
    # The cost in 10^-12 dollars, rounded to the nearest millionth of a dollar.
    micro = {name: round(float(prices[name]) * 1_000_000) for name in prices if name.startswith("usd_")}
    cost = first["input_tokens"] * micro["usd_per_million_input"] + first["output_tokens"] * micro["usd_per_million_output"]
    cost += 500_000
    assert first["estimated_cost_usd"] == f"{cost // 10**12}.{cost // 10**6 % 10**6:06d}"
    assert (Path(isolated_env["XDG_CACHE_HOME"]) / "corvantis").is_dir()

    again = ask(loopback.base.replace("http://", "HTTP://") + "/").facts
    assert (again["requests_sent"], again["cache_answers"]) == (0, 1)
    elsewhere = ask(loopback.base.replace("127.0.0.1", "localhost")).facts
    assert (elsewhere["requests_sent"], elsewhere["cache_answers"]) == (1, 0)
    assert loopback.count() == 2


# The tool records the "Use from Python" example.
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
