"""Conventions shared by every class: module frame, class properties, argument
parsing, conversions, argument notes, borrow clashes and thread confinement."""

import gc
import importlib.util
import subprocess
import sys
import textwrap
import weakref

import pytest

import halvern_trie
from halvern_trie import _halvern
from halvern_trie import (HalvernBlobMap, HalvernBytesMap, HalvernMap, HalvernOrderedBytesMap, HalvernSet,
                          HalvernStrMap)
from model import notes, run_in_thread

U64_MAX = 2**64 - 1

ITER_CLASSES = {
    "HalvernMapKeyIter": "Iterator yielding keys of [`HalvernMap`].",
    "HalvernMapValueIter": "Iterator yielding values of [`HalvernMap`].",
    "HalvernMapItemIter": "Iterator yielding `(key, value)` pairs of [`HalvernMap`].",
    "HalvernMapRangeIter": "Range iterator yielding `(key, value)` pairs of [`HalvernMap`].",
    "HalvernSetIter": "Key iterator for [`HalvernSet`].",
    "HalvernSetRangeIter": "Range iterator for [`HalvernSet`].",
    "HalvernBytesMapKeyIter": "Key iterator for [`HalvernBytesMap`].",
    "HalvernBytesMapValueIter": "Value iterator for [`HalvernBytesMap`].",
    "HalvernBytesMapItemIter": "Item iterator for [`HalvernBytesMap`].",
}

# The fixed registration order of all 29 classes; a build registers those it
# has in this relative order.
CLASS_ORDER = [
    "HalvernMap", "HalvernSet", "SyncHalvernMap", "SyncHalvernSet", "HalvernStrMap",
    "HalvernBytesMap", "HalvernBlobMap", "HalvernOrderedBytesMap",
    "HalvernMapKeyIter", "HalvernMapValueIter", "HalvernMapItemIter", "HalvernMapRangeIter",
    "HalvernSetIter", "HalvernSetRangeIter",
    "SyncHalvernMapKeyIter", "SyncHalvernMapValueIter", "SyncHalvernMapItemIter",
    "SyncHalvernMapRangeIter", "SyncHalvernSetIter", "SyncHalvernSetRangeIter",
    "HalvernStrMapKeyIter", "HalvernStrMapValueIter", "HalvernStrMapItemIter",
    "HalvernBytesMapKeyIter", "HalvernBytesMapValueIter", "HalvernBytesMapItemIter",
    "HalvernOrderedBytesMapKeyIter", "HalvernOrderedBytesMapValueIter", "HalvernOrderedBytesMapItemIter",
]


# ---------------------------------------------------------------------------
# Module frame and class objects


def test_module_attributes_and_order():
    assert _halvern.__version__ == "0.13.0"
    all_ = _halvern.__all__
    assert all_[:3] == ["__version__", "HalvernMap", "HalvernSet"]
    assert [n for n in CLASS_ORDER if n in all_] == all_[1:]
    assert {"HalvernBytesMap", "HalvernBlobMap", *ITER_CLASSES} <= set(all_)
    assert len(all_) == len(set(all_))
    for name in all_[1:]:
        cls = getattr(_halvern, name)
        assert cls.__module__ == "halvern_trie._halvern"
        assert cls.__name__ == cls.__qualname__ == name
    assert "_halvern" in _halvern.__doc__
    assert halvern_trie.HalvernSet is HalvernSet


def test_second_module_object_reuses_classes():
    spec = importlib.util.spec_from_file_location(_halvern.__name__, _halvern.__file__)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _halvern
    assert again.__all__ == _halvern.__all__
    for name in _halvern.__all__[1:]:
        assert getattr(again, name) is getattr(_halvern, name)


@pytest.mark.parametrize("cls", [HalvernMap, HalvernSet, HalvernStrMap, HalvernBytesMap, HalvernOrderedBytesMap])
def test_container_class_properties(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = cls()
    with pytest.raises(AttributeError):
        obj.x = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not hasattr(obj, "__dict__")
    assert obj != cls() and obj == obj  # identity equality


@pytest.mark.parametrize("name", list(ITER_CLASSES))
def test_iterator_classes(name):
    cls = getattr(_halvern, name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"cannot create 'halvern_trie._halvern.{name}' instances"
    assert cls.__doc__ == ITER_CLASSES[name]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_class_docstrings_and_signatures():
    assert HalvernSet.__doc__ == "A sparse, dynamic 64-bit unsigned integer set."
    assert HalvernSet.__text_signature__ == "(iterable=None)"
    assert HalvernMap.__doc__ == "A sparse, dynamic 64-bit unsigned integer map."
    assert HalvernMap.__text_signature__ == "(items=None)"
    for cls in (HalvernMap, HalvernSet):
        assert type(cls).__dict__["__text_signature__"] is not None
        assert cls.empty.__doc__ == "Property returning True if empty."


@pytest.mark.parametrize("cls, name", [(HalvernSet, "HalvernSet"), (HalvernMap, "HalvernMap"),
                                       (HalvernBytesMap, "HalvernBytesMap")])
def test_repr(cls, name):
    obj = cls()
    assert repr(obj) == f"{name}(len=0)"
    for k in (5, 1, 9):
        if cls is HalvernSet:
            obj.insert(k)
        elif cls is HalvernMap:
            obj.insert(k, k)
        else:
            obj.insert(str(k), k)
    assert repr(obj) == f"{name}(len=3)"


# ---------------------------------------------------------------------------
# Argument parsing


PARSE_CASES = [
    # (callable factory, args, kwargs, message)
    (lambda: HalvernSet().insert, (), {}, "HalvernSet.insert() missing 1 required positional argument: 'key'"),
    (lambda: HalvernSet().insert, (1, 2), {}, "HalvernSet.insert() takes 1 positional arguments but 2 were given"),
    (lambda: HalvernSet().insert, (1,), {"key": 1}, "HalvernSet.insert() got multiple values for argument 'key'"),
    (lambda: HalvernSet().insert, (), {"kee": 1}, "HalvernSet.insert() got an unexpected keyword argument 'kee'"),
    (lambda: HalvernSet().count_range, (), {}, "HalvernSet.count_range() missing 2 required positional arguments: 'start' and 'end'"),
    (lambda: HalvernSet().next, (1, True, 3), {}, "HalvernSet.next() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: HalvernSet().range, (1, 2, True, 4), {}, "HalvernSet.range() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: HalvernSet, (1, 2), {}, "HalvernSet.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: HalvernSet, (), {"items": 1}, "HalvernSet.__new__() got an unexpected keyword argument 'items'"),
    (lambda: HalvernMap, ([],), {"items": []}, "HalvernMap.__new__() got multiple values for argument 'items'"),
    (lambda: HalvernMap().insert, (1,), {}, "HalvernMap.insert() missing 1 required positional argument: 'val'"),
    (lambda: HalvernMap().insert, (), {}, "HalvernMap.insert() missing 2 required positional arguments: 'key' and 'val'"),
    (lambda: HalvernMap().insert, (1, 2, 3), {}, "HalvernMap.insert() takes 2 positional arguments but 3 were given"),
    (lambda: HalvernMap().insert_many, ([],), {}, "HalvernMap.insert_many() missing 1 required positional argument: 'values'"),
    (lambda: HalvernMap().update, (), {}, "HalvernMap.update() missing 1 required positional argument: 'other'"),
    (lambda: HalvernMap().get, (), {"default": 1, "key": 1, "x": 2}, "HalvernMap.get() got an unexpected keyword argument 'x'"),
    (lambda: HalvernStrMap, (1,), {}, "HalvernStrMap.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: HalvernOrderedBytesMap, (), {"x": 1}, "HalvernOrderedBytesMap.__new__() got an unexpected keyword argument 'x'"),
    (lambda: HalvernStrMap().next, (), {}, "HalvernStrMap.next() missing 1 required positional argument: 'key'"),
    (lambda: HalvernStrMap().range, (1, 2, 3, 4), {}, "HalvernStrMap.range() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: HalvernOrderedBytesMap().insert, (b"a",), {}, "HalvernOrderedBytesMap.insert() missing 1 required positional argument: 'val'"),
    (lambda: HalvernBytesMap, (1,), {}, "HalvernBytesMap.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: HalvernBytesMap, (), {"items": 1}, "HalvernBytesMap.__new__() got an unexpected keyword argument 'items'"),
    (lambda: HalvernBytesMap().insert, (b"k",), {}, "HalvernBytesMap.insert() missing 1 required positional argument: 'val'"),
    (lambda: HalvernBytesMap().get, (b"k", 1, 2), {}, "HalvernBytesMap.get() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: HalvernBytesMap().pop, (b"k",), {"key": b"k"}, "HalvernBytesMap.pop() got multiple values for argument 'key'"),
    (lambda: HalvernBytesMap().for_each, (), {}, "HalvernBytesMap.for_each() missing 1 required positional argument: 'callback'"),
    (lambda: HalvernBytesMap().update, (), {"items": []}, "HalvernBytesMap.update() got an unexpected keyword argument 'items'"),
]


@pytest.mark.parametrize("factory, args, kwargs, message", PARSE_CASES)
def test_argument_parsing_errors(factory, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        factory()(*args, **kwargs)
    assert str(e.value) == message
    assert notes(e) == []


def test_parameterless_methods_refuse_arguments():
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        HalvernSet().pop(1)
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        HalvernMap().keys(1)


def test_keyword_arguments_fill_parameters():
    s = HalvernSet(iterable=[4])
    assert s.insert(key=5) is True
    assert s.next(key=4, inclusive=True) == 4
    assert s.range(end=5, start=4, inclusive=False) == [4]
    m = HalvernMap(items=[(1, 2)])
    assert m.insert(val=3, key=1) == 2
    assert m.get(default=9, key=7) == 9
    assert m.insert_many(values=[5], keys=[6]) == 1
    b = HalvernBytesMap()
    assert b.insert(val=3, key=b"k") is None
    assert b.get(default=9, key=b"x") == 9
    assert b.pop(key=b"x", default=1) == 1
    b.update(other={b"y": 2})
    b.for_each(callback=lambda k, v: None)
    assert b.contains(key=b"k") and b.contains_key(key="y") and b.remove(key=b"y") == 2


# ---------------------------------------------------------------------------
# Integer and boolean conversion, argument notes


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


CONVERSIONS = [
    (0, 0),
    (U64_MAX, U64_MAX),
    (True, 1),
    (False, 0),
    (Index(7), 7),
]


@pytest.mark.parametrize("arg, key", CONVERSIONS)
def test_integer_conversion_accepts(arg, key):
    s = HalvernSet()
    assert s.insert(arg) is True
    assert s.to_list() == [key]
    m = HalvernMap()
    m[arg] = arg
    assert m.items() == [(key, key)]


def test_integer_conversion_numpy_scalars():
    np = pytest.importorskip("numpy")
    s = HalvernSet()
    s.insert(np.uint64(U64_MAX))
    s.insert(np.int8(3))
    assert s.to_list() == [3, U64_MAX]


REFUSALS = [
    (-1, OverflowError),
    (2**64, OverflowError),
    (Index(-5), OverflowError),
    (1.5, TypeError),
    ("1", TypeError),
    (None, TypeError),
]


@pytest.mark.parametrize("arg, exc", REFUSALS)
def test_integer_conversion_refuses_with_note(arg, exc):
    s = HalvernSet([1])
    for call in (s.insert, s.remove, s.contains, s.count_below, s.__contains__):
        with pytest.raises(exc) as e:
            call(arg)
        assert notes(e) == ["while processing 'key'"]
    assert s.to_list() == [1]
    m = HalvernMap({1: 1})
    with pytest.raises(exc) as e:
        m[arg]
    assert notes(e) == ["while processing 'key'"]
    with pytest.raises(exc) as e:
        m[1] = arg
    assert notes(e) == ["while processing 'val'"]
    if arg is not None:  # a None default counts as not given
        with pytest.raises(exc) as e:
            m.get(1, arg)
        assert notes(e) == ["while processing 'default'"]
    with pytest.raises(exc) as e:
        s.by_count(arg)
    assert notes(e) == ["while processing 'index'"]
    assert m.items() == [(1, 1)]


def test_membership_raises_instead_of_false():
    with pytest.raises(TypeError) as e:
        "a" in HalvernSet()
    assert notes(e) == ["while processing 'key'"]
    with pytest.raises(OverflowError):
        -1 in HalvernMap()
    assert True in HalvernSet([1])


def test_boolean_conversion():
    s = HalvernSet([1, 2, 3])
    assert s.next(1, True) == 1
    assert s.next(1, False) == 2
    for bad, text in [(1, "'int' object is not an instance of 'bool'"),
                      (None, "'None' is not an instance of 'bool'"),
                      ("x", "'str' object is not an instance of 'bool'")]:
        with pytest.raises(TypeError) as e:
            s.prev(3, bad)
        assert str(e.value) == text
        assert notes(e) == ["while processing 'inclusive'"]
    np = pytest.importorskip("numpy")
    assert s.next(1, np.True_) == 1
    assert s.prev(3, inclusive=np.False_) == 2
    with pytest.raises(TypeError):
        s.next(1, np.int64(1))


# ---------------------------------------------------------------------------
# Refusal texts name the argument's type even when its metaclass lies about
# the name. Each path runs in a child interpreter, so that a crash fails
# only its own case.

ODD_QUALNAMES = {
    "list": "return [1, 2]",
    "none": "return None",
    "raises": "raise KeyError('no name')",
    "str subclass": "return Name('Shown')",
}

ODD_TYPE_PATHS = {
    "map constructor item": ("HalvernMap([odd])", "tuple"),
    "map update item": ("HalvernMap().update([odd])", "tuple"),
    "set contains_batch": ("HalvernSet([1]).contains_batch(odd)", "Sequence"),
    "map get_batch": ("HalvernMap([(1, 2)]).get_batch(odd)", "Sequence"),
    "set next inclusive": ("HalvernSet([1]).next(1, odd)", "bool"),
    "map prev inclusive": ("HalvernMap([(1, 2)]).prev(1, inclusive=odd)", "bool"),
    "strmap update item": ("HalvernStrMap().update([odd])", "tuple"),
    "strmap next inclusive": ("HalvernStrMap().next('a', odd)", "bool"),
    "strmap range inclusive": ("HalvernStrMap().range(inclusive=odd)", "bool"),
}


@pytest.mark.parametrize("qualname", sorted(ODD_QUALNAMES))
@pytest.mark.parametrize("path", sorted(ODD_TYPE_PATHS))
def test_refusal_names_type_whose_metaclass_lies(path, qualname):
    call, expected = ODD_TYPE_PATHS[path]
    code = textwrap.dedent(f"""
        from halvern_trie import HalvernMap, HalvernSet, HalvernStrMap

        class Name(str):
            pass

        class Meta(type):
            def __getattribute__(cls, attr):
                if attr == "__qualname__":
                    {ODD_QUALNAMES[qualname]}
                return super().__getattribute__(attr)

        odd = Meta("Odd", (), {{}})()
        try:
            {call}
        except TypeError as exc:
            print(exc)
        """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    shown = "Shown" if qualname == "str subclass" else "Odd"
    assert child.stdout == f"'{shown}' object is not an instance of '{expected}'\n"


# ---------------------------------------------------------------------------
# Borrow counter: re-entrant use from Python code a conversion runs


class Reenter:
    def __init__(self, action):
        self.action = action
        self.inner = None

    def __index__(self):
        try:
            self.action()
        except RuntimeError as exc:
            self.inner = str(exc)
            raise
        return 3


def test_reading_inside_exclusive_call_is_refused():
    s = HalvernSet([1])
    probe = Reenter(lambda: s.contains(1))
    with pytest.raises(RuntimeError) as e:
        s.insert(probe)
    assert probe.inner == "Already mutably borrowed"
    assert str(e.value) == "Already mutably borrowed"
    assert notes(e) == ["while processing 'key'"]
    assert s.insert(2) and s.to_list() == [1, 2]


def test_mutating_inside_shared_call_is_refused():
    s = HalvernSet([1])
    probe = Reenter(lambda: s.insert(9))
    with pytest.raises(RuntimeError) as e:
        s.contains(probe)
    assert probe.inner == "Already borrowed"
    assert str(e.value) == "Already borrowed"
    assert notes(e) == ["while processing 'key'"]
    assert s.to_list() == [1]


def test_reading_inside_shared_call_is_allowed():
    m = HalvernMap({1: 10})
    probe = Reenter(lambda: m.get(1))
    assert m.get(probe) is None  # the probe converts to 3
    assert probe.inner is None


@pytest.mark.parametrize("make_call", [
    lambda m, p: m.get_batch([1, p]),
    lambda m, p: m.next(p),
    lambda m, p: p in m,
    lambda m, p: m[p],
])
def test_map_shared_calls_refuse_mutation_from_hook(make_call):
    m = HalvernMap({3: 4})
    probe = Reenter(lambda: m.insert(1, 1))
    with pytest.raises(RuntimeError, match="^Already borrowed"):
        make_call(m, probe)
    assert m.items() == [(3, 4)]


def test_batch_and_next_refuse_insert_from_hook():
    s = HalvernSet([3])
    for call in (lambda p: s.contains_batch([p]), lambda p: s.next(p)):
        probe = Reenter(lambda: s.insert(1))
        with pytest.raises(RuntimeError, match="^Already borrowed"):
            call(probe)
    assert s.to_list() == [3]


# ---------------------------------------------------------------------------
# Owner thread


def bytes_map(pairs):
    m = HalvernBytesMap()
    m.update(pairs)
    return m


@pytest.mark.parametrize("cls, path, key", [
    (HalvernSet, "_halvern::set::HalvernSet", 1),
    (HalvernMap, "_halvern::map::HalvernMap", 1),
    (HalvernBytesMap, "_halvern::bytesmap::HalvernBytesMap", b"k"),
])
def test_foreign_thread_is_refused(cls, path, key):
    obj = cls()
    obj.insert(key) if cls is HalvernSet else obj.insert(key, 2)
    for call in (lambda: obj.insert(Index(2)) if cls is HalvernSet else obj.insert(key, Index(2)),
                 lambda: len(obj), lambda: repr(obj), lambda: list(obj), lambda: obj.empty):
        box = run_in_thread(call)
        assert isinstance(box.get("error"), RuntimeError)
        assert str(box["error"]) == f"{path} is unsendable, but sent to another thread"
    assert len(obj) == 1  # untouched and still usable on its owner thread
    it = iter(obj)
    box = run_in_thread(lambda: next(it))
    assert str(box["error"]).endswith("is unsendable, but sent to another thread")
    assert next(it) == key


@pytest.mark.parametrize("cls, path", [
    (HalvernStrMap, "_halvern::strmap::HalvernStrMap"),
    (HalvernOrderedBytesMap, "_halvern::ordered_bytesmap::HalvernOrderedBytesMap"),
])
def test_foreign_thread_is_refused_by_string_maps(cls, path):
    obj = cls()
    obj["k"] = 1
    for call in (lambda: obj.insert("j", 2), lambda: len(obj), lambda: obj.first(), lambda: list(obj),
                 lambda: obj["k"], lambda: obj.mem_used()):
        box = run_in_thread(call)
        assert str(box["error"]) == f"{path} is unsendable, but sent to another thread"
    assert len(obj) == 1
    it = iter(obj)
    box = run_in_thread(lambda: len(it))
    assert str(box["error"]).endswith("Iter is unsendable, but sent to another thread")
    assert list(it) in (["k"], [b"k"])


def test_update_refuses_source_of_another_thread():
    box = run_in_thread(lambda: HalvernSet([1, 2]))
    s = HalvernSet()
    with pytest.raises(RuntimeError, match="unsendable, but sent to another thread"):
        s.update(box["result"])
    assert len(s) == 0
    old = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: None
    try:
        box.clear()
        gc.collect()
    finally:
        sys.unraisablehook = old


@pytest.mark.parametrize("factory, path", [
    (lambda: HalvernSet([1, 2, 3]), "_halvern::set::HalvernSet"),
    (lambda: HalvernMap({1: 2}), "_halvern::map::HalvernMap"),
    (lambda: iter(HalvernSet([1])), "_halvern::set::HalvernSetIter"),
    (lambda: iter(HalvernMap({1: 2})), "_halvern::map::HalvernMapKeyIter"),
    (lambda: HalvernStrMap(), "_halvern::strmap::HalvernStrMap"),
    (lambda: iter(HalvernStrMap()), "_halvern::strmap::HalvernStrMapKeyIter"),
    (lambda: HalvernOrderedBytesMap(), "_halvern::ordered_bytesmap::HalvernOrderedBytesMap"),
    (lambda: HalvernOrderedBytesMap().items(), "_halvern::ordered_bytesmap::HalvernOrderedBytesMapItemIter"),
    (lambda: bytes_map({b"k": 1}), "_halvern::bytesmap::HalvernBytesMap"),
    (lambda: bytes_map({b"k": 1}).keys(), "_halvern::bytesmap::HalvernBytesMapKeyIter"),
    (lambda: bytes_map({b"k": 1}).values(), "_halvern::bytesmap::HalvernBytesMapValueIter"),
    (lambda: bytes_map({b"k": 1}).items(), "_halvern::bytesmap::HalvernBytesMapItemIter"),
])
def test_foreign_thread_drop_is_reported(factory, path):
    box = run_in_thread(factory)
    obj = box["result"]
    reports = []
    old = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        del box["result"]
        del obj
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert str(reports[0].exc_value) == f"{path} is unsendable, but is being dropped on another thread"
    assert reports[0].object is None


# ---------------------------------------------------------------------------
# Reference counting: no path, error paths included, keeps what it took


def fails_after(value, exc):
    def gen():
        yield value
        raise exc
    return gen


# Arguments shared by every round: a reference kept or dropped too often by
# any path shows in their reference counts.
BIG = 2**70
NEG = Index(-1)
WIDE = 2**63 + 5
KEYS = [WIDE, 7, WIDE + 1]
PAIRS = [(WIDE, WIDE), (1, "a")]
DICT = {WIDE: -1}
BYTES12 = bytes(12)
BYTE_KEY = b"key" * 20
BYTE_PAIRS = [(BYTE_KEY, WIDE), ("a", 1), (BYTE_KEY, "a")]
BYTE_DICT = {BYTE_KEY: WIDE, "a": NEG}
BYTES_MAP = HalvernBytesMap()
BYTES_MAP.update((b"%d" % i, i) for i in range(100))
BLOB_MAP = HalvernBlobMap(chunk_size=4096, max_capacity=4096)
for _i in range(40):
    BLOB_MAP.insert(_i, BYTE_KEY, _i)
BLOB_MAP.set_reclaim_at_cap(False)


def blob_scan_fails_late(key, payload, meta):
    if key == 30:
        raise KeyError(key)
    return True


WATCHED = [BIG, NEG, WIDE, KEYS, PAIRS, PAIRS[0], PAIRS[1], "a", DICT, BYTES12,
           BYTE_KEY, BYTE_PAIRS, BYTE_DICT, BYTES_MAP, BLOB_MAP, blob_scan_fails_late]

LEAK_CALLS = [
    lambda s, m: s.insert(NEG),
    lambda s, m: s.insert(BIG),
    lambda s, m: s.next(WIDE, 1),
    lambda s, m: s.range("a"),
    lambda s, m: s.insert(WIDE, key=WIDE),
    lambda s, m: s.insert(kee=WIDE),
    lambda s, m: HalvernSet().pop(),
    lambda s, m: s.contains_batch("a"),
    lambda s, m: s.contains_batch([WIDE, NEG]),
    lambda s, m: s.contains_batch(x for x in KEYS),
    lambda s, m: s.contains_batch([WIDE, BIG, 3]),
    lambda s, m: s.insert_many(BYTES12),
    lambda s, m: s.insert_many(fails_after(WIDE, ValueError)()),
    lambda s, m: s.update([WIDE, "a"]),
    lambda s, m: HalvernSet([WIDE, NEG]),
    lambda s, m: HalvernSet(fails_after(WIDE, KeyError)()),
    lambda s, m: HalvernMap([(1, 2, 3)]),
    lambda s, m: HalvernMap([KEYS]),
    lambda s, m: HalvernMap(DICT),
    lambda s, m: HalvernMap(PAIRS),
    lambda s, m: m[BIG],
    lambda s, m: m[WIDE],
    lambda s, m: m.pop(WIDE),
    lambda s, m: m.get(WIDE, "a"),
    lambda s, m: m.__delitem__(WIDE),
    lambda s, m: m.get_batch([WIDE, NEG]),
    lambda s, m: m.insert_many(KEYS, [1]),
    lambda s, m: m.insert_many(KEYS, [1, 2, NEG]),
    lambda s, m: m.update(PAIRS),
    lambda s, m: m.update(DICT),
    lambda s, m: m.update(HalvernSet(KEYS)),
    # and the success paths that build lists, tuples and iterators
    lambda s, m: s.contains_batch(KEYS * 10),
    lambda s, m: m.get_batch(KEYS * 10),
    lambda s, m: (m.items(), m.keys(), m.values(), m.range(3, 30), m.first(), m.by_count(5)),
    lambda s, m: (list(iter(s)), list(iter(m)), s.to_list(), s.range(3, 60)),
    lambda s, m: (HalvernMap(PAIRS[:1]), HalvernSet(KEYS), repr(s), s.empty, s.insert_many(KEYS)),
    lambda s, m: (m.insert_many(memoryview(bytes(24)), KEYS), m.get(BIG - 2**69, WIDE)),
    lambda s, m: BYTES_MAP.insert(BYTE_KEY, NEG),
    lambda s, m: BYTES_MAP.insert(WIDE, WIDE),
    lambda s, m: BYTES_MAP.get(BYTE_KEY, NEG),
    lambda s, m: BYTES_MAP.pop(b"absent"),
    lambda s, m: BYTES_MAP[BYTE_KEY],
    lambda s, m: BYTES_MAP.update(BYTE_PAIRS),
    lambda s, m: BYTES_MAP.update(BYTE_DICT),
    lambda s, m: BYTES_MAP.update(KEYS),
    lambda s, m: BYTES_MAP.for_each(lambda k, v: BYTES_MAP.insert(k, v)),
    lambda s, m: BYTES_MAP.for_each(lambda k, v: (k, v)),
    lambda s, m: (BYTES_MAP.insert(bytearray(BYTE_KEY), WIDE), BYTES_MAP.remove("a"), BYTES_MAP.pop(BYTE_KEY)),
    lambda s, m: (list(BYTES_MAP.keys()), list(BYTES_MAP.values()), list(BYTES_MAP.items()), repr(BYTES_MAP)),
    lambda s, m: BLOB_MAP.insert(WIDE, BYTE_KEY * 100, NEG),
    lambda s, m: BLOB_MAP.insert(WIDE, BYTE_KEY, 2**24),
    lambda s, m: BLOB_MAP.insert(WIDE, BYTE_KEY),  # the cap refuses a chunk
    lambda s, m: (BLOB_MAP.insert_status(WIDE, BYTE_KEY), BLOB_MAP.insert_status(1, "a", BIG)),
    lambda s, m: BLOB_MAP[WIDE],
    lambda s, m: (BLOB_MAP.get(3), BLOB_MAP.get_bytes(4), BLOB_MAP[5], BLOB_MAP.get(WIDE), "a" in BLOB_MAP),
    lambda s, m: BLOB_MAP.scan_filtered(0, 100, None, blob_scan_fails_late),
    lambda s, m: BLOB_MAP.scan_filtered(0, 100, lambda k, h: k < 35 or [][k]),
    lambda s, m: (BLOB_MAP.scan_filtered(0, WIDE), BLOB_MAP.arena_stats(), repr(BLOB_MAP)),
    lambda s, m: (BLOB_MAP.save_to_file("/nonexistent/dir/x"), HalvernBlobMap.load_from_file("/nonexistent")),
    lambda s, m: HalvernBlobMap.load_from_file(BYTE_KEY),
    lambda s, m: HalvernBlobMap(chunk_size=NEG),
]


def test_calls_keep_no_references():
    s = HalvernSet(range(100))
    m = HalvernMap((k, k) for k in range(100))
    rounds = 300

    def blocks_kept(call):
        gc.collect(0)
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            try:
                call(s, m)
            except Exception:  # noqa: BLE001 - the failures are the point
                pass
        gc.collect(0)
        return sys.getallocatedblocks() - before

    for i, call in enumerate(LEAK_CALLS):
        blocks_kept(call)  # warms the interpreter's caches
        refs = [sys.getrefcount(o) for o in WATCHED]
        # One new object kept per call shows as `rounds` blocks in every run;
        # the interpreter's own caches and free lists move the count by far
        # less, and not in every run.
        assert min(blocks_kept(call) for _ in range(3)) < rounds // 2, i
        assert [sys.getrefcount(o) for o in WATCHED] == refs, i
