"""The loopback backend program for the Python benchmarks: found at $CORVANTIS_LOOPBACK or
build/dev/tests/support/loopback, started on a free port of 127.0.0.1."""

import os
import pathlib
import subprocess

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


def loopback():
    """Starts the program; gives the process and its base address."""
    program = os.environ.get("CORVANTIS_LOOPBACK") or str(REPOSITORY / "build/dev/tests/support/loopback")
    process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)
    return process, f"http://127.0.0.1:{int(process.stdout.readline())}"
