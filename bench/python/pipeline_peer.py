"""The pure-Python peer of a cached many-record call, run by pipeline_bench.

Over the answer store that pipeline_bench filled, it does per record what the cached pipeline
does: SHA-256 of the key material, one `sqlite3` point lookup of the key, `json.loads` of the
stored answer. The key material of every record is read from the store first (not timed); the
timed loop is the best of several rounds. Prints the records per second.

    python3 bench/python/pipeline_peer.py STORE_FILE [ROUNDS]
"""

import hashlib
import json
import sqlite3
import sys
import time

LOOKUP = "SELECT key, answer, answered_by, input_tokens, output_tokens FROM answers WHERE key = ?"
MATERIAL = "SELECT key, url, model, states.state, question FROM answers JOIN states ON states.id = answers.state"


def main():
    database = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    connection = sqlite3.connect(database)
    materials = []
    for key, url, model, state, question in connection.execute(MATERIAL):
        material = "\n".join(["ostrivel", url, json.dumps(model), state, question]).encode()
        assert hashlib.sha256(material).digest() == key
        materials.append(material)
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
