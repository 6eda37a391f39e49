"""The pure-Python peer of a cold many-record call, run by pipeline_bench.

It asks the loopback backend the decide question of pipeline_bench about the same order records
with the same protocol and packing as the pipeline. The main thread writes each record's wire
question, hashes its key material (SHA-256), looks the keys up in its answer store 500 at a time
(`WHERE key IN (…)`, one kept `sqlite3` connection), packs the questions into request bodies and
queues each body for four sender threads; each sender keeps one `http.client` connection alive,
POSTs the body and reads the reply with `json.loads`; the main thread checks every answer against
its question, stores every reply's answers in one transaction (BEGIN IMMEDIATE, the state insert
and select, the answer upserts with `executemany`, COMMIT) in a database of the same schema and
PRAGMAs as the pipeline's store, and keeps each record's decision in input order.

Packing, as the pipeline's:
- by default one record per request, its text the request's state;
- with --packed, as a many-record call packs by default: each record is quoted into the question
  ("The text is {record as JSON}. {question}"), every request has the state "Each question quotes
  the text it asks about.", and a request takes records until the next would pass 96,000 body
  bytes (the backend's request-byte cap) or it holds 4096.

After the timed run the peer checks that it stored exactly the keys of the pipeline's own store
(the same protocol gives the same keys). With --no-store it keeps no store: no lookups, no writes
and no check. Prints the records per second.

    .venv/bin/python bench/python/pipeline_cold_peer.py BASE_URL PIPELINE_STORE PEER_FOLDER RECORDS QUESTION
                                               [--packed] [--no-store]
"""

import argparse
import hashlib
import http.client
import itertools
import json
import os
import queue
import sqlite3
import threading
import time
import urllib.parse

SENDERS = 4
LOOKUP_CHUNK = 500
REQUEST_BYTES = 96_000
RECORDS_PER_REQUEST = 4096
QUOTED_STATE = "Each question quotes the text it asks about."

SCHEMA = """
CREATE TABLE IF NOT EXISTS states (
  id     INTEGER PRIMARY KEY,
  sha256 BLOB NOT NULL UNIQUE,
  state  TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS answers (
  id            INTEGER PRIMARY KEY,
  key           BLOB NOT NULL UNIQUE,
  url           TEXT NOT NULL,
  model         TEXT NOT NULL,
  state         INTEGER NOT NULL REFERENCES states(id),
  question      TEXT NOT NULL,
  answer        TEXT NOT NULL,
  answered_by   TEXT NOT NULL,
  input_tokens  INTEGER,
  output_tokens INTEGER,
  taken_at      INTEGER NOT NULL,
  origin        TEXT NOT NULL
);
PRAGMA user_version = 1;
"""
PRAGMAS = "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;"
LOOKUP = "SELECT key FROM answers WHERE key IN ({})"
INSERT_STATE = "INSERT OR IGNORE INTO states (sha256, state) VALUES (?1, ?2)"
SELECT_STATE = "SELECT id FROM states WHERE sha256 = ?1"
UPSERT_ANSWER = """INSERT INTO answers (key, url, model, state, question, answer, answered_by, input_tokens, output_tokens, taken_at, origin)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
             ON CONFLICT(key) DO UPDATE SET url = excluded.url, model = excluded.model, state = excluded.state,
               question = excluded.question, answer = excluded.answer, answered_by = excluded.answered_by,
               input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens,
               taken_at = excluded.taken_at, origin = excluded.origin"""


# Compact JSON, as the wire writer writes it; one encoder for every call.
compact = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def order_text(at):
    return f"Order {at} arrived late and the box was damaged; the customer wrote in."


def open_store(folder):
    os.makedirs(folder, mode=0o700, exist_ok=True)
    connection = sqlite3.connect(os.path.join(folder, "corvantis.sqlite"), isolation_level=None,
                                 check_same_thread=False, timeout=30)
    connection.executescript(PRAGMAS)
    if connection.execute("PRAGMA user_version").fetchone()[0] == 0:
        connection.execute("PRAGMA auto_vacuum = INCREMENTAL")
        connection.executescript("BEGIN IMMEDIATE;" + SCHEMA + "COMMIT;")
    return connection


def body(state, model_json, questions):
    members = ",".join(f'"q{place}":{question}' for place, question in enumerate(questions, 1))
    return ('{"state":' + state + ',"model":' + model_json + ',"questions":{' + members + "}}").encode()


class Request:
    """An open request: its state, its questions with their records and keys, its body size."""

    def __init__(self, state, digest, model_json):
        self.state = state
        self.digest = digest  # of the state, when it is known before the first reply
        self.questions = []
        self.asked = []  # (record, key) per question
        self.size = 34 + len(state.encode()) + len(model_json.encode())

    def grown(self, question):
        count = len(self.questions)
        return self.size + len(str(count + 1)) + 4 + len(question.encode()) + (1 if count else 0)


def checked(reply, asked):
    """The model and the raw answer and yes probability of every question, or raises: the
    decoder's checks of a reply to noul questions."""
    if not isinstance(reply, dict) or not isinstance(reply.get("model"), str) or not reply["model"].strip():
        raise ValueError("no model")
    answers = reply.get("answers")
    if not isinstance(answers, dict) or len(answers) != len(asked):
        raise ValueError("not one answer per question")
    out = []
    for place in range(1, len(asked) + 1):
        answer = answers.get(f"q{place}")
        if not isinstance(answer, dict) or answer.get("type") != "noul":
            raise ValueError("not a noul answer")
        probability = answer.get("noul")
        if isinstance(probability, bool) or not isinstance(probability, (int, float)) or not 0 <= probability <= 1:
            raise ValueError("bad probability")
        out.append((compact(answer), probability))
    return reply["model"], out


def sender(address, jobs, replies):
    connection = http.client.HTTPConnection(address.hostname, address.port)
    path = address.path.rstrip("/") + "/ostrivel"
    headers = {"content-type": "application/json"}
    while (job := jobs.get()) is not None:
        number, data = job
        connection.request("POST", path, body=data, headers=headers)
        response = connection.getresponse()
        data = response.read()
        if response.status != 200:
            replies.put((number, RuntimeError(f"status {response.status}"), 0))
            continue
        try:
            replies.put((number, json.loads(data), int(time.time())))
        except ValueError as error:
            replies.put((number, error, 0))
    connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("pipeline_store")
    parser.add_argument("folder")
    parser.add_argument("records", type=int)
    parser.add_argument("question")
    parser.add_argument("--packed", action="store_true")
    parser.add_argument("--no-store", dest="store", action="store_false")
    arguments = parser.parse_args()
    records = arguments.records
    with sqlite3.connect(arguments.pipeline_store) as theirs:
        (url, model), = theirs.execute("SELECT DISTINCT url, model FROM answers").fetchall()
        their_keys = {key for (key,) in theirs.execute("SELECT key FROM answers")} if arguments.store else set()
    model_json = compact(model)
    records_per_request = RECORDS_PER_REQUEST if arguments.packed else 1
    if arguments.packed:
        quoted_state = compact(QUOTED_STATE)
        quoted_digest = hashlib.sha256(quoted_state.encode()).digest()

        def ask(at):
            instructions = f"The text is {compact(order_text(at))}. {arguments.question}"
            return quoted_state, quoted_digest, '{"type":"noul","instructions":' + compact(instructions) + "}"
    else:
        question = compact({"type": "noul", "instructions": arguments.question})

        def ask(at):
            state = compact(order_text(at))
            return state, None, question

    store = open_store(arguments.folder) if arguments.store else None
    jobs = queue.SimpleQueue()
    replies = queue.SimpleQueue()
    threads = [threading.Thread(target=sender, args=(urllib.parse.urlsplit(arguments.base), jobs, replies))
               for _ in range(SENDERS)]
    sent = {}  # request number -> the closed request
    decisions = [None] * records

    def settle(number, reply, taken_at):
        request = sent.pop(number)
        if isinstance(reply, Exception):
            raise SystemExit(f"request {number}: {reply}")
        answered_by, answers = checked(reply, request.asked)
        for (at, _), (_, probability) in zip(request.asked, answers):
            decisions[at] = probability >= 0.5
        if store is None:
            return
        usage = reply.get("usage") or {}
        count = len(answers)

        def share(total, place):
            return None if total is None else total // count + (place < total % count)

        digest = request.digest or hashlib.sha256(request.state.encode()).digest()
        store.execute("BEGIN IMMEDIATE")
        try:
            store.execute(INSERT_STATE, (digest, request.state))
            (state_id,), = store.execute(SELECT_STATE, (digest,)).fetchall()
            store.executemany(UPSERT_ANSWER, [
                (key, url, model, state_id, question, answer, answered_by,
                 share(usage.get("input_tokens"), place), share(usage.get("output_tokens"), place), taken_at, "live")
                for place, ((_, key), question, (answer, _)) in enumerate(zip(request.asked, request.questions, answers))
            ])
            store.execute("COMMIT")
        except BaseException:
            store.execute("ROLLBACK")
            raise

    def close(request):
        number = next(numbers)
        sent[number] = request
        jobs.put((number, body(request.state, model_json, request.questions)))

    def settle_ready():
        while True:
            try:
                reply = replies.get_nowait()
            except queue.Empty:
                return
            settle(*reply)

    numbers = itertools.count()
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    open_request = None
    for begin in range(0, records, LOOKUP_CHUNK):
        chunk = []
        for at in range(begin, min(records, begin + LOOKUP_CHUNK)):
            state, digest, question = ask(at)
            key = hashlib.sha256("\n".join(["ostrivel", url, model_json, state, question]).encode()).digest()
            chunk.append((at, key, state, digest, question))
        if store is not None:
            keys = [key for _, key, _, _, _ in chunk]
            if store.execute(LOOKUP.format(",".join("?" * len(keys))), keys).fetchall():
                raise SystemExit("a cold store answered")
        for at, key, state, digest, question in chunk:
            if open_request is not None and (open_request.state != state or
                                             open_request.grown(question) > REQUEST_BYTES):
                close(open_request)
                open_request = None
            if open_request is None:
                open_request = Request(state, digest, model_json)
            open_request.size = open_request.grown(question)
            open_request.questions.append(question)
            open_request.asked.append((at, key))
            if len(open_request.questions) == records_per_request:
                close(open_request)
                open_request = None
        settle_ready()
    if open_request is not None:
        close(open_request)
    for _ in range(SENDERS):
        jobs.put(None)
    while sent:
        settle(*replies.get())
    seconds = time.perf_counter() - started
    for thread in threads:
        thread.join()
    if None in decisions:
        raise SystemExit("a record has no decision")
    if store is not None:
        ours = {key for (key,) in store.execute("SELECT key FROM answers")}
        store.close()
        if len(ours) != records or not ours <= their_keys:
            raise SystemExit("the peer's keys differ from the pipeline's")
    print(f"{records / seconds:.0f}")


if __name__ == "__main__":
    main()
