"""`_Engine.plan` over a column: pyarrow, Polars and pandas values are read through their Arrow
export, only the present rows are planned, and nothing is sent."""

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import corvantis._corvantis as cv

ROWS = ["first row", None, "second row, a little longer than twelve bytes", None, "þriðja"]
PRESENT = [row for row in ROWS if row is not None]


def question():
    return cv.Question._from_json('{"decide":"Is it spam?"}')


@pytest.fixture
def engine(isolated_env, loopback):
    return cv._Engine(base_url=loopback.base, cache=False)


COLUMNS = {
    "polars": lambda: pl.Series(ROWS),
    "pyarrow": lambda: pa.array(ROWS),
    "pyarrow chunked": lambda: pa.chunked_array([ROWS[:2], ROWS[2:]]),
    "pandas through Arrow": lambda: cv._Pandas(pd.Series(ROWS, dtype="str"), False),
    "pandas as a list": lambda: cv._Pandas(pd.Series(ROWS, dtype=object), True),
}


@pytest.mark.parametrize("name", COLUMNS)
def test_plan_over_a_column_plans_its_present_rows(engine, loopback, name):
    planned = engine.plan(question(), COLUMNS[name](), None, None)
    assert planned["records"] == len(PRESENT)
    assert planned == engine.plan(question(), PRESENT, None, None)
    assert loopback.count() == 0


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: pl.Series(["a", "b"], dtype=pl.Categorical),
         "a dictionary-encoded column is not read; cast it to text first"),
        (lambda: pd.Series([1.5, 2.5]), "the column's Arrow format is 'g', not text"),
        (lambda: pa.array([{"a": "x"}]), 'a data frame is not a column; pass df["name"], or annotate with on='),
        (lambda: pa.array([["a"]]), "a nested column is not a column of text"),
    ],
)
def test_plan_refuses_a_column_that_is_not_text(engine, loopback, make, message):
    with pytest.raises(cv.UsageError) as raised:
        engine.plan(question(), make(), None, None)
    assert str(raised.value) == message
    assert raised.value.kind == "usage" and raised.value.retryable is False
    assert loopback.count() == 0


def test_a_column_is_imported_before_the_settings_are_read(engine):
    class Failing:
        def __arrow_c_array__(self, requested_schema=None):
            raise ValueError("no export")

    with pytest.raises(ValueError, match="no export"):
        engine.plan(question(), Failing(), 0, None)
    with pytest.raises(cv.UsageError, match="not text"):
        engine.plan(question(), pa.array([1]), None, None)
