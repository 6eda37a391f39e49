"""`_exit_gate`: the `atexit` hook that closes the release gate of imported Arrow columns."""

import corvantis._corvantis as module


def test_exit_gate_signature_and_docstring():
    gate = module._exit_gate
    assert gate.__module__ == "corvantis._corvantis"
    assert gate.__text_signature__ == "()"
    assert gate.__doc__ == "The `atexit` hook: close the gate, and wait for releases under way."


def test_exit_gate_is_registered_with_atexit_and_returns_none(run_python):
    done = run_python(
        """
        import atexit
        registered = []
        register = atexit.register
        atexit.register = lambda function: registered.append(function) or register(function)
        import corvantis._corvantis as m
        assert registered == [m._exit_gate], registered
        assert m._exit_gate() is None
        assert m._exit_gate() is None
        print("ok")
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"
