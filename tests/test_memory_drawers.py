"""Statistics, snapshots, close, and looking inside the drawers."""

import os
import pathlib

import pytest

import _quarnel as q
from memory_db import DRAWERS, Db, drawer_snapshot, seq_bytes

STORE_PREFIX = "存储错误: SQLite 错误: "

@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "m.db")

def counters(m):
    s = m.get_stats()
    return (s.doc_count, s.next_doc_id, s.working_memory_capacity, s.working_memory_used,
            s.token_store_buffer_size, s.precision)

class TestStats:
    def test_counters_through_inserts_close_and_reopen(self, path):
        m = q.Memory(path, "precise", max_context=7)
        assert counters(m) == (0, 1, 7, 0, 0, "Precise")
        kept = m.get_stats()
        m.insert_batch(["一", "二", "三"])
        assert counters(m) == (3, 4, 7, 0, 3, "Precise")
        m.close()
        assert counters(m) == (3, 4, 7, 0, 0, "Precise")
        # a stats object is a copy taken at the call
        assert (kept.doc_count, kept.next_doc_id, kept.token_store_buffer_size) == (0, 1, 0)
        del m
        assert counters(q.Memory(path)) == (0, 4, 4096, 0, 0, "Light")

    def test_stats_attributes_are_read_only(self, path):
        s = q.Memory(path).get_stats()
        with pytest.raises(AttributeError):
            s.doc_count = 5

    @pytest.mark.parametrize("method", ["get_stats", "close"])
    def test_methods_without_arguments_refuse_any(self, path, method):
        m = q.Memory(path)
        with pytest.raises(TypeError):
            getattr(m, method)(1)
        with pytest.raises(TypeError):
            getattr(m, method)(x=1)

    def test_memory_stays_usable_after_close(self, path):
        m = q.Memory(path)
        assert m.insert("一") == 1
        m.close()
        m.close()
        assert m.insert("二") == 2
        assert m.get_stats().doc_count == 2

    def test_method_table(self):
        names = [n for n, v in vars(q.Memory).items() if callable(v) and not n.startswith("__")]
        assert names == ["insert", "insert_batch", "query", "decode", "snapshot", "close",
                         "encode_detail", "get_stats", "get_drawer_stats", "scan_bucket"]

class TestSnapshot:
    def test_before_and_after_a_flush(self, path, tmp_path):
        m = q.Memory(path)
        m.insert_batch(["今天天气很好", "我们去公园", "明天下雨"])
        m.snapshot(str(tmp_path / "before.db"))
        m.close()
        m.snapshot(dst=str(tmp_path / "after.db"))
        with Db(path) as src, Db(tmp_path / "before.db") as before, Db(tmp_path / "after.db") as after:
            wal = src.rows("SELECT * FROM wal")
            assert before.rows("SELECT * FROM wal") == wal == after.rows("SELECT * FROM wal")
            assert before.rows("SELECT * FROM docs") == src.rows("SELECT * FROM docs")
            assert all(before.count(t) == 0 for t in DRAWERS)
            assert [after.drawer_rows(f) for f in range(16)] == [src.drawer_rows(f) for f in range(16)]
            assert sum(after.count(t) for t in DRAWERS) > 0
        for name in ("before.db", "after.db"):
            copy = q.Memory(str(tmp_path / name))
            assert drawer_snapshot(copy) == drawer_snapshot(m)
            assert counters(copy)[:2] == (0, 4)

    def test_existing_target_is_refused_and_left_alone(self, path, tmp_path):
        m = q.Memory(path)
        m.insert("一")
        target = tmp_path / "taken.db"
        target.write_bytes(b"precious")
        with pytest.raises(RuntimeError) as e:
            m.snapshot(str(target))
        assert str(e.value).startswith(STORE_PREFIX)
        assert target.read_bytes() == b"precious"
        m.snapshot(str(tmp_path / "fresh.db"))
        with pytest.raises(RuntimeError, match="^" + STORE_PREFIX):
            m.snapshot(str(tmp_path / "fresh.db"))

    # "" and ":memory:" would copy into a private database, a URI name into
    # whatever file the URI names: nothing to restore from under that name.
    @pytest.mark.parametrize("dst", ["", ":memory:", "file:copy.db", "file:copy.db?mode=rwc"])
    def test_names_that_are_no_file_are_refused(self, path, tmp_path, monkeypatch, dst):
        monkeypatch.chdir(tmp_path)
        m = q.Memory(path)
        m.insert("一")
        with pytest.raises(RuntimeError) as e:
            m.snapshot(dst)
        assert str(e.value) == "存储错误: 配置错误: 快照目标必须是文件路径"
        assert all(name.startswith("m.db") for name in os.listdir(tmp_path))

    def test_targets_sqlite_accepts(self, path, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        m = q.Memory(path)
        m.insert("一")
        pathlib.Path("empty.db").write_bytes(b"")
        pathlib.Path("link.db").symlink_to("linked.db")
        for dst in ("empty.db", "link.db", "./file:copy.db"):
            m.snapshot(dst)
        assert pathlib.Path("link.db").is_symlink()
        for name in ("empty.db", "linked.db", "file:copy.db"):
            with Db(tmp_path / name) as copy:
                assert copy.wal_ids() == [1]

    @pytest.mark.parametrize("dst, exc", [(None, TypeError), (b"x.db", TypeError), ("\ud800", UnicodeEncodeError)])
    def test_dst_conversion(self, path, dst, exc):
        with pytest.raises(exc):
            q.Memory(path).snapshot(dst)

def replayed(path, rows):
    """A memory whose index holds exactly the given documents, filed by
    replaying hand-made write-ahead rows: rows are (doc_id, codes...)."""
    q.Memory(path)
    with Db(path) as db:
        for doc_id, *codes in rows:
            db.add_wal(1, doc_id, seq_bytes(*codes))
    return q.Memory(path)

class TestDrawers:
    def test_empty_memory(self, path):
        m = q.Memory(path)
        assert m.scan_bucket(0, 0) == []
        s = m.get_drawer_stats(15)
        assert (s.feat, s.keys, s.key_count, s.total_doc_refs) == (15, [], 0, 0)

    def test_one_code_twice_in_one_document(self, path):
        m = replayed(path, [(9, (3, 0x12, 0x34), (3, 0x12, 0x34))])
        s = m.get_drawer_stats(3)
        assert (s.feat, s.keys, s.key_count, s.total_doc_refs) == (3, [(4660, 1, 5)], 1, 1)
        assert m.scan_bucket(3, 0x12) == [9]
        # byte_len is the size of the row the next flush writes
        m.close()
        with Db(path) as db:
            assert db.drawer_rows(3) == [(4660, bytes([1, 9, 2, 0, 1]))]

    def test_buckets_gather_every_abs_and_report_each_document_once(self, path):
        m = replayed(path, [
            (2, (3, 0x12, 0x01), (3, 0x12, 0x07), (3, 0x13, 0x00)),
            (1, (3, 0x12, 0x01), (3, 0x14, 0xFF)),
            (3, (3, 0xFF, 0x00), (3, 0xFF, 0xFF), (4, 0x12, 0x01)),
        ])
        assert m.scan_bucket(3, 0x12) == [1, 2]
        assert m.scan_bucket(3, 0x13) == [2]
        assert m.scan_bucket(3, 0x14) == [1]
        assert m.scan_bucket(3, 0xFF) == [3]
        assert m.scan_bucket(4, 0x12) == [3]
        assert m.scan_bucket(3, 0x11) == []
        s = m.get_drawer_stats(3)
        assert [(k, f) for k, f, _ in s.keys] == [
            (0x1201, 2), (0x1207, 1), (0x1300, 1), (0x14FF, 1), (0xFF00, 1), (0xFFFF, 1)]
        assert (s.key_count, s.total_doc_refs) == (6, 7)

    def test_stats_are_a_snapshot_and_keys_a_new_list_each_time(self, path):
        m = replayed(path, [(1, (2, 1, 1))])
        s = m.get_drawer_stats(2)
        s.keys.append("junk")
        assert s.keys == [(257, 1, 4)]
        assert s.keys is not s.keys
        with Db(path) as db:
            db.add_wal(1, 2, seq_bytes((2, 1, 2)))
        m.insert_batch(["今天天气很好"] * 3)
        assert s.keys == [(257, 1, 4)] and s.key_count == 1

    @pytest.mark.parametrize(
        "call, exc, message",
        [
            (lambda m: m.scan_bucket(0, 256), OverflowError, None),
            (lambda m: m.scan_bucket(0, -1), OverflowError, None),
            (lambda m: m.scan_bucket(1.0, 0), TypeError, "argument 'feat': "),
            (lambda m: m.scan_bucket("x", 300), TypeError, "argument 'feat': "),
            (lambda m: m.scan_bucket(0, "x"), TypeError, "argument 'sim': "),
            (lambda m: m.get_drawer_stats(256), OverflowError, None),
            (lambda m: m.get_drawer_stats(None), TypeError, "argument 'feat': "),
            (lambda m: m.scan_bucket(16, 0), ValueError, "feat 超出 4-bit 范围"),
            (lambda m: m.scan_bucket(255, 255), ValueError, "feat 超出 4-bit 范围"),
            (lambda m: m.get_drawer_stats(16), ValueError, "feat 超出 4-bit 范围"),
            (lambda m: m.get_drawer_stats(255), ValueError, "feat 超出 4-bit 范围"),
        ],
    )
    def test_argument_failures(self, path, call, exc, message):
        with pytest.raises(exc) as e:
            call(q.Memory(path))
        if message:
            assert str(e.value).startswith(message)

    def test_an_index_callback_may_read_the_same_memory(self, path):
        m = replayed(path, [(1, (2, 1, 1))])

        class Feat:
            def __index__(self):
                return m.get_stats().doc_count + 2

        assert m.get_drawer_stats(Feat()).key_count == 1

class TestEncodeDetail:
    def test_words_tags_and_codes(self, path):
        m = q.Memory(path)
        detail = m.encode_detail(text="今天天气很好")
        assert "".join(w for w, _, _ in detail) == "今天天气很好"
        for word, tag, code in detail:
            assert isinstance(tag, str) and tag
            assert isinstance(code, q.HSHCode) and 0 <= code.feat <= 15
        assert m.encode_detail("") == []
        with pytest.raises(TypeError, match="^argument 'text': "):
            m.encode_detail(1)
