"""Cold `_Engine.many("decide", …)` at the default packing against the pure-Python peer.

Each round asks every record once into a fresh answer store in a memory-backed folder, through
the loopback backend answering at once: first `_Engine.many` (every record quoted into the
question, hundreds per request, one transaction per reply), then the peer of the same protocol
and packing (pipeline_cold_peer.py --packed, in its own interpreter), which checks that it stored
the same keys. The rounds alternate; the script prints min, median and max of both, the load
average and the ratio of the medians (target: at least 2.0x).

    PYTHONPATH=build/bench/python .venv/bin/python bench/python/cold_bench.py [--records N] [--rounds N]

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import corvantis._corvantis as cv
from bench_loopback import loopback

QUESTION = "Does the customer ask for a refund?"
PEER = pathlib.Path(__file__).resolve().parent / "pipeline_cold_peer.py"


def order_text(at):
    return f"Order {at} arrived late and the box was damaged; the customer wrote in."


def folder():
    return tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def summary(name, rates):
    print(f"{name:34} min {min(rates):8.0f}  median {statistics.median(rates):8.0f}  max {max(rates):8.0f} records/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    records = [order_text(at) for at in range(arguments.records)]
    question = cv.Question._from_json('{"decide":"' + QUESTION + '"}')
    print(f"{arguments.records} records, {arguments.rounds} alternating rounds; load {os.getloadavg()}")
    ours, peers = [], []
    server, base = loopback()
    try:
        for _ in range(arguments.rounds):
            cache = folder()
            try:
                engine = cv._Engine(base_url=base, cache=cache)
                started = time.perf_counter()
                call = engine.many("decide", question, records, None, None, None, None)
                ours.append(len(records) / (time.perf_counter() - started))
                assert call.facts["requests_sent"] >= 1 and len(call.value) == len(records)
                del call, engine
                peer_folder = folder()
                try:
                    printed = subprocess.run(
                        [sys.executable, str(PEER), base, os.path.join(cache, "corvantis.sqlite"), peer_folder,
                         str(len(records)), QUESTION, "--packed"],
                        check=True, capture_output=True, text=True).stdout
                    peers.append(float(printed))
                finally:
                    shutil.rmtree(peer_folder)
            finally:
                shutil.rmtree(cache)
    finally:
        server.terminate()
        server.wait()
    summary("cold many", ours)
    summary("pure-Python peer", peers)
    print(f"ratio of the medians: {statistics.median(ours) / statistics.median(peers):.2f}x (target: at least 2.0x)")
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
