"""Shared fixtures of the Python suite.

- `isolated_env`: HOME and the XDG folders point into the test's own temporary folder, and no
  `CORVANTIS_*` or backend key variable is set; gives the environment as a dict.
- `run_python`: runs a script in a new interpreter, for what touches the whole process (the
  process engine, the first worker width, signals, fork, atexit).
- `loopback`: the `loopback` backend program, started for one test and scripted over its
  `/_loopback/*` endpoints.
- `interrupted_once_waiting`: Ctrl-C for a script in a new interpreter, once it waits on a call.
"""

import importlib.machinery
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.request
from pathlib import Path

import pandas as pd
import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
DEFAULT_LOOPBACK = REPOSITORY / "build" / "dev" / "tests" / "support" / "loopback"
# Read once, before any test's `isolated_env` takes every `CORVANTIS_*` variable away.
LOOPBACK = Path(os.environ.get("CORVANTIS_LOOPBACK") or DEFAULT_LOOPBACK)


def _arrowtest_folder():
    """The folder of the test producer of Arrow capsules (`_arrowtest`) that this interpreter can
    import, and why there is none (else None). The helper is built beside the loopback program, for
    the interpreter its build tree was made with, and its file name carries that interpreter's tag
    (`_arrowtest.cpython-311-x86_64-linux-gnu.so`): an interpreter imports only a file of its own.
    When the one beside the loopback program is another interpreter's, the build trees that
    tools/test.sh makes for this interpreter are tried: build/dev-TAG, and build/dev (the .venv's)."""
    tag = sys.implementation.cache_tag + sys.abiflags
    beside = LOOPBACK.parent / "python"
    own = REPOSITORY / "build" / f"dev-{tag}" / "tests" / "support" / "python"
    for folder in (beside, own, DEFAULT_LOOPBACK.parent / "python"):
        if any((folder / f"_arrowtest{suffix}").is_file() for suffix in importlib.machinery.EXTENSION_SUFFIXES):
            return folder, None
    built = sorted(path.name for path in beside.glob("_arrowtest.*"))
    if not built:
        return beside, f"no _arrowtest helper is built beside the loopback program ({beside})"
    return beside, (
        f"the _arrowtest helper beside the loopback program ({beside}: {', '.join(built)}) was built for "
        f"another interpreter, not for this one ({sys.executable}, {tag}); build build/dev-{tag} or point "
        "CORVANTIS_LOOPBACK at a build tree made with this interpreter"
    )


# Where `_arrowtest` is imported from, and why it cannot be (None when it can).
ARROWTEST, ARROWTEST_MISSING = _arrowtest_folder()
if str(ARROWTEST) not in sys.path:
    sys.path.insert(0, str(ARROWTEST))
BACKEND_KEY_VARIABLES = ("LIQUIDAI_API_KEY", "LIQUID_API_KEY", "OLLAMA_API_KEY", "QUANDREL_API_KEY")

# From pandas 3 a Series offers the Arrow C stream (`__arrow_c_stream__`) that the module's Arrow
# door reads, and texts make a "str" Series; before, a Series offers no Arrow method and texts make
# an object Series.
SERIES_ARROW = hasattr(pd.Series, "__arrow_c_stream__")
needs_series_arrow = pytest.mark.skipif(
    not SERIES_ARROW,
    reason=f"pandas {pd.__version__}'s Series has no __arrow_c_stream__ (pandas 3 and later), which a Series "
    "through the Arrow door needs",
)


def read_as_list(series):
    """Whether the package marks `series` for the list reader (an object Series) rather than for
    the Arrow door (a "str" Series): the second argument of `_Pandas`."""
    return series.dtype == object


# A question set with one question of each kind, which several frame and list tests ask.
FOUR_KINDS_SET = json.dumps(
    {
        "version": 1,
        "questions": {
            "urgent": {"decide": "Is it urgent?"},
            "team": {"choose": "Which team handles it?", "options": ["billing", "delivery"]},
            "topics": {"tag": "Which topics does it touch?", "labels": ["refund", "parcel"]},
            "mood": {"score": "How upset is the customer?", "levels": ["calm", "upset", "furious"]},
        },
    }
)


@pytest.fixture
def isolated_env(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / ".config"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(home / ".cache"))
    monkeypatch.setenv("XDG_STATE_HOME", str(home / ".local" / "state"))
    for name in list(os.environ):
        if name.startswith("CORVANTIS_") or name in BACKEND_KEY_VARIABLES:
            monkeypatch.delenv(name)
    return dict(os.environ)


def _run_python(script, env=None, timeout=60, cwd=None):
    """Runs `script` (dedented) with this interpreter; gives the completed process with its
    standard output and error as text."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        env=dict(os.environ) if env is None else env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def run_python():
    return _run_python


def interrupted_once_waiting(script, loopback, env):
    """Runs `script` (dedented) in a new interpreter with the backend's address and a file path as
    its arguments, sends it SIGINT once it has made that file (first thing inside the `try` that
    expects the interrupt) and the backend has received a request, and gives its output lines and
    standard error. Waiting for the file keeps the signal from landing before the `try`."""
    with tempfile.TemporaryDirectory() as folder:
        waiting = Path(folder) / "waiting"
        process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(script), loopback.base, str(waiting)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            deadline = time.monotonic() + 30
            while not (waiting.exists() and loopback.count() >= 1):
                assert process.poll() is None, process.communicate()[1]
                assert time.monotonic() < deadline, "the script never waited on a sent request"
                time.sleep(0.01)
            os.kill(process.pid, signal.SIGINT)
            out, err = process.communicate(timeout=60)
        finally:
            process.kill()
            process.communicate()
    assert process.returncode == 0, err
    return out.splitlines(), err


class Loopback:
    """One running `loopback` program on 127.0.0.1."""

    def __init__(self, program):
        self.process = subprocess.Popen(
            [str(program)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        try:
            self.port = int(self._first_line(timeout=30))
        except BaseException:
            self.stop()
            raise
        self.base = f"http://127.0.0.1:{self.port}"
        self.url = self.base + "/ostrivel"

    def _first_line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise RuntimeError("the loopback program printed no port")
        line = self.process.stdout.readline()
        if not line.strip():
            raise RuntimeError("the loopback program ended: " + self.process.stderr.read())
        return line

    def _control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + "/_loopback/" + path, data=data, method="GET" if data is None else "POST")
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read() or b"null")

    def script(self, script):
        """Replaces the script and the rules."""
        self._control("script", script)

    def push(self, *replies):
        """Appends replies to the script."""
        self._control("push", list(replies))

    def clear(self):
        """Forgets the script, the rules and the recorded requests."""
        self._control("clear", {})

    def count(self):
        """The number of requests recorded so far."""
        return self._control("count")["count"]

    def busiest(self):
        """The most requests it handled at one time since it started or was last cleared."""
        return self._control("count")["busiest"]

    def requests(self):
        """The recorded requests: method, target, headers, body, connection, at_ms."""
        return self._control("requests")

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def loopback():
    if not LOOPBACK.is_file():
        pytest.fail(
            f"the loopback program is not at {LOOPBACK}: run tools/test.sh, which builds it and "
            "sets CORVANTIS_LOOPBACK, or build build/dev with -DCORVANTIS_TESTS=ON"
        )
    server = Loopback(LOOPBACK)
    try:
        yield server
    finally:
        server.stop()
