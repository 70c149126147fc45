"""The examples in the README and in docs/ are run, so the documented bytes, traces and
results are those of the module."""
import doctest
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("name", ["README.md", "docs/format.md", "docs/api.md"])
def test_documented_examples_hold(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # examples may write files
    text = (ROOT / name).read_text()
    test = doctest.DocTestParser().get_doctest(text, {}, name, str(ROOT / name), 0)
    assert test.examples, f"{name} has no examples"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0
