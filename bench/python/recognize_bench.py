"""Peak memory of `_Engine.recognize` per token of its text.

The text is prose of common words, names, numbers and punctuation (300,000 bytes by default, at
most the call's 600,000). The loopback backend answers every token that is one of a few known
names SINGLE and every other token OUT, so the call also asks step two about each of those names
(its kind among two listed kinds, and its boundary where a mark touches it).

Each measured call runs in a fresh interpreter, which resets its peak RSS (VmHWM) just before the
call and reports the growth over the RSS it had then, divided by the tokens the call asked about
(its "boundary" events). Three calls are measured, in alternating rounds: a cold call with the
answer store in a RAM-backed folder, the same call served from that store, and a call without an
answer store. The reference is the target, 1,536 bytes per token: the script prints
min / median / max of each kind of call over the rounds, the ratio of the median to the target,
the text's own bytes per token and the load average.

    PYTHONPATH=build/dev/python .venv/bin/python bench/python/recognize_bench.py [--bytes N] [--rounds R]

The loopback backend is found at $CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import urllib.request

import corvantis._corvantis as cv
from bench_loopback import loopback, status

TARGET = 1536
NAMES = ["Ada", "Lovelace", "Acme", "London", "Paris", "Smith", "IBM"]
RULES = [{"contains": f"[[{name}]]", "where": "question", "choice": "SINGLE"} for name in NAMES] + [
    {"contains": "Snippet: ", "where": "question", "choice": "OUT"}]
KINDS = [("person", None), ("org", None)]
WORDS = ["the", "of", "and", "to", "in", "a", "was", "that", "for", "on", "with", "as", "by", "at", "from",
         "his", "her", "their", "which", "company", "report", "market", "year", "people", "government", "new",
         "said", "would", "after", "before", "between", "through", "during", "without", "again", "city",
         "river", "council", "members", "agreed", "announced", "plans", "café", "naïve"]
NUMBERS = ["2024", "5", "1,200", "$40", "3.5%", "12"]
SPOKEN = NAMES + ["Mr.", "O'Neil", "U.S.", "Zürich"]


def prose(size):
    """Sentences of words, names, numbers and marks, `size` bytes of UTF-8 at most, cut at a space."""
    seed = 42

    def draw():
        nonlocal seed
        seed = (seed * 1664525 + 1013904223) % 2**32
        return seed >> 8

    parts, length, start = [], 0, True
    while length < size:
        r = draw() % 100
        pool = SPOKEN if r < 12 else NUMBERS if r < 16 else WORDS
        word = pool[draw() % len(pool)]
        if start:
            word = word[:1].upper() + word[1:]
        start = False
        p = draw() % 100
        word += "." if p < 8 else "," if p < 14 else " —" if p == 14 else ";" if p == 15 else ""
        start = p < 8
        parts.append(word)
        length += len(word.encode()) + 1
    text = " ".join(parts)
    while len(text.encode()) > size:
        text = text[:text.rindex(" ")]
    return text


def control(base, path, body):
    request = urllib.request.Request(f"{base}/_loopback/{path}", data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=60) as reply:
        reply.read()


def one_peak(size, base, cache):
    """One call in this interpreter: prints its tokens, its peak growth in bytes and its answers."""
    engine = cv._Engine(base_url=base, cache=cache if cache != "-" else False)
    spec = cv._Recognize._build(KINDS, [], None, None)
    text = prose(size)
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")
    before = status("VmRSS")
    call = engine.recognize(spec, text, None, None)
    peak = status("VmHWM")
    tokens = sum(1 for event in call.details if event["stage"] == "boundary")
    found = [(name.start, name.end, name.kind) for name in call.value.entities]
    print(json.dumps({"tokens": tokens, "growth": peak - before, "cached": call.facts.get("cache_answers", 0),
                      "found": found}))


def measured(size, base, cache):
    done = subprocess.run([sys.executable, __file__, "--peak", str(size), base, cache],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bytes", type=int, default=300_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peak", nargs=3, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.peak:
        size, base, cache = arguments.peak
        return one_peak(int(size), base, cache)

    text = prose(arguments.bytes)
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    server, base = loopback()
    growth = {"cold": [], "warm": [], "no store": []}
    try:
        control(base, "script", {"rules": RULES})
        load_before = os.getloadavg()[0]
        tokens = found = None
        for _ in range(arguments.rounds):
            with tempfile.TemporaryDirectory(dir=shm) as folder:
                for kind, cache in (("cold", folder), ("warm", folder), ("no store", "-")):
                    one = measured(arguments.bytes, base, cache)
                    if tokens is None:
                        tokens, found = one["tokens"], one["found"]
                    assert one["tokens"] == tokens and one["found"] == found, "the calls found different names"
                    assert (one["cached"] == 0) == (kind != "warm"), "the warm call was not served from the store"
                    growth[kind].append(one["growth"] / one["tokens"])
        load_after = os.getloadavg()[0]
    finally:
        server.terminate()
        server.wait()

    print(f"_Engine.recognize over {len(text.encode()):,} bytes of prose: {tokens:,} tokens, {len(found):,} names;"
          f" the text itself is {len(text.encode()) / tokens:.1f} bytes per token")
    print(f"peak RSS growth per token over {arguments.rounds} alternating rounds (target: at most {TARGET:,} B)")
    for kind, values in growth.items():
        median = statistics.median(values)
        print(f"  {kind:8}: min {min(values):7,.0f} B, median {median:7,.0f} B, max {max(values):7,.0f} B;"
              f" {median / TARGET:.2f}x the target")
    print(f"load average (1 min): {load_before:.2f} before, {load_after:.2f} after")


if __name__ == "__main__":
    main()
