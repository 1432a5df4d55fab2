"""HalvernOrderedBytesMap: arbitrary byte keys (0x00, 0x01, 0xFF, empty) in
unsigned byte order, against a dict + sorted() model; conversions and their
errors; snapshot iterators; borrow clashes; memory figures."""

import random

import pytest

from halvern_trie import _halvern
from halvern_trie import HalvernOrderedBytesMap

from model import Hook, expect_methods, notes

U64_MAX = 2**64 - 1
TYPE_TEXT = "Expected bytes, bytearray, or str for key"
MISSING = "Key not found in HalvernOrderedBytesMap"


def raw(key):
    return key.encode() if isinstance(key, str) else bytes(key)


def entry(d, k):
    return None if k is None else (k, d[k])


def check_all_reads(m, d, probes):
    ks = sorted(d)
    assert len(m) == len(ks) and bool(m) == bool(ks)
    assert list(m) == ks == list(m.keys())
    assert list(m.values()) == [d[k] for k in ks]
    assert list(m.items()) == [(k, d[k]) for k in ks]
    assert m.first() == entry(d, ks[0] if ks else None)
    assert m.last() == entry(d, ks[-1] if ks else None)
    for p in probes:
        assert m.next_at_or_after(p) == entry(d, next((k for k in ks if k >= p), None)), p
        assert m.next_after(p) == entry(d, next((k for k in ks if k > p), None)), p
        assert m.prev_at_or_before(p) == entry(d, next((k for k in reversed(ks) if k <= p), None)), p
        assert m.prev_before(p) == entry(d, next((k for k in reversed(ks) if k < p), None)), p
        assert (p in m) == m.contains(p) == (p in d)
        assert m.get(p) == m.slot(p) == d.get(p)


def test_empty_map():
    m = HalvernOrderedBytesMap()
    assert len(m) == 0 and not m and m.is_empty() and m.empty
    assert repr(m) == "HalvernOrderedBytesMap(len=0)"
    assert m.mem_used() == 0 and m.first() is None and m.last() is None
    for method in (m.next_at_or_after, m.next_after, m.prev_at_or_before, m.prev_before):
        assert method(b"") is None
    for it in (iter(m), m.keys(), m.values(), m.items()):
        assert len(it) == 0 and list(it) == []
    with pytest.raises(TypeError):
        HalvernOrderedBytesMap(1)


def test_any_byte_in_any_key():
    m = HalvernOrderedBytesMap()
    m[b""] = 5
    assert m[b""] == 5 and m.first() == (b"", 5)
    m[b"\x00"] = 1
    m[b"\x00\x00"] = 2
    m[b"\x01"] = 3
    m[b"\x00\xff"] = 4
    m[b"\x01\x00"] = 6
    m[b"\x02"] = 7
    assert list(m.keys()) == [b"", b"\x00", b"\x00\x00", b"\x00\xff", b"\x01", b"\x01\x00", b"\x02"]
    assert m.next_after(b"\x00") == (b"\x00\x00", 2)
    assert m.prev_before(b"\x01") == (b"\x00\xff", 4)
    assert m.prev_at_or_before(b"\x00\x05") == (b"\x00\x00", 2)
    assert m.next_at_or_after(b"\x00\x05") == (b"\x00\xff", 4)
    assert m.next_after(b"") == (b"\x00", 1) and m.prev_before(b"") is None
    # Long keys of zero bytes take the stack and the heap escaping paths.
    for n in (31, 32, 33, 100):
        m[b"\x00" * n] = n
    assert m[b"\x00" * 32] == 32 and m[b"\x00" * 33] == 33 and b"\x00" * 34 not in m
    assert m.next_after(b"\x00" * 32) == (b"\x00" * 33, 33)
    m[b"\xff" * 1000] = 8
    assert m.last() == (b"\xff" * 1000, 8)


def test_str_bytes_and_bytearray_are_one_key():
    m = HalvernOrderedBytesMap()
    m["abc"] = 1
    assert m[b"abc"] == 1 and m[bytearray(b"abc")] == 1 and len(m) == 1
    m[bytearray(b"abc")] = 2
    assert list(m.items()) == [(b"abc", 2)]
    assert type(m.first()[0]) is bytes


def test_point_operations():
    m = HalvernOrderedBytesMap()
    assert m.insert(b"k", 1) is None and m.insert(b"k", 2) == 1
    assert m.get(b"x") is None and m.get(b"x", 9) == 9 and m.get(b"x", None) is None
    assert m.remove(b"x") is None and m.remove(b"k") == 2
    for call in (lambda: m[b"x"], lambda: m.__delitem__(b"x")):
        with pytest.raises(KeyError) as e:
            call()
        assert e.value.args == (MISSING,)
    assert m.slot(b"s") is None and b"s" not in m
    assert m.ins_slot(b"s") == 0 and m[b"s"] == 0
    m[b"s"] = 7
    assert m.ins_slot(b"s") == 7 and len(m) == 1
    m.insert(key=b"u", val=U64_MAX)
    assert m.get(key=b"u", default=0) == U64_MAX


def test_conversion_errors():
    m = HalvernOrderedBytesMap()
    m[b"a"] = 1
    for bad in (1, memoryview(b"a"), None, 1.5):
        for call in (lambda k: m[k], lambda k: k in m, lambda k: m.get(k), lambda k: m.insert(k, 1),
                     lambda k: m.remove(k), lambda k: m.next_after(k), lambda k: m.ins_slot(k)):
            with pytest.raises(TypeError) as e:
                call(bad)
            assert str(e.value) == TYPE_TEXT and notes(e) == []
    with pytest.raises(UnicodeEncodeError):
        m["\ud800"] = 1
    for call, name, exc in [
        (lambda: m.__setitem__(b"b", -1), "val", OverflowError),
        (lambda: m.__setitem__(1, -1), "val", OverflowError),
        (lambda: m.insert(1, "x"), "val", TypeError),
        (lambda: m.get(b"a", -1), "default", OverflowError),
    ]:
        with pytest.raises(exc) as e:
            call()
        assert notes(e) == [f"while processing '{name}'"]
    assert list(m.items()) == [(b"a", 1)]


def test_snapshots_are_unaffected_by_later_changes():
    m = HalvernOrderedBytesMap()
    for k, v in [(b"", 0), (b"\x00", 1), (b"\x00\x01", 2)]:
        m[k] = v
    keys, values, items, it = m.keys(), m.values(), m.items(), iter(m)
    assert [type(x).__name__ for x in (keys, values, items, it)] == [
        "HalvernOrderedBytesMapKeyIter", "HalvernOrderedBytesMapValueIter", "HalvernOrderedBytesMapItemIter",
        "HalvernOrderedBytesMapKeyIter"]
    assert next(keys) == b""
    m[b"\x00\x00"] = 9
    del m[b"\x00"]
    m.clear()
    assert len(keys) == 2 and list(keys) == [b"\x00", b"\x00\x01"] and len(keys) == 0
    assert list(values) == [0, 1, 2]
    assert list(items) == [(b"", 0), (b"\x00", 1), (b"\x00\x01", 2)]
    assert list(it) == [b"", b"\x00", b"\x00\x01"]
    with pytest.raises(StopIteration):
        next(it)
    assert iter(it) is it


def test_iterator_classes():
    for name, doc in [
        ("HalvernOrderedBytesMapKeyIter", "Key iterator for [`HalvernOrderedBytesMap`]."),
        ("HalvernOrderedBytesMapValueIter", "Value iterator for [`HalvernOrderedBytesMap`]."),
        ("HalvernOrderedBytesMapItemIter", "Item iterator for [`HalvernOrderedBytesMap`]."),
    ]:
        cls = getattr(_halvern, name)
        assert cls.__doc__ == doc
        with pytest.raises(TypeError) as e:
            cls()
        assert str(e.value) == f"cannot create 'halvern_trie._halvern.{name}' instances"


def test_reentry_through_conversions():
    m = HalvernOrderedBytesMap()
    m[b"a"] = 1
    seen = []

    def probe():
        for name, call in [("get", lambda: m.get(b"a")), ("first", m.first), ("keys", lambda: list(m.keys())),
                           ("insert", lambda: m.insert(b"q", 1)), ("ins_slot", lambda: m.ins_slot(b"q"))]:
            try:
                call()
                seen.append((name, None))
            except RuntimeError as e:
                seen.append((name, str(e)))

    m.insert(b"b", Hook(2, probe))
    assert seen == [("get", "Already mutably borrowed"), ("first", "Already mutably borrowed"),
                    ("keys", "Already mutably borrowed"), ("insert", "Already borrowed"),
                    ("ins_slot", "Already borrowed")]
    seen.clear()
    assert m.get(b"zz", Hook(0, probe)) == 0
    assert seen == [("get", None), ("first", None), ("keys", None), ("insert", "Already borrowed"),
                    ("ins_slot", "Already borrowed")]
    assert list(m.items()) == [(b"a", 1), (b"b", 2)]


def test_memory_figures():
    m = HalvernOrderedBytesMap()
    m[b"\x00"] = 1  # escaped to two bytes: one level and its block
    assert m.mem_used() == 56
    m[b"abcdefgh\x00"] = 2  # escaped to 10 bytes: a record of 16 + 2
    assert m.mem_used() == 40 + 32 + 18
    assert m.mem_held() >= m.mem_used()
    for k in range(200):
        m[b"%d-padding-\x00" % k] = k
    for k in range(200):
        del m[b"%d-padding-\x00" % k]
    assert m.mem_used() == 40 + 32 + 18
    released = m.shrink_to_fit()
    assert released >= 0 and m.shrink_to_fit() == 0
    assert m.mem_used() == 40 + 32 + 18
    m.clear()
    assert (len(m), m.mem_used(), m.mem_held()) == (0, 0, 0)
    m[b"x"] = 1
    assert m[b"x"] == 1


def test_long_shared_prefix():
    prefix = b"\x00" * 50_000  # 100 KB escaped
    m = HalvernOrderedBytesMap()
    m[prefix + b"a"] = 1
    m[prefix + b"b"] = 2
    assert list(m.items()) == [(prefix + b"a", 1), (prefix + b"b", 2)]
    assert m.prev_before(prefix + b"b") == (prefix + b"a", 1)
    m.clear()
    m[prefix + b"a"] = 1
    m[prefix + b"b"] = 2
    del m


def random_key(rng):
    prefix = rng.choice([b"", b"\x00" * 8, b"\x01" * 4, b"abcdefgh", b"\xff" * 8, b"\x00\x01\x02"])
    n = rng.choice([0, 1, 3, 4, 7, 8, 9, 16, rng.randrange(30)])
    k = prefix + bytes(rng.choice(b"\x00\x01\x02a\xfe\xff") for _ in range(n))
    return rng.choice([k, bytearray(k)])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_operations_against_model(seed):
    rng = random.Random(seed)
    m = HalvernOrderedBytesMap()
    d = {}
    for step in range(3000):
        k = random_key(rng)
        r = raw(k)
        op = rng.randrange(6)
        if op <= 1:
            v = rng.randrange(U64_MAX + 1)
            assert m.insert(k, v) == d.get(r)
            d[r] = v
        elif op == 2:
            m[k] = step
            d[r] = step
        elif op == 3:
            assert m.remove(k) == d.pop(r, None)
        elif op == 4:
            was = r in d
            assert m.ins_slot(k) == d.setdefault(r, 0)
            assert len(m) == len(d) and (was or m[k] == 0)
        else:
            if r in d:
                del m[k]
                del d[r]
        probe = raw(random_key(rng))
        ks = sorted(d)
        assert m.next_after(probe) == entry(d, next((x for x in ks if x > probe), None))
        assert m.prev_at_or_before(probe) == entry(d, next((x for x in reversed(ks) if x <= probe), None))
        if step % 250 == 0:
            check_all_reads(m, d, [raw(random_key(rng)) for _ in range(20)] + list(d)[:20])
    check_all_reads(m, d, list(d))


def test_docstrings_and_signatures():
    assert HalvernOrderedBytesMap.__doc__ == (
        "An ordered map from arbitrary byte-string keys to 64-bit unsigned integers.\n\n"
        "Keys compare as unsigned bytes in lexicographic order, so a key sorts before any longer key it\n"
        "prefixes. Keys may be empty and may contain any byte, including `0x00` and `0xFF`. Unlike\n"
        "`HalvernBytesMap` (unordered), this map supports ordered navigation.")
    assert HalvernOrderedBytesMap.__text_signature__ == "()"
    expected = {
        "is_empty": ("($self)", "True when no entries are in the map."),
        "contains": ("($self, key)", "Returns True if key exists in the map."),
        "get": ("($self, key, default=None)", "Look up `key`, returning `default` (or None) if absent."),
        "insert": ("($self, key, val)", "Inserts `key -> val`; returns the previous value, if any."),
        "remove": ("($self, key)", "Removes `key`; returns its value or None if missing."),
        "slot": ("($self, key)", "Value stored for `key`, or None when absent.\n\nPython has no writable value pointer, so this reads the slot's value; store through `map[key] = val`."),
        "ins_slot": ("($self, key)", "Inserts `key` with value 0 if absent (an existing value is kept) and returns its value.\n\nPython has no writable value pointer; store through `map[key] = val`."),
        "clear": ("($self)", "Removes all entries and releases memory."),
        "mem_used": ("($self)", "Heap bytes used by the live structure."),
        "mem_held": ("($self)", "Heap bytes held by the map: live structure plus retained free capacity."),
        "shrink_to_fit": ("($self)", "Releases retained free capacity; returns the bytes released."),
        "first": ("($self)", "Smallest entry `(key, value)` in byte-lexicographic order, or None when empty."),
        "last": ("($self)", "Largest entry `(key, value)` in byte-lexicographic order, or None when empty."),
        "next_at_or_after": ("($self, key)", "Smallest entry with key `>= key`, or None."),
        "next_after": ("($self, key)", "Smallest entry with key `> key`, or None."),
        "prev_at_or_before": ("($self, key)", "Largest entry with key `<= key`, or None."),
        "prev_before": ("($self, key)", "Largest entry with key `< key`, or None."),
        "keys": ("($self)", "Returns an iterator of all byte keys in ascending order."),
        "values": ("($self)", "Returns an iterator of all values in ascending key order."),
        "items": ("($self)", "Returns an iterator of `(key, value)` pairs in ascending key order."),
    }
    expect_methods(HalvernOrderedBytesMap, expected)
    assert HalvernOrderedBytesMap.empty.__doc__ == "Property returning True if empty."
    with pytest.raises(TypeError):
        type("Sub", (HalvernOrderedBytesMap,), {})
