import types

import pytest

import corvantis._corvantis as module


def test_a_new_tally_has_counts_of_zero_and_nothing_else():
    facts = module.Tally().facts
    assert type(facts) is types.MappingProxyType
    assert list(facts.items()) == [("cache_answers", 0), ("records", 0), ("requests_sent", 0), ("seconds", 0.0)]
    assert [type(value) for value in facts.values()] == [int, int, int, float]
    with pytest.raises(TypeError):
        facts["records"] = 1


def test_each_read_of_the_facts_is_a_new_mapping():
    tally = module.Tally()
    first, second = tally.facts, tally.facts
    assert first is not second
    assert first == second


@pytest.mark.parametrize(
    "make",
    [lambda: module.Tally(1), lambda: module.Tally(None), lambda: module.Tally(facts=1), lambda: module.Tally(*(), **{"x": 0})],
)
def test_tally_takes_no_argument(make):
    with pytest.raises(TypeError):
        make()


def test_tally_is_read_only():
    tally = module.Tally()
    with pytest.raises(AttributeError):
        tally.facts = {}
    with pytest.raises(AttributeError):
        tally.other = 1


def test_class_docstrings_and_text_signatures():
    tally, call = module.Tally, module.Call
    assert tally.__module__ == "corvantis._corvantis" and call.__module__ == "corvantis._corvantis"
    assert tally.__text_signature__ == "()"
    assert not tally.__doc__  # the signature alone: the docstring proper is empty
    assert call.__doc__ is None
    assert call._with_value.__text_signature__ == "($self, value)"
    assert call._with_probability.__text_signature__ == "($self, probability)"
    assert call._with_value.__doc__ is None and call._with_probability.__doc__ is None
    for name in ("value", "probability", "facts", "details"):
        assert vars(call)[name].__doc__ is None


def test_call_has_no_constructor():
    with pytest.raises(TypeError):
        module.Call()
