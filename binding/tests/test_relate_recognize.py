"""`_Engine.relate` and `_Engine.recognize` against the loopback backend, and the `_Relate` and
`_Recognize` specs they ask with."""

import json
import os

import pytest

import corvantis._corvantis as cv

WORKS_FOR = [("works_for", "person", "org", False)]
RELATE_DOC = "relate($self, ask, given, deadline, token)"
RECOGNIZE_DOC = "recognize($self, ask, evidence, deadline, token)"
# Every name question answered "no name here": nothing is found.
NOTHING_FOUND = {"rules": [{"contains": "Snippet: ", "choice": "OUT"}]}


@pytest.fixture
def engine(isolated_env, loopback):
    return cv._Engine(base_url=loopback.base, cache=False)


def relate_spec(relations=WORKS_FOR, threshold=None):
    return cv._Relate._build(relations, threshold)


# --- relate ------------------------------------------------------------------------------------

ENTITY_FORMS = [
    ("Ada", "person"),
    {"name": "Ada", "kind": "person"},
    {"text": "Ada", "kind": "person"},
    cv.Entity("Ada", "person"),
]


@pytest.mark.parametrize("ada", ENTITY_FORMS, ids=["tuple", "dict name", "dict text", "Entity"])
def test_relate_reads_every_entity_form_and_returns_edges(engine, loopback, ada):
    call = engine.relate(relate_spec(), [ada, ("Acme", "org")], None, None)
    assert type(call) is cv.Call
    (edge,) = call.value
    assert type(edge) is cv.Edge
    assert edge.relation == "works_for" and edge.either is False
    assert (edge.source.name, edge.source.kind) == ("Ada", "person")
    assert (edge.target.name, edge.target.kind) == ("Acme", "org")
    assert edge.probability == 0.75
    assert call.facts["requests_sent"] == loopback.count() >= 1


def test_relate_reads_a_recognized_entity(engine, loopback):
    loopback.script({"rules": [{"contains": "covers.", "choice": "person"},
                               {"contains": "Snippet: [[Ada]]", "choice": "SINGLE"},
                               {"contains": "Snippet: ", "choice": "OUT"}]})
    found = engine.recognize(cv._Recognize._build([("person", None)], [], None, None), "Ada", None, None).value
    assert repr(found) == "Recognized(entities=1, relations=None)"
    (name,) = found.entities
    assert (name.text, name.start, name.end, name.length, name.kind) == ("Ada", 0, 3, 3, "person")
    assert type(name.strength) is float
    loopback.clear()
    call = engine.relate(relate_spec(), [name, ("Acme", "org")], None, None)
    (edge,) = call.value
    assert (edge.source.name, edge.source.kind) == ("Ada", "person")


@pytest.mark.parametrize(
    "given, message",
    [
        ([["Ada", "person"]], "entity 0 is not a (name, kind) pair, a dict with name and kind, or an Entity"),
        ([{"name": None, "text": "Ada", "kind": "person"}],
         "entity 0 is not a (name, kind) pair, a dict with name and kind, or an Entity"),
        ([("  ", "person")], "a relation entity has a nonblank name and kind"),
        (5, "the entities are a list of (name, kind) pairs"),
    ],
)
def test_relate_refuses_unreadable_entities_before_sending(engine, loopback, given, message):
    with pytest.raises(cv.UsageError) as raised:
        engine.relate(relate_spec(), given, None, None)
    assert str(raised.value) == message
    assert loopback.count() == 0


def test_a_both_ways_rule_and_a_one_way_rule(engine, loopback):
    both = engine.relate(relate_spec([("knows", "person", "person", True)]), [("Ada", "person"), ("Bo", "person")],
                         None, None).value
    assert [edge.either for edge in both] == [True]
    one = engine.relate(relate_spec([("knows", "person", "person", False)]), [("Ada", "person"), ("Bo", "person")],
                        None, None).value
    assert all(edge.either is False for edge in one) and len(one) == 2


def test_relate_of_no_entity_sends_nothing(engine, loopback):
    call = engine.relate(relate_spec(), [], None, None)
    assert call.value == [] and loopback.count() == 0


def test_relate_arguments_are_typed(engine):
    with pytest.raises(TypeError, match="ask"):
        engine.relate(cv._Recognize._build([], [], None, None), [], None, None)
    with pytest.raises(TypeError):
        engine.relate(relate_spec(), [])


# --- recognize ---------------------------------------------------------------------------------

def test_recognize_without_rules_has_no_relations(engine, loopback):
    loopback.script(NOTHING_FOUND)
    call = engine.recognize(cv._Recognize._build([("person", None)], [], None, None), "Ada met Bo.", None, None)
    assert type(call.value) is cv.Recognized
    assert call.value.relations is None
    assert repr(call.value).endswith("relations=None)")


def test_recognize_with_rules_and_nothing_found_has_zero_relations(engine, loopback):
    loopback.script(NOTHING_FOUND)
    spec = cv._Recognize._build([("person", None)], [("knows", "person", "person", True)], None, None)
    call = engine.recognize(spec, "Ada met Bo.", None, None)
    assert call.value.relations == []
    assert repr(call.value) == "Recognized(entities=0, relations=0)"


@pytest.mark.parametrize(
    "evidence, message",
    [
        (5, "the evidence is a str"),
        (["a"], "the evidence is a str"),
        ("a\ud800", "the evidence holds a lone surrogate, which is not Unicode text"),
    ],
)
def test_recognize_reads_one_str(engine, loopback, evidence, message):
    with pytest.raises(cv.UsageError) as raised:
        engine.recognize(cv._Recognize._build([("person", None)], [], None, None), evidence, None, None)
    assert str(raised.value) == message
    assert loopback.count() == 0


def test_signatures():
    assert cv._Engine.relate.__text_signature__ == "($self, ask, given, deadline, token)"
    assert cv._Engine.recognize.__text_signature__ == "($self, ask, evidence, deadline, token)"
    assert cv._Engine.relate.__doc__ in (None, "")
    assert cv._Engine.recognize.__doc__ in (None, "")


# --- the specs ---------------------------------------------------------------------------------

def test_spec_classes_surface():
    assert cv._Recognize.__doc__ == "What `recognize` asks."
    assert cv._Relate.__doc__ == "What `relate` asks."
    assert cv._Recognize._build.__doc__ == "The keyword form: kinds with optional descriptions, rules, and the cuts."
    assert cv._Recognize._build.__text_signature__ == "(kinds, relations, threshold, relation_threshold)"
    assert cv._Relate._build.__text_signature__ == "(relations, threshold)"
    for cls in (cv._Recognize, cv._Relate):
        assert cls._load.__text_signature__ == "(path)"
        assert cls._from_json.__text_signature__ == "(text)"
        with pytest.raises(TypeError):
            cls()


def test_build_refuses_a_twenty_first_kind():
    kinds = [(f"kind {i}", None) for i in range(21)]
    cv._Recognize._build(kinds[:20], [], None, None)
    with pytest.raises(cv.UsageError) as raised:
        cv._Recognize._build(kinds, [], None, None)
    assert str(raised.value) == "recognize takes 0 to 20 distinct, nonblank kinds"


@pytest.mark.parametrize(
    "arguments, message",
    [
        (([("person", " ")], [], None, None), "a description is text, not white space"),
        (([("person", None), ("person", None)], [], None, None), "recognize takes 0 to 20 distinct, nonblank kinds"),
        (([], [("r", "a", "b", False), ("r", "a", "c", True)], None, None), "each relation has its own name"),
        (([], [(" ", "a", "b", False)], None, None), "a relation name is text with no control characters, not white space"),
    ],
)
def test_build_refusals_keep_the_public_message(arguments, message):
    with pytest.raises(cv.UsageError) as raised:
        cv._Recognize._build(*arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize("threshold", [0, 1.5, float("nan"), -0.1])
def test_build_refuses_a_cut_outside_the_unit(threshold):
    with pytest.raises(cv.UsageError):
        cv._Relate._build(WORKS_FOR, threshold)
    with pytest.raises(cv.UsageError):
        cv._Recognize._build([], [], None, threshold)


@pytest.mark.parametrize(
    "call, parameter",
    [
        (lambda: cv._Recognize._build("person", [], None, None), "kinds"),
        (lambda: cv._Recognize._build([("person",)], [], None, None), "kinds"),
        (lambda: cv._Recognize._build([("person", 3)], [], None, None), "kinds"),
        (lambda: cv._Recognize._build([], [("r", "a", "b")], None, None), "relations"),
        (lambda: cv._Recognize._build([], [("r", "a", "b", 1)], None, None), "relations"),
        (lambda: cv._Recognize._build([], [], "0.5", None), "threshold"),
        (lambda: cv._Recognize._build([], [], None, "0.5"), "relation_threshold"),
        (lambda: cv._Relate._build([["r", "a", "b", False]], None), "relations"),
        (lambda: cv._Relate._build(WORKS_FOR, "high"), "threshold"),
    ],
)
def test_build_arguments_of_the_wrong_shape_name_their_parameter(call, parameter):
    with pytest.raises(TypeError, match=parameter):
        call()


def test_from_json_and_load(tmp_path):
    text = json.dumps({"version": 1, "relate": {"relations": [{"name": "r", "source": "a", "target": "b"}]}})
    assert type(cv._Relate._from_json(text)) is cv._Relate
    path = tmp_path / "relate.json"
    path.write_text(text, encoding="utf-8")
    assert type(cv._Relate._load(path)) is cv._Relate
    assert type(cv._Relate._load(os.fspath(path))) is cv._Relate
    with pytest.raises(cv.UsageError):
        cv._Relate._from_json("{}")
    with pytest.raises(cv.LocalError):
        cv._Relate._load(tmp_path / "missing.json")
    with pytest.raises(cv.LocalError):
        cv._Recognize._load(tmp_path / "missing.json")
    recognize = json.dumps({"version": 1, "recognize": {"kinds": {"person": None}}})
    assert type(cv._Recognize._from_json(recognize)) is cv._Recognize


def test_the_controls_are_read_after_the_subject(engine, loopback):
    spec = relate_spec()
    # The entities are read first: their refusal wins over a bad deadline.
    with pytest.raises(cv.UsageError, match="entities are a list"):
        engine.relate(spec, 5, True, None)
    with pytest.raises(cv.UsageError, match="`deadline_ms` is a whole number of milliseconds"):
        engine.relate(spec, [("Ada", "person")], 1.5, None)
    with pytest.raises(cv.UsageError, match="the evidence is a str"):
        engine.recognize(cv._Recognize._build([], [], None, None), 5, True, None)
    token = cv.CancelToken()
    token.cancel()
    with pytest.raises(cv.Cancelled):
        engine.relate(spec, [("Ada", "person"), ("Acme", "org")], None, token)
    with pytest.raises(cv.Cancelled):
        engine.recognize(cv._Recognize._build([("person", None)], [], None, None), "Ada", -1, token)
    assert loopback.count() == 0
