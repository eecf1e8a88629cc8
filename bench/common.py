"""Shared by the benchmarks: where the module and the corpora are, and the words of a text."""
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS_DIR = ROOT.parent / "shared" / "corpus"
CORPORA = ["pku_test.utf8", "msr_test.utf8"]


def use_built_module():
    """Import _quarnel from QUARNEL_MODULE_DIR, else build/dev/python, else the installed one."""
    module_dir = os.environ.get("QUARNEL_MODULE_DIR")
    candidates = [pathlib.Path(module_dir)] if module_dir else [ROOT / "build" / "dev" / "python"]
    for c in candidates:
        if c.is_dir():
            sys.path.insert(0, str(c.resolve()))
            break
    return sys.path[0]


def read_lines(path):
    """(byte size, lines as str with their own line ends kept)."""
    data = path.read_bytes()
    pieces = data.split(b"\n")
    lines = [p + b"\n" for p in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
    return len(data), [l.decode("utf-8") for l in lines]


def corpus_lines(corpus_dir=CORPUS_DIR):
    """Every line of both corpora, in order."""
    out = []
    for name in CORPORA:
        out.extend(read_lines(pathlib.Path(corpus_dir) / name)[1])
    return out


WORD = re.compile(r"\w")


def words(encoder, text):
    """The segmenter's words of `text`, punctuation-only words left out."""
    return [w for w, _tag, _code in encoder.encode_detail(text) if WORD.search(w)]


def fts_match(ws):
    """An FTS5 MATCH expression: the OR of the words, each quoted."""
    return " OR ".join('"' + w.replace('"', '""') + '"' for w in ws)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]
