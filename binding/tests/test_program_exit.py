"""A program that ends while its daemon threads are inside the module's calls exits as it would
without the module: those threads stay out of the finalizing interpreter."""

import pytest

# An object that only a module holds keeps the GIL for a while as the interpreter finalizes, so
# a waiting thread surely tries to take the GIL back meanwhile.
BUSY_FINALIZING = """
import sys, time, types

class BusyCleanup:
    def __del__(self, clock=time.monotonic):
        until = clock() + 0.15
        while clock() < until:
            pass

holder = types.ModuleType("holder")
holder.cleanup = BusyCleanup()
sys.modules["holder"] = holder
del holder
"""

# A program whose daemon thread is inside the call named `CALL` when the main thread returns. The
# backend accepts every connection and never answers, so the call waits until the process ends.
DAEMON_IN_A_CALL = BUSY_FINALIZING + """
import socket, sys, threading, time, types
import corvantis._corvantis as cv

sent = threading.Event()
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
held = []

def accept():
    while True:
        held.append(server.accept()[0])
        sent.set()

threading.Thread(target=accept, daemon=True).start()
engine = cv._Engine(base_url=f"http://127.0.0.1:{server.getsockname()[1]}", model="m", timeout=30,
                    max_retries=0, cache=False)
q = cv.Question._from_json('{"decide":"Is it spam?"}')
waiting = threading.Event()
feeding = threading.Event()

def result():
    token = cv.CancelToken()
    threading.Thread(target=lambda: (sent.wait(), token.cancel()), daemon=True).start()
    try:
        engine.ask("decide", q, "some text", None, token)
    except cv.Cancelled as stopped:
        waiting.set()
        # The sent request ends only with its 30 s timeout.
        stopped.completion.result(timeout=30)

def frame():
    import polars as pl
    questions = cv._QuestionSet._from_json('{"version":1,"questions":{"urgent":{"decide":"Is it urgent?"}}}')
    cv._annotate_frame(engine, questions, pl.DataFrame({"body": ["a"]}), "body", None, None, None)

def slow_records():
    # The stream's own input, read on the calling thread: Python code that keeps letting the GIL go.
    feeding.set()
    while True:
        time.sleep(0.01)
    yield "never"

calls = {
    "ask": lambda: engine.ask("decide", q, "some text", None, None),
    "many": lambda: engine.many("decide", q, ["a", "b"], None, None, None, None),
    "stream": lambda: list(engine._stream("decide", q, iter(["a", "b"]), 1, None, None, None)),
    "stream input": lambda: list(engine._stream("decide", q, slow_records(), 1, None, None, None)),
    "result": result,
    "frame": frame,
}
threading.Thread(target=calls[CALL], daemon=True).start()
inside = {"result": waiting, "stream input": feeding}.get(CALL, sent).wait(30)
time.sleep(0.2)
print("inside", inside)
"""

# Each run ends the process at a slightly different moment of the waiting thread's loop.
RUNS = 3


@pytest.mark.parametrize("call", ["ask", "many", "stream", "stream input", "result", "frame"])
def test_a_daemon_thread_inside_a_call_lets_the_program_exit(run_python, isolated_env, call):
    if call == "frame":
        pytest.importorskip("polars")
    for _ in range(RUNS):
        done = run_python(f"CALL = {call!r}\n" + DAEMON_IN_A_CALL, env=isolated_env)
        assert done.returncode == 0, done.stderr
        assert "terminate" not in done.stderr
        assert done.stdout == "inside True\n"


# A program whose daemon thread is inside an argument's own method, which the call named `CALL`
# runs and which keeps letting the GIL go, when the main thread returns.
DAEMON_IN_AN_ARGUMENT = BUSY_FINALIZING + """
import threading, time
import corvantis._corvantis as cv

inside = threading.Event()

def sleeping(*_):
    inside.set()
    while True:
        time.sleep(0.01)

class Path:
    __fspath__ = sleeping

class Number:
    __float__ = sleeping

class Kinds:
    def __getitem__(self, at):
        raise IndexError(at)
    __iter__ = sleeping

class NameLike:
    # Found in a dict's lookup of "name", which then asks its `__eq__`.
    def __hash__(self):
        return hash("name")
    __eq__ = sleeping

def relate():
    engine = cv._Engine(base_url="http://127.0.0.1:9", model="m", timeout=30, max_retries=0, cache=False)
    rules = cv._Relate._build([("works_for", "person", "org", False)], None)
    engine.relate(rules, [{NameLike(): "x"}], None, None)

calls = {
    "path": lambda: cv.Question._load(Path()),
    "sequence": lambda: cv._Recognize._build(Kinds(), [], None, None),
    "number": lambda: cv._Relate._build([], Number()),
    "mapping key": relate,
}
threading.Thread(target=calls[CALL], daemon=True).start()
print("inside", inside.wait(30))
"""


@pytest.mark.parametrize("call", ["path", "sequence", "number", "mapping key"])
def test_a_daemon_thread_inside_an_arguments_method_lets_the_program_exit(run_python, isolated_env, call):
    for _ in range(RUNS):
        done = run_python(f"CALL = {call!r}\n" + DAEMON_IN_AN_ARGUMENT, env=isolated_env)
        assert done.returncode == 0, done.stderr
        assert "terminate" not in done.stderr
        assert done.stdout == "inside True\n"
