import threading

import pytest

import corvantis._corvantis as module


def test_a_token_is_set_once_and_for_good():
    token = module.CancelToken()
    assert repr(token) == "CancelToken(cancelled=False)"
    assert token.cancelled is False
    assert token.cancel() is None
    assert repr(token) == "CancelToken(cancelled=True)"
    assert token.cancelled is True
    token.cancel()
    assert repr(token) == "CancelToken(cancelled=True)"
    assert token.cancelled is True
    with pytest.raises(AttributeError):
        token.cancelled = False


def test_a_token_set_on_another_thread_is_seen_here():
    token = module.CancelToken()
    setter = threading.Thread(target=token.cancel)
    setter.start()
    setter.join()
    assert token.cancelled is True


@pytest.mark.parametrize(
    "make",
    [
        lambda: module.CancelToken(1),
        lambda: module.CancelToken(token=None),
        lambda: module.CompletionReceipt(),
        lambda: module.Completion(),
    ],
    ids=["token with an argument", "token with a keyword", "receipt", "completion"],
)
def test_what_python_code_cannot_make(make):
    with pytest.raises(TypeError):
        make()


def test_docstrings_and_text_signatures():
    token = module.CancelToken
    assert token.__doc__ == "A cancel flag any thread may set. Every call handed it stops, and an\ninterrupt never sets it."
    assert token.__text_signature__ == "()"
    assert token.cancel.__doc__ == "Stop every call that holds this token."
    assert token.cancel.__text_signature__ == "($self)"
    assert token.cancelled.__doc__ == "Whether `cancel` has run."
    result = module.CompletionReceipt.result
    assert result.__text_signature__ == "($self, timeout=None)"
    assert result.__doc__ is None
    for cls in (module.CancelToken, module.CompletionReceipt, module.Completion):
        assert cls.__module__ == "corvantis._corvantis"
    assert module.CompletionReceipt.__doc__ is None
    assert module.Completion.__doc__ is None
    assert sorted(n for n in vars(module.Completion) if not n.startswith("__")) == [
        "details",
        "facts",
        "kind",
        "message",
        "outcome",
        "retryable",
    ]
