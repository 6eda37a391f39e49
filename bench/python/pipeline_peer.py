"""The pure-Python peer of a cached many-record call, run by pipeline_bench.

Over the answer store that pipeline_bench filled, it does per record what the cached pipeline
does: SHA-256 of the key material, one `sqlite3` point lookup of the key, `json.loads` of the
stored answer. The key material of every record is read from the store first (not timed); the
timed loop is the best of several rounds. Prints the records per second.

With --per-call N, it is the peer of a cached single-document call run by single_bench: N
calls over the first stored answer, each opening the store with `sqlite3`, hashing the key
material, looking the key up, closing the store and `json.loads` of the answer. Prints the
microseconds per call (the best of the rounds).

    .venv/bin/python bench/python/pipeline_peer.py STORE_FILE [ROUNDS] [--per-call N]
"""

import argparse
import hashlib
import json
import sqlite3
import time

LOOKUP = "SELECT key, answer, answered_by, input_tokens, output_tokens FROM answers WHERE key = ?"
MATERIAL = "SELECT key, url, model, states.state, question FROM answers JOIN states ON states.id = answers.state"


def per_call(database, material, rounds, calls):
    best = None
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(calls):
            key = hashlib.sha256(material).digest()
            connection = sqlite3.connect(database)
            try:
                row = connection.execute(LOOKUP, (key,)).fetchone()
            finally:
                connection.close()
            json.loads(row[1])
        seconds = time.perf_counter() - started
        best = seconds if best is None else min(best, seconds)
    return best / calls * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("store")
    parser.add_argument("rounds", type=int, nargs="?", default=5)
    parser.add_argument("--per-call", type=int, dest="calls")
    arguments = parser.parse_args()
    database, rounds, calls = arguments.store, arguments.rounds, arguments.calls
    connection = sqlite3.connect(database)
    materials = []
    for key, url, model, state, question in connection.execute(MATERIAL):
        material = "\n".join(["ostrivel", url, json.dumps(model), state, question]).encode()
        assert hashlib.sha256(material).digest() == key
        materials.append(material)
    if calls is not None:
        connection.close()
        print(f"{per_call(database, materials[0], rounds, calls):.1f}")
        return
    best = None
    for _ in range(rounds):
        started = time.perf_counter()
        for material in materials:
            row = connection.execute(LOOKUP, (hashlib.sha256(material).digest(),)).fetchone()
            json.loads(row[1])
        seconds = time.perf_counter() - started
        best = seconds if best is None else min(best, seconds)
    connection.close()
    print(f"{len(materials) / best:.0f}")


if __name__ == "__main__":
    main()
