"""Quick start: fill a memory with Chinese text, look at it, then query it.

Run after `pip install .`:  python3 examples/quickstart.py [TEXT_FILE]

Every non-empty line of TEXT_FILE becomes a document.  Without it the PKU
test corpus is used when it lies beside the project
(../shared/corpus/pku_test.utf8), else the few sentences of
examples/sample.txt, written for this project.
"""
from __future__ import annotations

import argparse
import pathlib
import tempfile
import time

import _quarnel as q

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE.parent.parent / "shared" / "corpus" / "pku_test.utf8"
SAMPLE = HERE / "sample.txt"

parser = argparse.ArgumentParser(description="Fill a memory with Chinese text and query it.")
parser.add_argument("text_file", nargs="?", type=pathlib.Path,
                    help="one document per line (default: the PKU corpus if present, else sample.txt)")
source: pathlib.Path = parser.parse_args().text_file or (CORPUS if CORPUS.is_file() else SAMPLE)
lines = [line for line in source.read_text(encoding="utf-8").splitlines() if line.strip()]
print(f"{len(lines)} lines of {source}")

code = q.HSHCode(3, 0x12, 0x05)
print("a code:", code, "raw =", code.raw)
print("score of an equal pair:", q.hsh32_compute_score(0x12345, 0x12345, 7, 7, 10.0))

with tempfile.TemporaryDirectory() as tmp:
    memory = q.Memory(f"{tmp}/memory.db", precision="light")
    started = time.perf_counter()
    ids = memory.insert_batch(lines, show_progress=True)
    took = time.perf_counter() - started
    print(f"inserted {len(ids)} lines as documents {ids[0]}..{ids[-1]} in {took:.2f} s")

    print("one more:", memory.insert("今天天气很好，我们去公园散步。"))
    stats = memory.get_stats()
    print(
        f"stats: precision={stats.precision} doc_count={stats.doc_count} "
        f"next_doc_id={stats.next_doc_id} buffered={stats.token_store_buffer_size}"
    )

    print("words of a sentence:")
    for word, tag, code in memory.encode_detail("今天天气很好"):
        print(f"  {word}\t{tag}\t{code}")

    nouns = memory.get_drawer_stats(0)
    print(f"noun drawer: {nouns.key_count} keys, {nouns.total_doc_refs} (document, key) pairs")

    memory.close()  # writes the index out to the drawer tables; the memory stays usable
    memory.snapshot(f"{tmp}/copy.db")
    copy = q.Memory(f"{tmp}/copy.db")
    print("a snapshot reopened continues at id", copy.get_stats().next_doc_id)

    # Queries: one hit per document, best first.  Level 4 is the same word,
    # 3 the same similarity class, 2 the same part of speech, 1 a related one.
    for text in ("中国经济发展", "人民生活水平", "新世纪的国际合作"):
        print(f"query {text!r}:")
        for hit in memory.query(text, top_k=3):
            print(f"  {hit!r}  {(memory.decode(hit) or '')[:24]}")
    hit = copy.query("中国经济发展", top_k=1)[0]
    print("the reopened copy finds", hit, "but holds no texts:", copy.decode(hit))
