"""The type stub agrees with the module, and the examples type-check against it."""
import ast
import inspect
import pathlib
import subprocess
import sys

import pytest

import _quarnel

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "_quarnel-stubs" / "__init__.pyi"


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_signature(func: ast.FunctionDef) -> list:
    """[(name, default source or None)] without self/cls."""
    args = func.args.args
    defaults = [None] * (len(args) - len(func.args.defaults)) + [ast.unparse(d) for d in func.args.defaults]
    pairs = [(a.arg, d) for a, d in zip(args, defaults)]
    return [p for p in pairs if p[0] not in ("self", "cls")]


def runtime_signature(obj) -> list:
    out = []
    for p in inspect.signature(obj).parameters.values():
        if p.name == "self":
            continue
        default = None if p.default is inspect.Parameter.empty else repr(p.default)
        out.append((p.name, default))
    return out


def normalise(pairs):
    # The stub writes string defaults with double quotes, repr with single.
    return [(n, None if d is None else repr(ast.literal_eval(d))) for n, d in pairs]


def test_stub_lists_the_module_names():
    tree = stub_tree()
    names = [n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))]
    assert names == _quarnel.__all__
    (all_assign,) = [n for n in tree.body if isinstance(n, ast.Assign)]
    assert ast.literal_eval(all_assign.value) == _quarnel.__all__


def test_functions_and_methods_agree():
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            assert ast.get_docstring(node), node.name
            assert normalise(stub_signature(node)) == runtime_signature(getattr(_quarnel, node.name))
            continue
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(_quarnel, node.name)
        stub_members = {}
        for member in node.body:
            if isinstance(member, ast.FunctionDef):
                assert ast.get_docstring(member), f"{node.name}.{member.name}"
                stub_members[member.name] = member
        runtime_members = {
            name for name, value in vars(cls).items()
            if not name.startswith("__") and (callable(value) or inspect.isgetsetdescriptor(value))
        }
        assert {n for n in stub_members if not n.startswith("__")} == runtime_members, node.name
        # The stub's special methods exist at run time (__new__ is the class).
        for name in stub_members:
            if name.startswith("__") and name != "__new__":
                assert name in vars(cls), f"{node.name}.{name}"
        for name, member in stub_members.items():
            is_property = any(ast.unparse(d) == "property" for d in member.decorator_list)
            if name == "__new__":
                # no constructor in the stub for classes that cannot be called
                assert normalise(stub_signature(member)) == runtime_signature(cls), node.name
            elif is_property:
                assert inspect.isgetsetdescriptor(vars(cls)[name]), f"{node.name}.{name}"
            else:
                assert normalise(stub_signature(member)) == runtime_signature(getattr(cls, name)), (
                    f"{node.name}.{name}"
                )


def test_docstrings_are_the_stubs():
    # help() shows the stub's one-line description of every class and
    # callable, after its text signature.
    for node in stub_tree().body:
        if not isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            continue
        obj = getattr(_quarnel, node.name)
        if isinstance(node, ast.ClassDef) and "__new__" in [m.name for m in node.body
                                                            if isinstance(m, ast.FunctionDef)]:
            assert obj.__doc__ == ast.get_docstring(node), node.name
        if isinstance(node, ast.FunctionDef):
            assert obj.__doc__ == ast.get_docstring(node), node.name
            continue
        for member in node.body:
            if isinstance(member, ast.FunctionDef) and member.name != "__new__" and not any(
                    ast.unparse(d) == "property" for d in member.decorator_list):
                assert getattr(obj, member.name).__doc__ == ast.get_docstring(member), (
                    f"{node.name}.{member.name}")


def test_classes_without_constructor_have_none_in_the_stub():
    tree = stub_tree()
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name in ("QueryResult", "MemoryStats", "DrawerStats"):
            assert "__new__" not in [m.name for m in node.body if isinstance(m, ast.FunctionDef)]


def test_examples_pass_mypy_strict(tmp_path):
    # An installed wheel's stub package is found in site-packages (the
    # packaging check runs mypy so); here the stub is put on MYPYPATH as a
    # module of its own.
    pytest.importorskip("mypy")
    (tmp_path / "_quarnel.pyi").write_bytes(STUB.read_bytes())
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         str(ROOT / "examples")],
        env={"MYPYPATH": str(tmp_path), "PATH": "/usr/bin:/bin"},
        capture_output=True,
        text=True,
        cwd=ROOT,
    )
    assert out.returncode == 0, out.stdout + out.stderr
