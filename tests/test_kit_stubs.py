"""The zorbel-stubs package against the module itself: the same functions with the same
parameters as their text signatures, a docstring for each, and examples that hold."""
import ast
import doctest
import inspect
import io
import os
import pathlib
import sys

import pytest

import zorbel

STUB = pathlib.Path(__file__).resolve().parent.parent / "python" / "zorbel-stubs" / "__init__.pyi"
TREE = ast.parse(STUB.read_text())
FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}


def test_stub_declares_exactly_the_module_functions():
    assert sorted(FUNCTIONS) == sorted(zorbel.__all__)
    public = {name for name in dir(zorbel) if not name.startswith("_")}
    assert public == set(FUNCTIONS)


@pytest.mark.parametrize("name", zorbel.__all__)
def test_stub_parameters_match_the_text_signature(name):
    stub = FUNCTIONS[name].args
    runtime = inspect.signature(getattr(zorbel, name)).parameters.values()
    assert [a.arg for a in stub.args] == [p.name for p in runtime]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in runtime)
    # Every parameter required, none positional-only or keyword-only, as in the module.
    assert not (stub.posonlyargs or stub.kwonlyargs or stub.vararg or stub.kwarg or stub.defaults)
    assert all(a.annotation is not None for a in stub.args)
    assert FUNCTIONS[name].returns is not None


@pytest.mark.parametrize("name", zorbel.__all__)
def test_stub_docstrings_describe_every_parameter(name):
    doc = ast.get_docstring(FUNCTIONS[name])
    assert doc is not None
    for section in ("Args:", "Returns:", "Raises:", "Example:"):
        assert section in doc, section
    args = doc.split("Args:")[1].split("Returns:")[0]
    for arg in FUNCTIONS[name].args.args:
        assert arg.arg in args, arg.arg


def test_stub_examples_hold(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data.zb").write_bytes(zorbel.pack([1, 2], 1, 0, 268435455.0, 100))
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for name, node in FUNCTIONS.items():
        test = parser.get_doctest(ast.get_docstring(node), {"zorbel": zorbel, "io": io, "os": os, "sys": sys},
                                  name, str(STUB), node.lineno)
        assert test.examples, name
        runner.run(test)
    assert runner.failures == 0
