"""One shard of a sharded memory: a `_quarnel.Memory` on one file, and what
the cluster asks of it.  The cluster runs this class as a Ray actor; it
imports nothing of Ray, so it is tested and used without it as well.

A shard file records which cluster it belongs to, in a table of its own
that the memory does not read (`shard_of_cluster`: the cluster's id, the
shard's place and the number of shards), written once, before the memory
first writes a document.
"""
from __future__ import annotations

import os
import sqlite3
from typing import Any

import _quarnel

from quarnel.tie_keys import WORD_KEY_BITS, DocumentKeys, longest_run

IDENTITY_TABLE = "shard_of_cluster"


def read_identity(path: str) -> tuple[tuple[str, int, int] | None, bool]:
    """The (cluster id, shard, shards) a file records, or None; and whether
    the file holds any document row."""
    if not os.path.exists(path):
        return None, False
    with sqlite3.connect(path, timeout=5.0) as db:
        tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        identity = None
        if IDENTITY_TABLE in tables:
            row = db.execute(f"SELECT cluster, shard, shards FROM {IDENTITY_TABLE}").fetchone()
            if row is not None:
                identity = (str(row[0]), int(row[1]), int(row[2]))
        holds = "wal" in tables and db.execute("SELECT 1 FROM wal LIMIT 1").fetchone() is not None
    db.close()
    return identity, holds


def write_identity(path: str, identity: tuple[str, int, int]) -> None:
    with sqlite3.connect(path, timeout=5.0) as db:
        db.execute(f"CREATE TABLE IF NOT EXISTS {IDENTITY_TABLE} (cluster TEXT NOT NULL,"
                   " shard INTEGER NOT NULL, shards INTEGER NOT NULL)")
        db.execute(f"INSERT INTO {IDENTITY_TABLE} VALUES (?, ?, ?)", identity)
    db.close()


class Shard:
    def __init__(self, path: str, shard: int, shards: int, memory_options: dict[str, Any]) -> None:
        self.path = path
        self.shard = shard
        self.shards = shards
        self.memory_options = memory_options
        self.memory: _quarnel.Memory | None = None
        self.keys: DocumentKeys | None = None
        self.encoder = _quarnel.Encoder()

    def identity(self) -> tuple[tuple[str, int, int] | None, bool]:
        return read_identity(self.path)

    def open(self, cluster: str) -> tuple[int, int]:
        """Opens the memory of a shard of `cluster`, recording that in a new
        file; (next local id, last wal row)."""
        if self.memory is None:
            mine = (cluster, self.shard, self.shards)
            identity, _holds = read_identity(self.path)
            if identity is None:
                # The memory makes the file, then the file learns its cluster.
                _quarnel.Memory(self.path, **self.memory_options)
                write_identity(self.path, mine)
            elif identity != mine:
                raise ValueError(f"{self.path} is shard {identity[1] + 1} of {identity[2]} of cluster"
                                 f" {identity[0]}, not shard {self.shard + 1} of {self.shards} of {cluster}")
            self.memory = _quarnel.Memory(self.path, **self.memory_options)
            self.keys = DocumentKeys(self.path)
        return self.next_local(), self._keys().last_seq()

    def _memory(self) -> _quarnel.Memory:
        if self.memory is None:
            # Ray started this actor again after its process died: the file
            # says which cluster it was opened for.
            identity, _holds = read_identity(self.path)
            if identity is None or identity[1:] != (self.shard, self.shards):
                raise RuntimeError(f"shard {self.shard + 1} of {self.shards} is not open")
            self.open(identity[0])
        assert self.memory is not None
        return self.memory

    def _keys(self) -> DocumentKeys:
        self._memory()  # opens both, in an actor Ray started again
        assert self.keys is not None
        return self.keys

    def next_local(self) -> int:
        return int(self._memory().get_stats().next_doc_id)

    def ping(self) -> None:
        return None

    def process_id(self) -> int:
        return os.getpid()

    def insert(self, text: str) -> tuple[int, int]:
        """(local id, last wal row)."""
        local = self._memory().insert(text)
        return local, self._keys().last_seq()

    def insert_batch(self, texts: list[str], show_progress: bool) -> tuple[list[int], BaseException | None, int]:
        """The local ids of the texts stored, the error that stopped the
        batch or None, and the last wal row.  On an error the ids are read
        back from the file: the documents whose wal rows the batch wrote."""
        before = self._keys().last_seq()
        try:
            ids = self._memory().insert_batch(texts, show_progress=show_progress)
            return ids, None, self._keys().last_seq()
        except Exception as e:  # the memory's own error, returned with what was stored
            return self._keys().stored_after(before), e, self._keys().last_seq()

    def stored_after(self, seq: int) -> list[int]:
        return self._keys().stored_after(seq)

    def query(self, text: str, top_k: int) -> list[tuple[Any, ...]]:
        """The memory's hits, each with the keys that order equal scores:
        (score, words_found, run, exact codes, codes, local id, hsh, position,
        match level, text, the document's text)."""
        memory = self._memory()
        hits = memory.query(text, top_k)
        if not hits:
            return []
        detail = memory.encode_detail(text)
        query_codes = {code.raw for _word, _tag, code in detail}
        query_words = [w.raw & WORD_KEY_BITS for w in self.encoder.encode_hsh32(text)]
        out = []
        for h in hits:
            document = memory.decode(h)
            if document is not None:
                # Inserted since the shard opened: the memory filed these.
                codes = [c.raw for _w, _t, c in memory.encode_detail(document)]
                words = [w.raw & WORD_KEY_BITS for w in self.encoder.encode_hsh32(document)]
            else:
                codes = self._keys().codes(h.doc_id)
                words = self._keys().word_keys(h.doc_id)
            run = longest_run(query_words, words) if h.words_found else 0
            exact = len(query_codes.intersection(codes))
            out.append((h.score, h.words_found, run, exact, len(codes), h.doc_id, h.hsh, h.position,
                        h.match_level, h.text, document))
        return out

    def stats(self) -> dict[str, Any]:
        s = self._memory().get_stats()
        return {name: getattr(s, name) for name in (
            "precision", "doc_count", "next_doc_id", "working_memory_capacity",
            "working_memory_used", "token_store_buffer_size")}

    def snapshot(self, dst: str) -> None:
        self._memory().snapshot(dst)

    def close(self) -> None:
        self._memory().close()
