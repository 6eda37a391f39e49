"""The pure-Python peer of a cold many-record call, run by pipeline_bench.

It asks the loopback backend the decide question of pipeline_bench about the same order records,
one record per request, the way the pipeline does: the main thread hashes each record's key
material (SHA-256), looks the key up in its answer store, and queues the request body for four
sender threads; each sender keeps one `http.client` connection alive, POSTs the body, reads the
reply with `json.loads` and checks the answer against its question; the main thread stores every
reply's answer in one transaction (BEGIN IMMEDIATE, the state insert and select, the answer
upsert, COMMIT) in a database of the same schema and PRAGMAs as the pipeline's store.

After the timed run the peer checks that it stored exactly the keys of the pipeline's own store
(the same protocol gives the same keys). Prints the records per second.

    python3 bench/python/pipeline_cold_peer.py BASE_URL PIPELINE_STORE PEER_FOLDER RECORDS QUESTION
"""

import hashlib
import http.client
import json
import os
import queue
import sqlite3
import sys
import threading
import time
import urllib.parse

SENDERS = 4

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
LOOKUP = "SELECT key, answer, answered_by, input_tokens, output_tokens FROM answers WHERE key IN (?)"
INSERT_STATE = "INSERT OR IGNORE INTO states (sha256, state) VALUES (?1, ?2)"
SELECT_STATE = "SELECT id FROM states WHERE sha256 = ?1"
UPSERT_ANSWER = """INSERT INTO answers (key, url, model, state, question, answer, answered_by, input_tokens, output_tokens, taken_at, origin)
             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
             ON CONFLICT(key) DO UPDATE SET url = excluded.url, model = excluded.model, state = excluded.state,
               question = excluded.question, answer = excluded.answer, answered_by = excluded.answered_by,
               input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens,
               taken_at = excluded.taken_at, origin = excluded.origin"""


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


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


def checked(reply, model):
    """The raw answer of q1 and the reply's usage, or raises: the decoder's checks of one noul answer."""
    if not isinstance(reply, dict) or not isinstance(reply.get("model"), str) or not reply["model"]:
        raise ValueError("no model")
    answers = reply.get("answers")
    if not isinstance(answers, dict) or set(answers) != {"q1"}:
        raise ValueError("not one answer")
    answer = answers["q1"]
    if not isinstance(answer, dict) or answer.get("type") != "noul":
        raise ValueError("not a noul answer")
    probability = answer.get("noul")
    if isinstance(probability, bool) or not isinstance(probability, (int, float)) or not 0 <= probability <= 1:
        raise ValueError("bad probability")
    usage = reply.get("usage")
    tokens = (None, None)
    if isinstance(usage, dict):
        tokens = (usage.get("input_tokens"), usage.get("output_tokens"))
    return compact(answer), reply["model"], tokens


def sender(address, jobs, replies):
    connection = http.client.HTTPConnection(address.hostname, address.port)
    path = address.path.rstrip("/") + "/ostrivel"
    headers = {"content-type": "application/json"}
    while (job := jobs.get()) is not None:
        at, body = job
        connection.request("POST", path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        if response.status != 200:
            replies.put((at, RuntimeError(f"status {response.status}"), 0))
            continue
        try:
            replies.put((at, json.loads(data), int(time.time())))
        except ValueError as error:
            replies.put((at, error, 0))
    connection.close()


def main():
    base, pipeline_store, folder, records, question_text = sys.argv[1:6]
    records = int(records)
    with sqlite3.connect(pipeline_store) as theirs:
        (url, model), = theirs.execute("SELECT DISTINCT url, model FROM answers").fetchall()
        their_keys = {key for (key,) in theirs.execute("SELECT key FROM answers")}
    model_json = compact(model)
    question = compact({"type": "noul", "instructions": question_text})

    store = open_store(folder)
    jobs = queue.SimpleQueue()
    replies = queue.SimpleQueue()
    threads = [threading.Thread(target=sender, args=(urllib.parse.urlsplit(base), jobs, replies))
               for _ in range(SENDERS)]
    pending = {}
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for at in range(records):
        state = compact(order_text(at))
        material = "\n".join(["ostrivel", url, model_json, state, question]).encode()
        key = hashlib.sha256(material).digest()
        if store.execute(LOOKUP, (key,)).fetchall():
            raise SystemExit("a cold store answered")
        pending[at] = (key, state)
        jobs.put((at, '{"state":' + state + ',"model":' + model_json + ',"questions":{"q1":' + question + "}}"))
    for _ in range(SENDERS):
        jobs.put(None)
    for _ in range(records):
        at, reply, taken_at = replies.get()
        if isinstance(reply, Exception):
            raise SystemExit(f"record {at}: {reply}")
        answer, answered_by, (input_tokens, output_tokens) = checked(reply, model)
        key, state = pending.pop(at)
        digest = hashlib.sha256(state.encode()).digest()
        store.execute("BEGIN IMMEDIATE")
        try:
            store.execute(INSERT_STATE, (digest, state))
            (state_id,), = store.execute(SELECT_STATE, (digest,)).fetchall()
            store.execute(UPSERT_ANSWER, (key, url, model, state_id, question, answer, answered_by, input_tokens,
                                          output_tokens, taken_at, "live"))
            store.execute("COMMIT")
        except BaseException:
            store.execute("ROLLBACK")
            raise
    seconds = time.perf_counter() - started
    for thread in threads:
        thread.join()
    ours = {key for (key,) in store.execute("SELECT key FROM answers")}
    store.close()
    if len(ours) != records or not ours <= their_keys:
        raise SystemExit("the peer's keys differ from the pipeline's")
    print(f"{records / seconds:.0f}")


if __name__ == "__main__":
    main()
