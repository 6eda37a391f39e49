"""`_Engine(...)`: its keyword checks and their order, the build over the configuration file and the
environment, the process engine and the usage totals; and the `_Pandas` marker.

The first explicit worker width in a process wins, so no test here builds an engine with an
accepted `throttle`: those run in fresh interpreters, as does the process engine."""

import gc
import os
import pathlib
import weakref

import numpy
import pytest

import corvantis._corvantis as module

Engine = module._Engine

THROTTLE = "a throttle is a whole number from 1 through 32"
BATCH = "batch is 'max' or a whole number of 1 or more"
REQUEST_LIMIT = "a request limit is a whole number of 1 or more"
TOTAL = "max_requests_total is a whole number of 0 or more"
REQUEST_BYTES = "max_request_bytes is a whole number"
TIMEOUT = "a timeout is a whole number of seconds above zero"
TIMEOUT_ZERO = "a timeout is a time above zero"
TIMEOUT_LONG = "a timeout is at most 86400 seconds"
RETRIES = "max_retries is a whole number"
RECORD = "record is a folder path"
REPLAY = "replay is a folder path"
PROFILE = "profile is a file path"
CACHE = "cache is a folder path, False for no cache, or True for the default folder"
EMPTY_FOLDER = "a recording folder is a path, not empty"
EMPTY_PROFILE = "a profile file is a path, not empty"
EMPTY_CACHE = "a cache folder is a path, not empty"
CACHE_BESIDE = "a cache folder is record and replay on one folder, so it stands beside neither"
NO_DEFAULT_CACHE = "no default cache folder is available; set CORVANTIS_CACHE or use no_cache"
CONFIG_UNREADABLE = "the configuration file could not be read"
CONFIG_NOT_JSON = "the configuration file is not valid closed JSON"

# Keywords and the message of their refusal (None: the engine is built).
KEYWORDS = [
    (dict(throttle=True), THROTTLE),
    (dict(throttle=0), THROTTLE),
    (dict(throttle=33), THROTTLE),
    (dict(throttle=4.0), THROTTLE),
    (dict(throttle=numpy.int64(4)), THROTTLE),
    (dict(batch="max"), None),
    (dict(batch=5), None),
    (dict(batch=2**64 - 1), None),
    (dict(batch="MAX"), BATCH),
    (dict(batch=0), BATCH),
    (dict(batch=-1), BATCH),
    (dict(batch=2.0), BATCH),
    (dict(batch=True), BATCH),
    (dict(batch=numpy.int64(5)), BATCH),
    (dict(batch=2**64), BATCH),
    (dict(max_requests=1), None),
    (dict(max_requests=0), REQUEST_LIMIT),  # refused by the builder
    (dict(max_requests=-1), REQUEST_LIMIT),
    (dict(max_requests_total=0), None),
    (dict(max_requests_total=2**64 - 1), None),
    (dict(max_requests_total=-1), TOTAL),
    (dict(max_requests_total=2**64), TOTAL),
    (dict(max_request_bytes=0), "max_request_bytes is a whole number of at least 1"),
    (dict(max_request_bytes=-1), REQUEST_BYTES),
    (dict(max_request_bytes="1"), REQUEST_BYTES),
    (dict(timeout=86400), None),
    (dict(timeout=0), TIMEOUT_ZERO),
    (dict(timeout=86401), TIMEOUT_LONG),
    (dict(timeout=2**62), TIMEOUT_LONG),
    (dict(timeout=2**63 - 1), TIMEOUT_LONG),
    (dict(timeout=2**63), TIMEOUT),
    (dict(timeout=1.5), TIMEOUT),
    (dict(timeout=-1), TIMEOUT),
    (dict(timeout=numpy.int64(30)), TIMEOUT),
    (dict(max_retries=0), None),
    (dict(max_retries=2**32 - 1), None),
    (dict(max_retries=2**32), RETRIES),
    (dict(max_retries=-1), RETRIES),
    (dict(record=b"x"), RECORD),
    (dict(record="a\0b"), RECORD),
    (dict(record="\ud800"), RECORD),
    (dict(record=1), RECORD),
    (dict(record=""), EMPTY_FOLDER),
    (dict(replay=b"x"), REPLAY),
    (dict(replay=""), EMPTY_FOLDER),
    (dict(profile=pathlib.PurePosixPath("a\0b")), PROFILE),
    (dict(profile=""), EMPTY_PROFILE),
    (dict(cache=False), None),
    (dict(cache=True), None),
    (dict(cache="folder path"), None),
    (dict(cache=pathlib.Path("folder path")), None),
    (dict(cache=1), CACHE),
    (dict(cache=b"x"), CACHE),
    (dict(cache="a\0b"), CACHE),
    (dict(cache=""), EMPTY_CACHE),
]


def refusal(keywords):
    """The message of the exception the keywords raise, after checking how it was made; None when
    the engine is built."""
    try:
        engine = Engine(**keywords)
    except module.CorvantisError as error:
        assert type(error) is module.UsageError, (keywords, error)
        assert error.kind == "usage" and error.retryable is False
        assert error.__cause__ is None and error.__context__ is None
        assert not hasattr(error, "facts")
        return str(error)
    assert type(engine) is Engine
    return None


@pytest.mark.parametrize(("keywords", "message"), KEYWORDS, ids=repr)
def test_keywords(isolated_env, tmp_path, monkeypatch, keywords, message):
    monkeypatch.chdir(tmp_path)
    assert refusal(keywords) == message


def test_the_first_failure_in_order_is_raised(isolated_env):
    assert refusal(dict(throttle=0, timeout=-1)) == THROTTLE
    assert refusal(dict(timeout=-1, batch=0)) == BATCH
    # Every check of the binding comes before the builder's refusals.
    assert refusal(dict(max_requests=0, record=b"x")) == RECORD
    assert refusal(dict(max_requests=0, cache=1)) == REQUEST_LIMIT
    assert refusal(dict(cache="", throttle=33)) == THROTTLE


def test_cache_record_and_replay_reach_the_build(isolated_env, tmp_path, monkeypatch):
    record = tmp_path / "record"
    # An explicit cache folder cannot stand beside a recording folder; the default one and none can.
    assert refusal(dict(record=record, cache=str(tmp_path / "cache"))) == CACHE_BESIDE
    assert refusal(dict(record=str(record), cache=tmp_path / "cache")) == CACHE_BESIDE
    assert refusal(dict(record=record, cache=True)) is None
    assert refusal(dict(record=record, cache=False)) is None
    # A name that is not UTF-8 keeps its bytes: equal bytes name one folder, different ones two.
    undecodable = os.fsdecode(bytes(tmp_path) + b"/\xff")
    assert refusal(dict(record=undecodable, replay=undecodable)) is None
    assert (
        refusal(dict(record=undecodable, replay=os.fsdecode(bytes(tmp_path) + b"/\xfe")))
        == "record and replay name two different folders, and one engine keeps one"
    )
    # True asks for the default folder, which needs a home; False needs none.
    monkeypatch.delenv("HOME")
    monkeypatch.delenv("XDG_CACHE_HOME")
    assert refusal(dict(cache=True)) == NO_DEFAULT_CACHE
    assert refusal(dict(cache=False)) is None


def test_a_batch_str_that_is_not_utf8_raises_the_interpreters_error(isolated_env):
    with pytest.raises(UnicodeEncodeError):
        Engine(batch="\ud800")


def test_configuration_failures_win_over_valid_keywords(isolated_env):
    folder = pathlib.Path(isolated_env["XDG_CONFIG_HOME"]) / "corvantis"
    folder.mkdir(parents=True)
    config = folder / "config.json"
    config.mkdir()
    with pytest.raises(module.LocalError, match=f"^{CONFIG_UNREADABLE}$"):
        Engine(base_url="http://127.0.0.1:9/ostrivel")
    # The builder's refusals come after the file; the binding's own checks before it.
    with pytest.raises(module.LocalError, match=f"^{CONFIG_UNREADABLE}$"):
        Engine(max_requests=0)
    assert refusal(dict(throttle=0)) == THROTTLE
    config.rmdir()
    config.write_text("nope")
    with pytest.raises(module.UsageError, match=f"^{CONFIG_NOT_JSON}$"):
        Engine(model="m-1", cache=False)


def test_argument_types_are_refused_before_the_checks(isolated_env):
    with pytest.raises(TypeError):
        Engine(1)
    with pytest.raises(TypeError):
        Engine(unknown=1)
    for name in ("base_url", "model"):
        with pytest.raises(TypeError, match=f"'{name}'") as caught:
            Engine(**{name: 1}, throttle=0)
        assert not isinstance(caught.value, module.CorvantisError)
    assert refusal(dict(base_url=None, model=None)) is None


def test_usage_of_a_new_engine(isolated_env):
    totals = Engine().usage()
    assert type(totals) is dict
    assert list(totals.items()) == [
        ("requests_sent", 0),
        ("retries", 0),
        ("cache_answers", 0),
        ("input_tokens", 0),
        ("output_tokens", 0),
    ]


def test_surface():
    assert Engine.__text_signature__ == (
        "(*, base_url=None, model=None, throttle=None, batch=None, max_requests=None, "
        "max_requests_total=None, max_request_bytes=None, cache=None, timeout=None, max_retries=None, "
        "record=None, replay=None, profile=None)"
    )
    assert Engine.__doc__ == "The engine behind `cv.Engine` and the module functions."
    assert Engine._process.__doc__ == "The process engine, built once from the environment."
    assert Engine.usage.__doc__ == "This engine's totals."
    assert (Engine.__module__, Engine.__qualname__) == ("corvantis._corvantis", "_Engine")
    Pandas = module._Pandas
    assert Pandas.__text_signature__ == "(value, list)"
    assert Pandas.__doc__ == "A pandas Series the package marked for the door (a holder) or the list reader."


def test_pandas_marker():
    Pandas = module._Pandas

    class Box:
        pass

    held = Box()
    witness = weakref.ref(held)
    for flag in (True, False):
        marker = Pandas(held, flag)
        assert type(marker) is Pandas
    marker = Pandas(value=held, list=False)
    # The fields are not attributes.
    assert not hasattr(marker, "value") and not hasattr(marker, "list")
    del held
    gc.collect()
    assert witness() is not None
    del marker
    gc.collect()
    assert witness() is None

    for flag in (1, 0, None, "yes", numpy.bool_(True)):
        with pytest.raises(TypeError, match="'list'"):
            Pandas([], flag)
    with pytest.raises(TypeError):
        Pandas([])

    class Marked(Pandas):
        pass

    assert isinstance(Marked([], True), Pandas)

    # A cycle through the marker is collected.
    box = Box()
    box.marker = Pandas(box, True)
    witness = weakref.ref(box)
    del box
    gc.collect()
    assert witness() is None


def test_accepted_throttles_in_fresh_interpreters(isolated_env, run_python):
    for width in (1, 32):
        done = run_python(
            f"""
            import corvantis._corvantis as m
            m._Engine(throttle={width})
            m._Engine(throttle={width})
            print("built")
            """,
            env=isolated_env,
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout.split() == ["built"]


def test_the_process_engine(isolated_env, run_python):
    done = run_python(
        """
        import corvantis._corvantis as m
        first, second = m._Engine._process(), m._Engine._process()
        assert type(first) is m._Engine and type(second) is m._Engine
        assert first is not second
        assert first.usage() == second.usage()
        try:
            m._Engine._process(1)
        except TypeError:
            print("no arguments")
        """,
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "no arguments"


def test_a_failed_process_build_is_not_kept(isolated_env, run_python):
    folder = pathlib.Path(isolated_env["XDG_CONFIG_HOME"]) / "corvantis"
    folder.mkdir(parents=True)
    config = folder / "config.json"
    done = run_python(
        f"""
        import os, pathlib
        import corvantis._corvantis as m
        config = pathlib.Path({str(config)!r})
        config.mkdir()
        try:
            m._Engine._process()
        except m.LocalError as error:
            print(error)
        config.rmdir()
        kept = m._Engine._process()
        # Kept for the life of the process: a file broken afterwards changes nothing.
        config.write_text("nope")
        again = m._Engine._process()
        assert type(kept) is m._Engine and again is not kept
        print("built")
        """,
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [CONFIG_UNREADABLE, "built"]
