"""Cached `_Engine.ask` against the same per-call shape in plain Python.

Each ask served from the SQLite answer cache starts one call thread, opens the cache file and
looks one key up. The baseline does the same with the standard library: per call it starts and
joins a `threading.Thread` that opens the same cache file with `sqlite3` and reads the same key.
Both run in this one process, one after the other, and the script prints their times and the
ratio (baseline time over ask time; 1.0x means as fast as the baseline). Target: at least 0.5x.

    PYTHONPATH=build/dev/python python3 bench/python/ask_bench.py [--calls N]

The loopback backend answers the one request that fills the cache; it is found at
$CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import os
import sqlite3
import tempfile
import threading
import time

import corvantis._corvantis as cv
from bench_loopback import loopback

LOOKUP = "SELECT key, answer, answered_by, input_tokens, output_tokens FROM answers WHERE key IN (?)"


def timed(calls, one):
    started = time.perf_counter()
    for _ in range(calls):
        one()
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    calls = parser.parse_args().calls
    server, base = loopback()
    try:
        with tempfile.TemporaryDirectory() as folder:
            engine = cv._Engine(base_url=base, cache=folder)
            question = cv.Question._from_json('{"decide":"Is it spam?"}')
            text = "Buy cheap watches now"
            assert engine.ask("decide", question, text, None, None).facts["requests_sent"] == 1
            database = os.path.join(folder, "corvantis.sqlite")
            with sqlite3.connect(database) as connection:
                (key,) = connection.execute("SELECT key FROM answers").fetchone()

            def ask():
                engine.ask("decide", question, text, None, None)

            def lookup():
                connection = sqlite3.connect(database)
                try:
                    rows = connection.execute(LOOKUP, (key,)).fetchall()
                finally:
                    connection.close()
                assert rows

            def baseline():
                thread = threading.Thread(target=lookup)
                thread.start()
                thread.join()

            assert engine.ask("decide", question, text, None, None).facts["cache_answers"] == 1
            for warm in (ask, baseline):
                timed(20, warm)
            asked = timed(calls, ask)
            plain = timed(calls, baseline)
    finally:
        server.terminate()
        server.wait()
    print(f"cached ask:      {calls} calls in {asked:.3f} s, {asked / calls * 1e6:.0f} us per call")
    print(f"thread + sqlite: {calls} calls in {plain:.3f} s, {plain / calls * 1e6:.0f} us per call")
    print(f"ratio: {plain / asked:.2f}x (target: at least 0.5x)")


if __name__ == "__main__":
    main()
