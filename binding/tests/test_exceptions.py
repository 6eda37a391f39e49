import importlib
import sys

import pytest

import corvantis._corvantis as module

# Every name the module registers, in registration order: the exception family, the classes and
# the functions.
REGISTRATION_ORDER = [
    "CorvantisError",
    "UsageError",
    "BackendError",
    "LocalError",
    "Cancelled",
    "DeadlineError",
    "DefectError",
    "_Engine",
    "Call",
    "Tally",
    "_Stream",
    "CancelToken",
    "CompletionReceipt",
    "Completion",
    "Question",
    "_QuestionSet",
    "_Recognize",
    "_Relate",
    "Entity",
    "Edge",
    "RecognizedEntity",
    "Relation",
    "Recognized",
    "_Arrow",
    "_Pandas",
    "_annotate_frame",
    "_recognize_frame",
    "_annotate_column",
    "_recognize_column",
    "_exit_gate",
]

BASE_DOC = "Every corvantis failure. `kind` names it, and `retryable` says whether the same call may pass later."

# name, qualified name, bases, docstring, class `kind` (None: the class has no `kind` or
# `retryable` of its own)
EXCEPTION_CLASSES = [
    ("CorvantisError", "CorvantisError", (Exception,), BASE_DOC, None),
    ("UsageError", "UsageError", ("CorvantisError",), "The call or a setting cannot act as given. Nothing was sent.", "usage"),
    ("BackendError", "BackendError", ("CorvantisError",), "The backend failed or refused the call.", "backend"),
    ("LocalError", "LocalError", ("CorvantisError",), "A local file, folder, or cache failed.", "local"),
    (
        "Cancelled",
        "Cancelled",
        (KeyboardInterrupt, "CorvantisError"),
        "The call stopped on Ctrl-C or its token. No new request started, and sent requests finish on their own.",
        "cancelled",
    ),
    (
        "DeadlineError",
        "DeadlineError",
        ("CorvantisError",),
        "The call's deadline passed. It says nothing about the backend's health.",
        "deadline",
    ),
    ("DefectError", "DefectError", ("CorvantisError",), "A fault inside corvantis. Report it.", "defect"),
]


@pytest.mark.parametrize("name, qualname, bases, doc, kind", EXCEPTION_CLASSES)
def test_exception_class(name, qualname, bases, doc, kind):
    cls = getattr(module, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "corvantis._corvantis"
    assert cls.__name__ == name
    assert cls.__qualname__ == qualname
    assert cls.__bases__ == tuple(getattr(module, b) if isinstance(b, str) else b for b in bases)
    assert cls.__doc__ == doc
    if kind is None:
        assert "kind" not in vars(cls) and not hasattr(cls, "kind")
        assert "retryable" not in vars(cls) and not hasattr(cls, "retryable")
    else:
        assert vars(cls)["kind"] == kind
        assert vars(cls)["retryable"] is False


def test_cancelled_is_a_keyboard_interrupt_first():
    cancelled = module.Cancelled
    assert cancelled.__mro__ == (
        cancelled,
        KeyboardInterrupt,
        module.CorvantisError,
        Exception,
        BaseException,
        object,
    )
    # A program that stops on Ctrl-C also stops on a cancelled call.
    with pytest.raises(KeyboardInterrupt) as caught:
        try:
            raise cancelled("the call was cancelled")
        except KeyboardInterrupt:
            raise
        except Exception:  # pragma: no cover - would mean the order of the bases is wrong
            pytest.fail("Cancelled was caught as an Exception before KeyboardInterrupt")
    assert isinstance(caught.value, module.CorvantisError)


def test_all_lists_the_registered_names_in_order_and_nothing_else():
    assert len(REGISTRATION_ORDER) == 30
    assert module.__all__ == REGISTRATION_ORDER
    public = {name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))}
    assert public == set(module.__all__)


def test_a_second_import_registers_the_same_classes():
    first = sys.modules["corvantis._corvantis"]
    del sys.modules["corvantis._corvantis"]
    try:
        second = importlib.import_module("corvantis._corvantis")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.__all__ is not first.__all__
        for name in first.__all__:
            if isinstance(getattr(first, name), type):
                assert getattr(second, name) is getattr(first, name), name
            else:  # a function is bound to its own module object
                assert getattr(second, name).__self__ is second, name
    finally:
        sys.modules["corvantis._corvantis"] = first
