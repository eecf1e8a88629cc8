"""Threads benchmark: what other threads get done while a memory works.

    python3 bench/bench_threads.py [--docs N] [--seconds S] [--dir DIR]

Documents are two consecutive non-empty corpus lines joined (200,000 by
default), read from ../shared/corpus/; queries are two to four
consecutive words of corpus sentences (as bench_query.py makes them).

  ticker            a pure-Python thread counting in a loop: its rate while
                    one insert_batch of every document into a new memory
                    runs, against its rate alone (target: at least 80%)
  query wait        three threads querying the memory while a second such
                    batch runs: how long each query call that overlapped
                    the batch took, median, 99th percentile and longest
                    (target: 99th at most 300 ms)
  parallel queries  queries answered in S seconds (default 3) by one thread,
                    then by two threads, on the memory built above
                    (target: two threads at least 1.6 times one)

The memory file goes to DIR (default: a new directory under /dev/shm).  The
module is imported from QUARNEL_MODULE_DIR, else build/dev/python, else the
installed one.
"""
import argparse
import os
import random
import statistics
import threading
import time

from common import make_queries, paired_lines, percentile, scratch_dir, sentences
from common import use_built_module

use_built_module()
import _quarnel as q  # noqa: E402


def tick_rate(seconds, stop=None):
    """Counts per second of a pure-Python loop over `seconds`, or until `stop` is set."""
    n = 0
    start = time.perf_counter()
    end = start + seconds
    while True:
        for _ in range(1000):
            n += 1
        now = time.perf_counter()
        if now >= end or (stop is not None and stop.is_set()):
            return n / (now - start)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=200_000)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--dir", help="where the memory file goes (kept)")
    args = ap.parse_args()

    texts = paired_lines(args.docs)
    rng = random.Random(7)
    queries = [" ".join(ws) for ws in make_queries(sentences(), q.Encoder(), 500, rng)]
    idle = statistics.median(tick_rate(0.5) for _ in range(3))

    with scratch_dir(args.dir, "quarnel-threads-") as where:
        def batch_beside(workers):
            """One insert_batch of every document into a new memory while
            each worker(memory, done) runs in a thread of its own."""
            path = where / f"memory-{len(list(where.iterdir()))}.db"
            m = q.Memory(str(path))
            m.query("预热")
            done = threading.Event()
            threads = [threading.Thread(target=w, args=(m, done)) for w in workers]
            for t in threads:
                t.start()
            started = time.perf_counter()
            m.insert_batch(texts)
            ended = time.perf_counter()
            done.set()
            for t in threads:
                t.join()
            return m, started, ended

        rates = []
        waits = []

        def ticker(m, done):
            rates.append(tick_rate(3600, done))

        def querier(k):
            def run(m, done):
                i = k
                while not done.is_set():
                    t = time.perf_counter()
                    m.query(queries[i % len(queries)], top_k=5)
                    waits.append((t, time.perf_counter()))
                    i += 3
            return run

        m, started, ended = batch_beside([ticker])
        ticker_batch_s = ended - started
        m.close()
        del m
        m, started, ended = batch_beside([querier(k) for k in range(3)])
        batch_s = ended - started
        # The calls that ran while the batch did, in part or whole.
        waits = [e - s for s, e in waits if e > started and s < ended]

        def answered(n_threads):
            stop = threading.Event()
            counts = [0] * n_threads

            def asker(k):
                i = k
                while not stop.is_set():
                    m.query(queries[i % len(queries)], top_k=5)
                    counts[k] += 1
                    i += n_threads

            ts = [threading.Thread(target=asker, args=(k,)) for k in range(n_threads)]
            for t in ts:
                t.start()
            time.sleep(args.seconds)
            stop.set()
            for t in ts:
                t.join()
            return sum(counts)

        one = answered(1)
        two = answered(2)
        m.close()
        del m

    ticker_share = rates[0] / idle
    p50 = statistics.median(waits) * 1e3 if waits else float("nan")
    p99 = percentile(waits, 99) * 1e3 if waits else float("nan")
    print(f"insert_batch of {len(texts):,} documents: {ticker_batch_s:.2f} s beside the ticker, "
          f"{batch_s:.2f} s beside the queries; {os.cpu_count()} cores")
    print(f"{'':34s}{'value':>12s}   target")
    print(f"{'ticker rate during / idle':34s}{ticker_share:11.0%}    >= 80%  "
          f"{'met' if ticker_share >= 0.8 else 'not met'}")
    print(f"{'queries during the batch':34s}{len(waits):12,d}")
    print(f"{'query wait p50 (ms)':34s}{p50:12.1f}")
    print(f"{'query wait p99 (ms)':34s}{p99:12.1f}    <= 300   {'met' if p99 <= 300 else 'not met'}")
    print(f"{'query wait longest (ms)':34s}{max(waits, default=float('nan')) * 1e3:12.1f}")
    print(f"{'queries in %.0f s, one thread' % args.seconds:34s}{one:12,d}")
    print(f"{'queries in %.0f s, two threads' % args.seconds:34s}{two:12,d}")
    print(f"{'two threads / one':34s}{two / one:11.2f}x    >= 1.6x  {'met' if two >= 1.6 * one else 'not met'}")


if __name__ == "__main__":
    main()
