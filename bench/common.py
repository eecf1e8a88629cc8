"""Shared by the benchmarks: where the module and the corpora are."""
import os
import pathlib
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


def corpus_lines():
    """Every line of both corpora, in order."""
    out = []
    for name in CORPORA:
        out.extend(read_lines(CORPUS_DIR / name)[1])
    return out
