"""Cached calls in forked children and process pools against the same calls in the parent.

One engine with an answer cache and a usage folder answers every text once from the loopback
backend; then, in alternating rounds, the same cached calls run:
- in the parent, on its main thread;
- in an `os.fork` child, on its main thread;
- in a worker of a `multiprocessing` fork-context `Pool(4)`;
- in such a worker that makes an engine of its own in the pool's initializer (same backend and
  cache folder; the parent's engine is not used there);
- in four preforked children at once (their calls per second added up), and, as their
  reference, on four threads of the parent at once.
Each place asks `ask("decide", …)` over the texts one at a time, and `many("decide", …)` over
chunks of them; every answer is checked against the one the backend gave. The script prints
min, median and max calls per second of each place, the load average, and the ratios of the
medians (targets: a forked child and a Pool worker, either engine, at least 0.8x the parent).

    PYTHONPATH=build/bench/python .venv/bin/python bench/python/fork_bench.py [--calls N] [--rounds N]

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import json
import multiprocessing
import os
import statistics
import tempfile
import threading
import time

# Usage counts go to a folder of the benchmark's own; the engine reads the variable when built.
STATE = tempfile.mkdtemp()
os.environ["XDG_STATE_HOME"] = STATE

from bench_loopback import filled, loopback  # noqa: E402

TEXTS = [f"Ticket {at}: the parcel arrived late and the customer asks about it." for at in range(64)]
CHUNK = 16

engine = None
question = None
expected = None
# The backend's address and the cache folder, for the engines workers make.
made_with = None


def asks(calls):
    """`calls` cached asks, each answer checked; gives calls per second."""
    started = time.perf_counter()
    for at in range(calls):
        text = TEXTS[at % len(TEXTS)]
        call = engine.ask("decide", question, text, None, None)
        assert call.value == expected[text], (text, call.value)
    return calls / (time.perf_counter() - started)


def manys(calls):
    """`calls` cached `many` calls of `CHUNK` texts each, every answer checked; gives calls per second."""
    started = time.perf_counter()
    for at in range(calls):
        first = (at * CHUNK) % len(TEXTS)
        chunk = TEXTS[first:first + CHUNK]
        values = engine.many("decide", question, chunk, None, None, None, None).value
        assert values == [expected[text] for text in chunk], values
    return calls / (time.perf_counter() - started)


WORK = {"ask": asks, "many": manys}


def in_child(work, calls):
    """Runs the work in one `os.fork` child; gives its calls per second."""
    return preforked(work, calls, workers=1)


def in_pool_worker(work, calls):
    with multiprocessing.get_context("fork").Pool(4) as pool:
        return pool.apply(WORK[work], (calls,))


def own_engine():
    """A pool initializer: the worker's engine is one of its own, on the same backend and cache."""
    global engine
    import corvantis._corvantis as cv

    base, cache = made_with
    engine = cv._Engine(base_url=base, cache=cache)


def in_pool_worker_own_engine(work, calls):
    with multiprocessing.get_context("fork").Pool(4, initializer=own_engine) as pool:
        return pool.apply(WORK[work], (calls,))


def preforked(work, calls, workers=4):
    """The summed calls per second of `workers` forked children running at once."""
    pipes = []
    pids = []
    go_read, go_write = os.pipe()
    for _ in range(workers):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            os.close(go_write)
            code = 0
            try:
                os.read(go_read, 1)
                os.write(write, json.dumps(WORK[work](calls)).encode())
            except BaseException:
                code = 1
            finally:
                os._exit(code)
        os.close(write)
        pipes.append(read)
        pids.append(pid)
    os.close(go_read)
    os.write(go_write, b"g" * workers)
    os.close(go_write)
    rates = []
    for read in pipes:
        with os.fdopen(read) as pipe:
            rates.append(json.loads(pipe.read()))
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    return sum(rates)


def threads(work, calls, workers=4):
    """The summed calls per second of `workers` threads of this process running at once."""
    rates = []
    barrier = threading.Barrier(workers)

    def run():
        barrier.wait()
        rates.append(WORK[work](calls))

    started = [threading.Thread(target=run) for _ in range(workers)]
    for thread in started:
        thread.start()
    for thread in started:
        thread.join()
    return sum(rates)


PLACES = {
    "parent": lambda work, calls: WORK[work](calls),
    "fork child": in_child,
    "Pool(4) worker": in_pool_worker,
    "Pool(4) own engine": in_pool_worker_own_engine,
    "4 preforked": preforked,
    "4 threads": threads,
}


def main():
    global engine, question, expected, made_with
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    server, base = loopback()
    try:
        with tempfile.TemporaryDirectory() as cache:
            engine, question, call = filled(base, cache, "Does the customer ask about a late parcel?", TEXTS)
            made_with = (base, cache)
            expected = dict(zip(TEXTS, call.value))
            for work in WORK:
                WORK[work](20)
            rates = {(work, place): [] for work in WORK for place in PLACES}
            for _ in range(options.rounds):
                for work in WORK:
                    calls = options.calls if work == "ask" else max(1, options.calls // 4)
                    for place, run in PLACES.items():
                        rates[(work, place)].append(run(work, calls))
    finally:
        server.terminate()
        server.wait()
    print(f"load average: {open('/proc/loadavg').read().split()[:3]}, {options.rounds} rounds")
    medians = {}
    for (work, place), values in rates.items():
        medians[(work, place)] = statistics.median(values)
        print(f"cached {work:4} {place:18} calls/s  min {min(values):9.0f}  median {statistics.median(values):9.0f}"
              f"  max {max(values):9.0f}")
    for work in WORK:
        parent = medians[(work, "parent")]
        print(f"{work}: fork child / parent {medians[(work, 'fork child')] / parent:.2f}x, "
              f"Pool(4) worker / parent {medians[(work, 'Pool(4) worker')] / parent:.2f}x, "
              f"own engine / parent {medians[(work, 'Pool(4) own engine')] / parent:.2f}x (targets: at least 0.8x); "
              f"4 preforked / 4 threads {medians[(work, '4 preforked')] / medians[(work, '4 threads')]:.2f}x")


if __name__ == "__main__":
    main()
