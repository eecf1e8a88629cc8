"""Query latency of a memory against SQLite FTS5 on the same documents.

    QUARNEL_MODULE_DIR=build/dev/python python3 bench/bench_query.py \
        [--sizes 10000,200000] [--queries 1000] [--top-k 5,50] [--dir DIR]

Documents are one or two sentences drawn from the shared corpora (fixed
seed).  Each size is inserted into a fresh memory with insert_batch, and the
same documents, cut into words by the same segmenter and joined by spaces,
into an FTS5 table.  Queries are two to four consecutive words of a corpus
sentence.  Each query runs once on each side, alternately:

    memory  Memory.query(text, top_k)          (segments and encodes the text)
    fts5    SELECT rowid ... MATCH 'w1 OR w2 ...' ORDER BY rank LIMIT top_k
            (the words are segmented beforehand, outside the timing)

and the table gives the median and 99th-percentile latency in microseconds.
The files go to DIR (default: a new directory under /dev/shm when it exists,
so that building is not bound by the disk's sync time).
"""
import argparse
import os
import pathlib
import random
import re
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import CORPORA, CORPUS_DIR, fts_match, percentile, use_built_module, words  # noqa: E402

use_built_module()
import _quarnel  # noqa: E402


def sentences():
    out = []
    for name in CORPORA:
        with open(CORPUS_DIR / name, encoding="utf-8", newline="") as f:
            for line in f:
                line = line.rstrip("\r\n")
                out += [s for s in re.findall(r"[^。！？]+[。！？]?", line) if len(s.strip()) > 1]
    return out


def documents(pool, n, rng):
    return ["".join(rng.sample(pool, rng.randint(1, 2))) for _ in range(n)]


def make_queries(pool, encoder, n, rng):
    out = []
    while len(out) < n:
        ws = words(encoder, rng.choice(pool))
        k = rng.randint(2, 4)
        if len(ws) < k:
            continue
        start = rng.randrange(len(ws) - k + 1)
        out.append(ws[start:start + k])
    return out


def build(directory, docs, encoder):
    t0 = time.perf_counter()
    memory = _quarnel.Memory(str(directory / "memory.db"))
    for i in range(0, len(docs), 10000):
        memory.insert_batch(docs[i:i + 10000])
    t1 = time.perf_counter()
    fts = sqlite3.connect(str(directory / "fts.db"))
    fts.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    with fts:
        fts.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                        ((i + 1, " ".join(words(encoder, d))) for i, d in enumerate(docs)))
    t2 = time.perf_counter()
    return memory, fts, t1 - t0, t2 - t1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="10000,200000")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--top-k", default="5,50")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    top_ks = [int(k) for k in args.top_k.split(",")]

    rng = random.Random(args.seed)
    pool = sentences()
    encoder = _quarnel.Encoder()
    queries = make_queries(pool, encoder, args.queries, rng)
    base = pathlib.Path(args.dir) if args.dir else pathlib.Path(
        tempfile.mkdtemp(prefix="bench_query_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    base.mkdir(parents=True, exist_ok=True)

    rows = []
    try:
        for size in sizes:
            directory = base / str(size)
            if directory.exists():
                shutil.rmtree(directory)
            directory.mkdir()
            docs = documents(pool, size, random.Random(args.seed + size))
            memory, fts, t_mem, t_fts = build(directory, docs, encoder)
            print(f"# {size} documents: memory built in {t_mem:.1f} s, FTS5 in {t_fts:.1f} s", flush=True)
            texts = ["".join(ws) for ws in queries]
            matches = [fts_match(ws) for ws in queries]
            sql = "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?"
            for top_k in top_ks:
                for i in range(min(50, len(queries))):  # warm both sides
                    memory.query(texts[i], top_k)
                    fts.execute(sql, (matches[i], top_k)).fetchall()
                ours, theirs, found = [], [], 0
                for text, match in zip(texts, matches):
                    t0 = time.perf_counter_ns()
                    res = memory.query(text, top_k)
                    t1 = time.perf_counter_ns()
                    fts.execute(sql, (match, top_k)).fetchall()
                    t2 = time.perf_counter_ns()
                    ours.append((t1 - t0) / 1000)
                    theirs.append((t2 - t1) / 1000)
                    found += len(res)
                rows.append((size, top_k, statistics.median(ours), percentile(ours, 99),
                             statistics.median(theirs), percentile(theirs, 99), found / len(texts)))
            fts.close()
            del memory
    finally:
        if not args.dir:
            shutil.rmtree(base, ignore_errors=True)

    print()
    print(f"{len(queries)} queries of 2-4 corpus words; latency in microseconds")
    print(f"{'documents':>10} {'top_k':>6} | {'memory p50':>10} {'p99':>8} | "
          f"{'FTS5 p50':>9} {'p99':>8} | {'hits/query':>10}")
    print("-" * 76)
    for size, top_k, m50, m99, f50, f99, hits in rows:
        print(f"{size:>10} {top_k:>6} | {m50:>10.1f} {m99:>8.1f} | {f50:>9.1f} {f99:>8.1f} | {hits:>10.1f}")


if __name__ == "__main__":
    main()
