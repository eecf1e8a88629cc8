"""Inserting texts, the flush, and what every failure leaves behind."""
import sqlite3
import time
import zlib

import pytest

import _quarnel as q
from conftest import corpus_file
from memory_db import DRAWERS, Db, drawer_snapshot, seq_bytes

STORE_PREFIX = "存储错误: SQLite 错误: "
TEXTS = ["今天天气很好", "我们去公园散步", "他在北京大学读书", "明天可能下雨", "这本书很有意思"]


def corpus(n):
    return [f"{TEXTS[i % len(TEXTS)]}{i}" for i in range(n)]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "m.db")


def drawer_tables(path):
    with Db(path) as db:
        return [db.drawer_rows(f) for f in range(16)]


def flushed_after(tmp_path, texts):
    """The drawer rows of a new memory whose last flush followed texts[-1]."""
    ref = str(tmp_path / "reference.db")
    m = q.Memory(ref)
    m.insert_batch(texts)
    assert m.get_stats().token_store_buffer_size == 0
    return drawer_tables(ref)


class TestRows:
    def test_ids_are_consecutive_and_repeated_texts_are_new_documents(self, path):
        m = q.Memory(path)
        assert [m.insert("同一句话"), m.insert("同一句话"), m.insert("别的")] == [1, 2, 3]
        with Db(path) as db:
            assert db.wal_ids() == [1, 2, 3]
            assert db.doc_ids() == [1, 2, 3]

    def test_each_document_writes_matching_wal_and_docs_rows(self, path):
        m = q.Memory(path)
        before = int(time.time() * 1000)
        ids = [m.insert(TEXTS[0])] + m.insert_batch(TEXTS[1:])
        after = int(time.time() * 1000)
        with Db(path) as db:
            wal = db.rows("SELECT record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum FROM wal")
            docs = dict(db.rows("SELECT id, hsh_seq_bytes FROM docs"))
            created = dict(db.rows("SELECT id, created_at FROM docs"))
        assert [r[2] for r in wal] == ids
        for record_type, ts, doc_id, blob, checksum in wal:
            assert record_type == 1
            assert before <= ts <= created[doc_id] <= after
            assert docs[doc_id] == blob
            assert checksum == zlib.crc32(blob)
            n = int.from_bytes(blob[:4], "big")
            assert n > 0 and len(blob) == 4 + 3 * n

    def test_empty_text_is_a_document_without_codes(self, path):
        m = q.Memory(path)
        assert m.insert("") == 1
        with Db(path) as db:
            assert db.rows("SELECT hsh_seq_bytes, checksum FROM wal") == [(b"\0\0\0\0", 558161692)]
            assert db.rows("SELECT hsh_seq_bytes FROM docs") == [(b"\0\0\0\0",)]
        assert all(keys == [] for keys in drawer_snapshot(m))
        s = m.get_stats()
        assert (s.doc_count, s.next_doc_id, s.token_store_buffer_size) == (1, 2, 1)

    def test_documents_are_filed_under_their_ids(self, path):
        m = q.Memory(path)
        m.insert_batch(TEXTS)
        refs = {}
        for f in range(16):
            for key, doc_freq, _ in m.get_drawer_stats(f).keys:
                ids = m.scan_bucket(f, key >> 8)
                assert len(ids) >= 1 and set(ids) <= {1, 2, 3, 4, 5}
                refs[(f, key)] = doc_freq
        assert refs  # every text has codes


class TestBatch:
    def test_empty_list(self, path, capfd):
        m = q.Memory(path)
        assert m.insert_batch([], show_progress=True) == []
        assert capfd.readouterr().out == ""
        assert m.get_stats().next_doc_id == 1

    @pytest.mark.parametrize(
        "n, lines",
        [
            (99, []),
            (100, ["已插入 100/100 条"]),
            (250, ["已插入 100/250 条", "已插入 200/250 条"]),
        ],
    )
    def test_progress_lines_follow_the_commits(self, path, capfd, n, lines):
        m = q.Memory(path)
        assert m.insert_batch(corpus(n), show_progress=True) == list(range(1, n + 1))
        assert capfd.readouterr().out.splitlines() == lines

    def test_no_progress_unless_asked(self, path, capfd):
        q.Memory(path).insert_batch(corpus(250))
        assert capfd.readouterr().out == ""

    @pytest.mark.parametrize(
        "texts, exc",
        [
            (["一", "二", 3, "四"], TypeError),
            (["一", b"bytes"], TypeError),
            (["一", None], TypeError),
            (["一", "\udc80"], UnicodeEncodeError),
        ],
    )
    def test_a_bad_element_inserts_nothing(self, path, texts, exc):
        m = q.Memory(path)
        with pytest.raises(exc) as e:
            m.insert_batch(texts)
        # A wrong type names the parameter and the element.
        if exc is TypeError:
            bad = next(i for i, t in enumerate(texts) if not isinstance(t, str))
            assert str(e.value).startswith(f"argument 'texts': item {bad}: expected str, got ")
        else:
            assert not str(e.value).startswith("argument")
        assert m.get_stats().next_doc_id == 1
        with Db(path) as db:
            assert db.count("wal") == 0

    def test_str_subclasses_are_texts(self, path):
        class S(str):
            pass

        assert q.Memory(path).insert_batch([S("今天"), "明天"]) == [1, 2]

    @pytest.mark.parametrize(
        "call, exc, name",
        [
            (lambda m: m.insert(b"x"), TypeError, "text"),
            (lambda m: m.insert_batch(("a",)), TypeError, "texts"),
            (lambda m: m.insert_batch("ab"), TypeError, "texts"),
            (lambda m: m.insert_batch([], show_progress=1), TypeError, "show_progress"),
            (lambda m: m.insert_batch([], show_progress=None), TypeError, "show_progress"),
            (lambda m: m.insert(), TypeError, None),
            (lambda m: m.insert("a", "b"), TypeError, None),
        ],
    )
    def test_argument_failures(self, path, call, exc, name):
        m = q.Memory(path)
        with pytest.raises(exc) as e:
            call(m)
        if name:
            assert str(e.value).startswith(f"argument '{name}': ")
        assert m.get_stats().next_doc_id == 1

    def test_keyword_arguments(self, path):
        m = q.Memory(path)
        assert m.insert(text="一") == 1
        assert m.insert_batch(texts=["二"], show_progress=False) == [2]


def test_a_real_corpus_round_trips_through_the_file(path):
    lines = [l for l in corpus_file("pku_test.utf8").read_text(encoding="utf-8").splitlines() if l.strip()]
    m = q.Memory(path)
    assert m.insert_batch(lines) == list(range(1, len(lines) + 1))
    m.close()
    with Db(path) as db:
        for f in range(16):
            rows = db.drawer_rows(f)
            assert [(k, len(b)) for k, b in rows] == [(k, n) for k, _, n in m.get_drawer_stats(f).keys]
        assert db.count("wal") == db.count("docs") == len(lines)
    again = q.Memory(path)
    assert drawer_snapshot(again) == drawer_snapshot(m)
    assert again.get_stats().next_doc_id == len(lines) + 1


class TestFlush:
    def test_the_thousandth_document_flushes(self, path):
        m = q.Memory(path)
        m.insert_batch(corpus(999))
        with Db(path) as db:
            assert all(db.count(t) == 0 for t in DRAWERS)
        assert m.get_stats().token_store_buffer_size == 999
        m.insert("最后一句")
        assert m.get_stats().token_store_buffer_size == 0
        with Db(path) as db:
            for f in range(16):
                stats = m.get_drawer_stats(f).keys
                rows = db.drawer_rows(f)
                assert [r[0] for r in rows] == [k for k, _, _ in stats]
                assert [len(r[1]) for r in rows] == [b for _, _, b in stats]
                for (_, blob), (_, doc_freq, _) in zip(rows, stats):
                    assert blob[0] == doc_freq if doc_freq < 128 else blob[0] & 0x80

    def test_a_batch_flushes_at_every_thousand(self, path):
        m = q.Memory(path)
        ids = m.insert_batch(corpus(2500))
        assert ids == list(range(1, 2501))
        assert m.get_stats().token_store_buffer_size == 500
        with Db(path) as db:
            assert db.count("index_drawer_00") + sum(db.count(t) for t in DRAWERS[1:]) > 0

    def test_a_batch_leaves_the_index_of_its_last_flush_point(self, path, tmp_path):
        # the documents after the 2000th are committed, but only the next
        # flush writes their postings
        texts = corpus(2500)
        m = q.Memory(path)
        m.insert_batch(texts)
        assert drawer_tables(path) == flushed_after(tmp_path, texts[:2000])
        m.close()
        assert drawer_tables(path) != flushed_after(tmp_path, texts[:2000])

    def test_past_sixteen_thousand_documents_the_gaps_grow(self, path, tmp_path):
        # Due at max(1000, ceil(documents / 16)) records: after the flush at
        # 16,000 documents the next is due at 17,067, with 1,067 records.
        texts = corpus(17_067)
        m = q.Memory(path)
        m.insert_batch(texts[:16_000])
        assert m.get_stats().token_store_buffer_size == 0
        del m
        m = q.Memory(path)  # the documents replayed count too
        m.insert_batch(texts[16_000:17_000])
        for t in texts[17_000:17_066]:
            m.insert(t)
        assert m.get_stats().token_store_buffer_size == 1066
        before = drawer_tables(path)
        m.insert(texts[17_066])
        assert m.get_stats().token_store_buffer_size == 0
        assert drawer_tables(path) != before
        assert drawer_tables(path) == flushed_after(tmp_path, texts)

    def test_close_writes_the_whole_index_each_time(self, path):
        m = q.Memory(path)
        m.insert_batch(corpus(20))
        assert m.close() is None
        with Db(path) as db:
            first = [db.drawer_rows(f) for f in range(16)]
        m.insert("新的一句")
        m.close()
        with Db(path) as db:
            second = [db.drawer_rows(f) for f in range(16)]
        assert sum(map(len, second)) >= sum(map(len, first)) > 0
        assert m.get_stats().token_store_buffer_size == 0


# ---- failures ---------------------------------------------------------------
#
# A trigger on the store's tables makes chosen statements fail.  RAISE(ABORT)
# fails the statement and keeps the transaction; RAISE(ROLLBACK) rolls the
# whole transaction back.  Either way the file must end as if every row had
# been committed on its own.

MODES = ["ABORT", "ROLLBACK"]


def state(m, path):
    s = m.get_stats()
    with Db(path) as db:
        return {
            "next": s.next_doc_id,
            "docs_in_memory": s.doc_count,
            "buffered": s.token_store_buffer_size,
            "wal": db.wal_ids(),
            "docs": db.doc_ids(),
        }


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "table, wal_survives",
    [("wal", False), ("docs", True)],
    ids=["wal-row-fails", "docs-row-fails"],
)
class TestFailingDocument:
    def test_single_insert(self, path, mode, table, wal_survives):
        m = q.Memory(path)
        assert m.insert_batch(["一", "二"]) == [1, 2]
        column = "doc_id" if table == "wal" else "id"
        with Db(path) as db:
            db.fail_on(table, f"NEW.{column} = 3", mode)
        with pytest.raises(RuntimeError) as e:
            m.insert("三")
        assert str(e.value) == STORE_PREFIX + "boom"
        got = state(m, path)
        # the id is used and the text is filed in this memory either way
        assert (got["next"], got["docs_in_memory"], got["buffered"]) == (4, 3, 3)
        assert got["wal"] == ([1, 2, 3] if wal_survives else [1, 2])
        assert got["docs"] == [1, 2]
        assert m.insert("四") == 4
        reopened = q.Memory(path).get_stats().next_doc_id
        assert reopened == 5

    def test_batch(self, path, mode, table, wal_survives, capfd):
        m = q.Memory(path)
        assert m.insert("零") == 1
        column = "doc_id" if table == "wal" else "id"
        with Db(path) as db:
            db.fail_on(table, f"NEW.{column} = 151", mode)
        with pytest.raises(RuntimeError) as e:
            m.insert_batch(corpus(300), show_progress=True)
        assert str(e.value) == STORE_PREFIX + "boom"
        # the 150th text of the batch failed: one line, for the first 100
        assert capfd.readouterr().out.splitlines() == ["已插入 100/300 条"]
        got = state(m, path)
        assert (got["next"], got["docs_in_memory"], got["buffered"]) == (152, 151, 151)
        assert got["wal"] == list(range(1, 152 if wal_survives else 151))
        assert got["docs"] == list(range(1, 151))
        with Db(path) as db:
            db.drop_trigger(table)
        assert m.insert("后来") == 152
        assert q.Memory(path).get_stats().next_doc_id == 153

    # large batches are encoded ahead on a second thread
    @pytest.mark.parametrize("size", [2500, 9000])
    def test_batch_past_several_flush_points(self, path, tmp_path, mode, table, wal_survives, size):
        texts = corpus(size)
        m = q.Memory(path)
        column = "doc_id" if table == "wal" else "id"
        with Db(path) as db:
            db.fail_on(table, f"NEW.{column} = 2300", mode)
        with pytest.raises(RuntimeError) as e:
            m.insert_batch(texts)
        assert str(e.value) == STORE_PREFIX + "boom"
        got = state(m, path)
        assert (got["next"], got["docs_in_memory"], got["buffered"]) == (2301, 2300, 300)
        assert got["wal"] == list(range(1, 2301 if wal_survives else 2300))
        assert got["docs"] == list(range(1, 2300))
        # the flush after the 2000th document ran, and only that one counts
        assert drawer_tables(path) == flushed_after(tmp_path, texts[:2000])

    def test_first_text_of_a_batch(self, path, mode, table, wal_survives):
        m = q.Memory(path)
        column = "doc_id" if table == "wal" else "id"
        with Db(path) as db:
            db.fail_on(table, f"NEW.{column} = 1", mode)
        with pytest.raises(RuntimeError):
            m.insert_batch(["一", "二"])
        got = state(m, path)
        assert (got["next"], got["docs_in_memory"]) == (2, 1)
        assert got["wal"] == ([1] if wal_survives else [])
        assert got["docs"] == []


@pytest.mark.parametrize("mode", MODES)
def test_a_failing_wal_row_loses_the_document_at_reopen(path, mode):
    m = q.Memory(path)
    first = m.insert("一")
    with Db(path) as db:
        db.fail_on("wal", "NEW.doc_id = 2", mode)
    with pytest.raises(RuntimeError):
        m.insert_batch(["二", "三"])
    # in this memory the failed text is filed; after a reopen it is gone
    filed = sum(m.get_drawer_stats(f).total_doc_refs for f in range(16))
    with Db(path) as db:
        db.drop_trigger("wal")
    again = q.Memory(path)
    assert sum(again.get_drawer_stats(f).total_doc_refs for f in range(16)) < filed
    assert again.get_stats().next_doc_id == first + 1
    assert again.insert("四") == 2  # the lost id may be taken again


@pytest.mark.parametrize("mode", MODES)
class TestFailingFlush:
    def keys(self, path):
        """Three documents whose codes give drawer 0 the keys 0x0101..0x0103
        and drawer 1 the key 0x0201, filed by replay."""
        with Db(path) as db:
            db.add_wal(1, 1, seq_bytes((0, 1, 1), (0, 1, 2)))
            db.add_wal(1, 2, seq_bytes((0, 1, 3), (1, 2, 1)))
        return q.Memory(path)

    def test_close(self, path, mode):
        q.Memory(path)  # creates the tables
        m = self.keys(path)
        with Db(path) as db:
            db.fail_on("index_drawer_00", "NEW.sim_abs = 258", mode)
        with pytest.raises(RuntimeError) as e:
            m.close()
        assert str(e.value) == STORE_PREFIX + "boom"
        assert m.get_stats().token_store_buffer_size == 0
        with Db(path) as db:
            assert [k for k, _ in db.drawer_rows(0)] == [257]
            assert db.drawer_rows(1) == []
            db.drop_trigger("index_drawer_00")
        m.close()
        with Db(path) as db:
            assert [k for k, _ in db.drawer_rows(0)] == [257, 258, 259]
            assert [k for k, _ in db.drawer_rows(1)] == [0x0201]

    def test_the_thousandth_insert_reports_it_but_is_complete(self, path, mode):
        q.Memory(path)
        m = self.keys(path)
        m.insert_batch(corpus(999))
        with Db(path) as db:
            db.fail_on("index_drawer_00", "NEW.sim_abs = 258", mode)
        with pytest.raises(RuntimeError):
            m.insert("最后一句")
        got = state(m, path)
        assert got["next"] == 1003 and got["buffered"] == 0
        assert got["wal"][-1] == got["docs"][-1] == 1002
        before = [k for k, _, _ in m.get_drawer_stats(0).keys if k < 258]
        with Db(path) as db:
            assert [k for k, _ in db.drawer_rows(0)] == before
            assert db.drawer_rows(1) == []


    @pytest.mark.parametrize("size", [2500, 9000])
    def test_in_a_batch(self, path, mode, size):
        q.Memory(path)
        m = self.keys(path)
        with Db(path) as db:
            db.fail_on("index_drawer_00", "NEW.sim_abs = 258", mode)
        with pytest.raises(RuntimeError) as e:
            m.insert_batch(corpus(size))
        assert str(e.value) == STORE_PREFIX + "boom"
        got = state(m, path)
        # the batch stops at the flush that failed, every document up to it
        # complete; a transaction holding several flush points runs the last
        last = got["next"] - 1
        assert last % 1000 == 2 and 1002 <= last <= size + 2 and got["buffered"] == 0
        assert got["wal"] == list(range(1, last + 1))
        assert got["docs"] == list(range(3, last + 1))  # 1 and 2 were hand-made
        before = [k for k, _, _ in m.get_drawer_stats(0).keys if k < 258]
        with Db(path) as db:
            assert [k for k, _ in db.drawer_rows(0)] == before
            assert db.drawer_rows(1) == []


def test_close_on_an_empty_memory_writes_nothing(path):
    m = q.Memory(path)
    assert m.close() is None
    assert m.close() is None
    with Db(path) as db:
        assert all(db.count(t) == 0 for t in DRAWERS)


def test_a_locked_database_fails_the_insert_after_the_busy_timeout(path):
    m = q.Memory(path)
    assert m.insert("一") == 1
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            m.insert("二")
        assert time.monotonic() - started >= 4.5
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert str(e.value) == STORE_PREFIX + "database is locked"
    s = m.get_stats()
    assert (s.next_doc_id, s.doc_count) == (3, 2)
    assert m.insert("三") == 3
    with Db(path) as db:
        assert db.wal_ids() == [1, 3]
