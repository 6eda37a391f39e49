"""A first call: one decide question about one text.

The engine names a backend address where nothing listens, and reads its answers from the replay
folder beside this script: a replay folder's answers are only read, so the call sends nothing and
needs no API key. tools/make_example_replay.py wrote that folder's one answer.

    .venv/bin/python examples/first_ask.py
"""

import pathlib

import corvantis._corvantis as cv

REPLAY = pathlib.Path(__file__).resolve().parent / "replay"
BASE_URL = "http://127.0.0.1:47123"
MODEL = "example-model"
QUESTION = '{"decide": "Does the customer ask for their money back?"}'
TEXT = "I was charged twice for one order. Please refund the second payment."


def main():
    engine = cv._Engine(base_url=BASE_URL, model=MODEL, replay=str(REPLAY))
    question = cv.Question._from_json(QUESTION)
    call = engine.ask("decide", question, TEXT, None, None)
    print("answer:", call.value)
    for name, value in call.facts.items():
        print(f"{name}: {value}")


if __name__ == "__main__":
    main()
