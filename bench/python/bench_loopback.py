"""The loopback backend program for the Python benchmarks: found at $CORVANTIS_LOOPBACK or
build/dev/tests/support/loopback, started on a free port of 127.0.0.1; and the memory figures of
this process that the benchmarks report."""

import json
import os
import pathlib
import subprocess

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


def loopback():
    """Starts the program; gives the process and its base address."""
    program = os.environ.get("CORVANTIS_LOOPBACK") or str(REPOSITORY / "build/dev/tests/support/loopback")
    process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)
    return process, f"http://127.0.0.1:{int(process.stdout.readline())}"


def filled(base, folder, decide, texts):
    """An engine of the backend at `base` whose answer cache in `folder` holds the answer to the
    decide question `decide` about every text; gives the engine, the question and the call that
    filled the cache."""
    import corvantis._corvantis as cv

    engine = cv._Engine(base_url=base, cache=folder)
    question = cv.Question._from_json(json.dumps({"decide": decide}))
    call = engine.many("decide", question, texts, None, None, None, None)
    assert call.facts["requests_sent"] >= 1 and len(call.value) == len(texts)
    return engine, question, call


def status(name):
    """The bytes of this process's /proc status line `name` (VmRSS, VmHWM); 0 when it has none."""
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(name):
                return int(line.split()[1]) * 1024
    return 0
