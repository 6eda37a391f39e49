"""What the frame and column calls refuse, and that the backend hears nothing of a refused call."""

import json

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import corvantis._corvantis as cv

DECIDE = '{"decide":"Is it about billing?"}'
CHOOSE = '{"choose":"Which team?","options":["red","blue"]}'
CHOOSE_WITH_MODEL = '{"choose":"Which team?","options":["red","blue"],"model":"other-model"}'
CHOOSE_WITH_PROFILE = '{"choose":"Which team?","options":["red","blue"],"profile":"fast"}'


def question_set(*names):
    return cv._QuestionSet._from_json(
        json.dumps({"version": 1, "questions": {name: {"decide": f"is it {name}?"} for name in names}})
    )


@pytest.fixture
def engine(isolated_env, loopback):
    return cv._Engine(base_url=loopback.base, cache=False)


def rules():
    return cv._Recognize._build([("person", None)], [], None, None)


class Unreadable:
    """A column whose export fails: any call that touches it raises RuntimeError."""

    def __arrow_c_stream__(self, requested_schema=None):
        raise RuntimeError("the column was read")


def frame():
    return pl.DataFrame({"id": [1, 2], "text": ["a", "b"]})


class ArrowlessSeries:
    """A pandas Series of a version without the Arrow PyCapsule methods (pandas 2.3 and earlier)."""

    __module__ = "pandas.core.series"


ArrowlessSeries.__name__ = "Series"


class Swapped:
    """A column whose two capsules come back in the wrong order."""

    def __arrow_c_array__(self, requested_schema=None):
        schema, array = pa.array(["a"]).__arrow_c_array__()
        return array, schema


class StreamOfAnArray:
    """A column whose stream method returns an array's capsule."""

    def __arrow_c_stream__(self, requested_schema=None):
        return pa.array(["a"]).__arrow_c_array__()[1]


def argument_rows(engine):
    """(call, parameter named in the TypeError)."""
    qs = question_set("ok")
    column = pa.array(["a"])
    return [
        (lambda: cv._annotate_frame(object(), qs, frame(), "text", None, None, None), "engine"),
        (lambda: cv._annotate_frame(engine, rules(), frame(), "text", None, None, None), "questions"),
        (lambda: cv._annotate_frame(engine, qs, frame(), 3, None, None, None), "on"),
        (lambda: cv._annotate_frame(engine, qs, frame(), "text", None, None, "token"), "token"),
        (lambda: cv._recognize_frame(engine, qs, frame(), "text", None, None), "ask"),
        (lambda: cv._recognize_frame(engine, rules(), frame(), b"text", None, None), "on"),
        (lambda: cv._recognize_frame(engine, rules(), frame(), "text", None, 1), "token"),
        (lambda: cv._annotate_column(None, qs, column, None, None, None), "engine"),
        (lambda: cv._annotate_column(engine, "qs", column, None, None, None), "questions"),
        (lambda: cv._annotate_column(engine, qs, column, None, None, object()), "token"),
        (lambda: cv._recognize_column(engine, qs, column, None, None), "ask"),
        (lambda: cv._recognize_column(engine, rules(), column, None, False), "token"),
    ]


def test_arguments_of_the_wrong_type_name_their_parameter(engine, loopback):
    for call, parameter in argument_rows(engine):
        with pytest.raises(TypeError) as raised:
            call()
        assert f"argument '{parameter}' must be" in str(raised.value), parameter
        assert not isinstance(raised.value, cv.CorvantisError)
    assert loopback.count() == 0


NOT_POLARS = {
    "pandas DataFrame": lambda: pd.DataFrame({"text": ["a"]}),
    "list": lambda: ["a", "b"],
    "pyarrow table": lambda: pa.table({"text": ["a"]}),
}


@pytest.mark.parametrize("name", NOT_POLARS)
def test_the_frame_calls_take_only_a_polars_frame(engine, loopback, name):
    with pytest.raises(cv.UsageError) as raised:
        cv._annotate_frame(engine, question_set("ok"), NOT_POLARS[name](), "text", None, None, None)
    assert str(raised.value) == "annotate with on= takes a Polars or pandas DataFrame; a list of str takes no on="
    with pytest.raises(cv.UsageError) as raised:
        cv._recognize_frame(engine, rules(), NOT_POLARS[name](), "text", None, None)
    assert str(raised.value) == "recognize with on= takes a Polars or pandas DataFrame; a list of str takes no on="
    assert loopback.count() == 0


def refusal_rows(engine):
    """(call, class, message) of refusals made before any request."""
    qs = question_set("ok")
    column = pl.Series(["a", None, "b"])
    return [
        # The reserved name: on the Python thread, before the column is read.
        (lambda: cv._annotate_column(engine, question_set("ok", "failed"), Unreadable(), None, None, None),
         cv.UsageError, "the question name failed is reserved for frame failures"),
        (lambda: cv._annotate_column(engine, question_set("failed"), cv._Pandas(pd.Series(["a"]), True), None, None,
                                     None),
         cv.UsageError, "the question name failed is reserved for frame failures"),
        # A column the Arrow door cannot read: the module's refusal says what it takes.
        (lambda: cv._annotate_column(engine, qs, cv._Pandas(ArrowlessSeries(), False), None, None, None),
         cv.UsageError, "a column must offer the Arrow PyCapsule interface (__arrow_c_stream__ or __arrow_c_array__), "
                        "and an object of type 'Series' offers neither"),
        (lambda: cv._annotate_column(engine, qs, Swapped(), None, None, None),
         cv.UsageError, "the first capsule __arrow_c_array__() returned must be named 'arrow_schema'"),
        (lambda: cv._annotate_column(engine, qs, StreamOfAnArray(), None, None, None),
         cv.UsageError, "the capsule __arrow_c_stream__() returned must be named 'arrow_array_stream'"),
        # An input column named like a question, or like the failure column.
        (lambda: cv._annotate_frame(engine, question_set("id"), frame(), "text", None, None, None),
         cv.UsageError, "the frame already has a column named 'id'; rename it first"),
        (lambda: cv._annotate_frame(engine, qs, pl.DataFrame({"text": ["a"], "failed": [1]}), "text", None, None, None),
         cv.UsageError, "the frame already has a column named 'failed'; rename it first"),
        # A missing on= column.
        (lambda: cv._annotate_frame(engine, qs, frame(), "body", None, None, None),
         cv.UsageError, "the frame has no column named 'body'"),
        (lambda: cv._recognize_frame(engine, rules(), frame(), "body", None, None),
         cv.UsageError, "the frame has no column named 'body'"),
        # The batch and the deadline.
        (lambda: cv._annotate_frame(engine, qs, frame(), "text", 0, None, None),
         cv.UsageError, "batch is 'max' or a whole number of 1 or more"),
        (lambda: cv._annotate_column(engine, qs, column, "most", None, None),
         cv.UsageError, "batch is 'max' or a whole number of 1 or more"),
        (lambda: cv._annotate_column(engine, qs, column, True, None, None),
         cv.UsageError, "batch is 'max' or a whole number of 1 or more"),
        (lambda: cv._annotate_frame(engine, qs, frame(), "text", None, 1.5, None),
         cv.UsageError, "`deadline_ms` is a whole number of milliseconds"),
        (lambda: cv._recognize_frame(engine, rules(), frame(), "text", True, None),
         cv.UsageError, "`deadline_ms` is a whole number of milliseconds"),
        (lambda: cv._recognize_column(engine, rules(), column, "5", None),
         cv.UsageError, "`deadline_ms` is a whole number of milliseconds"),
        # The column ask and many.
        (lambda: engine.ask("details", cv.Question._from_json(DECIDE), column, None, None),
         cv.UsageError, "details reads one str, not a column"),
        (lambda: engine.ask("choose", cv.Question._from_json(CHOOSE), column, None, None, None, "shared"),
         cv.UsageError, "this column call does not take a shared context"),
        (lambda: engine.ask("decide", cv.Question._from_json(DECIDE), column, None, None, 0),
         cv.UsageError, "batch is 'max' or a whole number of 1 or more"),
        # A set member names no model or profile: the one-question set of a column ask refuses them.
        (lambda: engine.ask("choose", cv.Question._from_json(CHOOSE_WITH_MODEL), column, None, None),
         cv.UsageError, "a question set member takes no model; the engine names it"),
        (lambda: engine.ask("choose", cv.Question._from_json(CHOOSE_WITH_PROFILE), column, None, None),
         cv.UsageError, "a question set member takes no profile; name it on the set"),
    ]


def test_refusals_send_nothing(engine, loopback):
    for call, error, message in refusal_rows(engine):
        with pytest.raises(error) as raised:
            call()
        assert type(raised.value) is error, message
        assert str(raised.value) == message
        assert raised.value.kind == "usage" and raised.value.retryable is False
    assert loopback.count() == 0


def test_a_reserved_name_in_a_frame_call_is_refused_on_the_call_thread(engine, loopback):
    with pytest.raises(cv.UsageError) as raised:
        cv._annotate_frame(engine, question_set("ok", "failed"), frame(), "text", None, None, None)
    assert str(raised.value) == "the question name failed is reserved for frame failures"
    facts = raised.value.facts
    assert facts["requests_sent"] == 0 and facts["records"] == 0
    assert facts["seconds"] > 0
    assert loopback.count() == 0
