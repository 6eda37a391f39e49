"""Cached `_annotate_frame` over a Polars frame against a bare SQLite loop and `_Engine.annotate`.

The input is a frame of N rows (1M by default), 1% of them null, asked one choose question. A
first run against the loopback backend with batch "max" fills the answer cache (timed, without a
target); then five warm runs are timed and their median taken. In the same session:

- the bare reference: `sqlite_lookups` (bench/sqlite_lookups.cpp, built with the benchmarks)
  looks every answer key up in the same `corvantis.sqlite` with one prepared statement; target:
  at least 0.3x its lookups per second;
- `_Engine.annotate` over the same present texts as a list of str; target: at least 0.9x its rows
  per second, which leaves the frame layer's own cost;
- and, without a target, `_annotate_column` over the same rows as a pandas "str" Series.

    PYTHONPATH=build/bench/python .venv/bin/python bench/python/frame_bench.py [--rows N] [--rounds N]

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback, and
`sqlite_lookups` at $CORVANTIS_SQLITE_LOOKUPS or build/bench/bench/sqlite_lookups.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

import pandas as pd
import polars as pl

import corvantis._corvantis as cv
from bench_loopback import REPOSITORY, loopback

SET = json.dumps(
    {"version": 1, "questions": {"team": {"choose": "Which team handles it?", "options": ["billing", "delivery"]}}}
)


def timed(one):
    started = time.perf_counter()
    value = one()
    return time.perf_counter() - started, value


def median_of(rounds, one):
    return statistics.median(timed(one)[0] for _ in range(rounds))


def bare_lookups(database, rounds):
    program = os.environ.get("CORVANTIS_SQLITE_LOOKUPS") or str(REPOSITORY / "build/bench/bench/sqlite_lookups")
    done = subprocess.run([program, database, str(rounds)], capture_output=True, text=True, check=True)
    keys, seconds, rate = done.stdout.split()
    return int(keys), float(seconds), float(rate)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    rows = [None if at % 100 == 7 else f"Ticket {at}: I was charged twice for order {at * 7}." for at in
            range(arguments.rows)]
    present = [row for row in rows if row is not None]
    frame = pl.DataFrame({"id": range(arguments.rows), "text": rows})
    questions = cv._QuestionSet._from_json(SET)
    server, base = loopback()
    try:
        with tempfile.TemporaryDirectory() as folder:
            engine = cv._Engine(base_url=base, cache=folder)
            cold, call = timed(lambda: cv._annotate_frame(engine, questions, frame, "text", "max", None, None))
            assert call.facts["records"] == len(present) and call.facts["requests_sent"] >= 1, dict(call.facts)
            pl.DataFrame(call.value)
            print(f"rows: {len(rows)} ({len(rows) - len(present)} null), one choose question, batch 'max'")
            print(f"first run (fills the cache, {call.facts['requests_sent']} requests): {cold:.2f} s")

            def frame_call():
                done = cv._annotate_frame(engine, questions, frame, "text", "max", None, None)
                assert done.facts["requests_sent"] == 0 and done.facts["cache_answers"] == len(present)
                return pl.DataFrame(done.value)

            ours = median_of(arguments.rounds, frame_call)
            ours_rate = len(rows) / ours
            print(f"_annotate_frame (warm): {ours:.3f} s, {ours_rate:,.0f} rows/s (median of {arguments.rounds})")

            keys, bare, bare_rate = bare_lookups(str(pathlib.Path(folder) / "corvantis.sqlite"), arguments.rounds)
            print(f"bare SQLite point lookups: {keys} keys in {bare:.3f} s, {bare_rate:,.0f} lookups/s")
            print(f"frame/bare: {ours_rate / bare_rate:.2f}x (target at least 0.3x)")

            def list_call():
                done = engine.annotate(questions, present, "max", None, None)
                assert done.facts["requests_sent"] == 0

            listed = median_of(arguments.rounds, list_call)
            listed_rate = len(rows) / listed
            print(f"_Engine.annotate over the present texts: {listed:.3f} s, {listed_rate:,.0f} rows/s")
            print(f"frame/list: {ours_rate / listed_rate:.2f}x (target at least 0.9x)")

            series = pd.Series(rows, dtype="str")

            def pandas_call():
                done = cv._annotate_column(engine, questions, cv._Pandas(series, False), "max", None, None)
                assert done.facts["requests_sent"] == 0
                return {name: pd.Series(values, dtype=dtype) for name, (values, dtype) in done.value.items()}

            column = median_of(arguments.rounds, pandas_call)
            print(f"_annotate_column over a pandas Series (warm): {column:.3f} s, {len(rows) / column:,.0f} rows/s")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
