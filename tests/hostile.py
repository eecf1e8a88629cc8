"""Hostile arguments and what the call frame must make of them.

Each parameter of the surface has a kind (unsigned 8/32/64-bit, float, text,
optional, bool, list of text).  `outcome(kind, value)` predicts, from Python's
own rules alone, what converting `value` for that kind must give: None when
it is accepted, else the exception class.  Tests draw arguments with
`values()` and compare the call with the prediction of the first argument
that fails, since conversion stops there.
"""
import decimal
import fractions
import operator

from hypothesis import strategies as st

try:
    import numpy
except ImportError:  # the NumPy cases are only drawn when it is installed
    numpy = None

U8, U32, U64, FLOAT, TEXT, OPT_U32, BOOL, TEXT_LIST = (
    "u8", "u32", "u64", "float", "text", "optional u32", "bool", "list of text")
MAX = {U8: 2**8 - 1, U32: 2**32 - 1, U64: 2**64 - 1, OPT_U32: 2**32 - 1}


class CallbackError(Exception):
    """Raised by the conversion methods of hostile arguments."""


class MyInt(int):
    pass


class MyStr(str):
    def __str__(self):  # never consulted: the content is taken as it is
        raise CallbackError("__str__ called")


class MyList(list):
    pass


class Index:
    """An object that is not an int but converts to one."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "Index(%r)" % (self.value,)


class RaisingIndex:
    def __index__(self):
        raise CallbackError("__index__")

    def __float__(self):
        raise CallbackError("__float__")


class BadIndex:
    """__index__ returning a non-int is the interpreter's TypeError."""

    def __index__(self):
        return 1.5


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return "FloatLike(%r)" % (self.value,)


class RaisingFloat:
    def __float__(self):
        raise CallbackError("__float__")


EDGE_INTS = [0, 1, 255, 256, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63,
             2**64 - 1, 2**64, 2**200, -1, -(2**63), -(2**64), -(2**200)]

OTHER_OBJECTS = [None, b"bytes", bytearray(b"x"), [], (), {}, set(), object(), 1j, 50.0,
                 float("nan"), float("inf"), -0.0, fractions.Fraction(1, 3),
                 decimal.Decimal("2.5"), BadIndex(), FloatLike(0.25), RaisingFloat(),
                 "text", MyStr("词"), MyList(["x"])]


def _texts():
    # Lone surrogates, NUL and every plane; st.text() alone draws no surrogates.
    chars = st.characters(min_codepoint=0, max_codepoint=0x10FFFF, blacklist_categories=())
    return st.one_of(
        st.text(chars, max_size=40),
        st.text(st.sampled_from("我们在北京大学学习。\x00\r\n abc123"), max_size=40),
        st.builds(MyStr, st.text(max_size=10)),
    )


def values():
    """Any argument a caller might pass, hostile ones included."""
    ints = st.one_of(st.sampled_from(EDGE_INTS), st.integers())
    parts = [
        ints,
        ints.map(MyInt),
        ints.map(Index),
        st.booleans(),
        st.floats(allow_nan=True),
        st.sampled_from(OTHER_OBJECTS),
        st.just(RaisingIndex()),
        _texts(),
        st.lists(_texts(), max_size=3),
    ]
    if numpy is not None:
        parts.append(st.sampled_from([numpy.bool_(True), numpy.bool_(False),
                                      numpy.uint8(7), numpy.int64(-1), numpy.float32(0.5)]))
    return st.one_of(parts)


def _integer(kind, value):
    if isinstance(value, (float, str, bytes, bytearray)) or not hasattr(type(value), "__index__"):
        return TypeError
    try:
        v = operator.index(value)
    except Exception as e:  # the object's own failure passes through
        return type(e)
    return None if 0 <= v <= MAX[kind] else OverflowError


def outcome(kind, value):
    """None if `value` converts as `kind`, else the exception class expected."""
    if kind in (U8, U32, U64):
        return _integer(kind, value)
    if kind == OPT_U32:
        return None if value is None else _integer(kind, value)
    if kind == TEXT:
        if not isinstance(value, str):
            return TypeError
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return UnicodeEncodeError
        return None
    if kind == FLOAT:
        if isinstance(value, (str, bytes, bytearray)):
            return TypeError  # float() would parse them; the frame does not
        try:
            float(value)
        except Exception as e:
            return type(e)
        return None
    if kind == BOOL:
        if value is True or value is False:
            return None
        if numpy is not None and isinstance(value, numpy.bool_):
            return None
        return TypeError
    if kind == TEXT_LIST:
        return None if isinstance(value, list) else TypeError
    raise AssertionError(kind)


def convert_value(kind, value):
    """The value the core receives for an accepted argument."""
    if kind in (U8, U32, U64):
        return operator.index(value)
    if kind == OPT_U32:
        return None if value is None else operator.index(value)
    if kind == FLOAT:
        return float(value)
    return value
