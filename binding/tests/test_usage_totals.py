"""The usage totals lose nothing when a process ends: every request the backend served reaches
the month file, however the process that sent it ends."""

import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

# Runs of each way of ending; each run is its own interpreter with its own usage folder.
RUNS = 20
# Interpreters running at once.
AT_ONCE = 4

PROLOGUE = """
import gc, json, os, sys, threading, time, urllib.request
import corvantis._corvantis as cv
q = cv.Question._from_json('{"decide":"Is it spam?"}')
def asks(engine, *texts):
    for text in texts:
        assert engine.ask("decide", q, text, None, None).value is True
def ended(pid):
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
def served():
    return json.load(urllib.request.urlopen(sys.argv[1] + "/_loopback/count"))["count"]
"""

# How each run ends, the requests it sends (each reply reports one output token), and how long
# the backend takes over the first request of a run (the others are answered at once; runs with
# a slow first request go one at a time).
ENDINGS = {
    "a module global, normal exit": (
        """
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        asks(engine, "one", "two", "three")
        """,
        3,
        0,
    ),
    "the process engine, normal exit": (
        """
        asks(cv._Engine._process(), "one", "two", "three")
        """,
        3,
        0,
    ),
    "a forked child's sys.exit, the parent idle": (
        """
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        pid = os.fork()
        if pid == 0:
            asks(engine, "one", "two", "three")
            sys.exit(0)
        assert ended(pid) == 0
        """,
        3,
        0,
    ),
    "a forked child's sys.exit, a parent thread inside a call": (
        """
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        before = served()
        worker = threading.Thread(target=asks, args=(engine, "in flight"))
        worker.start()
        while served() == before:
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            asks(engine, "one", "two", "three")
            del engine
            gc.collect()
            sys.exit(0)
        worker.join()
        assert ended(pid) == 0
        """,
        4,
        800,
    ),
    "a multiprocessing child of the fork context": (
        """
        import multiprocessing
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        child = multiprocessing.get_context("fork").Process(target=asks, args=(engine, "one", "two", "three"))
        child.start()
        child.join()
        assert child.exitcode == 0
        """,
        3,
        0,
    ),
    "a multiprocessing Pool of the fork context": (
        """
        import multiprocessing
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        def ask_one(text):
            asks(engine, text)
            return text
        pool = multiprocessing.get_context("fork").Pool(2)
        assert sorted(pool.map(ask_one, ["one", "two", "three"], chunksize=1)) == ["one", "three", "two"]
        pool.close()
        pool.join()
        """,
        3,
        0,
    ),
    "a ProcessPoolExecutor of the fork context": (
        """
        import concurrent.futures, multiprocessing
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        def ask_one(text):
            asks(engine, text)
            return text
        context = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
            assert sorted(pool.map(ask_one, ["one", "two", "three"])) == ["one", "three", "two"]
        """,
        3,
        0,
    ),
    "an engine dropped in a forked child before its os._exit": (
        """
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        pid = os.fork()
        if pid == 0:
            try:
                asks(engine, "one", "two", "three")
                del engine
                gc.collect()
            finally:
                os._exit(0)
        assert ended(pid) == 0
        """,
        3,
        0,
    ),
}


def written(state_home):
    """The requests and output tokens the month files of a run's usage folder hold."""
    months = [json.loads(path.read_text()) for path in (state_home / "corvantis").glob("*.json")]
    return (sum(month["requests_sent"] for month in months), sum(month["output_tokens"] for month in months))


def run_once(script, env, base):
    return subprocess.run(
        [sys.executable, "-c", script, base], env=env, capture_output=True, text=True, timeout=120
    )


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_every_served_request_reaches_the_month_file(ending, isolated_env, loopback, tmp_path):
    body, sent, first_delay_ms = ENDINGS[ending]
    script = PROLOGUE + textwrap.dedent(body)
    homes = []
    for run in range(RUNS):
        home = tmp_path / f"run{run}"
        env = dict(isolated_env)
        env["XDG_STATE_HOME"] = str(home / "state")
        env["XDG_CACHE_HOME"] = str(home / "cache")
        env["CORVANTIS_BASE_URL"] = loopback.base
        homes.append((home / "state", env))
    if first_delay_ms:
        done = []
        for _, env in homes:
            loopback.push({"delay_ms": first_delay_ms})
            done.append(run_once(script, env, loopback.base))
    else:
        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            done = list(pool.map(lambda home: run_once(script, home[1], loopback.base), homes))
    for run in done:
        assert run.returncode == 0, run.stderr
        assert "usage counts not written" not in run.stderr
    assert [written(state) for state, _ in homes] == [(sent, sent)] * RUNS
    assert loopback.count() == sent * RUNS


# A program whose parent only hands out work: each worker makes its own engine (in a pool
# initializer or in a `Process` target) and asks three texts. It is a file, so that spawned and
# forkserver workers can import its functions.
WORKER_MADE = """
import concurrent.futures, multiprocessing, sys
import corvantis._corvantis as cv

TEXTS = ["one", "two", "three"]
engine = None

def make_engine(base):
    global engine
    engine = cv._Engine(base_url=base, cache=False)

def ask_one(text):
    q = cv.Question._from_json('{"decide":"Is it spam?"}')
    assert engine.ask("decide", q, text, None, None).value is True
    return text

def ask_all(base):
    make_engine(base)
    for text in TEXTS:
        ask_one(text)

def pool(method, base):
    workers = multiprocessing.get_context(method).Pool(1, initializer=make_engine, initargs=(base,))
    assert workers.map(ask_one, TEXTS, chunksize=1) == TEXTS
    workers.close()
    workers.join()

def process(base):
    child = multiprocessing.get_context("fork").Process(target=ask_all, args=(base,))
    child.start()
    child.join()
    assert child.exitcode == 0

def executor(base):
    context = multiprocessing.get_context("fork")
    workers = concurrent.futures.ProcessPoolExecutor(1, mp_context=context, initializer=make_engine, initargs=(base,))
    assert list(workers.map(ask_one, TEXTS)) == TEXTS
    workers.shutdown()

WAYS = {
    "fork Process": process,
    "fork Pool": lambda base: pool("fork", base),
    "fork ProcessPoolExecutor": executor,
    "forkserver Pool": lambda base: pool("forkserver", base),
    "spawn Pool": lambda base: pool("spawn", base),
}

if __name__ == "__main__":
    WAYS[sys.argv[2]](sys.argv[1])
"""


@pytest.mark.parametrize(
    "way", ["fork Process", "fork Pool", "fork ProcessPoolExecutor", "forkserver Pool", "spawn Pool"]
)
def test_an_engine_made_only_in_the_worker_writes_every_request(way, isolated_env, loopback, tmp_path):
    program = tmp_path / "workers.py"
    program.write_text(WORKER_MADE)
    runs = []
    for run in range(RUNS):
        home = tmp_path / f"run{run}"
        env = dict(isolated_env, XDG_STATE_HOME=str(home / "state"), XDG_CACHE_HOME=str(home / "cache"))
        runs.append((home / "state", env))

    def run_once_in(env):
        return subprocess.run(
            [sys.executable, str(program), loopback.base, way], env=env, capture_output=True, text=True, timeout=120
        )

    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        done = list(pool.map(lambda run: run_once_in(run[1]), runs))
    for run in done:
        assert run.returncode == 0, run.stderr
        assert run.stderr == ""
    assert [written(state) for state, _ in runs] == [(3, 3)] * RUNS
    assert loopback.count() == 3 * RUNS


def test_no_call_waits_for_a_usage_lock_another_process_holds(isolated_env, loopback, tmp_path):
    # Another process holds the usage folder's lock for good. A forked child's first call waits
    # for the usage check (about a second); its later calls never wait for the lock; its end
    # waits a bounded time and names the counts it could not write.
    state = tmp_path / "state"
    folder = state / "corvantis"
    folder.mkdir(parents=True, mode=0o700)
    folder.chmod(0o700)
    env = dict(isolated_env, XDG_STATE_HOME=str(state), CORVANTIS_BASE_URL=loopback.base)
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import fcntl, sys, time
            import os
            lock = os.fdopen(os.open({str(folder / ".lock")!r}, os.O_RDWR | os.O_CREAT, 0o600), "r+")
            fcntl.flock(lock, fcntl.LOCK_EX)
            print("held", flush=True)
            time.sleep(600)
            """)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "held\n"
        script = PROLOGUE + textwrap.dedent("""
            engine = cv._Engine(base_url=sys.argv[1], cache=False)
            pid = os.fork()
            if pid == 0:
                took = []
                for text in ["one", "two", "three", "four", "five"]:
                    began = time.monotonic()
                    asks(engine, text)
                    took.append(time.monotonic() - began)
                print(json.dumps(took), flush=True)
                sys.exit(0)
            assert ended(pid) == 0
            """)
        began = time.monotonic()
        run = run_once(script, env, loopback.base)
        ended_after = time.monotonic() - began
    finally:
        holder.kill()
        holder.wait()
    assert run.returncode == 0, run.stderr
    took = json.loads(run.stdout)
    assert took[0] >= 0.9
    assert max(took[1:]) < 2.0, took
    assert "usage counts not written" in run.stderr
    assert "requests_sent 5" in run.stderr
    # The child's end waits its bounded wait (ten seconds), not for good.
    assert ended_after < 40
