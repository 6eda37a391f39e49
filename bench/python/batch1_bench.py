"""List, column and frame calls at one record per request against a slow backend.

The loopback backend answers every request after 200 ms. Each call asks about 2,000 records with
a worker width of 32 and a batch size of 1, so at most 32 requests are on the wire at once and
the most any client can do is 32 / 0.2 s = 160 records per second. The calls: `_Engine.many`
("decide"), `label_many` ("choose"), `order` ("rank"), `annotate` (a one-question set) and
`_annotate_frame` over a Polars frame of the records. No answer cache.

The peer is what a Python engineer would write for the same work: a `ThreadPoolExecutor` of 32
threads, each keeping one `http.client` connection alive, POSTing one record per request with
the question the native call puts on the wire (the record quoted with `json.dumps` in the
question's instructions, the body with `json.dumps`), reading the reply with `json.loads` and
taking the answer of its one question. The two take turns, round after
round; each call's answers are checked against the peer's.

For every call the script prints records per second as min / median / max over the rounds, the
ratio of the median to width / latency (target: at least 0.9) and to the peer's median, and the
load average before and after.

    PYTHONPATH=build/dev/python .venv/bin/python bench/python/batch1_bench.py [--records N] [--rounds N]

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import http.client
import json
import os
import statistics
import threading
import time
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import polars as pl

import corvantis._corvantis as cv
from bench_loopback import loopback

WIDTH = 32
LATENCY = 0.2
# Records that hold this are answered no; the others yes.
QUIET = "no complaint"
RULES = [{"contains": QUIET, "noul": 0.1}]
DECIDE = '{"decide":"Does the customer ask for a refund?"}'
CHOOSE = '{"choose":"Which team handles it?","options":["billing","delivery"]}'
SET = json.dumps({"version": 1, "questions": {"refund": json.loads(DECIDE)}})


def record_text(at):
    if at % 3 == 0:
        return f"Order {at} arrived on time; {QUIET}."
    return f"Order {at} arrived late and the box was damaged; refund please."


def control(base, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"{base}/_loopback/{path}", data=data, method="GET" if data is None else "POST")
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.loads(reply.read() or b"null")


class Peer:
    """One record per request over a thread pool of `WIDTH` kept-alive connections."""

    def __init__(self, base):
        self.address = urllib.parse.urlsplit(base)
        self.path = self.address.path.rstrip("/") + "/ostrivel"
        self.local = threading.local()
        self.pool = ThreadPoolExecutor(max_workers=WIDTH)

    def close(self):
        self.pool.shutdown()

    def post(self, body):
        connection = getattr(self.local, "connection", None)
        if connection is None:
            connection = self.local.connection = http.client.HTTPConnection(self.address.hostname, self.address.port)
        connection.request("POST", self.path, body=body, headers={"content-type": "application/json"})
        response = connection.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError(f"status {response.status}")
        return json.loads(data)

    def ask(self, wire, records):
        """The answer of the one question of each record's request, in record order."""

        def one(record):
            question = dict(wire.question, instructions=wire.prefix + json.dumps(record) + wire.suffix)
            body = json.dumps({"state": wire.state, "model": wire.model, "questions": {wire.name: question}})
            return self.post(body)["answers"][wire.name]

        return list(self.pool.map(one, records))


class Wire:
    """A request the native call sent, as the peer's template: its state, model and one question,
    whose instructions quote the record between `prefix` and `suffix`."""

    def __init__(self, body, records):
        sent = json.loads(body)
        self.state, self.model = sent["state"], sent["model"]
        ((self.name, self.question),) = sent["questions"].items()
        instructions = self.question["instructions"]
        quoted = next(json.dumps(record) for record in records if json.dumps(record) in instructions)
        self.prefix, self.suffix = instructions.split(quoted)


def yes(answer):
    return answer["noul"] >= 0.5


def chosen(answer):
    probabilities = answer["probabilities"]
    return max(probabilities, key=probabilities.get)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=2_000)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    records = [record_text(at) for at in range(arguments.records)]
    decide = cv.Question._from_json(DECIDE)
    choose = cv.Question._from_json(CHOOSE)
    rank = cv.Question._ordering("rank", "Most likely to ask for a refund first")
    questions = cv._QuestionSet._from_json(SET)
    frame = pl.DataFrame({"body": records})

    # Each native call with its answers in the peer's terms: the judgment of every record, in order.
    calls = {
        "many": (lambda engine: engine.many("decide", decide, records, 1, None, None, None).value, yes),
        "label_many": (lambda engine: engine.label_many("choose", choose, records, 1, None, None, None).value, chosen),
        "order": (lambda engine: [at for at, _, _ in engine.order("rank", rank, records, 1, None, None, None).value],
                  None),
        "annotate": (lambda engine: [row["refund"] for row in engine.annotate(questions, records, 1, None, None).value],
                     yes),
        "_annotate_frame": (lambda engine: pl.DataFrame(cv._annotate_frame(engine, questions, frame, "body", 1, None,
                                                                           None).value)["refund"].to_list(), yes),
    }

    server, base = loopback()
    load_before = os.getloadavg()
    results = {}
    try:
        control(base, "script", {"rules": RULES, "default": {"delay_ms": int(LATENCY * 1000)}})
        engine = cv._Engine(base_url=base, cache=False, throttle=WIDTH)
        peer = Peer(base)
        try:
            for name, (call, judged) in calls.items():
                # The question as the native call puts it on the wire: the peer asks the same.
                control(base, "clear", {})
                control(base, "script", {"rules": RULES, "default": {}})
                call_value = call(engine)
                wire = Wire(control(base, "requests")[0]["body"], records)
                control(base, "script", {"rules": RULES, "default": {"delay_ms": int(LATENCY * 1000)}})
                native_rates, peer_rates = [], []
                for _ in range(arguments.rounds):
                    control(base, "clear", {})
                    control(base, "script", {"rules": RULES, "default": {"delay_ms": int(LATENCY * 1000)}})
                    started = time.perf_counter()
                    value = call(engine)
                    native_rates.append(len(records) / (time.perf_counter() - started))
                    assert value == call_value
                    assert control(base, "count")["count"] == len(records), "one request per record"

                    started = time.perf_counter()
                    answers = peer.ask(wire, records)
                    peer_rates.append(len(records) / (time.perf_counter() - started))
                    if judged is None:
                        # A ranking: the records by their yes probability, ties in input order.
                        scores = [answer["noul"] for answer in answers]
                        expected = sorted(range(len(records)), key=lambda at: -scores[at])
                    else:
                        expected = [judged(answer) for answer in answers]
                    assert value == expected, f"{name}: the answers differ from the peer's"
                results[name] = (native_rates, peer_rates)
        finally:
            peer.close()
    finally:
        server.terminate()
        server.wait()
    load_after = os.getloadavg()

    limit = WIDTH / LATENCY
    print(f"{len(records)} records, one per request, width {WIDTH}, every reply after {LATENCY * 1000:.0f} ms: "
          f"at most {limit:.0f} records/s")
    print(f"{'call':16} {'native records/s (min/median/max)':34} {'peer records/s (min/median/max)':32} "
          f"{'of limit':>8} {'of peer':>8}")
    for name, (native_rates, peer_rates) in results.items():
        native, peer_median = statistics.median(native_rates), statistics.median(peer_rates)
        spread = f"{min(native_rates):.1f} / {native:.1f} / {max(native_rates):.1f}"
        peer_spread = f"{min(peer_rates):.1f} / {peer_median:.1f} / {max(peer_rates):.1f}"
        print(f"{name:16} {spread:34} {peer_spread:32} {native / limit:7.2f}x {native / peer_median:7.2f}x")
    print("target: at least 0.90x of the limit for every call")
    print(f"load average (1, 5, 15 min): before {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f}, "
          f"after {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f}")


if __name__ == "__main__":
    main()
