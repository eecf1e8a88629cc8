"""Conformance of the segmenter with the reference: jieba 0.42.1, accurate mode
with HMM, each word tagged from jieba's dict.txt or by the "x"/"m"/"eng" rule.

Every line of both shared corpora (bytes as they are, CRLF included) and a
table of tricky texts must give identical words and tags, 100%.

Ours is reached through the module: `Encoder().encode_detail`.
"""

import sys

import pytest

import _quarnel
from conftest import CORPUS_DIR, ROOT

sys.path.insert(0, str(ROOT / "tools"))
from jieba_reference import reference_tagger  # noqa: E402
CORPORA = ["pku_test.utf8", "msr_test.utf8"]

TRICKY_TEXTS = [
    "",
    "我爱北京天安门",
    "他来到了网易杭研大厦",
    "小明硕士毕业于中国科学院计算所，后在日本京都大学深造",
    # ASCII mixed into Chinese
    "我用iPhone15拍照，用Python3写代码，AT&T和C++、c#都是词",
    "B超和T恤，AA制，IC卡，CALL机，a+b=c，x-y_z.w",
    "abc中文def混合ghi",
    "GDP增长7.5%，CPI上涨2.1%，利率3.25%，增幅为-0.5%",
    "版本1.2.3发布于2023年12月31日，价格为99.99元",
    "100%纯度，50%%，.5和5.，1..2，3.x，v1.0-beta",
    "ＡＢＣ全角字母，１２３全角数字，（全角括号）！？",
    # every kind of whitespace, CRLF and lone CR / LF
    "中文\u3000全角空格\u00a0不换行空格\u2003em空格\u200b零宽空格",
    "一\t二\n三\r四\r\n五\x0b六\x0c七\x1c八\x1d九\x1e十\x1f十一\x85十二",
    "\u1680\u2000\u2001\u2002\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f",
    "行尾\r\n\r\n\r\r\n\n\r",
    "   前后空格   ",
    "\r\n",
    # characters beyond the BMP, emoji, control characters
    "今天天气很好😀我们去公园🌳玩吧👨‍👩‍👧",
    "𠀀𠀁𪚥𩸽是扩展字",
    "控制\x00字符\x01和\x07响铃\x1b转义\x7f删除",
    # traditional characters and characters around the CJK range's ends
    "這是繁體中文，臺灣與香港使用繁體字",
    "\u4e00\u9fd5\u9fd6\u9fff\u3400\u4dff边界",
    "龢龘齉鱻",
    # punctuation of both widths
    "“引号”‘单引号’《书名号》【方括号】……——、；：",
    "Hello, World! It's 5 o'clock.",
    "γ射线和α粒子",
    # long unknown runs for the HMM
    "八一双鹿更名为八一秒杀，第一次看比赛",
    "李小福是创新办主任也是云计算方面的专家",
    "结婚的和尚未结婚的",
    "工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作",
    "台中正确的说法是台湾中部",
    "永和服装饰品有限公司",
    "我们中出了一个叛徒",
    "吴国忠臣伍子胥",
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "+#&._%-混合+#&._%-符号",
    "3.14159圆周率2.71828自然对数1.41421根号二",
    "1234567890一二三四五六七八九十",
    "我我我我我我我我我我我我我我我我我我我我",
    "的的的的的的的的的的的的的",
]


def ours_words_and_tags(texts):
    """[(words, tags)] of our segmenter, one pair per text."""
    encoder = _quarnel.Encoder()
    result = []
    for t in texts:
        detail = encoder.encode_detail(t)
        result.append(([w for w, _, _ in detail], [tag for _, tag, _ in detail]))
    return result


@pytest.fixture(scope="module")
def reference():
    tag = reference_tagger(pytest.importorskip("jieba"))

    def run(texts):
        result = []
        for t in texts:
            pairs = tag(t)
            result.append(([w for w, _ in pairs], [g for _, g in pairs]))
        return result
    return run


def corpus_lines(name):
    path = CORPUS_DIR / name
    if not path.exists():
        pytest.skip("corpus %s not found" % path)
    data = path.read_bytes()
    lines = data.split(b"\n")
    # Keep each line's own "\r\n" (or "\n"); the last piece has none.
    texts = [l + b"\n" for l in lines[:-1]] + ([lines[-1]] if lines[-1] else [])
    assert b"".join(texts) == data
    return [t.decode("utf-8") for t in texts]


def compare(texts, reference):
    ours = ours_words_and_tags(texts)
    ref = reference(texts)
    mismatches = [(t, o, r) for t, o, r in zip(texts, ours, ref) if o != r]
    for t, o, r in mismatches[:5]:
        print("TEXT", repr(t))
        print(" ours", list(zip(*o)))
        print(" ref ", list(zip(*r)))
    assert not mismatches, "%d of %d texts differ" % (len(mismatches), len(texts))


@pytest.mark.parametrize("name", CORPORA)
def test_corpus_matches_reference(name, reference):
    texts = corpus_lines(name)
    assert any(t.endswith("\r\n") for t in texts)
    compare(texts, reference)


def test_tricky_texts_match_reference(reference):
    compare(TRICKY_TEXTS, reference)


def test_whole_corpus_as_one_text(reference):
    # Line ends inside one text: "\r\n" must stay one word between lines.
    texts = corpus_lines("pku_test.utf8")
    compare(["".join(texts[:200])], reference)
