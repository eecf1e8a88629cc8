"""Test set-up: import the freshly built module.

The test command builds with CMake into build/test and points QUARNEL_MODULE_DIR
at the directory holding _quarnel; without it an installed module is used.
"""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS_DIR = ROOT.parent / "shared" / "corpus"


def corpus_file(name):
    """The path of corpus file `name`; the test is skipped when the corpus
    does not lie beside the project (a clone on its own)."""
    path = CORPUS_DIR / name
    if not path.is_file():
        pytest.skip(f"{path} not found: the corpus lies beside the project, in ../shared/corpus")
    return path

module_dir = os.environ.get("QUARNEL_MODULE_DIR")
if module_dir:
    sys.path.insert(0, str(pathlib.Path(module_dir).resolve()))

# The pure-Python package beside the module (python/quarnel).
sys.path.insert(0, str(ROOT / "python"))
