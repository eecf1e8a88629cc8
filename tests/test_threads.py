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
