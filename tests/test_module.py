"""The module as a whole: its names, classes, signatures and exported symbols."""
import inspect
import os
import shutil
import subprocess
import sys

import pytest

import _quarnel

CLASSES = ["Memory", "QueryResult", "HSHCode", "HSHCode32", "Encoder", "MemoryStats", "DrawerStats"]
FUNCTIONS = [
    "hsh32_is_antonym",
    "hsh32_direction_score",
    "hsh32_position_score",
    "hsh32_frequency_score",
    "hsh32_compute_score",
]


def test_all_lists_every_name_in_registration_order():
    assert _quarnel.__all__ == CLASSES + FUNCTIONS
    for name in _quarnel.__all__:
        assert getattr(_quarnel, name) is not None
    assert _quarnel.__doc__ == ""


@pytest.mark.parametrize(
    "obj, text",
    [
        ("Memory", '(path, precision="light", pos_threshold=50, max_context=4096)'),
        ("HSHCode", "(feat, sim, abs)"),
        ("HSHCode32", "(feat, sim, abs)"),
        ("Encoder", "()"),
        ("hsh32_is_antonym", "(sim_a, sim_b, tolerance=None)"),
        ("hsh32_direction_score", "(sim_q, sim_d)"),
        ("hsh32_position_score", "(abs_q, abs_d)"),
        ("hsh32_frequency_score", "(freq)"),
        ("hsh32_compute_score", "(sim_q, sim_d, abs_q, abs_d, freq_d)"),
    ],
)
def test_text_signatures(obj, text):
    target = getattr(_quarnel, obj)
    assert target.__text_signature__ == text
    assert str(inspect.signature(target)) == str(inspect.signature(eval(f"lambda {text[1:-1]}: 0")))


@pytest.mark.parametrize("name", ["QueryResult", "MemoryStats", "DrawerStats"])
def test_classes_without_constructor_cannot_be_called(name):
    cls = getattr(_quarnel, name)
    assert cls.__doc__ in ("", None)
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_quarnel, name),), {})


def test_instances_have_no_dict_and_no_weakrefs():
    import weakref

    code = _quarnel.HSHCode(1, 2, 3)
    assert not hasattr(code, "__dict__")
    with pytest.raises(AttributeError):
        code.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(code)


def test_second_initialisation_raises_import_error():
    script = (
        "import sys, _quarnel\n"
        "del sys.modules['_quarnel']\n"
        "try:\n    import _quarnel\nexcept ImportError:\n    print('refused')\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script],
        env={**os.environ, "PYTHONPATH": ":".join(sys.path)},
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout.strip() == "refused"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
def test_only_the_init_function_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _quarnel.__file__], capture_output=True, text=True, check=True
    )
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__quarnel"]
