"""The `_Arrow` class as Python sees it. Its instances come only from the system; the embedded
harness takes them with pyarrow and Polars."""

import pytest

import corvantis._corvantis as cv


def test_the_class_surface():
    assert cv._Arrow.__doc__ == (
        "An answer column or a frame. `pl.Series(value)` or `pl.DataFrame(value)`\n"
        "takes it once, through the Arrow PyCapsule interface."
    )
    assert cv._Arrow.__module__ == "corvantis._corvantis"
    assert cv._Arrow.__arrow_c_array__.__text_signature__ == "($self, requested_schema=None)"
    assert cv._Arrow.__arrow_c_stream__.__text_signature__ == "($self, requested_schema=None)"
    assert "_Arrow" in cv.__all__


def test_python_cannot_make_one():
    with pytest.raises(TypeError):
        cv._Arrow()
    with pytest.raises(TypeError):
        cv._Arrow.__arrow_c_stream__(object())
