"""The words of each document: the `words` table, the exact-word index
rebuilt from it, and QueryResult.words_found."""
import pytest

import _quarnel as q
from conftest import corpus_file
from memory_db import Db, first_form_words_bytes, word_keys, words_bytes

STORE_PREFIX = "存储错误: SQLite 错误: "


def lines(n):
    out = []
    with open(corpus_file("pku_test.utf8"), encoding="utf-8") as f:
        for line in f:
            if line.strip():
                out.append(line.strip())
            if len(out) == n:
                break
    return out


def stored_words(text):
    return words_bytes([c.raw for c in q.Encoder().encode_hsh32(text)])


def word_rows(path):
    with Db(path) as db:
        return dict(db.rows("SELECT doc_id, word_codes FROM words ORDER BY doc_id"))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "m.db")


@pytest.mark.parametrize("n", [3, 4200])  # the larger batch is encoded on a second thread
def test_every_document_stores_the_word_code_of_every_word(path, n):
    texts = lines(n)
    m = q.Memory(path)
    ids = m.insert_batch(texts) + [m.insert(""), m.insert("北京")]
    texts += ["", "北京"]
    rows = word_rows(path)
    assert sorted(rows) == ids
    for doc_id, text in zip(ids, texts):
        assert rows[doc_id] == stored_words(text), text
    # one word per code of the write-ahead row
    with Db(path) as db:
        for doc_id, blob in db.rows("SELECT doc_id, hsh_seq_bytes FROM wal"):
            assert len(word_keys(rows[doc_id])) == int.from_bytes(blob[:4], "big")


def two_words_of_one_code():
    """Two different words that a fresh encoder gives the same code, each
    encoding alone to that one code."""
    enc = q.Encoder()
    seen = {}
    for line in lines(3000):
        for word, _tag, code in enc.encode_detail(line):
            alone = enc.encode_detail(word)
            if len(alone) != 1 or alone[0][2].raw != code.raw or len(word) < 2:
                continue
            other = seen.setdefault(code.raw, word)
            if other != word:
                return other, word
    raise AssertionError("no two words share a code")


def test_the_document_holding_the_query_word_comes_first(path):
    shared, wanted = two_words_of_one_code()
    m = q.Memory(path)
    enc = q.Encoder()
    # The holder of the other word is shorter and older: it would come first
    # by the codes alone.
    other_id = m.insert(shared)
    holder_id = m.insert(wanted + "，" + wanted + "。")
    for memory in (m, q.Memory(path)):  # also when rebuilt from the file
        hits = memory.query(wanted, 5)
        assert [(h.doc_id, h.match_level, h.words_found) for h in hits] == [
            (holder_id, 4, 1), (other_id, 4, 0)]
        assert hits[0].hsh == hits[1].hsh == enc.encode(wanted)[0].raw
    assert [h.words_found for h in m.query(wanted + shared, 5)] == [1, 1]


def test_words_found_counts_distinct_query_words(path):
    m = q.Memory(path)
    a = m.insert("中国经济高速发展")
    b = m.insert("经济")
    hits = m.query("中国经济中国", 5)
    assert [(h.doc_id, h.words_found) for h in hits] == [(a, 2), (b, 1)]
    assert isinstance(hits[0].words_found, int)
    with pytest.raises(AttributeError):
        hits[0].words_found = 3


def test_a_file_without_words_opens_and_its_documents_hold_no_known_words(path):
    m = q.Memory(path)
    ids = m.insert_batch(["中国经济高速发展", "经济"])
    del m
    with Db(path) as db:
        db.exec("DROP TABLE words")
    m = q.Memory(path)  # creates the table again, empty
    assert word_rows(path) == {}
    hits = m.query("中国经济", 5)
    assert sorted(h.doc_id for h in hits) == ids
    assert all(h.words_found == 0 for h in hits)
    new = m.insert("中国经济")
    assert [(h.doc_id, h.words_found) for h in m.query("中国经济", 1)] == [(new, 2)]


@pytest.mark.parametrize("mode", ["ABORT", "ROLLBACK"])
@pytest.mark.parametrize("table, column, wal_survives",
                         [("wal", "doc_id", False), ("docs", "id", True), ("words", "doc_id", True)])
def test_a_document_has_a_durable_words_row_only_with_its_rows_before(
        path, mode, table, column, wal_survives):
    texts = lines(300)
    m = q.Memory(path)
    with Db(path) as db:
        db.fail_on(table, f"NEW.{column} = 151", mode)
    with pytest.raises(RuntimeError) as e:
        m.insert_batch(texts)
    assert str(e.value) == STORE_PREFIX + "boom"
    with Db(path) as db:
        assert [r[0] for r in db.rows("SELECT doc_id FROM wal ORDER BY seq")] == list(
            range(1, 152 if wal_survives else 151))
        db.drop_trigger(table)
    # Rows written again after a rollback carry their words too.
    rows = word_rows(path)
    assert sorted(rows) == list(range(1, 151))
    assert all(rows[i + 1] == stored_words(t) for i, t in enumerate(texts[:150]))
    # In this memory the failed document's words are known; after a reopen
    # they are not, though its write-ahead row may have survived.
    failed = texts[150]
    assert any(h.doc_id == 151 and h.words_found > 0 for h in m.query(failed, 300))
    reopened = q.Memory(path)
    assert all(h.words_found == 0 for h in reopened.query(failed, 300) if h.doc_id == 151)


def test_rows_of_the_first_form_read_as_the_rows_written_now(path):
    """Files written before the packed form hold four bytes per word code;
    their documents hold the same words.  A value of neither form holds none."""
    texts = lines(60)
    m = q.Memory(path)
    ids = m.insert_batch(texts)
    queries = [t[:8] for t in texts[::6]]

    def ranked(memory):
        return [[(h.doc_id, h.words_found) for h in memory.query(t, 10)] for t in queries]

    want = ranked(q.Memory(path))
    assert any(found for hits in want for _, found in hits)
    enc = q.Encoder()
    with Db(path) as db:
        for doc_id, text in zip(ids, texts):
            codes = [c.raw for c in enc.encode_hsh32(text)]
            db.exec("UPDATE words SET word_codes = ? WHERE doc_id = ?",
                    (first_form_words_bytes(codes), doc_id))
    assert ranked(q.Memory(path)) == want
    with Db(path) as db:
        for doc_id, text in zip(ids, texts):
            blob = stored_words(text)
            db.exec("UPDATE words SET word_codes = ? WHERE doc_id = ?", (b"\x02" + blob[1:], doc_id))
    assert all(found == 0 for hits in ranked(q.Memory(path)) for _, found in hits)
