"""Several Python threads sharing one Encoder and one Memory, for a bounded
time: no crash, no deadlock, results identical to a single thread's, no
lost document and no id handed out twice.
"""
import os
import sys
import threading
import time

import pytest

from _quarnel import Encoder

SANITIZED = os.environ.get("QUARNEL_SANITIZED") == "1"
RUN_SECONDS = 1.5 if SANITIZED else 3.0
THREADS = 6
TEXTS = [
    "我们在北京大学学习自然语言处理。",
    "他说：“Python 3 和 C++20 都很好！”",
    "小明硕士毕业于中国科学院计算所，后在日本京都大学深造",
    "长江大桥上的汽车很多，人们都在看风景。",
    "",
    "a\x00b 中文\r\n",
]


@pytest.fixture(autouse=True)
def frequent_thread_switches():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def run_threads(workers, seconds=RUN_SECONDS):
    """Runs each worker(stop_at) in its own thread; re-raises the first failure
    and fails on a thread still alive well after the deadline (a deadlock)."""
    errors = []
    stop_at = time.monotonic() + seconds

    def guarded(fn):
        try:
            fn(stop_at)
        except BaseException as e:  # reported to the test's thread below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=seconds + 60)
        assert not t.is_alive(), "a thread did not finish: deadlock"
    if errors:
        raise errors[0]


def snapshot_encoding(enc, text):
    return (
        [c.raw for c in enc.encode(text)],
        [(w, t, c.raw) for w, t, c in enc.encode_detail(text)],
        [c.raw for c in enc.encode_hsh32(text)],
    )


def test_threads_sharing_one_encoder_see_single_thread_results():
    enc = Encoder()
    # encode() fixes a word's code the first time it meets it; warming the
    # cache in one thread makes every later result independent of timing.
    expected = {t: snapshot_encoding(enc, t) for t in TEXTS}
    word = enc.encode_word_hsh32("北京", "ns").raw

    def worker(index):
        def run(stop_at):
            i = index
            while time.monotonic() < stop_at:
                t = TEXTS[i % len(TEXTS)]
                assert snapshot_encoding(enc, t) == expected[t]
                assert enc.encode_word_hsh32("北京", "ns").raw == word
                i += 1
        return run

    run_threads([worker(i) for i in range(THREADS)])


def test_threads_with_their_own_encoders_agree():
    reference = Encoder()
    expected = {t: snapshot_encoding(reference, t)[1:] for t in TEXTS}

    def run(stop_at):
        while time.monotonic() < stop_at:
            enc = Encoder()
            for t in TEXTS:
                assert snapshot_encoding(enc, t)[1:] == expected[t]

    run_threads([run] * THREADS)


def test_threads_sharing_one_memory_lose_no_document(tmp_path):
    from _quarnel import Memory

    path = tmp_path / "m.db"
    m = Memory(str(path))
    enc = Encoder()
    taken = []  # ids returned, from every thread
    lock = threading.Lock()

    def inserter(index):
        def run(stop_at):
            n = 0
            while time.monotonic() < stop_at:
                if n % 3 == 0:
                    ids = m.insert_batch(["线程%d的第%d批 北京" % (index, n), "大学%d" % n])
                else:
                    ids = [m.insert("线程%d的第%d篇 学习自然语言" % (index, n))]
                with lock:
                    taken.extend(ids)
                n += 1
        return run

    def reader(stop_at):
        while time.monotonic() < stop_at:
            stats = m.get_stats()
            assert stats.next_doc_id >= stats.doc_count + 1
            for hit in m.query("北京 学习", top_k=10):
                text = m.decode(hit)
                assert text is None or isinstance(text, str)
            m.scan_bucket(0, 0)
            m.get_drawer_stats(1)
            m.encode_detail("我们在北京")
            enc.encode("我们在北京")

    def closer(stop_at):
        while time.monotonic() < stop_at:
            m.close()
            time.sleep(0.01)

    run_threads([inserter(0), inserter(1), inserter(2), reader, reader, closer])

    assert len(taken) == len(set(taken)), "an id was handed out twice"
    assert sorted(taken) == list(range(1, len(taken) + 1))
    stats = m.get_stats()
    assert stats.doc_count == len(taken)
    assert stats.next_doc_id == len(taken) + 1
    del m
    reopened = Memory(str(path))
    assert reopened.get_stats().next_doc_id == len(taken) + 1


def test_conversions_that_let_other_threads_in_meet_only_borrow_errors(tmp_path):
    """Python code run by an argument's conversion may hand the interpreter to
    another thread while the memory is borrowed: the other thread's call is
    refused with RuntimeError, and no id is lost or doubled."""
    from _quarnel import Memory

    class SlowIndex:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            for _ in range(200):  # long enough for a thread switch
                pass
            return self.value

    m = Memory(str(tmp_path / "m.db"))
    taken = []
    refused = []
    lock = threading.Lock()

    def attempt(call):
        try:
            return call()
        except RuntimeError as e:
            assert "borrow" in str(e)
            with lock:
                refused.append(e)
            return None

    def inserter(stop_at):
        while time.monotonic() < stop_at:
            got = attempt(lambda: m.insert("北京大学学习"))
            if got is not None:
                with lock:
                    taken.append(got)

    def querier(stop_at):
        while time.monotonic() < stop_at:
            attempt(lambda: m.query("北京", top_k=SlowIndex(3)))
            attempt(lambda: m.get_drawer_stats(SlowIndex(0)))
            attempt(lambda: m.scan_bucket(SlowIndex(0), SlowIndex(1)))

    run_threads([inserter, inserter, querier, querier])
    assert refused, "no conflict was provoked"
    assert sorted(taken) == list(range(1, len(taken) + 1))
    assert m.get_stats().next_doc_id == len(taken) + 1
