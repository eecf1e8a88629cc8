"""Test set-up: import the freshly built module.

The test command builds with CMake into build/test and points QUARNEL_MODULE_DIR
at the directory holding _quarnel; without it an installed module is used.
"""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS_DIR = ROOT.parent / "shared" / "corpus"

module_dir = os.environ.get("QUARNEL_MODULE_DIR")
if module_dir:
    sys.path.insert(0, str(pathlib.Path(module_dir).resolve()))
