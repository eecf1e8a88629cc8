"""Opening a memory: arguments, the store, and the replay of write-ahead rows."""
import os
import pathlib
import subprocess
import sys
import time

import pytest

import _quarnel as q
from memory_db import Db, drawer_snapshot, seq_bytes

STORE_PREFIX = "存储错误: SQLite 错误: "
PRECISION_MESSAGE = "precision 必须是 'light'/'hybrid'/'precise'"


def stats_tuple(m):
    s = m.get_stats()
    return (
        s.precision,
        s.doc_count,
        s.next_doc_id,
        s.working_memory_capacity,
        s.working_memory_used,
        s.token_store_buffer_size,
    )


class TestArguments:
    def test_new_file_gives_an_empty_memory(self, tmp_path):
        path = tmp_path / "new.db"
        m = q.Memory(str(path))
        assert path.exists()
        assert stats_tuple(m) == ("Light", 0, 1, 4096, 0, 0)

    @pytest.mark.parametrize(
        "word, reported",
        [
            ("light", "Light"),
            ("Light", "Light"),
            ("hybrid", "Hybrid"),
            ("Hybrid", "Hybrid"),
            ("precise", "Precise"),
            ("Precise", "Precise"),
        ],
    )
    def test_accepted_precision_words(self, tmp_path, word, reported):
        assert q.Memory(str(tmp_path / "m.db"), precision=word).get_stats().precision == reported

    @pytest.mark.parametrize("word", ["LIGHT", "light ", "", "fast", "HyBrid"])
    def test_other_precision_words_are_refused_before_anything_is_created(self, tmp_path, word):
        path = tmp_path / "m.db"
        with pytest.raises(ValueError) as e:
            q.Memory(str(path), word)
        assert str(e.value) == PRECISION_MESSAGE
        assert not path.exists()

    @pytest.mark.parametrize(
        "kwargs, exc, names",
        [
            ({"precision": None}, TypeError, "precision"),
            ({"pos_threshold": 50.0}, TypeError, "pos_threshold"),
            ({"max_context": "1"}, TypeError, "max_context"),
            ({"pos_threshold": 2**32}, OverflowError, None),
            ({"max_context": -1}, OverflowError, None),
            # the word is checked only after every conversion
            ({"precision": "fast", "max_context": -1}, OverflowError, None),
            ({"precision": "\ud800"}, UnicodeEncodeError, None),
        ],
    )
    def test_conversion_failures(self, tmp_path, kwargs, exc, names):
        with pytest.raises(exc) as e:
            q.Memory(str(tmp_path / "m.db"), **kwargs)
        if names:
            assert str(e.value).startswith(f"argument '{names}': ")
        else:
            assert "argument" not in str(e.value)
        assert not (tmp_path / "m.db").exists()

    def test_paths_are_text_or_path_like(self, tmp_path):
        class Where:
            def __init__(self, p):
                self.p = p

            def __fspath__(self):
                return self.p

        class Broken:
            def __fspath__(self):
                raise KeyError("no path")

        m = q.Memory(tmp_path / "a.db")
        m.insert("北京")
        m.snapshot(tmp_path / "a-copy.db")
        assert q.Memory(Where(str(tmp_path / "a-copy.db"))).get_stats().next_doc_id == 2
        # bytes, and path-likes giving bytes, are refused before anything is made.
        for path, words in [(bytes(tmp_path / "b.db"), "expected str or os.PathLike, got bytes"),
                            (Where(bytes(tmp_path / "b.db")), "expected os.PathLike giving str, got bytes"),
                            (7, "expected str or os.PathLike, got int")]:
            with pytest.raises(TypeError, match="^argument 'path': " + words):
                q.Memory(path)
            with pytest.raises(TypeError, match="^argument 'dst': " + words):
                m.snapshot(path)
        with pytest.raises(KeyError):
            q.Memory(Broken())
        assert not (tmp_path / "b.db").exists()

    def test_a_with_block_flushes_on_the_way_out(self, tmp_path):
        path = tmp_path / "m.db"
        with q.Memory(path) as m:
            assert m.insert("北京大学") == 1
            assert m.get_stats().token_store_buffer_size == 1
        assert m.get_stats().token_store_buffer_size == 0  # flushed, still usable
        with pytest.raises(ZeroDivisionError):
            with m:
                m.insert("上海")
                1 / 0
        assert m.get_stats().token_store_buffer_size == 0
        assert m.query("上海")[0].doc_id == 2

    @pytest.mark.parametrize("pos_threshold", [0, 4294967295])
    def test_extreme_settings_are_accepted(self, tmp_path, pos_threshold):
        m = q.Memory(str(tmp_path / "m.db"), "light", pos_threshold, 0)
        assert m.get_stats().working_memory_capacity == 0
        assert m.insert("今天") == 1


class TestStoreFailures:
    def test_missing_directory(self, tmp_path):
        with pytest.raises(RuntimeError) as e:
            q.Memory(str(tmp_path / "absent" / "m.db"))
        assert str(e.value).startswith(STORE_PREFIX)

    def test_file_that_is_not_a_database(self, tmp_path):
        path = tmp_path / "junk.db"
        path.write_bytes(b"this is not a database file at all" * 100)
        with pytest.raises(RuntimeError) as e:
            q.Memory(str(path))
        assert str(e.value) == STORE_PREFIX + "file is not a database"


def fresh(tmp_path):
    """A new database file with the schema and no rows."""
    path = tmp_path / "m.db"
    del_ = q.Memory(str(path))
    del del_
    return path


class TestReplay:
    @pytest.mark.parametrize(
        "record_type, replayed",
        [(1, True), (0, True), (9, True), (255, True), (2, False), (3, False)],
    )
    def test_record_types(self, tmp_path, record_type, replayed):
        path = fresh(tmp_path)
        with Db(path) as db:
            db.add_wal(1, 4, seq_bytes((5, 0x10, 0x01)))
            db.add_wal(record_type, 40, seq_bytes((6, 0x20, 0x02)))
        m = q.Memory(str(path))
        assert m.scan_bucket(5, 0x10) == [4]
        assert m.scan_bucket(6, 0x20) == ([40] if replayed else [])
        assert m.get_stats().next_doc_id == (41 if replayed else 5)

    @pytest.mark.parametrize("bad", [256, -1, "text", 1.5])
    def test_unreadable_record_type_fails_the_open(self, tmp_path, bad):
        path = fresh(tmp_path)
        with Db(path) as db:
            db.add_wal(1, 1, seq_bytes())
            db.exec(
                "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
                "VALUES (?, 0, 2, x'00000000', 0)",
                (bad,),
            )
        with pytest.raises(RuntimeError) as e:
            q.Memory(str(path))
        assert str(e.value).startswith(STORE_PREFIX)

    @pytest.mark.parametrize(
        "column, value",
        [("timestamp_ms", "'x'"), ("doc_id", "'x7'"), ("doc_id", "1.5"), ("hsh_seq_bytes", "'text'")],
    )
    def test_other_unreadable_columns_fail_the_open(self, tmp_path, column, value):
        path = fresh(tmp_path)
        with Db(path) as db:
            cols = {"record_type": "1", "timestamp_ms": "0", "doc_id": "2", "hsh_seq_bytes": "x'00000000'"}
            cols[column] = value
            db.exec(
                f"INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
                f"VALUES ({cols['record_type']}, {cols['timestamp_ms']}, {cols['doc_id']}, "
                f"{cols['hsh_seq_bytes']}, 0)"
            )
        with pytest.raises(RuntimeError, match="^" + STORE_PREFIX):
            q.Memory(str(path))

    @pytest.mark.parametrize(
        "blob",
        [b"", b"\x00\x00\x00", b"\x00\x00\x00\x02\x03\x12\x05", b"\xff\xff\xff\xff"],
    )
    def test_malformed_code_bytes_replay_as_a_document_without_codes(self, tmp_path, blob):
        path = fresh(tmp_path)
        with Db(path) as db:
            db.add_wal(1, 7, blob)
        m = q.Memory(str(path))
        assert m.get_stats().next_doc_id == 8
        assert all(keys == [] for keys in drawer_snapshot(m))

    def test_rows_replay_in_seq_order_and_the_counter_takes_the_largest_id(self, tmp_path):
        path = fresh(tmp_path)
        with Db(path) as db:
            db.add_wal(1, 9, seq_bytes((3, 0x12, 0x01)))
            db.add_wal(1, 2, seq_bytes((3, 0x12, 0x02)))
        m = q.Memory(str(path))
        assert m.get_stats().next_doc_id == 10
        assert m.scan_bucket(3, 0x12) == [2, 9]
        assert m.insert("今天") == 10

    def test_reopening_rebuilds_the_same_index_and_continues_the_ids(self, tmp_path):
        path = str(tmp_path / "m.db")
        m = q.Memory(path)
        ids = [m.insert(t) for t in ["今天天气很好", "我们去公园", "今天天气很好", "", "明天下雨"]]
        assert ids == [1, 2, 3, 4, 5]
        before = drawer_snapshot(m)
        del m
        again = q.Memory(path)
        s = again.get_stats()
        assert (s.next_doc_id, s.doc_count, s.token_store_buffer_size) == (6, 0, 0)
        assert drawer_snapshot(again) == before
        assert again.insert("后天") == 6

    def test_opening_a_file_twice_gives_two_memories_with_distinct_ids(self, tmp_path):
        path = str(tmp_path / "m.db")
        q.Memory(path).insert_batch(["一", "二"])
        a, b = q.Memory(path), q.Memory(path)
        assert a.get_stats().next_doc_id == b.get_stats().next_doc_id == 3
        got = [a.insert("甲"), b.insert("乙"), a.insert_batch(["丙", "丁"]), b.insert("戊")]
        assert got == [3, 4, [5, 6], 7]
        # neither files the other's documents until it is reopened
        assert a.get_stats().doc_count == 3 and b.get_stats().doc_count == 2
        with Db(path) as db:
            assert sorted(db.wal_ids()) == list(range(1, 8))
            assert db.doc_ids() == list(range(1, 8))
        assert q.Memory(path).get_stats().next_doc_id == 8

    def test_ids_of_another_writer_are_compared_as_unsigned(self, tmp_path):
        path = str(tmp_path / "m.db")
        m = q.Memory(path)
        assert m.insert("一") == 1
        with Db(path) as db:
            db.add_wal(1, 2**62, seq_bytes())
        assert m.insert("二") == 2**62 + 1
        with Db(path) as db:
            db.add_wal(1, -(2**62), seq_bytes())  # 2**64 - 2**62 as an id
        assert m.insert("三") == 2**64 - 2**62 + 1


OPENER = """
import sys, time
import _quarnel as q
start = float(sys.argv[2])
while time.time() < start:
    pass
q.Memory(sys.argv[1]).insert("一")
"""


def test_processes_creating_one_file_at_once_all_open_it(tmp_path):
    # Turning a new file to write-ahead mode needs it to itself; the others
    # must wait for that rather than fail.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(q.__file__).parent))
    for round_ in range(12):
        path = str(tmp_path / f"new{round_}.db")
        start = str(time.time() + 0.5)
        children = [
            subprocess.Popen([sys.executable, "-c", OPENER, path, start], env=env,
                             stderr=subprocess.PIPE)
            for _ in range(6)
        ]
        for child in children:
            _, err = child.communicate()
            assert child.returncode == 0, err.decode()
        with Db(path) as db:
            assert sorted(db.wal_ids()) == [1, 2, 3, 4, 5, 6]
