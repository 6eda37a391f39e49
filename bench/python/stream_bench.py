"""A caller-fed stream against the list call over the same records, both served from the cache.

`_Engine._stream("decide", ...)` takes its 10,000 records from a generator, one `__next__` on the
Python thread per record the core asks for, and hands each answer back as the caller iterates.
`_Engine.many("decide", ...)` takes the same records as one list and answers them on its call
thread. The answers all come from the SQLite answer cache, which one list call fills first. Both
run in this one process, one after the other, five times, and the script prints their best times and
the ratio (list time over stream time; 1.0x means the stream is as fast as the list call).
Target: at least 0.5x. The list call `many` comes with the engine's list methods.

    PYTHONPATH=build/dev/python .venv/bin/python bench/python/stream_bench.py [--records N]

The loopback backend answers the requests that fill the cache; it is found at
$CORVANTIS_LOOPBACK or build/dev/tests/support/loopback.
"""

import argparse
import tempfile
import time

import corvantis._corvantis as cv
from bench_loopback import loopback



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=10_000)
    count = parser.parse_args().records
    records = [f"record number {n}" for n in range(count)]
    server, base = loopback()
    try:
        with tempfile.TemporaryDirectory() as folder:
            engine = cv._Engine(base_url=base, cache=folder)
            question = cv.Question._from_json('{"decide":"Is it spam?"}')

            def listed():
                return engine.many("decide", question, records, None, None, None, None)

            def streamed():
                source = (record for record in records)
                return list(engine._stream("decide", question, source, None, None, None, None))

            assert listed().facts["requests_sent"] > 0

            # Five rounds, each call's best time kept: slow rounds on a busy machine do not decide
            # the ratio.
            stream_time = list_time = float("inf")
            for _ in range(5):
                started = time.perf_counter()
                answers = streamed()
                stream_time = min(stream_time, time.perf_counter() - started)
                assert len(answers) == count

                started = time.perf_counter()
                call = listed()
                list_time = min(list_time, time.perf_counter() - started)
                assert call.facts["cache_answers"] == count and call.facts["requests_sent"] == 0
    finally:
        server.terminate()
        server.wait()
    print(f"stream: {count} records in {stream_time:.3f} s, {stream_time / count * 1e6:.1f} us per record")
    print(f"many:   {count} records in {list_time:.3f} s, {list_time / count * 1e6:.1f} us per record")
    print(f"ratio: {list_time / stream_time:.2f}x (target: at least 0.5x)")


if __name__ == "__main__":
    main()
