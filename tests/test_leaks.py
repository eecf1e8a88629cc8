"""Long use: a hundred thousand calls of every method keep resident memory
flat, on success and on every error path, and reference counts stay exact:
returned objects are owned by the caller alone, arguments and class objects
get back every reference a call took.
"""
import gc
import itertools
import os
import sys

import pytest

import _quarnel
from _quarnel import Encoder, HSHCode, HSHCode32

SANITIZED = os.environ.get("QUARNEL_SANITIZED") == "1"
ENCODER = Encoder()
COUNTER = itertools.count()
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
    # Every call brings three words never seen before: whatever the module
    # keeps of recent results must stay bounded.
    "encode_detail of new words": lambda: ENCODER.encode_detail(
        "{0} {0}a {0}b".format(next(COUNTER))),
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


def is_word_triple(obj):
    return isinstance(obj, tuple) and len(obj) == 3 and isinstance(obj[2], HSHCode)


def assert_items_owned_by_container(container):
    # Read by index so that no variable holds an item: the container's
    # reference and getrefcount's argument are the only two.
    # The module keeps some results for reuse: the tags of (word, tag, code)
    # triples for the life of the process, whole recent triples (their words
    # with them) and the HSHCodes of recent codes in bounded caches.  A kept
    # triple has one reference from the cache and stands in the result once
    # for every time its word occurs; a kept code is also held by the kept
    # triples that hold it, so for codes only a missing reference shows here
    # (test_repeated_results_take_no_lasting_reference catches extra ones).
    kept = (0, 1) if is_word_triple(container) else ()
    for i in range(len(container)):
        if shared_by_the_interpreter(container[i]) or i in kept:
            continue
        # Counted outside the assert, whose rewriting would hold the item.
        count = sys.getrefcount(container[i])
        uses = sum(1 for j in range(len(container)) if container[j] is container[i])
        if is_word_triple(container[i]):
            assert count - uses in (1, 2), (container, i, count, uses)
        elif isinstance(container[i], HSHCode):
            assert count - uses >= 1, (container, i, count, uses)
        else:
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


@pytest.mark.parametrize("owner", ["Encoder", "Memory"])
def test_repeated_results_take_no_lasting_reference(owner, tmp_path):
    # Repeating a text serves its (word, tag, code) triples again; the
    # references handed out must all come back when the results are dropped.
    from _quarnel import Memory

    owner = ENCODER if owner == "Encoder" else Memory(str(tmp_path / "m.db"))
    encode_detail = owner.encode_detail
    held = encode_detail(TEXT)
    gc.collect()
    before = [(sys.getrefcount(t), sys.getrefcount(t[0]), sys.getrefcount(t[1]),
               sys.getrefcount(t[2])) for t in held]
    for _ in range(1000):
        encode_detail(TEXT)
    gc.collect()
    after = [(sys.getrefcount(t), sys.getrefcount(t[0]), sys.getrefcount(t[1]),
              sys.getrefcount(t[2])) for t in held]
    assert after == before


def test_repeated_codes_take_no_lasting_reference():
    # encode() serves the HSHCodes of recent codes again, likewise.
    held = ENCODER.encode(TEXT)
    gc.collect()
    before = [sys.getrefcount(c) for c in held]
    for _ in range(1000):
        ENCODER.encode(TEXT)
    gc.collect()
    assert [sys.getrefcount(c) for c in held] == before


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
    make()  # what the module keeps of recent results is kept from here on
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


# --- Memory ---------------------------------------------------------------

@pytest.fixture
def fast_dir(tmp_path):
    """A directory on a memory file system where there is one: the loops
    below commit thousands of times."""
    import tempfile

    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        with tempfile.TemporaryDirectory(dir="/dev/shm") as d:
            yield d
    else:
        yield str(tmp_path)


def open_files():
    return len(os.listdir("/proc/self/fd"))


MEMORY_CASES = {
    "insert_batch refused element": lambda m, r, d: swallow(m.insert_batch, ["北京", 1]),
    "insert refused type": lambda m, r, d: swallow(m.insert, b"x"),
    "insert refused surrogate": lambda m, r, d: swallow(m.insert, "\ud800"),
    "query": lambda m, r, d: m.query("北京大学", top_k=5),
    "query top_k overflow": lambda m, r, d: swallow(m.query, "北京", top_k=-1),
    "decode": lambda m, r, d: m.decode(r),
    "decode wrong type": lambda m, r, d: swallow(m.decode, 3),
    "result attributes": lambda m, r, d: (r.hsh, r.doc_id, r.position, r.match_level, r.score,
                                          r.text, repr(r)),
    "get_stats": lambda m, r, d: (lambda s: (s.doc_count, s.next_doc_id, s.precision,
                                             s.working_memory_used))(m.get_stats()),
    "get_drawer_stats": lambda m, r, d: m.get_drawer_stats(0).keys,
    "get_drawer_stats refused": lambda m, r, d: swallow(m.get_drawer_stats, 16),
    "scan_bucket": lambda m, r, d: m.scan_bucket(0, 0),
    "encode_detail": lambda m, r, d: m.encode_detail(TEXT),
    "snapshot refused": lambda m, r, d: swallow(m.snapshot, os.path.join(d, "m.db")),
    "close": lambda m, r, d: m.close(),
    "borrow conflict": lambda m, r, d: swallow(m.query, "北京", top_k=Reenter(m)),
}


class Reenter:
    def __init__(self, memory):
        self.memory = memory

    def __index__(self):
        self.memory.insert("北京")  # refused: query holds the memory exclusively
        return 1


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
@pytest.mark.parametrize("name", list(MEMORY_CASES))
def test_memory_methods_keep_resident_memory_flat(fast_dir, name):
    from _quarnel import Memory

    m = Memory(os.path.join(fast_dir, "m.db"))
    m.insert_batch(["北京大学第%d号文件 学习自然语言" % i for i in range(30)])
    result = m.query("北京大学", top_k=1)[0]
    call = MEMORY_CASES[name]
    for _ in range(CALLS // 10):
        call(m, result, fast_dir)
    gc.collect()
    before = resident_bytes()
    for _ in range(CALLS):
        call(m, result, fast_dir)
    gc.collect()
    growth = resident_bytes() - before
    assert growth < ALLOWED_GROWTH, "%s grew %d bytes over %d calls" % (name, growth, CALLS)
    assert m.get_stats().next_doc_id == 31


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_inserts_grow_by_what_they_store(fast_dir):
    from _quarnel import Memory

    m = Memory(os.path.join(fast_dir, "m.db"))
    text = "北京大学学习"  # 18 bytes, a handful of codes
    for _ in range(CALLS // 10):
        m.insert(text)
    gc.collect()
    before = resident_bytes()
    for _ in range(CALLS):
        m.insert(text)
    gc.collect()
    per_insert = (resident_bytes() - before) / CALLS
    # The text, its id's entry in the text map and a few posting positions.
    assert per_insert < 300, per_insert


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_opening_and_dropping_memories_releases_files_and_memory(fast_dir):
    from _quarnel import Memory

    path = os.path.join(fast_dir, "m.db")
    Memory(path).insert_batch(["北京大学第%d号文件" % i for i in range(100)])
    for _ in range(200):
        Memory(path)
    gc.collect()
    files, before = open_files(), resident_bytes()
    for _ in range(2000):
        m = Memory(path)
        m.get_stats()
        del m
        swallow(Memory, os.path.join(fast_dir, "missing", "m.db"))
    gc.collect()
    assert open_files() == files
    assert resident_bytes() - before < ALLOWED_GROWTH


def test_memory_results_are_owned_by_the_caller_alone(tmp_path):
    from _quarnel import Memory, MemoryStats

    m = Memory(str(tmp_path / "m.db"))
    m.insert_batch(["北京大学学习", "北京的冬天"])
    for make in (lambda: m.query("北京", top_k=5), lambda: m.insert_batch(["大学", "学习"]),
                 lambda: m.encode_detail(TEXT), m.get_stats, lambda: m.get_drawer_stats(0),
                 lambda: m.get_drawer_stats(0).keys, lambda: m.scan_bucket(0, 0),
                 lambda: m.decode(m.query("北京")[0])):
        result = make()
        count = sys.getrefcount(result)
        assert count == 2, make
        if isinstance(result, (list, tuple)):
            assert_items_owned_by_container(result)

    gc.collect()
    before = sys.getrefcount(MemoryStats), sys.getrefcount(Memory)
    for _ in range(1000):
        m.get_stats()
        m.query("北京")
    gc.collect()
    assert (sys.getrefcount(MemoryStats), sys.getrefcount(Memory)) == before
