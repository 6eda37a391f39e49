"""Cached `_Engine.many("decide", …)` against point lookups of the same keys in plain Python.

The first run of `many` over the records fills the SQLite answer cache through the loopback
backend; the timed runs are then served from the cache alone. The baseline opens one `sqlite3`
connection to the same cache file and looks every answer key up, one query per key, in a
Python loop. Both run in this one process, one after the other, and the script prints their
times and the ratio (baseline time over `many` time; 1.0x means as fast as the baseline).
Target: at least 0.5x.

    PYTHONPATH=build/dev/python .venv/bin/python bench/python/many_bench.py [--records N] [--rounds N]

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import os
import sqlite3
import tempfile
import time

from bench_loopback import filled, loopback

LOOKUP = "SELECT key, answer, answered_by, input_tokens, output_tokens FROM answers WHERE key IN (?)"


def best_of(rounds, one):
    """The shortest of `rounds` timed runs."""
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        one()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    records = [f"Support ticket number {at}: where is my parcel?" for at in range(arguments.records)]
    server, base = loopback()
    try:
        with tempfile.TemporaryDirectory() as folder:
            engine, question, _ = filled(base, folder, "Is it about a delivery?", records)
            database = os.path.join(folder, "corvantis.sqlite")
            with sqlite3.connect(database) as connection:
                keys = [key for (key,) in connection.execute("SELECT key FROM answers")]
            assert len(keys) == len(records), (len(keys), len(records))

            def many():
                call = engine.many("decide", question, records, None, None, None, None)
                assert call.facts["cache_answers"] == len(records) and call.facts["requests_sent"] == 0

            def baseline():
                connection = sqlite3.connect(database)
                try:
                    for key in keys:
                        assert connection.execute(LOOKUP, (key,)).fetchall()
                finally:
                    connection.close()

            cached = best_of(arguments.rounds, many)
            plain = best_of(arguments.rounds, baseline)
    finally:
        server.terminate()
        server.wait()
    count = len(records)
    print(f"cached many:      {count} records in {cached:.3f} s, {cached / count * 1e6:.1f} us per record")
    print(f"sqlite lookups:   {count} keys in {plain:.3f} s, {plain / count * 1e6:.1f} us per key")
    print(f"ratio: {plain / cached:.2f}x (target: at least 0.5x)")


if __name__ == "__main__":
    main()
