"""Hostile arguments against Memory: every method and the constructor with
arguments of every wrong type, integers at and past each range edge,
conversion methods that raise or call back into the same memory, str
subclasses, lone surrogates, NUL characters in texts and paths, a 10 MB
text, a list of 100,000 texts and a top_k of 2**64 - 1.

Only the exception the frame's rules give may come out, a refused call
changes nothing, and the memory stays usable afterwards.
"""
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _quarnel import Memory, QueryResult
from hostile import (BOOL, TEXT, TEXT_LIST, U8, U64, CallbackError, Index, MyInt,
                     MyList, MyStr, RaisingIndex, convert_value, outcome, values)

SANITIZED = os.environ.get("QUARNEL_SANITIZED") == "1"
DOCS = ["我们在北京大学学习自然语言处理", "北京的冬天很冷", "他说：“Python 3 很好！”", ""]


class Reenter:
    """An integer whose conversion first runs `action` (a call back into the
    memory being called) and records what it raised."""

    def __init__(self, action, value=3, swallow=False):
        self.action, self.value, self.swallow = action, value, swallow
        self.raised = None

    def __index__(self):
        try:
            self.action()
        except Exception as e:
            self.raised = e
            if not self.swallow:
                raise
        return self.value


class Tracker:
    """A memory with the ids it has handed out, to check after every call."""

    def __init__(self, path):
        self.memory = Memory(str(path))
        self.ids = [self.memory.insert(t) for t in DOCS]

    def took(self, ids):
        assert ids == list(range(len(self.ids) + 1, len(self.ids) + 1 + len(ids)))
        self.ids.extend(ids)

    def check_usable(self):
        stats = self.memory.get_stats()
        assert stats.next_doc_id == len(self.ids) + 1
        assert stats.doc_count == len(self.ids)
        hits = self.memory.query(DOCS[0], top_k=50)
        assert hits and hits[0].doc_id == self.ids[0]
        assert self.memory.decode(hits[0]) == DOCS[0]


@pytest.fixture
def tracker(tmp_path):
    return Tracker(tmp_path / "m.db")


def text_list_outcome(value):
    """What converting `texts` makes of it, its elements included, and
    whether the failure names the parameter (a TypeError always does)."""
    exc = outcome(TEXT_LIST, value)
    if exc is not None:
        return exc, True
    for item in value:
        exc = outcome(TEXT, item)
        if exc is not None:
            return exc, True
    return None, False


# (method, parameters, refusal of converted values)
METHODS = [
    ("insert", [("text", TEXT)], None),
    ("insert_batch", [("texts", TEXT_LIST), ("show_progress", BOOL)], None),
    ("query", [("query", TEXT), ("top_k", U64)], None),
    ("encode_detail", [("text", TEXT)], None),
    ("get_drawer_stats", [("feat", U8)], lambda f: ValueError if f > 15 else None),
    ("scan_bucket", [("feat", U8), ("sim", U8)], lambda f, s: ValueError if f > 15 else None),
    ("decode", [("result", "QueryResult")], None),
]

VALID = {
    TEXT: st.text(st.sampled_from("我们北京大学学习冷天他说 abc\x00"), max_size=12),
    TEXT_LIST: st.lists(st.text(st.sampled_from("北京大学冷 "), max_size=6), max_size=4),
    BOOL: st.just(False),
    U8: st.integers(0, 255),
    U64: st.integers(0, 2**64 - 1),
}


@pytest.mark.parametrize("method, params, refuse", METHODS, ids=[m[0] for m in METHODS])
@settings(max_examples=150 if not SANITIZED else 40, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_any_argument_gives_its_predicted_outcome(tracker, method, params, refuse, data):
    m = tracker.memory
    drawn, expected, named = [], None, None
    for name, kind in params:
        if kind == "QueryResult":
            hits = m.query(DOCS[1], top_k=1)
            v = data.draw(st.one_of(st.just(hits[0]), values()))
            exc, names_it = (None if isinstance(v, QueryResult) else TypeError), True
        else:
            pool = VALID[kind] if data.draw(st.booleans()) else values()
            v = data.draw(pool)
            if kind == TEXT_LIST:
                exc, names_it = text_list_outcome(v)
            else:
                exc, names_it = outcome(kind, v), True
        drawn.append(v)
        if expected is None and exc is not None:
            expected, named = exc, (name if exc is TypeError and names_it else None)
    if expected is None and refuse is not None:
        expected = refuse(*[convert_value(k, v) for (_, k), v in zip(params, drawn)])

    before = m.get_stats().next_doc_id
    try:
        result = getattr(m, method)(*drawn)
        exc = None
    except Exception as e:  # compared with the prediction below
        exc = e
    if expected is None:
        assert exc is None, "%s%r raised %r" % (method, tuple(drawn), exc)
        if method == "insert":
            tracker.took([result])
        elif method == "insert_batch":
            assert len(result) == len(drawn[0])
            tracker.took(result)
        elif method == "query":
            assert len(result) <= min(convert_value(U64, drawn[1]), len(tracker.ids))
    else:
        assert type(exc) is expected, "%s%r: %r, expected %s" % (
            method, tuple(drawn), exc, expected.__name__)
        if named:
            assert str(exc).startswith("argument '%s': " % named)
        assert m.get_stats().next_doc_id == before
    tracker.check_usable()


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"precision": None}, TypeError),
        ({"precision": "LIGHT"}, ValueError),
        ({"precision": "light "}, ValueError),
        ({"precision": ""}, ValueError),
        ({"precision": "fast", "max_context": -1}, OverflowError),
        ({"precision": "\ud800"}, UnicodeEncodeError),
        ({"precision": MyStr("Hybrid")}, None),
        ({"pos_threshold": 50.0}, TypeError),
        ({"pos_threshold": 2**32}, OverflowError),
        ({"pos_threshold": 2**32 - 1, "max_context": 2**64 - 1}, None),
        ({"pos_threshold": Index(0), "max_context": MyInt(0)}, None),
        ({"max_context": 2**64}, OverflowError),
        ({"max_context": RaisingIndex()}, CallbackError),
        ({"max_context": "4096"}, TypeError),
    ],
)
def test_constructor_arguments(tmp_path, kwargs, expected):
    path = tmp_path / "m.db"
    if expected is None:
        m = Memory(str(path), **kwargs)
        assert m.insert("北京") == 1
    else:
        with pytest.raises(expected):
            Memory(str(path), **kwargs)
        assert not path.exists()  # refused before anything was created


@pytest.mark.parametrize("path", [b"m.db", None, bytearray(b"m.db"), 3, ["m.db"]])
def test_constructor_path_of_wrong_type(tmp_path, path):
    with pytest.raises(TypeError, match="^argument 'path': "):
        Memory(path)


@pytest.mark.parametrize("name", ["a\x00b.db", "\x00", "m.db\x00.tmp"])
def test_nul_in_a_path_is_refused_and_creates_nothing(tmp_path, tracker, name):
    before = set(tmp_path.iterdir())
    with pytest.raises(RuntimeError, match="^存储错误: "):
        Memory(str(tmp_path / name))
    with pytest.raises(RuntimeError, match="^存储错误: "):
        tracker.memory.snapshot(str(tmp_path / name))
    assert set(tmp_path.iterdir()) == before
    tracker.check_usable()


def test_lone_surrogate_paths_and_texts(tmp_path, tracker):
    with pytest.raises(UnicodeEncodeError):
        Memory(str(tmp_path / "a\udc80.db"))
    m = tracker.memory
    for call in (lambda: m.insert("北京\ud800"), lambda: m.query("\udfff"),
                 lambda: m.encode_detail("a\ud800"), lambda: m.snapshot("\ud800"),
                 lambda: m.insert_batch(["北京", "x\ud800"])):
        with pytest.raises(UnicodeEncodeError):
            call()
    tracker.check_usable()


@pytest.mark.parametrize(
    "texts, expected",
    [
        (["北京", 3, "大学"], TypeError),
        (["北京", None], TypeError),
        ([b"bytes"], TypeError),
        (("北京",), TypeError),
        ("北京", TypeError),
        (MyList(["北京", MyStr("大学")]), None),
        (["北\x00京", "", "\x00"], None),
    ],
)
def test_insert_batch_elements(tracker, texts, expected):
    if expected is None:
        tracker.took(tracker.memory.insert_batch(texts))
    else:
        with pytest.raises(expected) as info:
            tracker.memory.insert_batch(texts)
        assert str(info.value).startswith("argument 'texts': ")
        if isinstance(texts, list):
            bad = next(i for i, t in enumerate(texts) if not isinstance(t, str))
            assert str(info.value).startswith(f"argument 'texts': item {bad}: expected str, got ")
    tracker.check_usable()


def test_texts_with_nul_are_stored_whole(tracker):
    m = tracker.memory
    text = "北京\x00大学\x00"
    tracker.took([m.insert(text)])
    hit = [h for h in m.query("大学", top_k=100) if h.doc_id == tracker.ids[-1]]
    assert hit and m.decode(hit[0]) == text


# (call made, call made from inside its conversion, whether the inner call
# conflicts with the outer one's access)
# (outer call, call its conversion makes, whether that one is refused): a
# changing call inside any other would wait for itself; reading calls,
# queries among them, share the memory.
REENTRY = [
    ("query", "insert", True),
    ("query", "get_stats", False),
    ("query", "query", False),
    ("query", "close", True),
    ("get_drawer_stats", "insert", True),
    ("get_drawer_stats", "close", True),
    ("scan_bucket", "insert_batch", True),
    ("get_drawer_stats", "get_stats", False),
    ("scan_bucket", "scan_bucket", False),
    ("scan_bucket", "query", False),
]

INNER = {
    "insert": lambda m: m.insert("北京"),
    "insert_batch": lambda m: m.insert_batch(["北京"]),
    "get_stats": lambda m: m.get_stats(),
    "query": lambda m: m.query("北京"),
    "close": lambda m: m.close(),
    "scan_bucket": lambda m: m.scan_bucket(0, 0),
}

OUTER = {
    "query": lambda m, arg: m.query("北京", top_k=arg),
    "get_drawer_stats": lambda m, arg: m.get_drawer_stats(arg),
    "scan_bucket": lambda m, arg: m.scan_bucket(arg, 0),
}


@pytest.mark.parametrize("outer, inner, conflicts", REENTRY)
@pytest.mark.parametrize("swallow", [False, True])
def test_calling_back_into_the_memory_during_conversion(tracker, outer, inner, conflicts,
                                                        swallow):
    m = tracker.memory
    arg = Reenter(lambda: INNER[inner](m), swallow=swallow)
    if conflicts and not swallow:
        with pytest.raises(RuntimeError):
            OUTER[outer](m, arg)
        assert isinstance(arg.raised, RuntimeError)
    else:
        OUTER[outer](m, arg)  # completes normally
        if conflicts:
            assert isinstance(arg.raised, RuntimeError)
        else:
            assert arg.raised is None
    tracker.check_usable()


def test_progress_flag_whose_truth_calls_back_is_refused(tracker):
    m = tracker.memory

    class bool_:  # looks like NumPy's boolean scalar to the converter
        def __bool__(self):
            m.insert("北京")
            return True

    bool_.__module__ = "numpy"
    with pytest.raises(RuntimeError):
        m.insert_batch(["大学"], show_progress=bool_())
    tracker.check_usable()


def test_top_k_at_the_top_of_its_range(tracker):
    hits = tracker.memory.query(DOCS[0], top_k=2**64 - 1)
    assert 0 < len(hits) <= len(tracker.ids)
    assert tracker.memory.query(DOCS[0], top_k=0) == []
    with pytest.raises(OverflowError):
        tracker.memory.query(DOCS[0], top_k=2**64)
    tracker.check_usable()


def test_ten_megabyte_text(tracker):
    unit = "北京大学的学生在图书馆学习。Python!\n"
    text = unit * (10 * 2**20 // len(unit.encode()) + 1)
    m = tracker.memory
    tracker.took([m.insert(text)])
    hits = m.query(text, top_k=3)
    assert hits[0].doc_id == tracker.ids[-1]
    assert m.decode(hits[0]) == text
    assert len(m.encode_detail(text)) == len(m.encode_detail(unit)) * (len(text) // len(unit))
    tracker.check_usable()


def buffered_after(documents):
    """The inserts since the last flush of a memory grown from empty to
    `documents`: a flush is due at max(1000, ceil(documents / 16)) of them."""
    buffered = 0
    for d in range(1, documents + 1):
        buffered += 1
        if buffered >= max(1000, -(-d // 16)):
            buffered = 0
    return buffered


def test_hundred_thousand_texts_in_one_batch(tracker):
    texts = ["北京第%d号文件 学习" % i for i in range(100_000)]
    ids = tracker.memory.insert_batch(texts)
    tracker.took(ids)
    assert tracker.memory.get_stats().token_store_buffer_size == buffered_after(len(tracker.ids))
    tracker.check_usable()
