"""The keys that order a memory's hits of equal score, recomputed for a
shard's few hits.

A memory orders hits by score, then by more distinct query words held
(`words_found`, on the hit), the longer run of consecutive query words the
document holds in order, more distinct query codes matching exactly, fewer
codes in the document, and the smaller id.  Every key depends only on the
document and the query, so a shard computes them for its top hits from what
its memory knows of each document: for a document inserted since the shard
opened, its text (encoded as the memory encoded it); for an earlier one, its
`docs` row (the codes) and its `words` row (the word keys).
"""
from __future__ import annotations

import sqlite3
from collections.abc import Sequence

WORD_KEY_BITS = 0x0FFFFFFF
PACKED_WORDS = 0x01


def codes_of_sequence(blob: object) -> list[int]:
    """The raw codes of an `hsh_seq_bytes` value: a 4-byte big-endian count,
    then (feat, sim, abs) per code; a shorter value holds no codes."""
    if not isinstance(blob, bytes) or len(blob) < 4:
        return []
    n = int.from_bytes(blob[:4], "big")
    if len(blob) < 4 + 3 * n:
        return []
    return [
        (blob[i] & 0x0F) << 16 | blob[i + 1] << 8 | blob[i + 2] for i in range(4, 4 + 3 * n, 3)
    ]


def _packed_size(n: int) -> int:
    size = 1 + (7 * n + 1) // 2
    return size + 1 if size % 4 == 0 else size


def word_keys_of_row(blob: object) -> list[int]:
    """The word keys of a `words` row, in position order; no keys for a value
    of neither stored form."""
    if not isinstance(blob, bytes):
        return []
    if len(blob) % 4 == 0:  # the older form: four bytes per word code
        return [int.from_bytes(blob[i : i + 4], "big") & WORD_KEY_BITS for i in range(0, len(blob), 4)]
    if blob[0] != PACKED_WORDS:
        return []
    n = 2 * (len(blob) - 1) // 7
    while n > 0 and _packed_size(n) > len(blob):
        n -= 1
    if _packed_size(n) != len(blob):
        return []
    digits = blob[1:].hex()
    if digits[7 * n :].strip("0"):
        return []  # a padding bit set
    return [int(digits[7 * i : 7 * i + 7], 16) for i in range(n)]


def longest_run(query: Sequence[int], document: Sequence[int]) -> int:
    """The longest stretch of consecutive query words that the document
    holds in order at consecutive positions."""
    at: dict[int, list[int]] = {}
    for i, key in enumerate(query):
        at.setdefault(key, []).append(i)
    best = 0
    previous: dict[int, int] = {}  # query index -> run ending there at the last position
    for key in document:
        current: dict[int, int] = {}
        for i in at.get(key, ()):
            run = previous.get(i - 1, 0) + 1
            current[i] = run
            best = max(best, run)
        previous = current
    return best


class DocumentKeys:
    """The codes and word keys of a shard's documents, read from its file."""

    def __init__(self, path: str) -> None:
        self._db = sqlite3.connect(f"file:{_uri_path(path)}?mode=ro", uri=True, timeout=5.0,
                                   isolation_level=None, check_same_thread=False)

    def close(self) -> None:
        self._db.close()

    def codes(self, doc_id: int) -> list[int]:
        row = self._db.execute("SELECT hsh_seq_bytes FROM docs WHERE id = ?", (doc_id,)).fetchone()
        if row is None:
            # No docs row (its write failed): the memory filed the wal row's.
            row = self._db.execute(
                "SELECT hsh_seq_bytes FROM wal WHERE doc_id = ? AND record_type NOT IN (2, 3)"
                " ORDER BY seq LIMIT 1",
                (doc_id,),
            ).fetchone()
        return codes_of_sequence(row[0]) if row else []

    def word_keys(self, doc_id: int) -> list[int]:
        row = self._db.execute("SELECT word_codes FROM words WHERE doc_id = ?", (doc_id,)).fetchone()
        return word_keys_of_row(row[0]) if row else []

    def last_seq(self) -> int:
        return int(self._db.execute("SELECT coalesce(max(seq), 0) FROM wal").fetchone()[0])

    def stored_after(self, seq: int) -> list[int]:
        """Ids of the documents whose wal rows came after row `seq`."""
        rows = self._db.execute(
            "SELECT doc_id FROM wal WHERE seq > ? AND record_type NOT IN (2, 3) ORDER BY seq", (seq,)
        )
        return [r[0] for r in rows]


def _uri_path(path: str) -> str:
    from urllib.parse import quote

    return quote(path, safe="/")
