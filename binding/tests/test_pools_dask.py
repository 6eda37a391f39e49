"""The pools guide's Dask program, as the guide prints it, through a real `LocalCluster` of worker
processes: every answer right, the partitions' index and null texts kept, the month file equal to
what the backend served, the workers' cache folders found again by the next run, a worker that
dies mid-job replaced without a wrong or missing answer, and a restart of the workers mid-job
ending the program with its one line."""

import subprocess
import sys
from pathlib import Path

import pytest

from test_readme_pools import DASK, save_program
from test_usage_totals import written

# Against the loopback backend, which answers yes to every decide question and gives every choice
# question its first option.
PRINTED = """\
                                     text  refund    topic failed
ticket                                                           
101                  I was charged twice.    True  billing   None
102                                  <NA>    <NA>     <NA>   None
103                   Where is my parcel?    True  billing   None
104     Please refund the second payment.    True  billing   None
105                                  <NA>    <NA>     <NA>   None
106                   Thanks, all sorted.    True  billing   None
"""
# Each of the three partitions has a text to ask: one request each.
PARTITIONS = 3


@pytest.fixture
def env(isolated_env, loopback):
    return dict(isolated_env, CORVANTIS_BASE_URL=loopback.base)


def run(args, folder, env):
    done = subprocess.run([sys.executable, *args], cwd=folder, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def worker_folders(folder):
    return sorted(path.name for path in (folder / "cache").iterdir())


def test_the_dask_program_runs_as_written_and_keeps_every_count(env, loopback, tmp_path):
    program = save_program(DASK, tmp_path)
    state = Path(env["XDG_STATE_HOME"])
    assert run([program.name], tmp_path, env) == PRINTED
    # Closing the cluster let every worker process end through its exit code.
    assert written(state)[0] == loopback.count() == PARTITIONS
    # The next cluster's workers have the same names and find their folders: what a worker asked
    # before, it is not asked again (a partition that the other worker takes this time is).
    assert run([program.name], tmp_path, env) == PRINTED
    assert written(state)[0] == loopback.count() <= 2 * PARTITIONS
    assert worker_folders(tmp_path) == ["worker-0", "worker-1"]


# The program whose first task to start makes the file `first` and then runs `first` (a line) in
# place of asking; the other tasks ask as the program does. `helpers` are defined beside the task,
# and `before_main` runs in the program's own process before main().
FIRST_TASK = """
import os, signal, sys, threading, time
sys.path.insert(0, os.getcwd())
import distributed
import dask_job as job

def first_or_annotate(part):
    try:
        os.close(os.open("first", os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        return job.annotate(part)
    {first}
{helpers}
if __name__ == "__main__":
    job.annotate = first_or_annotate
    {before_main}
    job.main()
"""
# The first task's worker killed before it asks anything: the nanny starts a worker of the same
# name, and the scheduler runs the task again there.
KILLED = FIRST_TASK.format(first="os.kill(os.getpid(), signal.SIGKILL)", helpers="", before_main="")


def test_the_dask_program_outlives_a_worker_that_dies(env, loopback, tmp_path):
    save_program(DASK, tmp_path)
    assert run(["-c", KILLED], tmp_path, env) == PRINTED
    assert (tmp_path / "first").exists()
    # Whichever worker ran the task again, a restarted one included, used its name's folder.
    assert set(worker_folders(tmp_path)) <= {"worker-0", "worker-1"}
    # The killed worker had asked nothing: every partition was asked once, and counted.
    assert written(Path(env["XDG_STATE_HOME"]))[0] == loopback.count() == PARTITIONS


# The first task waits while another thread of the program restarts the workers through the
# program's own client.
RESTARTED = FIRST_TASK.format(first="time.sleep(600)", helpers="""
def restart():
    while not os.path.exists("first"):
        time.sleep(0.05)
    try:
        distributed.default_client().restart()
    except Exception:
        pass  # the program closed the cluster first
""", before_main="threading.Thread(target=restart, daemon=True).start()")


def test_a_restart_of_the_workers_ends_the_dask_program_with_its_line(env, tmp_path):
    save_program(DASK, tmp_path)
    done = subprocess.run([sys.executable, "-c", RESTARTED], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert (done.returncode, done.stdout) == (1, "")
    # distributed logs its own lines about the cancelled tasks around the program's.
    assert "the job was cancelled (were the workers restarted?); run the program again: each worker's cache " \
           "folder keeps what that worker asked" in done.stderr.splitlines()
