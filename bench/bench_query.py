"""Query latency of a memory against SQLite FTS5 and tantivy on the same documents.

    QUARNEL_MODULE_DIR=build/dev/python python3 bench/bench_query.py \
        [--sizes 10000,200000] [--queries 1000] [--top-k 5,50] [--words 2-4] [--dir DIR] [--no-fts5]
        [--reuse]

Documents are one or two sentences drawn from the shared corpora (fixed
seed).  Each size is inserted into a fresh memory with insert_batch, and the
same documents, cut into words by the same segmenter and joined by spaces,
into an FTS5 table and a tantivy index (whitespace tokenizer).  Queries are
two to four consecutive words of a corpus sentence (--words 1: one word,
--words 1-4: one to four).  Each query runs once on
each side, in turn:

    memory   Memory.query(text, top_k)          (segments and encodes the text)
    fts5     SELECT rowid ... MATCH 'w1 OR w2 ...' ORDER BY rank LIMIT top_k
    tantivy  the OR of one term query per word, bm25, the hits' ids fetched
             (FTS5 and tantivy get the words segmented beforehand, outside
             the timing)

and the table gives the median, 99th and 99.9th percentile latency in
microseconds, and each peer's median and 99th percentile over the memory's.
FTS5's OR queries score every matching document and take long at a million
documents: --no-fts5 leaves it out.
The files go to DIR (default: a new directory under /dev/shm when it exists,
so that building is not bound by the disk's sync time).

With --reuse and --dir, a size whose files an earlier run with the same
seed built whole in DIR is not built again: the memory and the peers are
opened from them, so that two builds of the module can be timed in turns on
the same files (a memory reopened from its saved index, whose texts are not
kept, runs its queries on another layout in memory than a memory just
built: compare such figures with each other only).
"""
import argparse
import json
import pathlib
import random
import shutil
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import (TantivyIndex, documents, fts_match, make_queries, percentile, scratch_dir,  # noqa: E402
                    sentences, use_built_module, words)

use_built_module()
import _quarnel  # noqa: E402


BUILT = "built.json"  # written once a size's files are whole


def reopen(directory, size, seed, with_fts):
    """The memory, FTS5 table and tantivy index an earlier run built whole
    for `size` documents and `seed` in `directory`, or None."""
    try:
        built = json.loads((directory / BUILT).read_text())
    except (OSError, ValueError):
        return None
    if built.get("size") != size or built.get("seed") != seed or (with_fts and not built.get("fts5")):
        return None
    memory = _quarnel.Memory(str(directory / "memory.db"))
    fts = sqlite3.connect(str(directory / "fts.db")) if with_fts else None
    return memory, fts, TantivyIndex(directory)


def build(directory, docs, encoder, with_fts):
    t0 = time.perf_counter()
    memory = _quarnel.Memory(str(directory / "memory.db"))
    for i in range(0, len(docs), 10000):
        memory.insert_batch(docs[i:i + 10000])
    t1 = time.perf_counter()
    doc_words = [words(encoder, d) for d in docs]
    fts = None
    if with_fts:
        fts = sqlite3.connect(str(directory / "fts.db"))
        fts.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
        with fts:
            fts.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                            ((i + 1, " ".join(ws)) for i, ws in enumerate(doc_words)))
    t2 = time.perf_counter()
    tan = TantivyIndex(directory, doc_words)
    t3 = time.perf_counter()
    return memory, fts, tan, t1 - t0, t2 - t1, t3 - t2


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="10000,200000")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--top-k", default="5,50")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir")
    ap.add_argument("--no-fts5", action="store_true")
    ap.add_argument("--reuse", action="store_true", help="open what an earlier run built whole in --dir")
    ap.add_argument("--words", default="2-4", help="words per query: N or FEWEST-MOST")
    args = ap.parse_args()
    fewest, _, most = args.words.partition("-")
    fewest, most = int(fewest), int(most or fewest)
    sizes = [int(s) for s in args.sizes.split(",")]
    top_ks = [int(k) for k in args.top_k.split(",")]

    rng = random.Random(args.seed)
    pool = sentences()
    encoder = _quarnel.Encoder()
    queries = make_queries(pool, encoder, args.queries, rng, fewest, most)
    rows = []
    with scratch_dir(args.dir, "bench_query_") as base:
        for size in sizes:
            directory = base / str(size)
            opened = reopen(directory, size, args.seed, not args.no_fts5) if args.reuse and args.dir else None
            if opened is not None:
                memory, fts, tan = opened
                print(f"# {size} documents: opened from {directory}", flush=True)
            else:
                if directory.exists():
                    shutil.rmtree(directory)
                directory.mkdir()
                docs = documents(pool, size, random.Random(args.seed + size))
                memory, fts, tan, t_mem, t_fts, t_tan = build(directory, docs, encoder, not args.no_fts5)
                memory.close()  # the saved index, for a later --reuse
                (directory / BUILT).write_text(
                    json.dumps({"size": size, "seed": args.seed, "fts5": not args.no_fts5}))
                print(f"# {size} documents: memory built in {t_mem:.1f} s, "
                      f"FTS5 in {t_fts:.1f} s (segmenting included), tantivy in {t_tan:.1f} s", flush=True)
            texts = ["".join(ws) for ws in queries]
            matches = [fts_match(ws) for ws in queries]
            sql = "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?"
            sides = [("memory", lambda q, k: memory.query(texts[q], k))]
            if fts is not None:
                sides.append(("FTS5", lambda q, k: fts.execute(sql, (matches[q], k)).fetchall()))
            sides.append(("tantivy", lambda q, k: tan.top(queries[q], k)))
            for top_k in top_ks:
                for i in range(min(50, len(queries))):  # warm every side
                    for _name, run in sides:
                        run(i, top_k)
                times = {name: [] for name, _run in sides}
                found = 0
                for q in range(len(queries)):
                    for name, run in sides:
                        t0 = time.perf_counter_ns()
                        res = run(q, top_k)
                        times[name].append((time.perf_counter_ns() - t0) / 1000)
                        if name == "memory":
                            found += len(res)
                for name, ts in times.items():
                    rows.append((size, top_k, name, statistics.median(ts), percentile(ts, 99),
                                 percentile(ts, 99.9), found / len(texts) if name == "memory" else None))
            if fts is not None:
                fts.close()
            del memory, tan

    print()
    print(f"{len(queries)} queries of {args.words} corpus words; latency in microseconds; "
          f"x = the system's figure over the memory's")
    print(f"{'documents':>10} {'top_k':>6} {'system':>8} | {'p50':>9} {'p99':>9} {'p99.9':>9} | "
          f"{'p50 x':>7} {'p99 x':>7} | {'hits/query':>10}")
    print("-" * 92)
    memory_row = {}
    for size, top_k, name, p50, p99, p999, hits in rows:
        if name == "memory":
            memory_row[size, top_k] = (p50, p99)
        m50, m99 = memory_row[size, top_k]
        ratio = "" if name == "memory" else f"{p50 / m50:>7.1f} {p99 / m99:>7.1f}"
        print(f"{size:>10} {top_k:>6} {name:>8} | {p50:>9.1f} {p99:>9.1f} {p999:>9.1f} | "
              f"{ratio:>15} | {'' if hits is None else f'{hits:.1f}':>10}")


if __name__ == "__main__":
    main()
