"""Several Python threads sharing one Encoder and one Memory, for a bounded
time: no crash, no deadlock, results identical to a single thread's, no
lost document and no id handed out twice.
"""
import contextlib
import functools
import os
import sqlite3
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


def test_conversions_that_let_other_threads_in_wait_for_the_memory(tmp_path):
    """Python code run by an argument's conversion may hand the interpreter to
    another thread while the memory is borrowed: the other thread's call
    waits for it, and no id is lost or doubled."""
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
    lock = threading.Lock()

    def inserter(stop_at):
        while time.monotonic() < stop_at:
            got = m.insert("北京大学学习")
            with lock:
                taken.append(got)

    def querier(stop_at):
        while time.monotonic() < stop_at:
            m.query("北京", top_k=SlowIndex(3))
            m.get_drawer_stats(SlowIndex(0))
            m.scan_bucket(SlowIndex(0), SlowIndex(1))

    run_threads([inserter, inserter, querier, querier])
    assert sorted(taken) == list(range(1, len(taken) + 1))
    assert m.get_stats().next_doc_id == len(taken) + 1


def batch_texts(n):
    return ["第%d篇：北京大学的研究生在研究生命的起源，长江大桥上的汽车很多" % i for i in range(n)]


def test_a_long_batch_lets_other_threads_run_and_query(tmp_path):
    """While one thread inserts a large batch, a pure-Python thread keeps
    running, and queries from other threads are answered between its
    transactions."""
    from _quarnel import Memory

    m = Memory(str(tmp_path / "m.db"))
    texts = batch_texts(40_000 if not SANITIZED else 8_000)
    done = threading.Event()
    ticks = [0]
    answered = []  # (largest id a query found, next id after it)

    def ticker():
        while not done.is_set():
            ticks[0] += 1

    def querier():
        while not done.is_set():
            hits = m.query("北京大学的研究生", top_k=5)
            answered.append((max((h.doc_id for h in hits), default=0), m.get_stats().next_doc_id))

    threads = [threading.Thread(target=ticker)] + [threading.Thread(target=querier) for _ in range(2)]
    for t in threads:
        t.start()
    started = time.monotonic()
    try:
        ids = m.insert_batch(texts)
    finally:
        took = time.monotonic() - started
        done.set()
        for t in threads:
            t.join(timeout=60)
    assert ids == list(range(1, len(texts) + 1))
    assert ticks[0] > 1000, "the Python thread did not run during the batch"
    assert len(answered) >= 3, "queries waited for the whole batch (%d in %.1f s)" % (len(answered), took)
    for largest, after in answered:
        assert largest < after  # only documents stored
    # The memory is whole afterwards.
    assert m.get_stats().doc_count == len(texts)
    assert len(m.query("北京大学的研究生", top_k=5)) == 5


def test_queries_on_several_threads_give_one_thread_answers(tmp_path):
    from _quarnel import Memory

    m = Memory(str(tmp_path / "m.db"))
    m.insert_batch(batch_texts(3000) + TEXTS * 50)
    questions = ["北京大学", "研究生命", "汽车很多", "自然语言处理", "风景", "Python 3"]
    want = {q: [(h.doc_id, h.score, h.text) for h in m.query(q, top_k=20)] for q in questions}

    def asker(index):
        def run(stop_at):
            i = index
            while time.monotonic() < stop_at:
                q = questions[i % len(questions)]
                assert [(h.doc_id, h.score, h.text) for h in m.query(q, top_k=20)] == want[q]
                i += 1
        return run

    run_threads([asker(i) for i in range(4)], seconds=RUN_SECONDS / 2)


def test_a_memory_dropped_while_threads_wait_for_it(tmp_path):
    from _quarnel import Memory

    m = Memory(str(tmp_path / "m.db"))
    texts = batch_texts(20_000 if not SANITIZED else 5_000)
    results = []

    def use(call):
        results.append(call())

    # Each thread's call holds a bound method (and so the memory), taken
    # before the name goes: a lambda reading `m` would race with the del below.
    batch = threading.Thread(target=use, args=(functools.partial(m.insert_batch, texts),))
    waiting = [threading.Thread(target=use, args=(call,)) for call in
               (lambda query=m.query: len(query("北京")), functools.partial(m.insert, "后来的"), m.close)]
    batch.start()
    for t in waiting:
        t.start()
    del m  # the threads' calls hold the memory until they return
    for t in [batch] + waiting:
        t.join(timeout=120)
        assert not t.is_alive()
    assert len(results) == 4


def test_a_main_thread_waiting_for_the_memory_answers_a_signal(tmp_path):
    import signal

    from _quarnel import Memory

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    m = Memory(str(tmp_path / "m.db"))
    texts = batch_texts(60_000)

    class Stop(Exception):
        pass

    def on_alarm(signum, frame):
        raise Stop()

    batch = threading.Thread(target=lambda: m.insert_batch(texts))
    old = signal.signal(signal.SIGALRM, on_alarm)
    try:
        batch.start()
        time.sleep(0.05)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        started = time.monotonic()
        with pytest.raises(Stop):
            while batch.is_alive():
                m.insert("等着")  # waits for the batch to end
        assert time.monotonic() - started < 5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        batch.join(timeout=120)


def test_snapshots_from_threads_during_a_batch(tmp_path):
    """Snapshots asked for by two threads while a batch runs take the
    connection in turn (between transactions, or once a flush has written
    its rows); each copy opens as a memory holding a prefix of the batch."""
    from _quarnel import Memory

    m = Memory(str(tmp_path / "m.db"))
    texts = batch_texts(40_000 if not SANITIZED else 8_000)
    done = threading.Event()
    copies = []
    lock = threading.Lock()

    def snapshotter(k):
        n = 0
        while not done.is_set() and n < 6:
            dst = tmp_path / ("copy-%d-%d.db" % (k, n))
            m.snapshot(str(dst))
            with lock:
                copies.append(dst)
            n += 1

    threads = [threading.Thread(target=snapshotter, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    try:
        ids = m.insert_batch(texts)
    finally:
        done.set()
        for t in threads:
            t.join(timeout=120)
    assert ids == list(range(1, len(texts) + 1))
    assert copies
    for dst in copies:
        with contextlib.closing(sqlite3.connect(str(dst))) as c:
            held = [r[0] for r in c.execute("SELECT doc_id FROM wal ORDER BY seq")]
        assert held == list(range(1, len(held) + 1))
        assert Memory(str(dst)).get_stats().next_doc_id == len(held) + 1
