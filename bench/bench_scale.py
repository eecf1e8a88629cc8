"""One memory grown in stages: how inserting, flushing, querying and reopening
cost as it grows.

    QUARNEL_MODULE_DIR=build/test/python python3 bench/bench_scale.py \
        [--stages 500000,1000000,2000000] [--ten-million] [--dir DIR]

The memory grows by insert_batch, 100,000 documents a call (one or two
corpus sentences each, fixed seed), to each stage in turn; then, at the
stage:

    batch/s     documents per second of the insert_batch calls since the
                previous stage
    single/s    1000 single inserts, one after the other
    longest     the longest of those single inserts
    close       close(): the flush of the whole index
    p50, p99    500 queries of two to four corpus words, top_k 5, in µs
    rss         the process's resident memory

and last, at the final size: reopening (Memory(path), which loads the
index the last close() saved and replays the rows after it), median of
three, against a bare SELECT of every `wal` row through Python's sqlite3
(median of three) and against a full replay (the same file with the
saved index's meta row deleted); the reopened and the replayed memory
must answer the 500 queries identically.  Then the file's size, and a
batch of 100,000 documents into the memory reopened once more: documents/s
against the last stage's, and the resident memory after the open and
after the batch.  The ratios compare the last stage with the first.
--ten-million adds stages up to 10,000,000 documents (about 6.5 GiB of
file and 6 GiB of memory).  The file goes to DIR (default: a new
directory under /dev/shm when it exists, so that single inserts measure
the memory rather than the disk's sync).
"""
import argparse
import os
import pathlib
import random
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import documents, make_queries, percentile, scratch_dir, sentences, use_built_module  # noqa: E402

use_built_module()
import _quarnel  # noqa: E402

BATCH = 100_000


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def bare_wal_select(path):
    t0 = time.perf_counter()
    with sqlite3.connect(path) as c:
        for _row in c.execute("SELECT record_type, timestamp_ms, doc_id, hsh_seq_bytes FROM wal ORDER BY seq"):
            pass
    c.close()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stages", default="500000,1000000,2000000")
    ap.add_argument("--ten-million", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir")
    args = ap.parse_args()
    stages = [int(s) for s in args.stages.split(",")]
    if args.ten_million:
        stages += [s for s in (5_000_000, 10_000_000) if s > stages[-1]]

    pool = sentences()
    rng = random.Random(args.seed)
    encoder = _quarnel.Encoder()
    texts = ["".join(ws) for ws in make_queries(pool, encoder, 500, random.Random(args.seed + 1))]
    rows = []
    with scratch_dir(args.dir, "bench_scale_") as base:
        path = str(base / "memory.db")
        if os.path.exists(path):
            sys.exit(f"{path} exists; give an empty --dir")
        memory = _quarnel.Memory(path)
        size = 0
        for stage in stages:
            batch_time = 0.0
            grown = 0
            while size < stage:
                docs = documents(pool, min(BATCH, stage - size), rng)
                t0 = time.perf_counter()
                memory.insert_batch(docs)
                batch_time += time.perf_counter() - t0
                size += len(docs)
                grown += len(docs)
            singles = []
            for doc in documents(pool, 1000, rng):
                t0 = time.perf_counter()
                memory.insert(doc)
                singles.append(time.perf_counter() - t0)
            size += len(singles)
            t0 = time.perf_counter()
            memory.close()
            close = time.perf_counter() - t0
            for t in texts[:50]:
                memory.query(t, 5)
            lat = []
            for t in texts:
                t0 = time.perf_counter_ns()
                memory.query(t, 5)
                lat.append((time.perf_counter_ns() - t0) / 1000)
            rows.append((stage, grown / batch_time, len(singles) / sum(singles), max(singles) * 1000,
                         close, statistics.median(lat), percentile(lat, 99), rss_mib()))
            print(f"# {size:,} documents", flush=True)
        del memory
        # Medians of three, each after the file's pages were read once.
        bare_wal_select(path)
        bare = statistics.median(bare_wal_select(path) for _ in range(3))
        reopens = []
        for _ in range(3):
            t0 = time.perf_counter()
            reopened = _quarnel.Memory(path)
            reopens.append(time.perf_counter() - t0)
            reopened_next = reopened.get_stats().next_doc_id
            fast_hits = [[(r.doc_id, r.score) for r in reopened.query(t, 5)] for t in texts]
            del reopened
        reopen = statistics.median(reopens)
        # The full replay: the same file without the flush's claim.
        with sqlite3.connect(path) as c:
            c.execute("DELETE FROM meta WHERE key = 'flushed_index'")
        c.close()
        t0 = time.perf_counter()
        replayed = _quarnel.Memory(path)
        replay = time.perf_counter() - t0
        same = fast_hits == [[(r.doc_id, r.score) for r in replayed.query(t, 5)] for t in texts]
        same = same and replayed.get_stats().next_doc_id == reopened_next
        replayed.close()  # the saved index again, for the open below
        del replayed
        file_mib = os.path.getsize(path) / 2**20
        # A batch into the memory reopened from its saved index: the lists
        # grow where they lie, as in the memory that was grown.
        reopened = _quarnel.Memory(path)
        rss_open = rss_mib()
        docs = documents(pool, BATCH, rng)
        t0 = time.perf_counter()
        reopened.insert_batch(docs)
        after_reopen = len(docs) / (time.perf_counter() - t0)
        rss_batch = rss_mib()
        del reopened

    print()
    print(f"{'documents':>11} | {'batch/s':>9} {'single/s':>9} {'longest':>9} {'close':>8} | "
          f"{'p50 µs':>8} {'p99 µs':>8} | {'rss MiB':>8}")
    print("-" * 86)
    for stage, batch, single, longest, close, p50, p99, rss in rows:
        print(f"{stage:>11,} | {batch:>9,.0f} {single:>9,.0f} {longest:>7.1f}ms {close:>7.2f}s | "
              f"{p50:>8.1f} {p99:>8.1f} | {rss:>8.0f}")
    first, last = rows[0], rows[-1]
    print()
    print(f"last stage over first: batch/s {last[1] / first[1]:.2f}x, single/s {last[2] / first[2]:.2f}x")
    print(f"reopening {reopened_next - 1:,} documents: {reopen:.3f} s; bare SELECT of wal: {bare:.2f} s "
          f"(reopen / SELECT = {reopen / bare:.2f}); full replay: {replay:.2f} s "
          f"(reopen / replay = {reopen / replay:.2f}); file {file_mib:,.0f} MiB")
    print(f"a batch of {BATCH:,} after reopening: {after_reopen:,.0f} documents/s "
          f"({after_reopen / last[1]:.2f}x the last stage's); resident {rss_open:,.0f} MiB "
          f"after the open, {rss_batch:,.0f} MiB after the batch")
    print(f"reopened and replayed memories answer the {len(texts)} queries "
          f"{'identically' if same else 'DIFFERENTLY'}")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
