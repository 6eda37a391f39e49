"""The README's section on process pools: its program runs as written through a real process pool
and keeps every usage count, its slot folders are found again by the next pool, and what it says
each call gives back does or does not pickle as it says."""

import json
import pickle
import runpy
import subprocess
import sys
from pathlib import Path

import pandas as pd
import polars as pl
import pytest

import corvantis._corvantis as cv
from conftest import read_as_list

from test_usage_totals import written

REPOSITORY = Path(__file__).resolve().parents[2]
SECTION = "## Process pools and clusters"


def section_program():
    """The one python code block of the README's pools section."""
    text = (REPOSITORY / "README.md").read_text(encoding="utf-8")
    section = text[text.index(SECTION):]
    section = section[:section.index("\n## ", len(SECTION))]
    blocks = section.split("```python\n")[1:]
    assert len(blocks) == 1, "the pools section has one program"
    return blocks[0][:blocks[0].index("```")]


@pytest.fixture
def program(tmp_path):
    path = tmp_path / "pool_example.py"
    path.write_text(section_program(), encoding="utf-8")
    return path


# What the program prints against the loopback backend, which answers yes to every decide question
# (0.75) and gives every choice question its first option.
PRINTED = (
    "['id', 'text', 'refund', 'topic', 'failed']\n"
    "2 records asked\n"
    "True 0.75 1\n"
    "[('works_for', ('Ada', 'person'), ('Acme', 'org'), 0.75, False)]\n"
)


def slot_files(folder):
    """The slot folders and lock files under the program's cache folder."""
    return sorted(path.name for path in (folder / "cache").iterdir())


def test_the_pool_program_runs_as_written_and_keeps_every_count(program, isolated_env, loopback, tmp_path):
    env = dict(isolated_env, CORVANTIS_BASE_URL=loopback.base)
    state = Path(env["XDG_STATE_HOME"])
    for _ in range(2):
        done = subprocess.run([sys.executable, program.name], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout == PRINTED
        assert done.stderr == ""
        # close() then join(): the month file holds every request the backend served.
        assert written(state)[0] == loopback.count()
    # The second pool's workers took the same two slots (a slot's folder is made by its first
    # call, so a slot that was given no task has none).
    assert loopback.count() >= 4
    assert set(slot_files(tmp_path)) - {"slot-0", "slot-1"} == {"slot-0.lock", "slot-1.lock"}


# Two tasks that each wait for the other hold both workers at once: each names its worker's slot.
REPLACED = """
import multiprocessing, os, signal, sys
sys.path.insert(0, os.getcwd())
import pool_example as example

both = multiprocessing.Barrier(2)

def slot_of(die):
    if die:
        os.kill(os.getpid(), signal.SIGKILL)
    both.wait(60)
    return os.path.basename(example.slot_lock.name)

if __name__ == "__main__":
    pool = multiprocessing.Pool(example.WORKERS, initializer=example.start_worker)
    pool.apply_async(slot_of, (True,))
    held = [pool.apply_async(slot_of, (False,)) for _ in range(2)]
    print(sorted(task.get(60) for task in held))
    pool.terminate()
"""


def test_a_worker_in_place_of_a_dead_one_takes_its_slot(program, isolated_env, loopback, tmp_path):
    # One task kills its worker: the pool's new worker runs the initializer while the other
    # worker still holds its slot, and finds the dead worker's slot free.
    env = dict(isolated_env, CORVANTIS_BASE_URL=loopback.base)
    done = subprocess.run([sys.executable, "-c", REPLACED], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['slot-0.lock', 'slot-1.lock']\n"
    assert slot_files(tmp_path) == ["slot-0.lock", "slot-1.lock"]


SET = json.dumps({"version": 1, "questions": {"spam": {"decide": "Is it spam?"},
                                              "team": {"choose": "Which team?", "options": ["billing", "delivery"]}}})
NAMES = {"rules": [{"contains": "[[Ada]]", "where": "question", "choice": "SINGLE"},
                   {"contains": "Snippet: ", "where": "question", "choice": "OUT"}]}
DECIDE = '{"decide": "Is it spam?"}'


def people():
    return cv._Recognize._build([("person", None)], [], None, None)


def marked(series):
    return cv._Pandas(series, read_as_list(series))


# Each call the README names, what it gives back, and whether that pickles as it is.
CALLS = {
    "ask": (lambda e: e.ask("decide", cv.Question._from_json(DECIDE), "Ada met Bo.", None, None), True),
    "many": (lambda e: e.many("filter", cv.Question._from_json(DECIDE), ["a", "b"], None, None, None, None), True),
    "label_many": (lambda e: e.label_many("choose", cv.Question._from_json(
        '{"choose": "Which team?", "options": ["billing", "delivery"]}'), ["a"], None, None, None, None), True),
    "order": (lambda e: e.order("rank", cv.Question._ordering("rank", "Most urgent first"), ["a", "b"], None, None,
                                None, None), True),
    "annotate": (lambda e: e.annotate(cv._QuestionSet._from_json(SET), ["a"], None, None, None), True),
    "_annotate_column": (lambda e: cv._annotate_column(e, cv._QuestionSet._from_json(SET), marked(
        pd.Series(["a", None])), None, None, None), True),
    "_recognize_column": (lambda e: cv._recognize_column(e, people(), marked(
        pd.Series(["Ada met Bo.", None])), None, None), True),
    "_annotate_frame": (lambda e: cv._annotate_frame(e, cv._QuestionSet._from_json(SET), pl.DataFrame(
        {"text": ["a", None]}), "text", None, None, None), False),
    "_recognize_frame": (lambda e: cv._recognize_frame(e, people(), pl.DataFrame(
        {"text": ["Ada met Bo."]}), "text", None, None), False),
    "relate": (lambda e: e.relate(cv._Relate._build([("works_for", "person", "org", False)], None),
                                  [("Ada", "person"), ("Acme", "org")], None, None), False),
    "recognize": (lambda e: e.recognize(people(), "Ada met Bo.", None, None), False),
}


@pytest.fixture(scope="module")
def readme_program(tmp_path_factory):
    """The README program's functions, its main part not run."""
    path = tmp_path_factory.mktemp("readme") / "pool_example.py"
    path.write_text(section_program(), encoding="utf-8")
    return runpy.run_path(str(path), run_name="pool_example")


@pytest.mark.parametrize("name", list(CALLS))
def test_what_each_call_gives_back_pickles_as_the_readme_says(name, readme_program, isolated_env, loopback):
    loopback.script(NAMES)
    make, pickles = CALLS[name]
    call = make(cv._Engine(base_url=loopback.base, cache=False))
    if pickles:
        assert pickle.loads(pickle.dumps(call.value)) == call.value
    else:
        with pytest.raises(TypeError, match="pickle"):
            pickle.dumps(call.value)
    if name.endswith("_frame"):
        frame = pl.DataFrame(call.value)
        assert pickle.loads(pickle.dumps(frame)).equals(frame)
    facts = dict(call.facts)
    assert pickle.loads(pickle.dumps(facts)) == facts
    # The details hold read-only mappings inside read-only mappings: dict() of each is not
    # enough, the README's `plain` is.
    with pytest.raises(TypeError, match="pickle"):
        pickle.dumps([dict(entry) for entry in call.details])
    details = readme_program["plain"](call.details)
    assert pickle.loads(pickle.dumps(details)) == details
    assert len(details) == len(call.details) and all(type(entry) is dict for entry in details)


def test_a_plan_pickles_as_it_is(isolated_env, loopback):
    planned = cv._Engine(base_url=loopback.base, cache=False).plan(cv.Question._from_json(DECIDE), ["a"], None, None)
    assert pickle.loads(pickle.dumps(planned)) == planned
