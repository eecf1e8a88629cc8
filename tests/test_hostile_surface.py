"""Hostile arguments against every constructor, method and function that
needs no database: wrong types, integers at and past each range edge,
conversion methods that raise, str subclasses, lone surrogates, NUL
characters and very large texts.

Only the exception the frame's rules give may come out, and every object
stays usable afterwards.
"""
import os
from dataclasses import dataclass, field
from typing import Callable

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quarnel
from _quarnel import Encoder, HSHCode, HSHCode32
from hostile import (FLOAT, OPT_U32, TEXT, U8, U32, CallbackError, Index, MyInt, MyStr,
                     RaisingIndex, convert_value, outcome, values)

SANITIZED = os.environ.get("QUARNEL_SANITIZED") == "1"
ENCODER = Encoder()
SAMPLE = "我们在北京大学学习自然语言处理"
BASELINE = [c.raw for c in Encoder().encode(SAMPLE)]


@dataclass
class Call:
    name: str
    target: Callable
    params: list
    # The refusal of the core for converted values, or None.
    refuse: Callable = lambda *v: None
    # A check of the result against the converted values.
    check: Callable = lambda result, *v: True
    extra: dict = field(default_factory=dict)


def _code_fields(r, *v):
    return (r.feat, r.sim, r.abs) == v


SURFACE = [
    Call("HSHCode", HSHCode, [("feat", U8), ("sim", U8), ("abs", U8)],
         refuse=lambda f, s, a: ValueError if f > 15 else None, check=_code_fields),
    Call("HSHCode32", HSHCode32, [("feat", U8), ("sim", U32), ("abs", U8)],
         refuse=lambda f, s, a: ValueError if f > 15 or s > 0xFFFFF else None,
         check=_code_fields),
    Call("Encoder.encode", ENCODER.encode, [("text", TEXT)],
         check=lambda r, t: all(isinstance(c, HSHCode) for c in r)),
    Call("Encoder.encode_detail", ENCODER.encode_detail, [("text", TEXT)],
         check=lambda r, t: "".join(w for w, _, _ in r) == t),
    Call("Encoder.encode_hsh32", ENCODER.encode_hsh32, [("text", TEXT)],
         check=lambda r, t: len(r) == len(ENCODER.encode_detail(t))),
    Call("Encoder.encode_word_hsh32", ENCODER.encode_word_hsh32, [("word", TEXT), ("pos", TEXT)],
         check=lambda r, w, p: isinstance(r, HSHCode32)),
    Call("hsh32_is_antonym", _quarnel.hsh32_is_antonym,
         [("sim_a", U32), ("sim_b", U32), ("tolerance", OPT_U32)],
         check=lambda r, *v: r is True or r is False),
    Call("hsh32_direction_score", _quarnel.hsh32_direction_score, [("sim_q", U32), ("sim_d", U32)],
         check=lambda r, *v: isinstance(r, float)),
    Call("hsh32_position_score", _quarnel.hsh32_position_score, [("abs_q", U8), ("abs_d", U8)],
         check=lambda r, *v: isinstance(r, float) and 0.0 <= r <= 1.0),
    Call("hsh32_frequency_score", _quarnel.hsh32_frequency_score, [("freq", FLOAT)],
         check=lambda r, f: isinstance(r, float)),
    Call("hsh32_compute_score", _quarnel.hsh32_compute_score,
         [("sim_q", U32), ("sim_d", U32), ("abs_q", U8), ("abs_d", U8), ("freq_d", FLOAT)],
         check=lambda r, *v: isinstance(r, tuple) and len(r) == 2 and isinstance(r[0], float)),
]

VALID = {
    U8: st.integers(0, 255),
    U32: st.integers(0, 2**32 - 1),
    FLOAT: st.floats(),
    TEXT: st.text(max_size=30),
    OPT_U32: st.none() | st.integers(0, 2**32 - 1),
}


def call_with(data, call, draw_value):
    """Draws one argument per parameter, passed by position or keyword, calls
    the target and returns (args, exception or None, result)."""
    args, kwargs, drawn = [], {}, []
    by_keyword = False
    for name, kind in call.params:
        v = draw_value(kind)
        drawn.append(v)
        by_keyword = by_keyword or data.draw(st.booleans())
        if by_keyword:
            kwargs[name] = v
        else:
            args.append(v)
    try:
        return drawn, None, call.target(*args, **kwargs)
    except Exception as e:  # compared with the prediction by the caller
        return drawn, e, None


def predicted(call, drawn):
    """The exception class, and the parameter a TypeError must name."""
    for (name, kind), v in zip(call.params, drawn):
        exc = outcome(kind, v)
        if exc is not None:
            return exc, name
    converted = [convert_value(kind, v) for (_, kind), v in zip(call.params, drawn)]
    return call.refuse(*converted), None


@pytest.mark.parametrize("call", SURFACE, ids=lambda c: c.name)
@settings(max_examples=300 if not SANITIZED else 60, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_any_argument_gives_its_predicted_outcome(call, data):
    mix = st.sampled_from(["valid", "hostile"])

    def draw_value(kind):
        pool = VALID[kind] if data.draw(mix) == "valid" else values()
        return data.draw(pool)

    drawn, exc, result = call_with(data, call, draw_value)
    expected, name = predicted(call, drawn)
    if expected is None:
        assert exc is None, "%s%r raised %r" % (call.name, tuple(drawn), exc)
        converted = [convert_value(kind, v) for (_, kind), v in zip(call.params, drawn)]
        assert call.check(result, *converted)
    else:
        assert type(exc) is expected, "%s%r: %r, expected %s" % (
            call.name, tuple(drawn), exc, expected.__name__)
        if expected is TypeError and name is not None:
            assert str(exc).startswith("argument '%s': " % name)
    assert [c.raw for c in ENCODER.encode(SAMPLE)] == BASELINE


@pytest.mark.parametrize("call", SURFACE, ids=lambda c: c.name)
def test_binding_faults_raise_type_error(call):
    names = [n for n, _ in call.params]
    valid = {U8: 1, U32: 1, FLOAT: 1.0, TEXT: "词", OPT_U32: None}
    good = [valid[k] for _, k in call.params]
    faults = [
        (good + [1], {}),                                  # one positional too many
        (good, {"unknown": 1}),                            # unknown keyword
    ]
    if names:
        faults.append((good, {names[0]: good[0]}))         # given twice
        faults.append((good[:-1] if len(good) > 1 else [], {}))  # last one missing
    for args, kwargs in faults:
        if call.name == "hsh32_is_antonym" and len(args) == 2 and not kwargs:
            continue  # tolerance has a default: two arguments are a valid call
        with pytest.raises(TypeError):
            call.target(*args, **kwargs)
    call.target(*good)


# Argument conversion edge cases worth naming one by one.
@pytest.mark.parametrize(
    "target, args, expected",
    [
        (HSHCode, (Index(15), MyInt(255), True), (15, 255, 1)),
        (HSHCode32, (15, Index(0xFFFFF), 0), (15, 0xFFFFF, 0)),
        (HSHCode, (2**64, 0, 0), OverflowError),
        (HSHCode, (-1, 0, 0), OverflowError),
        (HSHCode, (0, 256, 0), OverflowError),
        (HSHCode32, (0, 2**32, 0), OverflowError),
        (HSHCode32, (0, 2**32 - 1, 0), ValueError),
        (HSHCode, (1.0, 0, 0), TypeError),
        (HSHCode, (RaisingIndex(), 0, 0), CallbackError),
        (_quarnel.hsh32_frequency_score, (10**400,), OverflowError),
        (_quarnel.hsh32_frequency_score, ("1.5",), TypeError),
        (_quarnel.hsh32_is_antonym, (1, 2, -1), OverflowError),
    ],
)
def test_conversion_cases(target, args, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            target(*args)
    else:
        r = target(*args)
        assert (r.feat, r.sim, r.abs) == expected


def test_conversion_error_from_callback_passes_through_after_earlier_arguments():
    # The first argument converted, the second's own failure ends the call.
    with pytest.raises(CallbackError):
        _quarnel.hsh32_compute_score(1, 2, 3, 4, RaisingIndex())
    with pytest.raises(TypeError, match="^argument 'freq_d': "):
        _quarnel.hsh32_compute_score(1, 2, 3, 4, "x")


@pytest.mark.parametrize(
    "text",
    [
        "a\x00b",
        "\x00",
        "中\x00文\x00",
        MyStr("我们在北京"),
        "\U0001F600\U00010000\uFFFF",
        "\r\n\r\n",
        "",
    ],
)
def test_texts_with_nul_and_subclasses_are_encoded_whole(text):
    detail = ENCODER.encode_detail(text)
    assert "".join(w for w, _, _ in detail) == text
    assert len(ENCODER.encode(text)) == len(detail) == len(ENCODER.encode_hsh32(text))


@pytest.mark.parametrize("text", ["\ud800", "中文\udfff", "a\udc80b"])
@pytest.mark.parametrize("method", ["encode", "encode_detail", "encode_hsh32"])
def test_lone_surrogates_raise_unicode_encode_error(method, text):
    with pytest.raises(UnicodeEncodeError):
        getattr(ENCODER, method)(text)
    with pytest.raises(UnicodeEncodeError):
        ENCODER.encode_word_hsh32("词", text)
    assert [c.raw for c in ENCODER.encode(SAMPLE)] == BASELINE


def test_ten_megabyte_text():
    unit = "我们在北京大学学习自然语言处理。Python 3 and C++20!\n"
    text = unit * (10 * 2**20 // len(unit.encode()) + 1)
    assert len(text.encode()) >= 10 * 2**20
    codes = ENCODER.encode(text)
    per_unit = len(ENCODER.encode(unit))
    assert len(codes) == per_unit * (len(text) // len(unit))
    assert [c.raw for c in codes[:per_unit]] == [c.raw for c in codes[-per_unit:]]


@pytest.mark.parametrize(
    "cls, method, args",
    [
        (Encoder, "encode", (HSHCode(1, 2, 3), "北京")),
        (Encoder, "encode_hsh32", ("text", "北京")),
        (_quarnel.Memory, "get_stats", (ENCODER,)),
        (_quarnel.Memory, "insert", (None, "北京")),
        (_quarnel.Memory, "close", (HSHCode32(1, 2, 3),)),
    ],
)
def test_methods_called_on_a_receiver_of_another_class(cls, method, args):
    with pytest.raises(TypeError):
        getattr(cls, method)(*args)


@pytest.mark.parametrize(
    "cls, attribute, receiver",
    [(HSHCode, "feat", HSHCode32(1, 2, 3)), (HSHCode32, "raw", ENCODER), (HSHCode, "abs", 7)],
)
def test_attributes_read_from_an_instance_of_another_class(cls, attribute, receiver):
    with pytest.raises(TypeError):
        cls.__dict__[attribute].__get__(receiver, type(receiver))


def test_constructors_called_for_another_class():
    with pytest.raises(TypeError):
        HSHCode.__new__(Encoder, 1, 2, 3)
    with pytest.raises(TypeError):
        _quarnel.Memory.__new__(HSHCode, ":memory:")
