"""Quick start: fill a memory with a real corpus, look at it, then query it.

Run after `pip install .`:  python3 examples/quickstart.py

Reads ../shared/corpus/pku_test.utf8 (relative to the project root).
"""
import pathlib
import tempfile
import time

import _quarnel as q

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus" / "pku_test.utf8"

lines = [line for line in CORPUS.read_text(encoding="utf-8").splitlines() if line.strip()]

code = q.HSHCode(3, 0x12, 0x05)
print("a code:", code, "raw =", code.raw)
print("score of an equal pair:", q.hsh32_compute_score(0x12345, 0x12345, 7, 7, 10.0))

with tempfile.TemporaryDirectory() as tmp:
    memory = q.Memory(f"{tmp}/memory.db", precision="light")
    started = time.perf_counter()
    ids = memory.insert_batch(lines, show_progress=True)
    took = time.perf_counter() - started
    print(f"inserted {len(ids)} paragraphs as documents {ids[0]}..{ids[-1]} in {took:.2f} s")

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
