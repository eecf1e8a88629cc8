"""The reference that our segmenter's words and tags are compared with:
jieba's accurate mode with HMM, each word tagged from jieba's own dict.txt,
or, for a word not in it, "m" when its ASCII letters and digits are all
digits, "eng" when it has others, and "x" when it has none.

Used by the conformance tests and the segmenter benchmark.
"""
import logging
import pathlib


def reference_tagger(jieba):
    """tag(text) -> [(word, tag), ...], with `jieba` the imported package."""
    jieba.setLogLevel(logging.ERROR)
    word_tag = {}
    with open(pathlib.Path(jieba.__file__).parent / "dict.txt", "rb") as f:
        for line in f:
            parts = line.strip().decode("utf-8").split(" ")
            if len(parts) == 3:
                word_tag[parts[0]] = parts[2]

    def rule(word):
        alnum = [c for c in word if c.isascii() and c.isalnum()]
        if not alnum:
            return "x"
        return "m" if all(c.isdigit() for c in alnum) else "eng"

    def tag(text):
        return [(w, word_tag.get(w) or rule(w)) for w in jieba.lcut(text, HMM=True)]

    return tag
