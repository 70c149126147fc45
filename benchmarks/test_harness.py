"""The benchmark harness's own checks: an inexact peer must never pass for exact, and the
ratios must come from the fastest exact peer. Run by `make bench` before timing anything."""
import datetime
import gc
import json
import math
import subprocess
import sys
import tempfile

import pytest

import bench
import harness
import workloads
from harness import Entry, Library

UTC = datetime.timezone.utc
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))
NAIVE = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)


@pytest.mark.parametrize(
    "expected, got, difference",
    [
        ({"a": [1, 2.5, "x", b"y", None, True]}, {"a": [1, 2.5, "x", b"y", None, True]}, None),
        ([float("nan")], [float("nan")], None),
        ({1, "a"}, {"a", 1}, None),
        (NAIVE.replace(tzinfo=UTC), NAIVE.replace(tzinfo=datetime.timezone(datetime.timedelta(0))), None),
        # Equal under == and still not what was packed.
        ([1], [True], "int became bool at [0]"),
        ([1], [1.0], "int became float at [0]"),
        ((1, 2), [1, 2], "tuple became list at top level"),
        ({"k": (1,)}, {"k": [1]}, "tuple became list at ['k']"),
        ({1}, {True}, "int became bool at top level"),
        ([0.0], [-0.0], "float 0.0 became -0.0 at [0]"),
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}, "str differs at (key 'a')"),
        ({1: "x"}, {"1": "x"}, "int became str at (key 1)"),
        ([NAIVE], [NAIVE.isoformat()], "datetime became str at [0]"),
        ([NAIVE], [NAIVE.replace(tzinfo=UTC)], "became"),
        # The same instant with another offset is another value.
        ([NAIVE.replace(tzinfo=UTC)], [(NAIVE.replace(tzinfo=UTC)).astimezone(PLUS2)], "became"),
        ([[["deep"]]], [[["deeq"]]], "str differs at [0][0][0]"),
        (b"ab", bytearray(b"ab"), "bytes became bytearray at top level"),
        ({"a": [1, 2]}, {"a": [1, 2, 3]}, "list of 2 became 3 items at ['a']"),
    ],
)
def test_first_difference(expected, got, difference):
    found = harness.first_difference(expected, got)
    if difference is None:
        assert found is None
    else:
        assert found is not None and difference in found


def _entries(zorbel_lossy=False, exact_peers=True):
    return [
        Entry("zorbel", size=90, pack=[2.0, 2.2, 9.0], unpack=[3.0, 3.0, 3.0], lossy="x" if zorbel_lossy else None),
        Entry("pickle", size=120, pack=[4.0, 4.0, 4.0], unpack=[6.0, 1.0, 6.0], lossy=None if exact_peers else "y"),
        Entry("marshal", size=110, pack=[5.0, 5.0, 5.0], unpack=[2.0, 2.0, 2.0], lossy=None if exact_peers else "y"),
        # Faster and smaller than every exact peer, but turns tuples into lists.
        Entry("msgspec", size=50, pack=[1.0, 1.0, 1.0], unpack=[0.5, 0.5, 0.5], lossy="tuple became list"),
        Entry("orjson", problem="cannot encode: TypeError"),
    ]


def test_ratio_uses_the_median_of_the_fastest_exact_peer():
    entries = _entries()
    assert harness.fastest_exact_peer(entries, "pack") == ("pickle", 4.0)
    assert harness.fastest_exact_peer(entries, "unpack") == ("marshal", 2.0)
    assert harness.ratio(entries, "pack") == pytest.approx(2.2 / 4.0)
    assert harness.ratio(entries, "unpack") == pytest.approx(3.0 / 2.0)
    row = bench.summary_row("w", entries)
    assert row == ["w", 90, "110 (marshal)", "0.55", "pickle", "1.50", "marshal"]


@pytest.mark.parametrize("zorbel_lossy, exact_peers", [(True, True), (False, False)])
def test_no_ratio_without_two_exact_sides(zorbel_lossy, exact_peers):
    entries = _entries(zorbel_lossy, exact_peers)
    assert harness.ratio(entries, "pack") is None and harness.ratio(entries, "unpack") is None


def _fake(name, log, pack=None, unpack=None):
    def record(x):
        if gc.get_freeze_count():  # only the timed rounds run with the heap frozen
            log.append((name, gc.isenabled()))
        return json.dumps(x).encode()

    namespace = {"record": record, "unpack_fn": unpack or (lambda b: json.loads(b))}
    if pack is not None:
        namespace["record"] = pack
    return Library(name, "0", "", namespace, "record(x)", "unpack_fn(b)")


def test_measure_checks_round_trips_and_rotates_rounds():
    log = []

    def refuse(x):
        raise TypeError("no")

    libs = [
        _fake("a", log),
        _fake("b", log),
        _fake("c", log),
        _fake("lossy", log, unpack=lambda b: [float(v) for v in json.loads(b)]),
        _fake("refuses", log, pack=refuse),
    ]
    entries, rounds = harness.measure(libs, [1, 2], min_rounds=3, max_rounds=3, budget=0, target=1e-4)
    by_name = {e.name: e for e in entries}
    assert rounds == 3
    assert [by_name[n].exact for n in ("a", "b", "c", "lossy", "refuses")] == [True, True, True, False, False]
    assert by_name["lossy"].lossy == "int became float at [0]"
    assert by_name["refuses"].problem == "cannot encode: TypeError: no" and by_name["refuses"].pack == []
    for name in ("a", "b", "c", "lossy"):
        assert len(by_name[name].pack) == 3 and len(by_name[name].unpack) == 3
        assert all(t > 0 and math.isfinite(t) for t in by_name[name].pack + by_name[name].unpack)
    assert not any(enabled for _, enabled in log)
    assert gc.isenabled() and gc.get_freeze_count() == 0
    runs = [name for i, (name, _) in enumerate(log) if i == 0 or log[i - 1][0] != name]
    assert runs == ["a", "b", "c", "lossy", "b", "c", "lossy", "a", "c", "lossy", "a", "b"]



def test_interleaved_medians_rotate_and_restore_the_collector():
    log, seconds = [], {"a": iter([3, 1, 2]), "b": iter([5, 9, 7])}

    def sampler(name):
        def sample():
            log.append((name, gc.isenabled()))
            return next(seconds[name])

        return sample

    medians = harness.interleaved_medians({"a": sampler("a"), "b": sampler("b")}, 3)
    assert medians == {"a": 2, "b": 7}
    assert [name for name, _ in log] == ["a", "b", "b", "a", "a", "b"]
    assert not any(enabled for _, enabled in log)
    assert gc.isenabled() and gc.get_freeze_count() == 0

def test_zorbel_adapter_refuses_trailing_bytes():
    [zorbel], missing = harness.load_libraries(["zorbel"])
    if missing:
        pytest.skip("zorbel is not built")
    stream = zorbel.pack((1, "x"))
    assert zorbel.unpack_value(stream) == (1, "x")
    with pytest.raises(ValueError):
        zorbel.unpack_value(stream + b"\x00")


def test_quick_run_prints_every_table():
    """The whole path, child processes included, on the smallest workload."""
    libs, missing = harness.load_libraries()
    if missing:
        pytest.skip(f"not available: {', '.join(missing)}")
    cmd = [sys.executable, bench.__file__, "--quick", "--only", "nested", "messages"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600, check=True).stdout
    [summary] = [line for line in out.splitlines() if line.startswith("| nested |")]
    cells = [c.strip() for c in summary.strip("|").split("|")]
    assert cells[1] == "202"  # 200 list headers, the zero and the protocol byte
    float(cells[3]), float(cells[5])  # both ratios are figures
    for lib in libs:
        assert f"\n| {lib.name} | " in out
    assert "| None | " in out and "| dict-15 | " in out


def test_fixed_cost_floor_times_every_shape():
    """The floor module builds and its functions answer as the shapes they stand for."""
    import fixed_cost

    with tempfile.TemporaryDirectory() as folder:
        floor = fixed_cost.build_floor(folder)
    assert floor.pack(None, 1, 0, 268435455.0, 100) == b"\x01\x00"
    assert floor.unpack(b"\x01\x00", 1, 0) == (None, 2)
    assert floor.decode(b"\xc0") is None
    with pytest.raises(TypeError):
        floor.unpack("not bytes", 1, 0)
    out = subprocess.run(
        [sys.executable, fixed_cost.__file__, "--quick"], capture_output=True, text=True, timeout=600, check=True
    ).stdout
    for label in ("zorbel pack(None, ...)", "floor of pack's shape", "floor of unpack's shape"):
        assert f"\n{label}" in out


def test_compression_parts_are_timed():
    """Every part is timed on a piece of the MDN document, the ratios against an exact peer."""
    import mdn_compression

    try:
        workloads.mdn(0.05)
    except workloads.MissingData as exc:
        pytest.skip(str(exc))
    out = subprocess.run(
        [sys.executable, mdn_compression.__file__, "--quick"], capture_output=True, text=True, timeout=600, check=True
    ).stdout
    labels = ["zlib alone", "pack, one core", "pack, nothing compressed"]
    if len(harness.load_libraries(mdn_compression.PEERS)[1]) < len(mdn_compression.PEERS):
        labels.append("fastest exact peer")
    for label in labels:
        assert f"\n{label}" in out


def test_two_builds_are_compared_in_one_process():
    """The same build loaded twice: every workload and message gets its row, both figures and
    a ratio near 1, the builds having been timed side by side."""
    import compare_builds

    build = str(harness.BUILD_DIR)
    first, second = compare_builds.load_build(build), compare_builds.load_build(build)
    assert first is not second and first.pack([1], 1, 0, 0.0, 0) == second.pack([1], 1, 0, 0.0, 0)
    out = subprocess.run(
        [sys.executable, compare_builds.__file__, build, build, "--quick", "--only", "nested", "records", "dict-2"],
        capture_output=True, text=True, timeout=600, check=True,
    ).stdout
    rows = [line.split(" | ") for line in out.splitlines() if line.startswith(("| nested", "| records", "| dict-2"))]
    assert len(rows) == 3
    for cells in rows:
        assert 0.5 < float(cells[3]) < 2 and 0.5 < float(cells[6].rstrip(" |")) < 2
