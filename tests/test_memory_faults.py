"""What a memory leaves behind when the world fails it: a disk that fills
up, a signal in the middle of a long call, messages with broken bytes.

A full disk is a real one: a small tmpfs the test mounts (it needs root and
is skipped, with the reason, where mounting is not allowed)."""
import contextlib
import fcntl
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import _quarnel

SANITIZED = os.environ.get("QUARNEL_SANITIZED") == "1"
# How soon a long call must answer a signal: a tenth of a second or so,
# more under the sanitizers' instrumentation.
PROMPT = 0.1 * (4 if SANITIZED else 1)


def short_texts(n, start=0):
    return ["第%d条消息：今天北京的天气很好。" % i for i in range(start, start + n)]


def wal_ids(path):
    with contextlib.closing(sqlite3.connect(path)) as c:
        return [r[0] for r in c.execute("SELECT doc_id FROM wal ORDER BY seq")]


@pytest.fixture
def small_disk(tmp_path):
    """Mounts a tmpfs of the given size and yields its path."""
    mounted = []

    def mount(size):
        where = tmp_path / ("disk%d" % len(mounted))
        where.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", str(where)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip("cannot mount a small file system here: " + done.stderr.strip())
        mounted.append(where)
        return where

    yield mount
    for where in mounted:
        subprocess.run(["umount", "-l", str(where)], check=False)


def copy_out(disk, dst):
    """The files of a memory on a full disk, copied where it can be opened."""
    dst.mkdir()
    for name in os.listdir(disk):
        shutil.copy(disk / name, dst / name)
    return dst


# ---- a disk that fills up ---------------------------------------------------

# Batches from one transaction's worth up to several, every one of them
# large enough to be encoded on the second thread.
@pytest.mark.parametrize("size, count", [("1500k", 30_000), ("6m", 150_000)])
def test_a_batch_on_a_full_disk_keeps_every_text_before_the_failing_one(small_disk, tmp_path,
                                                                         size, count):
    disk = small_disk(size)
    texts = short_texts(count)
    m = _quarnel.Memory(str(disk / "m.db"))
    with pytest.raises(RuntimeError, match="^存储错误: SQLite 错误: "):
        m.insert_batch(texts)
    stats = m.get_stats()
    failing = stats.next_doc_id - 1  # the failing text used its id
    assert 1 < failing <= count
    # Filed here: every text up to the failing one, none after it.
    assert stats.doc_count == failing
    after = {hit.doc_id for hit in m.query(texts[failing], top_k=1000)}
    assert max(after, default=0) <= failing
    del m

    # Stored: exactly the texts before the failing one, and their ids are
    # not handed out again.  The failing one is stored too when only what
    # followed its write-ahead row failed: its docs row, or the flush it
    # made due.
    copy = copy_out(disk, tmp_path / "copy")
    stored = wal_ids(str(copy / "m.db"))
    assert stored in (list(range(1, failing)), list(range(1, failing + 1)))
    again = _quarnel.Memory(str(copy / "m.db"))
    assert again.get_stats().next_doc_id == len(stored) + 1
    assert again.insert("又一条") == len(stored) + 1


def test_single_inserts_on_a_full_disk_fail_one_by_one(small_disk, tmp_path):
    disk = small_disk("1500k")
    m = _quarnel.Memory(str(disk / "m.db"))
    stored = []
    for text in short_texts(20_000):
        try:
            stored.append(m.insert(text))
        except RuntimeError as e:
            assert str(e).startswith("存储错误: SQLite 错误: ")
            break
    else:
        pytest.fail("the disk never filled")
    failing = m.get_stats().next_doc_id - 1
    del m
    copy = copy_out(disk, tmp_path / "copy")
    # The failing insert is stored too when only its docs row or its flush
    # failed.
    assert wal_ids(str(copy / "m.db")) in (stored, stored + [failing])


# ---- signals ------------------------------------------------------------------

class Alarm:
    """Raises KeyboardInterrupt from a SIGALRM handler once the call that
    runs at `delay` seconds checks for signals."""

    def __init__(self, delay):
        self.delay = delay

    @staticmethod
    def _handler(signum, frame):
        raise KeyboardInterrupt

    def __enter__(self):
        self.old = signal.signal(signal.SIGALRM, self._handler)
        self.due = time.monotonic() + self.delay
        signal.setitimer(signal.ITIMER_REAL, self.delay)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.old)
        return False


def interrupted(call, delay):
    """Runs call() under an Alarm; returns the seconds from the signal to the
    KeyboardInterrupt, which it requires."""
    with Alarm(delay) as alarm:
        try:
            call()
        except KeyboardInterrupt:
            return time.monotonic() - alarm.due
    pytest.fail("the call ended before the signal; make it longer")


def test_an_interrupted_batch_ends_at_a_committed_boundary(tmp_path):
    path = str(tmp_path / "m.db")
    m = _quarnel.Memory(path)
    texts = short_texts(1_000_000)
    late = interrupted(lambda: m.insert_batch(texts), 1.0)
    assert late < 3 * PROMPT
    stats = m.get_stats()
    kept = stats.next_doc_id - 1
    assert 0 < kept < len(texts)
    assert stats.doc_count == kept
    # The batch is not half-inserted: retrying the rest inserts each text once.
    assert m.insert_batch(texts[kept:kept + 10]) == list(range(kept + 1, kept + 11))
    del m
    assert wal_ids(path) == list(range(1, kept + 11))


def test_opening_and_flushing_answer_a_signal(tmp_path):
    # Texts of random characters give an index of many postings, whose flush
    # and replay take a tenth of a second and more.
    rng = random.Random(7)
    chars = [chr(c) for c in range(0x4E00, 0x4E00 + 3000)]
    path = str(tmp_path / "m.db")
    m = _quarnel.Memory(path)
    m.insert_batch(["".join(rng.choices(chars, k=40)) for _ in range(300_000)])
    assert interrupted(m.close, 0.01) < PROMPT
    m.close()  # the memory stays usable, and a flush runs whole
    del m
    assert interrupted(lambda: _quarnel.Memory(path), 0.02) < PROMPT
    assert _quarnel.Memory(path).get_stats().next_doc_id == 300_001


@pytest.fixture(scope="module")
def huge_text():
    return "今天北京的天气很好，我们一起去公园散步。" * 700_000  # 42 MB of UTF-8


@pytest.mark.parametrize("call", [
    lambda m, e, text: e.encode(text),
    lambda m, e, text: e.encode_detail(text),
    lambda m, e, text: e.encode_hsh32(text),
    lambda m, e, text: m.encode_detail(text),
    lambda m, e, text: m.query(text),
    lambda m, e, text: m.insert(text),
    lambda m, e, text: m.insert_batch([text[:100_000]] * 400),
], ids=["encode", "encode_detail", "encode_hsh32", "Memory.encode_detail", "query", "insert",
        "small batch"])
def test_encoding_a_huge_text_answers_a_signal(tmp_path, huge_text, call, request):
    path = str(tmp_path / "m.db")
    m = _quarnel.Memory(path)
    m.insert("第一条")
    assert interrupted(lambda: call(m, _quarnel.Encoder(), huge_text), 0.05) < PROMPT
    # Nothing is half-inserted: the memory and its file agree.  A batch keeps
    # the texts it encoded before the signal, as after any failing text.
    kept = m.get_stats().next_doc_id - 1
    assert m.get_stats().doc_count == kept
    if "batch" not in request.node.callspec.id:
        assert kept == 1
    assert m.insert("第二条") == kept + 1
    del m
    assert wal_ids(path) == list(range(1, kept + 2))


@pytest.mark.skipif(SANITIZED, reason="under the sanitizers the ranking's steps between two "
                    "questions take longer than any bound that also holds here")
def test_ranking_a_huge_query_answers_a_signal(tmp_path, huge_text):
    # The signal comes once the text is encoded, while the query ranks.
    m = _quarnel.Memory(str(tmp_path / "m.db"))
    m.insert_batch(short_texts(2000))
    started = time.monotonic()
    m.encode_detail(huge_text[:100])
    _quarnel.Encoder().encode(huge_text)
    encoding = time.monotonic() - started
    assert interrupted(lambda: m.query(huge_text), encoding * 1.2) < PROMPT
    assert len(m.query("北京")) == 5  # the memory goes on answering


def test_a_progress_line_nobody_reads_does_not_hold_the_batch(tmp_path):
    # stdout is a pipe that is never read: the progress writes block until
    # the signal, whose exception ends the call.
    script = textwrap.dedent("""
        import os, signal, sys, time
        sys.path.insert(0, sys.argv[1])
        import _quarnel
        m = _quarnel.Memory(sys.argv[2])
        texts = ["第%d条消息：今天天气很好。" % i for i in range(200000)]
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        try:
            m.insert_batch(texts, show_progress=True)
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "interrupted %d" % (m.get_stats().next_doc_id - 1)
        os.write(2, outcome.encode())
    """)
    module_dir = os.path.dirname(_quarnel.__file__)
    child = subprocess.Popen([sys.executable, "-c", script, module_dir, str(tmp_path / "m.db")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # A small pipe fills after some hundred lines.
    fcntl.fcntl(child.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
    try:
        deadline = time.monotonic() + 30
        while child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert child.poll() is not None, "the batch kept waiting for its reader"
        err = child.stderr.read().decode()
    finally:
        child.kill()
        child.wait()
    assert err.startswith("interrupted "), err
    kept = int(err.split()[1])
    assert wal_ids(str(tmp_path / "m.db")) == list(range(1, kept + 1))


# ---- messages with broken bytes ------------------------------------------------

def patch_schema(path, name, old, new):
    """Replaces bytes in the stored schema text of `name`."""
    with contextlib.closing(sqlite3.connect(path)) as c:
        sql = c.execute("SELECT sql FROM sqlite_master WHERE name = ?", (name,)).fetchone()[0]
        raw = sql.encode().replace(old, new)
        c.execute("PRAGMA writable_schema = ON")
        c.execute("UPDATE sqlite_master SET sql = CAST(? AS TEXT) WHERE name = ?", (raw, name))
        c.commit()


CUT = b"\xe4\xb8"  # the first two bytes of a three-byte character


@pytest.mark.parametrize("damage", ["schema", "trigger"])
def test_sqlite_messages_with_cut_characters_read_with_replacements(tmp_path, damage):
    path = str(tmp_path / "m.db")
    _quarnel.Memory(path).insert("一")
    if damage == "schema":
        patch_schema(path, "docs", b"CREATE TABLE", b"CREATE " + CUT + b" TABLE")
        with pytest.raises(RuntimeError, match="^存储错误: SQLite 错误: ") as caught:
            _quarnel.Memory(path)
    else:
        with contextlib.closing(sqlite3.connect(path)) as c:
            c.execute("CREATE TRIGGER refuse BEFORE INSERT ON wal BEGIN SELECT RAISE(ABORT, 'XX'); END")
            c.commit()
        patch_schema(path, "refuse", b"'XX'", b"'" + CUT + b"'")
        m = _quarnel.Memory(path)
        with pytest.raises(RuntimeError, match="^存储错误: SQLite 错误: ") as caught:
            m.insert("二")
    assert "\ufffd" in str(caught.value)
