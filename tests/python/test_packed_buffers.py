"""Packed u64 buffers in every method that reads one: a memoryview is read as
raw 8-byte words only when its items are bytes or native-order 8-byte
integers, and a numpy array or array.array of one dimension of 8-byte
integers is read at once, with the result iterating it gives; any other
object, whatever buffer it exports, is iterated."""

import array
import ctypes
import gc
import importlib.util
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import types

import pytest

from halvern_trie import HalvernMap, HalvernSet, SyncHalvernMap, SyncHalvernSet

from model import U64_MAX, rng_for

np = pytest.importorskip("numpy")

try:
    from _testbuffer import ndarray as test_exporter  # any format string, any byte order
except ImportError:  # pragma: no cover - interpreters built without the test modules
    test_exporter = None


def outcome(call):
    """The result of a call, or its error's type, text and notes."""
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - compared as data
        return (type(exc), str(exc), getattr(exc, "__notes__", []))


# ---------------------------------------------------------------------------
# Memoryviews given as packed buffers

# (name of a reader, its container, the call, what it leaves to compare):
# every method that reads a packed buffer, with its argument name.
def set_contents(c):
    return sorted(c)


def map_contents(c):
    return sorted(c.items())


def values_for(buf):
    return [5] * (len(memoryview(buf).tobytes()) // 8)


def sync_set_of(keys):
    s = SyncHalvernSet()
    s.update(keys)
    return s


def sync_map_of(items):
    m = SyncHalvernMap()
    m.update(items)
    return m


READERS = [
    ("HalvernSet.insert_many", "keys", lambda: HalvernSet([7]),
     lambda c, b: c.insert_many(b), set_contents),
    ("HalvernMap.insert_many", "keys", lambda: HalvernMap({7: 70}),
     lambda c, b: c.insert_many(b, values_for(b)), map_contents),
    ("HalvernMap.insert_many", "values", lambda: HalvernMap({7: 70}),
     lambda c, b: c.insert_many(range(len(values_for(b))), b), map_contents),
    ("SyncHalvernSet.insert_many", "keys", lambda: sync_set_of([7]),
     lambda c, b: c.insert_many(b), set_contents),
    ("SyncHalvernMap.insert_many", "keys", lambda: sync_map_of({7: 70}),
     lambda c, b: c.insert_many(b, values_for(b)), map_contents),
    ("SyncHalvernMap.insert_many", "values", lambda: sync_map_of({7: 70}),
     lambda c, b: c.insert_many(range(len(values_for(b))), b), map_contents),
    ("SyncHalvernMap.get_many", "keys", lambda: sync_map_of({7: 70}),
     lambda c, b: c.get_many(b), map_contents),
]
READER_IDS = [f"{name}-{arg}" for name, arg, *_ in READERS]


def exported(fmt, items):
    if test_exporter is None:
        pytest.skip("no _testbuffer module")
    return memoryview(test_exporter(items, shape=[len(items)], format=fmt))


# Views whose items are bytes or native 8-byte integers: read as their raw
# bytes, whatever their shape, a signed word taken as unsigned.
ACCEPTED = [
    ("B", lambda: memoryview(bytes(range(16)))),
    ("b", lambda: memoryview(bytes(range(16))).cast("b")),
    ("c", lambda: memoryview(bytes(range(16))).cast("c")),
    ("B 2-d", lambda: memoryview(bytes(range(16))).cast("B", (2, 8))),
    ("u1 numpy", lambda: memoryview(np.arange(24, dtype=np.uint8))),
    ("i1 numpy", lambda: memoryview(np.arange(-8, 8, dtype=np.int8))),
    ("u8 numpy (L)", lambda: memoryview(np.array([1, U64_MAX, 2**63], dtype=np.uint64))),
    ("i8 numpy (l)", lambda: memoryview(np.array([-1, 5, -(2**63)], dtype=np.int64))),
    ("Q numpy", lambda: memoryview(np.array([3, 9], dtype=np.ulonglong))),
    ("q numpy", lambda: memoryview(np.array([-3, 9], dtype=np.longlong))),
    ("Q 2-d", lambda: memoryview(np.arange(6, dtype=np.ulonglong).reshape(2, 3))),
    ("Q strided", lambda: memoryview(np.arange(9, dtype=np.uint64))[::-2]),
    ("Q array", lambda: memoryview(array.array("Q", [4, 5]))),
    ("<Q ctypes", lambda: memoryview((ctypes.c_uint64 * 2)(8, U64_MAX))),
    ("<q ctypes", lambda: memoryview((ctypes.c_int64 * 2)(-8, 2))),
    ("@Q cast", lambda: memoryview(bytes(range(16))).cast("@Q")),
    ("=Q", lambda: exported("=Q", [1, U64_MAX])),
    ("=q", lambda: exported("=q", [-1, 2])),
    ("<Q", lambda: exported("<Q", [3, 4])),
    ("@l", lambda: exported("@l", [-5])),
    (">B", lambda: exported(">B", [1, 2, 3, 4, 5, 6, 7, 8])),
    ("<b", lambda: exported("<b", [-1] * 8)),
    ("empty Q", lambda: memoryview(array.array("Q"))),
]

# Views whose items are neither: refused with the format named.
REFUSED = [
    ("H", lambda: memoryview(np.array([1, 2, 3, 4], dtype=np.uint16))),
    ("I", lambda: memoryview(np.array([1, 2, 3, 4], dtype=np.uint32))),
    ("i", lambda: memoryview(np.array([-1, 2], dtype=np.int32))),
    ("d", lambda: memoryview(np.array([1.0, 2.5], dtype=np.float64))),
    ("?", lambda: memoryview(np.ones(8, dtype=bool))),
    ("1s", lambda: memoryview(np.zeros(8, dtype="S1"))),
    ("Zd", lambda: memoryview(np.zeros(1, dtype=np.complex128))),
    (">Q", lambda: memoryview(np.array([1, 2], dtype=">u8"))),
    (">q", lambda: memoryview(np.array([1, 2], dtype=">i8"))),
    ("I empty", lambda: memoryview(np.zeros(0, dtype=np.uint32))),
    ("H 2-d", lambda: memoryview(bytes(16)).cast("H", (2, 4))),
    ("!Q", lambda: exported("!Q", [1])),
    ("<L", lambda: exported("<L", [1, 2])),
    ("=L", lambda: exported("=L", [1, 2])),
    ("QQ", lambda: exported("QQ", [(1, 2)])),
    ("e", lambda: exported("e", [1.0, 2.0, 3.0, 4.0])),
]


@pytest.mark.parametrize("reader", READERS, ids=READER_IDS)
@pytest.mark.parametrize("label, make_view", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_memoryviews_of_bytes_or_8_byte_integers_are_raw_words(reader, label, make_view):
    _, _, make, call, state = reader
    view = make_view()
    got, want = make(), make()
    assert outcome(lambda: call(got, view)) == outcome(lambda: call(want, view.tobytes()))
    assert state(got) == state(want)


@pytest.mark.parametrize("reader", READERS, ids=READER_IDS)
@pytest.mark.parametrize("label, make_view", REFUSED, ids=[c[0] for c in REFUSED])
def test_memoryviews_of_other_items_are_refused_before_any_change(reader, label, make_view):
    _, arg, make, call, state = reader
    view = make_view()
    c = make()
    before = state(c)
    with pytest.raises(TypeError) as e:
        call(c, view)
    assert str(e.value) == (
        f"insert_many: {arg} is a memoryview of item format {view.format!r}; a packed u64 buffer "
        'holds bytes or native-order 8-byte integers (.cast("B") reads its raw bytes)')
    assert getattr(e.value, "__notes__", []) == []
    assert state(c) == before
    # Its raw bytes, asked for, are read (when they are whole words).
    if view.nbytes % 8 == 0 and view.c_contiguous:
        call(c, view.cast("B"))


def test_memoryviews_stay_sequences_where_a_sequence_is_read():
    # The constructor, update and the batch lookups iterate a memoryview:
    # its items are the keys, whatever their format.
    view = memoryview(np.array([3, 1, 2], dtype=np.uint32))
    s = HalvernSet(view)
    assert s.to_list() == [1, 2, 3]
    s.update(memoryview(np.array([9], dtype=np.uint16)))
    assert s.contains_batch(view) == [True, True, True]
    assert s.to_list() == [1, 2, 3, 9]
    assert HalvernMap({2: 20}).get_batch(view) == [None, None, 20]
    assert HalvernSet(memoryview(b"\x05\x06")).to_list() == [5, 6]


# ---------------------------------------------------------------------------
# Exported integer arrays, read at once, against iterating them


class Iterated:
    """An array's elements through the sequence and iteration protocols
    alone: what the module does with an object it does not read at once."""

    def __init__(self, arr):
        self.arr = arr

    def __len__(self):
        return len(self.arr)

    def __getitem__(self, i):
        return self.arr[i]

    def __iter__(self):
        return iter(self.arr)


INT_DTYPES = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "<u8", "=u8", ">u8", ">i8",
              np.ulonglong, np.longlong]


def arrays():
    """(label, array): every integer dtype, signed ones with and without a
    negative element, in every shape that matters, with repeated keys."""
    rng = rng_for("exported-arrays")
    words = [rng.getrandbits(64) for _ in range(280)] + [0, 1, 2**63 - 1, 2**63, U64_MAX]
    words += [rng.choice(words) for _ in range(15)]  # 300 in all
    out = []
    for dt in INT_DTYPES:
        dtype = np.dtype(dt)
        top = int(np.iinfo(dtype).max)
        plain = np.array([w & top for w in words], dtype=dtype)
        variants = [("", plain)]
        if dtype.kind == "i":
            negative = plain.copy()
            negative[150] = -3
            variants.append(("negative", negative))
        for tag, a in variants:
            spelled = dt if isinstance(dt, str) else dt.__name__
            name = f"{spelled}{'-' + tag if tag else ''}"
            out += [(name, a), (f"{name}[::3]", a[::3]), (f"{name}[::-1]", a[::-1]),
                    (f"{name} 2-d", a.reshape(20, 15)), (f"{name} empty", a[:0]),
                    (f"{name} 0-d", np.array(a[7], dtype=dtype))]
    return out


ARRAYS = arrays()


def eligible(a):
    """Read at once: one dimension of native 8-byte integers, no negative."""
    return (a.ndim == 1 and a.dtype.kind in "ui" and a.dtype.itemsize == 8 and a.dtype.isnative
            and not (a < 0).any())


def packed_reference(a):
    """The same keys as a packed byte buffer, in order."""
    return np.ascontiguousarray(a).astype(np.uint64).tobytes()


def figures(c):
    return (c.mem_used(), c.mem_held(), c.total_node_allocs())


START = [5, 2**40, U64_MAX - 3]
PRESENT = START + [0, 1, 2**63, U64_MAX]


def readers(x, n, outcome=outcome):
    """Every method taking an exported array, given `x` (of n elements) for
    the argument: its result or error, and what the container holds after
    (each container holding entries already)."""
    out = {}
    s = HalvernSet(START)
    out["HalvernSet.insert_many"] = (outcome(lambda: s.insert_many(x)), s.to_list())
    ss = sync_set_of(START)
    out["SyncHalvernSet.insert_many"] = (outcome(lambda: ss.insert_many(x)), sorted(ss))
    values = list(range(100, 100 + n))
    for arg, call in (("keys", lambda m: m.insert_many(x, values)),
                      ("values", lambda m: m.insert_many(range(n), x))):
        m = HalvernMap({k: 1 for k in START})
        out[f"HalvernMap.insert_many {arg}"] = (outcome(lambda: call(m)), m.items())
        sm = sync_map_of({k: 1 for k in START})
        out[f"SyncHalvernMap.insert_many {arg}"] = (outcome(lambda: call(sm)), sorted(sm.items()))
    out["HalvernSet(x)"] = outcome(lambda: HalvernSet(x).to_list())
    out["HalvernSet.contains_batch"] = outcome(lambda: HalvernSet(PRESENT).contains_batch(x))
    out["HalvernMap.get_batch"] = outcome(lambda: HalvernMap({k: k // 2 for k in PRESENT}).get_batch(x))
    sm = sync_map_of({k: k // 2 for k in PRESENT})
    out["SyncHalvernMap.get_many"] = outcome(lambda: sm.get_many(x))
    return out


def element_count(a):
    return a.shape[0] if a.ndim else 1


@pytest.mark.parametrize("label, arr", ARRAYS, ids=[a[0] for a in ARRAYS])
def test_exported_arrays_give_what_iterating_them_gives(label, arr):
    n = element_count(arr)
    assert readers(arr, n) == readers(Iterated(arr), n)


@pytest.mark.parametrize("label, arr", [a for a in ARRAYS if a[1].ndim == 1],
                         ids=[a[0] for a in ARRAYS if a[1].ndim == 1])
def test_exported_arrays_build_the_trie_of_a_packed_buffer(label, arr):
    # Into an empty container: the keys sorted and the trie built bottom up,
    # as from the same keys in a packed buffer; an array iterated (not
    # eligible) builds what iterating it builds.
    s = HalvernSet()
    r = outcome(lambda: s.insert_many(arr))
    ref = HalvernSet()
    if eligible(arr):
        ref.insert_many(packed_reference(arr))
    else:
        outcome(lambda: ref.insert_many(Iterated(arr)))
    assert r[0] == "ok" or not eligible(arr)
    assert s.to_list() == ref.to_list() and figures(s) == figures(ref) and s.validate()
    if r[0] == "ok":
        m, ref_map = HalvernMap(), HalvernMap()
        m.insert_many(arr, arr)
        ref_map.insert_many(packed_reference(arr), packed_reference(arr))
        assert m.items() == ref_map.items() and figures(m) == figures(ref_map) and m.validate()
        built = HalvernSet(arr)
        assert built.to_list() == ref.to_list() and figures(built) == figures(HalvernSet(ref.to_list()))


def test_negative_element_stops_where_iterating_stops():
    # Keys before the negative one stay in the set; the map takes nothing.
    arr = np.array([5, 7, -1, 9], dtype=np.int64)
    s = HalvernSet([100])
    with pytest.raises(OverflowError):
        s.insert_many(arr)
    assert s.to_list() == [5, 7, 100]
    ss = SyncHalvernSet()
    with pytest.raises(OverflowError):
        ss.insert_many(arr)
    assert sorted(ss) == [5, 7]
    m = HalvernMap({1: 1})
    with pytest.raises(OverflowError):
        m.insert_many(np.arange(4, dtype=np.uint64), arr)
    assert m.items() == [(1, 1)]


def test_other_exporters_and_failing_exports():
    # array.array is read at once like a numpy array; ctypes arrays and
    # numpy arrays of objects are iterated.
    cases = [array.array("Q", [9, 3, 9]), array.array("q", [4, 0]), array.array("q", [4, -1]),
             (ctypes.c_uint64 * 3)(1, U64_MAX, 1), np.array([3, U64_MAX, 0], dtype=object),
             np.array([3, -1], dtype=object)]
    for x in cases:
        n = len(x)
        assert readers(x, n) == readers(Iterated(x), n)
    s = HalvernSet()
    assert s.insert_many(np.array([U64_MAX, 4], dtype=object)) == 2
    assert s.to_list() == [4, U64_MAX] and s.insert_many([1]) == 1
    # Read at once, an array.array builds the trie of the same words packed
    # (keys added one by one as they are iterated build another).
    rng = rng_for("array.array")
    for code, top in (("Q", U64_MAX), ("q", 2**63 - 1)):
        a = array.array(code, [rng.randint(0, top) for _ in range(300)])
        s, ref = HalvernSet(), HalvernSet()
        s.insert_many(a)
        ref.insert_many(a.tobytes())
        assert s.to_list() == ref.to_list() and figures(s) == figures(ref)


# ---------------------------------------------------------------------------
# Exporters whose buffer is not what iterating them gives: iterated


ITEMS = [5, 1, 2**40, 7]


class Shifted(np.ndarray):
    """Iterates each element plus one."""

    def __iter__(self):
        return iter([int(v) + 1 for v in np.asarray(self)])


class Scaled(np.ndarray):
    """Answers item access, and so iteration, with ten times the element."""

    def __getitem__(self, i):
        return 10 * int(np.asarray(self)[i])


class ndarray(np.ndarray):  # noqa: N801 - the name of the type it poses as
    """Named as numpy's own array type, iterating each element plus one."""

    __module__ = "numpy"
    __iter__ = Shifted.__iter__


class Subclass(np.ndarray):
    """Overrides nothing: iterates its elements."""


class ShiftedArray(array.array):
    """An array.array iterating each element plus one."""

    def __iter__(self):
        return iter([v + 1 for v in self.tolist()])


class Opaque:
    """Neither iterable nor a sequence."""


class Exporter:
    """Exports `exported` through __buffer__ (Python 3.12 on), or raises
    `error` there, and iterates `items`."""

    def __init__(self, items, exported=None, error=None):
        self.items = items
        self.exported = exported
        self.error = error
        self.exports = 0

    def __buffer__(self, flags):
        self.exports += 1
        if self.error is not None:
            raise self.error
        return memoryview(self.exported)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


def words():
    return np.array(ITEMS, dtype=np.uint64)


needs_buffer_protocol = pytest.mark.skipif(sys.version_info < (3, 12),
                                           reason="__buffer__ exports from Python 3.12 on")


def row(label, make, iterated, *marks):
    return pytest.param(label, make, iterated, marks=marks, id=label)


# (label, the object, what iterating it is: an object that iterates it and
# exports nothing). Every object holds len(ITEMS) elements.
NOT_READ_AT_ONCE = [
    # Objects whose buffer is not their items, or that cannot be iterated.
    row("masked array, one masked", lambda: np.ma.array(words(), mask=[0, 1, 0, 0]), Iterated),
    row("subclass overriding __iter__", lambda: words().view(Shifted), Iterated),
    row("subclass overriding __getitem__", lambda: words().view(Scaled), Iterated),
    row("subclass named numpy.ndarray", lambda: words().view(ndarray), Iterated),
    row("array.array subclass", lambda: ShiftedArray("Q", ITEMS), Iterated),
    row("PickleBuffer of array.array", lambda: pickle.PickleBuffer(array.array("Q", ITEMS)),
        lambda x: Opaque()),
    row("PickleBuffer of ndarray", lambda: pickle.PickleBuffer(words()), lambda x: Opaque()),
    row("__buffer__ of other words", lambda: Exporter(ITEMS, array.array("Q", [9, 9, 9, 9])),
        Iterated, needs_buffer_protocol),
    row("__buffer__ raising KeyboardInterrupt", lambda: Exporter(ITEMS, error=KeyboardInterrupt()),
        Iterated, needs_buffer_protocol),
    row("__buffer__ raising SystemExit", lambda: Exporter(ITEMS, error=SystemExit(3)),
        Iterated, needs_buffer_protocol),
    row("__buffer__ raising MemoryError", lambda: Exporter(ITEMS, error=MemoryError()),
        Iterated, needs_buffer_protocol),
    # Exporters whose buffer is their items, now iterated, and arrays of the
    # types read at once whose items are not taken as words (numpy refuses
    # to export a datetime array): the same answers as ever.
    row("masked array, none masked", lambda: np.ma.array(words()), Iterated),
    row("subclass overriding nothing", lambda: words().view(Subclass), Iterated),
    row("ctypes array", lambda: (ctypes.c_uint64 * 4)(*ITEMS), Iterated),
    row("datetime ndarray", lambda: np.array(["2020-01-01"] * 4, dtype="M8[D]"), Iterated),
    row("float ndarray", lambda: np.array(ITEMS, dtype=np.float64), Iterated),
    row("object ndarray", lambda: np.array(ITEMS, dtype=object), Iterated),
    row("array.array of doubles", lambda: array.array("d", ITEMS), Iterated),
    row("array.array with a negative", lambda: array.array("q", [5, -1, 2, 3]), Iterated),
]


def kind(c):
    """A call's result, or its error's type and notes (texts name types)."""
    r = outcome(c)
    return r if r[0] == "ok" else (r[0], r[2])


@pytest.mark.parametrize("label, make, iterated", NOT_READ_AT_ONCE)
def test_other_exporters_answer_as_iterating_them_does(label, make, iterated):
    # Every method that reads an array at once: the result or error type,
    # and what the container holds after.
    x = make()
    assert readers(x, len(ITEMS), kind) == readers(iterated(x), len(ITEMS), kind)
    # Its export is never asked for, so nothing it raises there is lost.
    assert getattr(x, "exports", 0) == 0


# (the type a module in an array module's place names as its array type,
# an object of that type, what iterating the object is).
IN_AN_ARRAY_TYPES_PLACE = [
    pytest.param(Shifted, lambda: words().view(Shifted), Iterated, id="class statement"),
    pytest.param(pickle.PickleBuffer, lambda: pickle.PickleBuffer(array.array("Q", ITEMS)),
                 lambda x: Opaque(), id="PickleBuffer"),
    pytest.param(range, lambda: range(2**40, 2**40 + len(ITEMS)), Iterated, id="range"),
]


@pytest.mark.parametrize("module, attr", [("array", "array"), ("numpy", "ndarray")])
@pytest.mark.parametrize("placed, make, iterated", IN_AN_ARRAY_TYPES_PLACE)
def test_another_type_in_place_of_an_array_type_is_iterated(monkeypatch, module, attr, placed, make,
                                                            iterated):
    # A module put in the array module's place, naming another type as the
    # array type, does not make that type's buffer its items: a class
    # statement's type, or a type of C whose own name is not the array
    # type's.
    x = make()
    fake = types.ModuleType(module)
    setattr(fake, attr, placed)
    monkeypatch.setitem(sys.modules, module, fake)
    got = readers(x, len(ITEMS), kind)
    monkeypatch.undo()
    assert got == readers(iterated(x), len(ITEMS), kind)


# ---------------------------------------------------------------------------
# An array type judged once: what can change about it after it has passed


def new_array_module():
    """A second instance of the array module, with an array type of its own."""
    spec = importlib.util.find_spec("array")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.array is not array.array
    return module


def type_dict(cls):
    """The type's own dict, which Python code reaches through the collector."""
    return next(d for d in gc.get_referents(cls) if isinstance(d, dict))


def rename(module):
    type_dict(module.array)["__module__"] = "renamed"


def rename_and_name_back(module):
    rename(module)
    type_dict(module.array)["__module__"] = "array"


def unname(module):
    del type_dict(module.array)["__module__"]


def name_another_type(module):
    # The same module object, its attribute now a subclass named as the
    # type itself.
    module.array = type("array", (module.array,), {"__module__": "array"})


def remove_module(module):
    sys.modules.pop("array")


# (a change made to the module's array type or the module, whether an array
# of that type is still read at once).
CHANGES_TO_AN_ARRAY_TYPE = [
    pytest.param(rename, False, id="__module__ changed in its dict"),
    pytest.param(rename_and_name_back, True, id="__module__ changed and changed back"),
    pytest.param(unname, False, id="__module__ deleted from its dict"),
    pytest.param(name_another_type, False, id="the module naming another type"),
    pytest.param(remove_module, False, id="the module gone from sys.modules"),
]


@pytest.mark.parametrize("passed_first", [True, False], ids=["after it passed", "before any call"])
@pytest.mark.parametrize("change, read_at_once", CHANGES_TO_AN_ARRAY_TYPE)
def test_an_array_type_that_passed_is_judged_by_what_can_change_since(monkeypatch, change, read_at_once,
                                                                     passed_first):
    # Read at once, an array builds the trie of its words packed; iterated,
    # that of the words added one by one: two different sets of figures. A
    # type changed before any call has judged it gets the same verdict.
    module = new_array_module()
    monkeypatch.setitem(sys.modules, "array", module)
    rng = rng_for("judged-again")
    arr = module.array("Q", [rng.getrandbits(64) for _ in range(300)])
    packed, iterated = HalvernSet(), HalvernSet()
    packed.insert_many(arr.tobytes())
    iterated.insert_many(Iterated(arr))
    assert figures(packed) != figures(iterated)

    def built():
        s = HalvernSet()
        s.insert_many(arr)
        assert s.to_list() == packed.to_list()
        return figures(s)

    if passed_first:
        assert built() == figures(packed)
    change(module)
    assert built() == figures(packed if read_at_once else iterated)


def test_an_array_type_that_passed_lends_its_address_to_no_other(monkeypatch):
    # The array type of a module instance passes and is then dropped by
    # everything else; classes are made until one takes its address (the
    # allocator soon gives a freed block of the size back, unless the type
    # is still held; a slot or two more make a type object of that size),
    # named as the array type and put in its place. It iterates its elements
    # plus one: it must still be iterated.
    module = new_array_module()
    monkeypatch.setitem(sys.modules, "array", module)
    HalvernSet().insert_many(module.array("Q", ITEMS))
    address = id(module.array)
    sys.modules["array"] = types.ModuleType("array")  # monkeypatch would keep the module
    del module
    gc.collect()
    made = []
    while len(made) < 1000 and (not made or id(made[-1]) != address):
        slots = tuple("abc"[: len(made) % 4])
        made.append(type("array", (ShiftedArray,), {"__module__": "array", "__slots__": slots}))
    sys.modules["array"].array = made[-1]
    x = made[-1]("Q", ITEMS)
    assert readers(x, len(ITEMS), kind) == readers(Iterated(x), len(ITEMS), kind)


def test_the_modules_teardown_drops_the_array_type_it_kept():
    # A child process: an array type passes, its module instance is dropped,
    # then the module is; the type must go with it.
    code = inspect.getsource(new_array_module) + textwrap.dedent("""
        import array, gc, importlib.util, sys, weakref
        import halvern_trie
        module = new_array_module()
        sys.modules["array"] = module
        halvern_trie.HalvernSet().insert_many(module.array("Q", [1, 2]))
        del sys.modules["array"]
        kept = weakref.ref(module.array)
        del module
        gc.collect()
        del sys.modules["halvern_trie._halvern"], halvern_trie._halvern
        gc.collect()
        sys.exit(0 if kept() is None else 3)
    """)
    done = subprocess.run([sys.executable, "-c", code], env=os.environ.copy(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
