"""HalvernBytesMap and its snapshot iterators: random workloads against a dict,
key and value conversion with its order and texts, update, for_each, the
listings, and memory accounting."""

import gc
import random

import pytest

from halvern_trie import (
    HalvernBytesMap,
    HalvernBytesMapItemIter,
    HalvernBytesMapKeyIter,
    HalvernBytesMapValueIter,
)
from model import Hook, notes

U64_MAX = 2**64 - 1
MISSING = "'Key not found in HalvernBytesMap'"
KEY_TYPE = "Expected bytes, bytearray, or str for key"


def key_bytes(key):
    return key.encode() if isinstance(key, str) else bytes(key)


def assert_same(m, model):
    """m holds exactly the model's pairs, and its listings agree."""
    keys = list(m.keys())
    values = list(m.values())
    items = list(m.items())
    seen = []
    m.for_each(lambda k, v: seen.append((k, v)))
    assert items == list(zip(keys, values)) == seen
    assert list(m) == keys
    assert dict(items) == model
    assert len(keys) == len(model) == len(m)
    assert all(type(k) is bytes for k in keys)


# ---------------------------------------------------------------------------
# Random workloads against dict[bytes, int]

KEY_LENGTHS = [0, 1, 7, 8, 9, 64, 65536]


def patterned(n, seed):
    """n bytes that depend on their place and the seed."""
    return bytes((i * 131 + seed * 7) % 251 for i in range(n))


def random_key(rng, pool):
    if pool and rng.random() < 0.7:
        raw = rng.choice(pool)
    else:
        n = rng.choice([0, 1, 2, 7, 8, 9, 15, 16, 17, rng.randrange(300)])
        raw = bytes(rng.choice([0, 0, 1, 97, 255, rng.randrange(256)]) for _ in range(n))
    form = rng.random()
    if form < 0.2:
        return bytearray(raw)
    if form < 0.4:
        try:
            return raw.decode()  # a str stands for its UTF-8 bytes
        except UnicodeDecodeError:
            pass
    return raw


@pytest.mark.parametrize("seed", range(4))
def test_random_operations_against_dict(seed):
    rng = random.Random(seed)
    m = HalvernBytesMap()
    model = {}
    pool = [b"", b"\0", b"\0\0", b"a", b"a\0", b"a\0b", b"x" * 1000, "é".encode()]
    pool += [patterned(n, 2) for n in KEY_LENGTHS]
    pool += [bytes(rng.randrange(256) for _ in range(rng.randrange(40))) for _ in range(300)]
    for step in range(6000):
        key = random_key(rng, pool)
        kb = key_bytes(key)
        op = rng.random()
        if op < 0.3:
            value = rng.choice([0, 1, U64_MAX, rng.getrandbits(64)])
            assert m.insert(key, value) == model.get(kb)
            model[kb] = value
        elif op < 0.4:
            m[key] = model[kb] = rng.getrandbits(64)
        elif op < 0.55:
            assert m.remove(key) == model.pop(kb, None)
        elif op < 0.6:
            if kb in model:
                del m[key]
                del model[kb]
            else:
                with pytest.raises(KeyError):
                    del m[key]
        elif op < 0.65:
            assert m.pop(key, 5) == model.pop(kb, 5)
        elif op < 0.8:
            assert m.get(key) == model.get(kb)
            assert (key in m) == m.contains(key) == m.contains_key(key) == (kb in model)
        elif op < 0.9:
            if kb in model:
                assert m[key] == model[kb]
            else:
                with pytest.raises(KeyError):
                    m[key]
        elif op < 0.95:
            assert len(m) == len(model) and bool(m) == bool(model) and m.is_empty() == (not model)
        elif op < 0.995:
            pairs = [(random_key(rng, pool), rng.getrandbits(64)) for _ in range(rng.randrange(4))]
            if rng.random() < 0.5:  # a dict, its bytearray keys as bytes
                pairs = list({bytes(k) if isinstance(k, bytearray) else k: v for k, v in pairs}.items())
                m.update(dict(pairs))
            else:
                m.update(pairs)
            model.update((key_bytes(k), v) for k, v in pairs)
        else:
            m.clear()
            model.clear()
            assert m.mem_used() == 0
        if step % 500 == 0:
            assert_same(m, model)
    assert_same(m, model)


def test_many_keys_cross_the_index_forms_both_ways():
    m = HalvernBytesMap()
    keys = [b"k%d" % i for i in range(2000)]
    for i, k in enumerate(keys):
        m[k] = i
    assert_same(m, {k: i for i, k in enumerate(keys)})
    for k in keys[:1990]:
        del m[k]
    assert_same(m, {k: i for i, k in enumerate(keys) if i >= 1990})
    for k in keys[1990:]:
        assert m.pop(k) is not None
    assert len(m) == 0 and m.mem_used() == 0


# ---------------------------------------------------------------------------
# Keys, values and the texts of their refusals


def test_str_bytes_and_bytearray_are_one_key():
    m = HalvernBytesMap()
    m["a"] = 1
    assert m[b"a"] == 1
    assert bytearray(b"a") in m
    m["é"] = 2
    assert m[b"\xc3\xa9"] == 2
    assert list(m.keys()).count(b"a") == 1


@pytest.mark.parametrize("key", [b"", b"\0", b"a\0b", b"a\0", "\0", bytearray(b"\0\0"), b"k" * 10000])
def test_empty_nul_and_long_keys(key):
    m = HalvernBytesMap()
    m[key] = 3
    neighbours = [key_bytes(key) + b"\0", key_bytes(key)[:-1]]
    for other in neighbours:
        if other != key_bytes(key):
            assert other not in m
    assert m[key] == 3
    assert list(m.keys()) == [key_bytes(key)]
    assert m.remove(key) == 3
    assert key not in m and len(m) == 0


@pytest.mark.parametrize("key", [1, None, 1.5, memoryview(b"a"), [b"a"]])
def test_key_of_another_type(key):
    m = HalvernBytesMap()
    m[b"a"] = 1
    calls = [lambda: key in m, lambda: m[key], lambda: m.get(key), lambda: m.insert(key, 1),
             lambda: m.remove(key), lambda: m.pop(key), lambda: m.contains(key),
             lambda: m.contains_key(key), lambda: m.__setitem__(key, 1), lambda: m.__delitem__(key)]
    for call in calls:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == KEY_TYPE
        assert notes(e) == []
    assert dict(m.items()) == {b"a": 1}


def test_lone_surrogate_key_raises_the_encoding_error():
    m = HalvernBytesMap()
    with pytest.raises(UnicodeEncodeError) as e:
        m.insert("\ud800", 1)
    assert notes(e) == []
    assert len(m) == 0


def test_absent_key_rules():
    m = HalvernBytesMap()
    m[b"present"] = 1
    assert m.get(b"k") is None and m.get(b"k", None) is None and m.get(b"k", 5) == 5
    assert m.pop(b"k", 0) == 0
    assert m.remove(b"k") is None
    for call in (lambda: m.pop(b"k"), lambda: m.pop(b"k", None), lambda: m[b"k"],
                 lambda: m.__delitem__(b"k")):
        with pytest.raises(KeyError) as e:
            call()
        assert str(e.value) == MISSING
    assert dict(m.items()) == {b"present": 1}


@pytest.mark.parametrize("bad, exc", [(-1, OverflowError), (2**64, OverflowError), ("x", TypeError),
                                      (1.5, TypeError), (Hook(-1), OverflowError)])
def test_value_conversion_refusals_carry_their_note(bad, exc):
    m = HalvernBytesMap()
    m[b"k"] = 7
    cases = [(lambda: m.insert(b"k", bad), "val"), (lambda: m.insert(b"new", bad), "val"),
             (lambda: m.__setitem__(b"k", bad), "val"), (lambda: m.get(b"k", bad), "default"),
             (lambda: m.pop(b"k", bad), "default"), (lambda: m.pop(b"absent", bad), "default")]
    for call, name in cases:
        with pytest.raises(exc) as e:
            call()
        assert notes(e) == [f"while processing '{name}'"]
    assert dict(m.items()) == {b"k": 7}  # pop with a bad default removed nothing


def test_values_convert_before_keys_and_defaults_before_keys():
    m = HalvernBytesMap()
    with pytest.raises(TypeError) as e:
        m[1] = "x"
    assert notes(e) == ["while processing 'val'"]
    with pytest.raises(OverflowError):
        m.insert(1, -1)
    with pytest.raises(OverflowError):
        m.get(1, -1)
    with pytest.raises(TypeError) as e:
        m.pop(1, 2)  # a good default, then the key
    assert str(e.value) == KEY_TYPE


def test_insert_returns_previous_and_extreme_values():
    m = HalvernBytesMap()
    assert m.insert(b"k", U64_MAX) is None
    assert m[b"k"] == U64_MAX
    assert m.insert(b"k", 1) == U64_MAX
    m[b"t"] = True
    m[b"i"] = Hook(9)
    assert len(m) == 3 and m[b"t"] == 1 and m[b"i"] == 9


def test_construction_repr_and_empty():
    m = HalvernBytesMap()
    assert repr(m) == "HalvernBytesMap(len=0)"
    assert m.empty and m.is_empty() and not m
    m.update([(b"a", 1), (b"b", 2)])
    assert repr(m) == "HalvernBytesMap(len=2)"
    assert not m.empty and not m.is_empty() and m
    with pytest.raises(TypeError):
        HalvernBytesMap(1)
    with pytest.raises(TypeError):
        HalvernBytesMap(items=[])


def capacity_class(n):
    return n if n <= 2 else -(-n // 4) * 4 if n <= 16 else 24 if n <= 24 else 32


def test_mem_used_across_the_index_switch():
    # Up to 31 distinct hashes the index is one root-leaf block of 16 bytes
    # per slot; the 32nd makes a tree, which turns back into a root leaf when
    # removals leave 30.
    m = HalvernBytesMap()
    keys = [b"key-%d" % i for i in range(32)]
    key_bytes_total = 0
    for n, k in enumerate(keys, 1):
        m[k] = n
        key_bytes_total += len(k)
        buckets = 48 * n + key_bytes_total
        if n <= 31:
            assert m.mem_used() == 16 * capacity_class(n) + buckets, n
    assert m.mem_used() != 16 * 32 + buckets  # a tree of 32 hashes
    del m[keys[31]]
    buckets -= 48 + len(keys[31])
    assert m.mem_used() != 16 * 32 + buckets  # 31 hashes: still a tree
    del m[keys[30]]
    buckets -= 48 + len(keys[30])
    assert m.mem_used() == 16 * 32 + buckets  # 30: a root leaf again


def test_mem_used():
    m = HalvernBytesMap()
    assert m.mem_used() == 0
    m[b"abcde"] = 1
    assert m.mem_used() == 5 + 64  # root leaf, bucket header, entry, key bytes
    m[b"abcde"] = 2
    assert m.mem_used() == 5 + 64
    m[b""] = 3
    assert m.mem_used() == 5 + 48 + 32 + 48  # two hashes: a 32-byte root leaf
    for i in range(100):
        m[b"%d" % i] = i
    assert m.mem_used() > 100 * 48
    m.clear()
    assert m.mem_used() == 0 and len(m) == 0
    m[b"abcde"] = 1
    assert m.mem_used() == 5 + 64


def test_keys_of_every_length_and_their_memory_figures():
    # The figures are those the map has always reported for these contents:
    # a root leaf of 16 bytes per slot, 48 bytes per bucket of one entry and
    # the key bytes.
    m = HalvernBytesMap()
    model = {}
    steps = [("set", n, n) for n in KEY_LENGTHS] + [("set", 64, 5), ("del", 8, None), ("del", 0, None),
                                                      ("del", 65536, None)]
    figures = [64, 129, 216, 272, 393, 505, 66089, 66089, 66033, 65985, 337]
    for (op, n, value), mem_used in zip(steps, figures, strict=True):
        key = patterned(n, 1)
        if op == "set":
            m[key] = model[key] = value
        else:
            del m[key]
            del model[key]
        assert m.mem_used() == mem_used, (op, n)
        assert_same(m, model)
        for length in KEY_LENGTHS:
            for probe in (patterned(length, 1), patterned(length, 1) + b"\0", patterned(length, 1)[1:]):
                assert m.get(probe) == model.get(probe)


# ---------------------------------------------------------------------------
# update


def test_update_from_dict_and_pairs():
    m = HalvernBytesMap()
    assert m.update({b"a": 1, "b": 2}) is None
    m.update([(bytearray(b"c"), 3)])
    assert dict(m.items()) == {b"a": 1, b"b": 2, b"c": 3}
    m.update([(b"a", 10), (b"a", 11), (b"d", Hook(4))])  # the last pair of a key wins
    assert m[b"a"] == 11 and m[b"d"] == 4
    m.update(((b"e", 5),))
    m.update(iter([(b"f", 6)]))

    class Pair(tuple):
        pass

    class SubDict(dict):
        def items(self):
            raise AssertionError("not called")

        def __iter__(self):
            raise AssertionError("not called")

    m.update([Pair((b"g", 7))])
    m.update(SubDict({b"h": 8}))
    assert [m[k] for k in (b"e", b"f", b"g", b"h")] == [5, 6, 7, 8]


@pytest.mark.parametrize("other, exc, text, stored", [
    ([(b"a", 1), [b"b", 2]], TypeError, "'list' object is not an instance of 'tuple'", {b"a": 1}),
    ([(b"a", 1), None], TypeError, "'None' is not an instance of 'tuple'", {b"a": 1}),
    ([(b"a", 1, 2)], ValueError, "expected tuple of length 2, but got tuple of length 3", {}),
    ([()], ValueError, "expected tuple of length 2, but got tuple of length 0", {}),
    (5, TypeError, None, {}),
    ({b"a": 1, b"b": -1, b"c": 3}, OverflowError, None, {b"a": 1}),
    ([(b"a", 1), (2, -1)], OverflowError, None, {b"a": 1}),  # pairs: the value first
    ({b"a": 1, 2: -1}, TypeError, KEY_TYPE, {b"a": 1}),      # dicts: the key first
    ([(b"a", 1), (2, 3)], TypeError, KEY_TYPE, {b"a": 1}),
    ({"\ud800": 1}, UnicodeEncodeError, None, {}),
])
def test_update_stops_at_the_failing_pair(other, exc, text, stored):
    m = HalvernBytesMap()
    with pytest.raises(exc) as e:
        m.update(other)
    if text is not None:
        assert str(e.value) == text
    assert notes(e) == []
    assert dict(m.items()) == stored


def test_update_from_an_iterator_that_raises():
    def gen():
        yield (b"a", 1)
        raise KeyError("boom")

    m = HalvernBytesMap()
    with pytest.raises(KeyError, match="boom"):
        m.update(gen())
    assert dict(m.items()) == {b"a": 1}


def test_update_from_maps():
    m = HalvernBytesMap()
    m[b"x"] = 1
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.update(m)
    other = HalvernBytesMap()
    other.update({b"a": 1, b"": 2})
    m.update(other.items())
    assert dict(m.items()) == {b"x": 1, b"a": 1, b"": 2}
    with pytest.raises(TypeError, match="^'bytes' object is not an instance of 'tuple'$"):
        m.update(other)
    m.update(HalvernBytesMap())  # an empty map is an empty iterable


def test_update_refuses_a_dict_that_changes():
    d = {b"a": 1, b"b": 2, b"c": 3}
    d[b"b"] = Hook(2, lambda: d.__setitem__(b"z", 9))
    m = HalvernBytesMap()
    with pytest.raises(RuntimeError):
        m.update(d)
    assert dict(m.items()) == {b"a": 1, b"b": 2}

    # Same size, other keys.
    d = {b"a": 1, b"b": 2}

    def swap():
        del d[b"a"]
        d[b"q"] = 5

    d[b"b"] = Hook(2, swap)
    m = HalvernBytesMap()
    with pytest.raises(RuntimeError):
        m.update(d)
    assert m[b"b"] == 2 and set(m.keys()) <= {b"a", b"b", b"q"}


def test_update_keeps_the_key_alive_while_its_value_drops_it():
    # The only reference to the key is the dict's; the value's __index__
    # empties the dict. The key's bytes must stay valid for the insertion
    # (read after free without strong references; AddressSanitizer shows it).
    d = {}
    key = bytes(range(40)) * 3
    d[bytes(bytearray(key))] = Hook(7, d.clear)  # a new object, held by d alone
    m = HalvernBytesMap()
    with pytest.raises(RuntimeError):
        m.update(d)
    assert dict(m.items()) == {key: 7}


def test_update_source_that_uses_the_map():
    m = HalvernBytesMap()
    m[b"a"] = 1

    def reads():
        yield (b"b", 2)
        m.get(b"a")

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.update(reads())

    def writes():
        yield (b"c", 3)
        m.insert(b"d", 4)

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        m.update(writes())
    assert dict(m.items()) == {b"a": 1, b"b": 2, b"c": 3}


def test_conversion_hooks_that_use_the_map():
    m = HalvernBytesMap()
    m[b"a"] = 1
    with pytest.raises(RuntimeError) as e:
        m.insert(b"b", Hook(2, lambda: m.get(b"a")))
    assert str(e.value) == "Already mutably borrowed"
    assert notes(e) == ["while processing 'val'"]
    with pytest.raises(RuntimeError) as e:
        m.get(b"a", Hook(2, lambda: m.insert(b"c", 1)))
    assert str(e.value) == "Already borrowed"
    assert notes(e) == ["while processing 'default'"]
    assert m.get(b"zz", Hook(5, lambda: m.get(b"a"))) == 5  # reading inside a read
    assert dict(m.items()) == {b"a": 1}


# ---------------------------------------------------------------------------
# for_each


def filled(n):
    m = HalvernBytesMap()
    m.update((b"key%d" % i, i) for i in range(n))
    m[b""] = U64_MAX
    m[b"\0z"] = 0
    return m


def test_for_each_passes_fresh_bytes_and_ints_in_listing_order():
    m = filled(50)
    seen = []
    assert m.for_each(lambda k, v: seen.append((k, v)) or "ignored") is None
    assert seen == list(m.items())
    assert (b"", U64_MAX) in seen and (b"\0z", 0) in seen
    assert all(type(k) is bytes and type(v) is int for k, v in seen)


def test_for_each_stops_calling_after_the_first_exception():
    m = filled(50)
    calls = []

    def callback(k, v):
        calls.append(k)
        if len(calls) == 7:
            raise ValueError("seventh")

    with pytest.raises(ValueError, match="seventh"):
        m.for_each(callback)
    assert len(calls) == 7
    assert len(m) == 52


def test_for_each_callback_that_reenters():
    m = filled(10)
    inner = []

    def reads(k, v):
        inner.append((m.get(k), len(list(m.keys()))))

    m.for_each(reads)
    assert inner == [(v, 12) for _, v in m.items()]

    errors = []

    def catches(k, v):
        try:
            m.insert(b"new", 1)
        except RuntimeError as exc:
            errors.append(str(exc))

    m.for_each(catches)
    assert errors == ["Already borrowed"] * 12

    calls = []

    def writes(k, v):
        calls.append(k)
        m.insert(b"new", 1)

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        m.for_each(writes)
    assert len(calls) == 1
    assert b"new" not in m and len(m) == 12


def test_for_each_callable_checks():
    assert HalvernBytesMap().for_each(None) is None  # never called on an empty map
    assert HalvernBytesMap().for_each(42) is None
    with pytest.raises(TypeError):
        filled(1).for_each(None)
    with pytest.raises(TypeError):
        filled(1).for_each(lambda k: None)  # two arguments are passed


# ---------------------------------------------------------------------------
# Snapshot iterators


@pytest.mark.parametrize("method, cls", [("keys", HalvernBytesMapKeyIter), ("values", HalvernBytesMapValueIter),
                                         ("items", HalvernBytesMapItemIter), ("__iter__", HalvernBytesMapKeyIter)])
def test_iterators_are_snapshots(method, cls):
    m = filled(20)
    expected = list(getattr(m, method)())
    it = getattr(m, method)()
    assert type(it) is cls
    assert iter(it) is it
    assert len(it) == len(m) == 22
    first = next(it)
    assert len(it) == 21
    m.clear()
    m[b"late"] = 1
    del m
    gc.collect()
    assert iter(it) is it  # not restarted
    rest = list(it)
    assert [first] + rest == expected
    assert len(it) == 0
    with pytest.raises(StopIteration):
        next(it)
    assert len(it) == 0


@pytest.mark.parametrize("method", ["keys", "values", "items", "__iter__"])
def test_iterators_of_an_empty_map(method):
    it = getattr(HalvernBytesMap(), method)()
    assert len(it) == 0
    with pytest.raises(StopIteration):
        next(it)


def test_item_iterator_yields_pairs():
    m = HalvernBytesMap()
    m[b"a\0"] = 2
    m[""] = 1
    assert sorted(m.items()) == [(b"", 1), (b"a\0", 2)]
    assert sorted(m.values()) == [1, 2]


def test_two_maps_with_the_same_keys_may_list_them_apart():
    keys = [b"%d" % i for i in range(300)]
    a, b = HalvernBytesMap(), HalvernBytesMap()
    for k in keys:
        a[k] = b[k] = 1
    assert list(a.keys()) != list(b.keys())
    assert sorted(a.keys()) == sorted(b.keys())
    assert list(a.keys()) == list(a.keys())
    # After a clear the hash keys stay: the same keys list the same way.
    before = list(a.keys())
    a.clear()
    for k in reversed(keys):
        a[k] = 1
    assert list(a.keys()) == before


# ---------------------------------------------------------------------------
# The class's attributes and their texts

METHOD_DOCS = [
    ("is_empty", "($self)", "True when no entries are in the map.\nTrue when empty."),
    ("contains", "($self, key)", "Returns True if key exists in the map."),
    ("contains_key", "($self, key)", "Returns True if key exists in the map."),
    ("get", "($self, key, default=None)", "Look up `key`, returning `default` (or None) if absent."),
    ("insert", "($self, key, val)", "Inserts `key -> val`; returns previous value, if any."),
    ("remove", "($self, key)", "Removes `key`; returns its value or None if missing."),
    ("pop", "($self, key, default=None)",
     "Removes `key` and returns its value. If `key` is absent, returns `default`\n"
     "if given, otherwise raises `KeyError`."),
    ("clear", "($self)", "Removes all entries and releases memory."),
    ("mem_used", "($self)", "Heap bytes used by the hash trie and buckets."),
    ("keys", "($self)", "Returns an iterator of all byte keys."),
    ("values", "($self)", "Returns an iterator of all values."),
    ("for_each", "($self, callback)", "Iterates over all (key, value) pairs with a Python callback."),
    ("items", "($self)", "Returns an iterator of `(key, value)` pairs."),
    ("update", "($self, other)", "Updates the map from another mapping or iterable of `(key, value)` pairs."),
]


def test_docstrings_signatures_and_attribute_order():
    assert HalvernBytesMap.__text_signature__ == "()"
    assert HalvernBytesMap.__doc__ == ("A sparse, dynamic, unordered map from arbitrary byte keys (including "
                                       "NUL bytes) to 64-bit unsigned integers.")
    assert HalvernBytesMap.empty.__doc__ == "Property returning True if empty."
    for name, signature, doc in METHOD_DOCS:
        method = getattr(HalvernBytesMap, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name
    own = [n for n in vars(HalvernBytesMap) if not n.startswith("__") and n != "empty"]
    assert own == [name for name, _, _ in METHOD_DOCS]
    for slot in ("__len__", "__getitem__", "__setitem__", "__contains__", "__iter__", "__repr__"):
        assert slot in vars(HalvernBytesMap)
