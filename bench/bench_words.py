"""What the words of each document cost: the file, and insert_batch.

    python3 bench/bench_words.py [--docs N] [--seed S] [--runs R] [--lines]

The documents are those of the query benchmark: N (default 200,000) of one
or two corpus sentences, drawn with seed S + N (S default 1); with --lines,
the corpus lines repeated, as the memory benchmark takes them.

File: one insert_batch of every document into a new memory, close(), the
journal checkpointed; then a copy of the file (VACUUM INTO) and a copy
without the `words` table (dropped, then vacuumed).  The words table's
share is the difference, and the percentage it adds to the file without it.

Insert: bench/insert_bench (built beside the module, in build/<name>/bench)
times one insert_batch of the same documents with the words and without
them, R runs of each (default 5), alternating, in one process.

The module is imported from QUARNEL_MODULE_DIR, else build/dev/python, else
the installed one; the insert benchmark is looked for beside it, or at
QUARNEL_INSERT_BENCH.
"""
import argparse
import os
import pathlib
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile

from common import corpus_lines, documents, sentences, use_built_module

module_dir = use_built_module()
import _quarnel as q  # noqa: E402


def mib(n):
    return n / 2**20


def word_count(path):
    """Codes in every write-ahead row: the words the `words` rows hold."""
    con = sqlite3.connect(path)
    try:
        return sum(int.from_bytes(b[:4], "big") for (b,) in con.execute("SELECT hsh_seq_bytes FROM wal"))
    finally:
        con.close()


def file_sizes(texts, directory):
    path = str(directory / "words.db")
    m = q.Memory(path)
    m.insert_batch(texts)
    m.close()
    del m
    con = sqlite3.connect(path)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    with_path, without_path = str(directory / "with.db"), str(directory / "without.db")
    con.execute("VACUUM INTO ?", (with_path,))
    con.close()
    shutil.copy(with_path, without_path)
    con = sqlite3.connect(without_path)
    con.execute("DROP TABLE words")
    con.execute("VACUUM")
    con.close()
    return (os.path.getsize(path), os.path.getsize(with_path), os.path.getsize(without_path),
            word_count(path))


def insert_bench():
    given = os.environ.get("QUARNEL_INSERT_BENCH")
    if given:
        return pathlib.Path(given)
    return pathlib.Path(module_dir).resolve().parent / "bench" / "insert_bench"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=200_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--lines", action="store_true", help="the corpus lines, repeated")
    args = ap.parse_args()

    if args.lines:
        lines = [line.rstrip("\r\n") for line in corpus_lines() if line.strip()]
        texts = [lines[i % len(lines)] for i in range(args.docs)]
    else:
        texts = documents(sentences(), args.docs, random.Random(args.seed + args.docs))
    if any("\n" in t for t in texts):
        sys.exit("a document holds a line break")
    bench = insert_bench()
    if not bench.is_file():
        sys.exit(f"no insert benchmark at {bench}: build the tests, or set QUARNEL_INSERT_BENCH")

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="quarnel-words-"))
    try:
        raw, with_words, without_words, words = file_sizes(texts, tmp)
        share = with_words - without_words
        kind = "corpus lines" if args.lines else "documents of one or two sentences"
        print(f"{len(texts):,} {kind}, {words:,} words")
        print(f"file after the batch, close() and a checkpoint: {mib(raw):,.1f} MiB")
        print(f"vacuumed copy: {mib(with_words):,.1f} MiB; without the words table: "
              f"{mib(without_words):,.1f} MiB")
        print(f"words table: {mib(share):,.1f} MiB, {share / words:.2f} bytes a word, "
              f"adds {100 * share / without_words:.1f}% to the file")
        print(flush=True)

        texts_path = tmp / "texts.txt"
        texts_path.write_text("\n".join(texts), encoding="utf-8")
        subprocess.run([str(bench), str(texts_path), str(tmp), str(args.runs)], check=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
