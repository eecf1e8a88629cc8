"""Encoder and HSHCode32 from Python: codes, 32-bit codes, errors of the surface."""
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quarnel
from _quarnel import Encoder, HSHCode, HSHCode32

from conftest import corpus_file

# Tag to feature, as the stored codes depend on it.
FEATURES = {
    **{t: 0 for t in "n nr ns nt nz nl ng nr1 nr2 nrj nrf nsf".split()},
    **{t: 1 for t in "v vd vn vf vx vi vl vg".split()},
    **{t: 2 for t in "a ad an ag al".split()},
    **{t: 3 for t in "d df dg".split()},
    **{t: 4 for t in "r rr rz ry rg rzt rzs rzv ryt rys ryv ryy".split()},
    **{t: 5 for t in "p pba pbei".split()},
    **{t: 6 for t in "c cc".split()},
    **{t: 7 for t in "u y z ud ug uj ul uv uz".split()},
    **{t: 8 for t in "m mq".split()},
    **{t: 9 for t in "q qv qt".split()},
    **{t: 10 for t in "t tg".split()},
    **{t: 11 for t in "f s fg".split()},
    **{t: 12 for t in "w wj ww wt wd wf wn wm ws wp wb wh wkz wky wyz wyy".split()},
    **{t: 13 for t in "x xx xu xi nx wjb".split()},
}


def word_hash(word: str) -> int:
    h = 0
    for b in word.encode():
        h = (h * 131 + b) % 256
    return h


def siphash13(data: bytes) -> int:
    """SipHash-1-3 with both keys zero."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def sipround():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i : i + 8], "little")
        v3 ^= m
        sipround()
        v0 ^= m
    b = (len(data) & 0xFF) << 56
    b |= int.from_bytes(data[len(data) - tail :], "little")
    v3 ^= b
    sipround()
    v0 ^= b
    v2 ^= 0xFF
    for _ in range(3):
        sipround()
    return v0 ^ v1 ^ v2 ^ v3


def sim20(word: str) -> int:
    """Sign pattern of the first 20 components of the word's vector."""
    v = siphash13(word.encode() + b"\xff")
    mask = (1 << 64) - 1
    bits = 0
    for i in range(20):
        v ^= v >> 12
        v ^= (v << 25) & mask
        v ^= v >> 27
        m = (v >> 32) & 0x7FFFFF
        f = struct.unpack("f", struct.pack("f", m / 8388607.0))[0]
        comp = struct.unpack("f", struct.pack("f", struct.unpack("f", struct.pack("f", f * 2.0))[0] - 1.0))[0]
        bits |= (comp >= 0.0) << (19 - i)
    return bits


def feature(tag: str) -> int:
    return FEATURES.get(tag, 15)


@pytest.fixture(scope="module")
def lines():
    data = corpus_file("pku_test.utf8").read_bytes().decode()
    return data.splitlines(keepends=True)[:300]


def test_empty_and_whitespace_texts():
    enc = Encoder()
    assert enc.encode("") == []
    assert enc.encode_detail("") == []
    assert enc.encode_hsh32("") == []
    (code,) = enc.encode(" ")
    assert (code.feat, code.sim, code.abs) == (13, word_hash(" "), word_hash(" "))


def test_detail_covers_the_text_and_agrees_with_encode(lines):
    enc = Encoder()
    for line in lines:
        detail = enc.encode_detail(line)
        assert "".join(w for w, _, _ in detail) == line
        codes = enc.encode(line)
        assert [c.raw for c in codes] == [c.raw for _, _, c in detail]
        for word, tag, code in detail:
            assert isinstance(code, HSHCode)
            assert (code.feat, code.sim, code.abs) == (feature(tag), word_hash(word), word_hash(word))


# Pieces that the segmenter cuts in different ways by what surrounds them:
# words that are dictionary words alone and parts of longer ones, runs left to
# the hidden Markov model, letters and digits glued to decimals and percent
# signs, and characters outside every word.
PIECES = ["研究", "生命", "研究生", "的", "起源", "北京", "大学", "北京大学", "和", "平",
          "和平", "发展", "中国", "人民", "中华人民共和国", "了", "不", "得", "了不得",
          "科索沃", "西部", "城市", "鲁", "迅", "赵", "钱", "孙", "a", "A1", "abc", "3",
          "3.5", "%", "-", "_", ".", "+", "#", " ", "\u3000", "，", "。", "\r\n", "\n",
          "😀", "\x00", "Ａ", "１", "臺灣", "的的"]


@settings(max_examples=200, deadline=None)
@given(st.lists(st.lists(st.sampled_from(PIECES), max_size=12).map("".join), min_size=1, max_size=6))
def test_a_word_keeps_its_tag_and_encode_keeps_its_first_code(texts):
    # encode() fixes a word's code at its first occurrence in the life of
    # the encoder; as the segmenter tags a word alike wherever it cuts it,
    # that is the code encode_detail() gives each occurrence.
    enc = Encoder()
    tags, first = {}, {}
    for text in texts:
        detail = enc.encode_detail(text)
        for word, tag, code in detail:
            assert tags.setdefault(word, tag) == tag, (word, text)
            first.setdefault(word, code.raw)
        assert [c.raw for c in enc.encode(text)] == [first[w] for w, _, _ in detail]


def words_sharing_a_code(length):
    """Two one-word texts of `length` ASCII letters and digits with the same
    tag and code, differing inside the word (at both ends when it is short)."""
    alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    enc = Encoder()
    positions = sorted({length // 2, max(length // 2 - 1, 0)})
    seen = {}
    for a in alnum:
        for b in alnum[:16]:
            chars = ["x"] * length
            chars[positions[0]] = a
            chars[positions[-1]] = b if len(positions) > 1 else a
            word = "".join(chars)
            detail = enc.encode_detail(word)
            if len(detail) != 1:
                continue
            key = (detail[0][1], detail[0][2].raw)
            if key in seen and seen[key] != word:
                return seen[key], word
            seen[key] = word
    raise AssertionError("no two words of length %d share a code" % length)


@pytest.mark.parametrize("length", list(range(2, 27)) + [40])
def test_words_with_the_same_tag_and_code_stay_apart(length):
    # Recently seen (word, tag, code) triples are reused; two words that
    # differ only in their bytes must never be taken for each other.
    u, v = words_sharing_a_code(length)
    enc = Encoder()
    for text, words in [(u, [u]), (v, [v]), (u + " " + v, [u, " ", v]), (u, [u])]:
        assert [w for w, _, _ in enc.encode_detail(text)] == words


def test_memory_free_encoders_are_independent_and_deterministic(lines):
    a, b = Encoder(), Encoder()
    for line in lines[:50]:
        assert [c.raw for c in a.encode(line)] == [c.raw for c in b.encode(line)]


def test_hsh32_codes(lines):
    enc = Encoder()
    for line in lines[:50]:
        detail = enc.encode_detail(line)
        codes = enc.encode_hsh32(line)
        assert len(codes) == len(detail)
        for (word, tag, _), code in zip(detail, codes):
            assert code.feat == feature(tag) != 14
            assert code.sim == sim20(word)
            assert code.abs == word_hash(word)
            assert code.raw == code.feat << 28 | code.sim << 8 | code.abs


@pytest.mark.parametrize("word, pos", [("abc", "eng"), ("abc", "n"), ("", "x"), ("我们", "r"), ("中国", "zz")])
def test_encode_word_hsh32(word, pos):
    code = Encoder().encode_word_hsh32(word, pos)
    assert (code.feat, code.sim, code.abs) == (feature(pos), sim20(word), word_hash(word))
    assert Encoder().encode_word_hsh32(pos=pos, word=word).raw == code.raw


@pytest.mark.parametrize(
    "fields, raw, bucket, text",
    [
        ((15, 0xFFFFF, 255), 0xFFFFFFFF, 0xFFFFFF, "HSHCode32(feat=0xF, sim=0xFFFFF, abs=0xFF, raw=0xFFFFFFFF)"),
        ((0, 0, 0), 0, 0, "HSHCode32(feat=0x0, sim=0x00000, abs=0x00, raw=0x00000000)"),
        ((1, 0x12345, 6), 0x11234506, 0x112345, "HSHCode32(feat=0x1, sim=0x12345, abs=0x06, raw=0x11234506)"),
        ((14, 1, 2), 0xE0000102, 0xE00001, "HSHCode32(feat=0xE, sim=0x00001, abs=0x02, raw=0xE0000102)"),
    ],
)
def test_hsh_code32_fields(fields, raw, bucket, text):
    code = HSHCode32(*fields)
    assert (code.feat, code.sim, code.abs, code.raw, code.bucket_id) == (*fields, raw, bucket)
    assert repr(code) == text
    with pytest.raises(AttributeError):
        code.raw = 1


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((16, 0, 0), ValueError, "feat 超出 4-bit 范围"),
        ((0, 1048576, 0), ValueError, "sim 超出 20-bit 范围"),
        ((16, 1048576, 0), ValueError, "feat 超出 4-bit 范围"),
        ((0, 0, 256), OverflowError, None),
        ((0, 2**32, 0), OverflowError, None),
        ((0, -1, 0), OverflowError, None),
    ],
)
def test_hsh_code32_refusals(args, exc, message):
    with pytest.raises(exc) as info:
        HSHCode32(*args)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda e: e.encode(b"abc"), "text"),
        (lambda e: e.encode_detail(None), "text"),
        (lambda e: e.encode_hsh32(1), "text"),
        (lambda e: e.encode_word_hsh32("a", 1), "pos"),
        (lambda e: e.encode_word_hsh32(word=1, pos=1), "word"),
    ],
)
def test_wrong_argument_types_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(Encoder())


def test_constructor_takes_no_arguments_and_text_subclasses_work():
    with pytest.raises(TypeError):
        Encoder(1)
    with pytest.raises(TypeError):
        Encoder(path="x")

    class S(str):
        pass

    assert [c.raw for c in Encoder().encode(S("中国人"))] == [c.raw for c in Encoder().encode("中国人")]
    with pytest.raises(UnicodeEncodeError):
        Encoder().encode("\ud800")
