"""`_Engine.plan` over a column: pyarrow, Polars and pandas values are read through their Arrow
export, only the present rows are planned, and nothing is sent."""

import struct

import nanoarrow as na
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import corvantis._corvantis as cv
from conftest import needs_series_arrow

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


@pytest.mark.parametrize(
    "name", [pytest.param(name, marks=needs_series_arrow) if name == "pandas through Arrow" else name for name in COLUMNS]
)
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
        pytest.param(lambda: pd.Series([1.5, 2.5]), "the column's Arrow format is 'g', not text",
                     marks=needs_series_arrow),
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


# Arrays built buffer by buffer with nanoarrow: odd but valid layouts read as their rows, and
# malformed ones are refused with their message. Each buffer is a Python bytes object.
def offsets(*values, large=False):
    return struct.pack("<%d%s" % (len(values), "q" if large else "i"), *values)


def view(data, index=0, offset=0, length=None):
    length = len(data) if length is None else length
    if 0 <= length <= 12:
        return struct.pack("<i", length) + data.ljust(12, b"\0")
    return struct.pack("<i4sii", length, data[:4], index, offset)


LONG = b"a row well over twelve bytes"
SECOND = "\u03b4\u03ad\u03bb\u03c4\u03b1, a second long row".encode()

NANOARROW_COLUMNS = {
    "offsets not starting at 0": lambda: na.c_array_from_buffers(
        na.string(), 3, [None, offsets(3, 4, 5, 7), b"xxxabcdefg"]),
    "sliced, with a null": lambda: na.c_array_from_buffers(
        na.string(), 3, [bytes([0b1011]), offsets(0, 1, 2, 4, 7), b"abcdefg"], offset=1),
    "large offsets and nulls": lambda: na.c_array_from_buffers(
        na.large_string(), 3, [bytes([0b101]), offsets(0, 2, 2, 5, large=True), b"ab\xc3\xa9c"]),
    # nanoarrow 0.9.0 does not keep the data buffers of a view array it is given: views are
    # built by pyarrow, which takes them as they are.
    "string views over two data buffers": lambda: views(
        4, view(b"short") + view(b"") + view(LONG, 0, 0) + view(SECOND, 1, 3), [LONG, b"xyz" + SECOND],
        validity=bytes([0b1101])),
}


def views(length, table, data, validity=None):
    buffers = [validity, table, *data]
    return pa.Array.from_buffers(pa.string_view(), length, [None if b is None else pa.py_buffer(b) for b in buffers])


@pytest.mark.parametrize("name", NANOARROW_COLUMNS)
def test_plan_reads_arrays_built_buffer_by_buffer(engine, loopback, name):
    column = NANOARROW_COLUMNS[name]()
    rows = [row for row in (column.to_pylist() if isinstance(column, pa.Array) else na.Array(column).to_pylist())
            if row is not None]
    assert engine.plan(question(), column, None, None) == engine.plan(question(), rows, None, None)
    assert loopback.count() == 0


def malformed(schema, length, buffers, **options):
    return lambda: na.c_array_from_buffers(schema, length, buffers, validation_level="none", **options)


@pytest.mark.parametrize(
    "make, message",
    [
        (malformed(na.string(), 2, [None, offsets(0, 1, 0x40000001), b"ab"]),
         "the column's offsets name more bytes than a text column carries"),
        (malformed(na.string(), 2, [None, offsets(0, 2, 1), b"ab"]), "the column's offsets are reversed or negative"),
        (malformed(na.string(), 1, [None, offsets(-1, 1), b"ab"]), "the column's offsets are reversed or negative"),
        (malformed(na.string(), 2, [None, offsets(0, 1, 2), b"a\xff"]), "the column's buffer is not valid UTF-8"),
        (malformed(na.string(), 2, [None, offsets(0, 1, 2), b"\xc3\xa9"]), "the column's buffer is not valid UTF-8"),
        (malformed(na.large_string(), 1, [None, offsets(0, 2, large=True), b"\xed\xa0"]),
         "the column's buffer is not valid UTF-8"),
        (lambda: views(1, view(LONG, 1, 0), [LONG]), "a string view points past its data buffers"),
        (lambda: views(1, view(LONG, 0, 0, length=-1), [LONG]), "a row names a size no text column carries"),
        (lambda: views(1, view(LONG, 0, 10), [LONG]), "a string view reaches past the length its data buffer declares"),
        (lambda: views(2, view(LONG[:13] + b"\xc3") + view(b"\xa9" + LONG[:13], 0, 14), [LONG[:13] + b"\xc3\xa9" + LONG[:13]]),
         "the column's buffer is not valid UTF-8"),
    ],
)
def test_plan_refuses_a_malformed_array_built_buffer_by_buffer(engine, loopback, make, message):
    with pytest.raises(cv.UsageError) as raised:
        engine.plan(question(), make(), None, None)
    assert str(raised.value) == message
    assert loopback.count() == 0
