"""HalvernStrMap: point operations, ordered reads, snapshots, update and
iteration against a dict + sorted() model; conversions and their errors;
borrow clashes through re-entrant conversions; memory figures."""

import random

import pytest

from halvern_trie import _halvern
from halvern_trie import HalvernStrMap

from model import Hook, expect_methods, notes

U64_MAX = 2**64 - 1
NUL_TEXT = "NUL bytes are not allowed in HalvernStrMap keys"
TYPE_TEXT = "Expected str, bytes, or bytearray for key"
MISSING = "Key not found in HalvernStrMap"


def key_obj(raw):
    """A key as the map hands it back: str for valid UTF-8, else bytes."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw


def raw(key):
    return key.encode() if isinstance(key, str) else bytes(key)


class Model:
    """A dict of raw keys, sorted on demand."""

    def __init__(self):
        self.d = {}

    def sorted(self):
        return sorted(self.d)

    def entry(self, k):
        return None if k is None else (key_obj(k), self.d[k])

    def next(self, k, inclusive):
        return self.entry(next((x for x in self.sorted() if x > k or (inclusive and x == k)), None))

    def prev(self, k, inclusive):
        return self.entry(next((x for x in reversed(self.sorted()) if x < k or (inclusive and x == k)), None))

    def range(self, start, end, inclusive):
        out = []
        for x in self.sorted():
            if start is not None and x < start:
                continue
            if end is not None and (x > end if inclusive else x >= end):
                break
            out.append((key_obj(x), self.d[x]))
        return out


def check_all_reads(m, model, probes):
    ks = model.sorted()
    assert len(m) == len(ks)
    assert m.keys() == [key_obj(k) for k in ks]
    assert list(m) == [key_obj(k) for k in ks]
    assert m.values() == [model.d[k] for k in ks]
    assert m.items() == [(key_obj(k), model.d[k]) for k in ks]
    assert m.collect_entries() == [(k, model.d[k]) for k in ks]
    assert m.first() == model.entry(ks[0] if ks else None)
    assert m.last() == model.entry(ks[-1] if ks else None)
    for p in probes:
        assert m.next(p) == model.next(p, False), p
        assert m.next(p, inclusive=True) == m.next_at_or_after(p) == model.next(p, True), p
        assert m.next_after(p) == model.next(p, False), p
        assert m.prev(p) == m.prev_before(p) == model.prev(p, False), p
        assert m.prev(p, True) == m.prev_at_or_before(p) == model.prev(p, True), p
        assert (p in m) == (p in model.d) == m.contains(p) == m.contains_key(p)
        assert m.get(p) == model.d.get(p)


# ---------------------------------------------------------------------------
# Empty map, point operations, conversions


def test_empty_map():
    m = HalvernStrMap()
    assert len(m) == 0 and not m and m.is_empty() and m.empty
    assert repr(m) == "HalvernStrMap(len=0)"
    assert m.mem_used() == 0
    assert m.first() is None and m.last() is None
    for method in (m.next, m.next_at_or_after, m.next_after, m.prev, m.prev_at_or_before, m.prev_before):
        assert method("a") is None
    assert m.range() == [] and m.keys() == [] and m.values() == [] and m.items() == []
    assert m.collect_entries() == [] and list(m) == []
    with pytest.raises(TypeError):
        HalvernStrMap(1)


def test_point_operations():
    m = HalvernStrMap()
    assert m.insert("k", 1) is None
    assert m.insert("k", 2) == 1
    assert m["k"] == 2 and len(m) == 1
    m[""] = 5  # the empty key is an ordinary key
    assert m[""] == 5 and "" in m
    m[b"caf\xc3\xa9"] = 7  # bytes and the str of the same UTF-8 are one key
    assert m["café"] == 7 and bytearray("café".encode()) in m
    m["café"] = 8
    assert m[b"caf\xc3\xa9"] == 8 and len(m) == 3
    assert m.get("absent") is None and m.get("absent", 9) == 9 and m.get("absent", None) is None
    assert m.remove("absent") is None
    assert m.pop("absent", 0) == 0
    for call in (lambda: m["absent"], lambda: m.pop("absent"), lambda: m.pop("absent", None)):
        with pytest.raises(KeyError) as e:
            call()
        assert e.value.args == (MISSING,)
    with pytest.raises(KeyError):
        del m["absent"]
    assert m.pop("k") == 2 and m.remove("") == 5
    del m["café"]
    assert len(m) == 0 and m.mem_used() == 0
    m.insert(key="x", val=U64_MAX)
    assert m.get(key="x", default=1) == U64_MAX


@pytest.mark.parametrize(
    "call",
    [
        lambda m, k: m[k],
        lambda m, k: k in m,
        lambda m, k: m.get(k),
        lambda m, k: m.insert(k, 1),
        lambda m, k: m.__setitem__(k, 1),
        lambda m, k: m.remove(k),
        lambda m, k: m.pop(k, 0),
        lambda m, k: m.next(k),
        lambda m, k: m.prev_before(k),
        lambda m, k: m.range(k),
        lambda m, k: m.range(None, k),
        lambda m, k: m.update([(k, 1)]),
        lambda m, k: m.update({k: 1}) if not isinstance(k, bytearray) else m.update([(k, 1)]),
    ],
)
def test_key_errors(call):
    m = HalvernStrMap()
    m["a"] = 1
    for key, exc, text in [
        (b"a\x00b", ValueError, NUL_TEXT),
        ("\x00", ValueError, NUL_TEXT),
        (bytearray(b"\x00"), ValueError, NUL_TEXT),
        (1, TypeError, TYPE_TEXT),
        (memoryview(b"a"), TypeError, TYPE_TEXT),
        (1.5, TypeError, TYPE_TEXT),
    ]:
        with pytest.raises(exc) as e:
            call(m, key)
        assert str(e.value) == text
        assert notes(e) == []
    with pytest.raises(UnicodeEncodeError):
        call(m, "\ud800")
    assert m.items() == [("a", 1)]


def test_lookups_find_nul_wherever_it_sits():
    """The reads of one key find a 0x00 byte as their search reads the key:
    in a chunk equal to a stored key's last chunk, past a record, past a
    miss, deep below shared levels, in an empty map; the error is the one
    the conversion gives, and nothing changes."""
    stored = [b"ab", b"abcdefgh", b"abcdefghijklmnop", b"abcdefghijklmnoq", b"p" * 100 + b"x", b"p" * 100 + b"y"]
    probes = [b"ab" + b"\x00" * 6, b"ab" + b"\x00" * 6 + b"xyz", b"ab\x00", b"\x00", b"\x00" * 20,
              b"abcdefgh\x00", b"abcdefgh" + b"\x00" * 8, b"abcdefghijklmno\x00", b"abcdefghijklmnop\x00",
              b"abcdefghijklmnopq\x00", b"zz\x00", b"zzzzzzzzz\x00", b"zzzzzzzzzzzzzzzz\x00a", b"p" * 100 + b"\x00",
              b"p" * 100 + b"x\x00", b"p" * 60 + b"\x00" + b"p" * 39 + b"x"]
    calls = [lambda m, k: m[k], lambda m, k: k in m, lambda m, k: m.get(k), lambda m, k: m.get(k, 5),
             lambda m, k: m.contains(k), lambda m, k: m.contains_key(k)]
    for keys in (stored, []):
        m = HalvernStrMap()
        for i, k in enumerate(keys):
            m[k] = i
        for probe in probes:
            for key in (probe, bytearray(probe), probe.decode()):
                for call in calls:
                    with pytest.raises(ValueError) as e:
                        call(m, key)
                    assert str(e.value) == NUL_TEXT and notes(e) == [], probe
        assert m.collect_entries() == sorted((k, i) for i, k in enumerate(keys))
        for i, k in enumerate(keys):
            assert m[k] == i and m.get(k + b"z") is None and (k[:-1] in m) == (k[:-1] in keys)


def test_value_and_default_conversions_come_first():
    m = HalvernStrMap()
    m["a"] = 1
    for call, name, exc in [
        (lambda: m.__setitem__("b", -1), "val", OverflowError),
        (lambda: m.__setitem__(1, -1), "val", OverflowError),  # both bad: the value's error
        (lambda: m.insert(1, "x"), "val", TypeError),
        (lambda: m.insert("b", 2**64), "val", OverflowError),
        (lambda: m.get("a", -1), "default", OverflowError),  # even for a present key
        (lambda: m.pop("a", -1), "default", OverflowError),
        (lambda: m.get(b"\x00", "x"), "default", TypeError),
        (lambda: m.next(1, 1), "inclusive", TypeError),
        (lambda: m.prev("a", None), "inclusive", TypeError),
        (lambda: m.range(1, 2, inclusive=1), "inclusive", TypeError),
    ]:
        with pytest.raises(exc) as e:
            call()
        assert notes(e) == [f"while processing '{name}'"]
    assert m.items() == [("a", 1)]
    with pytest.raises(OverflowError) as e:
        m.update([("b", -1)])
    assert notes(e) == []


# ---------------------------------------------------------------------------
# Ordered reads


def test_neighbours():
    m = HalvernStrMap()
    for i, k in enumerate(["a", "ab", "b"]):
        m[k] = i
    assert m.next_after("a") == ("ab", 1)
    assert m.prev_before("ab") == ("a", 0)
    assert m.prev_at_or_before("aa") == ("a", 0)
    assert m.next("a", inclusive=True) == ("a", 0)
    assert m.next("b") is None and m.prev("a") is None
    m[""] = 9
    assert m.next_at_or_after("") == ("", 9) and m.next_after("") == ("a", 0)


def test_keys_come_back_as_str_or_bytes():
    m = HalvernStrMap()
    m[b"\xff"] = 1
    m[b"abc"] = 2
    m["é"] = 3
    m[b"\xed\xa0\x80"] = 4  # an encoded surrogate is not UTF-8
    assert list(m) == ["abc", "é", b"\xed\xa0\x80", b"\xff"]
    assert m.first() == ("abc", 2) and m.last() == (b"\xff", 1)
    assert m.items()[-1] == (b"\xff", 1) and m.range(b"\xf0") == [(b"\xff", 1)]
    assert m.collect_entries() == [(b"abc", 2), ("é".encode(), 3), (b"\xed\xa0\x80", 4), (b"\xff", 1)]


def test_range_bounds():
    m = HalvernStrMap()
    for i, k in enumerate(["b", "c", "d"]):
        m[k] = i
    assert m.range("b", "d") == [("b", 0), ("c", 1), ("d", 2)]
    assert m.range("b", "d", inclusive=False) == [("b", 0), ("c", 1)]
    assert m.range("d", "b") == []
    assert m.range(end="c") == [("b", 0), ("c", 1)]
    assert m.range(start="bb") == [("c", 1), ("d", 2)]
    assert m.range(None, None) == m.items()
    m2 = HalvernStrMap()
    m2["ab"] = 1
    m2["abc"] = 2
    assert m2.range(end="ab") == [("ab", 1)]
    assert m2.range(end="ab", inclusive=False) == []


def test_eight_byte_boundaries_and_byte_extremes():
    model = Model()
    m = HalvernStrMap()
    keys = [b"abcdefgh", b"abcdefghi", b"abcdefg", b"abcdefgh" * 2, b"abcdefgh" * 2 + b"\x01",
            b"\xff" * 8, b"\xff" * 9, b"\x01" * 8, b"\x01", b"abcdefghij", b"abcdefghik"]
    for i, k in enumerate(keys):
        m[k] = i
        model.d[k] = i
    probes = keys + [b"", b"abcdefgh\x01", b"abcdefghj", b"\xff" * 10, b"\xfe", b"abcdefgg", b"\x02"]
    check_all_reads(m, model, probes)


# ---------------------------------------------------------------------------
# Snapshots, iteration and the iterator classes


def test_iterator_is_a_snapshot():
    m = HalvernStrMap()
    for k in ["a", "b", "c"]:
        m[k] = 1
    it = iter(m)
    assert type(it) is _halvern.HalvernStrMapKeyIter
    assert len(it) == 3 and iter(it) is it
    assert next(it) == "a"
    m["0"] = 0
    del m["b"]
    m.clear()
    assert len(it) == 2
    assert list(it) == ["b", "c"]
    assert len(it) == 0
    with pytest.raises(StopIteration):
        next(it)
    m["x"] = 1
    keys, values, items = m.keys(), m.values(), m.items()
    assert (type(keys), type(values), type(items)) == (list, list, list)


def test_iterator_classes():
    for name, doc in [
        ("HalvernStrMapKeyIter", "Key iterator for [`HalvernStrMap`].\n\nKeys are stored as raw bytes and yielded as `str` (valid UTF-8) or `bytes` (otherwise)."),
        ("HalvernStrMapValueIter", "Value iterator for [`HalvernStrMap`]."),
        ("HalvernStrMapItemIter", "Item iterator for [`HalvernStrMap`]."),
    ]:
        cls = getattr(_halvern, name)
        assert cls.__doc__ == doc
        with pytest.raises(TypeError) as e:
            cls()
        assert str(e.value) == f"cannot create 'halvern_trie._halvern.{name}' instances"


# ---------------------------------------------------------------------------
# update


def test_update_sources():
    m = HalvernStrMap()
    m.update([("a", 1), (b"b", 2), ("a", 3)])
    m.update({"c": 4, b"d": 5})
    m.update(x for x in [("e", 6)])
    assert m.items() == [("a", 3), ("b", 2), ("c", 4), ("d", 5), ("e", 6)]
    m.update(HalvernStrMap())
    for other, exc, text in [
        ([("f", 1), ("g", -1)], OverflowError, None),
        ([("h", 1), ["i", 2]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([("j", 1), None], TypeError, "'None' is not an instance of 'tuple'"),
        ([("k", 1), ("l", 2, 3)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (5, TypeError, None),
    ]:
        with pytest.raises(exc) as e:
            m.update(other)
        if text:
            assert str(e.value) == text
    assert [k for k, _ in m.items()] == ["a", "b", "c", "d", "e", "f", "h", "j", "k"]
    other = HalvernStrMap()
    other["z"] = 1
    with pytest.raises(TypeError, match="'str' object is not an instance of 'tuple'"):
        m.update(other)
    with pytest.raises(RuntimeError) as e:
        m.update(m)
    assert str(e.value) == "Already borrowed"


def test_update_dict_keeps_its_key_alive_while_the_value_converts():
    # The value's conversion clears the dict, dropping its reference to the
    # key; the walk holds its own, so the key stored is intact. The dict is
    # then refused for its change of size.
    m = HalvernStrMap()
    key = bytes(range(97, 97 + 40))
    d = {bytes(bytearray(key)): None}  # a key object only the dict holds
    d[next(iter(d))] = Hook(7, lambda: (d.clear(), [bytes(40) for _ in range(100)]))
    with pytest.raises(RuntimeError, match="changed size"):
        m.update(d)
    assert m.collect_entries() == [(key, 7)]


def test_update_dict_changed_by_conversion_is_refused():
    d = {"a": 1}
    d["b"] = Hook(2, lambda: d.__setitem__("zz", 3))
    m = HalvernStrMap()
    with pytest.raises(RuntimeError, match="changed size"):
        m.update(d)
    assert m.items() == [("a", 1), ("b", 2)]
    # Same size, other keys, more entries yielded than it had: refused.
    c = Hook(3, lambda: (d.__delitem__("a"), d.__setitem__("d", 4)))
    d = {"a": Hook(1, lambda: (d.__delitem__("b"), d.__setitem__("c", c))), "b": 2}
    m = HalvernStrMap()
    with pytest.raises(RuntimeError, match="keys changed during iteration"):
        m.update(d)
    assert m.items() == [("a", 1), ("c", 3), ("d", 4)]


# ---------------------------------------------------------------------------
# Borrow clashes through re-entry


def test_reentry_through_conversions():
    m = HalvernStrMap()
    m["a"] = 1
    seen = []

    def probe():
        for name, call in [("get", lambda: m.get("a")), ("len", lambda: len(m)),
                           ("first", m.first), ("insert", lambda: m.insert("q", 1)), ("keys", m.keys)]:
            try:
                call()
                seen.append((name, None))
            except RuntimeError as e:
                seen.append((name, str(e)))

    # Exclusive borrow (insert): every use refused.
    m.insert("b", Hook(2, probe))
    assert seen == [("get", "Already mutably borrowed"), ("len", "Already mutably borrowed"),
                    ("first", "Already borrowed"), ("insert", "Already borrowed"), ("keys", "Already borrowed")]
    seen.clear()
    # Shared borrow (get's default): reads run, exclusive uses refused,
    # the ordered reads among them.
    assert m.get("a", Hook(0, probe)) == 1
    assert seen == [("get", None), ("len", None), ("first", "Already borrowed"),
                    ("insert", "Already borrowed"), ("keys", "Already borrowed")]
    seen.clear()
    # update holds the borrow across its whole walk.
    m.update([("c", Hook(3, probe))])
    assert seen[0] == ("get", "Already mutably borrowed")
    assert m.items() == [("a", 1), ("b", 2), ("c", 3)]


# ---------------------------------------------------------------------------
# Memory figures


def test_memory_figures():
    m = HalvernStrMap()
    m["abc"] = 1
    assert m.mem_used() == 56  # one level (40) and its one-entry block (16)
    m["abcdefghijkl"] = 2
    assert m.mem_used() == 40 + 32 + 20  # two entries; a record of 16 + 4
    assert m.mem_held() >= m.mem_used()
    for k in range(100):
        m[f"key-{k:04}-padding"] = k
    used = m.mem_used()
    for k in range(100):
        del m[f"key-{k:04}-padding"]
    assert m.mem_used() < used
    pooled = m.mem_held()
    released = m.shrink_to_fit()
    assert m.mem_held() == pooled - released or released == 0
    assert m.shrink_to_fit() == 0
    assert m.mem_used() == 40 + 32 + 20
    m.clear()
    assert (len(m), m.mem_used(), m.mem_held()) == (0, 0, 0)
    m["again"] = 1
    assert m["again"] == 1


def test_long_shared_prefix():
    prefix = "p" * 100_000
    m = HalvernStrMap()
    m[prefix + "a"] = 1
    m[prefix + "b"] = 2
    m[prefix[:50_000]] = 3
    assert list(m) == [prefix[:50_000], prefix + "a", prefix + "b"]
    assert m.next_after(prefix + "a") == (prefix + "b", 2)
    assert m.last() == (prefix + "b", 2)
    assert m.mem_used() > 12_000 * 40
    m.clear()
    assert len(m) == 0 and m.mem_used() == 0
    m[prefix + "a"] = 1
    m[prefix + "b"] = 2
    del m  # dropped full


# ---------------------------------------------------------------------------
# Random operations against the model


def random_key(rng):
    prefix = rng.choice([b"", b"abcdefgh", b"abcdefgh" * 2, b"\xff" * 8, b"\x01\x02", "é".encode(), b"url/x/"])
    n = rng.choice([0, 1, 3, 7, 8, 9, 15, 16, 17, rng.randrange(30)])
    tail = bytes(rng.choice(b"\x01\x02ab\x7f\xc3\xa9\xfe\xff") for _ in range(n))
    k = prefix + tail
    return rng.choice([k, bytearray(k), key_obj(k)])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_operations_against_model(seed):
    rng = random.Random(seed)
    m = HalvernStrMap()
    model = Model()
    for step in range(3000):
        k = random_key(rng)
        r = raw(k)
        op = rng.randrange(6)
        if op <= 1:
            v = rng.randrange(U64_MAX + 1)
            assert m.insert(k, v) == model.d.get(r)
            model.d[r] = v
        elif op == 2:
            m[k] = step
            model.d[r] = step
        elif op == 3:
            assert m.remove(k) == model.d.pop(r, None)
        elif op == 4:
            assert m.pop(k, 7) == model.d.pop(r, 7)
        else:
            start, end = raw(random_key(rng)), raw(random_key(rng))
            inclusive = rng.random() < 0.5
            assert m.range(start, end, inclusive) == model.range(start, end, inclusive)
            assert m.range(None, end) == model.range(None, end, True)
        probe = raw(random_key(rng))
        assert m.next(probe, True) == model.next(probe, True)
        assert m.prev(probe, False) == model.prev(probe, False)
        if step % 250 == 0:
            check_all_reads(m, model, [raw(random_key(rng)) for _ in range(20)] + list(model.d)[:20])
    check_all_reads(m, model, list(model.d))


def test_listings_and_ranges_over_shared_prefixes():
    """Keys that are prefixes of each other and keys sharing a prefix many
    levels long: every listing form, and range with every bound
    combination, against the model."""
    long = b"p" * 300
    ks = [b"a" * i for i in range(1, 20)] + [b"ab", b"abc", b"b"]
    ks += [long[:i] + t for i in (0, 7, 8, 9, 64, 299, 300) for t in (b"", b"\x01", b"q", b"\xff" * 9)]
    ks = [k for k in ks if k]
    m, model = HalvernStrMap(), Model()
    for i, k in enumerate(ks):
        m[k] = i
        model.d[k] = i
    check_all_reads(m, model, [])
    bounds = [None, b"", b"a" * 5, b"a" * 5 + b"\x01", b"aab", b"ab", long[:8], long[:9], long, long + b"q",
              long[:64] + b"\xff", b"\xff"]
    for start in bounds:
        for end in bounds:
            for inclusive in (True, False):
                assert m.range(start, end, inclusive) == model.range(start, end, inclusive), (start, end, inclusive)
    assert m.range() == m.items()


def test_docstrings_and_signatures():
    assert HalvernStrMap.__doc__ == (
        "A sorted map from NUL-free byte strings / UTF-8 strings to 64-bit unsigned integers.\n\n"
        "Iteration order is byte-lexicographical. Keys are prefix-compressed across 8-byte word boundaries.")
    assert HalvernStrMap.__text_signature__ == "()"
    utf8_note = "\n\nThe key is a `str` for UTF-8 keys, or `bytes` for non-UTF-8 keys."
    expected = {
        "contains_key": ("($self, key)", "Returns True if key is present in the map."),
        "contains": ("($self, key)", "Returns True if key is present in the map."),
        "get": ("($self, key, default=None)", "Look up `key`, returning `default` (or None) if absent."),
        "insert": ("($self, key, val)", "Inserts `key -> val`; returns previous value, if any."),
        "remove": ("($self, key)", "Removes `key`; returns its value or None if missing."),
        "pop": ("($self, key, default=None)", "Removes `key` and returns its value. If `key` is absent, returns `default`\nif given, otherwise raises `KeyError`."),
        "is_empty": ("($self)", "True when no strings are stored.\nTrue when empty."),
        "clear": ("($self)", "Removes all strings and frees allocated trie nodes."),
        "mem_used": ("($self)", "Heap bytes used by the prefix trie."),
        "mem_held": ("($self)", "Heap bytes the string map holds from the system allocator: `mem_used()`\nplus freed blocks kept for reuse and unused slab space."),
        "shrink_to_fit": ("($self)", "Returns the freed blocks the string map retains to the system allocator\nand returns the bytes released. Nothing moves and `mem_used()` is\nunchanged; `clear()` also returns them."),
        "first": ("($self)", "Smallest entry `(key, value)` in byte-lexicographical order." + utf8_note),
        "last": ("($self)", "Largest entry `(key, value)` in byte-lexicographical order." + utf8_note),
        "next": ("($self, key, inclusive=False)", "Smallest entry with key `> key` (or `>= key` if `inclusive=True`)." + utf8_note),
        "next_at_or_after": ("($self, key)", "Smallest entry with key `>= key`."),
        "next_after": ("($self, key)", "Smallest entry with key `> key`."),
        "prev": ("($self, key, inclusive=False)", "Largest entry with key `< key` (or `<= key` if `inclusive=True`)." + utf8_note),
        "prev_at_or_before": ("($self, key)", "Largest entry with key `<= key`."),
        "prev_before": ("($self, key)", "Largest entry with key `< key`."),
        "range": ("($self, start=None, end=None, inclusive=True)", "Range scan over string keys returning a list of `(key, value)` pairs.\n\nEach key is a `str` for UTF-8 keys, or `bytes` for non-UTF-8 keys."),
        "collect_entries": ("($self)", "Collects every entry as `(raw_key_bytes, value)` in lexicographical order."),
        "keys": ("($self)", "Returns all keys in lexicographical order (`str` for UTF-8, `bytes` otherwise)."),
        "values": ("($self)", "Returns a list of all values in key order."),
        "items": ("($self)", "Returns all `(key, value)` pairs in lexicographical order (key `str` for UTF-8, `bytes` otherwise)."),
        "update": ("($self, other)", "Updates the map from another mapping or iterable of `(key, value)` pairs."),
    }
    expect_methods(HalvernStrMap, expected)
    assert HalvernStrMap.empty.__doc__ == "Property returning True if empty."
    with pytest.raises(TypeError):
        type("Sub", (HalvernStrMap,), {})


def test_registration_order():
    names = [n for n in _halvern.__all__ if "StrMap" in n or "OrderedBytesMap" in n]
    assert names == ["HalvernStrMap", "HalvernOrderedBytesMap", "HalvernStrMapKeyIter", "HalvernStrMapValueIter",
                     "HalvernStrMapItemIter", "HalvernOrderedBytesMapKeyIter", "HalvernOrderedBytesMapValueIter",
                     "HalvernOrderedBytesMapItemIter"]
    all_ = _halvern.__all__
    assert all_.index("HalvernOrderedBytesMap") < all_.index("HalvernMapKeyIter")
    assert all_.index("HalvernSetRangeIter") < all_.index("HalvernStrMapKeyIter")
