"""The frame and column functions as registered: their text signatures and docstrings, and those
of `_Arrow`, `_Pandas` and `_exit_gate`, byte for byte; every parameter positional or keyword
and required."""

import inspect

import pytest

import corvantis._corvantis as cv

# name, text signature, docstring proper
SURFACE = [
    (
        "_annotate_frame",
        "(engine, questions, records, on, batch_value, deadline, token)",
        "`annotate(set, frame, on=)`: the frame with one new column per question.",
    ),
    (
        "_recognize_frame",
        "(engine, ask, records, on, deadline, token)",
        "`recognize(frame, on=)`: one row per name, over `each_named`.",
    ),
    (
        "_annotate_column",
        "(engine, questions, series, batch_value, deadline, token)",
        "`annotate(set, df, on=)` over a pandas frame's marked `on` column: each\n"
        "question's name to its values and dtype name, in set order (ticket 0122).",
    ),
    (
        "_recognize_column",
        "(engine, ask, series, deadline, token)",
        "`recognize(df, on=)` over a pandas frame's `on` column: one list of\n"
        "names per row, each a `dict` of 0106's fields but `row` (ticket 0122).",
    ),
    ("_exit_gate", "()", "The `atexit` hook: close the gate, and wait for releases under way."),
    (
        "_Pandas",
        "(value, list)",
        "A pandas Series the package marked for the door (a holder) or the list reader.",
    ),
    (
        "_Arrow",
        None,
        "An answer column or a frame. `pl.Series(value)` or `pl.DataFrame(value)`\n"
        "takes it once, through the Arrow PyCapsule interface.",
    ),
]


@pytest.mark.parametrize("name, signature, doc", SURFACE, ids=[row[0] for row in SURFACE])
def test_signatures_and_docstrings(name, signature, doc):
    registered = getattr(cv, name)
    assert registered.__text_signature__ == signature
    assert registered.__doc__ == doc
    if signature is not None and not isinstance(registered, type):
        assert registered.__module__ == "corvantis._corvantis"
        assert registered.__self__ is cv


@pytest.mark.parametrize("name", ["_annotate_frame", "_recognize_frame", "_annotate_column", "_recognize_column"])
def test_every_parameter_is_positional_or_keyword_and_required(name):
    parameters = inspect.signature(getattr(cv, name)).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert all(p.default is inspect.Parameter.empty for p in parameters)
    with pytest.raises(TypeError):
        getattr(cv, name)()
