"""`_Engine._stream`: records a Python iterator yields one at a time, answered while the caller
iterates, over the loopback backend."""

import glob
import threading
import time

import pytest

import corvantis._corvantis as cv
from conftest import interrupted_once_waiting

DECIDE = '{"decide":"Is it spam?"}'
BANDED = '{"decide":"Is it spam?","threshold":"0.2:0.8"}'
CHOOSE = '{"choose":"Which colour?","options":["red","blue"]}'
SCORE = '{"score":"How good?","levels":["low","mid","high"]}'
THREAD = "corvantis-strea"
STREAM_INTERRUPTED = "the stream was interrupted; no new request starts, and sent requests end on their own"
COLUMN = (
    "filter, rank, find, and relate read a list of str, not a column, and annotate and recognize read a column "
    "only from a Polars or pandas frame with on=. Pass column.to_list()"
)
# Rules that decide records by the words they hold.
RULES = {"rules": [{"contains": "alpha", "noul": 0.9}, {"contains": "beta", "noul": 0.1}]}


def question(text=DECIDE):
    return cv.Question._from_json(text)


def made(loopback, **settings):
    """An engine on the backend without a cache. One ask starts its background threads first: a
    thread takes the name of the thread that starts it, and they outlive every call."""
    engine = cv._Engine(base_url=loopback.base, cache=False, **settings)
    engine.ask("decide", question(), "warm", None, None)
    loopback.clear()
    return engine


@pytest.fixture
def engine(isolated_env, loopback):
    return made(loopback)


def stream(engine, verb, source, asked=DECIDE, batch=None, **keywords):
    return engine._stream(verb, question(asked), source, batch, None, None, None, **keywords)


def stream_threads():
    """How many threads of this process carry the stream thread's name."""
    count = 0
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as comm:
                count += comm.read().strip() == THREAD
        except OSError:
            pass  # the thread ended meanwhile
    return count


def wait_until(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the condition never held"
        time.sleep(0.01)


def joined():
    """Whether the stream threads are gone. A joined thread may stay listed for the moment the
    kernel takes to reap it, hence the short slack."""
    wait_until(lambda: stream_threads() == 0, timeout=0.5)
    return True


@pytest.fixture(autouse=True)
def no_stream_thread_left():
    """Every test leaves no stream thread behind: the ones it dropped end on their own."""
    yield
    wait_until(lambda: stream_threads() == 0)


class Counted:
    """An iterator over `items` that counts how often it was advanced."""

    def __init__(self, items):
        self.items = iter(items)
        self.advanced = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.advanced += 1
        return next(self.items)


def test_an_empty_iterator_ends_at_once(engine, loopback):
    started = stream(engine, "decide", iter([]))
    assert started.facts is None
    assert list(started) == []
    facts = started.facts
    assert facts["records"] == 0 and facts["requests_sent"] == 0
    with pytest.raises(TypeError):
        facts["records"] = 1
    assert loopback.count() == 0


def test_a_source_without_next_raises_its_attribute_error(engine, loopback):
    started = stream(engine, "decide", ["a list", "has no __next__"])
    with pytest.raises(AttributeError):
        next(started)
    # Finished: nothing more comes, and its thread was joined.
    assert list(started) == []
    assert joined()
    assert loopback.count() == 0


@pytest.mark.parametrize(
    "verb, asked, records, expected",
    [
        ("filter", DECIDE, ["alpha one", "beta two", "alpha three"], ["alpha one", "alpha three"]),
        ("decide", BANDED, ["alpha", "beta", "gamma"], [(True, 0.9), (False, 0.1), (None, 0.75)]),
        ("choose", CHOOSE, ["one", "two"], [("blue", 0.7), ("blue", 0.7)]),
        ("details", DECIDE, ["alpha"], [(True, 0.9)]),
    ],
)
def test_each_verb_yields_its_items_in_record_order(engine, loopback, verb, asked, records, expected):
    loopback.script({"rules": RULES["rules"] + [{"contains": "Which colour?", "choice": "blue"}]})
    got = list(stream(engine, verb, iter(records), asked))
    assert got == [tuple(pytest.approx(part) if type(part) is float else part for part in item)
                   if isinstance(item, tuple) else item for item in expected]
    for item in got:
        if isinstance(item, tuple):
            assert type(item[1]) is float


def test_a_score_question_yields_its_score_without_a_probability(engine, loopback):
    loopback.script({"rules": [{"contains": "How good?", "score": 2}]})
    (item,) = stream(engine, "details", iter(["x"]), SCORE)
    score, probability = item
    assert type(score) is float and probability is None


def test_a_filter_question_is_one_cut(engine, loopback):
    with pytest.raises(cv.UsageError, match="^this call takes one cut, not a band$"):
        stream(engine, "filter", iter(["x"]), BANDED)
    with pytest.raises(cv.UsageError, match="^filter does not take a choose question$"):
        stream(engine, "filter", iter(["x"]), CHOOSE)
    assert stream_threads() == 0


def test_one_record_per_request_reads_the_next_record_only_when_asked(engine, loopback):
    # Were the records read ahead, the held requests would meet and be answered together.
    loopback.script({"default": {"gather": 2, "gather_ms": 100}})
    source = Counted(f"record {n}" for n in range(4))
    started = stream(engine, "decide", source, batch=1)
    for reached in range(1, 5):
        assert next(started) == (True, 0.75)
        assert source.advanced == reached
    assert list(started) == []
    assert loopback.count() == 4
    assert loopback.busiest() == 1


def test_close_mid_iteration(engine, loopback):
    source = Counted(f"record {n}" for n in range(50))
    started = stream(engine, "decide", source, batch=1)
    assert next(started)[0] is True
    assert next(started)[0] is True
    assert stream_threads() >= 1
    assert started.close() is None
    # The thread is joined before `close` returns.
    assert joined()
    assert list(started) == []
    assert started.close() is None
    sent = loopback.count()
    time.sleep(0.3)
    assert loopback.count() == sent
    assert source.advanced < 50


@pytest.mark.parametrize(
    "records, settings, error, message",
    [
        (["a", "b", "   ", "d"], {}, cv.UsageError, "evidence is text, not white space"),
        (["a", "b", "c"], {"max_requests": 2}, cv.UsageError, "this engine answers at most 2 records in one call"),
    ],
)
def test_a_failed_row_raises_where_it_is_reached(isolated_env, loopback, records, settings, error, message):
    engine = made(loopback, **settings)
    started = stream(engine, "decide", iter(records), batch=1)
    assert next(started) == (True, 0.75)
    assert next(started) == (True, 0.75)
    with pytest.raises(error) as raised:
        next(started)
    assert str(raised.value) == message
    assert raised.value.facts["records"] >= 2
    assert list(started) == []


def test_a_question_the_bulk_call_refuses(engine, loopback):
    started = stream(engine, "decide", iter(["x"]), CHOOSE)
    with pytest.raises(cv.UsageError) as raised:
        next(started)
    assert "choose" in str(raised.value)
    assert list(started) == []
    assert loopback.count() == 0


def pandas_series():
    pandas = pytest.importorskip("pandas")
    return pandas.Series(["a", "b"])


def raising():
    yield "alpha"
    raise ValueError("the source broke")


@pytest.mark.parametrize(
    "source, error, message",
    [
        (lambda: iter(["alpha", 5, "never"]), cv.UsageError, "the evidence is a str"),
        (lambda: iter(["alpha", pandas_series(), "never"]), cv.UsageError, COLUMN),
        (raising, ValueError, "the source broke"),
    ],
)
def test_bad_input_finishes_the_stream(engine, loopback, source, error, message):
    loopback.script({"default": {"delay_ms": 100}})
    started = stream(engine, "decide", source(), batch=1)
    with pytest.raises(error) as raised:
        for _ in started:
            pass
    assert str(raised.value) == message
    assert list(started) == []
    assert joined()
    sent = loopback.count()
    time.sleep(0.4)
    assert loopback.count() == sent <= 1


def test_ctrl_c_interrupts_a_stream(isolated_env, loopback):
    loopback.script({"default": {"delay_ms": 1500}})
    lines, err = interrupted_once_waiting(
        """
        import sys
        import corvantis._corvantis as cv
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        q = cv.Question._from_json('{"decide":"Is it spam?"}')
        started = engine._stream("decide", q, iter(["a", "b"]), 1, None, None, None)
        try:
            open(sys.argv[2], "w").close()
            next(started)
            print("not interrupted")
        except cv.Cancelled as stopped:
            print(stopped)
            print(isinstance(stopped, KeyboardInterrupt), stopped.kind)
            end = stopped.completion.result(timeout=30)
            print(end.outcome, end.kind)
            print(list(started))
        """,
        loopback,
        isolated_env,
    )
    assert lines == [STREAM_INTERRUPTED, "True cancelled", "failed cancelled", "[]"], err
    assert loopback.count() == 1


def test_the_stream_thread_lives_while_the_stream_runs(engine, loopback):
    started = stream(engine, "decide", iter(["a", "b"]))
    assert stream_threads() >= 1
    assert len(list(started)) == 2
    assert joined()


def test_a_dropped_stream_ends_its_thread_on_its_own(isolated_env, loopback):
    engine = made(loopback, timeout=5)
    loopback.script({"default": {"delay_ms": 300}})
    started = stream(engine, "decide", iter(["a", "b", "c", "d"]), batch=1)
    assert next(started) == (True, 0.75)
    del started
    wait_until(lambda: stream_threads() == 0, timeout=5 + 5)


def test_a_stream_in_a_cycle_is_collected(engine, loopback):
    class Source:
        def __next__(self):
            raise StopIteration

    source = Source()
    source.stream = stream(engine, "decide", source)
    del source
    import gc

    gc.collect()
    wait_until(lambda: stream_threads() == 0, timeout=10)


def test_two_threads_share_one_stream_through_its_borrow(engine, loopback):
    # The first reader waits inside `__next__` for the delayed reply while the second comes in.
    loopback.script({"default": {"delay_ms": 1500}})
    started = stream(engine, "decide", iter(f"record {n}" for n in range(2)), batch=1)
    answers = []
    errors = []

    def read():
        try:
            answers.append(next(started))
        except RuntimeError as refused:
            errors.append(refused)

    first = threading.Thread(target=read)
    first.start()
    wait_until(lambda: loopback.count() >= 1)
    second = threading.Thread(target=read)
    second.start()
    second.join()
    first.join()
    assert len(errors) == 1 and len(answers) == 1
    # Nothing was lost: the rest comes in order.
    answers.extend(started)
    assert answers == [(True, 0.75)] * 2


def test_a_source_that_closes_its_stream_is_refused(engine, loopback):
    holder = {}

    def source():
        yield "alpha"
        holder["stream"].close()

    holder["stream"] = started = stream(engine, "decide", source())
    with pytest.raises(RuntimeError):
        list(started)
    assert started.facts is not None


@pytest.mark.parametrize("read", [5, None])
@pytest.mark.parametrize("batch", [1, 4])
def test_the_source_runs_at_most_a_window_ahead(isolated_env, loopback, read, batch):
    # Two workers and `batch` records per request: the core holds at most (2 + 1) x batch records.
    engine = made(loopback, throttle=2)
    window = (2 + 1) * batch
    source = Counted(f"record {n}" for n in range(1000))
    started = stream(engine, "decide", source, batch=batch)
    got = 0
    for _ in started:
        got += 1
        assert source.advanced <= got + window
        if got == read:
            started.close()
            break
    assert source.advanced <= (read or 1001) + window
    if read is None:
        assert got == 1000


@pytest.mark.parametrize("count", [0, 3, 100])
def test_the_source_is_not_advanced_after_its_end(engine, loopback, count):
    # The core asks for records in runs; the run that meets the end asks for no more of them.
    source = Counted(f"record {n}" for n in range(count))
    assert len(list(stream(engine, "decide", source))) == count
    assert source.advanced == count + 1


def test_a_tally_gains_the_stream(engine, loopback):
    tally = cv.Tally()
    assert len(list(stream(engine, "decide", iter(["a", "b", "c"]), tally=tally))) == 3
    facts = tally.facts
    assert facts["records"] == 3 and facts["requests_sent"] == loopback.count()


def test_refusals_of_the_arguments(engine, loopback):
    q = question()
    with pytest.raises(cv.UsageError, match="a deadline of -2 milliseconds"):
        engine._stream("decide", q, iter(["x"]), None, None, -2, None)
    with pytest.raises(cv.UsageError, match="^batch is 'max' or a whole number of 1 or more$"):
        engine._stream("decide", q, iter(["x"]), 0, None, None, None)
    with pytest.raises(cv.UsageError, match="^context is nonblank text$"):
        engine._stream("decide", q, iter(["x"]), None, "  ", None, None)
    for arguments, name in [
        ((5, q), "verb"),
        (("decide", "q"), "question"),
    ]:
        with pytest.raises(TypeError, match=name):
            engine._stream(*arguments, iter(["x"]), None, None, None, None)
    with pytest.raises(TypeError, match="token"):
        engine._stream("decide", q, iter(["x"]), None, None, None, "token")
    with pytest.raises(TypeError, match="tally"):
        engine._stream("decide", q, iter(["x"]), None, None, None, None, tally="tally")
    with pytest.raises(TypeError):
        cv._Stream()
    assert stream_threads() == 0
    assert loopback.count() == 0


def test_keywords_a_token_and_a_shared_context(engine, loopback):
    token = cv.CancelToken()
    started = engine._stream(
        verb="decide", question=question(), source=iter(["x"]), batch="max", context="The shop sells watches.",
        deadline=60_000, token=token, tally=None,
    )
    assert list(started) == [(True, 0.75)]
    assert "The shop sells watches." in loopback.requests()[0]["body"]


def test_a_set_token_stops_the_stream(engine, loopback):
    token = cv.CancelToken()
    token.cancel()
    started = engine._stream("decide", question(), iter(["x"]), None, None, None, token)
    with pytest.raises(cv.Cancelled):
        next(started)
    assert loopback.count() == 0


def test_surface(engine):
    method = cv._Engine._stream
    assert method.__text_signature__ == "($self, verb, question, source, batch, context, deadline, token, tally=None)"
    assert method.__doc__ == "Prepare one caller-fed native core Batch for a Python iterator."
    assert cv._Stream.close.__text_signature__ == "($self)"
    assert cv._Stream.__module__ == "corvantis._corvantis"
    assert "_Stream" in cv.__all__
    started = stream(engine, "decide", iter([]))
    assert iter(started) is started
    started.close()


def test_a_forked_child_does_not_wait_for_its_parents_stream(isolated_env, loopback, run_python):
    loopback.script({"default": {"delay_ms": 300}})
    done = run_python(
        f"""
        import os, time
        import corvantis._corvantis as cv
        engine = cv._Engine(base_url="{loopback.base}", cache=False)
        q = cv.Question._from_json('{DECIDE}')
        started = engine._stream("decide", q, iter(["a", "b", "c"]), 1, None, None, None)
        first = next(started)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                began = time.monotonic()
                try:
                    next(started)
                except cv.DefectError as lost:
                    ok = str(lost) == "defect: the stream worker ended without an answer"
                    ok = ok and started.close() is None and list(started) == []
                    ok = ok and time.monotonic() - began < 5
                    # A stream of its own runs in the child.
                    own = engine._stream("decide", q, iter(["d"]), None, None, None, None)
                    code = 0 if ok and list(own) == [(True, 0.75)] else 1
            finally:
                os._exit(code)
        rest = list(started)
        _, status = os.waitpid(pid, 0)
        print(first, len(rest), os.waitstatus_to_exitcode(status))
        """,
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["(True,", "0.75)", "2", "0"]
