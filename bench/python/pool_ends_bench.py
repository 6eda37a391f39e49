"""The usage counts each way of ending a process pool or a process keeps, against what the backend
served.

Every run is a program of its own, with a usage folder of its own: a fork-context pool of
--workers processes, each of which makes its engine (`cache=False` unless --cache) in the pool's
initializer, asks --tasks texts with one `_Engine.ask` each (one request, one output token), and
the pool ends one way. The script reads the run's month file and the loopback backend's count of
requests served, one run after the other, and prints for each way the requests and output tokens
the month file is short of (min, median and max over --runs runs, and in how many runs it was
short), the largest peak RSS (VmHWM) of a process of the runs and the median seconds of a run.
The reference is the first way, `close()` then `join()`, which keeps every count.

    PYTHONPATH=build/dev/python .venv/bin/python bench/python/pool_ends_bench.py [--runs R] [--tasks N]
        [--workers P] [--delay-ms D] [--cache] [--only NAME ...]

Ways a pool ends (the job is `pool.map(ask, texts, chunksize=1)` unless said):
- close-join: `close()` then `join()` after the results;
- terminate: `terminate()` after the results;
- with-block: the results inside `with Pool(...) as pool:`, then the block's end;
- left-open: the pool neither closed nor terminated when the program ends;
- unkept: `Pool(...).map(...)`, a pool no name keeps;
- terminate-mid-job: `map_async`, then `terminate()` once the backend served half the texts;
- pool-worker-killed: one task SIGKILLs its worker; the program waits for the results with
  `get(timeout)`, then calls `terminate()`;
- executor-worker-killed: the same with a `ProcessPoolExecutor`, which raises BrokenProcessPool
  and ends the other workers itself;
- executor-with-block: `list(executor.map(ask, texts))` inside a `ProcessPoolExecutor`'s `with`
  block, whose end calls `shutdown()`;
- executor-left-open: the same executor neither shut down nor left by a block when the program
  ends.
Ways one `multiprocessing.Process` ends after asking all --tasks texts itself: process-return
(its target returns), process-sigterm, process-sigkill, process-abort (`os.abort()`),
process-segv (SIGSEGV), process-os-exit (`os._exit(0)`).

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback and
answers every request after --delay-ms.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench_loopback import loopback

PROGRAM = r'''
import concurrent.futures, multiprocessing, os, signal, sys, time, urllib.request, json
import corvantis._corvantis as cv

BASE, WAY, TASKS, WORKERS, CACHE = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
TEXTS = [f"Text {at} of the job." for at in range(TASKS)]
DEATH = TEXTS[TASKS // 2]
engine = None
question = None


def make_engine():
    global engine, question
    engine = cv._Engine(base_url=BASE, cache=False if CACHE == "off" else os.path.join(CACHE, str(os.getpid())))
    question = cv.Question._from_json('{"decide": "Is it spam?"}')


def ask(text):
    engine.ask("decide", question, text, None, None)
    if text == DEATH and WAY.endswith("worker-killed"):
        os.kill(os.getpid(), signal.SIGKILL)
    return text


def served():
    return json.load(urllib.request.urlopen(BASE + "/_loopback/count"))["count"]


def pool():
    return multiprocessing.get_context("fork").Pool(WORKERS, initializer=make_engine)


def executor():
    context = multiprocessing.get_context("fork")
    return concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=context, initializer=make_engine)


def ask_all():
    make_engine()
    for text in TEXTS:
        ask(text)
    if WAY == "process-sigterm":
        os.kill(os.getpid(), signal.SIGTERM)
    elif WAY == "process-sigkill":
        os.kill(os.getpid(), signal.SIGKILL)
    elif WAY == "process-abort":
        os.abort()
    elif WAY == "process-segv":
        os.kill(os.getpid(), signal.SIGSEGV)
    elif WAY == "process-os-exit":
        os._exit(0)


if WAY.startswith("process-"):
    child = multiprocessing.get_context("fork").Process(target=ask_all)
    child.start()
    child.join()
elif WAY == "close-join":
    workers = pool()
    workers.map(ask, TEXTS, chunksize=1)
    workers.close()
    workers.join()
elif WAY == "terminate":
    workers = pool()
    workers.map(ask, TEXTS, chunksize=1)
    workers.terminate()
elif WAY == "with-block":
    with pool() as workers:
        workers.map(ask, TEXTS, chunksize=1)
elif WAY == "left-open":
    workers = pool()
    workers.map(ask, TEXTS, chunksize=1)
elif WAY == "unkept":
    pool().map(ask, TEXTS, chunksize=1)
elif WAY == "terminate-mid-job":
    before = served()
    workers = pool()
    job = workers.map_async(ask, TEXTS, chunksize=1)
    while served() - before < TASKS // 2:
        time.sleep(0.001)
    workers.terminate()
elif WAY == "pool-worker-killed":
    workers = pool()
    job = workers.map_async(ask, TEXTS, chunksize=1)
    try:
        job.get(timeout=5)
    except multiprocessing.TimeoutError:
        pass
    workers.terminate()
elif WAY == "executor-worker-killed":
    with executor() as workers:
        try:
            list(workers.map(ask, TEXTS))
        except concurrent.futures.process.BrokenProcessPool:
            pass
elif WAY == "executor-with-block":
    with executor() as workers:
        list(workers.map(ask, TEXTS))
elif WAY == "executor-left-open":
    workers = executor()
    list(workers.map(ask, TEXTS))
else:
    raise SystemExit(f"no way {WAY}")
'''

WAYS = ["close-join", "terminate", "with-block", "left-open", "unkept", "terminate-mid-job", "pool-worker-killed",
        "executor-worker-killed", "executor-with-block", "executor-left-open", "process-return", "process-sigterm",
        "process-sigkill", "process-abort", "process-segv", "process-os-exit"]


def served(base):
    return json.load(urllib.request.urlopen(base + "/_loopback/count"))["count"]


def written(state):
    months = [json.loads(path.read_text()) for path in (state / "corvantis").glob("*.json")]
    return sum(month["requests_sent"] for month in months), sum(month["output_tokens"] for month in months)


def run_once(program, base, way, options, home):
    """One run: the requests the backend served, the month file's requests and output tokens,
    the seconds, and the peak RSS of the run's largest process."""
    env = dict(os.environ, XDG_STATE_HOME=str(home / "state"), XDG_CACHE_HOME=str(home / "cache"))
    cache = "off"
    if options.cache:
        cache = str(home / "answers")
        os.makedirs(cache)
    before = served(base)
    began = time.perf_counter()
    child = subprocess.Popen([sys.executable, str(program), base, way, str(options.tasks), str(options.workers), cache],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    error = child.stderr.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - began
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0 or "usage counts not written" in error:
        raise SystemExit(f"{way}: the run ended with status {status}: {error}")
    requests, tokens = written(home / "state")
    return served(base) - before, requests, tokens, seconds, usage.ru_maxrss * 1024


def spread(values):
    return f"{min(values):5d} {statistics.median(values):7.1f} {max(values):5d}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--tasks", type=int, default=640, help="texts of a run, one request each")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--delay-ms", type=int, default=0, help="the backend's wait before each reply")
    parser.add_argument("--cache", action="store_true", help="an answer cache folder per worker, on disk")
    parser.add_argument("--only", nargs="*", choices=WAYS, help="these ways only")
    options = parser.parse_args()
    ways = options.only or WAYS
    root = tempfile.mkdtemp()
    program = os.path.join(root, "ends.py")
    with open(program, "w") as file:
        file.write(PROGRAM)
    print(f"{options.runs} runs a way, {options.tasks} texts a run (one request and one output token each), "
          f"{options.workers} workers, backend delay {options.delay_ms} ms, "
          f"cache {'a folder per worker on disk' if options.cache else 'off'}; "
          f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())}; {os.cpu_count()} cores")
    server, base = loopback()
    results = {}
    try:
        request = urllib.request.Request(base + "/_loopback/script", method="POST",
                                         data=json.dumps({"default": {"delay_ms": options.delay_ms}}).encode())
        urllib.request.urlopen(request, timeout=30).read()
        for way in ways:
            results[way] = []
            for run in range(options.runs):
                home = pathlib.Path(root) / f"{way}-{run}"
                results[way].append(run_once(program, base, way, options, home))
                shutil.rmtree(home, ignore_errors=True)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(root, ignore_errors=True)
    print(f"{'way':24} {'served (median)':>15}   requests short: min median max (runs)   "
          f"output tokens short: min median max (runs, median share)   seconds   VmHWM")
    for way in ways:
        runs = results[way]
        sent = [run[0] for run in runs]
        short_requests = [run[0] - run[1] for run in runs]
        short_tokens = [run[0] - run[2] for run in runs]
        share = statistics.median(short / max(served_, 1) for short, served_ in zip(short_tokens, sent))
        print(f"{way:24} {statistics.median(sent):15.0f}   {spread(short_requests)} "
              f"({sum(1 for short in short_requests if short)}/{len(runs)})         "
              f"{spread(short_tokens)} ({sum(1 for short in short_tokens if short)}/{len(runs)}, {share:6.1%})"
              f"{' ' * 12}{statistics.median(run[3] for run in runs):6.2f}   "
              f"{max(run[4] for run in runs) / 2**20:4.0f} MiB")
    print(f"load average after the runs: {' '.join(f'{load:.2f}' for load in os.getloadavg())}")


if __name__ == "__main__":
    main()
