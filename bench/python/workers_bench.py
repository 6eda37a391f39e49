"""Cold `_Engine.many("decide", …)` in process workers, by where their answer cache lives.

Each worker of a `multiprocessing` fork-context `Pool` makes its own engine in the pool
initializer (`throttle=16` by default); the parent, which hands out the work, makes none. Every
worker asks `many` over its share of the texts, and the loopback backend answers every request
after 50 ms. Each round asks texts no round asked before into fresh cache folders, so nothing is
answered from the cache: the rows per second weigh the cache's writes (one synchronous commit per
reply) against the backend's waits. The set-ups, one after the other in every round:
- P workers (4 by default), one cache folder on disk shared by all of them;
- P workers, one folder on disk per worker;
- P workers, one folder on tmpfs (/dev/shm) shared by all of them;
- P workers, `cache=False`;
- one worker (a single process), a folder on disk, on tmpfs, and `cache=False`: the ceiling of
  one process, against which the pools are read.
The script prints min, median and max rows per second of each set-up, the rows per request, the
peak RSS growth per row (VmHWM reset just before the call; the worker of the largest growth per
row of its share, the median over the rounds) and the largest VmHWM of a worker, then the load
average and the core count. Then it checks work that moves between workers: one pass asks texts
in contiguous shares, a second one asks the same texts dealt out across the same workers, and the
script prints what the second pass sent: nothing with a shared folder; with a folder per worker,
every text but those of the worker's own first share.

    PYTHONPATH=build/dev/python .venv/bin/python bench/python/workers_bench.py [--rows N] [--workers P] [--rounds R]
        [--throttle T] [--delay-ms D] [--disk FOLDER]

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback. The
disk folders are made in --disk (default: the temporary folder); the script prints the file
system each kind of folder is on.
"""

import argparse
import json
import multiprocessing
import os
import shutil
import statistics
import tempfile
import time
import urllib.request

# Usage counts go to a folder of the benchmark's own; the engine reads the variable when built.
STATE = tempfile.mkdtemp()
os.environ["XDG_STATE_HOME"] = STATE

from bench_loopback import loopback, status  # noqa: E402

QUESTION = '{"decide": "Does the customer ask about a late parcel?"}'
MEMORY = "/dev/shm"

engine = None
question = None
start = None


def make_engine(base, throttle, cache, per_worker, ready, go):
    """The pool initializer: this worker's engine, with its own folder under `cache` when
    `per_worker`; then it waits until every worker and the parent are ready. `go` starts each
    share."""
    global engine, question, start
    import corvantis._corvantis as cv

    if per_worker:
        cache = os.path.join(cache, str(os.getpid()))
        os.mkdir(cache)
    engine = cv._Engine(base_url=base, model="bench-model", throttle=throttle, cache=cache)
    question = cv.Question._from_json(QUESTION)
    start = go
    ready.wait()


def share(texts):
    """One worker's share: `many` over `texts`, every answer checked; gives the call's facts, the
    worker's VmHWM and its growth (reset just before the call). The barrier holds each worker to
    one share of a round."""
    start.wait()
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")
    before = status("VmRSS")
    call = engine.many("decide", question, texts, None, None, None, None)
    peak = status("VmHWM")
    assert call.value == [True] * len(texts), "an answer is wrong"
    return {
        "pid": os.getpid(),
        "rows": len(texts),
        "requests_sent": call.facts["requests_sent"],
        "cache_answers": call.facts["cache_answers"],
        "growth": peak - before,
        "peak": peak,
    }


def texts_of(tag, count):
    return [f"{tag} ticket {at}: the parcel arrived late and the customer asks about it." for at in range(count)]


def contiguous(texts, workers):
    size = -(-len(texts) // workers)
    return [texts[at:at + size] for at in range(0, len(texts), size)]


def dealt(texts, workers):
    return [texts[at::workers] for at in range(workers)]


class Workers:
    """A fork Pool whose workers each made their engine; `run` gives the seconds of one round
    and the workers' results."""

    def __init__(self, base, options, workers, cache, per_worker):
        context = multiprocessing.get_context("fork")
        ready = context.Barrier(workers + 1)
        go = context.Barrier(workers)
        self.workers = workers
        self.pool = context.Pool(workers, initializer=make_engine,
                                 initargs=(base, options.throttle, cache, per_worker, ready, go))
        ready.wait()

    def run(self, shares):
        assert len(shares) == self.workers
        started = time.perf_counter()
        results = self.pool.map(share, shares, chunksize=1)
        seconds = time.perf_counter() - started
        assert len({result["pid"] for result in results}) == self.workers
        return seconds, results

    def close(self):
        self.pool.close()
        self.pool.join()


def folders(options):
    """Makers of each set-up's cache for one round: (cache argument, per worker, folder to remove)."""
    def on(root):
        def made():
            folder = tempfile.mkdtemp(dir=root)
            return folder, folder
        return made

    return {
        "disk": on(options.disk),
        "tmpfs": on(MEMORY),
        "off": lambda: (False, None),
    }


def filesystem(path):
    """The type of the file system that holds `path`."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            _, point, fstype = line.split()[:3]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, fstype
    return kind


def script(base, delay):
    request = urllib.request.Request(base + "/_loopback/script", method="POST",
                                     data=json.dumps({"default": {"delay_ms": delay}}).encode())
    urllib.request.urlopen(request, timeout=30).read()


def moved(base, options, cache, per_worker):
    """Two passes over the same texts on one pool, first in contiguous shares, then dealt out
    across the workers; gives the second pass's requests sent and cache answers, and the count."""
    workers = Workers(base, options, options.workers, cache, per_worker)
    try:
        texts = texts_of(f"Moved {per_worker}", options.moved)
        first = workers.run(contiguous(texts, options.workers))[1]
        assert sum(result["cache_answers"] for result in first) == 0
        second = workers.run(dealt(texts, options.workers))[1]
    finally:
        workers.close()
    return (sum(result["requests_sent"] for result in second), sum(result["cache_answers"] for result in second),
            len(texts))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000, help="texts of each round of each set-up")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--throttle", type=int, default=16)
    parser.add_argument("--delay-ms", type=int, default=50)
    parser.add_argument("--disk", default=tempfile.gettempdir(), help="where the disk folders are made")
    parser.add_argument("--moved", type=int, default=4_000, help="texts of the moved-work check")
    options = parser.parse_args()
    count = options.workers
    setups = [
        (f"{count} workers, shared folder, disk", count, "disk", False),
        (f"{count} workers, folder per worker, disk", count, "disk", True),
        (f"{count} workers, shared folder, tmpfs", count, "tmpfs", False),
        (f"{count} workers, cache=False", count, "off", False),
        ("1 process, folder on disk", 1, "disk", False),
        ("1 process, folder on tmpfs", 1, "tmpfs", False),
        ("1 process, cache=False", 1, "off", False),
    ]
    makers = folders(options)
    print(f"{options.rows} fresh texts per set-up and round, {options.rounds} rounds, throttle {options.throttle} "
          f"per process, backend delay {options.delay_ms} ms; disk folders in {options.disk} "
          f"({filesystem(options.disk)}), tmpfs folders in {MEMORY} ({filesystem(MEMORY)}); "
          f"load average {os.getloadavg()[0]:.2f}")
    rates = {name: [] for name, *_ in setups}
    growths = {name: [] for name, *_ in setups}
    peaks = {name: [] for name, *_ in setups}
    requests = {name: [] for name, *_ in setups}
    server, base = loopback()
    try:
        script(base, options.delay_ms)
        for round_ in range(options.rounds):
            for number, (name, workers, kind, per_worker) in enumerate(setups):
                cache, remove = makers[kind]()
                try:
                    pool = Workers(base, options, workers, cache, per_worker)
                    try:
                        texts = texts_of(f"Round {round_} set-up {number}", options.rows)
                        seconds, results = pool.run(contiguous(texts, workers))
                    finally:
                        pool.close()
                finally:
                    if remove:
                        shutil.rmtree(remove)
                assert sum(result["cache_answers"] for result in results) == 0
                assert sum(result["rows"] for result in results) == options.rows
                rates[name].append(options.rows / seconds)
                requests[name].append(sum(result["requests_sent"] for result in results))
                largest = max(results, key=lambda result: result["growth"] / result["rows"])
                growths[name].append(largest["growth"] / largest["rows"])
                peaks[name].append(max(result["peak"] for result in results))
        loaded = os.getloadavg()
        checks = []
        for per_worker in (False, True):
            cache = tempfile.mkdtemp(dir=options.disk)
            try:
                checks.append((per_worker, moved(base, options, cache, per_worker)))
            finally:
                shutil.rmtree(cache)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(STATE, ignore_errors=True)
    for name, *_ in setups:
        values = rates[name]
        print(f"{name:38} rows/s  min {min(values):7.0f}  median {statistics.median(values):7.0f}  "
              f"max {max(values):7.0f}   {options.rows / statistics.median(requests[name]):4.0f} rows per request   "
              f"peak RSS growth per row {statistics.median(growths[name]):5.0f} B, "
              f"VmHWM {max(peaks[name]) / 2**20:4.0f} MiB")
    print(f"load average after the rounds: {loaded[0]:.2f} {loaded[1]:.2f} {loaded[2]:.2f}; {os.cpu_count()} cores")
    for per_worker, (sent, cached, total) in checks:
        folder = "a folder per worker" if per_worker else "one shared folder"
        print(f"moved work, {folder}: {total} texts asked again, dealt across the same {count} workers: "
              f"requests_sent {sent}, cache_answers {cached}, {total - cached} rows asked of the backend again")


if __name__ == "__main__":
    main()
