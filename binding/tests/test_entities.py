"""The entity, edge and recognition result classes as Python sees them."""

import pytest

import corvantis._corvantis as cv


def test_class_docstrings():
    assert cv.Entity.__doc__ == "A name and its kind, as `relate` reads and returns them."
    assert cv.Entity.__text_signature__ == "(name, kind)"
    assert cv.Edge.__doc__ == "One relation between two entities and its probability."
    assert cv.RecognizedEntity.__doc__ == (
        "One name `recognize` found: its text, where it sits counted in Python\n"
        "string positions, its length in the same unit, its kind, and its strength."
    )
    assert cv.Relation.__doc__ == "One relation between two recognized names and its probability."
    assert cv.Recognized.__doc__ == "What `recognize` found: the names, and the relations when rules were given."
    assert cv.Edge.either.__doc__ == "The edge holds both ways; its ends are in input order."
    assert cv.Relation.either.__doc__ == "The relation holds both ways; its ends are in the order found."
    for cls in (cv.Entity, cv.Edge, cv.RecognizedEntity, cv.Relation, cv.Recognized):
        assert cls.__module__ == "corvantis._corvantis"


@pytest.mark.parametrize("cls", [cv.Edge, cv.RecognizedEntity, cv.Relation, cv.Recognized])
def test_the_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_an_entity_is_a_plain_object_by_identity():
    entity = cv.Entity(kind="person", name="\u00e9")
    assert (entity.name, entity.kind) == ("\u00e9", "person")
    assert repr(entity) == "Entity(name=<2 bytes withheld>, kind=<6 bytes withheld>)"
    assert entity == entity and entity != cv.Entity("\u00e9", "person")
    assert hash(entity) == hash(entity)
    with pytest.raises(AttributeError):
        entity.name = "other"
    with pytest.raises(TypeError, match="name"):
        cv.Entity(None, "person")
