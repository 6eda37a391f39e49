"""The values, facts and events of the list, annotate, frame and recognize calls on fixed inputs,
first asked and then served from the answer cache, compared member for member (with the order of
every mapping and list) against the outputs recorded in data/recorded_outputs.json.

The loopback backend's address, the request keys made with it and the elapsed seconds change from
run to run: the address is written as "http://loopback", each request key as "request N" (N
counting distinct keys in the order they first appear) and the seconds are left out. To record the outputs again after a
deliberate change, run this file as a script with the loopback program's path:

    PYTHONPATH=build/dev/python python3 binding/tests/test_recorded_outputs.py build/dev/tests/support/loopback
"""

import json
import re
import sys
from collections.abc import Mapping
from pathlib import Path

import pandas as pd
import polars as pl
import pyarrow as pa

import corvantis._corvantis as cv
from conftest import FOUR_KINDS_SET, read_as_list

REQUESTS = re.compile(r"'requests': \(([^)]*)\)")
KEY = re.compile(r"'([0-9a-f]{64})'")
RECORDED = Path(__file__).resolve().parent / "data" / "recorded_outputs.json"
BASE = "http://loopback"

SET = FOUR_KINDS_SET
DECIDE = '{"decide":"Is it spam?"}'
BANDED = '{"decide":"Is it late?","threshold":"0.3:0.7"}'
CHOOSE = '{"choose":"Which team handles it?","options":["billing","delivery"]}'
TAG = '{"tag":"Which topics does it touch?","labels":["refund","parcel"]}'
SCORE = '{"score":"How upset is the customer?","levels":["calm","upset","furious"]}'
RULES = {
    "rules": [
        {"contains": "record yes", "noul": 0.9},
        {"contains": "record no", "noul": 0.1},
        {"contains": "record mid", "noul": 0.5},
        {"contains": "Is it urgent?", "where": "question", "noul": 0.8},
        {"contains": "Which team handles it?", "where": "question", "choice": "delivery"},
        {"contains": "How upset is the customer?", "where": "question", "score": 2},
        {"contains": "[[Ada]]", "where": "question", "choice": "SINGLE"},
        {"contains": "[[Bo]]", "where": "question", "choice": "SINGLE"},
        {"contains": "[[Cy]]", "where": "question", "choice": "SINGLE"},
        {"contains": "Snippet: ", "where": "question", "choice": "OUT"},
    ]
}
RECORDS = ["one record yes", "two record no", "three record mid", "four record yes"]
TEXTS = ["Where is my parcel? record yes", None, "Refund me now! record no", "Charged twice."]


def question(text):
    return cv.Question._from_json(text)


def people(relations=()):
    return cv._Recognize._build([("person", None), ("org", None)], list(relations), None, None)


def arrow_value(value):
    """An Arrow result (a frame's stream or a column's) as its type and rows."""
    column = pa.chunked_array(value)
    return {"type": str(column.type), "rows": column.to_pylist()}


def plain(value):
    """A JSON form of a call's output that keeps every type, member order and float."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return {"float": repr(value)}
    if isinstance(value, tuple):
        return {"tuple": [plain(item) for item in value]}
    if isinstance(value, list):
        return [plain(item) for item in value]
    if isinstance(value, Mapping):
        return {"mapping": type(value).__name__, "items": [[key, plain(item)] for key, item in value.items()]}
    if type(value).__name__ == "_Arrow":
        return {"arrow": arrow_value(value)}
    fields = {name: plain(getattr(value, name)) for name in dir(value) if not name.startswith("_")
              and not callable(getattr(value, name))}
    return {"object": type(value).__name__, "repr": repr(value), "fields": fields}


def facts_of(facts):
    return repr({name: item for name, item in facts.items() if name != "seconds"})


def events_of(details):
    """Each event's repr, which shows its type, member order and every value's type."""
    return None if details is None else [type(details).__name__, *(repr(event) for event in details)]


def outcome(run):
    """The call's value, facts and events, or its exception's type, text, facts and events."""
    try:
        call = run()
    except cv.CorvantisError as failure:
        return {
            "raised": type(failure).__name__,
            "message": str(failure),
            "facts": facts_of(getattr(failure, "facts", {})),
            "details": events_of(getattr(failure, "details", None)),
        }
    return {"value": plain(call.value), "facts": facts_of(call.facts), "details": events_of(call.details)}


def scenarios(engine, loopback):
    """(name, run) pairs; `run` makes one call. Every scenario is run cold and then warm."""
    # Marked as the package marks it: the Arrow door for pandas 3's "str" Series, the list reader
    # for the object Series an older pandas makes (the same outputs, as the list scenario shows).
    column = pd.Series(TEXTS, dtype="str")
    return [
        ("many decide", lambda: engine.many("decide", question(DECIDE), RECORDS, None, None, None, None)),
        ("many decide banded, batch 1", lambda: engine.many("decide_many", question(BANDED), RECORDS, 1, None, None, None)),
        ("many filter", lambda: engine.many("filter", question(DECIDE), RECORDS, 2, None, None, None)),
        ("label_many decide", lambda: engine.label_many("decide", question(BANDED), RECORDS, None, None, None, None)),
        ("label_many choose", lambda: engine.label_many("choose", question(CHOOSE), RECORDS, None, None, None, None)),
        ("label_many tag", lambda: engine.label_many("tag", question(TAG), RECORDS, None, None, None, None)),
        ("label_many score", lambda: engine.label_many("score", question(SCORE), RECORDS, None, None, None, None)),
        ("order find", lambda: engine.order("find", cv.Question._ordering("find", "The late one"), RECORDS, None, None, None, None)),
        ("order rank", lambda: engine.order("rank", cv.Question._ordering("rank", "Most urgent first"), RECORDS, None, None, None, None)),
        ("annotate", lambda: engine.annotate(cv._QuestionSet._from_json(SET), RECORDS[:3], 2, None, None)),
        ("annotate with a dropped answer", lambda: (loopback.push({"drop": ["q2"]}),
                                                    engine.annotate(cv._QuestionSet._from_json(SET), ["dropped one", "dropped two"], None, None, None))[1]),
        ("_annotate_frame", lambda: cv._annotate_frame(engine, cv._QuestionSet._from_json(SET),
                                                       pl.DataFrame({"id": [1, 2, 3, 4], "body": TEXTS}), "body", None, None, None)),
        ("_annotate_column pandas", lambda: cv._annotate_column(engine, cv._QuestionSet._from_json(SET),
                                                                cv._Pandas(column, read_as_list(column)), None, None, None)),
        ("_annotate_column list", lambda: cv._annotate_column(engine, cv._QuestionSet._from_json(SET),
                                                              cv._Pandas(pd.Series(TEXTS, dtype=object), True), None, None, None)),
        ("column ask decide", lambda: engine.ask("decide", question(DECIDE), pl.Series(TEXTS), None, None)),
        ("column ask choose", lambda: engine.ask("choose", question(CHOOSE), pa.array(TEXTS), None, None)),
        ("column many", lambda: engine.many("decide_many", question(DECIDE), pa.array(TEXTS), None, None, None, None)),
        ("a failed choose column", lambda: (loopback.push({"drop": ["q1"]}),
                                            engine.ask("choose", question(CHOOSE), pl.Series(["failing a", None, "failing b"]), None, None))[1]),
        ("recognize", lambda: engine.recognize(people(), "Ada met Bo at Cy.", None, None)),
        ("recognize with relations", lambda: engine.recognize(
            people([("knows", "person", "person", True)]), "Ada met Bo.", None, None)),
        ("_recognize_frame", lambda: cv._recognize_frame(engine, people(), pl.DataFrame({"body": [None, "Ada met Bo.", "Cy left."]}),
                                                         "body", None, None)),
        ("_recognize_column", lambda: cv._recognize_column(engine, people(), pa.array([None, "Ada met Bo.", "nobody"]), None, None)),
    ]


def named_requests(text, names):
    """`text` with each request key written as its name in `names` (made on first sight)."""
    return REQUESTS.sub(lambda found: "'requests': (" + ", ".join(
        "'" + names.setdefault(key, f"request {len(names) + 1}") + "'" for key in KEY.findall(found.group(1))) + ")", text)


def observed(loopback, folder):
    """Every scenario's outputs, cold and then warm, with the address and the keys named."""
    loopback.script(RULES)
    engine = cv._Engine(base_url=loopback.base, cache=str(folder))
    outputs = {}
    for name, run in scenarios(engine, loopback):
        outputs[name] = {"cold": outcome(run), "warm": outcome(run)}
    return json.loads(named_requests(json.dumps(outputs).replace(loopback.base, BASE), {}))


def test_outputs_match_the_recorded_ones(isolated_env, loopback, tmp_path):
    recorded = json.loads(RECORDED.read_text())
    outputs = observed(loopback, tmp_path)
    assert list(outputs) == list(recorded)
    for name, expected in recorded.items():
        assert outputs[name] == expected, name


if __name__ == "__main__":
    import tempfile

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from conftest import Loopback

    server = Loopback(sys.argv[1])
    try:
        with tempfile.TemporaryDirectory() as folder:
            RECORDED.write_text(json.dumps(observed(server, Path(folder)), indent=1) + "\n")
    finally:
        server.stop()
