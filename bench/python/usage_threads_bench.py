"""Cached `_Engine.ask` from 16 threads on one engine, each call counted into the usage totals:
one module build against another, in alternating rounds.

Each round runs a fresh interpreter per build: it fills the answer cache with one request, then
16 threads ask the same cached question over and over on one engine; every ask counts a cache
answer, which the usage writer adds to the month file. A round gives calls per second.

    .venv/bin/python bench/python/usage_threads_bench.py --reference OLD/build/dev/python \\
        --candidate build/dev/python [--rounds 7] [--calls 400]

The ratio printed is the candidate's median over the reference's. The loopback backend is found
at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

ROUND = """
import os, sys, tempfile, threading, time
sys.path.insert(0, {bench!r})
import corvantis._corvantis as cv
from bench_loopback import loopback
threads, calls = int(sys.argv[1]), int(sys.argv[2])
server, base = loopback()
try:
    with tempfile.TemporaryDirectory() as folder:
        engine = cv._Engine(base_url=base, cache=folder)
        question = cv.Question._from_json('{{"decide":"Is it spam?"}}')
        text = "Buy cheap watches now"
        assert engine.ask("decide", question, text, None, None).facts["requests_sent"] == 1
        start = threading.Barrier(threads + 1)
        def work():
            start.wait()
            for _ in range(calls):
                engine.ask("decide", question, text, None, None)
        workers = [threading.Thread(target=work) for _ in range(threads)]
        for worker in workers:
            worker.start()
        start.wait()
        began = time.perf_counter()
        for worker in workers:
            worker.join()
        took = time.perf_counter() - began
        assert engine.usage()["cache_answers"] == threads * calls
        print(threads * calls / took)
finally:
    server.terminate()
    server.wait()
"""


def one_round(module_path, threads, calls):
    bench = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as state:
        env = dict(os.environ, PYTHONPATH=module_path, XDG_STATE_HOME=state)
        done = subprocess.run(
            [sys.executable, "-c", ROUND.format(bench=bench), str(threads), str(calls)],
            env=env, capture_output=True, text=True, check=True,
        )
    return float(done.stdout.split()[-1])


def load():
    with open("/proc/loadavg") as averages:
        return averages.read().split()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference", required=True, help="the folder holding the reference corvantis/ package")
    parser.add_argument("--candidate", required=True, help="the folder holding the candidate corvantis/ package")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--calls", type=int, default=400, help="calls per thread and round")
    arguments = parser.parse_args()
    got = {"reference": [], "candidate": []}
    for round_number in range(arguments.rounds):
        order = ("reference", "candidate") if round_number % 2 == 0 else ("candidate", "reference")
        for name in order:
            rate = one_round(getattr(arguments, name), arguments.threads, arguments.calls)
            got[name].append(rate)
            print(f"round {round_number + 1} {name}: {rate:.0f} calls/s (load {load()})", flush=True)
    for name, rates in got.items():
        print(f"{name}: min {min(rates):.0f} median {statistics.median(rates):.0f} max {max(rates):.0f} calls/s")
    ratio = statistics.median(got["candidate"]) / statistics.median(got["reference"])
    print(f"candidate / reference (median): {ratio:.3f}")


if __name__ == "__main__":
    main()
