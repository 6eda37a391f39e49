"""A program that ends while its daemon threads are inside the module's calls exits as it would
without the module: those threads stay out of the finalizing interpreter."""

from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import ARROWTEST, ARROWTEST_MISSING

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


# The end of the programs below: a daemon thread repeats `call()`, leaving what `litter()` leaves
# each time, and the main thread exits once the thread is inside.
REPEAT_AND_EXIT = """
def keep_calling():
    while True:
        litter()
        try:
            call()
        except Exception:
            pass

threading.Thread(target=keep_calling, daemon=True).start()
print("inside", inside.wait(30))
time.sleep(0.1)
sys.exit(0)
"""


def exits_every_time(run_python, env, script):
    """Runs the program `CALLBACK_RUNS` times, 4 at once: each exits with status 0, printing
    nothing on its standard error and "inside True" on its output."""
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: run_python(script, env=env), range(CALLBACK_RUNS)))
    ended = [(done.returncode, done.stdout, done.stderr[-2000:]) for done in runs]
    assert [done.returncode for done in runs] == [0] * CALLBACK_RUNS, ended
    assert all(done.stderr == "" for done in runs), ended
    assert all(done.stdout == "inside True\n" for done in runs), ended


# A program whose daemon thread keeps running the module's slot or method named `CALL`, which calls
# back into Python code that computes for a while (and so keeps letting the GIL go and taking it
# back), when the main thread exits. `BASE` is a backend that answers.
DAEMON_IN_A_CALLBACK = BUSY_FINALIZING + """
import copy, gc, sys, threading, time, types
import corvantis._corvantis as cv

inside = threading.Event()

def busy():
    inside.set()
    total = 0
    for i in range(10**6):
        total += i
    return total

engine = cv._Engine(base_url=BASE, cache=False)
question = cv.Question._from_json('{"decide":"Is it spam?"}')
questions = cv._QuestionSet._from_json('{"version":1,"questions":{"urgent":{"decide":"Is it urgent?"}}}')

def event():
    d = engine.ask("decide", question, "I was charged twice.", None, None).details[0]
    assert type(gc.get_referents(d)[0]).__name__ == "_EventMembers"
    return d

class Equal:
    def __eq__(self, other):
        busy()
        return False
    __hash__ = None

class Hashed:
    def __hash__(self):
        busy()
        return 1

class Reflected:
    def __ror__(self, other):
        busy()
        return other

class Shown:
    def __repr__(self):
        busy()
        return "shown"

class Name(str):
    def __hash__(self):
        busy()
        return str.__hash__(self)

class Keyword(str):
    # A keyword found by a lookup of its own text, which asks this `__eq__`.
    def __eq__(self, other):
        busy()
        return str.__eq__(self, other)
    __hash__ = str.__hash__

def shown_event():
    d = event()
    # The mapping behind the read-only view hands out its dict's own methods.
    gc.get_referents(d)[0].__setitem__("shown", Shown())
    return d

class Keys(dict):
    def keys(self):
        busy()
        return dict.keys(self)

class SlowError(cv.UsageError):
    def __setattr__(self, name, value):
        busy()
        super().__setattr__(name, value)

class Deep:
    def __deepcopy__(self, memo):
        busy()
        return Deep()

def reducing():
    failure = cv.UsageError("x")
    failure.facts = types.MappingProxyType(Keys(records=1))
    return failure.__reduce__

def slow_error():
    failure = SlowError("x")
    failure.note = "n"
    return failure

def deep_error():
    failure = cv.UsageError("x")
    failure.value = Deep()
    return failure

def answer_column():
    import polars as pl
    # A column without text gives its answer column without asking the backend.
    return engine.ask("decide", question, pl.Series([None], dtype=pl.String), None, None).value

class Records:
    def __iter__(self):
        return self
    def __next__(self):
        busy()
        return "a record"

class StreamColumn:
    def __arrow_c_stream__(self, requested_schema=None):
        busy()
        raise ValueError("no column")

class ArrayColumn:
    def __arrow_c_array__(self, requested_schema=None):
        busy()
        raise ValueError("no column")

class Frame:
    __module__ = "polars.busy"
    def __arrow_c_stream__(self, requested_schema=None):
        busy()
        raise ValueError("no frame")

class CallingColumn:
    # A producer whose stream calls back into Python code for each batch. The helper is imported
    # on the main thread, where a failure to import it ends the program with its traceback.
    def __init__(self):
        sys.path.insert(0, ARROWTEST)
        import _arrowtest
        self.calling = _arrowtest.calling
    def __arrow_c_stream__(self, requested_schema=None):
        return self.calling(busy)

# Each maker gives the call the daemon thread repeats.
makers = {
    "mapping ==": lambda: (lambda d: lambda: d == Equal())(event()),
    "mapping in": lambda: (lambda d: lambda: Hashed() in d)(event()),
    "mapping []": lambda: (lambda d: lambda: d[Hashed()])(event()),
    "mapping |": lambda: (lambda d: lambda: d | Reflected())(event()),
    "mapping repr": lambda: (lambda d: lambda: repr(d))(shown_event()),
    "mapping getattr": lambda: (lambda m: lambda: getattr(m, Name("keys")))(gc.get_referents(event())[0]),
    "call method keyword": lambda: (lambda c: lambda: c._with_value(**{Keyword("value"): 1}))(
        engine.ask("decide", question, "I was charged twice.", None, None)
    ),
    "error __reduce__": reducing,
    "error __setstate__": lambda: lambda: SlowError("x").__setstate__(({"note": "n"}, {})),
    "error copy": lambda: (lambda e: lambda: copy.copy(e))(slow_error()),
    "error deepcopy": lambda: (lambda e: lambda: copy.deepcopy(e))(deep_error()),
    "answer column getattr": lambda: (lambda a: lambda: getattr(a, Name("__arrow_c_stream__")))(answer_column()),
    "stream source": lambda: lambda: list(engine._stream("decide", question, Records(), 1, None, None, None)),
    "column stream": lambda: lambda: cv._annotate_column(engine, questions, StreamColumn(), None, None, None),
    "column array": lambda: lambda: cv._annotate_column(engine, questions, ArrayColumn(), None, None, None),
    "column producer": lambda: (lambda c: lambda: cv._annotate_column(engine, questions, c, None, None, None))(
        CallingColumn()
    ),
    "frame stream": lambda: lambda: cv._annotate_frame(engine, questions, Frame(), "body", None, None, None),
}
call = makers[CALL]()
litter = lambda: None
""" + REPEAT_AND_EXIT

CALLBACKS = [
    "mapping ==",
    "mapping in",
    "mapping []",
    "mapping |",
    "mapping repr",
    "mapping getattr",
    "call method keyword",
    "error __reduce__",
    "error __setstate__",
    "error copy",
    "error deepcopy",
    "answer column getattr",
    "stream source",
    "column stream",
    "column array",
    "column producer",
    "frame stream",
]

# Each run ends the process at another moment of the daemon thread's computing.
CALLBACK_RUNS = 20


@pytest.mark.parametrize("call", CALLBACKS)
def test_a_daemon_thread_inside_python_code_a_slot_calls_lets_the_program_exit(
    run_python, isolated_env, loopback, call
):
    if call == "answer column getattr":
        pytest.importorskip("polars")
    if call == "column producer" and ARROWTEST_MISSING:
        pytest.skip(ARROWTEST_MISSING)
    script = f"CALL = {call!r}\nBASE = {loopback.base!r}\nARROWTEST = {str(ARROWTEST)!r}\n" + DAEMON_IN_A_CALLBACK
    exits_every_time(run_python, isolated_env, script)


# A program whose daemon thread keeps repeating the module's call named `CALL`, leaving a cycle of
# garbage behind each time, when the main thread exits. On CPython 3.11 and earlier, allocating a
# tracked object (a tuple, a dict, a list, a `Call`, ...) starts a collection on the spot once the
# garbage has piled up, and the collection runs Python code inside that allocation: with `GARBAGE`
# "del", each cycle's `__del__`, which computes for a while; with "callback", a `gc.callbacks`
# entry that computes at the start of every collection. The calls allocate more than the loop
# around them, so most collections start inside a call. `BASE` is a backend that answers.
DAEMON_WHILE_COLLECTING = BUSY_FINALIZING + """
import copy, gc, sys, threading, time, types
import corvantis._corvantis as cv

inside = threading.Event()

def busy(inside=inside, range=range):
    # Its names are bound here: a collection late in the interpreter's end may run it after the
    # module's globals are gone.
    inside.set()
    total = 0
    for i in range(3 * 10**5):
        total += i
    return total

engine = cv._Engine(base_url=BASE, cache=False)
question = cv.Question._from_json('{"decide":"Is it spam?"}')
questions = cv._QuestionSet._from_json('{"version":1,"questions":{"urgent":{"decide":"Is it urgent?"}}}')
texts = [f"text {i}" for i in range(20)]

def asked():
    return engine.ask("decide", question, "I was charged twice.", None, None)

def first_read():
    # Each event of a call is made into a dict when it is first read.
    unread = iter(engine.many("decide", question, [f"t{i}" for i in range(20000)], None, None, None, None).details)
    return lambda: next(unread)["answer"]

def with_value():
    call = asked()
    return lambda: call._with_value(1)

def nested_facts():
    # Facts of an answer several mappings and tuples deep, as a failure carries them.
    facts = types.MappingProxyType({
        "usage": types.MappingProxyType({"requests": 1, "sizes": (1, 2, (3, 4))}),
        "steps": tuple(types.MappingProxyType({"at": i, "marks": (i, i)}) for i in range(8)),
    })
    failure = cv.UsageError("x")
    failure.facts = facts
    failure.details = asked().details
    return failure

def setstate():
    failure = nested_facts()
    state = failure.__reduce__()[2]
    return lambda: cv.UsageError("x").__setstate__(state)

def frame():
    import polars as pl
    rows = pl.DataFrame({"body": texts})
    return lambda: cv._annotate_frame(engine, questions, rows, "body", None, None, None).value

makers = {
    "ask": lambda: asked,
    "many": lambda: lambda: engine.many("decide", question, texts, None, None, None, None),
    "usage": lambda: engine.usage,
    "call _with_value": with_value,
    "event mapping first read": first_read,
    "error __reduce__": lambda: nested_facts().__reduce__,
    "error __setstate__": setstate,
    "error deepcopy": lambda: (lambda e: lambda: copy.deepcopy(e))(nested_facts()),
    "frame": frame,
    "stream": lambda: lambda: list(engine._stream("decide", question, iter(texts), 4, None, None, None)),
}
call = makers[CALL]()

class Garbage:
    def __init__(self):
        self.me = self

if GARBAGE == "del":
    Garbage.__del__ = lambda self, busy=busy: busy()
else:
    gc.callbacks.append(lambda phase, info, busy=busy: busy() if phase == "start" else None)

litter = Garbage
""" + REPEAT_AND_EXIT

COLLECTING = [
    ("ask", "del"),
    ("many", "del"),
    ("usage", "del"),
    ("call _with_value", "callback"),
    ("event mapping first read", "callback"),
    ("event mapping first read", "del"),
    ("error __reduce__", "callback"),
    ("error __setstate__", "callback"),
    ("error deepcopy", "del"),
    ("frame", "del"),
    ("frame", "callback"),
    ("stream", "del"),
]


@pytest.mark.parametrize("call, garbage", COLLECTING)
def test_a_daemon_thread_inside_a_collection_a_call_starts_lets_the_program_exit(
    run_python, isolated_env, loopback, call, garbage
):
    if call == "frame":
        pytest.importorskip("polars")
    script = f"CALL = {call!r}\nGARBAGE = {garbage!r}\nBASE = {loopback.base!r}\n" + DAEMON_WHILE_COLLECTING
    exits_every_time(run_python, isolated_env, script)


# A program whose daemon thread, while it handles an exception, keeps giving `_annotate_column` a
# column whose `__arrow_c_array__` makes two capsules of a wrong name, turns the collector back on
# and returns them. With the collector off, 10,000 cycles whose `__del__` computes for a while have
# piled up: the first tracked object made after the producer returns, by the call reading the
# capsules (the refusal, or an error chained to the one being handled), starts a collection that
# runs them. The main thread exits as
# soon as the first `__del__` runs, so the interpreter ends the daemon thread in the middle of the
# collection.
DAEMON_IN_A_REFUSED_CAPSULE = """
import ctypes, gc, sys, threading
import corvantis._corvantis as cv

engine = cv._Engine(base_url=BASE, cache=False)
questions = cv._QuestionSet._from_json('{"version":1,"questions":{"urgent":{"decide":"Is it urgent?"}}}')
inside = threading.Event()

class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self, inside=inside, range=range):
        inside.set()
        total = 0
        for i in range(5000):
            total += i

gc.disable()
for _ in range(10000):
    Cycle()

capsule = ctypes.pythonapi.PyCapsule_New
capsule.restype = ctypes.py_object
capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
payload = ctypes.create_string_buffer(64)
WRONG = b"not_arrow"

class Misnamed:
    def __arrow_c_array__(self, requested_schema=None):
        made = capsule(ctypes.addressof(payload), WRONG, None), capsule(ctypes.addressof(payload), WRONG, None)
        gc.enable()
        return made

def keep_calling():
    while True:
        try:
            raise KeyError("handled")
        except KeyError:
            try:
                cv._annotate_column(engine, questions, Misnamed(), None, None, None)
            except cv.UsageError:
                pass

threading.Thread(target=keep_calling, daemon=True).start()
print("inside", inside.wait(30))
sys.exit(0)
"""


def test_a_daemon_thread_inside_a_collection_a_refused_capsule_starts_lets_the_program_exit(
    run_python, isolated_env, loopback
):
    exits_every_time(run_python, isolated_env, f"BASE = {loopback.base!r}\n" + DAEMON_IN_A_REFUSED_CAPSULE)
