"""A small interactive query loop over a text file.

    python3 examples/ask.py TEXT_FILE [--top-k 5] [--database PATH]

Every non-empty line of TEXT_FILE becomes a document of a fresh memory (a
temporary database unless --database is given); then each line typed at the
prompt is a query, answered with its ranked hits and their texts. An empty
line or end of input ends the loop.

Each hit shows how many of the query's words its document truly holds
(`words_found`). A match level of 4 only says the document holds the same
code as a query word: a part of speech and an 8-bit hash that several words
share. Hits whose document holds none of the query's words are marked "~".

Texts are kept in memory only for documents inserted since the memory was
opened, so this example inserts the file itself before it asks.
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile

import _quarnel

LEVELS = {4: "same code", 3: "same class", 2: "same feature", 1: "related feature"}


def show(memory: _quarnel.Memory, query: str, top_k: int) -> None:
    hits = memory.query(query, top_k)
    if not hits:
        print("  (no hits)")
    for rank, hit in enumerate(hits, 1):
        text = memory.decode(hit) or "(text not held by this memory)"
        if len(text) > 60:
            text = text[:60] + "…"
        n = hit.words_found
        words = f"{n} word{'s' if n != 1 else ''}" if n else "~"
        print(f"  {rank:2d}. doc {hit.doc_id:<6d} score {hit.score:.3f}  "
              f"{LEVELS[hit.match_level]:<15s} {words:<8s} {text}")


def main() -> None:
    ap = argparse.ArgumentParser(description="Query a memory interactively.")
    ap.add_argument("text_file")
    ap.add_argument("--top-k", type=int, default=5)
    ap.add_argument("--database", help="database file (default: a temporary one)")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = args.database or os.path.join(tmp, "ask.db")
        memory = _quarnel.Memory(path)
        with open(args.text_file, encoding="utf-8") as f:
            texts = [line.strip() for line in f if line.strip()]
        memory.insert_batch(texts)
        print(f"{len(texts)} documents inserted; type a query (empty line to quit)")
        while True:
            try:
                query = input("query> " if sys.stdin.isatty() else "")
            except EOFError:
                break
            if not query.strip():
                break
            print(f"query: {query}")
            show(memory, query, args.top_k)


if __name__ == "__main__":
    main()
