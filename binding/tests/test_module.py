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
    # From 3.12 a sub-interpreter is isolated by default, and CPython itself refuses a module that
    # does not declare support for one before the module runs; a sub-interpreter with the legacy
    # settings still lets the module's own check run.
    script = textwrap.dedent(
        """
        import sys, textwrap
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        def create(legacy):
            if not legacy:
                return interpreters.create()
            if sys.version_info >= (3, 13):
                return interpreters.create("legacy")
            return interpreters.create(isolated=False)
        kinds = (False, True) if sys.version_info >= (3, 12) else (False,)
        attempt = textwrap.dedent('''
            try:
                import corvantis._corvantis
            except ImportError as refused:
                print("refused:", refused, flush=True)
            else:
                print("imported", flush=True)
        ''')
        for legacy in kinds:
            interpreters.run_string(create(legacy), attempt)
        import corvantis._corvantis as main
        assert main.UsageError.__mro__[1] is main.CorvantisError
        # Every interpreter stays alive until the process exits.
        for legacy in kinds:
            interpreters.run_string(create(legacy), attempt)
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
    attempts = [refused]
    if sys.version_info >= (3, 12):
        attempts.insert(0, "refused: module corvantis._corvantis does not support loading in subinterpreters")
    assert done.stdout.splitlines() == attempts + attempts + ["main: CorvantisError"]
    assert done.stderr == ""
