"""Memory benchmark: inserting, flushing and reopening a large memory.

    python3 bench/bench_memory.py [--docs N] [--runs R]

Reads the corpora in ../shared/corpus/ (relative to the project root) and
repeats their non-empty lines until there are N documents (default
200,000).  Every figure is the median of R runs (default 3) except where a
row says otherwise.  The module is imported from QUARNEL_MODULE_DIR, else
build/dev/python, else the installed one.

Rows and what they compare:
  encode only          Encoder().encode over every text, one Python call each
  insert_batch         one insert_batch of every text into a new memory; a
                       flush falls due at every 1000th document, and each
                       transaction ends with the last one it holds, which
                       rewrites the whole index
  insert               single inserts, one Python call and one commit each
  flush                close() of the full memory: every drawer row rewritten,
                       with the saved index (the rows the word lists gained,
                       the index state, the meta row)
  same rows, sqlite3   every row of those tables, written by Python's sqlite3
                       in one transaction to an empty copy of the schema
  reopen               opening the full memory (from the saved index)
  bare wal scan        Python's sqlite3 reading the replay query's rows
"""
import argparse
import os
import resource
import sqlite3
import statistics
import sys
import tempfile
import time

from common import CORPUS_DIR, corpus_lines, use_built_module

use_built_module()
import _quarnel as q  # noqa: E402

DRAWERS = [f"index_drawer_{n:02X}" for n in range(16)]


def load_texts(n):
    lines = [line.rstrip("\r\n") for line in corpus_lines() if line.strip()]
    if not lines:
        sys.exit(f"no corpus lines under {CORPUS_DIR}")
    return [lines[i % len(lines)] for i in range(n)]


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def median_of(runs, fn):
    return statistics.median(timed(fn)[0] for _ in range(runs))


def rss_mib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def encode_only(texts):
    encode = q.Encoder().encode  # a new encoder, its code cache empty like a new memory's
    for t in texts:
        encode(t)


# The tables a flush writes, with their key and value columns.
FLUSHED = [(table, "sim_abs", "postings_bytes") for table in DRAWERS] + [
    ("index_words", "row_key", "body"), ("index_state", "part", "state"), ("meta", "key", "value")]


def copy_drawer_rows(src, dst):
    """Writes the rows of every table a flush writes, from src into a new
    file dst with Python's sqlite3, in one transaction, under the same
    pragmas as the memory's store."""
    rows = []
    con = sqlite3.connect(src)
    for table, key, value in FLUSHED:
        rows.append(con.execute(f"SELECT {key}, {value} FROM {table}").fetchall())
    con.close()
    out = sqlite3.connect(dst, isolation_level=None)
    out.execute("PRAGMA journal_mode = WAL")
    out.execute("PRAGMA synchronous = FULL")
    for table, key, value in FLUSHED:
        out.execute(f"CREATE TABLE {table} ({key} PRIMARY KEY, {value} NOT NULL)")

    def write():
        out.execute("BEGIN IMMEDIATE")
        for (table, key, value), table_rows in zip(FLUSHED, rows):
            out.executemany(f"INSERT OR REPLACE INTO {table} ({key}, {value}) VALUES (?, ?)",
                            table_rows)
        out.execute("COMMIT")

    return out, write, sum(len(r) for r in rows), sum(len(b) for r in rows for _, b in r)


def bare_scan(path):
    con = sqlite3.connect(path)
    for _ in con.execute("SELECT record_type, timestamp_ms, doc_id, hsh_seq_bytes FROM wal ORDER BY seq"):
        pass
    con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=200_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--single", type=int, default=2000, help="documents of the single-insert run")
    args = ap.parse_args()

    texts = load_texts(args.docs)
    text_mib = sum(len(t.encode()) for t in texts) / 2**20
    tmp = tempfile.mkdtemp(prefix="quarnel-bench-")
    rows = []

    def row(name, seconds, per=None, note=""):
        rate = f"{per / seconds:,.0f}/s" if per else ""
        rows.append((name, f"{seconds * 1000:,.1f} ms", rate, note))

    enc_name = "encode only"
    enc_s = median_of(args.runs, lambda: encode_only(texts))
    row(enc_name, enc_s, len(texts))

    batch_times = []
    path = None
    for r in range(args.runs):
        path = os.path.join(tmp, f"batch{r}.db")
        m = q.Memory(path)
        batch_times.append(timed(lambda: m.insert_batch(texts))[0])
        if r + 1 < args.runs:
            del m
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
    batch_s = statistics.median(batch_times)
    row("insert_batch", batch_s, len(texts), f"{batch_s / enc_s:.2f}x {enc_name}")

    resident = rss_mib()

    flush_s, _ = timed(m.close)
    out, write, n_rows, n_bytes = copy_drawer_rows(path, os.path.join(tmp, "rows.db"))
    flush_runs = [flush_s] + [timed(m.close)[0] for _ in range(args.runs - 1)]
    flush_s = statistics.median(flush_runs)
    sql_s = statistics.median(timed(write)[0] for _ in range(args.runs))
    out.close()
    row("flush", flush_s, None, f"{n_rows:,} rows, {n_bytes / 2**20:,.1f} MiB; {flush_s / sql_s:.2f}x sqlite3")
    row("same rows, sqlite3", sql_s)
    del m

    reopen_s = median_of(args.runs, lambda: q.Memory(path))
    scan_s = median_of(args.runs, lambda: bare_scan(path))
    row("reopen", reopen_s, len(texts), f"{reopen_s / scan_s:.2f}x bare scan")
    row("bare wal scan", scan_s, len(texts))

    single_path = os.path.join(tmp, "single.db")
    sm = q.Memory(single_path)
    single_s, _ = timed(lambda: [sm.insert(t) for t in texts[: args.single]])
    row(f"insert x{args.single:,}", single_s, args.single, "one run")
    del sm

    db_bytes = sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))
    print(f"{len(texts):,} documents, {text_mib:,.1f} MiB of text, median of {args.runs} runs")
    width = max(len(r[0]) for r in rows)
    print(f"{'':{width}}  {'time':>14}  {'rate':>12}  note")
    for name, t, rate, note in rows:
        print(f"{name:{width}}  {t:>14}  {rate:>12}  {note}")
    print(f"database file: {db_bytes / 2**20:,.1f} MiB; resident memory after the batch: "
          f"{resident:,.0f} MiB (peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:,.0f} MiB)")


if __name__ == "__main__":
    main()
