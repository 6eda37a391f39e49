"""The frame and column calls end to end against the loopback backend: a Polars or pandas column
goes in and comes back answered row for row, null rows in place, with facts and events."""

import json
import threading

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import corvantis._corvantis as cv
from conftest import ARROWTEST, FOUR_KINDS_SET, needs_series_arrow

arrowtest = pytest.importorskip("_arrowtest")

SET = FOUR_KINDS_SET
ANSWERS = {
    "rules": [
        {"contains": "Is it urgent?", "where": "question", "noul": 0.9},
        {"contains": "Which team handles it?", "where": "question", "choice": "delivery"},
        {"contains": "How upset is the customer?", "where": "question", "score": 2},
    ]
}
ANSWER_COLUMNS = ["urgent", "team", "topics", "mood"]
ANSWER_TYPES = [pl.Boolean, pl.String, pl.List(pl.String), pl.Float64]


@pytest.fixture
def engine(isolated_env, loopback):
    arrowtest.releases()
    loopback.script(ANSWERS)
    return cv._Engine(base_url=loopback.base, cache=False)


def question_set(text=SET):
    return cv._QuestionSet._from_json(text)


def sent_texts(loopback):
    """Every request body the backend received, joined."""
    return "\n".join(request["body"] for request in loopback.requests())


class PolarsFrame:
    """`_arrowtest`'s frame stream posing as a Polars frame."""

    __module__ = "polars.dataframe.frame"

    def __init__(self, columns, batches):
        self.columns, self.batches = columns, batches

    def __arrow_c_stream__(self, requested_schema=None):
        return arrowtest.frame(self.columns, self.batches)


# --- _annotate_frame ---------------------------------------------------------------------------

TEXTS = ["sliced off: never asked", "Where is my parcel?", None, "Refund me now!", "Charged twice."]


def sliced_frame():
    whole = pl.DataFrame(
        {
            "id": [10, 11, 12, 13, 14],
            "queue": pl.Series(["a", "b", "a", "c", "b"], dtype=pl.Categorical),
            "body": TEXTS,
        }
    )
    return whole.slice(1, 4)


def test_annotate_frame_keeps_the_input_and_adds_one_column_per_question(engine, loopback):
    frame = sliced_frame()
    call = cv._annotate_frame(engine, question_set(), frame, "body", None, None, None)
    assert type(call) is cv.Call and type(call.value) is cv._Arrow
    out = pl.DataFrame(call.value)
    assert out.columns == ["id", "queue", "body", *ANSWER_COLUMNS, "failed"]
    assert out.dtypes[:3] == frame.dtypes
    assert out.dtypes[3:7] == ANSWER_TYPES
    assert out.select("id", "queue", "body").equals(frame)
    assert out["urgent"].to_list() == [True, None, True, True]
    assert out["team"].to_list() == ["delivery", None, "delivery", "delivery"]
    assert out["mood"][1] is None and all(type(v) is float for v in out["mood"].to_list()[::2])
    assert out["topics"][1] is None and isinstance(out["topics"][0].to_list(), list)
    assert out["failed"].to_list() == [None, None, None, None]
    # Only the present texts were sent; the row before the slice and the null row were not.
    sent = sent_texts(loopback)
    assert all(text in sent for text in TEXTS[1:] if text is not None)
    assert TEXTS[0] not in sent
    assert call.facts["records"] == 3 and call.facts["requests_sent"] == loopback.count() >= 1
    # The events name frame rows: the slice's rows 0, 2 and 3.
    assert {event["index"] for event in call.details} == {0, 2, 3}


def test_a_dropped_answer_marks_its_row_and_keeps_the_other_answers(engine, loopback):
    frame = pl.DataFrame({"body": ["first text", None, "second text"]})
    loopback.push({"drop": ["q2"]})
    call = cv._annotate_frame(engine, question_set(), frame, "body", 1, None, None)
    out = pl.DataFrame(call.value)
    failed = out["failed"].to_list()
    marked = [at for at, row in enumerate(failed) if row is not None]
    assert len(marked) == 1 and failed[1] is None
    (row,) = marked
    ((name, marker),) = [(k, v) for k, v in failed[row].items() if v is not None]
    assert marker == {"failed": {"kind": "backend", "cause": "missing_answer"}}
    assert out[name][row] is None
    assert all(out[other][row] is not None for other in ANSWER_COLUMNS if other != name)


def test_annotate_frame_over_two_batches(engine, loopback):
    frame = PolarsFrame([("key", "u"), ("body", "vu")], [[["k0", "k1"], ["one text", None]], [["k2"], ["two text"]]])
    call = cv._annotate_frame(engine, question_set(), frame, "body", None, None, None)
    out = pl.DataFrame(call.value)
    assert out["key"].to_list() == ["k0", "k1", "k2"]
    assert out["body"].to_list() == ["one text", None, "two text"]
    assert out["urgent"].to_list() == [True, None, True]
    assert {event["index"] for event in call.details} == {0, 2}


def test_frame_results_go_to_polars_and_pyarrow_once(engine):
    frame = pl.DataFrame({"body": ["a", None]})
    first = cv._annotate_frame(engine, question_set(), frame, "body", None, None, None).value
    assert pl.DataFrame(first).height == 2
    with pytest.raises(cv.UsageError) as raised:
        pl.DataFrame(first)
    assert "this Arrow result was already taken" in str(raised.value)
    second = cv._annotate_frame(engine, question_set(), frame, "body", None, None, None).value
    table = pa.table(second)
    assert table.column_names == ["body", *ANSWER_COLUMNS, "failed"]
    with pytest.raises(cv.UsageError, match="this Arrow result was already taken"):
        pa.table(second)


# --- _annotate_column ---------------------------------------------------------------------------

COLUMN = ["Where is my parcel?", None, "Refund me now!"]


def marked(as_list):
    """The column as the package marks it: a "str" Series through Arrow, or an object Series read as
    a list."""
    return cv._Pandas(pd.Series(COLUMN, dtype=object if as_list else "str"), as_list)


@pytest.mark.parametrize("as_list", [pytest.param(False, marks=needs_series_arrow), True],
                         ids=["through Arrow", "as a list"])
def test_annotate_column_gives_pandas_pairs_in_set_order(engine, loopback, as_list):
    call = cv._annotate_column(engine, question_set(), marked(as_list), None, None, None)
    assert list(call.value) == [*ANSWER_COLUMNS, "failed"]
    dtypes = {name: dtype for name, (_, dtype) in call.value.items()}
    assert dtypes == {"urgent": "boolean", "team": "string", "topics": "object", "mood": "Float64", "failed": "object"}
    built = {name: pd.Series(values, dtype=dtype) for name, (values, dtype) in call.value.items()}
    assert built["urgent"].tolist()[0] is True and built["urgent"].isna().tolist() == [False, True, False]
    assert built["team"].tolist()[::2] == ["delivery", "delivery"] and built["team"].isna()[1]
    assert built["topics"][1] is None and built["mood"].isna().tolist() == [False, True, False]
    assert call.value["failed"][0] == [None, None, None]
    assert call.facts["records"] == 2
    assert all(text in sent_texts(loopback) for text in COLUMN if text is not None)


@needs_series_arrow
def test_annotate_column_gives_the_same_value_either_way(engine):
    through = cv._annotate_column(engine, question_set(), marked(False), None, None, None).value
    listed = cv._annotate_column(engine, question_set(), marked(True), None, None, None).value
    assert through == listed


def test_a_question_named_failed_2_is_accepted(engine):
    named = json.dumps({"version": 1, "questions": {"failed_2": {"decide": "Is it urgent?"}}})
    call = cv._annotate_column(engine, question_set(named), pa.array(["a"]), None, None, None)
    assert list(call.value) == ["failed_2", "failed"]


# --- recognition --------------------------------------------------------------------------------

# "Ada met Bo." holds two names, "Cy left." one.
NAMES = {
    "rules": [
        {"contains": "[[Ada]]", "where": "question", "choice": "SINGLE"},
        {"contains": "[[Bo]]", "where": "question", "choice": "SINGLE"},
        {"contains": "[[Cy]]", "where": "question", "choice": "SINGLE"},
        {"contains": "Snippet: ", "where": "question", "choice": "OUT"},
    ]
}


def people():
    return cv._Recognize._build([("person", None)], [], None, None)


def test_recognize_frame_gives_the_names_table(engine, loopback):
    loopback.script(NAMES)
    frame = pl.DataFrame({"body": [None, "Ada met Bo.", "Cy left."]})
    call = cv._recognize_frame(engine, people(), frame, "body", None, None)
    table = pl.DataFrame(call.value)
    assert table["row"].to_list() == [2, 2, 3]
    assert table["text"].to_list() == ["Ada", "Bo", "Cy"]
    assert table.schema["row"] == pl.Int64 and table.schema["text"] == pl.String
    assert table.schema["strength"] == pl.Float64
    assert table.null_count().row(0) == (0,) * table.width


def test_recognize_column_gives_a_list_per_row(engine, loopback):
    loopback.script(NAMES)
    call = cv._recognize_column(engine, people(), pa.array([None, "Ada met Bo.", "nobody here"]), None, None)
    assert call.value[0] is None
    assert [name["text"] for name in call.value[1]] == ["Ada", "Bo"]
    assert list(call.value[1][0]) == ["text", "start", "end", "length", "kind", "strength"]
    assert call.value[1][0]["start"] == 0 and call.value[1][0]["kind"] == "person"
    assert call.value[2] == []


def test_recognize_frame_deadlines(engine, loopback):
    loopback.script(NAMES)
    frame = pl.DataFrame({"body": ["Cy left."]})
    assert pl.DataFrame(cv._recognize_frame(engine, people(), frame, "body", -1, None).value).height == 1
    with pytest.raises(cv.DeadlineError):
        cv._recognize_frame(engine, people(), frame, "body", 0, None)


# --- the column ask and many -------------------------------------------------------------------

DECIDE = '{"decide":"Is it urgent?"}'
CHOOSE = '{"choose":"Which team handles it?","options":["billing","delivery"]}'


def test_column_ask_and_many(engine, loopback):
    decide = cv.Question._from_json(DECIDE)
    choose = cv.Question._from_json(CHOOSE)
    out = engine.ask("decide", decide, pl.Series(["a", None, "b"]), None, None)
    assert type(out.value) is cv._Arrow
    series = pl.Series(out.value)
    assert series.name == "decide" and series.dtype == pl.Boolean and series.to_list() == [True, None, True]
    with pytest.raises(cv.UsageError, match="already taken"):
        pl.Series(out.value)

    assert engine.ask("choose", choose, pa.array(["a", None]), None, None).value == ["delivery", None]

    values, dtype = engine.ask("choose", choose, cv._Pandas(pd.Series(["a", None, "b"], dtype=object), True), None, None).value
    assert (values, dtype) == (["delivery", None, "delivery"], "string")

    many = engine.many("decide_many", decide, pl.Series(["a", None]), None, None, None, None)
    taken = pl.Series(many.value)
    assert taken.name == "decide" and taken.to_list() == [True, None]
    shared = engine.many("decide_many", decide, pa.array(["a", None]), None, "shared context", None, None)
    assert shared.value == [True, None]
    assert "shared context" in sent_texts(loopback)


def test_a_failed_row_of_a_choose_column_ends_the_call(engine, loopback):
    # One request holds both rows; its reply leaves out the first row's answer.
    loopback.push({"drop": ["q1"]})
    with pytest.raises(cv.BackendError) as raised:
        engine.ask("choose", cv.Question._from_json(CHOOSE), pl.Series(["a", None, "b"]), None, None)
    assert str(raised.value) == "a backend question failed in a batch"
    assert raised.value.facts["requests_sent"] >= 1
    assert isinstance(raised.value.details, tuple)


URGENT = json.dumps({"version": 1, "questions": {"urgent": {"decide": "Is it urgent?"}}})


@pytest.mark.parametrize(
    "call",
    [
        lambda engine, texts: pl.DataFrame(
            cv._annotate_frame(engine, question_set(URGENT), pl.DataFrame({"body": texts}), "body", 1, None, None).value
        )["urgent"].to_list(),
        lambda engine, texts: cv._annotate_column(
            engine, question_set(URGENT), cv._Pandas(pd.Series(texts, dtype=object), True), 1, None, None
        ).value["urgent"][0],
        lambda engine, texts: pl.Series(
            engine.many("decide_many", cv.Question._from_json(DECIDE), pl.Series(texts), 1, None, None, None).value
        ).to_list(),
        lambda engine, texts: engine.ask("decide", cv.Question._from_json(DECIDE), pa.array(texts), None, None,
                                         batch=1).value,
    ],
    ids=["annotate frame", "annotate column", "column many", "column ask"],
)
def test_one_row_per_request_still_sends_side_by_side(engine, loopback, call):
    # Each request is held until three are in hand at once; one request at a time would wait
    # out every hold and never have two.
    loopback.script({**ANSWERS, "default": {"gather": 3}})
    texts = [f"text {n}" for n in range(5)] + [None]
    assert call(engine, texts) == [True] * 5 + [None]
    assert loopback.count() == 5
    assert loopback.busiest() >= 3


# --- control ------------------------------------------------------------------------------------

def test_a_token_set_mid_call_cancels_it(engine, loopback):
    loopback.script({"default": {"delay_ms": 1500}})
    token = cv.CancelToken()
    threading.Timer(0.3, token.cancel).start()
    with pytest.raises(cv.Cancelled) as raised:
        cv._annotate_frame(engine, question_set(), pl.DataFrame({"body": ["a"]}), "body", None, None, token)
    assert str(raised.value) == "the call was cancelled"
    end = raised.value.completion.result(timeout=30)
    assert (end.outcome, end.kind) == ("failed", "cancelled")


def test_ctrl_c_cancels_a_frame_call(run_python, loopback, isolated_env):
    loopback.script({"default": {"delay_ms": 3000}})
    done = run_python(
        f"""
        import json, os, signal, threading, time, urllib.request
        import polars as pl
        import corvantis._corvantis as cv
        engine = cv._Engine(base_url={loopback.base!r}, cache=False)
        questions = cv._QuestionSet._from_json({SET!r})

        def interrupt_once_sent():
            # Ctrl-C once the backend holds the request, so the call is surely waiting.
            while True:
                with urllib.request.urlopen({loopback.base!r} + "/_loopback/count") as reply:
                    if json.loads(reply.read())["count"] > 0:
                        break
                time.sleep(0.02)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt_once_sent, daemon=True).start()
        try:
            cv._annotate_frame(engine, questions, pl.DataFrame({{"body": ["a"]}}), "body", None, None, None)
        except cv.Cancelled as stopped:
            assert isinstance(stopped, KeyboardInterrupt)
            print("cancelled:", stopped)
        """,
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("cancelled: the call was interrupted")


# --- releases -----------------------------------------------------------------------------------

def released():
    return arrowtest.releases()


def test_a_frame_import_is_released_once_after_the_consumer_released_the_output(engine):
    frame = PolarsFrame([("body", "u")], [[["a", None]], [["b"]]])
    value = cv._annotate_frame(engine, question_set(), frame, "body", None, None, None).value
    # The output's kept column aliases the import, so nothing is released yet.
    assert released() == []
    out = pl.DataFrame(value)
    del value
    assert out["body"].to_list() == ["a", None, "b"]
    assert released() == []
    del out
    labels = [label for label, _, _ in released()]
    assert len(labels) == len(set(labels)) and {"batch 0", "batch 1", "stream"} <= set(labels)
    assert released() == []


def test_a_frame_import_of_a_refused_call_is_released_on_the_call_thread_without_the_gil(engine, loopback):
    frame = PolarsFrame([("body", "u")], [[["a"]]])
    with pytest.raises(cv.UsageError):
        cv._annotate_frame(engine, question_set(SET.replace('"urgent"', '"failed"')), frame, "body", None, None, None)
    rows = released()
    assert rows and all(thread != threading.get_ident() and not gil for _, thread, gil in rows)
    assert loopback.count() == 0


def test_a_frame_import_is_still_released_after_the_exit_gate(run_python, isolated_env, loopback):
    done = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(ARROWTEST)!r})
        import _arrowtest
        import polars as pl
        import corvantis._corvantis as cv

        class Frame:
            __module__ = "polars.dataframe.frame"
            def __arrow_c_stream__(self, requested_schema=None):
                return _arrowtest.frame([("body", "u")], [[["a"]]])

        engine = cv._Engine(base_url={loopback.base!r}, cache=False)
        value = cv._annotate_frame(engine, cv._QuestionSet._from_json({SET!r}), Frame(), "body", None, None, None).value
        cv._exit_gate()
        out = pl.DataFrame(value)
        del value, out
        print(sorted(label for label, _, _ in _arrowtest.releases()))
        """,
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert "'stream'" in done.stdout and "'batch 0'" in done.stdout


def test_a_column_import_is_released_through_the_gate_before_the_call_returns(engine):
    class Column:
        def __arrow_c_array__(self, requested_schema=None):
            return arrowtest.column("u", ["a", None, "b"])

    call = cv._annotate_column(engine, question_set(), Column(), None, None, None)
    rows = released()
    assert [label for label, _, _ in rows] and all(gil for _, _, gil in rows)
    assert len(call.value["urgent"][0]) == 3
