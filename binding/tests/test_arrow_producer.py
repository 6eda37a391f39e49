"""`_Engine.plan` over columns from the `_arrowtest` producer: malformed structures are refused
with their messages, import failures come first, and every foreign structure is released exactly
once, in order, on the Python thread with the GIL."""

import os
import sys
import threading

import pytest

import corvantis._corvantis as cv
from conftest import ARROWTEST

arrowtest = pytest.importorskip("_arrowtest")


class Arrays:
    def __init__(self, pair):
        self.pair = pair

    def __arrow_c_array__(self, requested_schema=None):
        return self.pair


class Streams:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def question():
    return cv.Question._from_json('{"decide":"Is it spam?"}')


@pytest.fixture
def engine(isolated_env, loopback):
    arrowtest.releases()
    return cv._Engine(base_url=loopback.base, cache=False)


def released():
    """The labels released since the last look; each release ran on this thread with the GIL."""
    rows = arrowtest.releases()
    assert all(thread == threading.get_ident() and gil for _, thread, gil in rows), rows
    return [label for label, _, _ in rows]


LONG = ["a row well over twelve bytes long", "another"]
MALFORMED = [
    ("u", "negative length", "the column's length or offset is negative; a malformed array is refused, not read"),
    ("u", "negative offset", "the column's length or offset is negative; a malformed array is refused, not read"),
    ("u", "65 buffers", "the column's buffer table names more buffers than a text column carries"),
    ("u", "negative buffer count", "the column's buffer table names more buffers than a text column carries"),
    ("u", "no buffer table", "the column carries no buffer table"),
    ("u", "buffer table in a hole", "the column's buffers declare bytes this process cannot read"),
    ("u", "2^32 rows", "the column claims more rows than any text column carries"),
    ("u", "null count -2", "the column carries an invalid null count"),
    ("u", "nulls without validity", "the column lacks a validity buffer"),
    ("u", "no offsets", "the string array lacks its offsets or its values buffer"),
    ("u", "reversed offsets", "the column's offsets are reversed or negative"),
    ("u", "offset past 1 GiB", "the column's offsets name more bytes than a text column carries"),
    ("u", "values in a hole", "the column's buffers declare bytes this process cannot read"),
    ("U", "values in [vvar]", "the column's buffers declare bytes this process cannot read"),
    ("vu", "view index past its buffers", "a string view points past its data buffers"),
    ("vu", "negative view length", "a row names a size no text column carries"),
    ("vu", "view past its buffer", "a string view reaches past the length its data buffer declares"),
    ("u", "format on a guard page",
     "an Arrow format, name, or error string has no end within 64 KiB of readable memory"),
    ("u", "no format", "an Arrow schema carries no format"),
]


@pytest.mark.parametrize("layout, bend, message", MALFORMED, ids=[bend for _, bend, _ in MALFORMED])
def test_a_malformed_column_is_refused_and_released_once(engine, loopback, layout, bend, message):
    column = Arrays(arrowtest.column(layout, LONG, bend))
    with pytest.raises(cv.UsageError) as raised:
        engine.plan(question(), column, None, None)
    assert str(raised.value) == message
    assert released() == ["array", "schema"]
    assert loopback.count() == 0


@pytest.mark.skipif(not arrowtest.guard_regions(), reason="this kernel installs no guard regions")
def test_values_that_run_into_a_guard_region_are_refused_unread(engine, loopback):
    # The memory map lists the guard region as part of a readable mapping.
    annotations = cv._QuestionSet._from_json('{"version":1,"questions":{"spam":{"decide":"Is it spam?"}}}')
    calls = [
        lambda column: engine.plan(question(), column, None, None),
        # Read on the call's own thread, which releases the column there.
        lambda column: cv._annotate_column(engine, annotations, column, None, None, None),
    ]
    for call in calls:
        with pytest.raises(cv.UsageError) as raised:
            call(Arrays(arrowtest.column("u", LONG, "values before a guard region")))
        assert str(raised.value) == "the column's buffers declare bytes this process cannot read"
        assert [label for label, _, gil in arrowtest.releases() if gil] == ["array", "schema"]
    assert loopback.count() == 0


def test_rows_that_straddle_a_character_are_refused(engine):
    with pytest.raises(cv.UsageError, match="^the column's buffer is not valid UTF-8$"):
        engine.plan(question(), Arrays(arrowtest.column("u", [b"\xc3", None, b"\xa9"])), None, None)


def test_a_stream_is_drained_then_released_in_order(engine):
    planned = engine.plan(question(), Streams(arrowtest.stream("vu", [["a", None], [], ["b" * 20]])), None, None)
    assert planned["records"] == 2
    assert released() == ["chunk 0", "chunk 1", "chunk 2", "schema", "stream"]


STREAM_FAILURES = [
    (dict(schema_fails=True), "the Arrow stream would not name its schema", ["stream"]),
    (dict(schema_fails=True, last_error=b"the producer ran out of disk"), "the producer ran out of disk", ["stream"]),
    (dict(schema_fails=True, last_error=b"bad \xff text"), "the Arrow stream would not name its schema", ["stream"]),
    (dict(schema_fails=True, last_error=b"no end", error_ends=False),
     "the Arrow stream would not name its schema", ["stream"]),
    (dict(fail_after=1), "the Arrow stream stopped mid-column", ["chunk 0", "schema", "stream"]),
    (dict(fail_after=1, last_error=b"batch 2 is gone"), "batch 2 is gone", ["chunk 0", "schema", "stream"]),
]


@pytest.mark.parametrize("options, message, labels", STREAM_FAILURES)
def test_an_import_failure_is_raised_before_the_settings_are_read(engine, options, message, labels):
    stream = Streams(arrowtest.stream("u", [["a"], ["b"]], **options))
    with pytest.raises(cv.UsageError) as raised:
        engine.plan(question(), stream, 0, None)  # a batch of 0 would be refused next
    assert str(raised.value) == message
    assert released() == labels


# The subprocess tests of the exit gate: the producer, an engine, and a plan whose release blocks.
GATE_PRELUDE = f"""
import os, sys, threading, time
sys.path.insert(0, {str(ARROWTEST)!r})
import _arrowtest
import corvantis._corvantis as cv

class Arrays:
    def __init__(self, pair):
        self.pair = pair
    def __arrow_c_array__(self, requested_schema=None):
        return self.pair

engine = cv._Engine(base_url="http://127.0.0.1:9", cache=False)
question = cv.Question._from_json('{{"decide":"Is it spam?"}}')

def plan_in_a_thread():
    # The plan drops its column import at the end: the release then blocks in the producer.
    _arrowtest.block_releases(True)
    column = Arrays(_arrowtest.column("u", ["a"]))
    thread = threading.Thread(target=engine.plan, args=(question, column, None, None), daemon=True)
    thread.start()
    until = time.monotonic() + 30
    while not _arrowtest.blocked():
        assert time.monotonic() < until, "the release never began"
        time.sleep(0.005)
    return thread
"""


def gate_script(run_python, env, body):
    """Runs the prelude and `body` in a fresh interpreter; gives its standard output."""
    done = run_python(GATE_PRELUDE + body, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_after_the_exit_gate_a_column_import_releases_nothing(run_python, isolated_env):
    stdout = gate_script(run_python, isolated_env, """
assert engine.plan(question, Arrays(_arrowtest.column("u", ["a"])), None, None)["records"] == 1
assert [label for label, _, _ in _arrowtest.releases()] == ["array", "schema"]
cv._exit_gate()
assert engine.plan(question, Arrays(_arrowtest.column("u", ["a"])), None, None)["records"] == 1
assert _arrowtest.releases() == []
print("ok")
""")
    assert stdout == "ok\n"


def test_a_release_under_way_finishes_before_the_exit_gate_returns(run_python, isolated_env):
    stdout = gate_script(run_python, isolated_env, """
thread = plan_in_a_thread()
# Lets the release go 0.3 s on; the gate waits for it without the GIL.
threading.Timer(0.3, _arrowtest.let_go).start()
started = time.monotonic()
cv._exit_gate()
returned = time.monotonic()
thread.join(30)
assert not thread.is_alive()
times = _arrowtest.release_times()
assert len(times) == 2 and times[0][0] < started, (times, started)
assert all(ended <= returned for _, ended in times), (times, returned)
assert returned - started >= 0.25, returned - started
assert [label for label, _, _ in _arrowtest.releases()] == ["array", "schema"]
print("ok")
""")
    assert stdout == "ok\n"


def test_a_child_forked_while_a_release_holds_the_gate_passes_it_at_exit(run_python, isolated_env):
    stdout = gate_script(run_python, isolated_env, """
import atexit
thread = plan_in_a_thread()
pid = os.fork()
if pid == 0:
    # What exit runs: the atexit registry, which holds the module's `_exit_gate`.
    atexit._run_exitfuncs()
    os.write(1, b"child passed the gate\\n")
    os._exit(0)
until = time.monotonic() + 10
while True:
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        break
    if time.monotonic() > until:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        raise SystemExit("the forked child did not exit within 10 s")
    time.sleep(0.01)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
_arrowtest.let_go()
thread.join(30)
assert not thread.is_alive()
assert [label for label, _, _ in _arrowtest.releases()] == ["array", "schema"]
print("parent done", flush=True)
""")
    assert stdout == "child passed the gate\nparent done\n"
