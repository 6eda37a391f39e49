"""`_Engine.ask` end to end: the Python thread, the call thread, the single-document call, the
answer cache and the loopback backend."""

import gc
import glob
import json
import sys
import textwrap
import threading
import time
import tracemalloc

import pytest

import corvantis._corvantis as cv
from conftest import interrupted_once_waiting

DECIDE = '{"decide":"Is it spam?"}'
CHOOSE = '{"choose":"Which colour?","options":["red","blue"]}'
TAG = '{"tag":"Which topics?","labels":["topic alpha","topic beta"]}'
SCORE = '{"score":"How good?","levels":["low","mid","high"]}'
INTERRUPTED = "the call was interrupted; no new request starts, and sent requests end on their own"


def question(text=DECIDE):
    return cv.Question._from_json(text)


@pytest.fixture
def engine(isolated_env, loopback):
    return cv._Engine(base_url=loopback.base, cache=False)


def wait_for_requests(loopback, count, timeout=30):
    deadline = time.monotonic() + timeout
    while loopback.count() < count:
        assert time.monotonic() < deadline, "the backend never received the request"
        time.sleep(0.01)


def test_the_road_of_one_request(engine, loopback):
    call = engine.ask("decide", question(), "Buy cheap watches now", None, None)
    assert type(call) is cv.Call
    assert call.value is True
    sent = json.loads(loopback.requests()[0]["body"])
    facts = call.facts
    assert facts["requests_sent"] == 1 and facts["records"] == 1 and facts["cache_answers"] == 0
    assert facts["model"] == sent["model"]
    assert facts["input_tokens"] > 0 and facts["output_tokens"] == 1
    (event,) = call.details
    assert list(event) == sorted(event)
    assert event["url"] == loopback.url
    assert len(event["requests"]) == 1 and isinstance(event["requests"], tuple)
    assert event["cached"] is False
    assert event["answer"] is True
    assert event["probabilities"] == 0.75
    assert loopback.count() == 1


@pytest.mark.parametrize(
    "verb, asked, check",
    [
        ("choose", CHOOSE, lambda value: value == "blue"),
        ("choose", '{"choose":"Which colour?","options":["red","blue"],"threshold":0.8}', lambda value: value is None),
        ("score", SCORE, lambda value: type(value) is float and value == pytest.approx(1.55)),
        ("tag", TAG, lambda value: value == ["topic alpha"]),
        ("decide", '{"decide":"Is it late?","threshold":0.8}', lambda value: value is False),
        ("decide", '{"decide":"Is it late?","threshold":"0.5:0.9"}', lambda value: value is None),
    ],
)
def test_each_verb_gives_its_judgment(engine, loopback, verb, asked, check):
    loopback.script(
        {"rules": [{"contains": "Which colour?", "choice": "blue"}, {"contains": "How good?", "score": 2},
                   {"contains": "topic beta", "noul": 0.1}]}
    )
    call = engine.ask(verb, question(asked), "some text", None, None)
    assert check(call.value), call.value
    assert call.facts["requests_sent"] == 1


@pytest.mark.parametrize("asked", [DECIDE, CHOOSE, TAG, SCORE])
def test_details_gives_the_result_document(engine, asked):
    call = engine.ask("details", question(asked), "some text", None, None)
    document = json.loads(call.value)
    assert document["schema"] == "corvantis.result/1"
    assert document["meta"]["requests_sent"] == 1
    # The same call's judgment is the document's value.
    verb = cv.Question._from_json(asked).kind
    assert engine.ask(verb, question(asked), "some text", None, None).value == document["value"]


COLUMN = (
    "filter, rank, find, and relate read a list of str, not a column, and annotate and recognize read a column "
    "only from a Polars or pandas frame with on=. Pass column.to_list()"
)


class Interchange:
    """A frame offered only through the interchange protocol: not a column, and not a str."""

    def __dataframe__(self, nan_as_null=False, allow_copy=True):
        raise AssertionError("not read")


def interchange_frame():
    return Interchange()


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (("decide", CHOOSE, "x", None, None), cv.UsageError, "decide does not take a choose question"),
        (("choose", DECIDE, "x", None, None), cv.UsageError, "choose does not take a decide question"),
        (("Decide", DECIDE, "x", None, None), cv.UsageError, "Decide does not take a decide question"),
        (("tag", '{"decide":"x","threshold":"0.2:0.4"}', "x", None, None), cv.UsageError,
         "tag does not take a decide question"),
        (("decide", DECIDE, 5, None, None, 2), cv.UsageError, "one text does not take batch or shared context"),
        (("decide", DECIDE, 5, None, None, None, "ctx"), cv.UsageError, "one text does not take batch or shared context"),
        (("decide", DECIDE, 5, None, None), cv.UsageError, "the evidence is a str"),
        (("decide", DECIDE, None, None, None), cv.UsageError, "the evidence is a str"),
        # A pandas, Polars or pyarrow column takes the column path; another column-like value is
        # refused.
        (("decide", DECIDE, interchange_frame, None, None), cv.UsageError, COLUMN),
        (("decide", DECIDE, "bad \ud800", None, None), cv.UsageError,
         "the evidence holds a lone surrogate, which is not Unicode text"),
        (("decide", DECIDE, "   ", None, None), cv.UsageError, "evidence is text, not white space"),
        (("decide", DECIDE, "x", True, None), cv.UsageError, "`deadline_ms` is a whole number of milliseconds"),
        (("decide", DECIDE, "x", -2, None), cv.UsageError,
         "a deadline of -2 milliseconds is not -1, 0, or a positive budget of at most 4294967295 seconds"),
        (("decide", DECIDE, "x", None, "token"), TypeError, "token"),
        (("decide", "not a question", "x", None, None), TypeError, "question"),
        ((5, DECIDE, "x", None, None), TypeError, "verb"),
        (("decide", DECIDE, "x", None, None, None, None, "tally"), TypeError, "tally"),
        (("details", "rank", "x", None, None), cv.UsageError, "details does not take a rank question"),
        (("details", "find", "x", None, None), cv.UsageError, "details does not take a find question"),
        (("details", "findnone", "x", None, None), cv.UsageError, "details does not take a findnone question"),
    ],
)
def test_refusals_send_nothing(engine, loopback, arguments, error, message):
    verb, asked, evidence, *rest = arguments
    made = {
        "rank": lambda: cv.Question._ordering("rank", "Most urgent first"),
        "find": lambda: cv.Question._ordering("find", "The late one"),
        "findnone": lambda: cv.Question._ordering("find", "The late one")._offering_none(),
    }
    if asked in made:
        asked = made[asked]()
    elif asked.startswith("{"):
        asked = question(asked)
    if callable(evidence):
        evidence = evidence()
    with pytest.raises(error) as raised:
        engine.ask(verb, asked, evidence, *rest)
    if error is TypeError:
        assert message in str(raised.value)
    else:
        assert str(raised.value) == message
        assert raised.value.retryable is False
        # Refused before the call began: no facts.
        assert not hasattr(raised.value, "facts")
    assert loopback.count() == 0


def test_details_takes_every_question_the_details_call_takes(engine, loopback):
    for count, asked in enumerate([CHOOSE, TAG, SCORE, '{"decide":"x","threshold":"0.2:0.4"}'], start=1):
        assert json.loads(engine.ask("details", question(asked), "x", None, None).value)["schema"]
        assert loopback.count() == count


def test_keywords_and_a_tally(engine, loopback):
    tally = cv.Tally()
    token = cv.CancelToken()
    call = engine.ask(verb="decide", question=question(), evidence="x", deadline=60_000, token=token, tally=tally)
    assert call.value is True
    assert tally.facts["records"] == 1 and tally.facts["requests_sent"] == 1


def test_a_refused_request_is_a_backend_error_with_facts(isolated_env, loopback):
    engine = cv._Engine(base_url=loopback.base, cache=False, max_retries=0)
    loopback.push({"status": 429})
    with pytest.raises(cv.BackendError) as raised:
        engine.ask("decide", question(), "x", None, None)
    assert raised.value.retryable is True
    assert raised.value.facts["requests_sent"] == 1
    assert isinstance(raised.value.details, tuple)
    assert loopback.count() == 1


def test_a_passed_deadline_is_a_deadline_error_with_facts(engine, loopback):
    loopback.push({"delay_ms": 2000})
    started = time.monotonic()
    with pytest.raises(cv.DeadlineError) as raised:
        engine.ask("decide", question(), "x", 100, None)
    assert time.monotonic() - started >= 0.1
    assert raised.value.facts["records"] == 0
    assert isinstance(raised.value.details, tuple)


def test_a_second_ask_is_answered_from_the_cache(isolated_env, loopback, tmp_path):
    engine = cv._Engine(base_url=loopback.base, cache=str(tmp_path / "cache"))
    first = engine.ask("decide", question(), "x", None, None)
    second = engine.ask("decide", question(), "x", None, None)
    assert loopback.count() == 1
    assert first.value is second.value is True
    assert second.facts["cache_answers"] == 1 and second.facts["requests_sent"] == 0
    assert first.details[0]["cached"] is False and second.details[0]["cached"] is True
    # Another engine on the same folder reads the same answers.
    other = cv._Engine(base_url=loopback.base, cache=str(tmp_path / "cache"))
    assert other.ask("decide", question(), "x", None, None).facts["cache_answers"] == 1
    assert loopback.count() == 1


def test_two_threads_share_one_tally(engine, loopback):
    loopback.script({"default": {"delay_ms": 400}})
    tally = cv.Tally()
    calls = {}

    def run(name, text):
        calls[name] = engine.ask("decide", question(), text, None, None, tally=tally)

    first = threading.Thread(target=run, args=("first", "one text"))
    first.start()
    wait_for_requests(loopback, 1)
    second = threading.Thread(target=run, args=("second", "another text"))
    second.start()
    first.join()
    second.join()
    facts = tally.facts
    assert facts["records"] == 2 and facts["requests_sent"] == 2
    assert facts["input_tokens"] == calls["first"].facts["input_tokens"] + calls["second"].facts["input_tokens"]
    # From the first start to the last end: the second call began after the first.
    assert facts["seconds"] >= calls["first"].facts["seconds"]
    assert facts["seconds"] > calls["second"].facts["seconds"]


def test_process_engines_count_usage_together(isolated_env, loopback, run_python):
    isolated_env["CORVANTIS_BASE_URL"] = loopback.base
    done = run_python(
        """
        import corvantis._corvantis as cv
        first, second = cv._Engine._process(), cv._Engine._process()
        q = cv.Question._from_json('{"decide":"Is it spam?"}')
        assert first.ask("decide", q, "one", None, None).value is True
        assert second.ask("decide", q, "two", None, None).value is True
        print(first.usage()["requests_sent"], second.usage()["requests_sent"])
        """,
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["2", "2"]
    assert loopback.count() == 2


def asking(loopback):
    """The start of a script for a new interpreter: `cv`, an `engine` on the backend without a
    cache, and a decide question `q`."""
    return (
        "import corvantis._corvantis as cv\n"
        f'engine = cv._Engine(base_url="{loopback.base}", cache=False)\n'
        f"q = cv.Question._from_json('{DECIDE}')\n"
    )


def test_ctrl_c_stops_the_wait_and_the_receipt_reports_the_end(isolated_env, loopback):
    loopback.script({"default": {"delay_ms": 1500}})
    lines, _ = interrupted_once_waiting(
        """
        import sys
        import corvantis._corvantis as cv
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        q = cv.Question._from_json('{"decide":"Is it spam?"}')
        try:
            open(sys.argv[2], "w").close()
            engine.ask("decide", q, "buy now", None, None)
            print("not interrupted")
        except cv.Cancelled as stopped:
            print(stopped)
            print(isinstance(stopped, KeyboardInterrupt), stopped.completion.done, stopped.kind)
            end = stopped.completion.result(timeout=10)
            print(end.outcome, end.kind, end.facts["requests_sent"])
        """,
        loopback,
        isolated_env,
    )
    assert lines == [INTERRUPTED, "True False cancelled", "failed cancelled 1"]


def test_ctrl_c_leaves_a_call_of_another_thread_alone(isolated_env, loopback):
    loopback.script({"default": {"delay_ms": 1000}})
    lines, err = interrupted_once_waiting(
        """
        import sys, threading, time
        import corvantis._corvantis as cv
        engine = cv._Engine(base_url=sys.argv[1], cache=False)
        q = cv.Question._from_json('{"decide":"Is it spam?"}')
        got = []
        finished = threading.Event()
        def work():
            got.append(engine.ask("decide", q, "x", None, None).value)
            finished.set()
        threading.Thread(target=work).start()
        # Not `join`: an interrupted `join` may take a live thread for ended.
        try:
            open(sys.argv[2], "w").close()
            while not finished.is_set():
                time.sleep(0.02)
        except KeyboardInterrupt:
            print("main interrupted")
            finished.wait(30)
        print(got)
        """,
        loopback,
        isolated_env,
    )
    assert lines == ["main interrupted", "[True]"], err


def test_a_token_set_from_a_timer_ends_the_wait(isolated_env, loopback, run_python):
    loopback.script({"default": {"delay_ms": 5000}})
    done = run_python(
        asking(loopback)
        + textwrap.dedent(
            """
        import threading, time
        token = cv.CancelToken()
        fired = []
        def fire():
            fired.append(time.monotonic())
            token.cancel()
        # Before the timer starts, so that the whole wait holds at least its 0.3 s.
        started = time.monotonic()
        threading.Timer(0.3, fire).start()
        try:
            engine.ask("decide", q, "x", None, token)
        except cv.Cancelled as stopped:
            ended = time.monotonic()
            print(stopped)
            print(ended - fired[0], ended - started)
        """
        ),
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    message, times = done.stdout.splitlines()
    assert message == "the call was cancelled"
    after_cancel, whole = map(float, times.split())
    # The wait checks the token every 50 ms; the slack is for a loaded machine.
    assert after_cancel < 0.2 + 0.5
    assert 0.3 <= whole < 4.0


def test_other_python_threads_run_while_a_call_waits(isolated_env, loopback, run_python):
    loopback.script({"default": {"delay_ms": 1000}})
    done = run_python(
        asking(loopback)
        + textwrap.dedent(
            """
        import threading
        count = [0]
        running = [True]
        def spin():
            while running[0]:
                count[0] += 1
        spinner = threading.Thread(target=spin)
        spinner.start()
        before = count[0]
        engine.ask("decide", q, "x", None, None)
        during = count[0] - before
        running[0] = False
        spinner.join()
        print(during)
        """
        ),
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) > 10_000


def test_the_call_thread_is_named(engine, loopback):
    loopback.script({"default": {"delay_ms": 800}})
    worker = threading.Thread(target=lambda: engine.ask("decide", question(), "x", None, None))
    worker.start()
    seen = set()
    while worker.is_alive() and "corvantis-call" not in seen:
        for path in glob.glob("/proc/self/task/*/comm"):
            try:
                with open(path) as comm:
                    seen.add(comm.read().strip())
            except OSError:
                pass  # the thread ended meanwhile
        time.sleep(0.01)
    worker.join()
    assert "corvantis-call" in seen


FORK_WAIT = """
import os, sys, time
def wait_child(pid):
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            return "hung"
        time.sleep(0.02)
def child_asks(engine, q, text):
    try:
        ok = engine.ask("decide", q, text, None, None).value is True
    except BaseException:
        ok = False
    os._exit(0 if ok else 1)
"""


def test_a_forked_child_asks_with_its_own_state(isolated_env, loopback, run_python):
    done = run_python(
        asking(loopback)
        + FORK_WAIT
        + f"""
assert engine.ask("decide", q, "before the fork", None, None).value is True
pid = os.fork()
if pid == 0:
    child_asks(engine, q, "in the child")
parent = engine.ask("decide", q, "in the parent", None, None).value
print(parent, wait_child(pid))
""",
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "0"]
    assert loopback.count() == 3


def test_a_fork_while_another_thread_calls(isolated_env, loopback, run_python):
    loopback.push({"delay_ms": 1500})
    done = run_python(
        asking(loopback)
        + FORK_WAIT
        + f"""
import json, threading, urllib.request
got = []
worker = threading.Thread(target=lambda: got.append(engine.ask("decide", q, "in flight", None, None).value))
worker.start()
while json.load(urllib.request.urlopen("{loopback.base}/_loopback/count"))["count"] < 1:
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    child_asks(engine, q, "in the child")
worker.join()
print(got, wait_child(pid))
""",
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[True]", "0"]


def test_cached_asks_leak_nothing(isolated_env, loopback, tmp_path):
    engine = cv._Engine(base_url=loopback.base, cache=str(tmp_path / "cache"))
    asked = question()
    text = "a text " + "kept alive " * 3
    engine.ask("decide", asked, text, None, None)
    gc.collect()
    counts = [sys.getrefcount(value) for value in (engine, asked, text)]
    tracemalloc.start()
    try:
        for _ in range(20):
            engine.ask("decide", asked, text, None, None)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(1000):
            call = engine.ask("decide", asked, text, None, None)
        del call
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(value) for value in (engine, asked, text)] == counts
    assert grown < 64 * 1024
    assert loopback.count() == 1


def test_surface():
    ask = cv._Engine.ask
    assert ask.__text_signature__ == "($self, verb, question, evidence, deadline, token, batch=None, context=None, tally=None)"
    assert ask.__doc__ == (
        "`decide`, `choose`, `score`, `tag`, or `details` over one text. Each\n"
        "reads the one `details` call, so a question with runtime labels adds\n"
        "no send (decision 8). `details` gives the document as JSON text."
    )
