"""Datetime forms written by `pack`, the zone-key text rules, and containers changed by user
code (a custom tzinfo) while they are being written."""
import io
import pathlib
import struct
import sys
from datetime import datetime, timedelta, timezone, tzinfo

import pytest

import zorbel

LIMIT = 268435455.0
MOMENT = (2024, 3, 5, 12, 30, 15)


def pack(value, max_depth=0):
    return zorbel.pack(value, 1, max_depth, LIMIT, 100)


def stamp(dt):
    """The float value the writer emits for `dt.timestamp()` (large, so always the 8-byte form)."""
    return b"\x0c" + struct.pack(">d", dt.timestamp())


def short_str(text):
    raw = text.encode()
    assert 1 <= len(raw) <= 15
    return bytes([0x28 + len(raw)]) + raw


def zone(name):
    zoneinfo = pytest.importorskip("zoneinfo")
    try:
        return zoneinfo.ZoneInfo(name)
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("no time zone data on this machine")


class KeyZone(tzinfo):
    """A zone with a `key` attribute, like ZoneInfo, at UTC."""

    def __init__(self, key):
        self.key = key

    def utcoffset(self, dt):
        return timedelta(0)


class Outer:
    class Strange:
        pass


class OffsetZone(tzinfo):
    """A zone without `key` whose utcoffset(None) answers `result`; aware datetimes are
    at UTC otherwise, so timestamp() works."""

    def __init__(self, result):
        self.result = result

    def utcoffset(self, dt):
        return timedelta(0) if dt is not None else self.result


class DeltaChild(timedelta):
    pass


class TestForms:
    def test_naive(self):
        dt = datetime(*MOMENT)
        assert pack(dt) == b"\x01\x1b" + stamp(dt)

    def test_naive_with_few_decimals_takes_the_optimized_float(self):
        dt = datetime.fromtimestamp(1.5)  # local time whose timestamp is 1.5 again
        assert pack(dt) == bytes.fromhex("01 1B 15 0F")

    def test_zoneinfo_key(self):
        dt = datetime(*MOMENT, tzinfo=zone("Europe/Berlin"))
        assert pack(dt) == b"\x01\x1d" + stamp(dt) + short_str("Europe/Berlin")

    def test_zoneinfo_without_key_writes_none(self):
        zoneinfo = pytest.importorskip("zoneinfo")
        files = [pathlib.Path(root, "Europe", "Berlin") for root in zoneinfo.TZPATH]
        existing = [path for path in files if path.exists()]
        if not existing:
            pytest.skip("no time zone files on this machine")
        with existing[0].open("rb") as handle:
            keyless = zoneinfo.ZoneInfo.from_file(handle)
        assert keyless.key is None
        dt = datetime(*MOMENT, tzinfo=keyless)
        assert pack(dt) == b"\x01\x1d" + stamp(dt) + short_str("None")

    @pytest.mark.parametrize(
        "tz, offset",
        [
            (timezone.utc, "09"),
            (timezone(timedelta(hours=5, minutes=30)), "0A D8 9A 01"),
            (timezone(timedelta(hours=-5)), "0B D0 8C 01"),
            (timezone(timedelta(hours=1)), "0A 90 1C"),
            (timezone(timedelta(seconds=3600, microseconds=999)), "0A 90 1C"),  # microseconds dropped
            # days * 86400 + seconds: -0.5 s is -1 day + 86399 s, so -1, not a truncated 0
            (timezone(timedelta(seconds=-1, microseconds=500000)), "0B 01"),
            (OffsetZone(DeltaChild(seconds=13)), "49"),  # a timedelta subclass is accepted
        ],
    )
    def test_fixed_offset(self, tz, offset):
        dt = datetime(*MOMENT, tzinfo=tz)
        assert pack(dt) == b"\x01\x1c" + stamp(dt) + bytes.fromhex(offset)

    def test_repeated_parts_use_the_caches(self):
        dt = datetime(*MOMENT, tzinfo=timezone(timedelta(hours=5, minutes=30)))
        berlin = datetime(*MOMENT, tzinfo=zone("Europe/Berlin"))
        out = pack([dt, dt, berlin, berlin])
        assert out == (
            b"\x01\x54"
            + b"\x1c" + stamp(dt) + bytes.fromhex("0A D8 9A 01")
            + bytes.fromhex("1C 26 00 27 00")
            + b"\x1d" + stamp(berlin) + short_str("Europe/Berlin")
            + bytes.fromhex("1D 26 01 25 00")
        )

    def test_parts_are_not_depth_checked(self):
        dt = datetime(*MOMENT, tzinfo=timezone.utc)
        assert pack([dt], max_depth=2) == b"\x01\x51\x1c" + stamp(dt) + b"\x09"
        with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
            pack([[dt]], max_depth=2)


class TestKeyText:
    def test_key_is_written_as_its_str(self):
        dt = datetime(*MOMENT, tzinfo=KeyZone(1234))
        assert pack(dt) == b"\x01\x1d" + stamp(dt) + short_str("1234")

    @pytest.mark.parametrize(
        "key, text",
        [
            # a lone surrogate's three encoded bytes are each an invalid sequence
            ("a\ud800b", "a\ufffd\ufffd\ufffdb"),
            ("\udfff", "\ufffd\ufffd\ufffd"),
            ("x\ud83d\ude00y\u00e9\U0001f600", "x" + "\ufffd" * 6 + "y\u00e9\U0001f600"),
        ],
    )
    def test_lone_surrogates_become_replacement_characters(self, key, text):
        dt = datetime(*MOMENT, tzinfo=KeyZone(key))
        text = text.encode()
        head = bytes([0x28 + len(text)]) if len(text) <= 15 else bytes([0x0D, len(text)])
        assert pack(dt) == b"\x01\x1d" + stamp(dt) + head + text

    def test_failing_str_goes_to_the_unraisable_hook(self, monkeypatch):
        class BadKey:
            def __str__(self):
                raise ValueError("no text")

        seen = []
        monkeypatch.setattr(sys, "unraisablehook", seen.append)
        key = BadKey()
        dt = datetime(*MOMENT, tzinfo=KeyZone(key))
        text = b"<unprintable BadKey object>"
        assert pack(dt) == b"\x01\x1d" + stamp(dt) + b"\x0d" + bytes([len(text)]) + text
        assert len(seen) == 1
        assert isinstance(seen[0].exc_value, ValueError) and seen[0].object is key

    @staticmethod
    def self_str_key(**attributes):
        """A key whose str() is itself, so the writer meets the subclass with its `__hash__`.
        Its text is built at run time: a literal's hash would already be cached."""
        cls = type("SelfStr", (str,), {"__str__": lambda self: self, **attributes})
        return cls("".join(["Europe/", "Berlin"]))

    def raising_hash(self):
        raise ZeroDivisionError("no hash")

    @pytest.mark.parametrize("hash_attribute, error, message", [
        (raising_hash, ZeroDivisionError, "^no hash$"),
        (None, TypeError, "^unhashable type: 'SelfStr'$"),
    ])
    def test_failing_hash_of_the_key_text_ends_the_call(self, hash_attribute, error, message):
        dt = datetime(*MOMENT, tzinfo=KeyZone(self.self_str_key(__hash__=hash_attribute)))
        with pytest.raises(error, match=message):
            pack([1, dt])
        # it fails before the datetime's tag: nothing of it reaches the file
        file = io.BytesIO()
        with pytest.raises(error, match=message):
            zorbel.packf(file, [1, dt], 1, 0, LIMIT, 100)
        assert file.getvalue() == bytes.fromhex("01 52 3D")

    def test_key_text_of_a_str_subclass_is_cached_by_its_text(self):
        key = self.self_str_key(__hash__=lambda self: 7)
        plain = datetime(*MOMENT, tzinfo=KeyZone("Europe/Berlin"))
        odd = datetime(*MOMENT, tzinfo=KeyZone(key))
        assert pack(["Europe/Berlin", odd]) == pack(["Europe/Berlin", plain])
        assert pack(["Europe/Berlin", odd]).endswith(b"\x25\x00")  # CachedString 0

    def test_key_lookup_failure_falls_back_to_the_offset(self):
        class Broken(tzinfo):
            @property
            def key(self):
                raise ValueError("not this way")

            def utcoffset(self, dt):
                return timedelta(hours=1)

        dt = datetime(*MOMENT, tzinfo=Broken())
        assert pack(dt) == b"\x01\x1c" + stamp(dt) + bytes.fromhex("0A 90 1C")


class TestOffsetErrors:
    @pytest.mark.parametrize(
        "result, message",
        [
            (None, "'None' is not an instance of 'timedelta'"),
            (5, "'int' object is not an instance of 'timedelta'"),
            (Outer.Strange(), "'Outer.Strange' object is not an instance of 'timedelta'"),
        ],
    )
    def test_utcoffset_must_give_a_timedelta(self, result, message):
        with pytest.raises(TypeError) as info:
            pack([datetime(*MOMENT, tzinfo=OffsetZone(result))])
        assert str(info.value) == message

    def test_utcoffset_exception_passes_through(self):
        class Failing(tzinfo):
            def utcoffset(self, dt):
                raise ZeroDivisionError("offset")

        with pytest.raises(ZeroDivisionError, match="^offset$"):
            pack(datetime(*MOMENT, tzinfo=Failing()))


class Mutating(tzinfo):
    """Runs `action` once, from utcoffset, after `armed` is set (hashing a datetime calls
    utcoffset too, so building a set must not trigger it)."""

    def __init__(self):
        self.action = None
        self.armed = False

    def utcoffset(self, dt):
        if self.armed and self.action is not None:
            action, self.action = self.action, None
            action()
        return timedelta(0)


@pytest.fixture
def mutating():
    return Mutating()


class TestMutationWhileWriting:
    def test_list_shrinks(self, mutating):
        data = [datetime(*MOMENT, tzinfo=mutating), 1, 2]
        mutating.action = lambda: data.clear()
        mutating.armed = True
        with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
            pack(data)

    def test_list_grows_keeps_the_written_count(self, mutating):
        dt = datetime(*MOMENT, tzinfo=mutating)
        data = [dt, 1]
        mutating.action = lambda: data.append(2)
        mutating.armed = True
        assert pack(data) == b"\x01\x52\x1c" + stamp(dt) + b"\x09\x3d"

    # The nested container is the parent's only reference: dropping it while it is written
    # must not free it (the sanitizer build sees a use after free), and the parent's walk
    # then fails on its own changed size.
    @pytest.mark.parametrize("shape, drop, message", [
        (lambda inner: [inner, 1], lambda data: data.clear(), "list changed size during iteration"),
        (lambda inner: [(inner[0], 5), 1], lambda data: data.clear(), "list changed size during iteration"),
        (lambda inner: {"a": inner, "b": 1}, lambda data: data.clear(), "dictionary changed size during iteration"),
        (lambda inner: {"a": {"k": inner}, "b": 1}, lambda data: data.clear(),
         "dictionary changed size during iteration"),
    ], ids=["list-in-list", "tuple-in-list", "list-in-dict", "dict-in-dict"])
    def test_nested_container_dropped_by_its_parent(self, mutating, shape, drop, message):
        data = shape([datetime(*MOMENT, tzinfo=mutating), "x" * 40])
        mutating.action = lambda: drop(data)
        mutating.armed = True
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            pack(data)

    def test_dict_changes_size(self, mutating):
        data = {"a": datetime(*MOMENT, tzinfo=mutating), "b": 1}
        mutating.action = lambda: data.update(c=3)
        mutating.armed = True
        with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
            pack(data)

    def test_dict_keys_replaced(self, mutating):
        # The value is dropped by the dict while it is being written: it must stay alive.
        data = {"a": datetime(*MOMENT, tzinfo=mutating), "b": 1}

        def swap():
            del data["a"]
            data["z"] = 2

        mutating.action = swap
        mutating.armed = True
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            pack(data)

    def test_dict_walk_cut_short_by_a_rebuild(self, mutating):
        # Swapping keys so that the dict is rebuilt while its size stays the same moves the
        # walk's position past the entries that are left: fewer pairs than the count written
        # would make a stream that lies about its size.
        data = {"a": 1, "x": 2, "b": datetime(*MOMENT, tzinfo=mutating), "c": 3}
        del data["x"]

        def swap():
            del data["b"]
            data["z"] = 4
            del data["c"]
            data["w"] = 5  # no room left: the dict is rebuilt without its holes

        mutating.action = swap
        mutating.armed = True
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            pack(data)

    def test_set_changes_size(self, mutating):
        data = {datetime(*MOMENT, tzinfo=mutating), 1, 2, 3}
        mutating.action = lambda: data.add(99)
        mutating.armed = True
        with pytest.raises(RuntimeError) as info:
            pack(data)
        assert str(info.value).startswith("set iteration should be infallible")

    def test_set_changed_at_same_size(self, mutating):
        # Swap one member for another while the size stays the same; the set iterator does
        # not notice, but the members it yields no longer match the count written. Find,
        # by replaying the iteration in Python, a swap for which the count differs.
        dt = datetime(*MOMENT, tzinfo=mutating)
        found = False
        for removed in range(1, 6):
            for added in range(100, 140):
                probe = {dt, 1, 2, 3, 4, 5}

                def swap(target=probe):
                    target.discard(removed)
                    target.add(added)

                mutating.action, mutating.armed = swap, True
                try:
                    yielded = 0
                    for member in probe:
                        if member is dt:
                            member.utcoffset()
                        yielded += 1
                except RuntimeError:
                    continue
                finally:
                    mutating.armed = False
                if yielded == 6:
                    continue
                data = {dt, 1, 2, 3, 4, 5}
                mutating.action = lambda target=data, r=removed, a=added: (target.discard(r), target.add(a))
                mutating.armed = True
                with pytest.raises(RuntimeError, match="^set changed during iteration$"):
                    pack(data)
                found = True
                break
            if found:
                break
        assert found, "no same-size swap changed the iteration count"
