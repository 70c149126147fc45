"""The fuzz targets' checks (tests/fuzz/fuzz_targets.py), run here over the seed corpus, so
that every seed passes in the regular and the sanitizer builds, and shown to catch faults."""
import pathlib
import sys

import pytest

import zorbel

FUZZ = pathlib.Path(__file__).resolve().parent / "fuzz"
sys.path.insert(0, str(FUZZ))
import fuzz_targets  # noqa: E402

TARGETS = ["unpack", "explains", "decode_varint", "roundtrip"]
SEEDS = [(target, path) for target in TARGETS for path in sorted((FUZZ / "corpus" / target).iterdir())]


@pytest.mark.parametrize("target, path", SEEDS, ids=[f"{t}-{p.name}" for t, p in SEEDS])
def test_seed_passes_its_check(target, path):
    getattr(fuzz_targets, target)(path.read_bytes())


def test_every_target_has_seeds_and_a_dictionary():
    for target in TARGETS:
        assert any((FUZZ / "corpus" / target).iterdir()), target
        assert (FUZZ / "dict" / f"{target}.dict").read_text().count('="') > 0, target


# ---------------------------------------------------------------- the checks can fail

def test_explains_check_catches_a_trace_that_disagrees_with_unpack(monkeypatch):
    # an unknown tag that a trace claimed to have read cleanly
    stream = b"\x01\xff"
    clean = "Parsing started at offset 1, total length 2\nParsing stopped at offset 2\n"
    monkeypatch.setattr(zorbel, "explains", lambda *args: clean)
    with pytest.raises(AssertionError, match="trace ends with None"):
        fuzz_targets.explains(b"\x04" + stream)


def test_explains_check_compares_the_fault_not_only_its_presence(monkeypatch):
    stream = b"\x01\x0d\x05ab"  # a string that runs past the end
    real = zorbel.explains(stream, 1, 0)
    assert "Not enough bytes, need 5, but have only 2 bytes left at offset 3" in real
    monkeypatch.setattr(zorbel, "explains", lambda *args: real.replace("need 5", "need 6"))
    with pytest.raises(AssertionError, match=r"\('short', \('6', '2', '3'\)\)"):
        fuzz_targets.explains(b"\x04" + stream)


def test_roundtrip_check_catches_a_changed_value(monkeypatch):
    real_unpack = zorbel.unpack

    def off_by_one(buffer, offset, max_depth):
        value, end = real_unpack(buffer, offset, max_depth)
        return (value + 1 if type(value) is int else value), end

    monkeypatch.setattr(zorbel, "unpack", off_by_one)
    # choices: no depth limit, default limits, protocol 1, then a scalar int from the table
    with pytest.raises(AssertionError):
        fuzz_targets.roundtrip(bytes([0, 0, 0, 1, 0, 1, 2]))


@pytest.mark.parametrize("a, b, same", [
    (-0.0, 0.0, True),
    (float("nan"), float("-nan"), True),
    (1, True, False),
    (1, 1.0, False),
    ((1, 2), [1, 2], False),
    ({1, 2}, {2, 1}, True),
    ({"a": 1, "b": 2}, {"b": 2, "a": 1}, False),  # dict order is part of the stream
])
def test_canonical_forms(a, b, same):
    assert (fuzz_targets.canonical(a) == fuzz_targets.canonical(b)) is same

