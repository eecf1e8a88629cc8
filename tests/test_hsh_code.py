"""HSHCode: construction, range checks, repr and read-only fields."""
import pytest

from _quarnel import HSHCode


@pytest.mark.parametrize(
    "fields, raw, text",
    [
        ((3, 18, 5), 0x31205, "HSHCode(feat=0x3, sim=0x12, abs=0x05, raw=0x31205)"),
        ((15, 255, 255), 1048575, "HSHCode(feat=0xF, sim=0xFF, abs=0xFF, raw=0xFFFFF)"),
        ((0, 0, 0), 0, "HSHCode(feat=0x0, sim=0x00, abs=0x00, raw=0x00000)"),
    ],
)
def test_fields_raw_and_repr(fields, raw, text):
    code = HSHCode(*fields)
    assert (code.feat, code.sim, code.abs, code.raw) == (*fields, raw)
    assert repr(code) == text


def test_keywords_and_index_objects_are_accepted():
    class Idx:
        def __index__(self):
            return 7

    code = HSHCode(abs=Idx(), feat=True, sim=2)
    assert (code.feat, code.sim, code.abs) == (1, 2, 7)


def test_wide_feature_is_refused_after_every_argument_is_converted():
    with pytest.raises(ValueError, match="^feat 超出 4-bit 范围$"):
        HSHCode(16, 0, 0)
    # sim is converted before feat is checked
    with pytest.raises(OverflowError):
        HSHCode(16, 256, 0)


@pytest.mark.parametrize("bad", [(0, 256, 0), (0, -1, 0), (256, 0, 0), (0, 0, 2**64)])
def test_out_of_range_fields_overflow_without_the_name(bad):
    with pytest.raises(OverflowError) as info:
        HSHCode(*bad)
    assert "argument" not in str(info.value)


@pytest.mark.parametrize("name, args", [("feat", (1.0, 0, 0)), ("sim", (0, "1", 0)), ("abs", (0, 0, None))])
def test_wrong_types_name_the_argument(name, args):
    with pytest.raises(TypeError) as info:
        HSHCode(*args)
    assert str(info.value).startswith(f"argument '{name}': ")
    assert isinstance(info.value.__cause__, TypeError)


def test_attributes_are_read_only_and_values_have_identity_semantics():
    code = HSHCode(1, 2, 3)
    for attr in ("feat", "sim", "abs", "raw"):
        with pytest.raises(AttributeError):
            setattr(code, attr, 0)
    other = HSHCode(1, 2, 3)
    assert code != other
    assert hash(code) != hash(other) or code is other


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: HSHCode(1, 2), "missing"),
        (lambda: HSHCode(1, 2, 3, 4), "at most 3"),
        (lambda: HSHCode(1, 2, 3, feat=1), "multiple values"),
        (lambda: HSHCode(1, 2, 3, colour=1), "unexpected keyword"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()
