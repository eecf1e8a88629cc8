"""Memory.query and Memory.decode.

The ranking is checked against a literal evaluation written here from the
definition of the query: every candidate of every query code, in order, the
first hit with a document's highest score, then the sort.  It reads the
documents' codes back from the memory's own `wal` table and their words
from its `words` table, and takes the query codes from a stand-alone Encoder
that has encoded the same texts in the same order as the memory's encoder
(both caches then agree).
"""
import functools
import inspect
import random
import sqlite3
import struct
import zlib

import pytest

import _quarnel
from conftest import corpus_file
from memory_db import WORD_KEY, first_form_words_bytes, word_keys, words_bytes

# Row (query feature) -> {related feature: affinity}.
AFFINITY = {
    0: {1: 0.8, 2: 0.6, 10: 0.4},
    1: {0: 0.8, 2: 0.3, 3: 0.5},
    2: {0: 0.7, 1: 0.4},
    3: {1: 0.7, 2: 0.5},
    4: {0: 0.6, 1: 0.5},
    10: {0: 0.5, 1: 0.6},
    14: {g: 0.3 for g in range(16) if g != 14},
}


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def related_score(w):
    # The product of two 32-bit floats is exact in a double; rounding it once
    # gives the 32-bit product.
    return f32(f32(0.2) * f32(w))


EXACT, SIM, FEAT = f32(1.0), f32(0.7), f32(0.4)


@functools.cache
def corpus_lines():
    """Every non-empty line of both corpora (the test is skipped without them)."""
    lines = []
    for name in ("pku_test.utf8", "msr_test.utf8"):
        with open(corpus_file(name), encoding="utf-8", newline="") as f:
            lines += [line.rstrip("\r\n") for line in f if line.strip()]
    return lines


# ---- the literal evaluation -------------------------------------------------------


def decode_seq(blob):
    if len(blob) < 4:
        return []
    n = int.from_bytes(blob[:4], "big")
    if 4 + 3 * n > len(blob):
        return []
    return [(blob[4 + 3 * i] & 0xF) << 16 | blob[5 + 3 * i] << 8 | blob[6 + 3 * i] for i in range(n)]


def fetch(path, sql):
    """Every row of `sql` on the file at `path`."""
    con = sqlite3.connect(path)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def wal_documents(path):
    """(doc_id, codes) of every replayed write-ahead row, in replay order."""
    rows = fetch(path, "SELECT record_type, doc_id, hsh_seq_bytes FROM wal ORDER BY seq")
    return [(doc_id & (2**64 - 1), decode_seq(blob)) for kind, doc_id, blob in rows if kind not in (2, 3)]


def word_rows(path):
    """doc_id -> word keys of every `words` row that holds known words."""
    out = {}
    for doc_id, blob in fetch(path, "SELECT doc_id, word_codes FROM words"):
        keys = word_keys(blob)
        if keys is not None:
            out[doc_id & (2**64 - 1)] = keys
    return out


class LiteralIndex:
    """Sixteen drawers of key -> entries [doc_id, [positions]], filed as the
    posting lists are: a code extends the last entry when its document is
    the last entry's, else appends one.  Beside them, the number of codes
    filed under each id, and the word keys of each filed document that has
    a `words` row."""

    def __init__(self, documents, words=None):
        self.drawers = [dict() for _ in range(16)]
        self.lengths = {}
        for doc_id, codes in documents:
            self.lengths[doc_id] = self.lengths.get(doc_id, 0) + len(codes)
            for pos, c in enumerate(codes):
                entries = self.drawers[(c >> 16) & 0xF].setdefault(c & 0xFFFF, [])
                if entries and entries[-1][0] == doc_id:
                    entries[-1][1].append(pos)
                else:
                    entries.append([doc_id, [pos]])
        self.words = {doc: [w & WORD_KEY for w in ws] for doc, ws in (words or {}).items()
                      if doc in self.lengths}

    def get(self, f, key):
        return self.drawers[f].get(key)

    def sim_block(self, f, sim):
        d = self.drawers[f]
        return [d[k] for k in sorted(d) if k >> 8 == sim]

    def all_lists(self, f):
        d = self.drawers[f]
        return [d[k] for k in sorted(d)]

    def words_found(self, doc, query_words):
        held = set(self.words.get(doc, ()))
        return len(held & set(query_words))

    def longest_run(self, doc, query_words):
        held = self.words.get(doc, [])
        best = 0
        for p in range(len(held)):
            for i in range(len(query_words)):
                n = 0
                while p + n < len(held) and i + n < len(query_words) and held[p + n] == query_words[i + n]:
                    n += 1
                best = max(best, n)
        return best


def literal_query(index, texts, codes, top_k, words=()):
    """The results as tuples (doc_id, score, match_level, hsh, position,
    text, words_found); `words` are the query's word codes."""
    query_words = [w & WORD_KEY for w in words]
    candidates = []  # (doc, pos, score, level, hsh)
    for c in codes:
        f, key, sim = (c >> 16) & 0xF, c & 0xFFFF, (c >> 8) & 0xFF
        lists = []
        exact = index.get(f, key)
        if exact:
            lists.append((exact, EXACT, 4))
        lists += [(l, SIM, 3) for l in index.sim_block(f, sim)]
        lists += [(l, FEAT, 2) for l in index.all_lists(f)]
        for g, w in sorted(AFFINITY.get(f, {}).items()):
            if g != f and w > 0.1:
                lists += [(l, related_score(w), 1) for l in index.sim_block(g, sim)]
        for entries, score, level in lists:
            for doc, positions in entries:
                for p in positions:
                    candidates.append((doc, p, score, level, c))
    best = {}
    exact_codes = {}
    for doc, p, score, level, c in candidates:
        if doc not in best or score > best[doc][2]:
            best[doc] = (doc, p, score, level, c)
        if level == 4:
            exact_codes.setdefault(doc, set()).add(c)
    found = {doc: index.words_found(doc, query_words) for doc in best}
    run = {doc: index.longest_run(doc, query_words) for doc in best}
    ranked = sorted(best.values(), key=lambda b: (-b[2], -found[b[0]], -run[b[0]],
                                                  -len(exact_codes.get(b[0], ())),
                                                  index.lengths[b[0]], b[0]))
    out = []
    for doc, p, score, level, c in ranked[:top_k]:
        text = texts.get(doc) if level >= 3 else None
        out.append((doc, score, level, c, p, text, found[doc]))
    return out


def fields(results):
    return [(r.doc_id, r.score, r.match_level, r.hsh, r.position, r.text, r.words_found)
            for r in results]


# ---- a memory beside its mirror encoder ------------------------------------------


class Mirror:
    """A memory, the texts inserted since it was opened, and an encoder fed
    the same texts in the same order as the memory's."""

    def __init__(self, path):
        self.path = str(path)
        self.memory = _quarnel.Memory(self.path)
        self.encoder = _quarnel.Encoder()
        self.texts = {}

    def insert_all(self, texts):
        ids = self.memory.insert_batch(list(texts))
        for doc_id, text in zip(ids, texts):
            self.encoder.encode(text)
            self.texts[doc_id] = text
        return ids

    def reopen(self):
        del self.memory
        self.memory = _quarnel.Memory(self.path)
        self.encoder = _quarnel.Encoder()
        self.texts = {}

    def check(self, query, top_k):
        got = self.memory.query(query, top_k)
        codes = [c.raw for c in self.encoder.encode(query)]
        words = [c.raw for c in self.encoder.encode_hsh32(query)]
        index = LiteralIndex(wal_documents(self.path), word_rows(self.path))
        want = literal_query(index, self.texts, codes, top_k, words)
        assert fields(got) == want, (query, top_k)
        return got


def words_of(encoder, text):
    return [(word, code.feat) for word, _tag, code in encoder.encode_detail(text)]


def random_queries(rng, encoder, n):
    """Queries of one to four words from corpus lines; a third of them pair
    words of related features."""
    queries = []
    while len(queries) < n:
        words = [w for w in words_of(encoder, rng.choice(corpus_lines())) if w[0].strip()]
        if not words:
            continue
        if len(queries) % 3 == 2:
            related = [(a, b) for a in words for b in words if b[1] in AFFINITY.get(a[1], {})]
            if related:
                a, b = rng.choice(related)
                queries.append(a[0] + b[0])
                continue
        picked = rng.sample(words, min(len(words), rng.randint(1, 4)))
        queries.append("".join(w for w, _ in picked))
    return queries


# ---- the differential tests ---------------------------------------------------------


@pytest.mark.parametrize("seed, size", [(1, 1), (2, 40), (3, 150), (4, 400)])
def test_ranking_equals_the_literal_query(tmp_path, seed, size):
    rng = random.Random(seed)
    mirror = Mirror(tmp_path / "m.db")
    mirror.insert_all(rng.sample(corpus_lines(), size))
    queries = random_queries(rng, _quarnel.Encoder(), 12)
    for q in queries:
        for top_k in (0, 1, 5, size + 3):
            mirror.check(q, top_k)

    # The same file reopened: the index is rebuilt, the texts are gone.
    mirror.reopen()
    for q in queries[:6]:
        for top_k in (1, 5, size + 3):
            results = mirror.check(q, top_k)
            assert all(r.text is None and mirror.memory.decode(r) is None for r in results)


def test_ranking_with_frequent_words_over_long_lists(tmp_path):
    """Frequent words and their codes fill lists many times longer than the
    stretch a query may jump over at once; the memory is queried, grown and
    queried again (the jumps of the grown lists included), then reopened."""
    rng = random.Random(11)
    mirror = Mirror(tmp_path / "m.db")
    encoder = _quarnel.Encoder()
    frequent = ["的", "是", "在", "和", "了"]
    # Short documents: many of them hold a frequent word, fewer a rare one.
    short = [s for line in corpus_lines() for s in line.replace("！", "。").split("。") if 4 <= len(s) <= 30]
    docs = rng.sample(short, 1500)

    def queries(n):
        out = []
        while len(out) < n:
            ws = [w for w, _ in words_of(encoder, rng.choice(docs)) if w.strip()]
            if len(ws) < 2:
                continue
            start = rng.randrange(len(ws) - 1)
            picked = ws[start:start + rng.randint(2, 3)]
            if rng.random() < 0.6:
                picked.insert(rng.randrange(len(picked) + 1), rng.choice(frequent))
            out.append("".join(picked))
        return out

    mirror.insert_all(docs[:700])
    qs = queries(10) + ["的是", "的", "在和了"]
    for q in qs:
        for top_k in (1, 5, 50):
            mirror.check(q, top_k)
    mirror.insert_all(docs[700:])
    qs += queries(10)
    for q in qs:
        for top_k in (1, 5, 50):
            mirror.check(q, top_k)
    mirror.reopen()
    for q in qs[::2]:
        for top_k in (5, 50):
            mirror.check(q, top_k)


def test_ranking_with_words_most_documents_hold(tmp_path):
    """Thousands of short documents: the lists of frequent words and codes
    are long and dense enough to be read through bitmaps, filed by a batch
    and again by a reopening, and a query of one such word looks for it in
    the shortest documents first."""
    rng = random.Random(23)
    mirror = Mirror(tmp_path / "m.db")
    encoder = _quarnel.Encoder()
    short = [s for line in corpus_lines() for s in line.replace("！", "。").split("。") if 2 <= len(s) <= 40]
    docs = [rng.choice(short) for _ in range(9000)]
    mirror.insert_all(docs)
    frequent = ["的", "在", "是", "和", "了", "，"]
    queries = list(frequent)
    while len(queries) < len(frequent) + 6:
        ws = [w for w, _ in words_of(encoder, rng.choice(docs)) if w.strip()]
        if len(ws) >= 2:
            queries.append(rng.choice(frequent) + "".join(ws[:2]))
    for q in queries:
        for top_k in (5, 50):
            mirror.check(q, top_k)
    mirror.reopen()
    for q in queries[::2]:
        mirror.check(q, 5)


INSERT_WAL = ("INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
              "VALUES (?, 0, ?, ?, ?)")
INSERT_WORDS = "INSERT OR REPLACE INTO words (doc_id, word_codes) VALUES (?, ?)"


@pytest.mark.parametrize(
    "ids",
    [
        # Out of id order, ids repeated: the lists are no longer sorted.
        [17, 3, 9, 3, 40, 1, 9, 2**63 - 1, 5, 5, 12, 8] * 3,
        # Ascending with gaps up to the largest id.
        [1, 2, 5, 6, 7, 30, 31, 90, 91, 92, 200, 201, 300, 301, 302, 400, 401, 500, 501, 502,
         600, 601, 700, 701, 702, 800, 801, 900, 2**62, 2**63 - 2],
    ],
    ids=["unsorted", "ascending"],
)
def test_ranking_of_hand_made_write_ahead_rows(tmp_path, ids):
    """Rows written by hand, with codes that share one sim under several
    keys, a skipped row and a malformed one, words rows for some documents,
    for an id without a write-ahead row and one not of whole codes, give
    the literal result."""
    path = tmp_path / "hand.db"
    _quarnel.Memory(str(path))  # creates the tables, then goes
    encoder = _quarnel.Encoder()
    rng = random.Random(99)
    texts = rng.sample(corpus_lines(), 30)
    con = sqlite3.connect(path)
    with con:
        for doc_id, text in zip(ids, texts):
            codes = [c.raw for c in encoder.encode(text)][:40]
            # Scatter some codes over one shared sim so that levels 3 and 1 meet.
            codes += [(rng.choice([0, 1, 2, 5]) << 16) | 0x4400 | rng.randrange(4) for _ in range(3)]
            blob = len(codes).to_bytes(4, "big") + b"".join(
                bytes([c >> 16, (c >> 8) & 0xFF, c & 0xFF]) for c in codes
            )
            con.execute(INSERT_WAL, (1, doc_id, blob, zlib.crc32(blob)))
        con.execute(INSERT_WAL, (2, 6, bytes([0, 0, 0, 1, 0, 0x44, 0]), 0))  # skipped at replay
        con.execute(INSERT_WAL, (1, 2**63 - 1, bytes([0, 0, 0, 9, 0, 0x44]), 0))  # too short: no codes
        # Words for two documents in three, in either stored form; a
        # repeated id keeps its last row.
        for n, (doc_id, text) in enumerate(zip(ids, texts)):
            if n % 3 != 2:
                codes = [c.raw for c in encoder.encode_hsh32(text)[:40]]
                words = (words_bytes if n % 3 else first_form_words_bytes)(codes)
                con.execute(INSERT_WORDS, (doc_id - 2**64 if doc_id >= 2**63 else doc_id, words))
        con.execute(INSERT_WORDS, (6, words))          # its only row is skipped: not filed
        con.execute(INSERT_WORDS, (123456789, words))  # no write-ahead row
        # Of neither form: no known words.
        packed = words_bytes(range(1, 12))
        con.execute(INSERT_WORDS, (ids[1], packed[:-2]))
        con.execute(INSERT_WORDS, (ids[4], b"\x02" + packed[1:]))
        con.execute(INSERT_WORDS, (ids[7], packed[:-1] + b"\x01"))
    con.close()

    mirror = Mirror(path)
    queries = random_queries(rng, _quarnel.Encoder(), 8)
    # Words of sim 0x44 meet the scattered codes at levels 3 and 1.
    probe = _quarnel.Encoder()
    queries += [find_word(probe, feat, sim=0x44)[0] for feat in (0, 1)]
    queries += [queries[-1] + queries[-2] + texts[0][:6]]
    for q in queries:
        for top_k in (1, 5, 100):
            mirror.check(q, top_k)


# ---- behaviours named one by one -----------------------------------------------------


def find_word(encoder, feat, sim=None, exclude_sims=()):
    """A corpus word that encodes alone to one code of feature `feat` (and
    similarity code `sim`, when given)."""
    for line in corpus_lines():
        for word, _tag, code in encoder.encode_detail(line):
            if code.feat != feat or code.sim in exclude_sims or (sim is not None and code.sim != sim):
                continue
            alone = encoder.encode_detail(word)
            if len(alone) == 1 and alone[0][2].raw == code.raw:
                return word, code
    raise AssertionError(f"no word of feature {feat}, sim {sim}")


@pytest.fixture
def memory(tmp_path):
    return _quarnel.Memory(str(tmp_path / "q.db"))


def test_nothing_to_find(memory):
    assert memory.query("") == []
    assert memory.query("中国经济") == []
    memory.insert("中国经济高速发展")
    assert memory.query("", 5) == []
    assert memory.query("中国经济", 0) == []


def test_fewer_documents_than_top_k_returns_all_best_first(memory):
    # Doc 1 matches both query words, doc 2 one, doc 3 only shares the noun drawer.
    ids = memory.insert_batch(["中国经济高速发展", "经济", "人民生活"])
    results = memory.query("中国经济", 10)
    assert [(r.doc_id, r.match_level) for r in results] == [(ids[0], 4), (ids[1], 4), (ids[2], 2)]


def test_document_matched_by_two_codes_is_returned_once(memory):
    enc = _quarnel.Encoder()
    # The document names the second query word first.
    doc = memory.insert("经济发展中国")
    enc.encode("经济发展中国")
    query = "中国经济"
    codes = [c.raw for c in enc.encode(query)]
    results = memory.query(query, 5)
    assert len(results) == 1
    r = results[0]
    assert (r.doc_id, r.match_level, r.score, r.hsh) == (doc, 4, 1.0, codes[0])
    doc_codes = [c.raw for c in _quarnel.Encoder().encode("经济发展中国")]
    assert r.position == doc_codes.index(codes[0])
    assert r.text == "经济发展中国" and memory.decode(r) == "经济发展中国"


def test_levels_scores_and_texts(tmp_path):
    enc = _quarnel.Encoder()
    noun, noun_code = find_word(enc, 0)
    other_noun, _ = find_word(enc, 0, exclude_sims=(noun_code.sim,))
    related, _ = find_word(enc, 1, sim=noun_code.sim)

    m = _quarnel.Memory(str(tmp_path / "levels.db"))
    id_other = m.insert(other_noun)
    id_related = m.insert(related)
    by_doc = {r.doc_id: r for r in m.query(noun, 10)}
    assert set(by_doc) == {id_other, id_related}

    level2 = by_doc[id_other]
    assert (level2.match_level, level2.score, level2.text) == (2, f32(0.4), None)
    assert m.decode(level2) == other_noun

    level1 = by_doc[id_related]
    assert (level1.match_level, level1.score, level1.text) == (1, 0.1600000113248825, None)
    assert repr(level1) == (
        f"QueryResult(hsh=0x{noun_code.raw:05X}, doc_id={id_related}, match_level=1, score=0.160)"
    )
    assert m.decode(level1) == related

    exact_id = m.insert(noun)
    top = m.query(noun, 1)[0]
    assert (top.doc_id, top.match_level, top.score, top.position, top.text) == (exact_id, 4, 1.0, 0, noun)
    assert repr(top).endswith("match_level=4, score=1.000)")


def test_feature_without_related_drawers_stays_in_its_own(memory):
    enc = _quarnel.Encoder()
    prep, prep_code = find_word(enc, 5)
    # Documents of the preposition's sim in every drawer a related lookup
    # could reach, were feature 5's row not zero.
    assert 5 not in AFFINITY
    for feat in (0, 1, 2):
        memory.insert(find_word(enc, feat, sim=prep_code.sim)[0])
    assert memory.query(prep, 5) == []
    pid = memory.insert(prep)
    assert [(r.doc_id, r.match_level) for r in memory.query(prep, 5)] == [(pid, 4)]


def test_reopened_memory_finds_documents_without_their_texts(tmp_path):
    path = str(tmp_path / "reopen.db")
    m = _quarnel.Memory(path)
    ids = m.insert_batch(["中国经济高速发展", "希腊的经济结构较特殊。", "他要与中国人合作。", "经济", "中国"])
    before = m.query("中国经济", 10)
    assert any(r.text is not None for r in before)
    del m
    m = _quarnel.Memory(path)
    after = m.query("中国经济", 10)
    assert [(r.doc_id, r.score, r.match_level, r.hsh, r.position) for r in after] == [
        (r.doc_id, r.score, r.match_level, r.hsh, r.position) for r in before
    ]
    assert sorted(r.doc_id for r in after) == sorted(set(r.doc_id for r in after))
    assert set(r.doc_id for r in after) <= set(ids)
    assert all(r.text is None and m.decode(r) is None for r in after)


def test_decode_uses_the_document_map_not_the_result_text(memory):
    memory.insert_batch(["中国经济", "今天天气很好"])
    for r in memory.query("经济天气", 10):
        assert memory.decode(r) in ("中国经济", "今天天气很好")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.query(b"x"), TypeError, "argument 'query'"),
        (lambda m: m.query("x", "5"), TypeError, "argument 'top_k'"),
        (lambda m: m.query("x", 1.0), TypeError, "argument 'top_k'"),
        (lambda m: m.query("x", -1), OverflowError, ""),
        (lambda m: m.query("x", 2**64), OverflowError, ""),
        (lambda m: m.decode("x"), TypeError, "argument 'result'"),
        (lambda m: m.decode(None), TypeError, "argument 'result'"),
    ],
)
def test_argument_errors(memory, call, error, message):
    with pytest.raises(error) as info:
        call(memory)
    assert str(info.value).startswith(message)


def test_largest_top_k_is_accepted(memory):
    memory.insert("中国经济")
    assert len(memory.query("中国", 2**64 - 1)) == 1
    assert len(memory.query(query="中国", top_k=3)) == 1


def test_signatures():
    assert str(inspect.signature(_quarnel.Memory.query)) == "(self, /, query, top_k=5)"
    names = [n for n in vars(_quarnel.Memory) if not n.startswith("__")]
    assert names.index("insert_batch") < names.index("query") < names.index("decode")
