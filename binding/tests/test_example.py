"""The README's first call runs offline, and its replay folder matches what the tool writes today."""

import json
import subprocess
import sys
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]


def test_the_first_call_runs_offline_from_any_folder(isolated_env, tmp_path):
    done = subprocess.run(
        [sys.executable, str(REPOSITORY / "examples" / "first_ask.py")],
        cwd=tmp_path,
        env=isolated_env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "answer: True"
    assert "requests_sent: 0" in lines[1:]
    assert "records: 1" in lines[1:]


def test_the_replay_lines_are_what_the_tool_writes(isolated_env, tmp_path, loopback):
    # The fixture's program is the one the tool starts; the fixture's own server is not used.
    isolated_env["CORVANTIS_LOOPBACK"] = str(Path(loopback.process.args[0]))
    out = tmp_path / "corvantis.jsonl"
    done = subprocess.run(
        [sys.executable, str(REPOSITORY / "tools" / "make_example_replay.py"), str(out)],
        env=isolated_env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr

    def lines(path):
        read = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
        for line in read:
            line.pop("taken_at", None)
        return read

    committed = lines(REPOSITORY / "examples" / "replay" / "corvantis.jsonl")
    assert len(committed) == 2
    assert lines(out) == committed
