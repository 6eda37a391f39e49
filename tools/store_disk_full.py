"""The answer store on a disk that fills, attempt after attempt (driven by tools/store-disk-full.sh,
which mounts the small memory file system this needs).

Each attempt, in a cache folder on a file system of its own (MOUNT, emptied first):
  1. a process seeds SEEDED answers (`_Engine.many("decide", …)` at the default packing);
  2. a filler file leaves between 0 and --max-free bytes free (drawn from the seeded generator);
  3. a new process makes a cold `many` call of NEW further texts at batch --batch (one request
     and one store transaction per batch); it may fail (a full disk) or pass;
  4. the filler is removed; Python's sqlite3 runs `PRAGMA integrity_check` on corvantis.sqlite;
  5. a new process, with the loopback backend now answering every text differently, asks all the
     texts again through the same cache folder: every answer served from the cache must be the one
     the first backend gave for that text; then the integrity check runs once more.

The loopback answers each text with its own probability (a rule per text, matched on the text's
marker), so an answer stored under another text's key shows. Per attempt one JSON line goes to
WORK/attempts.jsonl; a folder whose store was corrupt, served a wrong answer or refused the later
call is kept under WORK/kept/. The last lines are the counts.

    .venv/bin/python tools/store_disk_full.py --build BUILD --mount MOUNT --work WORK [--attempts N] [--seed S]
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import time
import urllib.request

QUESTION = '{"decide":"Does the customer ask for a refund?"}'
MODEL = "ozm-1.13.0"
STORE = "corvantis.sqlite"
FILLER = "filler"


def text(at):
    return f"Order {at} item-{at:05d}; arrived late and the box was damaged; the customer wrote in."


def marker(at):
    return f"item-{at:05d};"


# The first backend answers text `at` with FIRST(at), the second with SECOND(at); the two ranges
# never meet, and within each no two texts share a value.
def first(at):
    return (at + 1) / 4096


def second(at):
    return 0.53 + (at + 1) / 8192


# --- the child processes: each prints one JSON object on its last line ---------------------------


def child(arguments):
    import corvantis._corvantis as cv

    texts = [text(at) for at in range(arguments.start, arguments.start + arguments.count)]
    question = cv.Question._from_json(QUESTION)
    engine = cv._Engine(base_url=arguments.base, model=MODEL, cache=arguments.cache)
    batch = None if arguments.batch == 0 else arguments.batch
    try:
        call = engine.many("decide", question, texts, batch, None, None, None)
        report = {
            "ok": True,
            "requests_sent": call.facts["requests_sent"],
            "cache_answers": call.facts["cache_answers"],
            "answers": [[detail["index"], bool(detail["cached"]), detail["probabilities"]] for detail in call.details],
        }
    except Exception as error:  # the outcome is what is measured
        report = {"ok": False, "error": type(error).__name__, "message": str(error)}
        facts = getattr(error, "facts", None)
        if facts is not None:
            report["requests_sent"] = dict(facts).get("requests_sent")
    print(json.dumps(report), flush=True)


# --- the driver -------------------------------------------------------------------------------------


class Backend:
    """The loopback program, scripted over its control endpoint."""

    def __init__(self, program):
        self.process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{int(self.process.stdout.readline())}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + "/_loopback/" + path, data=data,
                                         method="GET" if data is None else "POST")
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.loads(reply.read() or b"null")

    def answer(self, value, texts):
        self.control("script", {"rules": [{"contains": marker(at), "where": "question", "noul": value(at)}
                                          for at in range(texts)]})

    def count(self):
        return self.control("count")["count"]

    def stop(self):
        self.process.terminate()
        self.process.wait()


def run_child(arguments, base, cache, start, count, batch, environment):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--base", base, "--cache", cache,
               "--start", str(start), "--count", str(count), "--batch", str(batch)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=arguments.timeout)
    except subprocess.TimeoutExpired:
        return {"ok": False, "error": "timeout", "message": f"no end within {arguments.timeout} s"}
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"ok": False, "error": f"exit {done.returncode}", "message": done.stderr.strip()[-400:]}
    return json.loads(lines[-1])


def integrity(path):
    try:
        connection = sqlite3.connect(path, timeout=30)
        try:
            rows = connection.execute("PRAGMA integrity_check").fetchall()
        finally:
            connection.close()
        return "; ".join(str(row[0]) for row in rows)[:400]
    except sqlite3.Error as error:
        return f"{type(error).__name__}: {error}"


def free_bytes(folder):
    stat = os.statvfs(folder)
    return stat.f_bavail * stat.f_frsize


def fill(folder, leave):
    """Writes a filler file that leaves about `leave` bytes free; gives the bytes then free."""
    path = os.path.join(folder, FILLER)
    size = max(free_bytes(folder) - leave, 0)
    with open(path, "wb") as filler:
        chunk = b"\0" * (1 << 20)
        while size > 0:
            try:
                size -= filler.write(chunk[: min(size, len(chunk))])
            except OSError:
                break
    return free_bytes(folder)


def empty(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)


def environment_for(work):
    """The children's environment: a home of their own, no CORVANTIS_* or backend key variable."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("CORVANTIS_") and not name.endswith("_API_KEY")}
    home = os.path.join(work, "home")
    for sub in ("", ".config", ".cache", ".local/state"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    environment.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"),
                       XDG_STATE_HOME=os.path.join(home, ".local/state"))
    return environment


def attempt(arguments, backend, environment, number, leave):
    cache = os.path.join(arguments.mount, "cache")
    empty(arguments.mount)
    os.mkdir(cache)
    store = os.path.join(cache, STORE)
    everything = arguments.seeded + arguments.new
    record = {"attempt": number, "leave": leave}

    backend.answer(first, everything)
    seeded = run_child(arguments, backend.base, cache, 0, arguments.seeded, 0, environment)
    if not seeded.get("ok"):
        record["seed_failed"] = seeded
        return record
    record["store_bytes"] = os.path.getsize(store)

    record["free"] = fill(arguments.mount, leave)
    before = backend.count()
    written = run_child(arguments, backend.base, cache, arguments.seeded, arguments.new, arguments.batch, environment)
    record["write"] = {key: value for key, value in written.items() if key != "answers"}
    record["write"]["requests"] = backend.count() - before
    os.remove(os.path.join(arguments.mount, FILLER))
    journal = store + "-journal"
    record["journal_left"] = os.path.getsize(journal) if os.path.exists(journal) else None

    record["integrity"] = integrity(store)

    backend.answer(second, everything)
    before = backend.count()
    asked = run_child(arguments, backend.base, cache, 0, everything, 0, environment)
    record["verify"] = {key: value for key, value in asked.items() if key != "answers"}
    record["verify"]["requests"] = backend.count() - before
    if asked.get("ok"):
        wrong, lost, new_cached, other = [], 0, 0, 0
        for index, cached, probability in asked["answers"]:
            if cached:
                if abs(probability - first(index)) > 1e-12:
                    wrong.append([index, probability])
                if index >= arguments.seeded:
                    new_cached += 1
            else:
                if abs(probability - second(index)) > 1e-12:
                    other += 1
                if index < arguments.seeded:
                    lost += 1
        record["wrong"] = wrong[:20]
        record["wrong_count"] = len(wrong)
        record["seeded_lost"] = lost
        record["new_cached"] = new_cached
        record["fresh_unexpected"] = other
    record["integrity_after"] = integrity(store)
    return record


def verdict(record):
    """The attempt's findings: corrupt, wrong, refused, lost (seeded answers no longer served)."""
    found = set()
    if "seed_failed" in record:
        return {"seed_failed"}
    if record["integrity"] != "ok" or record["integrity_after"] != "ok":
        found.add("corrupt")
    if not record["verify"].get("ok"):
        found.add("refused")
    else:
        if record["wrong_count"] or record["fresh_unexpected"]:
            found.add("wrong")
        if record["seeded_lost"]:
            found.add("lost")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--base")
    parser.add_argument("--cache")
    parser.add_argument("--start", type=int)
    parser.add_argument("--count", type=int)
    parser.add_argument("--batch", type=int, default=30, help="batch of the filling call (0: the default)")
    parser.add_argument("--build")
    parser.add_argument("--mount")
    parser.add_argument("--work")
    parser.add_argument("--attempts", type=int, default=120)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seeded", type=int, default=2000)
    parser.add_argument("--new", type=int, default=120)
    parser.add_argument("--max-free", type=int, default=192 * 1024)
    parser.add_argument("--timeout", type=int, default=300)
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments)
        return 0

    environment = environment_for(arguments.work)
    environment["PYTHONPATH"] = os.path.join(arguments.build, "python")
    probe = subprocess.run([sys.executable, "-c", "import corvantis._corvantis as cv; print(cv.__file__)"],
                           env=environment, capture_output=True, text=True, check=True)
    print(f"module {probe.stdout.strip()}", flush=True)
    generator = random.Random(arguments.seed)
    backend = Backend(os.path.join(arguments.build, "tests/support/loopback"))
    counts = {"corrupt": 0, "wrong": 0, "refused": 0, "lost": 0, "seed_failed": 0}
    outcomes = {}
    wrong_answers = 0
    journals_left = 0
    new_kept = {}
    log = open(os.path.join(arguments.work, "attempts.jsonl"), "a")
    started = time.monotonic()
    try:
        for number in range(1, arguments.attempts + 1):
            leave = generator.randint(0, arguments.max_free)
            record = attempt(arguments, backend, environment, number, leave)
            found = verdict(record)
            record["found"] = sorted(found)
            log.write(json.dumps(record) + "\n")
            log.flush()
            for name in found:
                counts[name] += 1
            wrong_answers += record.get("wrong_count", 0)
            journals_left += record.get("journal_left") is not None
            if "new_cached" in record and not record.get("write", {}).get("ok"):
                new_kept[record["new_cached"]] = new_kept.get(record["new_cached"], 0) + 1
            write = record.get("write", {})
            outcome = "passed" if write.get("ok") else f"{write.get('error')}: {write.get('message')}"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if found:
                kept = os.path.join(arguments.work, "kept", f"attempt-{number}")
                shutil.copytree(os.path.join(arguments.mount, "cache"), kept)
                print(f"attempt {number}: {', '.join(sorted(found))}; free {record.get('free')}; "
                      f"write {outcome}; integrity {record.get('integrity')!r}; "
                      f"verify {record.get('verify')}; wrong {record.get('wrong_count')}", flush=True)
    finally:
        backend.stop()
        log.close()
        empty(arguments.mount)
    print(f"{arguments.attempts} attempts, seed {arguments.seed}, {time.monotonic() - started:.0f} s")
    for outcome, times in sorted(outcomes.items(), key=lambda item: -item[1]):
        print(f"  filling call {outcome}: {times}")
    print(f"  a journal was left beside the store after the filling call: {journals_left}")
    print("  after a failed filling call, new answers the store kept (answers: attempts): "
          + ", ".join(f"{kept}: {times}" for kept, times in sorted(new_kept.items())))
    print(f"corrupt stores {counts['corrupt']}, attempts serving wrong answers {counts['wrong']} "
          f"({wrong_answers} answers), stores refusing the later call {counts['refused']}, "
          f"attempts losing seeded answers {counts['lost']}, seeding failed {counts['seed_failed']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
