import json

import pytest

import corvantis._corvantis as cv

Question = cv.Question
QuestionSet = cv._QuestionSet

DECIDE = '{"decide":"Is it spam?","threshold":0.3}'
BANDED = '{"decide":"Is it spam?","threshold":"0.2:0.8"}'
CHOOSE = '{"choose":"Which colour?","options":["red","blue"]}'
TAG = '{"tag":"Which topics?","labels":["a","b"]}'
SCORE = '{"score":"How good?","levels":["low","mid","high"]}'
SET = '{"version":1,"questions":{"spam":{"decide":"is it spam?"},"colour":{"choose":"which?","options":["a","b"]},"mood":{"score":"how?","levels":["x","y"]}}}'


@pytest.mark.parametrize(
    "made, kind",
    [
        (lambda: Question._from_json(DECIDE), "decide"),
        (lambda: Question._from_json(BANDED), "decide"),
        (lambda: Question._from_json(CHOOSE), "choose"),
        (lambda: Question._from_json(TAG), "tag"),
        (lambda: Question._from_json(SCORE), "score"),
        (lambda: Question._ordering("find", "Which one is late?"), "find"),
        (lambda: Question._ordering("rank", "Most urgent first"), "rank"),
        (lambda: Question._ordering("sort", "Any other verb ranks"), "rank"),
        (lambda: Question._ordering("find", "w")._offering_none(), "find"),
        (lambda: Question._ordering("find", "w")._offering_none()._offering_none(), "find"),
    ],
)
def test_every_way_of_making_a_question_names_its_kind(made, kind):
    question = made()
    assert question.kind == kind
    assert repr(question) == f"Question(kind='{kind}')"
    assert type(question) is Question


def test_the_source_form_is_the_json_a_question_was_read_from(tmp_path):
    written = '{ "choose" : "Which colour?", "options" : ["red", "blue"] }'
    assert Question._from_json(written)._json() == written
    path = tmp_path / "q.json"
    path.write_text(written, encoding="utf-8")
    assert Question._load(path)._json() == written
    made, *_ = Question._settings("tag", "Which topics?", '{"labels":["a","b"]}')
    assert json.loads(made._json()) == {"tag": "Which topics?", "labels": ["a", "b"]}
    assert made == Question._from_json(made._json())
    for sourceless in (Question._ordering("rank", "r"), Question._ordering("find", "f")._offering_none()):
        with pytest.raises(cv.UsageError, match="^this question has no judge source form$"):
            sourceless._json()


def test_load_takes_every_path_form_and_refuses_bad_files(tmp_path):
    path = tmp_path / "q.json"
    path.write_text(DECIDE, encoding="utf-8")
    for given in (path, str(path), bytes(path)):
        assert Question._load(given) == Question._from_json(DECIDE)
    assert Question._load(path=str(path)).kind == "decide"
    with pytest.raises(ValueError):
        Question._load(str(path) + "\0")
    with pytest.raises(TypeError, match="path"):
        Question._load(5)

    cases = [
        (b" " * 1_048_577, "the question file is too large"),
        (b'{"decide":"caf\xe9"}', "the question file could not be read"),
    ]
    for content, message in cases:
        path.write_bytes(content)
        with pytest.raises(cv.LocalError, match=f"^{message}$") as raised:
            Question._load(path)
        assert raised.value.kind == "local" and raised.value.retryable is False
    with pytest.raises(cv.LocalError, match="^the question file could not be read$"):
        Question._load(tmp_path / "missing.json")
    with pytest.raises(cv.LocalError, match="^the question file could not be read$"):
        Question._load(tmp_path)
    # A file of exactly the limit is read (and then refused as a question, not as a file).
    path.write_bytes(b" " * 1_048_576)
    with pytest.raises(cv.LocalError) as raised:
        Question._load(path)
    assert str(raised.value).startswith("the question file is not valid JSON")


@pytest.mark.parametrize("broken", ['{"decide":"  "}', '{"decide":"x","threshold":2}', "[1]", "{", '{"choose":"x"}'])
def test_a_broken_rule_is_local_in_a_file_and_usage_in_text(tmp_path, broken):
    with pytest.raises(cv.UsageError) as from_text:
        Question._from_json(broken)
    path = tmp_path / "q.json"
    path.write_text(broken, encoding="utf-8")
    with pytest.raises(cv.LocalError) as from_file:
        Question._load(path)
    assert str(from_file.value) == str(from_text.value) != ""


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Question._from_json(BANDED)._offering_none(), cv.UsageError, "only a find question offers none"),
        (lambda: Question._from_json(DECIDE)._offering_none(), cv.UsageError, "only a find question offers none"),
        (lambda: Question._ordering("rank", "r")._offering_none(), cv.UsageError, "only a find question offers none"),
        (lambda: Question._ordering("find", "   "), cv.UsageError, None),
        (lambda: Question._ordering("rank", ""), cv.UsageError, None),
        (lambda: Question._settings("rank", "a text", "{}"), cv.UsageError, "this verb takes no question keywords"),
        (lambda: Question._settings("details", "a text", "{}"), cv.UsageError, "this verb takes no question keywords"),
        (lambda: Question._settings("decide", None, "[]"), cv.UsageError, "the settings argument is one JSON object"),
        (lambda: Question._settings("decide", None, '{"batch":0}'), cv.UsageError, "`batch` is `max` or a whole number of at least 1"),
        (lambda: Question._settings("decide", None, '{"nope":1}'), cv.UsageError, "the settings key `nope` does not exist"),
        (lambda: Question._settings("decide", "x", '{"labels":["a"]}'), cv.UsageError, None),
        (lambda: Question._settings("decide", "  ", "{}"), cv.UsageError, None),
        (lambda: Question._from_json(5), TypeError, "text"),
        (lambda: Question._settings("decide", 5, "{}"), TypeError, "text"),
        (lambda: Question._settings("decide", None), TypeError, "keywords"),
        (lambda: Question._ordering(None, "x"), TypeError, "verb"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        text = str(raised.value)
        assert (text == message) if error is not TypeError else (message in text)


@pytest.mark.parametrize(
    "keywords, batch, is_max, context, deadline",
    [
        ("{}", None, False, None, None),
        ('{"batch":"max"}', None, True, None, None),
        ('{"batch":8}', 8, False, None, None),
        ('{"context":"shared text","deadline_ms":-1}', None, False, "shared text", -1),
        ('{"deadline_ms":4294967295000}', None, False, None, 4294967295000),
    ],
)
def test_settings_give_the_call_controls(keywords, batch, is_max, context, deadline):
    assert Question._settings("rank", None, keywords) == (None, batch, is_max, context, deadline)
    question, *controls = Question._settings("decide", "Is it?", keywords)
    assert question.kind == "decide"
    assert controls == [batch, is_max, context, deadline]


def test_settings_build_each_verb_with_its_question_keywords():
    built = {
        "decide": '{"threshold":"0.2:0.8","true":"spam","false":"not spam"}',
        "choose": '{"options":["red","blue"]}',
        "score": '{"levels":["low","high"]}',
        "tag": '{"labels":["a","b"],"threshold":0.4}',
    }
    for verb, keywords in built.items():
        question, *_ = Question._settings(verb, "What?", keywords)
        assert question.kind == verb
        assert question == Question._from_json(question._json())


def test_equality_is_structural():
    assert Question._from_json(DECIDE) == Question._from_json('{"threshold":0.3, "decide":"Is it spam?"}')
    different = [DECIDE, BANDED, CHOOSE, TAG, SCORE, '{"decide":"Is it spam?","threshold":0.4}',
                 '{"decide":"Is it spam?"}', '{"decide":"Is it spam?","threshold":0.3,"batch":4}',
                 '{"decide":"Is it spam?","threshold":0.3,"batch":"4"}',
                 '{"decide":"Is it spam?","threshold":0.3,"model":"m"}',
                 '{"choose":"Which colour?","options":["blue","red"]}']
    questions = [Question._from_json(text) for text in different]
    for i, a in enumerate(questions):
        for j, b in enumerate(questions):
            assert (a == b) is (i == j)
            assert (a != b) is (i != j)
    # Find and rank of one text differ by kind; find and find-offering-none alike.
    find = Question._ordering("find", "t")
    assert find != Question._ordering("rank", "t")
    assert find == Question._ordering("find", "t")
    assert find != find._offering_none()
    assert find._offering_none() == find._offering_none()._offering_none()
    # Never equal to another type; ordering and hashing are refused.
    assert Question._from_json(DECIDE) != DECIDE
    assert not (Question._from_json(DECIDE) == DECIDE)
    with pytest.raises(TypeError):
        Question._from_json(DECIDE) < Question._from_json(DECIDE)
    with pytest.raises(TypeError):
        Question._from_json(DECIDE) >= Question._from_json(DECIDE)
    with pytest.raises(TypeError):
        hash(Question._from_json(DECIDE))
    with pytest.raises(TypeError):
        {Question._from_json(DECIDE)}


def test_neither_class_can_be_made_directly():
    for cls in (Question, QuestionSet):
        with pytest.raises(TypeError):
            cls()


def test_question_set_loads_and_lists_its_names_in_order(tmp_path):
    made = QuestionSet._from_json(SET)
    assert made._names() == ["spam", "colour", "mood"]
    path = tmp_path / "set.json"
    path.write_text(SET, encoding="utf-8")
    assert QuestionSet._load(path)._names() == ["spam", "colour", "mood"]
    assert QuestionSet._load(str(path))._names() == ["spam", "colour", "mood"]
    with pytest.raises(cv.UsageError):
        QuestionSet._from_json('{"version":1,"questions":{}}')
    with pytest.raises(cv.LocalError):
        QuestionSet._load(tmp_path / "missing.json")
    path.write_text('{"version":1,"questions":{}}', encoding="utf-8")
    with pytest.raises(cv.LocalError):
        QuestionSet._load(path)
    path.write_bytes(b" " * 1_048_577)
    with pytest.raises(cv.LocalError, match="too large"):
        QuestionSet._load(path)


def test_docstrings_and_signatures():
    assert Question.__doc__ == "One built question. Make one with `cv.question`."
    assert QuestionSet.__doc__ == "A named question set for `annotate`."
    expected = {
        Question._load: ("(path)", "A question file. A broken rule is local."),
        Question._from_json: ("(text)", "Question-file JSON the caller's arguments made. A broken rule is usage."),
        Question._ordering: ("(verb, text)", "The question `rank` or `find` asks, from its text."),
        Question._settings: (
            "(verb, text, keywords)",
            "Validate Python's keyword JSON with the shared core settings grammar.\n"
            "A built question can take call controls without rebuilding its identity.",
        ),
        Question._offering_none: ("($self)", "This find question with a `none` candidate beside the units."),
        Question._json: ("($self)", "The validated source form a judge can pickle without a key or file."),
        QuestionSet._load: ("(path)", None),
        QuestionSet._from_json: ("(text)", None),
        QuestionSet._names: ("($self)", "The question names, in set order, for a pandas frame's clash check."),
    }
    for method, (signature, doc) in expected.items():
        assert (method.__text_signature__, method.__doc__) == (signature, doc), method
    assert Question.kind.__doc__ == "What the question asks: `decide`, `choose`, `tag`, `score`, `rank`, or `find`."
    with pytest.raises(AttributeError):
        Question._from_json(DECIDE).kind = "tag"
    assert Question.__module__ == "corvantis._corvantis"
