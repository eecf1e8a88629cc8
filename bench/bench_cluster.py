"""A sharded memory on a local Ray cluster against one memory holding the
same documents, in one run.

    QUARNEL_MODULE_DIR=build/test/python python3 bench/bench_cluster.py \
        [--docs 1000000] [--shards 2] [--queries 500] [--dir DIR]

Needs the cluster extra (`pip install .[cluster]`, or `pip install ray`).
Both get the same documents (one or two corpus sentences each, fixed seed)
by insert_batch, 100,000 a call, then close(); then the same queries of two
to four corpus words, top_k 5, each asked of one and then of the other.
Printed: documents per second of the batches, close(), query p50 and p99 in
µs, and Ray's own cost of a call: one empty actor call (p50, p99), and one
empty call to every shard at once, as a query makes.  The hits must be the
same (global ids against the memory's ids).  The files go to DIR (default:
a new directory under /dev/shm).
"""
import argparse
import os
import pathlib
import random
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import ROOT, documents, make_queries, percentile, scratch_dir, sentences, use_built_module  # noqa: E402

module_dir = use_built_module()
sys.path.insert(0, str(ROOT / "python"))
import _quarnel  # noqa: E402

BATCH = 100_000


def grow(insert_batch, docs):
    t0 = time.perf_counter()
    for i in range(0, len(docs), BATCH):
        insert_batch(docs[i : i + BATCH])
    return len(docs) / (time.perf_counter() - t0)


def timed(f):
    t0 = time.perf_counter_ns()
    f()
    return (time.perf_counter_ns() - t0) / 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--shards", type=int, default=2)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir")
    args = ap.parse_args()

    import ray

    from quarnel.cluster import ShardedMemory

    pool = sentences()
    docs = documents(pool, args.docs, random.Random(args.seed))
    encoder = _quarnel.Encoder()
    queries = ["".join(ws) for ws in make_queries(pool, encoder, args.queries, random.Random(args.seed + 1))]
    python_path = os.pathsep.join([str(pathlib.Path(module_dir).resolve()), str(ROOT / "python")])
    ray.init(include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": python_path}})
    rows = {}
    with scratch_dir(args.dir, "bench_cluster_") as base:
        one = _quarnel.Memory(str(base / "one.db"))
        cluster = ShardedMemory([str(base / f"shard{i}.db") for i in range(args.shards)])
        try:
            for name, m in (("one memory", one), (f"{args.shards} shards", cluster)):
                rate = grow(m.insert_batch, docs)
                t0 = time.perf_counter()
                m.close()
                rows[name] = [rate, time.perf_counter() - t0, []]
            for q in queries[:50]:
                one.query(q, 5)
                cluster.query(q, 5)
            differ = 0
            for q in queries:
                mine = []
                rows["one memory"][2].append(timed(lambda: mine.append(one.query(q, 5))))
                theirs = []
                rows[f"{args.shards} shards"][2].append(timed(lambda: theirs.append(cluster.query(q, 5))))
                differ += [(h.doc_id, h.score) for h in mine[0]] != [(h.doc_id, h.score) for h in theirs[0]]
            actors = cluster._actors
            ping = [timed(lambda: ray.get(actors[0].ping.remote())) for _ in range(500)]
            fan = [timed(lambda: ray.get([a.ping.remote() for a in actors])) for _ in range(500)]
        finally:
            cluster.shutdown()
    ray.shutdown()

    print(f"{args.docs:,} documents, {len(queries)} queries, top_k 5, {os.cpu_count()} cores")
    print(f"{'':>12} | {'batch docs/s':>12} {'close':>7} | {'p50 µs':>9} {'p99 µs':>9}")
    print("-" * 58)
    for name, (rate, close, lat) in rows.items():
        print(f"{name:>12} | {rate:>12,.0f} {close:>6.2f}s | {statistics.median(lat):>9,.1f} "
              f"{percentile(lat, 99):>9,.1f}")
    (r1, _c1, l1), (r2, _c2, l2) = rows.values()
    print()
    print(f"shards over one memory: batch {r2 / r1:.2f}x, query p50 {statistics.median(l2) / statistics.median(l1):.1f}x")
    print(f"Ray's cost of a call: one empty actor call p50 {statistics.median(ping):,.0f} µs, "
          f"p99 {percentile(ping, 99):,.0f} µs; one to each of {len(actors)} shards at once "
          f"p50 {statistics.median(fan):,.0f} µs")
    print(f"hits that differ: {differ} of {len(queries)} queries")
    if differ:
        sys.exit(1)


if __name__ == "__main__":
    main()
