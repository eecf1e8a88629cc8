"""A persistent, searchable memory of Chinese text."""

import os
from types import TracebackType
from typing import final

__all__ = [
    "Memory",
    "QueryResult",
    "HSHCode",
    "HSHCode32",
    "Encoder",
    "MemoryStats",
    "DrawerStats",
    "hsh32_is_antonym",
    "hsh32_direction_score",
    "hsh32_position_score",
    "hsh32_frequency_score",
    "hsh32_compute_score",
]

@final
class Memory:
    """A memory of documents kept in one SQLite file."""

    def __new__(
        cls,
        path: str | os.PathLike[str],
        precision: str = "light",
        pos_threshold: int = 50,
        max_context: int = 4096,
    ) -> Memory:
        """Open or create the memory at `path` and rebuild its index from the write-ahead table."""
    def __enter__(self) -> Memory:
        """Return the memory itself, for a `with` block."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool:
        """Flush, as close() does, on leaving the block; an exception of the block goes on."""
    def insert(self, text: str) -> int:
        """Store one text and return its new document id."""
    def insert_batch(self, texts: list[str], show_progress: bool = False) -> list[int]:
        """Store every text of the list and return their ids in list order."""
    def query(self, query: str, top_k: int = 5) -> list[QueryResult]:
        """Return up to `top_k` ranked hits, one per document, best first."""
    def decode(self, result: QueryResult) -> str | None:
        """Return the text of the hit's document, or None when this memory does not hold it."""
    def snapshot(self, dst: str | os.PathLike[str]) -> None:
        """Write a complete copy of the database to the new file `dst`."""
    def close(self) -> None:
        """Write the index out to the drawer tables; the memory stays usable."""
    def encode_detail(self, text: str) -> list[tuple[str, str, HSHCode]]:
        """Cut `text` into (word, tag, code) triples with this memory's encoder."""
    def get_stats(self) -> MemoryStats:
        """Return a copy of the memory's counters."""
    def get_drawer_stats(self, feat: int) -> DrawerStats:
        """Return the keys of drawer `feat` with their document counts and stored sizes."""
    def scan_bucket(self, feat: int, sim: int) -> list[int]:
        """Return the ids, ascending, of documents with a code of this feature and similarity."""

@final
class QueryResult:
    """One ranked hit of a query."""

    @property
    def hsh(self) -> int:
        """The query word's packed code."""
    @property
    def text(self) -> str | None:
        """The document's text at match levels 3 and 4, when this memory holds it."""
    @property
    def score(self) -> float:
        """The hit's score: 1.0, 0.7, 0.4 or 0.2 times a feature affinity."""
    @property
    def doc_id(self) -> int:
        """The document's id."""
    @property
    def position(self) -> int:
        """Index of the matching code in the document's code sequence."""
    @property
    def match_level(self) -> int:
        """4 same code (part of speech and an 8-bit hash several words share),
        3 same similarity class, 2 same feature, 1 related feature."""
    @property
    def words_found(self) -> int:
        """How many distinct query words the document truly holds; 0 when it
        holds none (it only shares codes with them) or its words are unknown."""

@final
class HSHCode:
    """A word's 20-bit code: 4-bit feature, 8-bit similarity code, 8-bit absolute code."""

    def __new__(cls, feat: int, sim: int, abs: int) -> HSHCode:
        """Pack three fields; feat above 15 raises ValueError."""
    @property
    def feat(self) -> int:
        """The part-of-speech feature, 0 to 15."""
    @property
    def sim(self) -> int:
        """The similarity code, 0 to 255."""
    @property
    def abs(self) -> int:
        """The absolute code, 0 to 255."""
    @property
    def raw(self) -> int:
        """The packed value feat << 16 | sim << 8 | abs."""

@final
class HSHCode32:
    """A 32-bit code: 4-bit feature, 20-bit similarity code, 8-bit absolute code."""

    def __new__(cls, feat: int, sim: int, abs: int) -> HSHCode32:
        """Pack three fields; feat above 15 or sim above 0xFFFFF raises ValueError."""
    @property
    def feat(self) -> int:
        """The part-of-speech feature, 0 to 15."""
    @property
    def sim(self) -> int:
        """The 20-bit similarity code."""
    @property
    def abs(self) -> int:
        """The absolute code, 0 to 255."""
    @property
    def raw(self) -> int:
        """The packed value feat << 28 | sim << 8 | abs."""
    @property
    def bucket_id(self) -> int:
        """The upper 24 bits of raw: feat << 20 | sim."""

@final
class Encoder:
    """Turns Chinese text into codes."""

    def __new__(cls) -> Encoder:
        """A stand-alone encoder with its own code cache."""
    def encode(self, text: str) -> list[HSHCode]:
        """One code per word of `text`; the first tag met fixes a word's code."""
    def encode_detail(self, text: str) -> list[tuple[str, str, HSHCode]]:
        """Each word of `text` with its tag and the code of that tag."""
    def encode_hsh32(self, text: str) -> list[HSHCode32]:
        """One 32-bit code per word of `text`."""
    def encode_word_hsh32(self, word: str, pos: str) -> HSHCode32:
        """The 32-bit code of `word` with the part-of-speech tag `pos`."""

@final
class MemoryStats:
    """A copy of a memory's counters."""

    @property
    def doc_count(self) -> int:
        """Documents inserted since the memory was opened."""
    @property
    def next_doc_id(self) -> int:
        """The id the next insert takes."""
    @property
    def working_memory_capacity(self) -> int:
        """The max_context the memory was opened with."""
    @property
    def working_memory_used(self) -> int:
        """Entries of the working memory."""
    @property
    def token_store_buffer_size(self) -> int:
        """Documents inserted since the last flush."""
    @property
    def precision(self) -> str:
        """One of "Light", "Hybrid" or "Precise"."""

@final
class DrawerStats:
    """A snapshot of one feature drawer."""

    @property
    def feat(self) -> int:
        """The drawer's feature."""
    @property
    def key_count(self) -> int:
        """Number of keys in the drawer."""
    @property
    def total_doc_refs(self) -> int:
        """Sum of the document counts over all keys."""
    @property
    def keys(self) -> list[tuple[int, int, int]]:
        """(key, document count, stored byte length) per key, ascending key."""

def hsh32_is_antonym(sim_a: int, sim_b: int, tolerance: int | None = None) -> bool:
    """True when the two 20-bit similarity codes are within `tolerance` (4096) of complements."""

def hsh32_direction_score(sim_q: int, sim_d: int) -> float:
    """1 - |sim_q - sim_d| / 2**20."""

def hsh32_position_score(abs_q: int, abs_d: int) -> float:
    """1 - |abs_q - abs_d| / 255."""

def hsh32_frequency_score(freq: float) -> float:
    """min(ln(1 + freq) + 1, 2) / 2."""

def hsh32_compute_score(
    sim_q: int, sim_d: int, abs_q: int, abs_d: int, freq_d: float
) -> tuple[float, bool]:
    """Weighted direction, position and frequency score, negated and halved for antonyms."""
