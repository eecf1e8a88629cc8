"""Ingest a text file into a memory, one document per line, with progress.

    python3 examples/ingest.py TEXT_FILE DATABASE [--batch 50000]

Lines are inserted in batches with insert_batch(show_progress=True), which
prints "已插入 i/n 条" after every hundredth committed text of a batch. At
the end the index is flushed to the drawer tables with close() and the
memory's counters are shown. Run it again on the same database to add more:
ids continue where the file left off.
"""
from __future__ import annotations

import argparse
import time

import _quarnel


def batches(path: str, size: int) -> list[list[str]]:
    out: list[list[str]] = [[]]
    with open(path, encoding="utf-8", newline="") as f:
        for line in f:
            text = line.rstrip("\r\n")
            if not text:
                continue
            if len(out[-1]) == size:
                out.append([])
            out[-1].append(text)
    return [b for b in out if b]


def main() -> None:
    ap = argparse.ArgumentParser(description="Ingest a text file into a memory.")
    ap.add_argument("text_file")
    ap.add_argument("database")
    # Batches of 4,096 texts and more are encoded ahead on other threads:
    # tens of thousands a call insert fastest (docs/reference.md).
    ap.add_argument("--batch", type=int, default=50_000, help="texts per insert_batch call")
    args = ap.parse_args()

    memory = _quarnel.Memory(args.database)
    first = memory.get_stats().next_doc_id
    start = time.perf_counter()
    inserted = 0
    for texts in batches(args.text_file, args.batch):
        ids = memory.insert_batch(texts, show_progress=True)
        inserted += len(ids)
    memory.close()
    elapsed = time.perf_counter() - start

    stats = memory.get_stats()
    print(f"{inserted} documents (ids {first} to {stats.next_doc_id - 1}) in {elapsed:.2f} s")
    print(f"next id {stats.next_doc_id}, precision {stats.precision}")
    for feat in range(16):
        drawer = memory.get_drawer_stats(feat)
        if drawer.key_count:
            print(f"  drawer {feat:2d}: {drawer.key_count:6d} keys, {drawer.total_doc_refs:8d} references")


if __name__ == "__main__":
    main()
