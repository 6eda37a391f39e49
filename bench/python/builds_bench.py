"""Cached calls of one build of the module against another's, side by side: a single `ask`, `many`
over N records (100,000 by default) and `_annotate_frame` over a Polars frame of M rows (1,000,000
by default, 1% null, one choose question).

A first process of the new build fills one answer cache through the loopback backend; then every
measure runs in a fresh interpreter of one build or the other, reading that same cache, the two
builds taking turns (the first of each round alternates). Each process makes its engine, runs the
call once unmeasured, resets its peak RSS (VmHWM), then runs it measured a few times (`ask`: N
calls, timed together, 5 times; `many` 3 times; the frame call twice) and keeps the shortest; the
peak RSS growth per row is that of the first measured run. The script prints, per call and build,
min/median/max of those seconds over the rounds and the median peak RSS growth per row, then the ratio of the medians (reference time over new
time: above 1.0x the new build is faster), with the load average before and after.

    .venv/bin/python bench/python/builds_bench.py --reference DIR [--new DIR] [--rounds R] [--calls N]
        [--records N] [--rows M] [--instructions]

With --instructions each process runs under callgrind (valgrind), which counts the instructions
it runs whatever else the machine is doing: a process that makes the engine and its input and
then calls nothing is counted beside one that makes the call once, and the difference is the
call's count. It prints min/median/max of those counts over the rounds and the ratio of the
medians (reference over new: above 1.0x the new build runs fewer).

DIR is a folder that holds the `corvantis` package of a build (`pip install --target DIR .` of
the reference commit, say); --new defaults to build/dev/python. The loopback backend is found at
$CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from bench_loopback import REPOSITORY, loopback, status

DECIDE = '{"decide":"Does the customer ask about a late parcel?"}'
SET = json.dumps(
    {"version": 1, "questions": {"team": {"choose": "Which team handles it?", "options": ["billing", "delivery"]}}}
)
KINDS = ("ask", "many", "frame")
# The measured runs of each process, of which the shortest counts.
REPEATS = {"ask": 5, "many": 3, "frame": 2}


def records_of(count):
    return [f"Order {at}: the parcel has not come after ten days." for at in range(count)]


def rows_of(count):
    return [None if at % 100 == 7 else f"Ticket {at}: I was charged twice for order {at * 7}." for at in range(count)]


def measure(kind, count, folder, base, calls=None):
    """In the measuring process: one unmeasured and one measured call; prints seconds and the
    VmHWM growth per row as JSON. With `calls` (0 or 1), the call is made that many times only,
    untimed, for a count of instructions."""
    import corvantis._corvantis as cv

    engine = cv._Engine(base_url=base, cache=folder)
    if kind == "ask":
        question = cv.Question._from_json(DECIDE)
        text = records_of(1)[0]

        def run():
            for _ in range(count):
                call = engine.ask("decide", question, text, None, None)
            return call

        rows = count
    elif kind == "many":
        question = cv.Question._from_json(DECIDE)
        records = records_of(count)
        run = lambda: engine.many("decide", question, records, None, None, None, None)
        rows = count
    else:
        import polars as pl

        frame = pl.DataFrame({"id": range(count), "text": rows_of(count)})
        questions = cv._QuestionSet._from_json(SET)
        run = lambda: cv._annotate_frame(engine, questions, frame, "text", "max", None, None)
        rows = count
    if calls is not None:
        for _ in range(calls):
            assert run().facts["requests_sent"] == 0
        return None
    run()
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")
    before = status("VmRSS")
    started = time.perf_counter()
    call = run()
    seconds = [time.perf_counter() - started]
    peak = status("VmHWM")
    assert call.facts["requests_sent"] == 0, dict(call.facts)
    for _ in range(REPEATS[kind] - 1):
        started = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - started)
    print(json.dumps({"seconds": min(seconds), "per_row": (peak - before) / rows}))


def run_in(build, *arguments, under=()):
    here = pathlib.Path(__file__).resolve().parent
    env = dict(os.environ, PYTHONPATH=f"{build}{os.pathsep}{here}")
    done = subprocess.run([*under, sys.executable, __file__, *arguments], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{build}: {' '.join(arguments)} failed:\n{done.stderr}")
    return done


def instructions(build, kind, count, folder, base, calls):
    """The instructions a measuring process ran in all, its threads included, as callgrind counts
    them."""
    with tempfile.TemporaryDirectory() as scratch:
        log = pathlib.Path(scratch) / "log"
        run_in(build, "--measure", kind, str(count), folder, base, "--made", str(calls),
               under=("valgrind", "--tool=callgrind", f"--log-file={log}",
                      f"--callgrind-out-file={pathlib.Path(scratch) / 'out'}"))
        collected = [line for line in log.read_text().splitlines() if "Collected :" in line]
        return sum(int(line.split("Collected :")[1]) for line in collected)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference")
    parser.add_argument("--new", default=str(REPOSITORY / "build/dev/python"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--measure", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--made", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--fill", nargs=4, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.measure:
        kind, count, folder, base = arguments.measure
        return measure(kind, int(count), folder, base, arguments.made)
    if arguments.fill:
        import corvantis._corvantis as cv
        import polars as pl

        records, rows, folder, base = arguments.fill
        engine = cv._Engine(base_url=base, cache=folder)
        engine.many("decide", cv.Question._from_json(DECIDE), records_of(int(records)), None, None, None, None)
        frame = pl.DataFrame({"id": range(int(rows)), "text": rows_of(int(rows))})
        cv._annotate_frame(engine, cv._QuestionSet._from_json(SET), frame, "text", "max", None, None)
        return None

    if not arguments.reference:
        parser.error("--reference is required")
    counts = {"ask": arguments.calls, "many": arguments.records, "frame": arguments.rows}
    builds = {"reference": arguments.reference, "new": arguments.new}
    measured = {(kind, name): [] for kind in KINDS for name in builds}
    per_row = {(kind, name): [] for kind in KINDS for name in builds}
    server, base = loopback()
    loads = [os.getloadavg()[0]]
    try:
        with tempfile.TemporaryDirectory() as folder:
            run_in(arguments.new, "--fill", str(arguments.records), str(arguments.rows), folder, base)
            for round_ in range(arguments.rounds):
                order = list(builds) if round_ % 2 == 0 else list(reversed(builds))
                for kind in KINDS:
                    for name in order:
                        if arguments.instructions:
                            made, idle = (instructions(builds[name], kind, counts[kind], folder, base, calls)
                                          for calls in (1, 0))
                            measured[kind, name].append(made - idle)
                            continue
                        out = json.loads(run_in(builds[name], "--measure", kind, str(counts[kind]), folder,
                                                base).stdout)
                        measured[kind, name].append(out["seconds"])
                        per_row[kind, name].append(out["per_row"])
    finally:
        server.terminate()
        server.wait()
    loads.append(os.getloadavg()[0])
    print(f"rounds: {arguments.rounds}; ask: {arguments.calls} calls; many: {arguments.records} records; "
          f"frame: {arguments.rows} rows")
    for kind in KINDS:
        for name in builds:
            figures = measured[kind, name]
            if arguments.instructions:
                shown = (f"min {min(figures):,}, median {statistics.median(figures):,.0f}, max {max(figures):,} "
                         f"instructions; {statistics.median(figures) / counts[kind]:,.0f} a row")
            else:
                shown = (f"min {min(figures):.4f} s, median {statistics.median(figures):.4f} s, max {max(figures):.4f} "
                         f"s; peak RSS growth {statistics.median(per_row[kind, name]):,.0f} B/row")
            print(f"{kind:5} {name:9}: {shown}")
        ratio = statistics.median(measured[kind, "reference"]) / statistics.median(measured[kind, "new"])
        print(f"{kind:5} reference/new: {ratio:.4f}x" if arguments.instructions else f"{kind:5} reference/new: {ratio:.3f}x")
    print(f"load average: {loads[0]:.1f} before, {loads[1]:.1f} after; {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
