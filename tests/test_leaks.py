"""Long use: a hundred thousand calls of every method keep resident memory
flat, on success and on every error path, and reference counts stay exact:
returned objects are owned by the caller alone, arguments and class objects
get back every reference a call took.
"""
import gc
import os
import sys

import pytest

import _quarnel
from _quarnel import Encoder, HSHCode, HSHCode32

SANITIZED = os.environ.get("QUARNEL_SANITIZED") == "1"
ENCODER = Encoder()
TEXT = "我们在北京大学学习自然语言处理，Python 3 很好。"
PAGE = os.sysconf("SC_PAGE_SIZE")
CALLS = 100_000
# Growth allowed over CALLS calls after warm-up: allocator slack, never a
# per-call leak (even 40 bytes per call would exceed it).
ALLOWED_GROWTH = 2 * 2**20


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def swallow(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception:
        pass


CASES = {
    "HSHCode": lambda: HSHCode(3, 0x12, 5),
    "HSHCode refused": lambda: swallow(HSHCode, 16, 0, 0),
    "HSHCode overflow": lambda: swallow(HSHCode, 2**70, 0, 0),
    "HSHCode attributes and repr": lambda: (lambda c: (c.feat, c.sim, c.abs, c.raw, repr(c)))(
        HSHCode(1, 2, 3)),
    "HSHCode32": lambda: repr(HSHCode32(15, 0xFFFFF, 0xFF)).__len__(),
    "HSHCode32 refused": lambda: swallow(HSHCode32, 0, 2**20, 0),
    "Encoder()": Encoder,
    "Encoder() with an argument": lambda: swallow(Encoder, 1),
    "encode": lambda: ENCODER.encode(TEXT),
    "encode_detail": lambda: ENCODER.encode_detail(TEXT),
    "encode_hsh32": lambda: ENCODER.encode_hsh32(TEXT),
    "encode_word_hsh32": lambda: ENCODER.encode_word_hsh32("北京", "ns"),
    "encode of bytes": lambda: swallow(ENCODER.encode, b"x"),
    "encode of a surrogate": lambda: swallow(ENCODER.encode, "a\ud800"),
    "unknown keyword": lambda: swallow(ENCODER.encode, text="x", other=1),
    "hsh32_is_antonym": lambda: _quarnel.hsh32_is_antonym(0x12345, 0xEDCBA, tolerance=3),
    "hsh32_direction_score": lambda: _quarnel.hsh32_direction_score(1, 2),
    "hsh32_position_score": lambda: _quarnel.hsh32_position_score(1, 200),
    "hsh32_frequency_score": lambda: _quarnel.hsh32_frequency_score(3.5),
    "hsh32_compute_score": lambda: _quarnel.hsh32_compute_score(1, 2, 3, 4, 5.0),
    "hsh32_compute_score bad float": lambda: swallow(_quarnel.hsh32_compute_score, 1, 2, 3, 4, "x"),
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
@pytest.mark.parametrize("name", list(CASES))
def test_resident_memory_stays_flat(name):
    call = CASES[name]
    for _ in range(CALLS // 10):
        call()
    gc.collect()
    before = resident_bytes()
    for _ in range(CALLS):
        call()
    gc.collect()
    growth = resident_bytes() - before
    assert growth < ALLOWED_GROWTH, "%s grew %d bytes over %d calls" % (name, growth, CALLS)


RESULTS = [
    ("HSHCode", lambda: HSHCode(1, 2, 3)),
    ("HSHCode32", lambda: HSHCode32(1, 2, 3)),
    ("Encoder", Encoder),
    ("encode", lambda: ENCODER.encode(TEXT)),
    ("encode_detail", lambda: ENCODER.encode_detail(TEXT)),
    ("encode_hsh32", lambda: ENCODER.encode_hsh32(TEXT)),
    ("encode_word_hsh32", lambda: ENCODER.encode_word_hsh32("北京", "ns")),
    ("repr", lambda: repr(HSHCode(1, 2, 3))),
    ("hsh32_compute_score", lambda: _quarnel.hsh32_compute_score(1, 2, 3, 4, 5.0)),
    ("hsh32_direction_score", lambda: _quarnel.hsh32_direction_score(1, 2)),
]


def shared_by_the_interpreter(obj):
    # Small ints, bools and one-character strings are cached singletons.
    return isinstance(obj, (int, bool)) or (isinstance(obj, str) and len(obj) <= 1)


def assert_items_owned_by_container(container):
    # Read by index so that no variable holds an item: the container's
    # reference and getrefcount's argument are the only two.
    for i in range(len(container)):
        if shared_by_the_interpreter(container[i]):
            continue
        # Counted outside the assert, whose rewriting would hold the item.
        count = sys.getrefcount(container[i])
        assert count == 2, (container, i)
        if isinstance(container[i], (list, tuple)):
            assert_items_owned_by_container(container[i])


@pytest.mark.parametrize("name, make", RESULTS, ids=[n for n, _ in RESULTS])
def test_results_are_owned_by_the_caller_alone(name, make):
    result = make()
    # The variable and getrefcount's argument.
    count = sys.getrefcount(result)
    assert count == 2
    if isinstance(result, (list, tuple)):
        assert_items_owned_by_container(result)


@pytest.mark.parametrize(
    "cls, make",
    [
        (HSHCode, lambda: HSHCode(1, 2, 3)),
        (HSHCode32, lambda: HSHCode32(1, 2, 3)),
        (Encoder, Encoder),
        (HSHCode, lambda: ENCODER.encode(TEXT)),
        (HSHCode32, lambda: ENCODER.encode_hsh32(TEXT)),
    ],
)
def test_instances_return_their_class_reference(cls, make):
    gc.collect()
    before = sys.getrefcount(cls)
    for _ in range(1000):
        make()
    gc.collect()
    assert sys.getrefcount(cls) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda a: ENCODER.encode(a),
        lambda a: ENCODER.encode(text=a),
        lambda a: ENCODER.encode_detail(a),
        lambda a: ENCODER.encode_word_hsh32(a, a),
        lambda a: swallow(ENCODER.encode, a, a),          # binding fault
        lambda a: swallow(HSHCode, 1, 2, a),              # conversion fault
        lambda a: swallow(_quarnel.hsh32_frequency_score, a),
    ],
)
def test_arguments_get_back_every_reference(call):
    arg = "北京" + "大学" * 3  # a fresh string object, not interned
    before = sys.getrefcount(arg)
    for _ in range(1000):
        call(arg)
    assert sys.getrefcount(arg) == before
