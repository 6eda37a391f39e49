"""Cached `_Engine.ask` against the same per-call shape in plain Python.

Each ask served from the SQLite answer cache starts one call thread, opens the cache file and
looks one key up. Two baselines do the same with the standard library, in this one process, one
after the other:
- per call, start and join a `threading.Thread` that opens the same cache file with `sqlite3`
  and reads the same key; the ratio is its time over the ask's (target: at least 0.5x);
- a pure-Python peer that per call hashes the key material with SHA-256, opens the cache file
  with `sqlite3`, looks the key up and `json.loads` the answer; the ratio is the ask's time over
  the peer's (target: at most 1.5x).

    PYTHONPATH=build/dev/python .venv/bin/python bench/python/ask_bench.py [--calls N]

The loopback backend answers the one request that fills the cache; it is found at
$CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import hashlib
import json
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
                (key, url, model, state, wire_question) = connection.execute(
                    "SELECT key, url, model, states.state, question FROM answers JOIN states ON states.id = answers.state"
                ).fetchone()
            material = "\n".join(["ostrivel", url, json.dumps(model), state, wire_question]).encode()
            assert hashlib.sha256(material).digest() == key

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

            def peer():
                found = hashlib.sha256(material).digest()
                connection = sqlite3.connect(database)
                try:
                    row = connection.execute(LOOKUP, (found,)).fetchone()
                finally:
                    connection.close()
                assert json.loads(row[1])

            assert engine.ask("decide", question, text, None, None).facts["cache_answers"] == 1
            for warm in (ask, baseline, peer):
                timed(20, warm)
            # Alternating rounds, the best of each, so that passing load weighs on none.
            rounds = 5
            asked, plain, pure = (min(times) for times in zip(*(
                (timed(calls // rounds, ask), timed(calls // rounds, baseline), timed(calls // rounds, peer))
                for _ in range(rounds)
            )))
            calls = calls // rounds
    finally:
        server.terminate()
        server.wait()
    print(f"cached ask:      {calls} calls in {asked:.3f} s, {asked / calls * 1e6:.0f} us per call")
    print(f"thread + sqlite: {calls} calls in {plain:.3f} s, {plain / calls * 1e6:.0f} us per call")
    print(f"pure-Python peer: {calls} calls in {pure:.3f} s, {pure / calls * 1e6:.0f} us per call")
    print(f"thread + sqlite / ask: {plain / asked:.2f}x (target: at least 0.5x)")
    print(f"ask / pure-Python peer: {asked / pure:.2f}x (target: at most 1.5x)")


if __name__ == "__main__":
    main()
