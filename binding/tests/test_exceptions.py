import copy
import importlib
import pickle
import sys
import threading
from types import MappingProxyType

import polars as pl
import pytest

import corvantis._corvantis as module

# Every name the module registers, in registration order: the exception family, the classes and
# the functions.
REGISTRATION_ORDER = [
    "CorvantisError",
    "UsageError",
    "BackendError",
    "LocalError",
    "Cancelled",
    "DeadlineError",
    "DefectError",
    "_Engine",
    "Call",
    "Tally",
    "_Stream",
    "CancelToken",
    "CompletionReceipt",
    "Completion",
    "Question",
    "_QuestionSet",
    "_Recognize",
    "_Relate",
    "Entity",
    "Edge",
    "RecognizedEntity",
    "Relation",
    "Recognized",
    "_Arrow",
    "_Pandas",
    "_annotate_frame",
    "_recognize_frame",
    "_annotate_column",
    "_recognize_column",
    "_exit_gate",
]

BASE_DOC = "Every corvantis failure. `kind` names it, and `retryable` says whether the same call may pass later."

# name, qualified name, bases, docstring, class `kind` (None: the class has no `kind` or
# `retryable` of its own)
EXCEPTION_CLASSES = [
    ("CorvantisError", "CorvantisError", (Exception,), BASE_DOC, None),
    ("UsageError", "UsageError", ("CorvantisError",), "The call or a setting cannot act as given. Nothing was sent.", "usage"),
    ("BackendError", "BackendError", ("CorvantisError",), "The backend failed or refused the call.", "backend"),
    ("LocalError", "LocalError", ("CorvantisError",), "A local file, folder, or cache failed.", "local"),
    (
        "Cancelled",
        "Cancelled",
        (KeyboardInterrupt, "CorvantisError"),
        "The call stopped on Ctrl-C or its token. No new request started, and sent requests finish on their own.",
        "cancelled",
    ),
    (
        "DeadlineError",
        "DeadlineError",
        ("CorvantisError",),
        "The call's deadline passed. It says nothing about the backend's health.",
        "deadline",
    ),
    ("DefectError", "DefectError", ("CorvantisError",), "A fault inside corvantis. Report it.", "defect"),
]


@pytest.mark.parametrize("name, qualname, bases, doc, kind", EXCEPTION_CLASSES)
def test_exception_class(name, qualname, bases, doc, kind):
    cls = getattr(module, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "corvantis._corvantis"
    assert cls.__name__ == name
    assert cls.__qualname__ == qualname
    assert cls.__bases__ == tuple(getattr(module, b) if isinstance(b, str) else b for b in bases)
    assert cls.__doc__ == doc
    if kind is None:
        assert "kind" not in vars(cls) and not hasattr(cls, "kind")
        assert "retryable" not in vars(cls) and not hasattr(cls, "retryable")
    else:
        assert vars(cls)["kind"] == kind
        assert vars(cls)["retryable"] is False


def test_cancelled_is_a_keyboard_interrupt_first():
    cancelled = module.Cancelled
    assert cancelled.__mro__ == (
        cancelled,
        KeyboardInterrupt,
        module.CorvantisError,
        Exception,
        BaseException,
        object,
    )
    # A program that stops on Ctrl-C also stops on a cancelled call.
    with pytest.raises(KeyboardInterrupt) as caught:
        try:
            raise cancelled("the call was cancelled")
        except KeyboardInterrupt:
            raise
        except Exception:  # pragma: no cover - would mean the order of the bases is wrong
            pytest.fail("Cancelled was caught as an Exception before KeyboardInterrupt")
    assert isinstance(caught.value, module.CorvantisError)


def test_all_lists_the_registered_names_in_order_and_nothing_else():
    assert len(REGISTRATION_ORDER) == 30
    assert module.__all__ == REGISTRATION_ORDER
    public = {name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))}
    assert public == set(module.__all__)


def test_a_second_import_registers_the_same_classes():
    first = sys.modules["corvantis._corvantis"]
    del sys.modules["corvantis._corvantis"]
    try:
        second = importlib.import_module("corvantis._corvantis")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.__all__ is not first.__all__
        for name in first.__all__:
            if isinstance(getattr(first, name), type):
                assert getattr(second, name) is getattr(first, name), name
            else:  # a function is bound to its own module object
                assert getattr(second, name).__self__ is second, name
    finally:
        sys.modules["corvantis._corvantis"] = first


# --- pickling -------------------------------------------------------------------------------------

# Facts and details as the binding builds them: read-only mappings, nested ones included, and
# tuples for arrays.
FACTS = MappingProxyType(
    {"cache_answers": 0, "estimated_cost_usd": "0.000125", "model": "m-1", "records": 2, "requests_sent": 1,
     "seconds": 2.0}
)
DETAILS = (
    MappingProxyType(
        {
            "answer": ("refund", "parcel"),
            "cached": False,
            "failed": MappingProxyType({"cause": "the backend answered 429", "kind": "backend"}),
            "index": 0,
            "probabilities": (("refund", 0.75), ("parcel", 0.5)),
            "requests": ("req-1",),
        }
    ),
    MappingProxyType({"answer": None, "cached": True, "index": 1}),
)


def same_value(got, expected):
    """Equal, with the same types throughout and mapping keys in the same order."""
    assert type(got) is type(expected), (got, expected)
    if isinstance(expected, MappingProxyType):
        assert list(got) == list(expected)
        for key in expected:
            same_value(got[key], expected[key])
    elif isinstance(expected, tuple):
        assert len(got) == len(expected)
        for got_item, expected_item in zip(got, expected):
            same_value(got_item, expected_item)
    else:
        assert got == expected


def round_trips(exception):
    """The exception through every pickle protocol."""
    return [pickle.loads(pickle.dumps(exception, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]


def same_exception(got, expected):
    assert type(got) is type(expected)
    assert got.args == expected.args and str(got) == str(expected)
    assert vars(got).keys() == vars(expected).keys()
    for name, value in vars(expected).items():
        same_value(getattr(got, name), value)


# class, instance `kind`, instance `retryable`, whether it carries facts and details
PICKLED = [
    ("CorvantisError", "defect", False, True),
    ("UsageError", "usage", False, False),
    ("UsageError", "usage", False, True),
    ("BackendError", "backend", True, True),
    ("LocalError", "local", False, True),
    ("Cancelled", "cancelled", False, True),
    ("DeadlineError", "deadline", False, False),
    ("DeadlineError", "deadline", True, True),
    ("DefectError", "defect", False, True),
]


@pytest.mark.parametrize("name, kind, retryable, carries_facts", PICKLED)
def test_every_exception_class_pickles_with_its_attributes(name, kind, retryable, carries_facts):
    made = getattr(module, name)("the frame has no column named 'b\u00f6dy'")
    made.kind = kind
    made.retryable = retryable
    if carries_facts:
        made.facts = FACTS
        made.details = DETAILS
    for back in round_trips(made):
        same_exception(back, made)
        assert back.retryable is retryable
        if carries_facts:
            with pytest.raises(TypeError):
                back.facts["records"] = 3
            with pytest.raises(TypeError):
                back.details[0]["failed"]["kind"] = "usage"
        else:
            assert not hasattr(back, "facts") and not hasattr(back, "details")


def test_attributes_the_binding_does_not_set_keep_their_types():
    made = module.LocalError("the cache folder is not writable")
    made.kind = "local"
    made.retryable = False
    made.paths = {"cache": ["/tmp/a", "/tmp/b"]}
    made.where = (1, "two", {"three": 3})
    # What `add_note` (3.11 and later) sets, set directly so that 3.10 round-trips the same.
    made.__notes__ = ["while opening the cache"]
    for back in round_trips(made):
        assert type(back.paths) is dict and back.paths == made.paths
        assert type(back.where) is tuple and type(back.where[2]) is dict and back.where == made.where
        assert back.__notes__ == ["while opening the cache"]


@pytest.fixture
def engine(isolated_env, loopback):
    return module._Engine(base_url=loopback.base, cache=False)


def test_a_backend_failure_pickles_with_its_facts_and_events(engine, loopback):
    # One request holds both rows; its reply leaves out the first row's answer.
    loopback.push({"drop": ["q1"]})
    column = pl.Series(["a", None, "b"])
    with pytest.raises(module.BackendError) as raised:
        engine.ask("choose", module.Question._from_json('{"choose":"Which team?","options":["red","blue"]}'),
                   column, None, None)
    failed = raised.value
    assert failed.facts["requests_sent"] == 1
    assert failed.details and failed.details[0]["failed"]["kind"] == "backend"
    for back in round_trips(failed):
        same_exception(back, failed)


@pytest.fixture
def stopped(engine, loopback):
    """The `Cancelled` of a call cancelled while its request is under way."""
    loopback.script({"default": {"delay_ms": 1500}})
    token = module.CancelToken()
    threading.Timer(0.3, token.cancel).start()
    with pytest.raises(module.Cancelled) as raised:
        engine.ask("decide", module.Question._from_json('{"decide":"Is it spam?"}'), "x", None, token)
    return raised.value


def test_a_cancelled_call_pickles_without_its_receipt(stopped):
    receipt = stopped.completion
    # The receipt reports the end of the call in this process only: ended or not, the unpickled
    # exception has nothing to wait for.
    for waited in (False, True):
        if waited:
            assert receipt.result(timeout=30).kind == "cancelled"
            assert receipt.done
        for back in round_trips(stopped):
            assert type(back) is module.Cancelled and isinstance(back, KeyboardInterrupt)
            assert back.args == stopped.args == ("the call was cancelled",)
            assert (back.kind, back.retryable) == ("cancelled", False)
            assert back.completion is None
            assert vars(back).keys() == vars(stopped).keys()
            for name in vars(stopped).keys() - {"completion"}:
                same_value(getattr(back, name), getattr(stopped, name))
        assert stopped.completion is receipt


def test_copies_of_a_cancelled_call_keep_its_receipt(stopped):
    receipt = stopped.completion
    # A cancelled call carries no facts of its own: these stand for what the binding sets.
    stopped.facts = FACTS
    stopped.details = DETAILS
    stopped.note = ["shared"]
    shallow, deep = copy.copy(stopped), copy.deepcopy(stopped)
    for made in (shallow, deep):
        assert type(made) is module.Cancelled and made is not stopped
        assert made.args == stopped.args and (made.kind, made.retryable) == ("cancelled", False)
        assert made.completion is receipt
        assert vars(made).keys() == vars(stopped).keys()
        for name in vars(stopped).keys() - {"completion"}:
            same_value(getattr(made, name), getattr(stopped, name))
        with pytest.raises(TypeError):
            made.facts["records"] = 3
    assert shallow.facts is stopped.facts and shallow.note is stopped.note
    assert deep.facts is not stopped.facts and deep.details[0] is not stopped.details[0]
    assert deep.note is not stopped.note
    # The kept receipt still reports the call's end; pickling still carries none.
    assert deep.completion.result(timeout=30).kind == "cancelled"
    assert pickle.loads(pickle.dumps(deep)).completion is None


def test_a_deep_copy_of_an_exception_that_holds_itself_holds_the_copy():
    made = module.UsageError("the frame has no column named 'body'")
    made.facts = FACTS
    made.details = DETAILS
    made.self = [made]
    deep = copy.deepcopy(made)
    assert deep.self[0] is deep
    same_value(deep.facts, FACTS)
    same_value(deep.details, DETAILS)


def test_a_leaf_that_recurs_is_carried_once_and_comes_back_shared():
    numbers = tuple(range(1000))
    leaf = MappingProxyType({"n": 1, "text": "x"})

    def made(times):
        failure = module.UsageError("x")
        failure.details = (numbers,) * times + (leaf,) * times
        failure.facts = MappingProxyType({"a": leaf, "numbers": numbers})
        return failure

    once, many = made(1), made(20_000)
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        # Each further occurrence is a reference to what was pickled once.
        grown = len(pickle.dumps(many, protocol)) - len(pickle.dumps(once, protocol))
        assert grown < 2 * 20_000 * 8, (protocol, grown)
    for back in round_trips(many) + [copy.deepcopy(many)]:
        details = back.details
        assert len(details) == 40_000 and details[:20_000] == (numbers,) * 20_000
        assert all(d is details[0] for d in details[:20_000])
        frozen = details[20_000]
        assert type(frozen) is MappingProxyType and dict(frozen) == dict(leaf)
        assert all(d is frozen for d in details[20_000:]) and back.facts["a"] is frozen
        assert back.facts["numbers"] is details[0]


# A program that pickles, unpickles or sets the crafted state named `CASE` at the recursion limit
# `LIMIT`, and prints what came of it.
CRAFTED_STATE = """
import pickle, sys
from types import MappingProxyType
import corvantis._corvantis as cv

sys.setrecursionlimit(LIMIT)
DEEP = 100_000

def self_holding_dict():
    d = {}
    d["d"] = d
    return d

def nested(make):
    value = make(())
    for _ in range(DEEP):
        value = make(value)
    return value

class Pickled:
    # Unpickles as a UsageError whose state is the crafted one.
    def __init__(self, state):
        self.state = state
    def __reduce__(self):
        return (cv.UsageError, ("x",), self.state)

def self_holding_proxy():
    inner = {}
    proxy = MappingProxyType(inner)
    inner["proxy"] = proxy
    return proxy

def reduce_of(**attributes):
    failure = cv.UsageError("x")
    for name, value in attributes.items():
        setattr(failure, name, value)
    return pickle.loads(pickle.dumps(failure))

shared = {"inner": (1, 2)}
leaf = (1, 2)
cases = {
    "setstate of a dict that holds itself": lambda: cv.UsageError("x").__setstate__(
        ({}, {"facts": self_holding_dict()})
    ),
    "unpickled dict that holds itself": lambda: pickle.loads(
        pickle.dumps(Pickled(({}, {"facts": self_holding_dict()})))
    ),
    "setstate of a deep nest": lambda: cv.UsageError("x").__setstate__(({}, {"facts": nested(lambda v: {"v": v})})),
    "setstate of a shared dict": lambda: cv.UsageError("x").__setstate__(({}, {"facts": {"a": shared, "b": shared}})),
    "reduce of a read-only mapping that holds itself": lambda: reduce_of(facts=self_holding_proxy()),
    "reduce of a deep tuple": lambda: reduce_of(details=nested(lambda v: (v,))),
    "reduce of a deep read-only mapping": lambda: reduce_of(facts=nested(lambda v: MappingProxyType({"v": v}))),
    "reduce of shared leaves": lambda: reduce_of(details=((), (), leaf, leaf, MappingProxyType({"a": leaf}))),
}
try:
    cases[CASE]()
    print("ok")
except Exception as failed:
    print(type(failed).__name__, failed)
"""

CRAFTED = [
    ("setstate of a dict that holds itself", "twice"),
    ("unpickled dict that holds itself", "twice"),
    ("setstate of a deep nest", "deep"),
    ("setstate of a shared dict", "twice"),
    ("reduce of a read-only mapping that holds itself", "twice"),
    ("reduce of a deep tuple", "deep"),
    ("reduce of a deep read-only mapping", "deep"),
    ("reduce of shared leaves", "ok"),
]
REFUSALS = {
    "twice": "ValueError an attribute of a corvantis exception holds one of its mappings or tuples twice or "
    "within itself\n",
    "deep": "ValueError an attribute of a corvantis exception nests mappings and tuples more than 32 deep\n",
    "ok": "ok\n",
}


@pytest.mark.parametrize("limit", [1000, 70_000, 10**6])
@pytest.mark.parametrize("case, outcome", CRAFTED)
def test_a_crafted_state_is_refused_at_any_recursion_limit(run_python, isolated_env, case, outcome, limit):
    done = run_python(f"CASE = {case!r}\nLIMIT = {limit}\n" + CRAFTED_STATE, env=isolated_env)
    assert (done.returncode, done.stdout) == (0, REFUSALS[outcome]), done.stderr


def test_an_exception_of_a_worker_process_reaches_the_parent(run_python, isolated_env, loopback):
    done = run_python(
        f"""
        import json
        import multiprocessing
        from concurrent.futures import ProcessPoolExecutor
        from types import MappingProxyType

        import polars as pl

        import corvantis._corvantis as cv

        SET = json.dumps({{"version": 1, "questions": {{"ok": {{"decide": "Is it ok?"}}}}}})


        def frame_call_on_a_missing_column():
            engine = cv._Engine(base_url={loopback.base!r}, cache=False)
            questions = cv._QuestionSet._from_json(SET)
            cv._annotate_frame(engine, questions, pl.DataFrame({{"text": ["a"]}}), "body", None, None, None)


        def caught(call, *args):
            try:
                call(*args)
            except cv.CorvantisError as failed:
                return failed
            raise AssertionError("the call did not fail")


        if __name__ == "__main__":
            here = caught(frame_call_on_a_missing_column)
            with ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("fork")) as pool:
                there = caught(lambda: pool.submit(frame_call_on_a_missing_column).result(timeout=60))
            assert type(there) is type(here) is cv.UsageError, repr(there)
            assert there.args == here.args and str(there) == str(here)
            assert (there.kind, there.retryable) == ("usage", False)
            assert type(there.facts) is MappingProxyType
            seconds = "seconds"
            assert {{k: v for k, v in there.facts.items() if k != seconds}} == {{
                k: v for k, v in here.facts.items() if k != seconds
            }}
            assert list(there.facts) == list(here.facts)
            assert vars(there).keys() == vars(here).keys()
            print(str(there))
        """,
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["the frame has no column named 'body'"]
    assert loopback.count() == 0
