"""HalvernMap against a plain model: item access, point operations, ordered
queries, batch lookup, views, accounting, bulk insertion, dict walks and
snapshot iterators."""

import array
import collections

import pytest

from halvern_trie import HalvernMap, HalvernSet

from model import (DISTRIBUTIONS, U64_MAX, Hook, SortedModel, deep_and_shallow_keys, expect_methods,
                   hover, keys_with_repeats, lane_batches, notes, probes, random_phases, rng_for,
                   sizes_of_interest)

Pair = collections.namedtuple("Pair", "key value")


def entry(model, k):
    return None if k is None else (k, model.values[k])


def check_queries(m, model, rng):
    """Every reading method of `m` agrees with the model."""
    keys = model.keys
    items = [(k, model.values[k]) for k in keys]
    assert len(m) == len(keys)
    assert bool(m) == bool(keys) and m.empty == (not keys) and m.is_empty() == (not keys)
    assert m.items() == m.to_list() == m.range() == items
    assert m.keys() == keys == list(m)
    assert m.values() == [v for _, v in items]
    assert m.first() == (items[0] if items else None)
    assert m.last() == (items[-1] if items else None)
    ps = probes(rng, keys, 40)
    for k in ps:
        present = k in model.values
        assert (k in m) == m.contains(k) == m.contains_key(k) == present
        assert m.get(k) == model.values.get(k)
        if present:
            assert m[k] == model.values[k]
        assert m.next_at_or_after(k) == entry(model, model.next_at_or_after(k)) == m.next(k, True)
        assert m.next_after(k) == entry(model, model.next_after(k)) == m.next(k)
        assert m.prev_at_or_before(k) == entry(model, model.prev_at_or_before(k)) == m.prev(k, True)
        assert m.prev_before(k) == entry(model, model.prev_before(k)) == m.prev(k)
        assert m.count_below(k) == model.count_below(k)
    for a, b in zip(ps, ps[1:]):
        assert m.count_range(a, b) == model.count_range(a, b)
        assert m.range(a, b) == [entry(model, k) for k in model.range(a, b)]
        assert m.range(a, b, inclusive=False) == [entry(model, k) for k in model.range(a, b, False)]
    assert m.count_range(0, U64_MAX) == len(keys)
    for i in {0, len(keys) // 2, max(len(keys) - 1, 0), len(keys)}:
        assert m.by_count(i) == (items[i] if i < len(items) else None)
    assert m.get_batch(ps) == [model.values.get(k) for k in ps]
    assert m.validate() is True and m.validate_explain() is None


# ---------------------------------------------------------------------------
# Construction


def test_empty_map():
    for m in (HalvernMap(), HalvernMap(None), HalvernMap({}), HalvernMap([]), HalvernMap(items=())):
        check_queries(m, SortedModel(), rng_for("empty"))
        assert repr(m) == "HalvernMap(len=0)"
        assert (m.mem_used(), m.mem_held(), m.shrink_to_fit(), m.total_node_allocs()) == (0, 0, 0, 0)
        assert m.get_batch([1, 2]) == [None, None]


def pairs_then_raise():
    yield (1, 2)
    raise ValueError("boom")


@pytest.mark.parametrize("items, expected", [
    ({1: 10, 2: 20}, [(1, 10), (2, 20)]),
    ([(1, 2), (1, 3)], [(1, 3)]),
    ([Pair(4, 5)], [(4, 5)]),
    (iter([(5, 6)]), [(5, 6)]),
    ({U64_MAX: U64_MAX, 0: 0}, [(0, 0), (U64_MAX, U64_MAX)]),
    ("", []),
    (HalvernMap(), []),
    ([(True, False)], [(1, 0)]),
])
def test_constructor_reads_pairs(items, expected):
    assert HalvernMap(items).items() == expected


@pytest.mark.parametrize("items, exc, text", [
    ([(1, 2, 3)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([()], ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ([[1, 2]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([None], TypeError, "'None' is not an instance of 'tuple'"),
    ("ab", TypeError, "'str' object is not an instance of 'tuple'"),
    (HalvernMap({1: 2}), TypeError, "'int' object is not an instance of 'tuple'"),
    (HalvernSet([1]), TypeError, "'int' object is not an instance of 'tuple'"),
    (5, TypeError, None),
    ({-1: 0}, OverflowError, None),
    ([(0, 2**64)], OverflowError, None),
    ({1.5: 0}, TypeError, None),
    ({-1: "x"}, OverflowError, None),  # the key's error comes first
    (pairs_then_raise(), ValueError, "boom"),
])
def test_constructor_refuses_without_note(items, exc, text):
    with pytest.raises(exc) as e:
        HalvernMap(items)
    if text is not None:
        assert str(e.value) == text
    assert notes(e) == []


class SneakyDict(dict):
    def __iter__(self):
        raise AssertionError("a dict is read from its storage")

    def items(self):
        raise AssertionError("a dict is read from its storage")

    def __getitem__(self, key):
        raise AssertionError("a dict is read from its storage")


def test_dict_subclass_read_from_storage():
    d = SneakyDict()
    dict.__setitem__(d, 3, 30)
    dict.__setitem__(d, 1, 10)
    assert HalvernMap(d).items() == [(1, 10), (3, 30)]
    m = HalvernMap()
    m.update(d)
    assert m.items() == [(1, 10), (3, 30)]


# ---------------------------------------------------------------------------
# Dict walks that Python code changes while they run


def test_dict_cleared_by_key_conversion_keeps_entry_alive():
    # Clearing the dict drops its references to the entry being converted;
    # the walk holds its own, converts the value and then refuses the dict.
    for build in (HalvernMap, lambda d: HalvernMap().update(d)):
        d = {}
        d[Hook(1, d.clear)] = Hook(2)
        with pytest.raises(RuntimeError, match="changed size"):
            build(d)
    m = HalvernMap()
    d = {}
    d[Hook(1, d.clear)] = Hook(2)
    with pytest.raises(RuntimeError):
        m.update(d)
    assert m.items() == [(1, 2)]


def test_dict_growing_during_walk_is_refused():
    d = {1: 1}
    d[Hook(2, lambda: d.__setitem__(99, 99))] = 2
    m = HalvernMap()
    with pytest.raises(RuntimeError, match="changed size"):
        m.update(d)
    assert m.items() == [(1, 1), (2, 2)]


def test_dict_replacing_keys_at_same_size_is_refused():
    d = {}
    c = Hook(3, lambda: (d.__delitem__(a), d.__setitem__(Hook(4), 4)))
    a = Hook(1, lambda: (d.__delitem__(b), d.__setitem__(c, 3)))
    b = Hook(2)
    d[a] = 1
    d[b] = 2
    with pytest.raises(RuntimeError, match="changed during iteration"):
        HalvernMap(d)
    m = HalvernMap()
    c.action = lambda: (d.__delitem__(a), d.__setitem__(Hook(4), 4))
    d.clear()
    a.action = lambda: (d.__delitem__(b), d.__setitem__(c, 3))
    d[a] = 1
    d[b] = 2
    with pytest.raises(RuntimeError, match="changed during iteration"):
        m.update(d)
    assert m.items() == [(1, 1), (3, 3), (4, 4)]


# ---------------------------------------------------------------------------
# Item access and point operations


def test_item_protocol():
    m = HalvernMap()
    with pytest.raises(KeyError) as e:
        m[5]
    assert e.value.args == ("Key 5 not found in HalvernMap",)
    with pytest.raises(KeyError) as e:
        m[U64_MAX]
    assert e.value.args == ("Key 18446744073709551615 not found in HalvernMap",)
    m[1] = 2
    m[1] = 3
    assert m[1] == 3 and len(m) == 1
    with pytest.raises(OverflowError) as e:
        m[1] = -1
    assert notes(e) == ["while processing 'val'"] and m[1] == 3
    with pytest.raises(OverflowError) as e:
        m[-1]
    assert notes(e) == ["while processing 'key'"]
    with pytest.raises(TypeError) as e:
        m["a"]
    assert notes(e) == ["while processing 'key'"]
    m[True] = 4
    assert m[1] == 4
    with pytest.raises(KeyError) as e:
        del m[7]
    assert e.value.args == ("Key 7 not found in HalvernMap",)
    del m[1]
    assert len(m) == 0
    with pytest.raises(TypeError):
        m < m  # no ordering of its own


def test_point_methods():
    m = HalvernMap()
    assert m.insert(1, 5) is None and m.insert(1, 6) == 5
    assert m.remove(1) == 6 and m.remove(1) is None
    m[9] = 90
    assert m.get(9) == 90 and m.get(8) is None and m.get(8, None) is None and m.get(8, 7) == 7
    with pytest.raises(OverflowError) as e:
        m.get(9, -1)
    assert notes(e) == ["while processing 'default'"]
    for args in ((8,), (8, None)):
        with pytest.raises(KeyError) as e:
            m.pop(*args)
        assert e.value.args == ("Key 8 not found in HalvernMap",)
    assert m.pop(8, 0) == 0
    r = m.pop(8, True)
    assert r == 1 and type(r) is int
    with pytest.raises(TypeError) as e:
        m.pop(9, "x")
    assert notes(e) == ["while processing 'default'"] and m[9] == 90
    assert m.pop(9) == 90 and len(m) == 0
    m[3] = 1
    for k in (3, 4):
        assert m.contains(k) == m.contains_key(k) == (k in m)


def test_root_leaf_to_tree_and_back():
    m = HalvernMap()
    for k in range(31):
        m[k * 3] = k
    assert len(m) == 31
    m[1000] = 1000
    assert len(m) == 32 and m.validate()
    del m[0]
    del m[3]
    assert len(m) == 30 and m.validate_explain() is None
    assert all(m[k * 3] == k for k in range(2, 31)) and m[1000] == 1000


def test_clear():
    m = HalvernMap((k, k) for k in range(0, 3000, 7))
    allocs = m.total_node_allocs()
    assert m.clear() is None
    assert len(m) == 0 and m.mem_used() == 0 and m.mem_held() == 0
    assert m.total_node_allocs() == allocs
    m[1] = 1
    assert m.items() == [(1, 1)]


# ---------------------------------------------------------------------------
# Accounting


# Live bytes of a root leaf: cap(count) keys and cap(count) values.
ROOT_LEAF_BYTES = {1: 16, 2: 32, 3: 64, 4: 64, 5: 128, 8: 128, 9: 192, 12: 192, 13: 256,
                   16: 256, 17: 384, 24: 384, 25: 512, 31: 512}


def test_memory_figures():
    m = HalvernMap()
    m[7] = 70
    assert (m.mem_used(), m.total_node_allocs(), m.mem_held()) == (16, 1, 4096)
    assert m.shrink_to_fit() == 0 and m.mem_held() == 4096
    m.clear()
    assert (m.mem_used(), m.mem_held(), m.total_node_allocs()) == (0, 0, 1)

    m = HalvernMap({7: 70})
    del m[7]
    assert m.mem_used() == 0 and m.mem_held() == 4096
    assert m.shrink_to_fit() == 4096 and m.mem_held() == 0

    m = HalvernMap()
    for n in range(1, 32):
        m[n] = n
        if n in ROOT_LEAF_BYTES:
            assert m.mem_used() == ROOT_LEAF_BYTES[n], n
    before = m.mem_used()
    m[1] = 5  # a present key changes no figure
    assert m.mem_used() == before
    assert m.mem_held() >= m.mem_used()


# ---------------------------------------------------------------------------
# Ordered queries, views and batch lookup on every size class


@pytest.mark.parametrize("dist", DISTRIBUTIONS, ids=lambda d: d.__name__)
def test_queries_on_size_classes(dist):
    for n in sizes_of_interest():
        rng = rng_for("map-queries", dist.__name__, n)
        keys = dist(rng, n)
        items = [(k, rng.getrandbits(64) if rng.random() < 0.5 else rng.randrange(3)) for k in keys]
        m = HalvernMap(items)
        check_queries(m, SortedModel(items), rng)


def test_query_edges():
    m = HalvernMap({0: 1, 5: 2, 9: 3, U64_MAX: 4})
    assert m.next_after(U64_MAX) is None and m.next_at_or_after(U64_MAX) == (U64_MAX, 4)
    assert m.prev_before(0) is None and m.prev_at_or_before(0) == (0, 1)
    assert m.count_below(0) == 0 and m.count_below(U64_MAX) == 3
    assert m.count_range(9, 3) == 0 and m.count_range(5, 5) == 1 and m.count_range(6, 6) == 0
    assert m.range(5, 5) == [(5, 2)] and m.range(5, 5, inclusive=False) == []
    assert m.range(5, 9, False) == [(5, 2)] and m.range(end=0, inclusive=False) == []
    assert m.range(10, 3) == [] and m.range(None) == m.range(0) == m.to_list()
    with pytest.raises(OverflowError) as e:
        m.by_count(-1)
    assert notes(e) == ["while processing 'index'"]
    for bad in (1, None):
        with pytest.raises(TypeError) as e:
            m.next(1, bad)
        assert notes(e) == ["while processing 'inclusive'"]
        with pytest.raises(TypeError):
            m.prev(1, bad)
    keys = m.keys()
    m[77] = 1
    assert keys == [0, 5, 9, U64_MAX]  # a list returned earlier is not a view


def test_get_batch_matches_single_lookups():
    for dist in DISTRIBUTIONS:
        for n in sizes_of_interest():
            rng = rng_for("map-batch", dist.__name__, n)
            keys = dist(rng, n)
            m = HalvernMap((k, k ^ 0x5555) for k in keys)
            ps = probes(rng, keys, 40)
            for length in (0, 1, 7, 8, 9, 17, len(ps)):
                batch = ps[:length]
                assert m.get_batch(batch) == [m.get(k) for k in batch]
            base = min(keys) if max(keys) < U64_MAX - 1000 else 0
            dense = range(base, base + 1000)
            assert m.get_batch(dense) == [m.get(k) for k in dense]


def test_large_get_batch_matches_single_lookups():
    # Batches of thousands, repeats included.
    for dist in DISTRIBUTIONS:
        rng = rng_for("large-map-batch", dist.__name__)
        keys = dist(rng, 6000)
        m = HalvernMap((k, k ^ 0x5555) for k in keys)
        batch = probes(rng, keys, 5000)
        batch += batch[:700]
        assert m.get_batch(batch) == [m.get(k) for k in batch]


def test_get_batch_lanes_ending_out_of_order():
    deep, shallow = deep_and_shallow_keys()
    m = HalvernMap((k, k ^ 0xABCD) for k in deep)
    for batch in lane_batches(deep, shallow):
        assert m.get_batch(batch) == [None if k == shallow else k ^ 0xABCD for k in batch], batch


def test_get_batch_inputs():
    m = HalvernMap({3: 30, 7: 70})
    assert m.get_batch([]) == []
    assert m.get_batch([3, 3, 7]) == [30, 30, 70]
    assert m.get_batch(bytes([7])) == [70]
    assert m.get_batch(keys=(8,)) == [None]
    for bad in ("12", (x for x in [1]), {1}, None):
        with pytest.raises(TypeError) as e:
            m.get_batch(bad)
        assert notes(e) == ["while processing 'keys'"]
    with pytest.raises(OverflowError) as e:
        m.get_batch([1, -1])
    assert notes(e) == ["while processing 'keys'"]


def test_validate_explain_on_trees():
    m = HalvernMap((k * 977, k) for k in range(5000))
    for k in range(0, 5000, 3):
        del m[k * 977]
    assert m.validate() is True and m.validate_explain() is None


# ---------------------------------------------------------------------------
# Snapshot iterator


def test_key_iterator_is_a_snapshot():
    m = HalvernMap({5: 1, 0: 2, U64_MAX: 3})
    it = iter(m)
    assert type(it).__name__ == "HalvernMapKeyIter" and iter(it) is it and len(it) == 3
    m[6] = 6
    assert next(it) == 0
    m.clear()
    del m
    assert list(it) == [5, U64_MAX] and len(it) == 0
    with pytest.raises(StopIteration):
        next(it)
    big = HalvernMap((k, k) for k in range(1000))
    a, b = iter(big), iter(big)
    next(a)
    assert len(a) == 999 and len(b) == 1000 and list(b) == list(range(1000))


# ---------------------------------------------------------------------------
# Bulk insertion


def packed(*values):
    return b"".join(v.to_bytes(8, "little") for v in values)


@pytest.mark.parametrize("keys, values, count, items", [
    (b"", b"", 0, []),
    ([], [], 0, []),
    ([1, 2, 1], [10, 20, 30], 3, [(1, 30), (2, 20)]),
    (packed(1, U64_MAX), [5, 6], 2, [(1, 5), (U64_MAX, 6)]),
    (bytearray(packed(3)), memoryview(packed(9)), 1, [(3, 9)]),
    (array.array("Q", [4]), array.array("Q", [8]), 1, [(4, 8)]),
    (range(40), range(40, 80), 40, [(k, k + 40) for k in range(40)]),
])
def test_insert_many_inputs(keys, values, count, items):
    m = HalvernMap()
    assert m.insert_many(keys, values) == count
    assert m.items() == items


def test_insert_many_numpy():
    np = pytest.importorskip("numpy")
    keys = np.array([9, 1, U64_MAX], dtype=np.uint64)
    vals = np.array([90, 10, 7], dtype=np.uint64)
    for k, v in ((keys, vals), (memoryview(keys), memoryview(vals)), (keys.tobytes(), vals)):
        m = HalvernMap()
        assert m.insert_many(k, v) == 3
        assert m.items() == [(1, 10), (9, 90), (U64_MAX, 7)]


def test_insert_many_large_buffers_match_one_by_one():
    # Packed buffers of every distribution with repeated keys carrying new
    # values, into an empty map and one holding entries already: the last
    # value given for a key wins, as storing the pairs in buffer order does.
    for dist in DISTRIBUTIONS:
        rng = rng_for("map-bulk", dist.__name__)
        keys = keys_with_repeats(rng, dist, 5000, 800)
        values = [rng.getrandbits(64) for _ in keys]
        packed_keys, packed_values = array.array("Q", keys), array.array("Q", values)
        for start in ({}, {k: 1 for k in keys[::9]}, {k: 2 for k in dist(rng, 40)}):
            m, model = HalvernMap(start), dict(start)
            assert m.insert_many(memoryview(packed_keys), packed_values) == len(keys)
            model.update(zip(keys, values))
            assert m.items() == sorted(model.items())
            assert m.validate() and len(m) == len(model)


def test_insert_many_is_all_or_nothing():
    m = HalvernMap({50: 5})
    cases = [
        (([1, 2], [5]), ValueError,
         "insert_many: keys (2) and values (1) must have the same number of elements"),
        (([1, 2], [5, -1]), OverflowError, None),
        ((bytes(8), bytes(12)), ValueError,
         "insert_many: values byte buffer length (12) is not a multiple of 8; a packed u64 "
         "buffer must contain whole 8-byte elements"),
        ((bytes(12), [1, "a"]), ValueError, "insert_many: keys byte buffer length (12)"),
        (([1, "x"], 5), TypeError, None),
        ((5, [1]), TypeError, None),
        ((pairs_then_raise(), [1]), TypeError, None),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc) as e:
            m.insert_many(*args)
        if text is not None:
            assert str(e.value).startswith(text)
        assert notes(e) == []
        assert m.items() == [(50, 5)]


def test_bulk_self_and_reading_generators_are_refused():
    m = HalvernMap({1: 1})
    with pytest.raises(RuntimeError, match="^Already mutably borrowed"):
        m.insert_many(m, [1])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed"):
        m.update(m)
    assert m.items() == [(1, 1)]

    def reads():
        yield (7, 7)
        yield (8, len(m))

    with pytest.raises(RuntimeError, match="^Already mutably borrowed"):
        m.update(reads())
    assert m.items() == [(1, 1), (7, 7)]

    def read_keys():
        yield 3
        yield m.get(1)

    with pytest.raises(RuntimeError, match="^Already mutably borrowed"):
        m.insert_many(read_keys(), [1, 2])
    assert m.items() == [(1, 1), (7, 7)]


def test_update_from_map_walks_in_engine():
    a = HalvernMap({1: 1, 2: 2})
    b = HalvernMap({2: 20, 3: 30})
    assert a.update(b) is None
    assert a.items() == [(1, 1), (2, 20), (3, 30)] and b.items() == [(2, 20), (3, 30)]
    a.update(HalvernMap())
    assert len(a) == 3
    big = HalvernMap((k * 13, k) for k in range(50_000))
    a.update(other=big)
    assert len(a) == 50_000 + 3 and a.validate()  # 1, 2 and 3 besides 0, 13, 26...
    assert a[13 * 49_999] == 49_999


@pytest.mark.parametrize("other, exc, text, left", [
    ([(1, 2), [3, 4]], TypeError, "'list' object is not an instance of 'tuple'", [(1, 2)]),
    ([(1, 2, 3)], ValueError, "expected tuple of length 2, but got tuple of length 3", []),
    ([None], TypeError, "'None' is not an instance of 'tuple'", []),
    ("ab", TypeError, "'str' object is not an instance of 'tuple'", []),
    ({1: 2, "a": 3}, TypeError, None, [(1, 2)]),
    ({-1: "x"}, OverflowError, None, []),
    (5, TypeError, None, []),
    (HalvernSet([1]), TypeError, "'int' object is not an instance of 'tuple'", []),
    (type("P", (), {})(), TypeError, None, []),
    (pairs_then_raise(), ValueError, "boom", [(1, 2)]),
])
def test_update_failures_keep_earlier_pairs(other, exc, text, left):
    m = HalvernMap()
    with pytest.raises(exc) as e:
        m.update(other)
    if text is not None:
        assert str(e.value) == text
    assert notes(e) == []
    assert m.items() == left


def test_update_readings():
    import types
    m = HalvernMap()
    for empty in ({}, [], "", HalvernSet(), HalvernMap()):
        m.update(empty)
    assert len(m) == 0
    m.update(iter([(1, 2), (1, 3)]))
    m.update([Pair(5, 6)])
    assert m.items() == [(1, 3), (5, 6)]
    with pytest.raises(TypeError, match="'int' object is not an instance of 'tuple'"):
        m.update(types.MappingProxyType({9: 9}))


def test_bulk_paths_build_the_same_map():
    rng = rng_for("map-bulk-same")
    for n in (31, 32, 33, 700):
        items = [(rng.getrandbits(64), rng.getrandbits(64)) for _ in range(n)]
        one = HalvernMap()
        for k, v in items:
            one.insert(k, v)
        two = HalvernMap()
        two.insert_many(packed(*(k for k, _ in items)), [v for _, v in items])
        three = HalvernMap(dict(items))
        four = HalvernMap()
        four.update(one)
        for t in (two, three, four):
            assert t.items() == one.items() and t.validate()


# ---------------------------------------------------------------------------
# Random operations against the model, crossing the root-leaf thresholds


def test_random_operations_against_model():
    rng = rng_for("map-random")
    m = HalvernMap()
    model = SortedModel()

    phases = random_phases(rng, 5_000_000, 3000)
    step = 0
    sizes_seen = set()
    for steps, p_insert, source in phases:
        for _ in range(steps):
            step += 1
            if source is None or rng.random() >= p_insert(len(model.keys)):
                k = rng.choice(model.keys) if model.keys and rng.random() < 0.9 else rng.getrandbits(64)
                expected = model.values.get(k)
                model.remove(k)
                if rng.random() < 0.5:
                    assert m.remove(k) == expected
                elif expected is None:
                    with pytest.raises(KeyError):
                        del m[k]
                else:
                    assert m.pop(k) == expected
            else:
                k, v = source(), rng.getrandbits(64)
                assert m.insert(k, v) == model.values.get(k)
                model.insert(k, v)
            sizes_seen.add(len(model.keys))
            if p_insert is hover:
                assert m.validate_explain() is None and len(m) == len(model.keys)
            if step % 250 == 0:
                assert m.validate_explain() is None
                check_queries(m, model, rng)
    assert {29, 30, 31, 32, 33} <= sizes_seen
    check_queries(m, model, rng)


def test_docstrings_and_signatures():
    expected = {
        "get": ("($self, key, default=None)", "Look up `key`, returning `default` (or None) if absent."),
        "insert": ("($self, key, val)", "Inserts `key -> val`; returns the previous value, if any."),
        "remove": ("($self, key)", "Removes `key`; returns its value or None if missing."),
        "pop": ("($self, key, default=None)", "Removes `key` and returns its value. If `key` is absent, returns `default`\nif given, otherwise raises `KeyError`."),
        "contains_key": ("($self, key)", "Returns True if key is present in the map."),
        "contains": ("($self, key)", "Returns True if key is present in the map."),
        "is_empty": ("($self)", "True when no entries are in the map.\nTrue when empty."),
        "clear": ("($self)", "Removes all entries from the map."),
        "mem_used": ("($self)", "Heap bytes used by the map allocations."),
        "mem_held": ("($self)", "Heap bytes the map holds from the system allocator: `mem_used()`\nplus freed blocks kept for reuse and unused slab space."),
        "shrink_to_fit": ("($self)", "Returns the freed blocks the map retains to the system allocator\nand returns the bytes released. Nothing moves and `mem_used()` is\nunchanged; `clear()` also returns them."),
        "total_node_allocs": ("($self)", "Total node allocations performed by the trie engine."),
        "get_batch": ("($self, keys)", "Looks up a batch of keys, returning a list of values (or None for absent keys)."),
        "first": ("($self)", "Smallest entry `(key, value)` in the map."),
        "last": ("($self)", "Largest entry `(key, value)` in the map."),
        "next": ("($self, key, inclusive=False)", "Smallest entry with key `> key` (or `>= key` if `inclusive=True`)."),
        "next_at_or_after": ("($self, key)", "Smallest entry with key `>= key`."),
        "next_after": ("($self, key)", "Smallest entry with key `> key`."),
        "prev": ("($self, key, inclusive=False)", "Largest entry with key `< key` (or `<= key` if `inclusive=True`)."),
        "prev_at_or_before": ("($self, key)", "Largest entry with key `<= key`."),
        "prev_before": ("($self, key)", "Largest entry with key `< key`."),
        "count_below": ("($self, key)", "Number of keys strictly below `key` (rank)."),
        "by_count": ("($self, index)", "The entry `(key, value)` with `index` keys below it (0-based select)."),
        "count_range": ("($self, start, end)", "Number of keys in the range `[start, end]`."),
        "range": ("($self, start=None, end=None, inclusive=True)", "Returns a list of `(key, value)` pairs in the range `[start, end]` (inclusive)."),
        "to_list": ("($self)", "Returns a list of all `(key, value)` pairs in ascending order."),
        "items": ("($self)", "Returns a list of `(key, value)` pairs in ascending order."),
        "keys": ("($self)", "Returns a list of all keys in ascending order."),
        "values": ("($self)", "Returns a list of all values in key-ascending order."),
        "validate": ("($self)", "Validates internal structural invariants."),
        "validate_explain": ("($self)", "Validates internal structural invariants, returning None if valid or an error explanation string."),
        "insert_many": ("($self, keys, values)", "Bulk insertion from two buffers (keys and values), copied out of them."),
        "update": ("($self, other)", "Updates the map from another mapping or iterable of `(key, value)` pairs."),
    }
    expect_methods(HalvernMap, expected)
