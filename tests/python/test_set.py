"""HalvernSet against a plain sorted model: point operations, ordered queries,
batch membership, views, accounting, bulk insertion and snapshot iterators."""

import array
import itertools

import pytest

from halvern_trie import HalvernMap, HalvernSet

from model import (DISTRIBUTIONS, U64_MAX, SortedModel, deep_and_shallow_keys, expect_methods,
                   hover, keys_with_repeats, lane_batches, notes, probes, random_phases, rng_for,
                   sizes_of_interest)


def check_queries(s, model, rng):
    """Every reading method of `s` agrees with the model."""
    keys = model.keys
    assert len(s) == len(keys)
    assert bool(s) == bool(keys) and s.empty == (not keys) and s.is_empty() == (not keys)
    assert s.to_list() == keys
    assert list(s) == keys
    assert s.first() == (keys[0] if keys else None)
    assert s.last() == (keys[-1] if keys else None)
    ps = probes(rng, keys, 40)
    for k in ps:
        assert (k in s) == (k in model.values)
        assert s.contains(k) == (k in model.values)
        assert s.next_at_or_after(k) == model.next_at_or_after(k) == s.next(k, True)
        assert s.next_after(k) == model.next_after(k) == s.next(k)
        assert s.prev_at_or_before(k) == model.prev_at_or_before(k) == s.prev(k, inclusive=True)
        assert s.prev_before(k) == model.prev_before(k) == s.prev(k)
        assert s.count_below(k) == model.count_below(k)
    for a, b in zip(ps, ps[1:]):
        assert s.count_range(a, b) == model.count_range(a, b)
        assert s.range(a, b) == model.range(a, b)
        assert s.range(a, b, False) == model.range(a, b, False)
    assert s.count_range(0, U64_MAX) == len(keys)
    for i in {0, len(keys) // 2, max(len(keys) - 1, 0), len(keys)}:
        assert s.by_count(i) == (keys[i] if 0 <= i < len(keys) else None)
    assert s.contains_batch(ps) == [k in model.values for k in ps]
    assert s.validate() is True


# ---------------------------------------------------------------------------
# Construction and point operations


def test_empty_set():
    s = HalvernSet()
    model = SortedModel()
    check_queries(s, model, rng_for("empty"))
    assert repr(s) == "HalvernSet(len=0)"
    with pytest.raises(KeyError) as e:
        s.pop()
    assert e.value.args == ("pop from an empty HalvernSet",)
    assert s.mem_used() == 0 and s.mem_held() == 0 and s.shrink_to_fit() == 0
    assert s.total_node_allocs() == 0
    assert s.range() == [] and s.contains_batch([1, 2]) == [False, False]


@pytest.mark.parametrize("arg, expected", [
    ([3, 1, 3], [1, 3]),
    (None, []),
    (bytes([1, 2]), [1, 2]),
    (bytearray([9]), [9]),
    ({5: "x", 2: None}, [2, 5]),
    (range(40), list(range(40))),
    (lambda: (x * 7 for x in range(3)), [0, 7, 14]),
    (array.array("Q", [U64_MAX, 0]), [0, U64_MAX]),
    ("", []),
])
def test_constructor_iterates(arg, expected):
    make = arg if callable(arg) else (lambda: arg)
    assert HalvernSet(make()).to_list() == expected
    assert HalvernSet(iterable=make()).to_list() == expected


def failing_generator():
    yield 1
    yield 2
    raise ValueError("boom")


@pytest.mark.parametrize("arg, exc", [
    (5, TypeError),
    ([1, -1], OverflowError),
    ([1, "a"], TypeError),
    ([1.5], TypeError),
    ("12", TypeError),
    (failing_generator(), ValueError),
])
def test_constructor_refuses_without_note(arg, exc):
    with pytest.raises(exc) as e:
        HalvernSet(arg)
    assert notes(e) == []


def test_point_operations():
    s = HalvernSet()
    assert s.insert(5) is True
    assert s.insert(5) is False and s.add(5) is False
    assert s.add(6) is True
    assert s.remove(5) is True
    assert s.remove(5) is False and s.discard(5) is False
    assert s.discard(6) is True
    assert len(s) == 0
    s = HalvernSet([U64_MAX, 0, 7])
    assert [s.pop(), s.pop(), s.pop()] == [0, 7, U64_MAX]
    assert not s


def test_root_leaf_to_tree_and_back():
    s = HalvernSet()
    for k in range(32):
        s.insert(k)
        assert len(s) == k + 1 and s.validate()
    assert all(k in s for k in range(32)) and 32 not in s
    for k in range(31, -1, -1):
        assert s.remove(k) and len(s) == k and s.validate()
        assert s.to_list() == list(range(k))
    s = HalvernSet(range(40))
    assert [s.pop() for _ in range(40)] == list(range(40))


def test_clear_keeps_allocation_count():
    s = HalvernSet(range(0, 5000, 3))
    allocs = s.total_node_allocs()
    assert allocs > 0 and s.mem_used() > 0
    assert s.clear() is None
    assert len(s) == 0 and s.mem_used() == 0 and s.mem_held() == 0
    assert s.total_node_allocs() == allocs
    s.insert(4)
    assert s.to_list() == [4]


# ---------------------------------------------------------------------------
# Accounting


# Live bytes of a root leaf: cap(count) 8-byte keys rounded up to 16.
ROOT_LEAF_BYTES = {1: 16, 2: 16, 3: 32, 4: 32, 5: 64, 8: 64, 9: 96, 12: 96, 13: 128,
                   16: 128, 17: 192, 24: 192, 25: 256, 31: 256}


def test_memory_figures():
    s = HalvernSet()
    s.insert(42)
    assert (s.mem_used(), s.total_node_allocs(), s.mem_held()) == (16, 1, 4096)
    assert s.shrink_to_fit() == 0 and s.mem_held() == 4096
    s.clear()
    assert (s.mem_used(), s.mem_held(), s.total_node_allocs()) == (0, 0, 1)

    s = HalvernSet([42])
    s.remove(42)
    assert s.mem_used() == 0 and s.mem_held() == 4096
    assert s.shrink_to_fit() == 4096 and s.mem_held() == 0 and s.mem_used() == 0

    s = HalvernSet()
    for n in range(1, 32):
        s.insert(n * 1000)
        if n in ROOT_LEAF_BYTES:
            assert s.mem_used() == ROOT_LEAF_BYTES[n], n
    assert s.mem_held() >= s.mem_used()
    used = s.mem_used()
    assert s.shrink_to_fit() >= 0 and s.mem_used() == used


# ---------------------------------------------------------------------------
# Ordered queries on every size class and key distribution


@pytest.mark.parametrize("dist", DISTRIBUTIONS, ids=lambda d: d.__name__)
def test_queries_on_size_classes(dist):
    for n in sizes_of_interest():
        rng = rng_for("queries", dist.__name__, n)
        keys = dist(rng, n)
        s = HalvernSet(keys)
        check_queries(s, SortedModel((k, None) for k in keys), rng)


def test_query_edges():
    s = HalvernSet([0, 5, 9, U64_MAX])
    assert s.next_after(U64_MAX) is None and s.next_at_or_after(U64_MAX) == U64_MAX
    assert s.prev_before(0) is None and s.prev_at_or_before(0) == 0
    assert s.count_below(0) == 0 and s.count_below(U64_MAX) == 3
    assert s.count_range(9, 3) == 0 and s.count_range(5, 5) == 1 and s.count_range(6, 6) == 0
    assert s.range(5, 5) == [5] and s.range(5, 5, inclusive=False) == []
    assert s.range(5, 9, False) == [5] and s.range(end=0, inclusive=False) == []
    assert s.range(10, 3) == [] and s.range(None) == s.range(0) == s.to_list() == s.range()
    with pytest.raises(TypeError) as e:
        s.range(1, 5, None)
    assert notes(e) == ["while processing 'inclusive'"]
    with pytest.raises(OverflowError):
        s.by_count(-1)
    with pytest.raises(TypeError) as e:
        s.range("a")
    assert notes(e) == ["while processing 'start'"]
    with pytest.raises(OverflowError) as e:
        s.range(0, -1)
    assert notes(e) == ["while processing 'end'"]


def test_full_range_run_at_the_top():
    top = list(range(2**64 - 256, 2**64))
    s = HalvernSet(reversed(top))
    assert s.to_list() == top and s.validate()
    assert s.range(2**64 - 256) == top
    assert s.count_range(2**64 - 256, U64_MAX) == 256
    assert s.last() == U64_MAX and s.next_after(U64_MAX - 1) == U64_MAX
    assert list(iter(s)) == top
    t = HalvernSet()
    t.update(s)
    assert t.to_list() == top
    assert s.contains_batch([U64_MAX, 2**64 - 257]) == [True, False]


# ---------------------------------------------------------------------------
# Batch membership


def test_contains_batch_matches_single_lookups():
    for dist in DISTRIBUTIONS:
        for n in sizes_of_interest():
            rng = rng_for("batch", dist.__name__, n)
            keys = dist(rng, n)
            s = HalvernSet(keys)
            ps = probes(rng, keys, 40)
            for length in (0, 1, 7, 8, 9, 17, len(ps)):
                batch = ps[:length]
                assert s.contains_batch(batch) == [s.contains(k) for k in batch]
            dense = range(min(keys), min(keys) + 1000) if max(keys) < U64_MAX - 1000 else range(1000)
            assert s.contains_batch(dense) == [s.contains(k) for k in dense]


def test_large_contains_batch_matches_single_lookups():
    # Batches of thousands: hits, neighbours, random misses and repeats,
    # answered in the order given.
    for dist in DISTRIBUTIONS:
        rng = rng_for("large-batch", dist.__name__)
        keys = dist(rng, 6000)
        s = HalvernSet(keys)
        batch = probes(rng, keys, 5000)
        batch += batch[:700]
        assert s.contains_batch(batch) == [s.contains(k) for k in batch]


def test_contains_batch_inputs():
    s = HalvernSet([3, 7, 255])
    assert s.contains_batch([]) == []
    assert s.contains_batch([3, 3, 7]) == [True, True, True]
    assert s.contains_batch((7, 8)) == [True, False]
    assert s.contains_batch(bytes([7, 255])) == [True, True]
    assert s.contains_batch(bytearray([3])) == [True]
    assert s.contains_batch(array.array("Q", [3, 4])) == [True, False]
    for bad, text in [
        ("12", None),
        ((x for x in [1]), "'generator' object is not an instance of 'Sequence'"),
        ({1, 2}, "'set' object is not an instance of 'Sequence'"),
        ({1: 2}, "'dict' object is not an instance of 'Sequence'"),
        (None, "'None' is not an instance of 'Sequence'"),
        (5, "'int' object is not an instance of 'Sequence'"),
    ]:
        with pytest.raises(TypeError) as e:
            s.contains_batch(bad)
        if text is not None:
            assert str(e.value) == text
        assert notes(e) == ["while processing 'keys'"]
    with pytest.raises(OverflowError) as e:
        s.contains_batch([1, -1])
    assert notes(e) == ["while processing 'keys'"]


class ClaimsHugeLength:
    """A sequence whose len() promises far more elements than it yields."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


class BrokenLength(ClaimsHugeLength):
    def __len__(self):
        raise ValueError("no length")


def test_batch_length_is_only_a_bounded_hint():
    s = HalvernSet(range(100))
    assert s.contains_batch(ClaimsHugeLength([1, 200], 2**40)) == [True, False]
    assert s.contains_batch(BrokenLength([99], 0)) == [True]
    m = HalvernMap({5: 6})
    assert m.get_batch(ClaimsHugeLength([5], 2**59)) == [6]
    # No list could hold the answer: refused at once instead of ending the
    # process or reading for ever.
    for seq in (range(2**62), ClaimsHugeLength([1], 2**63 - 1)):
        with pytest.raises(MemoryError) as e:
            s.contains_batch(seq)
        assert notes(e) == ["while processing 'keys'"]
        with pytest.raises(MemoryError):
            m.get_batch(seq)
    assert len(s) == 100


def test_batch_sequence_subclasses_are_iterated():
    # A list or tuple subclass is a sequence like any other: read through its
    # own iteration, not through the storage of the base type.
    class Evens(list):
        def __iter__(self):
            return (k for k in list.__iter__(self) if k % 2 == 0)

    class Doubled(tuple):
        def __iter__(self):
            return (2 * k for k in tuple.__iter__(self))

    s = HalvernSet([2, 4, 6])
    assert s.contains_batch(Evens([1, 2, 3, 4])) == [True, True]
    assert s.contains_batch(Doubled((1, 3, 5))) == [True, True, False]
    m = HalvernMap({2: 20, 4: 40})
    assert m.get_batch(Evens([1, 2, 3, 4, 5])) == [20, 40]
    assert m.get_batch(Doubled((2, 1))) == [40, 20]


def test_contains_batch_lanes_ending_out_of_order():
    deep, shallow = deep_and_shallow_keys()
    s = HalvernSet(deep)
    for batch in lane_batches(deep, shallow):
        assert s.contains_batch(batch) == [k != shallow for k in batch], batch


def test_contains_batch_list_changed_by_element_hook():
    s = HalvernSet([1, 2, 3])
    batch = []

    class Shrink:
        def __index__(self):
            batch.clear()
            return 2

    batch.extend([1, Shrink(), 3])
    assert s.contains_batch(batch) == [True, True]


# ---------------------------------------------------------------------------
# Snapshot iterators


def test_snapshot_iterator():
    s = HalvernSet([U64_MAX, 0, 5])
    it = iter(s)
    assert iter(it) is it and len(it) == 3
    other = iter(s)
    s.insert(6)
    s.remove(5)
    assert next(it) == 0 and len(it) == 2
    s.clear()
    del s
    assert list(it) == [5, U64_MAX] and len(it) == 0
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert len(it) == 0
    assert list(other) == [0, 5, U64_MAX]
    empty = iter(HalvernSet())
    assert len(empty) == 0 and list(empty) == []


# ---------------------------------------------------------------------------
# Bulk insertion


@pytest.mark.parametrize("keys, taken, content", [
    (b"", 0, []),
    ([], 0, []),
    ("", 0, []),
    ([1, 2, 1], 3, [1, 2]),
    (bytes(16), 2, [0]),
    (bytearray(8), 1, [0]),
    (memoryview(bytes(8)), 1, [0]),
    ((7).to_bytes(8, "little") + (U64_MAX).to_bytes(8, "little"), 2, [7, U64_MAX]),
    (memoryview(array.array("Q", [9, 4])), 2, [4, 9]),
    (array.array("Q", [7, 9]), 2, [7, 9]),
    ({3: "x", 1: None}, 2, [1, 3]),
    (range(100), 100, list(range(100))),
    (memoryview(bytes(range(16))).cast("B", (2, 8)), 2,
     sorted(int.from_bytes(bytes(range(i, i + 8)), "little") for i in (0, 8))),
])
def test_insert_many_inputs(keys, taken, content):
    s = HalvernSet()
    assert s.insert_many(keys) == taken
    assert s.to_list() == content
    assert HalvernSet().insert_many(keys=keys) == taken


def test_insert_many_numpy():
    np = pytest.importorskip("numpy")
    arr = np.array([5, U64_MAX, 5, 0], dtype=np.uint64)
    s = HalvernSet()
    assert s.insert_many(arr) == 4
    assert s.insert_many(memoryview(arr)) == 4
    assert s.insert_many(arr.tobytes()) == 4
    assert s.to_list() == [0, 5, U64_MAX]
    big = np.arange(0, 300_000, 3, dtype=np.uint64)
    assert s.insert_many(memoryview(big)) == len(big)
    assert len(s) == len(big) + 2 and s.validate()  # 5 and 2**64 - 1 besides


def test_insert_many_large_buffers_match_one_by_one():
    # Packed buffers of every distribution with repeats, into an empty set
    # and into one holding keys already: the same contents, count and
    # self-check as adding the keys one by one in buffer order.
    for dist in DISTRIBUTIONS:
        rng = rng_for("bulk", dist.__name__)
        keys = keys_with_repeats(rng, dist, 5000, 800)
        packed = array.array("Q", keys)
        for start in ([], dist(rng, 40), keys[::7]):
            s, one_by_one = HalvernSet(start), HalvernSet(start)
            assert s.insert_many(memoryview(packed)) == len(keys)
            for k in keys:
                one_by_one.add(k)
            assert s.to_list() == one_by_one.to_list() == sorted(set(keys) | set(start))
            assert s.validate() and len(s) == len(one_by_one)
        built = HalvernSet(keys)
        assert built.to_list() == sorted(set(keys)) and built.validate()


def test_insert_many_present_key_counts():
    s = HalvernSet([1])
    assert s.insert_many([1]) == 1 and s.to_list() == [1]


def test_insert_many_failures():
    s = HalvernSet([50])
    with pytest.raises(ValueError) as e:
        s.insert_many(bytes(12))
    assert str(e.value) == ("insert_many: keys byte buffer length (12) is not a multiple of 8; "
                            "a packed u64 buffer must contain whole 8-byte elements")
    assert notes(e) == []
    assert s.to_list() == [50]
    with pytest.raises(OverflowError) as e:
        s.insert_many([1, 2, -1, 4])
    assert notes(e) == [] and s.to_list() == [1, 2, 50]
    for bad in ("12", 5, None):
        with pytest.raises(TypeError):
            s.insert_many(bad)
    assert s.to_list() == [1, 2, 50]
    with pytest.raises(ValueError, match="boom"):
        s.insert_many(failing_generator())
    assert s.to_list() == [1, 2, 50]


def test_bulk_self_and_reading_generators_are_refused():
    s = HalvernSet([1, 2])
    for call in (s.insert_many, s.update):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed"):
            call(s)
        assert s.to_list() == [1, 2]

    def reads():
        yield 10
        yield len(s)

    for call in (s.insert_many, s.update):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed"):
            call(reads())
    assert s.to_list() == [1, 2, 10]


@pytest.mark.parametrize("other, content", [
    ([], [9]),
    ("", [9]),
    (set(), [9]),
    ({}, [9]),
    (bytes([1, 2]), [1, 2, 9]),
    ({1: "a", 2: "b"}, [1, 2, 9]),
    (iter([5, 5]), [5, 9]),
    (HalvernSet(), [9]),
])
def test_update_inputs(other, content):
    s = HalvernSet([9])
    assert s.update(other) is None
    assert s.to_list() == content


def test_update_from_set_walks_in_engine():
    src = HalvernSet([5, 1, 3])
    s = HalvernSet([2])
    s.update(other=src)
    assert s.to_list() == [1, 2, 3, 5] and src.to_list() == [1, 3, 5]
    big = HalvernSet(range(0, 100_000, 7))
    s.update(big)
    assert len(s) == len(set(range(0, 100_000, 7)) | {1, 2, 3, 5}) and s.validate()


def test_update_failures_keep_earlier_keys():
    s = HalvernSet()
    with pytest.raises(TypeError) as e:
        s.update([1, "a", 3])
    assert notes(e) == [] and s.to_list() == [1]
    for bad in ("ab", 5):
        with pytest.raises(TypeError):
            s.update(bad)
    s.update(HalvernMap({4: 2}))  # any other container is iterated: a map yields its keys
    assert s.to_list() == [1, 4]


def test_bulk_paths_build_the_same_set():
    rng = rng_for("bulk-same")
    for n in (31, 32, 33, 500):
        keys = [rng.getrandbits(64) for _ in range(n)]
        one = HalvernSet()
        for k in keys:
            one.insert(k)
        packed = b"".join(k.to_bytes(8, "little") for k in keys)
        two = HalvernSet()
        two.insert_many(packed)
        three = HalvernSet()
        three.update(keys)
        four = HalvernSet()
        four.update(one)
        for t in (two, three, four):
            assert t.to_list() == one.to_list() and t.validate()


# ---------------------------------------------------------------------------
# Random operations against the model, crossing the root-leaf thresholds


def test_random_operations_against_model():
    rng = rng_for("set-random")
    s = HalvernSet()
    model = SortedModel()

    phases = random_phases(rng, 1_000_000, 4000)
    step = 0
    sizes_seen = set()
    for steps, p_insert, source in phases:
        for _ in range(steps):
            step += 1
            if source is None or rng.random() >= p_insert(len(model.keys)):
                if model.keys and rng.random() < 0.9:
                    k = rng.choice(model.keys)
                else:
                    k = rng.getrandbits(64)
                if rng.random() < 0.05 and model.keys:
                    assert s.pop() == model.keys[0]
                    model.remove(model.keys[0])
                else:
                    assert s.remove(k) == model.remove(k)
            else:
                k = source()
                assert s.insert(k) == (k not in model.values)
                model.insert(k)
            sizes_seen.add(len(model.keys))
            if p_insert is hover:
                assert s.validate() and len(s) == len(model.keys)
            if step % 250 == 0:
                assert s.validate()
                check_queries(s, model, rng)
    assert {29, 30, 31, 32, 33} <= sizes_seen
    check_queries(s, model, rng)
    while model.keys:
        assert s.pop() == model.keys[0]
        model.remove(model.keys[0])
    assert len(s) == 0 and s.mem_used() == 0 and s.validate()


def test_docstrings_and_signatures():
    expected = {
        "insert": ("($self, key)", "Inserts `key` into the set; returns `True` if it was not present."),
        "add": ("($self, key)", "Adds `key` to the set (standard Python set method). Returns `True` if newly inserted."),
        "remove": ("($self, key)", "Removes `key` from the set; returns `True` if it was present, `False` otherwise."),
        "discard": ("($self, key)", "Removes `key` if present; returns `True` if it was present, `False` otherwise."),
        "pop": ("($self)", "Removes and returns the smallest element in the set; raises `KeyError` if empty."),
        "clear": ("($self)", "Removes all elements from the set."),
        "is_empty": ("($self)", "True when no elements are in the set.\nTrue when empty."),
        "mem_used": ("($self)", "Heap bytes used by the set allocations."),
        "mem_held": ("($self)", "Heap bytes the set holds from the system allocator: `mem_used()`\nplus freed blocks kept for reuse and unused slab space."),
        "shrink_to_fit": ("($self)", "Returns the freed blocks the set retains to the system allocator\nand returns the bytes released. Nothing moves and `mem_used()` is\nunchanged; `clear()` also returns them."),
        "total_node_allocs": ("($self)", "Total node allocations performed by the trie engine."),
        "contains": ("($self, key)", "Returns True if key is present in the set."),
        "contains_batch": ("($self, keys)", "Checks membership for a batch of keys, returning a list of bools."),
        "first": ("($self)", "Smallest element in the set."),
        "last": ("($self)", "Largest element in the set."),
        "next": ("($self, key, inclusive=False)", "Smallest element with key `> key` (or `>= key` if `inclusive=True`)."),
        "next_at_or_after": ("($self, key)", "Smallest element with key `>= key`."),
        "next_after": ("($self, key)", "Smallest element with key `> key`."),
        "prev": ("($self, key, inclusive=False)", "Largest element with key `< key` (or `<= key` if `inclusive=True`)."),
        "prev_at_or_before": ("($self, key)", "Largest element with key `<= key`."),
        "prev_before": ("($self, key)", "Largest element with key `< key`."),
        "count_below": ("($self, key)", "Number of keys strictly below `key` (rank)."),
        "by_count": ("($self, index)", "The element with `index` keys below it (0-based select)."),
        "count_range": ("($self, start, end)", "Number of keys in the range `[start, end]`."),
        "range": ("($self, start=None, end=None, inclusive=True)", "Returns a list of elements in the range `[start, end]` (inclusive)."),
        "to_list": ("($self)", "Returns all keys as a Python list in ascending order."),
        "validate": ("($self)", "Validates internal structural invariants."),
        "insert_many": ("($self, keys)", "Bulk insertion from a buffer or iterable of integers. A buffer is copied out, never kept."),
        "update": ("($self, other)", "Updates the set from another set or iterable."),
    }
    expect_methods(HalvernSet, expected)
