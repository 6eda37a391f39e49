"""The pools guide (docs/process-pools-and-clusters.md), which the README's pools section sums up:
its `Pool` and `ProcessPoolExecutor` programs run as written through real process pools and keep
every usage count, their slot folders are found again by the next run, a run that finds every slot
taken waits instead of starting workers for ever, a refused setting ends each of the guide's
programs at once with one line, the executor program ends at its bound against a backend that does
not answer, the `Pool` program ends at its bound when a worker dies holding the task queue's lock,
and what the guide says each call gives back does or does not pickle as it says. The Dask
program's own runs: test_pools_dask.py."""

import fcntl
import json
import pickle
import re
import runpy
import subprocess
import sys
import time
import types
from pathlib import Path

import pandas as pd
import polars as pl
import pytest

import corvantis._corvantis as cv
from conftest import read_as_list

from test_usage_totals import written

REPOSITORY = Path(__file__).resolve().parents[2]
GUIDE = REPOSITORY / "docs" / "process-pools-and-clusters.md"
POOL = "## A `multiprocessing.Pool`"
EXECUTOR = "## A `ProcessPoolExecutor`"
DASK = "## A Dask cluster"


def guide_program(heading):
    """The file name that a section of the guide saves its program as, and the program: the
    section's one python code block."""
    text = GUIDE.read_text(encoding="utf-8")
    section = text[text.index(heading + "\n"):]
    end = section.find("\n## ", len(heading))
    section = section if end < 0 else section[:end]
    blocks = section.split("```python\n")[1:]
    assert len(blocks) == 1, f"{heading} has one program"
    name = re.search(r"Saved as `(\w+\.py)`", section).group(1)
    return name, blocks[0][:blocks[0].index("```")]


def save_program(heading, folder):
    name, code = guide_program(heading)
    path = folder / name
    path.write_text(code, encoding="utf-8")
    return path


def test_the_readme_sums_up_the_guide_and_links_it():
    readme = (REPOSITORY / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## Process pools and clusters\n"):]
    section = section[:section.index("\n## ", 1)]
    assert "(docs/process-pools-and-clusters.md)" in section


# The loopback backend answers yes to every decide question (0.75) and gives every choice question
# its first option; these rules make it find Ada, a person, and Acme, an organisation, and relate
# them, when the program recognizes names in "Ada works for Acme.".
NAMES_IN_THE_PROGRAM = {"rules": [
    {"contains": "covers.\n\nText: Ada works for [[Acme]]", "where": "question", "choice": "org"},
    {"contains": "Snippet: [[Ada]]", "where": "question", "choice": "SINGLE"},
    {"contains": "Snippet: Ada works for [[Acme]]", "where": "question", "choice": "SINGLE"},
    {"contains": "Snippet: ", "where": "question", "choice": "OUT"},
]}
POOL_PRINTED = (
    "['id', 'text', 'refund', 'topic', 'failed']\n"
    "2 records asked\n"
    "True 0.75 1\n"
    "[('Ada', 'person'), ('Acme', 'org')]\n"
    "[('works_for', 'Ada', 'Acme')]\n"
)
# The pool program run as a user who chose another start method runs it.
UNDER = "import multiprocessing, runpy, sys; multiprocessing.set_start_method(sys.argv[1]); " \
        "runpy.run_path(sys.argv[2], run_name='__main__')"


def slot_files(folder):
    """The slot folders and lock files under a program's cache folder."""
    return sorted(path.name for path in (folder / "cache").iterdir())


@pytest.fixture
def env(isolated_env, loopback):
    return dict(isolated_env, CORVANTIS_BASE_URL=loopback.base)


def test_the_pool_program_runs_as_written_and_keeps_every_count(env, loopback, tmp_path):
    program = save_program(POOL, tmp_path)
    loopback.script(NAMES_IN_THE_PROGRAM)
    state = Path(env["XDG_STATE_HOME"])
    for method in ["fork", "spawn"]:
        done = subprocess.run([sys.executable, "-c", UNDER, method, program.name], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert (done.stdout, done.stderr) == (POOL_PRINTED, "")
        # close() then join(): the month file holds every request the backend served.
        assert written(state)[0] == loopback.count()
    # The second pool's workers took the same two slots (a slot's folder is made by its first
    # call, so a slot that was given no task has none).
    assert set(slot_files(tmp_path)) - {"slot-0", "slot-1"} == {"slot-0.lock", "slot-1.lock"}


def test_the_executor_program_runs_as_written_and_keeps_every_count(env, loopback, tmp_path):
    save_program(POOL, tmp_path)
    program = save_program(EXECUTOR, tmp_path)
    done = subprocess.run([sys.executable, program.name], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout == (
        "[(1, 'I was charged twice.', True, 'billing', None), (2, None, None, None, None), "
        "(3, 'Where is my parcel?', True, 'billing', None)]\n"
        "2 requests sent\n"
    )
    assert written(Path(env["XDG_STATE_HOME"]))[0] == loopback.count() == 2


def test_a_run_that_finds_every_slot_taken_waits_for_one(env, loopback, tmp_path):
    # Another program holds both slots: the pool's workers wait in the initializer, which never
    # raises (a Pool would start a new worker in place of each failed one, for ever, each writing
    # its traceback), and the job runs once the slots are free.
    program = save_program(POOL, tmp_path)
    loopback.script(NAMES_IN_THE_PROGRAM)
    (tmp_path / "cache").mkdir()
    held = [open(tmp_path / "cache" / f"slot-{slot}.lock", "w") for slot in range(2)]
    for lock in held:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    run = subprocess.Popen([sys.executable, program.name], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(2)
        assert run.poll() is None
        assert loopback.count() == 0
    finally:
        for lock in held:
            lock.close()
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 0, stderr
    assert (stdout, stderr) == (POOL_PRINTED, "")


# Two tasks that each wait for the other hold both workers at once: each names its worker's slot.
REPLACED = """
import multiprocessing, os, signal, sys
sys.path.insert(0, os.getcwd())
import pool_job as job

both = multiprocessing.Barrier(2)

def slot_of(die):
    if die:
        os.kill(os.getpid(), signal.SIGKILL)
    both.wait(60)
    return os.path.basename(job.slot_lock.name)

if __name__ == "__main__":
    pool = multiprocessing.Pool(job.WORKERS, initializer=job.start_worker)
    pool.apply_async(slot_of, (True,))
    held = [pool.apply_async(slot_of, (False,)) for _ in range(2)]
    print(sorted(task.get(60) for task in held))
    pool.terminate()
"""


# The sections whose programs each run needs, the one run last.
PROGRAMS = {"pool": [POOL], "executor": [POOL, EXECUTOR], "dask": [DASK]}


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_a_refused_setting_ends_each_program_at_once_with_one_line(name, env, loopback, tmp_path):
    # Made in the workers only, the engine would raise there: a Pool would start workers for ever,
    # an executor would break, Dask would raise through register_plugin.
    for heading in PROGRAMS[name]:
        program = save_program(heading, tmp_path)
    env["CORVANTIS_REQUESTS_PER_MINUTE"] = "abc"
    done = subprocess.run([sys.executable, program.name], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "CORVANTIS_REQUESTS_PER_MINUTE takes a whole number from 1 to 60000\n"
    # No worker started: none took a slot, nothing was asked.
    assert not (tmp_path / "cache").exists()
    assert loopback.count() == 0


# The executor program with a short bound, against a backend that answers each request after 25 s
# with a status the engine asks again for, three times: each task would take over 100 s.
SLOW = {"default": {"status": 503, "delay_ms": 25000, "headers": {"retry-after": "1"}}}
EXECUTOR_BOUND = 5
BOUNDED_EXECUTOR = f"""
import os, sys
sys.path.insert(0, os.getcwd())
import executor_job as job

job.BOUND_SECONDS = {EXECUTOR_BOUND}
job.main()
"""


def test_the_executor_program_ends_at_its_bound_when_the_backend_does_not_answer(env, loopback, tmp_path):
    save_program(POOL, tmp_path)
    save_program(EXECUTOR, tmp_path)
    loopback.script(SLOW)
    started = time.monotonic()
    # run() returns once no process holds the program's output: the killed workers are gone too.
    done = subprocess.run([sys.executable, "-c", BOUNDED_EXECUTOR], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)
    # Leaving the executor's block would have waited for the tasks under way.
    assert time.monotonic() - started < 60
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"no result after {EXECUTOR_BOUND} s; run the program again")
    assert done.stderr.count("\n") == 1


# The pool program whose workers are all killed once their tasks have ended and one of them waits
# for the next task holding the task queue's lock: the workers the pool starts in their place wait
# for that lock for ever, and so would join(). The lock's value, 0 while it is held, is read from
# the pool's private parts; multiprocessing has no public way.
KILLED_WAITING = """
import multiprocessing, multiprocessing.pool, os, signal, sys, time
sys.path.insert(0, os.getcwd())
import pool_job as job

close = multiprocessing.pool.Pool.close

def close_once_the_workers_were_killed_waiting(pool):
    while pool._inqueue._rlock._semlock._get_value():
        time.sleep(0.01)
    killed = {worker.pid for worker in multiprocessing.active_children()}
    for pid in killed:
        os.kill(pid, signal.SIGKILL)
    while True:
        started = {worker.pid for worker in multiprocessing.active_children()}
        if len(started) == job.WORKERS and not started & killed:
            break
        time.sleep(0.01)
    close(pool)

if __name__ == "__main__":
    multiprocessing.pool.Pool.close = close_once_the_workers_were_killed_waiting
    job.END_SECONDS = 3
    job.main()
"""


def test_the_pool_program_ends_at_its_bound_when_a_worker_dies_holding_the_queue_lock(env, loopback, tmp_path):
    save_program(POOL, tmp_path)
    loopback.script(NAMES_IN_THE_PROGRAM)
    # run() returns once no process holds the program's output: the workers it killed are gone.
    done = subprocess.run([sys.executable, "-c", KILLED_WAITING], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("the pool did not end within 3 s")
    assert done.stderr.count("\n") == 1


def test_a_worker_in_place_of_a_dead_one_takes_its_slot(env, tmp_path):
    # One task kills its worker: the pool's new worker runs the initializer while the other
    # worker still holds its slot, and finds the dead worker's slot free.
    save_program(POOL, tmp_path)
    done = subprocess.run([sys.executable, "-c", REPLACED], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['slot-0.lock', 'slot-1.lock']\n"
    assert slot_files(tmp_path) == ["slot-0.lock", "slot-1.lock"]


SET = json.dumps({"version": 1, "questions": {"spam": {"decide": "Is it spam?"},
                                              "team": {"choose": "Which team?", "options": ["billing", "delivery"]}}})
NAMES = {"rules": [{"contains": "[[Ada]]", "where": "question", "choice": "SINGLE"},
                   {"contains": "[[Bo]]", "where": "question", "choice": "SINGLE"},
                   {"contains": "Snippet: ", "where": "question", "choice": "OUT"}]}
DECIDE = '{"decide": "Is it spam?"}'


def people(relations=()):
    return cv._Recognize._build([("person", None)], list(relations), None, None)


def marked(series):
    return cv._Pandas(series, read_as_list(series))


# Each call the guide names, what it gives back, and whether that pickles as it is.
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
    "recognize with relations": (lambda e: e.recognize(people([("knows", "person", "person", True)]), "Ada met Bo.",
                                                       None, None), False),
}


@pytest.fixture(scope="module")
def pool_program(tmp_path_factory):
    """The pool program's functions, its main part not run."""
    return runpy.run_path(str(save_program(POOL, tmp_path_factory.mktemp("guide"))), run_name="pool_job")


@pytest.mark.parametrize("name", list(CALLS))
def test_what_each_call_gives_back_pickles_as_the_guide_says(name, pool_program, isolated_env, loopback):
    loopback.script(NAMES)
    make, pickles = CALLS[name]
    call = make(cv._Engine(base_url=loopback.base, cache=False))
    plain = pool_program["plain"]
    if pickles:
        assert pickle.loads(pickle.dumps(call.value)) == call.value
    else:
        with pytest.raises(TypeError, match="pickle"):
            pickle.dumps(call.value)
    if name.endswith("_frame"):
        frame = pl.DataFrame(call.value)
        assert pickle.loads(pickle.dumps(frame)).equals(frame)
    else:
        # plain() leaves no class of the module at any depth, and keeps what pickles as it was.
        value = plain(call.value)
        assert pickle.loads(pickle.dumps(value)) == value
        assert value == call.value or not pickles
    if name == "recognize with relations":
        (relation,) = value["relations"]
        assert (relation["relation"], relation["source"]["text"], relation["target"]["text"]) == ("knows", "Ada", "Bo")
    facts = dict(call.facts)
    assert pickle.loads(pickle.dumps(facts)) == facts
    # The details hold read-only mappings inside read-only mappings: dict() of each is not
    # enough, plain() is.
    with pytest.raises(TypeError, match="pickle"):
        pickle.dumps([dict(entry) for entry in call.details])
    details = plain(call.details)
    assert pickle.loads(pickle.dumps(details)) == details
    assert len(details) == len(call.details) and all(type(entry) is dict for entry in details)


def test_plain_names_every_field_of_each_result_class(pool_program):
    fields = pool_program["FIELDS"]
    classes = {cv.Entity, cv.Edge, cv.RecognizedEntity, cv.Relation, cv.Recognized}
    assert set(fields) == classes
    for kind in classes:
        own = [name for name, field in vars(kind).items() if isinstance(field, types.GetSetDescriptorType)]
        assert sorted(fields[kind]) == sorted(own), kind.__name__


def test_a_plan_pickles_as_it_is(isolated_env, loopback):
    planned = cv._Engine(base_url=loopback.base, cache=False).plan(cv.Question._from_json(DECIDE), ["a"], None, None)
    assert pickle.loads(pickle.dumps(planned)) == planned
