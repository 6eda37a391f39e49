"""`_Engine.many`, `label_many`, `order` and `plan` over lists of records, end to end against the
loopback backend."""

import threading
import types
import time

import pytest

import corvantis._corvantis as cv

DECIDE = '{"decide":"Is it spam?"}'
BANDED = '{"decide":"Is it late?","threshold":"0.3:0.7"}'
CHOOSE = '{"choose":"Which colour?","options":["red","blue"]}'
TAG = '{"tag":"Which topics?","labels":["topic alpha","topic beta"]}'
SCORE = '{"score":"How good?","levels":["low","mid","high"]}'

# Record texts that the rules below answer yes (0.9), no (0.1) or in the middle (0.5).
RULES = [
    {"contains": "record yes", "noul": 0.9},
    {"contains": "record no", "noul": 0.1},
    {"contains": "record mid", "noul": 0.5},
]


def question(text=DECIDE):
    return cv.Question._from_json(text)


def rank_question():
    return cv.Question._ordering("rank", "Most urgent first")


def find_question(none=False):
    made = cv.Question._ordering("find", "The late one")
    return made._offering_none() if none else made


@pytest.fixture
def engine(isolated_env, loopback):
    loopback.script({"rules": RULES})
    return cv._Engine(base_url=loopback.base, cache=False)


def test_filter_keeps_the_records_decided_yes(engine, loopback):
    records = ["first record yes", "second record no", "third record yes"]
    call = engine.many("filter", question(), records, None, None, None, None)
    assert type(call) is cv.Call
    assert call.value == ["first record yes", "third record yes"]
    assert call.facts["records"] == 3
    # One question event per record, dropped records included.
    assert len(call.details) == 3 and all(event["url"] == loopback.url for event in call.details)
    assert loopback.count() >= 1


def test_decide_gives_yes_no_and_undecided(engine):
    records = ["one record yes", "two record no", "three record mid"]
    call = engine.many("decide", question(BANDED), records, None, None, None, None)
    assert call.value == [True, False, None]
    # A plain decide question decides every record (0.5 meets the default cut).
    assert engine.many("decide", question(), records, 1, None, None, None).value == [True, False, True]


def test_many_with_keywords_a_tally_and_a_shared_context(engine, loopback):
    tally = cv.Tally()
    call = engine.many(verb="decide", question=question(), records=["a record yes"], batch="max",
                       context="Shared notes", deadline=60_000, token=cv.CancelToken(), tally=tally)
    assert call.value == [True]
    assert tally.facts["records"] == 1
    assert "Shared notes" in loopback.requests()[0]["body"]


@pytest.mark.parametrize(
    "verb, asked, records, context, message",
    [
        ("decide", CHOOSE, ["x"], None, "decide does not take a choose question"),
        ("decide_many", "rank", ["x"], None, "decide_many does not take a rank question"),
        ("filter", CHOOSE, ["x"], None, "filter does not take a choose question"),
        ("filter", BANDED, ["x"], None, "this call takes one cut, not a band"),
        ("decide", DECIDE, ["x"], "   ", "context is nonblank text"),
        ("filter", DECIDE, "x", None, "the records are a list of str, not one str"),
    ],
)
def test_many_refusals_send_nothing(engine, loopback, verb, asked, records, context, message):
    asked = rank_question() if asked == "rank" else question(asked)
    with pytest.raises(cv.UsageError) as raised:
        engine.many(verb, asked, records, None, context, None, None)
    assert str(raised.value) == message
    assert not hasattr(raised.value, "facts")
    assert loopback.count() == 0


def test_many_past_the_record_limit(isolated_env, loopback):
    engine = cv._Engine(base_url=loopback.base, cache=False, max_requests=2)
    with pytest.raises(cv.UsageError) as raised:
        engine.many("decide", question(), ["a", "b", "c"], None, None, None, None)
    assert str(raised.value) == "this engine answers at most 2 records in one call"


def test_a_blank_record_fails_its_own_row_after_earlier_rows_were_sent(engine, loopback):
    with pytest.raises(cv.UsageError) as raised:
        engine.many("decide", question(), ["a record yes", "a record no", "   "], 1, None, None, None)
    assert str(raised.value) == "evidence is text, not white space"
    assert loopback.count() == 2


def test_rank_orders_by_probability_keeping_ties_in_input_order(engine, loopback):
    loopback.script({"rules": [{"contains": "alpha", "noul": 0.2}, {"contains": "beta", "noul": 0.9},
                               {"contains": "gamma", "noul": 0.2}]})
    call = engine.order(verb="rank", question=rank_question(), records=["alpha", "beta", "gamma"], batch=None,
                        context="Shared notes", deadline=None, token=None)
    assert call.value == [(1, "beta", 0.9), (0, "alpha", 0.2), (2, "gamma", 0.2)]
    assert [type(part) for part in call.value[0]] == [int, str, float]
    assert call.facts["records"] == 3


def test_rank_with_a_blank_record_sends_nothing(engine, loopback):
    with pytest.raises(cv.UsageError) as raised:
        engine.order("rank", rank_question(), ["alpha", " \t"], None, None, None, None)
    assert str(raised.value) == "evidence is text, not white space"
    assert not hasattr(raised.value, "facts")
    assert loopback.count() == 0


@pytest.mark.parametrize(
    "none, count, message",
    [
        (False, 1, "find takes 2 to 255 units"),
        (False, 256, "find takes 2 to 255 units"),
        (True, 255, "a find question offering none takes 2 to 254 units"),
    ],
)
def test_find_counts_its_units_before_sending(engine, loopback, none, count, message):
    with pytest.raises(cv.UsageError) as raised:
        engine.order("find", find_question(none), [f"unit {at}" for at in range(count)], None, None, None, None)
    assert str(raised.value) == message
    assert loopback.count() == 0


def test_find_gives_the_chosen_unit(engine, loopback):
    records = [f"unit {at}" for at in range(254)]
    call = engine.order("find", find_question(True), records, None, None, None, None)
    # The loopback gives the first option the highest probability.
    assert call.value == [(0, "unit 0", 0.7)]
    assert call.facts["requests_sent"] == 1


def test_find_where_none_wins_gives_nothing_with_facts(engine, loopback):
    loopback.script({"rules": [{"contains": "The late one", "choice": "none"}]})
    call = engine.order("find", find_question(True), ["first", "second"], None, None, None, None)
    assert call.value == []
    assert call.facts["requests_sent"] == 1


@pytest.mark.parametrize(
    "verb, asked, context, message",
    [
        ("find", "find", "ctx", "find does not take a shared context"),
        ("rank", "find", None, "rank does not take a find question"),
        ("decide", BANDED, None, "this call takes one cut, not a band"),
    ],
)
def test_order_refusals_come_before_the_records(engine, loopback, verb, asked, context, message):
    asked = find_question() if asked == "find" else question(asked)
    with pytest.raises(cv.UsageError) as raised:
        engine.order(verb, asked, 5, None, context, None, None)
    assert str(raised.value) == message
    assert loopback.count() == 0


def test_label_many_gives_one_judgment_per_record(engine, loopback):
    loopback.script({"rules": [{"contains": "Which colour?", "choice": "blue"}, {"contains": "How good?", "score": 2},
                               {"contains": "topic beta", "noul": 0.1}]})
    records = ["first", "second"]
    tally = cv.Tally()
    chosen = engine.label_many("choose", question(CHOOSE), records, None, None, None, None, tally=tally)
    assert chosen.value == ["blue", "blue"]
    assert tally.facts["records"] == 2 and len(chosen.details) == 2
    assert engine.label_many("tag", question(TAG), records, None, None, None, None).value == [["topic alpha"]] * 2
    scores = engine.label_many("score", question(SCORE), records, None, None, None, None).value
    assert scores == [pytest.approx(1.55)] * 2 and all(type(score) is float for score in scores)
    with pytest.raises(cv.UsageError) as raised:
        engine.label_many("choose", question(TAG), records, None, None, None, None)
    assert str(raised.value) == "choose does not take a tag question"


ANNOTATE_SET = '{"version":1,"questions":{"spam":{"decide":"Is it spam?"},"colour":' + CHOOSE + '}}'


@pytest.mark.parametrize(
    "call, value",
    [
        (lambda engine, records: engine.many("decide", question(), records, 1, None, None, None).value,
         [True, False] * 3),
        (lambda engine, records: engine.many("filter", question(), records, 1, None, None, None).value,
         [f"{n} record yes" for n in (0, 2, 4)]),
        (lambda engine, records: engine.label_many("choose", question(CHOOSE), records, 1, None, None, None).value,
         ["red"] * 6),
        (lambda engine, records: [at for at, _, _ in engine.order("rank", rank_question(), records, 1, None, None,
                                                                    None).value],
         [0, 2, 4, 1, 3, 5]),
        (lambda engine, records: [row["spam"] for row in engine.annotate(
            cv._QuestionSet._from_json(ANNOTATE_SET), records, 1, None, None).value],
         [True, False] * 3),
    ],
    ids=["decide", "filter", "label_many", "rank", "annotate"],
)
def test_one_record_per_request_still_sends_side_by_side(engine, loopback, call, value):
    # Each request is held until three are in hand at once; one request at a time would wait
    # out every hold and never have two.
    loopback.script({"rules": RULES, "default": {"gather": 3}})
    records = [f"{n} record {'yes' if n % 2 == 0 else 'no'}" for n in range(6)]
    assert call(engine, records) == value
    assert loopback.count() == 6
    assert loopback.busiest() >= 3


def test_plan_matches_the_body_then_sent(engine, loopback):
    records = ["first record yes", "second record no"]
    planned = engine.plan(question(), records, None, None)
    assert list(planned) == ["records", "requests", "estimated_bytes", "estimated_input_tokens", "upper_bound",
                             "first_body"]
    assert planned["records"] == 2 and planned["requests"] == 1
    low, high = planned["estimated_input_tokens"]
    assert type(planned["first_body"]) is bytes
    assert planned["estimated_bytes"] == len(planned["first_body"])
    assert low == planned["estimated_bytes"] * 516 // 1000 and high >= low
    assert planned["upper_bound"] in (True, False)
    assert loopback.count() == 0

    engine.many("decide", question(), records, None, None, None, None)
    assert loopback.requests()[0]["body"].encode() == planned["first_body"]


def test_plan_of_nothing_and_its_refusals(engine, loopback):
    empty = engine.plan(question(), [], None, None)
    assert empty["requests"] == 0 and empty["records"] == 0 and empty["first_body"] is None
    with pytest.raises(cv.UsageError) as raised:
        engine.plan(rank_question(), ["x"], None, None)
    assert str(raised.value) == "plan does not take a rank question"
    with pytest.raises(cv.UsageError) as raised:
        engine.plan(question(), ["x"], 0, None)
    assert str(raised.value) == "batch is 'max' or a whole number of 1 or more"
    with pytest.raises(TypeError, match="question"):
        engine.plan("not a question", ["x"], None, None)
    assert loopback.count() == 0


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("many", "($self, verb, question, records, batch, context, deadline, token, tally=None)",
         "`decide_many` or `filter` over every record."),
        ("label_many", "($self, verb, question, records, batch, context, deadline, token, tally=None)",
         "Runtime-label choose, score and tag over the shared details planner."),
        ("order", "($self, verb, question, records, batch, context, deadline, token)",
         "`rank` gives each record's place, text, and probability, most likely\n"
         "first. `find` gives the selected unit's alone, or nothing."),
        ("plan", "($self, question, records, batch, context)",
         "The public core planner over a complete, validated input."),
    ],
)
def test_method_signatures_and_documentation(name, signature, doc):
    method = getattr(cv._Engine, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_wrong_argument_types_name_the_argument(engine, loopback):
    for call, name in [
        (lambda: engine.many(5, question(), ["x"], None, None, None, None), "verb"),
        (lambda: engine.order("rank", "q", ["x"], None, None, None, None), "question"),
        (lambda: engine.label_many("choose", question(CHOOSE), ["x"], None, None, None, None, "t"), "tally"),
        (lambda: engine.order("rank", rank_question(), ["x"], None, None, None), "token"),
    ]:
        with pytest.raises(TypeError, match=name):
            call()
    assert loopback.count() == 0


ANNOTATE_SET = '{"version":1,"questions":{"spam":{"decide":"is it spam?"}}}'


# Each method checks the token's type with its other argument types, before it reads the records
# (or evidence, entities, batch) that are also wrong here.
@pytest.mark.parametrize(
    "method, call",
    [
        ("many", lambda e, t: e.many("decide", question(), 5, "x", None, None, t)),
        ("many", lambda e, t: e.many("filter", question(), [5], None, None, None, t)),
        ("label_many", lambda e, t: e.label_many("choose", question(CHOOSE), 5, None, None, None, t)),
        ("order", lambda e, t: e.order("rank", rank_question(), "one str", None, None, None, t)),
        ("ask", lambda e, t: e.ask("decide", question(), 5, None, t)),
        ("annotate", lambda e, t: e.annotate(cv._QuestionSet._from_json(ANNOTATE_SET), 5, "x", None, t)),
        ("relate", lambda e, t: e.relate(cv._Relate._build([("works_for", "person", "org", False)], None), 5, None, t)),
        ("recognize", lambda e, t: e.recognize(cv._Recognize._build([("person", None)], [], None, None), 5, None, t)),
        ("_stream", lambda e, t: e._stream("decide", question(), iter([]), "x", None, None, t)),
    ],
)
def test_a_wrong_token_is_refused_before_the_records_are_read(engine, loopback, method, call):
    with pytest.raises(TypeError) as caught:
        call(engine, "not a token")
    assert str(caught.value) == f"{method}() argument 'token' must be CancelToken or None, not str"
    # With a good token, the same call fails on the records instead.
    with pytest.raises(cv.UsageError):
        call(engine, cv.CancelToken())
    assert loopback.count() == 0


def test_a_token_set_while_many_waits_gives_a_receipt_of_the_end(engine, loopback):
    loopback.script({"default": {"delay_ms": 1500}})
    token = cv.CancelToken()

    def cancel_once_sent():
        deadline = time.monotonic() + 30
        while loopback.count() == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        token.cancel()

    canceller = threading.Thread(target=cancel_once_sent)
    canceller.start()
    try:
        with pytest.raises(cv.Cancelled) as raised:
            engine.many("decide", question(), ["first", "second"], None, None, None, token)
    finally:
        canceller.join()
    assert str(raised.value) == "the call was cancelled"
    end = raised.value.completion.result(timeout=30)
    assert (end.outcome, end.kind) == ("failed", "cancelled")


def failure_of(action):
    """The type and text of what `action()` raises, or its value."""
    try:
        return action()
    except Exception as failure:  # noqa: BLE001 - the failure is the value compared
        return type(failure).__name__, str(failure)


# Each reads one event as a mapping; a fresh event is read each time, so each is the first read.
MAPPING_READS = [
    ("len", len),
    ("iteration", list),
    ("keys", lambda m: (type(m.keys()).__name__, list(m.keys()))),
    ("values", lambda m: list(m.values())),
    ("items", lambda m: list(m.items())),
    ("get", lambda m: (m.get("index"), m.get("absent"), m.get("absent", 5))),
    ("contains", lambda m: ("url" in m, "absent" in m, 3 in m)),
    ("item", lambda m: (m["requests"], m["usage"] is m["usage"])),
    ("missing item", lambda m: failure_of(lambda: m["absent"])),
    ("repr and str", lambda m: (repr(m), str(m))),
    ("copy", lambda m: (type(m.copy()).__name__, m.copy())),
    ("reversed", lambda m: list(reversed(m))),
    ("union", lambda m: (m | {"index": -1, "extra": 1}, {"extra": 1} | m)),
    ("dict", lambda m: (dict(m), {**m})),
    ("comparison", lambda m: (m == m.copy(), m != m.copy(), m == {}, failure_of(lambda: m < m))),
    ("hash", lambda m: failure_of(lambda: hash(m))),
    ("writes refused", lambda m: (failure_of(lambda: m.__setitem__("index", 1)), failure_of(lambda: m.pop("index")))),
]


@pytest.mark.parametrize("read", [read for _, read in MAPPING_READS], ids=[name for name, _ in MAPPING_READS])
def test_each_event_reads_as_a_read_only_mapping_over_a_dict(engine, read):
    def event():
        call = engine.many("decide", question(), ["one record yes", "two record no"], None, None, None, None)
        return call.details[1]

    first = event()
    held = types.MappingProxyType({name: first[name] for name in first})
    fresh = event()
    assert type(fresh) is types.MappingProxyType
    assert read(fresh) == read(held)
