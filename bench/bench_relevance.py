"""Relevance of the hits: a memory against SQLite FTS5 and tantivy on the same documents.

    QUARNEL_MODULE_DIR=build/dev/python python3 bench/bench_relevance.py \
        [--docs 50000] [--lines] [--queries 1000] [--corpus DIR] [--seed 1]

Documents are N (default 50,000) documents of one or two sentences of the
corpora in DIR (default ../shared/corpus, relative to the project root),
drawn with a fixed seed, as the query benchmark builds them; with --lines,
the non-empty lines of the corpora instead, line ends cut: all of them, or a
fixed-seed sample of N kept in corpus order.  The same documents go into

    memory   a Memory in a temporary directory, by insert_batch
    FTS5     an FTS5 table (Python's sqlite3) of the documents cut into words
             by Encoder().encode_detail and joined by spaces, ranked by bm25
    tantivy  an index of the same space-joined words under the whitespace
             tokenizer, ranked by bm25

A query is 1 to 4 consecutive words (punctuation-only words skipped) of a
document drawn with a fixed seed, joined into one text; its words are the
segmenter's words of that text (it may join two sampled words into one), and
a query is one-word or multi-word by its distinct words.  The memory gets the
text (Memory.query segments it); FTS5 gets the OR of the words, each quoted
('"w1" OR "w2"', ORDER BY rank), tantivy a boolean query of one term query
per word, each Occur.Should.  FTS5's default tokenizer also folds case and
cuts a word at punctuation, so its hit for 4 may hold only 7.4.

A hit's words are the segmenter's words of the document text inserted under
the hit's id.  Two shares, pooled over every hit of the queries of a class:

    words   the share of the query's distinct words the hit holds, averaged
            over the hits
    every   the share of hits that hold every word of the query

For one-word queries the two are the same figure, printed once.  hits/q is
the mean number of hits per query; p50 the median latency of one query in
microseconds (memory: Memory.query, segmenting included; FTS5 and tantivy:
the search and fetching the hits' ids, the words segmented beforehand).  Each
query runs on each system in turn, after 50 warm-up queries.

When QueryResult has `words_found`, one more row keeps only the memory's hits
with words_found > 0: the same calls as the memory row, so the same p50, and
its shares are over the hits it keeps, fewer than top_k (see hits/q).

Targets: the memory's two shares on all queries at least FTS5's, and its share
on one-word queries at least 0.95.
"""
import argparse
import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

from common import CORPUS_DIR, TantivyIndex, corpus_lines, documents, fts_match, sentences, use_built_module, words

use_built_module()
import _quarnel  # noqa: E402

TOP_KS = (5, 10)
WARM_UP = 50
ONE_WORD_TARGET = 0.95


def load_documents(corpus_dir, n, lines, rng):
    """n documents of one or two corpus sentences; with `lines`, the corpus
    lines instead (all of them, or a sample of n kept in corpus order)."""
    if not lines:
        pool = sentences(corpus_dir)
        if not pool:
            sys.exit(f"no corpus sentences under {corpus_dir}")
        return documents(pool, n, rng)
    lines = [line.rstrip("\r\n") for line in corpus_lines(corpus_dir) if line.strip()]
    if not lines:
        sys.exit(f"no corpus lines under {corpus_dir}")
    if n is None or n >= len(lines):
        return lines
    keep = sorted(rng.sample(range(len(lines)), n))
    return [lines[i] for i in keep]


def make_queries(doc_words, encoder, n, rng):
    """(text, distinct words in order) per query."""
    out = []
    while len(out) < n:
        ws = rng.choice(doc_words)
        k = rng.randint(1, 4)
        if len(ws) < k:
            continue
        start = rng.randrange(len(ws) - k + 1)
        text = "".join(ws[start:start + k])
        out.append((text, list(dict.fromkeys(words(encoder, text)))))
    return out


class MemorySide:
    name = "memory"

    def __init__(self, directory, docs):
        self.memory = _quarnel.Memory(str(directory / "memory.db"))
        ids = []
        for i in range(0, len(docs), 10000):
            ids += self.memory.insert_batch(docs[i:i + 10000])
        self.index_of = {doc_id: i for i, doc_id in enumerate(ids)}

    def search(self, text, ws, top_k):
        return self.memory.query(text, top_k)

    def hits(self, results):
        return [self.index_of[r.doc_id] for r in results]

    def close(self):
        del self.memory


class Fts5Side:
    name = "FTS5 bm25"
    SQL = "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?"

    def __init__(self, directory, doc_words):
        self.db = sqlite3.connect(str(directory / "fts.db"))
        self.db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
        with self.db:
            self.db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                                ((i + 1, " ".join(ws)) for i, ws in enumerate(doc_words)))

    def search(self, text, ws, top_k):
        return self.db.execute(self.SQL, (fts_match(ws), top_k)).fetchall()

    def hits(self, results):
        return [rowid - 1 for (rowid,) in results]

    def close(self):
        self.db.close()


class TantivySide(TantivyIndex):
    name = "tantivy bm25"

    def search(self, text, ws, top_k):
        return self.top(ws, top_k)

    def hits(self, results):
        return results

    def close(self):
        pass


def shares(per_query, queries, doc_sets, keep):
    """{class: (words share, every share, hits)} over the queries selected by keep."""
    found = every = n = 0
    for (_text, ws), hits in zip(queries, per_query):
        if not keep(ws):
            continue
        for h in hits:
            held = sum(1 for w in ws if w in doc_sets[h])
            found += held / len(ws)
            every += held == len(ws)
            n += 1
    return (found / n, every / n) if n else (float("nan"), float("nan"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=50000,
                    help="documents of one or two corpus sentences (default 50,000); with --lines, "
                         "at most this many corpus lines")
    ap.add_argument("--lines", action="store_true", help="the corpus lines as documents")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--corpus", default=str(CORPUS_DIR), help="directory of the corpora")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    encoder = _quarnel.Encoder()
    docs = load_documents(args.corpus, args.docs, args.lines, random.Random(args.seed))
    doc_words = [words(encoder, d) for d in docs]
    doc_sets = [set(ws) for ws in doc_words]
    queries = make_queries([ws for ws in doc_words if ws], encoder, args.queries, random.Random(args.seed + 1))
    with_words_found = hasattr(_quarnel.QueryResult, "words_found")

    base = pathlib.Path(tempfile.mkdtemp(prefix="bench_relevance_",
                                         dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    sides, built = [], []
    try:
        for make in (lambda: MemorySide(base, docs), lambda: Fts5Side(base, doc_words),
                     lambda: TantivySide(base, doc_words)):
            t0 = time.perf_counter()
            sides.append(make())
            built.append(f"{sides[-1].name} {time.perf_counter() - t0:.1f} s")
        print(f"# {len(docs):,} documents built: " + ", ".join(built), flush=True)

        # results[top_k][side] = per-query raw results; times likewise, in microseconds
        results = {k: [[] for _ in sides] for k in TOP_KS}
        times = {k: [[] for _ in sides] for k in TOP_KS}
        for top_k in TOP_KS:
            for text, ws in queries[:WARM_UP]:
                for side in sides:
                    side.search(text, ws, top_k)
            for text, ws in queries:
                for s, side in enumerate(sides):
                    t0 = time.perf_counter_ns()
                    res = side.search(text, ws, top_k)
                    t1 = time.perf_counter_ns()
                    results[top_k][s].append(res)
                    times[top_k][s].append((t1 - t0) / 1000)
    finally:
        for side in sides:
            side.close()
        shutil.rmtree(base, ignore_errors=True)

    classes = {"all": lambda ws: True, "one": lambda ws: len(ws) == 1, "multi": lambda ws: len(ws) > 1}
    n_one = sum(1 for _t, ws in queries if len(ws) == 1)
    rows = []  # (label, top_k, {class: (words, every)}, hits per query, p50)
    for top_k in TOP_KS:
        for s, side in enumerate(sides):
            raw = results[top_k][s]
            p50 = statistics.median(times[top_k][s])
            variants = [(side.name, [side.hits(r) for r in raw])]
            if isinstance(side, MemorySide) and with_words_found:
                variants.append(("memory, words_found > 0",
                                 [side.hits([h for h in r if h.words_found > 0]) for r in raw]))
            for label, per_query in variants:
                figures = {c: shares(per_query, queries, doc_sets, keep) for c, keep in classes.items()}
                hits_per_query = sum(len(h) for h in per_query) / len(queries)
                rows.append((label, top_k, figures, hits_per_query, p50))

    print()
    print(f"{len(docs):,} documents, {len(queries):,} queries ({n_one:,} one-word, "
          f"{len(queries) - n_one:,} multi-word); shares pooled over the hits")
    width = max(len(r[0]) for r in rows)
    print(f"{'':{width}} {'':>5} | {'all queries':^13} | {'one-word':>8} | {'multi-word':^13} |")
    print(f"{'system':{width}} {'top_k':>5} | {'words':>6} {'every':>6} | {'words':>8} | "
          f"{'words':>6} {'every':>6} | {'hits/q':>6} {'p50 us':>8}")
    print("-" * (width + 70))
    for label, top_k, f, hits_per_query, p50 in rows:
        print(f"{label:{width}} {top_k:>5} | {f['all'][0]:>6.3f} {f['all'][1]:>6.3f} | {f['one'][0]:>8.3f} | "
              f"{f['multi'][0]:>6.3f} {f['multi'][1]:>6.3f} | {hits_per_query:>6.2f} {p50:>8.1f}")

    print()
    print(f"targets: both shares on all queries >= FTS5's; one-word share >= {ONE_WORD_TARGET}")
    fts = {top_k: f for label, top_k, f, _h, _p in rows if label == Fts5Side.name}
    for label, top_k, f, _h, _p in rows:
        if not label.startswith("memory"):
            continue
        checks = [("words", f["all"][0], fts[top_k]["all"][0]),
                  ("every", f["all"][1], fts[top_k]["all"][1]),
                  ("one-word", f["one"][0], ONE_WORD_TARGET)]
        print(f"{label:{width}} top {top_k:>2}: " + "; ".join(
            f"{name} {ours:.3f} >= {target:.3f} {'met' if ours >= target else 'NOT met'}"
            for name, ours, target in checks))


if __name__ == "__main__":
    main()
