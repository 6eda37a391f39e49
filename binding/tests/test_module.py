import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import pytest


def test_module_name_and_multi_phase_init():
    import corvantis._corvantis as first

    assert first.__name__ == "corvantis._corvantis"
    assert first.__spec__.name == "corvantis._corvantis"
    del sys.modules["corvantis._corvantis"]
    second = importlib.import_module("corvantis._corvantis")
    # Multi-phase initialisation: the interpreter makes a new module object each time.
    assert second is not first
    assert second.__name__ == "corvantis._corvantis"


def test_import_starts_no_thread_and_creates_no_file(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ)
    env.update(
        HOME=str(home),
        XDG_CONFIG_HOME=str(home / "config"),
        XDG_CACHE_HOME=str(home / "cache"),
        XDG_STATE_HOME=str(home / "state"),
    )
    script = textwrap.dedent(
        """
        import os
        before = sorted(os.listdir("/proc/self/task"))
        import corvantis._corvantis
        after = sorted(os.listdir("/proc/self/task"))
        assert before == after, (before, after)
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], cwd=work, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
    assert list(home.iterdir()) == []
    assert list(work.iterdir()) == []


def test_the_entry_point_is_the_only_exported_symbol():
    # Everything the module links in stays private to it, so nothing it carries can clash
    # with or interpose on another extension loaded into the same process.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    import corvantis._corvantis as module

    listed = subprocess.run(
        [nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True
    )
    names = [line.split()[-1] for line in listed.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__corvantis"]


def test_a_sub_interpreter_is_refused_and_the_process_still_exits_cleanly():
    script = textwrap.dedent(
        """
        import textwrap
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        attempt = textwrap.dedent('''
            try:
                import corvantis._corvantis
            except ImportError as refused:
                print("refused:", refused, flush=True)
            else:
                print("imported", flush=True)
        ''')
        first = interpreters.create()
        interpreters.run_string(first, attempt)
        import corvantis._corvantis as main
        assert main.UsageError.__mro__[1] is main.CorvantisError
        # Both interpreters stay alive until the process exits.
        second = interpreters.create()
        interpreters.run_string(second, attempt)
        print("main:", main.CorvantisError.__name__, flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    if "No module named '_xxsubinterpreters'" in done.stderr:
        pytest.skip("this interpreter has no sub-interpreter module")
    assert done.returncode == 0, done.stderr
    refused = (
        "refused: corvantis._corvantis cannot be imported in a sub-interpreter: it keeps process-wide state, "
        "so it runs in the main interpreter only"
    )
    assert done.stdout.splitlines() == [refused, refused, "main: CorvantisError"]
    assert done.stderr == ""
