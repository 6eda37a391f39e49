"""Per-row cost of cached list and frame calls against chunked pure-Python peers, and the peak
memory each call adds per row.

Both native calls are served from the SQLite answer cache, which a first (cold) run fills through
the loopback backend. Each has a peer that reads the same cache file and gives the same answers
(checked equal before timing):

- `_Engine.many("decide", …)` over N one-question records (100,000 by default) against a
  pure-Python loop: per record the quoted question's JSON with `json.dumps`, the SHA-256 of the key
  material with `hashlib`, then per 500 keys one `SELECT … WHERE key IN (…)` on one kept `sqlite3`
  connection, `json.loads` of each answer and the cut at 0.5. Target: at least 2.0x the peer.
- `_annotate_frame` over a Polars frame of M rows (1,000,000 by default, 1% null) asked one choose
  question, against the same lookups done by pandas over 500-key chunks of a pandas Series: the
  keys of a chunk's texts, one `SELECT … WHERE key IN (…)`, `json.loads`, the option of highest
  probability, the chunk's answers put in place with `Series.map`. Target: at least 2.0x.

Rounds alternate native call and peer; each pair reports min/median/max seconds and the ratio of
the medians (peer time over native time), with the load average. Then each native call runs once
more in a fresh interpreter, which reports its peak RSS growth (VmHWM, reset just before the call)
per row. Target: at most 1 KB per row.

    PYTHONPATH=build/dev/python .venv/bin/python bench/python/rows_bench.py [--records N] [--rows M] [--rounds R]

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import hashlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import corvantis._corvantis as cv
from bench_loopback import loopback, status

CHUNK = 500
DECIDE = "Is it about a delivery?"
CHOOSE = "Which team handles it?"
OPTIONS = ["billing", "delivery"]
SET = json.dumps({"version": 1, "questions": {"team": {"choose": CHOOSE, "options": OPTIONS}}})
DECIDE_JSON = json.dumps({"decide": DECIDE})
LOOKUP = "SELECT key, answer, answered_by, input_tokens, output_tokens FROM answers WHERE key IN ({})"


def records_of(count):
    return [f"Support ticket number {at}: where is my parcel?" for at in range(count)]


def rows_of(count):
    return [None if at % 100 == 7 else f"Ticket {at}: I was charged twice for order {at * 7}." for at in range(count)]


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class Peer:
    """The cache's key material and one kept connection, as a Python engineer would hold them."""

    def __init__(self, database):
        self.connection = sqlite3.connect(database)
        url, model, state = self.connection.execute(
            "SELECT url, model, states.state FROM answers JOIN states ON states.id = answers.state LIMIT 1"
        ).fetchone()
        self.prefix = "\n".join(["ostrivel", url, json.dumps(model), state, ""])
        self.statements = {}

    def key(self, wire):
        return hashlib.sha256((self.prefix + wire).encode()).digest()

    def answers(self, keys):
        """The stored answer of each key, read with one statement per chunk."""
        statement = self.statements.get(len(keys))
        if statement is None:
            statement = self.statements[len(keys)] = LOOKUP.format(",".join("?" * len(keys)))
        return {row[0]: row[1] for row in self.connection.execute(statement, keys)}

    def decide(self, records):
        out = []
        for start in range(0, len(records), CHUNK):
            keys = [
                self.key(compact({"type": "noul", "instructions": f"The text is {json.dumps(record, ensure_ascii=False)}. {DECIDE}"}))
                for record in records[start:start + CHUNK]
            ]
            found = self.answers(keys)
            out.extend(json.loads(found[key])["noul"] >= 0.5 for key in keys)
        return out

    def choose_key(self, text):
        instructions = f"The text is {json.dumps(text, ensure_ascii=False)}. {CHOOSE}"
        return self.key(compact({"type": "choice", "instructions": instructions, "criteria": dict.fromkeys(OPTIONS)}))

    def choose_column(self, series):
        """The chosen option of every row of a pandas Series; None for a null row."""
        import pandas as pd

        present = series.dropna()
        keys = present.map(self.choose_key)
        picks = {}
        for start in range(0, len(keys), CHUNK):
            for key, answer in self.answers(keys.iloc[start:start + CHUNK].tolist()).items():
                probabilities = json.loads(answer)["probabilities"]
                picks[key] = max(probabilities, key=probabilities.get)
        chosen = pd.Series([None] * len(series), index=series.index, dtype=object)
        chosen[present.index] = keys.map(picks)
        return chosen


def timed(one):
    started = time.perf_counter()
    value = one()
    return time.perf_counter() - started, value


def alternated(rounds, native, peer):
    """Seconds of each side over alternating rounds."""
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(timed(native)[0])
        theirs.append(timed(peer)[0])
    return ours, theirs


def spread(label, seconds, count):
    return (f"{label}: min {min(seconds):.3f} s, median {statistics.median(seconds):.3f} s, max {max(seconds):.3f} s"
            f" ({count / statistics.median(seconds):,.0f} rows/s)")


def load():
    return os.getloadavg()[0]


def peak_per_row(kind, count, folder, base):
    """Runs this file in a fresh interpreter for one warm call; gives its VmHWM growth per row."""
    done = subprocess.run([sys.executable, __file__, "--peak", kind, str(count), folder, base],
                          capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1])


def one_peak(kind, count, folder, base):
    engine = cv._Engine(base_url=base, cache=folder)
    if kind == "many":
        records = records_of(count)
        question = cv.Question._from_json(DECIDE_JSON)
        run = lambda: engine.many("decide", question, records, None, None, None, None)
    else:
        import polars as pl

        frame = pl.DataFrame({"id": range(count), "text": rows_of(count)})
        questions = cv._QuestionSet._from_json(SET)
        run = lambda: cv._annotate_frame(engine, questions, frame, "text", "max", None, None)
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")
    before = status("VmRSS")
    call = run()
    peak = status("VmHWM")
    assert call.facts["requests_sent"] == 0
    print((peak - before) / count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--peak", nargs=4, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.peak:
        kind, count, folder, base = arguments.peak
        return one_peak(kind, int(count), folder, base)

    import pandas as pd
    import polars as pl

    server, base = loopback()
    try:
        with tempfile.TemporaryDirectory() as folder:
            engine = cv._Engine(base_url=base, cache=folder)
            database = os.path.join(folder, "corvantis.sqlite")

            records = records_of(arguments.records)
            question = cv.Question._from_json(DECIDE_JSON)
            filled = engine.many("decide", question, records, None, None, None, None)
            assert filled.facts["requests_sent"] >= 1
            peer = Peer(database)
            assert peer.decide(records) == filled.value, "the peer's decisions differ"

            def many():
                call = engine.many("decide", question, records, None, None, None, None)
                assert call.facts["cache_answers"] == len(records) and call.facts["requests_sent"] == 0
                return call

            many_ours, many_peer = alternated(arguments.rounds, many, lambda: peer.decide(records))

            rows = rows_of(arguments.rows)
            frame = pl.DataFrame({"id": range(arguments.rows), "text": rows})
            series = pd.Series(rows, dtype=object)
            questions = cv._QuestionSet._from_json(SET)
            cold = cv._annotate_frame(engine, questions, frame, "text", "max", None, None)
            assert cold.facts["requests_sent"] >= 1
            team = pl.DataFrame(cold.value)["team"].to_list()
            assert peer.choose_column(series).tolist() == team, "the peer's choices differ"

            def frame_call():
                call = cv._annotate_frame(engine, questions, frame, "text", "max", None, None)
                assert call.facts["requests_sent"] == 0
                return pl.DataFrame(call.value)

            frame_ours, frame_peer = alternated(arguments.rounds, frame_call, lambda: peer.choose_column(series))
            loaded = load()
            many_peak = peak_per_row("many", arguments.records, folder, base)
            frame_peak = peak_per_row("frame", arguments.rows, folder, base)
    finally:
        server.terminate()
        server.wait()

    print(f"load average (1 min) after the rounds: {loaded:.2f}")
    print(f"_Engine.many, {arguments.records:,} cached records, {arguments.rounds} alternating rounds")
    print("  " + spread("native", many_ours, arguments.records))
    print("  " + spread("chunked Python peer", many_peer, arguments.records))
    print(f"  ratio (peer / native, medians): {statistics.median(many_peer) / statistics.median(many_ours):.2f}x"
          " (target: at least 2.0x)")
    print(f"_annotate_frame, {arguments.rows:,} cached rows (1% null), {arguments.rounds} alternating rounds")
    print("  " + spread("native", frame_ours, arguments.rows))
    print("  " + spread("pandas chunked peer", frame_peer, arguments.rows))
    print(f"  ratio (peer / native, medians): {statistics.median(frame_peer) / statistics.median(frame_ours):.2f}x"
          " (target: at least 2.0x)")
    print(f"peak RSS growth per row: many {many_peak:,.0f} B, _annotate_frame {frame_peak:,.0f} B (target: at most 1,024 B)")


if __name__ == "__main__":
    main()
