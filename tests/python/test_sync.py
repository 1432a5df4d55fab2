"""SyncHalvernMap and SyncHalvernSet used from one thread: every method
against dict and set models, conversions and their order, texts, docstrings,
the bulk methods and the six snapshot iterator classes."""

import array
import threading

import pytest

from halvern_trie import _halvern
from halvern_trie import HalvernMap, HalvernSet, SyncHalvernMap, SyncHalvernSet

from model import Hook, SortedModel, U64_MAX, expect_methods, notes, rng_for, run_in_thread, sizes_of_interest

SYNC_ITERS = {
    "SyncHalvernMapKeyIter": "Key iterator for [`SyncHalvernMap`].",
    "SyncHalvernMapValueIter": "Value iterator for [`SyncHalvernMap`].",
    "SyncHalvernMapItemIter": "Item iterator for [`SyncHalvernMap`].",
    "SyncHalvernMapRangeIter": "Range iterator for [`SyncHalvernMap`].",
    "SyncHalvernSetIter": "Key iterator for [`SyncHalvernSet`].",
    "SyncHalvernSetRangeIter": "Range iterator for [`SyncHalvernSet`].",
}


def packed(keys):
    return array.array("Q", keys).tobytes()


def missing(key):
    return f"Key {key} not found in SyncHalvernMap"


def sync_map(items):
    m = SyncHalvernMap()
    for k, v in items:
        m[k] = v
    return m


def sync_set(keys):
    s = SyncHalvernSet()
    for k in keys:
        s.add(k)
    return s


# ---------------------------------------------------------------------------
# Class objects


def test_registration_places_and_class_properties():
    all_ = _halvern.__all__
    assert all_[1:5] == ["HalvernMap", "HalvernSet", "SyncHalvernMap", "SyncHalvernSet"]
    # Places 15-20: right after the integer iterator classes.
    i = all_.index("HalvernSetRangeIter")
    assert all_[i + 1 : i + 7] == list(SYNC_ITERS)
    for cls in (SyncHalvernMap, SyncHalvernSet):
        assert cls.__module__ == "halvern_trie._halvern"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        obj = cls()
        with pytest.raises(AttributeError):
            obj.__dict__
        with pytest.raises(TypeError):
            __import__("weakref").ref(obj)
        with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
            cls(())
    for name, doc in SYNC_ITERS.items():
        cls = getattr(_halvern, name)
        assert cls.__doc__ == doc
        with pytest.raises(TypeError, match=rf"cannot create 'halvern_trie\._halvern\.{name}' instances"):
            cls()


MAP_DOCS = {
    "is_empty": ("($self)", "True when no entries are present (GIL-free read).\nTrue when empty releasing the GIL."),
    "mem_used": ("($self)", "Heap bytes used by the map's nodes and leaves, read with writers\nexcluded (releases the GIL; makes concurrent writers wait for it)."),
    "mem_held": ("($self)", "Heap bytes the map holds from the global allocator: its tree's own\nshare plus the blocks its epoch collector keeps for reuse or is\nwaiting to reclaim. Read with writers excluded (releases the GIL)."),
    "shrink_to_fit": ("($self)", "Returns the freed blocks the map's epoch collector keeps for reuse to\nthe global allocator; returns the bytes released. Runs beside readers\nand writers (releases the GIL)."),
    "get": ("($self, key, default=None)", "Look up `key` releasing the GIL, returning `default` (or None) if absent."),
    "insert": ("($self, key, val)", "Inserts `key -> val` releasing the GIL; returns the previous value, if any."),
    "remove": ("($self, key)", "Removes `key` releasing the GIL; returns its previous value, or `None` if absent.\n\nThis mirrors `HalvernMap.remove` (which returns an `Optional[int]`); use\n`del map[key]` or `pop(key)` for the KeyError-on-missing semantics."),
    "pop": ("($self, key, default=None)", "Removes `key` and returns its value. If `key` is absent, returns `default`\nif given, otherwise raises `KeyError`."),
    "clear": ("($self)", "Removes all entries from the concurrent map."),
    "first": ("($self)", "Smallest entry `(key, value)` releasing the GIL (optimistic read)."),
    "last": ("($self)", "Largest entry `(key, value)` releasing the GIL (optimistic read)."),
    "next": ("($self, key, inclusive=False)", "Smallest entry with key `> key` (or `>= key` if `inclusive=True`) releasing the GIL\n(optimistic read)."),
    "prev": ("($self, key, inclusive=False)", "Largest entry with key `< key` (or `<= key` if `inclusive=True`) releasing the GIL\n(optimistic read)."),
    "count_below": ("($self, key)", "Number of keys strictly below `key` releasing the GIL."),
    "by_count": ("($self, index)", "The entry `(key, value)` with `index` keys below it releasing the GIL."),
    "count_range": ("($self, start, end)", "Number of keys in the range `[start, end]` releasing the GIL."),
    "range": ("($self, start=None, end=None, inclusive=True)", "Range scan releasing the GIL during traversal.\n\n`inclusive=True` (the default) includes `end`, matching `HalvernMap.range`/\n`HalvernSet.range`; pass `inclusive=False` for a half-open `[start, end)` range."),
    "keys": ("($self)", "Returns all keys in ascending order."),
    "values": ("($self)", "Returns all values in key-ascending order."),
    "items": ("($self)", "Returns all `(key, value)` pairs in ascending order."),
    "update": ("($self, other)", "Updates the concurrent map from another mapping or iterable."),
    "insert_many": ("($self, keys, values)", "Bulk insertion from buffers (keys and values)."),
    "get_many": ("($self, keys)", "Looks up many keys under a **single** GIL release, returning one\n"
                 "`Optional[int]` per key in order.\n\n"
                 "Releasing and retaking the GIL costs more than one optimistic point read,\n"
                 "and threads that call `get` concurrently queue on the retake.\n\n"
                 "`get_many` converts every key first, then runs all the lookups through the\n"
                 "thread's cached reader in one release, and builds the list after it."),
}

SET_DOCS = {
    "is_empty": ("($self)", "True when no elements are in the set releasing the GIL.\nTrue when empty releasing the GIL."),
    "mem_held": ("($self)", "Heap bytes the set holds from the global allocator: its tree's own\nshare plus the blocks its epoch collector keeps for reuse or is\nwaiting to reclaim. Read with writers excluded (releases the GIL)."),
    "shrink_to_fit": ("($self)", "Returns the freed blocks the set's epoch collector keeps for reuse to\nthe global allocator; returns the bytes released. Runs beside readers\nand writers (releases the GIL)."),
    "contains": ("($self, key)", "Check membership releasing the GIL."),
    "insert": ("($self, key)", "Inserts key releasing the GIL."),
    "add": ("($self, key)", "Adds `key` to the set (standard Python set method). Returns `True` if newly inserted."),
    "remove": ("($self, key)", "Removes `key` from the set releasing the GIL; returns `True` if it was present.\n\nThis mirrors `HalvernSet.remove` (which returns a `bool`); `discard` has the\nsame non-raising semantics."),
    "discard": ("($self, key)", "Removes `key` if present releasing the GIL; returns `True` if present."),
    "clear": ("($self)", "Removes all elements from the concurrent set."),
    "first": ("($self)", "Smallest element in the set releasing the GIL."),
    "last": ("($self)", "Largest element in the set releasing the GIL."),
    "next": ("($self, key, inclusive=False)", "Smallest element with key `> key` (or `>= key` if `inclusive=True`) releasing the GIL."),
    "prev": ("($self, key, inclusive=False)", "Largest element with key `< key` (or `<= key` if `inclusive=True`) releasing the GIL."),
    "count_below": MAP_DOCS["count_below"],
    "by_count": ("($self, index)", "The element with `index` keys below it releasing the GIL."),
    "count_range": MAP_DOCS["count_range"],
    "range": MAP_DOCS["range"],
    "update": ("($self, other)", "Updates the set from another set or iterable."),
    "insert_many": ("($self, keys)", "Bulk insertion from a buffer or iterable of integers."),
}


@pytest.mark.parametrize("cls, docs, kind", [(SyncHalvernMap, MAP_DOCS, "map"), (SyncHalvernSet, SET_DOCS, "set")])
def test_docstrings_and_signatures(cls, docs, kind):
    # The method table, in its order.
    names = [n for n in cls.__dict__ if not n.startswith("_") and callable(cls.__dict__[n])]
    assert names == list(docs)
    expect_methods(cls, docs)
    assert cls.__text_signature__ == "()"
    name = cls.__name__
    assert cls.__doc__ == (
        f"A thread-safe, concurrent 64-bit integer {kind} with optimistic concurrency control (OCC).\n\n"
        "Lookups, scans, and range queries execute on the optimistic path and release the Python GIL\n"
        "(the interpreter lock) while they run, unlocking multithreaded read throughput across CPU cores."
    ), name
    assert cls.empty.__doc__ == "Property returning True if empty."


# ---------------------------------------------------------------------------
# SyncHalvernMap: single-thread behaviour


def test_empty_map():
    m = SyncHalvernMap()
    with pytest.raises(KeyError) as e:
        m[0]
    assert e.value.args == (missing(0),)
    assert m.get(0) is None and m.get(0, 7) == 7 and 0 not in m
    assert m.first() is None and m.last() is None and m.next(0) is None
    assert m.prev(5, inclusive=True) is None
    assert len(m) == 0 and not m and m.is_empty() and m.empty
    assert repr(m) == "SyncHalvernMap(len=0)"
    assert m.count_below(5) == 0 and m.count_range(0, U64_MAX) == 0 and m.by_count(0) is None
    for it in (iter(m), m.keys(), m.values(), m.items(), m.range()):
        assert len(it) == 0 and list(it) == []
    assert m.update({}) is None
    assert m.get_many([]) == [] and m.insert_many([], []) == 0
    assert m.mem_used() >= 0 and m.mem_held() >= 0 and m.shrink_to_fit() >= 0


def test_map_neighbours_and_extremes():
    m = sync_map([(10, 100), (20, 200)])
    assert m.next(10) == (20, 200) and m.next(10, inclusive=True) == (10, 100)
    assert m.next(20) is None and m.prev(20) == (10, 100) and m.prev(10) is None
    assert m.first() == (10, 100) and m.last() == (20, 200)
    m[U64_MAX] = U64_MAX
    m[0] = 1
    assert m.next(U64_MAX) is None and m.next(U64_MAX, inclusive=True) == (U64_MAX, U64_MAX)
    assert m.prev(0) is None and m.prev(0, inclusive=True) == (0, 1)
    assert m[U64_MAX] == U64_MAX and m.last() == (U64_MAX, U64_MAX)


def test_map_point_writes():
    m = SyncHalvernMap()
    assert m.insert(5, 1) is None and m.insert(5, 2) == 1 and m[5] == 2
    assert m.remove(5) == 2 and m.remove(5) is None
    for call in (lambda: m.pop(5), lambda: m.pop(5, None), lambda: m.__delitem__(5)):
        with pytest.raises(KeyError) as e:
            call()
        assert e.value.args == (missing(5),)
    assert m.pop(5, 9) == 9
    m[6] = 60
    assert m.pop(6) == 60 and 6 not in m
    m[7] = 70
    del m[7]
    assert len(m) == 0
    m.update([(1, 1), (2, 2)])
    m.clear()
    assert len(m) == 0 and len(m.items()) == 0


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda m: -1 in m, OverflowError, "key"),
        (lambda m: "a" in m, TypeError, "key"),
        (lambda m: m[2**64], OverflowError, "key"),
        (lambda m: m.__setitem__(1, -1), OverflowError, "val"),
        (lambda m: m.get(3, "x"), TypeError, "default"),
        (lambda m: m.pop(3, "x"), TypeError, "default"),
        (lambda m: m.insert(1, 2**64), OverflowError, "val"),
        (lambda m: m.insert("1", 2), TypeError, "key"),
        (lambda m: m.next(1, inclusive=1), TypeError, "inclusive"),
        (lambda m: m.prev(1, None), TypeError, "inclusive"),
        (lambda m: m.by_count(-1), OverflowError, "index"),
        (lambda m: m.count_range(1, -1), OverflowError, "end"),
        (lambda m: m.range(-1), OverflowError, "start"),
        (lambda m: m.range(1, 2, 1), TypeError, "inclusive"),
    ],
)
def test_map_conversion_errors_touch_nothing(call, exc, note):
    m = sync_map([(3, 30)])
    with pytest.raises(exc) as e:
        call(m)
    if hasattr(BaseException, "add_note"):
        assert notes(e) == [f"while processing '{note}'"]
    assert list(m.items()) == [(3, 30)]


def test_map_argument_parsing():
    m = SyncHalvernMap()
    with pytest.raises(TypeError, match=r"SyncHalvernMap\.insert\(\) missing 1 required positional argument: 'val'"):
        m.insert(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'value'"):
        m.insert(key=1, value=2)
    assert m.insert(val=2, key=1) is None and m.get(key=1, default=None) == 2
    assert m.next(key=0, inclusive=True) == (1, 2)


def test_map_queries_three_entries_root_leaf_and_tree():
    for filler in (0, 100):
        m = sync_map([(10, 100), (20, 200), (30, 300)] + [(1000 + i, i) for i in range(filler)])
        assert m.count_below(20) == 1
        assert m.by_count(0) == (10, 100) and m.by_count(2) == (30, 300)
        assert m.by_count(3 + filler) is None
        assert m.count_range(10, 30) == 3 and m.count_range(30, 10) == 0
        assert list(m.range(10, 30)) == [(10, 100), (20, 200), (30, 300)]
        assert list(m.range(10, 30, inclusive=False)) == [(10, 100), (20, 200)]
        assert list(m.range(15, 31)) == [(20, 200), (30, 300)]
        assert list(m.range(end=0, inclusive=False)) == [] and list(m.range(31, 5)) == []
        assert list(m.values())[:3] == [100, 200, 300]
        assert m.get_many([10, 11, 30]) == [100, None, 300]


def check_map_against(m, model, rng):
    keys = model.keys
    assert len(m) == len(keys)
    assert list(m) == keys and list(m.keys()) == keys
    assert list(m.values()) == [model.values[k] for k in keys]
    assert list(m.items()) == [(k, model.values[k]) for k in keys]
    probe = [0, U64_MAX] + [rng.getrandbits(64) for _ in range(8)] + rng.sample(keys, min(8, len(keys)))
    assert m.get_many(probe) == [model.values.get(k) for k in probe]
    assert m.get_many(packed(probe)) == [model.values.get(k) for k in probe]
    for k in probe:
        assert m.get(k) == model.values.get(k) and (k in m) == (k in model.values)
        assert m.count_below(k) == model.count_below(k)
        nxt, prv = model.next_after(k), model.prev_before(k)
        assert m.next(k) == (None if nxt is None else (nxt, model.values[nxt]))
        assert m.prev(k) == (None if prv is None else (prv, model.values[prv]))
        j = rng.choice(probe)
        assert m.count_range(k, j) == model.count_range(k, j)
        assert [e[0] for e in m.range(k, j, inclusive=False)] == model.range(k, j, inclusive=False)
    for i in (0, len(keys) // 2, len(keys) - 1, len(keys)):
        assert m.by_count(i) == ((keys[i], model.values[keys[i]]) if i < len(keys) else None)


def test_map_random_operations_against_model():
    rng = rng_for("sync-map-random")
    m, model = SyncHalvernMap(), SortedModel()
    for size in sizes_of_interest():
        while len(model.keys) < size:
            k, v = rng.getrandbits(64) >> rng.choice((0, 40, 56)), rng.getrandbits(64)
            assert m.insert(k, v) == model.values.get(k)
            model.insert(k, v)
        for _ in range(size // 3):
            k = rng.choice(model.keys) if rng.random() < 0.8 else rng.getrandbits(64)
            expected = model.values.get(k)
            assert m.remove(k) == expected
            model.remove(k)
        check_map_against(m, model, rng)
    while model.keys:  # shrink back through the root leaf to empty
        k = model.keys[rng.randrange(len(model.keys))]
        assert m.pop(k) == model.values[k]
        model.remove(k)
        if len(model.keys) in (33, 31, 30, 1):
            check_map_against(m, model, rng)
    assert len(m) == 0


# ---------------------------------------------------------------------------
# SyncHalvernMap: bulk methods


def test_map_update_sources():
    m = SyncHalvernMap()
    assert m.update([(1, 2), (1, 3)]) is None and m[1] == 3
    m.update({5: 50, 6: 60})
    m.update(iter([(7, 70)]))
    m.update(HalvernMap({8: 80, 2**64 - 1: 1}))
    other = sync_map([(9, 90), (1, 4)])
    m.update(other)
    assert list(other.items()) == [(1, 4), (9, 90)]
    before = list(m.items())
    m.update(m)
    assert list(m.items()) == before == [(1, 4), (5, 50), (6, 60), (7, 70), (8, 80), (9, 90), (U64_MAX, 1)]
    big = sync_map((k * 7, k) for k in range(500))
    m.update(big)
    assert len(m) == 7 + 500 - 1  # 7 * 1 == 7 is a key of both


class SneakyDict(dict):
    def items(self):
        raise AssertionError("a dict is read from its storage")

    def __iter__(self):
        raise AssertionError("a dict is read from its storage")


@pytest.mark.parametrize(
    "other, exc, text",
    [
        ([(1, 1), (2, "x")], TypeError, None),
        ([(1, 1), (2, 2, 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([(1, 1), 5], TypeError, None),
        (5, TypeError, None),
        ({1: 1, 2: -2}, OverflowError, None),
        ({1: 1, "k": 2}, TypeError, None),
    ],
)
def test_map_update_failures_insert_nothing(other, exc, text):
    m = SyncHalvernMap()
    with pytest.raises(exc) as e:
        m.update(other)
    if text is not None:
        assert str(e.value) == text
    assert notes(e) == [] and len(m) == 0


def test_map_update_dict_walk():
    d = SneakyDict()
    dict.__setitem__(d, 3, 30)
    dict.__setitem__(d, 1, 10)
    m = SyncHalvernMap()
    m.update(d)
    assert list(m.items()) == [(1, 10), (3, 30)]
    # A conversion that clears the dict: the walk keeps the entry alive,
    # refuses the dict and inserts nothing.
    d = {}
    d[Hook(1, d.clear)] = Hook(2)
    with pytest.raises(RuntimeError, match="changed size"):
        m.update(d)
    d = {1: 1}
    d[Hook(2, lambda: d.__setitem__(99, 99))] = 2
    with pytest.raises(RuntimeError, match="changed size"):
        m.update(d)
    assert list(m.items()) == [(1, 10), (3, 30)]


def test_map_update_from_foreign_halvern_map_is_refused():
    box, made, done = [], threading.Event(), threading.Event()

    def owner():
        box.append(HalvernMap({1: 1}))
        made.set()
        done.wait()
        box.clear()  # dropped on its owner thread

    t = threading.Thread(target=owner)
    t.start()
    made.wait()
    m = SyncHalvernMap()
    with pytest.raises(RuntimeError, match="is unsendable, but sent to another thread"):
        m.update(box[0])
    done.set()
    t.join()
    assert len(m) == 0


@pytest.mark.parametrize(
    "keys, values, count, items",
    [
        ([5, 5], [1, 2], 2, [(5, 2)]),
        (packed([3, 1]), packed([30, 10]), 2, [(1, 10), (3, 30)]),
        (bytearray(packed([4])), memoryview(packed([40])), 1, [(4, 40)]),
        (range(3), (7, 8, 9), 3, [(0, 7), (1, 8), (2, 9)]),
        (b"", [], 0, []),
    ],
)
def test_map_insert_many(keys, values, count, items):
    m = SyncHalvernMap()
    assert m.insert_many(keys, values) == count
    assert list(m.items()) == items


@pytest.mark.parametrize(
    "keys, values, exc, text",
    [
        ([1], [1, 2], ValueError, "insert_many: keys (1) and values (2) must have the same number of elements"),
        (b"\0" * 12, b"\0" * 12, ValueError, "insert_many: keys byte buffer length (12) is not a multiple of 8; a packed u64 buffer must contain whole 8-byte elements"),
        ([1, 2], b"\0" * 9, ValueError, "insert_many: values byte buffer length (9) is not a multiple of 8; a packed u64 buffer must contain whole 8-byte elements"),
        ([1, "x"], [1, 2], TypeError, None),
        ([1, 2], [1, -1], OverflowError, None),
    ],
)
def test_map_insert_many_failures_insert_nothing(keys, values, exc, text):
    m = sync_map([(100, 1)])
    with pytest.raises(exc) as e:
        m.insert_many(keys, values)
    if text is not None:
        assert str(e.value) == text
    assert list(m.items()) == [(100, 1)]


def test_map_get_many_inputs():
    m = sync_map([(10, 100), (30, 300)])
    assert m.get_many(packed([10, 11])) == [100, None]
    assert m.get_many(memoryview(packed([30]))) == [300]
    assert m.get_many(b"\0" * 16) == [None, None]
    assert m.get_many(iter([30, 30])) == [300, 300]
    with pytest.raises(ValueError) as e:
        m.get_many(b"\0" * 9)
    assert str(e.value) == (
        "insert_many: keys byte buffer length (9) is not a multiple of 8; a packed u64 buffer must contain whole "
        "8-byte elements"
    )
    for bad, exc in (([1, -1], OverflowError), ([1, "x"], TypeError), (5, TypeError)):
        with pytest.raises(exc) as e:
            m.get_many(bad)
        assert notes(e) == []


# ---------------------------------------------------------------------------
# Snapshot iterators


def test_snapshot_iterators_of_the_map():
    m = sync_map([(1, 10), (2, 20), (U64_MAX, U64_MAX)])
    its = {"keys": m.keys(), "values": m.values(), "items": m.items(), "range": m.range(2), "iter": iter(m)}
    m[0] = 0
    del m[2]
    m.clear()
    del m
    assert [type(it).__name__ for it in its.values()] == [
        "SyncHalvernMapKeyIter", "SyncHalvernMapValueIter", "SyncHalvernMapItemIter",
        "SyncHalvernMapRangeIter", "SyncHalvernMapKeyIter",
    ]
    it = its["items"]
    assert iter(it) is it and len(it) == 3
    assert next(it) == (1, 10) and len(it) == 2
    assert list(it) == [(2, 20), (U64_MAX, U64_MAX)] and len(it) == 0
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert list(its["keys"]) == list(its["iter"]) == [1, 2, U64_MAX]
    assert list(its["values"]) == [10, 20, U64_MAX]
    assert list(its["range"]) == [(2, 20), (U64_MAX, U64_MAX)]


def test_snapshot_iterators_are_bound_to_their_thread():
    m = sync_map([(1, 1)])
    s = sync_set([1])
    its = [m.keys(), m.values(), m.items(), m.range(), iter(s), s.range()]
    for op in (next, len, iter):
        for it in its:
            error = run_in_thread(lambda: op(it))["error"]
            assert isinstance(error, RuntimeError)
            assert str(error) == f"_halvern::sync::{type(it).__name__} is unsendable, but sent to another thread"
    assert [len(it) for it in its] == [1] * 6  # untouched by the refused calls


# ---------------------------------------------------------------------------
# SyncHalvernSet


def test_empty_set():
    s = SyncHalvernSet()
    assert len(s) == 0 and not s and s.is_empty() and s.empty
    assert repr(s) == "SyncHalvernSet(len=0)"
    assert s.first() is None and s.last() is None and s.next(0) is None
    assert s.prev(0, inclusive=True) is None and s.by_count(0) is None
    assert s.count_below(U64_MAX) == 0 and s.count_range(0, U64_MAX) == 0
    assert list(s) == [] and list(s.range()) == []
    assert 0 not in s and not s.contains(0)
    assert s.mem_held() >= 0 and s.shrink_to_fit() >= 0


def test_set_point_operations():
    s = SyncHalvernSet()
    assert s.insert(5) is True and s.insert(5) is False and s.add(5) is False and 5 in s
    assert s.remove(5) is True and 5 not in s
    assert s.remove(5) is False and s.discard(5) is False
    assert s.add(6) is True and s.discard(6) is True and not s.contains(6)
    s.insert_many(range(40))
    assert repr(s) == "SyncHalvernSet(len=40)"
    s.clear()
    assert len(s) == 0


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda s: -1 in s, OverflowError, "key"),
        (lambda s: "a" in s, TypeError, "key"),
        (lambda s: s.contains(2**64), OverflowError, "key"),
        (lambda s: s.add(-1), OverflowError, "key"),
        (lambda s: s.next(1, inclusive=1), TypeError, "inclusive"),
        (lambda s: s.by_count("0"), TypeError, "index"),
        (lambda s: s.count_range(-1, 1), OverflowError, "start"),
        (lambda s: s.range(0, "9"), TypeError, "end"),
    ],
)
def test_set_conversion_errors_touch_nothing(call, exc, note):
    s = sync_set([3])
    with pytest.raises(exc) as e:
        call(s)
    if hasattr(BaseException, "add_note"):
        assert notes(e) == [f"while processing '{note}'"]
    assert list(s) == [3]


def test_set_queries_root_leaf_and_tree():
    for filler in (0, 100):
        s = sync_set([10, 20, 30] + [1000 + i for i in range(filler)])
        assert s.next(10) == 20 and s.next(10, inclusive=True) == 10 and s.prev(25) == 20
        assert s.by_count(0) == 10 and s.by_count(2) == 30 and s.by_count(3 + filler) is None
        assert s.count_below(20) == 1 and s.count_range(10, 30) == 3 and s.count_range(30, 10) == 0
        assert list(s.range(10, 30)) == [10, 20, 30] and list(s.range(10, 30, inclusive=False)) == [10, 20]
        assert list(s.range(15, 999)) == [20, 30] and list(s.range(end=0, inclusive=False)) == []
        assert list(s.range(31, 5)) == [] and s.first() == 10
    s = sync_set([0, U64_MAX])
    assert s.next(U64_MAX) is None and s.next(U64_MAX, inclusive=True) == U64_MAX
    assert s.prev(0) is None and s.prev(0, inclusive=True) == 0 and s.last() == U64_MAX


def test_set_random_operations_against_model():
    rng = rng_for("sync-set-random")
    s, model = SyncHalvernSet(), SortedModel()
    for size in sizes_of_interest():
        while len(model.keys) < size:
            k = rng.getrandbits(64) >> rng.choice((0, 40, 56))
            assert s.add(k) == (k not in model.values)
            model.insert(k)
        for _ in range(size // 3):
            k = rng.choice(model.keys) if rng.random() < 0.8 else rng.getrandbits(64)
            assert s.discard(k) == model.remove(k)
        keys = model.keys
        assert len(s) == len(keys) and list(s) == keys
        probe = [0, U64_MAX] + [rng.getrandbits(64) for _ in range(6)] + rng.sample(keys, min(6, len(keys)))
        for k in probe:
            assert (k in s) == (k in model.values)
            assert s.next(k) == model.next_after(k) and s.prev(k) == model.prev_before(k)
            assert s.next(k, True) == model.next_at_or_after(k) and s.prev(k, True) == model.prev_at_or_before(k)
            assert s.count_below(k) == model.count_below(k)
            j = rng.choice(probe)
            assert s.count_range(k, j) == model.count_range(k, j)
            assert list(s.range(k, j)) == model.range(k, j)
        for i in (0, len(keys) - 1, len(keys)):
            assert s.by_count(i) == (keys[i] if i < len(keys) else None)


def test_set_update_sources():
    s = SyncHalvernSet()
    assert s.update([1, 2]) is None
    s.update(iter([3]))
    s.update(HalvernSet([4, U64_MAX]))
    s.update(sync_set([5, 1]))
    s.update(s)
    s.update(b"\x07")  # bytes are iterated here: one key 7
    assert list(s) == [1, 2, 3, 4, 5, 7, U64_MAX]
    for bad, exc in (([1, 2, "x"], TypeError), ([9, -1], OverflowError), (5, TypeError)):
        with pytest.raises(exc) as e:
            s.update(bad)
        assert notes(e) == []
    assert len(s) == 7


@pytest.mark.parametrize(
    "keys, taken, content",
    [
        (b"", 0, []),
        (packed([9, 9]), 2, [9]),
        (memoryview(packed([2, 1])), 2, [1, 2]),
        (range(5), 5, [0, 1, 2, 3, 4]),
        (array.array("Q", [6]), 1, [6]),  # no packed buffer: iterated
    ],
)
def test_set_insert_many(keys, taken, content):
    s = SyncHalvernSet()
    assert s.insert_many(keys) == taken
    assert list(s) == content


def test_set_insert_many_failures():
    s = SyncHalvernSet()
    with pytest.raises(ValueError) as e:
        s.insert_many(b"\0" * 12)
    assert "keys byte buffer length (12)" in str(e.value) and len(s) == 0
    with pytest.raises(TypeError) as e:
        s.insert_many([1, 2, "x", 3])
    assert notes(e) == []
    assert list(s) == [1, 2]  # the items before the bad one stay


def test_set_iterators_are_snapshots():
    s = sync_set(range(0, 100, 10))
    it, rng_it = iter(s), s.range(25, 65)
    s.add(5)
    s.discard(30)
    assert type(it).__name__ == "SyncHalvernSetIter" and type(rng_it).__name__ == "SyncHalvernSetRangeIter"
    del s
    assert list(it) == list(range(0, 100, 10)) and list(rng_it) == [30, 40, 50, 60]


def test_objects_used_and_dropped_on_other_threads():
    box = [SyncHalvernMap(), SyncHalvernSet()]

    def work():
        box[0][1] = 1
        box[1].add(1)
        return box[0][1], 1 in box[1]

    assert run_in_thread(work) == {"result": (1, True)}
    made = run_in_thread(lambda: (SyncHalvernMap(), SyncHalvernSet()))["result"]
    made[0].update(box[0])
    made[1].update(box[1])
    assert list(made[0].items()) == [(1, 1)] and list(made[1]) == [1]
    assert run_in_thread(box.clear) == {"result": None}  # the last references go there
    del made  # made on another thread, dropped here
