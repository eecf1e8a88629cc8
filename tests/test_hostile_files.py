"""Hostile files: a path in a missing directory, a directory as the path,
a file that is not a database, a write-ahead table of the wrong shape, a
truncated database and a database locked by another process for longer
than the busy timeout.

Each gives its clear error, leaves the file as it was, and loses nothing
already stored.
"""
import os
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from _quarnel import Memory

TEXTS = ["我们在北京大学学习", "北京的冬天很冷", "自然语言处理很有趣"]
STORE_ERROR = "^存储错误: SQLite 错误: "


def filled(path, texts=TEXTS):
    m = Memory(str(path))
    ids = m.insert_batch(list(texts))
    m.close()
    del m
    return ids


def wal_rows(path):
    with sqlite3.connect(str(path)) as db:
        return db.execute("SELECT doc_id, hsh_seq_bytes FROM wal ORDER BY seq").fetchall()


@pytest.mark.parametrize("where", ["missing directory", "directory itself", "sub-directory"])
def test_paths_that_cannot_hold_a_database(tmp_path, where):
    (tmp_path / "sub").mkdir()
    path = {"missing directory": tmp_path / "missing" / "m.db",
            "directory itself": tmp_path,
            "sub-directory": tmp_path / "sub"}[where]
    with pytest.raises(RuntimeError, match=STORE_ERROR + "unable to open database file"):
        Memory(str(path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sub"]
    assert list((tmp_path / "sub").iterdir()) == []


@pytest.mark.parametrize(
    "content",
    [
        b"this is plain text, not a database" * 100,
        b"SQLite format 3\x00" + b"\xff" * 4080,
        os.urandom(8192),
        b"\x00" * 4096 + b"x",
    ],
    ids=["text", "forged header", "random", "zeros"],
)
def test_a_file_that_is_not_a_database_is_refused_and_left_alone(tmp_path, content):
    path = tmp_path / "m.db"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match=STORE_ERROR):
        Memory(str(path))
    assert path.read_bytes() == content


def make_wal(path, columns, rows):
    with sqlite3.connect(str(path)) as db:
        db.execute("CREATE TABLE wal (%s)" % columns)
        names = ", ".join(c.split()[0] for c in columns.split(", "))
        marks = ", ".join("?" * len(columns.split(", ")))
        db.executemany("INSERT INTO wal (%s) VALUES (%s)" % (names, marks), rows)


GOOD_COLUMNS = ("seq INTEGER PRIMARY KEY AUTOINCREMENT, record_type INTEGER NOT NULL, "
                "timestamp_ms INTEGER NOT NULL, doc_id INTEGER NOT NULL, "
                "hsh_seq_bytes BLOB NOT NULL, checksum INTEGER NOT NULL")
ONE_CODE = b"\x00\x00\x00\x01\x00\x12\x05"


@pytest.mark.parametrize(
    "columns, rows",
    [
        # a column the replay reads is missing
        ("seq INTEGER PRIMARY KEY, record_type INTEGER, doc_id INTEGER, hsh_seq_bytes BLOB",
         [(1, 1, 1, ONE_CODE)]),
        # values of the wrong types
        (GOOD_COLUMNS, [(1, "one", 0, 1, ONE_CODE, 0)]),
        (GOOD_COLUMNS, [(1, 1, 0, "seven", ONE_CODE, 0)]),
        (GOOD_COLUMNS, [(1, 1, 0.5, 1, ONE_CODE, 0)]),
        (GOOD_COLUMNS, [(1, 1, 0, 1, "codes as text", 0)]),
        (GOOD_COLUMNS, [(1, 300, 0, 1, ONE_CODE, 0)]),
        (GOOD_COLUMNS, [(1, 1, 0, 1, ONE_CODE, 0), (2, -1, 0, 2, ONE_CODE, 0)]),
        # no constraints at all, so anything goes in
        ("seq, record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum",
         [(1, 1, 0, 1, ONE_CODE, 0), (2, 1, 0, 2.5, ONE_CODE, 0)]),
        ("seq, record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum",
         [(1, 1, 0, 1, None, 0)]),
    ],
    ids=["missing column", "text type", "text id", "real time", "text codes", "type 300",
         "type -1", "real id", "null codes"],
)
def test_a_wal_table_of_the_wrong_shape_fails_the_open_and_stays(tmp_path, columns, rows):
    path = tmp_path / "m.db"
    make_wal(path, columns, rows)
    with sqlite3.connect(str(path)) as db:
        before = db.execute("SELECT * FROM wal").fetchall()
    with pytest.raises(RuntimeError, match=STORE_ERROR):
        Memory(str(path))
    with sqlite3.connect(str(path)) as db:
        assert db.execute("SELECT * FROM wal").fetchall() == before


def test_a_wal_table_without_checksum_opens_but_refuses_inserts(tmp_path):
    path = tmp_path / "m.db"
    make_wal(path, "seq INTEGER PRIMARY KEY AUTOINCREMENT, record_type INTEGER, "
                   "timestamp_ms INTEGER, doc_id INTEGER, hsh_seq_bytes BLOB",
             [(1, 1, 0, 7, ONE_CODE)])
    m = Memory(str(path))
    assert m.get_stats().next_doc_id == 8
    with pytest.raises(RuntimeError, match=STORE_ERROR):
        m.insert("北京")
    assert m.scan_bucket(0, 0x12) == [7]
    del m
    assert wal_rows(path) == [(7, ONE_CODE)]


def test_a_truncated_database_fails_clearly_or_opens_what_is_left(tmp_path):
    source = tmp_path / "full.db"
    filled(source, ["北京大学第%d号文件" % i for i in range(3000)])
    whole = source.read_bytes()
    page = 4096
    for cut in sorted({100, page - 1, page, 3 * page + 17, len(whole) // 2, len(whole) - page,
                       len(whole) - 1}):
        path = tmp_path / ("cut%d.db" % cut)
        path.write_bytes(whole[:cut])
        try:
            m = Memory(str(path))
        except RuntimeError as e:
            assert str(e).startswith("存储错误: "), e
            assert path.read_bytes() == whole[:cut], "a refused open changed the file"
            continue
        # What SQLite can still read is replayed; nothing invented.
        assert m.get_stats().next_doc_id <= 3001
        del m


# Holds the database's write lock ("write") or, in exclusive locking mode,
# every lock ("all", which keeps out readers too) for the given seconds.
LOCKER = textwrap.dedent("""
    import sqlite3, sys, time
    db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
    if sys.argv[2] == "all":
        db.execute("PRAGMA locking_mode = EXCLUSIVE")
    db.execute("BEGIN EXCLUSIVE")
    db.execute("INSERT INTO meta (key, value) VALUES ('held', 'by another process')")
    print("locked", flush=True)
    time.sleep(float(sys.argv[3]))
    db.execute("ROLLBACK")
""")


def hold_lock(path, what, seconds):
    proc = subprocess.Popen([sys.executable, "-c", LOCKER, str(path), what, str(seconds)],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "locked"
    return proc


def test_a_database_locked_longer_than_the_busy_timeout(tmp_path):
    path = tmp_path / "m.db"
    ids = filled(path)
    m = Memory(str(path))
    locker = hold_lock(path, "write", 6.5)
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=STORE_ERROR + "database is locked"):
            m.insert("被锁住的时候")
        assert time.monotonic() - start >= 4.5  # waited for the busy timeout
        assert m.scan_bucket(0, 0) is not None  # reading goes on meanwhile
    finally:
        locker.wait(timeout=30)
    # The lock is gone: the same memory goes on, nothing stored was lost.
    new_id = m.insert("锁放开以后")
    assert new_id > ids[-1]
    del m
    again = Memory(str(path))
    assert again.get_stats().next_doc_id == new_id + 1
    assert [r[0] for r in wal_rows(path)] == ids + [new_id]


def test_opening_a_database_another_process_holds_exclusively(tmp_path):
    path = tmp_path / "m.db"
    ids = filled(path)
    locker = hold_lock(path, "all", 6.5)
    try:
        with pytest.raises(RuntimeError, match=STORE_ERROR + "database is locked"):
            Memory(str(path))
    finally:
        locker.wait(timeout=30)
    m = Memory(str(path))
    assert m.get_stats().next_doc_id == ids[-1] + 1
    assert [r[0] for r in wal_rows(path)] == ids


def test_a_database_opened_read_only_refuses_writes_and_keeps_its_rows(tmp_path):
    path = tmp_path / "m.db"
    ids = filled(path)
    m = Memory("file:%s?mode=ro" % path)
    assert m.get_stats().next_doc_id == ids[-1] + 1
    with pytest.raises(RuntimeError, match=STORE_ERROR + "attempt to write a readonly database"):
        m.insert("写不进去")
    # Still usable for everything that reads.
    assert m.scan_bucket(0, 0) is not None
    assert m.query("北京大学", top_k=3)
    del m
    assert [r[0] for r in wal_rows(path)] == ids
    assert Memory(str(path)).get_stats().next_doc_id == ids[-1] + 1


def test_ids_near_the_top_of_their_range_are_used_up_not_repeated(tmp_path):
    path = tmp_path / "m.db"
    make_wal(path, GOOD_COLUMNS, [(1, 1, 0, -3, ONE_CODE, 0)])  # id 2**64 - 3
    m = Memory(str(path))
    assert m.insert("北京") == 2**64 - 2
    for call in (lambda: m.insert("大学"), lambda: m.insert_batch(["大学", "学习"])):
        with pytest.raises(RuntimeError, match="^索引错误: 文档编号已用尽$"):
            call()
    assert m.get_stats().next_doc_id == 2**64 - 1
    assert m.get_stats().doc_count == 1
    assert m.query("北京", top_k=5)[0].doc_id == 2**64 - 2
    del m
    again = Memory(str(path))
    with pytest.raises(RuntimeError, match="^索引错误: "):
        again.insert("再来")
    assert [r[0] for r in wal_rows(path)] == [-3, -2]
