"""`_Engine.annotate` over a list of records against the loopback backend."""

import json

import pytest

import corvantis._corvantis as cv

SET = json.dumps(
    {
        "version": 1,
        "questions": {
            "spam": {"decide": "is it spam?"},
            "colour": {"choose": "which colour?", "options": ["red", "blue"]},
            "mood": {"score": "how happy?", "levels": ["low", "mid", "high"]},
        },
    }
)


@pytest.fixture
def engine(isolated_env, loopback):
    return cv._Engine(base_url=loopback.base, cache=False)


def test_one_mutable_dict_per_record_in_set_order(engine, loopback):
    loopback.script({"rules": [{"contains": "which colour?", "choice": "blue"}]})
    call = engine.annotate(cv._QuestionSet._from_json(SET), ["first", "second"], None, None, None)
    assert type(call) is cv.Call
    assert len(call.value) == 2
    for row in call.value:
        assert type(row) is dict
        assert list(row) == ["spam", "colour", "mood"]
        assert row["spam"] is True and row["colour"] == "blue" and type(row["mood"]) is float
    call.value[0]["spam"] = "changed"
    assert call.facts["records"] == 2 and call.facts["requests_sent"] >= 1
    assert loopback.count() == call.facts["requests_sent"]


def test_a_failed_question_reads_as_its_failure(engine, loopback):
    # A yes/no answer where a choice is asked: that question fails, the others answer.
    loopback.script({"rules": [{"contains": "which colour?", "answer": {"type": "noul", "noul": 0.5}}]})
    call = engine.annotate(cv._QuestionSet._from_json(SET), ["text"], None, None, None)
    (row,) = call.value
    assert row["colour"] == {"failed": {"kind": "backend", "cause": "wrong_kind"}}
    assert row["spam"] is True


def test_an_empty_list_sends_nothing(engine, loopback):
    call = engine.annotate(cv._QuestionSet._from_json(SET), [], 1, None, None)
    assert call.value == []
    assert loopback.count() == 0


def test_the_batch_reaches_the_call(engine, loopback):
    call = engine.annotate(cv._QuestionSet._from_json(SET), ["a", "b", "c"], 1, None, None)
    assert len(call.value) == 3
    assert loopback.count() == 3 == call.facts["requests_sent"]


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((["a"], 0, None, None), cv.UsageError, "batch is 'max' or a whole number of 1 or more"),
        (("a", None, None, None), cv.UsageError, "the records are a list of str, not one str"),
        ((["a", 3], None, None, None), cv.UsageError, "record 1 is not a str"),
        ((["a"], None, True, None), cv.UsageError, "`deadline_ms` is a whole number of milliseconds"),
        # The batch is read before the records.
        ((5, "x", None, None), cv.UsageError, "batch is 'max' or a whole number of 1 or more"),
    ],
)
def test_refusals_send_nothing(engine, loopback, arguments, error, message):
    with pytest.raises(error) as raised:
        engine.annotate(cv._QuestionSet._from_json(SET), *arguments)
    assert str(raised.value) == message
    assert loopback.count() == 0


def test_the_question_set_is_required(engine):
    with pytest.raises(TypeError, match="questions"):
        engine.annotate(cv.Question._from_json('{"decide":"q"}'), ["a"], None, None, None)
    with pytest.raises(TypeError):
        engine.annotate(cv._QuestionSet._from_json(SET), ["a"], None, None)


def test_the_signature_and_documentation():
    assert cv._Engine.annotate.__text_signature__ == "($self, questions, records, batch, deadline, token)"
    assert cv._Engine.annotate.__doc__ == "One dictionary per record, in the set's order."
