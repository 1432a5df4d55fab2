// HalvernStrMap: the Python class of the engine string map, a sorted map
// from byte strings without a 0x00 byte (or str keys, as their UTF-8) to
// unsigned 64-bit integers, in unsigned byte order.
//
// Each object owns one engine map by value. Point reads share the borrow;
// changes and every ordered read (navigation, range, the snapshots and
// iteration) take it exclusively. Keys come back as str when their bytes
// are valid UTF-8 and as bytes otherwise, key by key (collect_entries
// always gives bytes). Snapshots, listings and ranges come from one
// ordered walk (from the first entry, or from the range's start), each
// entry's object made as the walk hands it out.
//
// Also here: the three iterator classes of the string map, of which only
// the key iterator is ever created (by iteration).
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "buffer.h"
#include "classes.h"
#include "keyed_map.h"
#include "snapshot_iter.h"
#include "strmap.h"

namespace halvern::py {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Object layout plus the static hooks that KeyedMap<StrMapObject> (Slots) is instantiated over:
// kName, kMissing, kNew, key and lookup. The shared point-operation bodies in strmap_methods come
// from Slots.
struct StrMapObject {
    static constexpr const char* kTypePath = "_halvern::strmap::HalvernStrMap";
    static constexpr const char* kName = "HalvernStrMap";
    static constexpr const char* kMissing = "Key not found in HalvernStrMap";
    // HalvernStrMap() accepts no arguments.
    static constexpr Signature kNew{"HalvernStrMap", "__new__", {}, 0, 0};
    // Full key conversion, reached here through str_key for navigation and range. lookup below
    // uses the unscanned form instead.
    static bool key(PyObject* obj, buffer::KeyBytes* out) { return buffer::extract_str_key(obj, out); }
    // The key is not scanned for 0x00 up front: the lookup checks the bytes
    // it loads anyway, and the rest only when it stops short.
    static bool lookup(const strmap::HalvernStrMap& m, PyObject* obj, std::optional<std::uint64_t>* out) {
        buffer::KeyBytes key;
        if (!buffer::extract_str_key_unscanned(obj, &key)) return false;
        const strmap::HalvernStrMap::Lookup found = m.lookup(key.bytes());
        // The engine reports a 0x00 it met in the key. The error is raised, and out is left
        // untouched.
        if (found.nul) {
            buffer::raise_str_key_nul();
            return false;
        }
        *out = found.value;
        return true;
    }

    PyObject_HEAD
    strmap::HalvernStrMap map;
    // Counts the Shared and Exclusive entries that Enter<StrMapObject> takes, as chosen per method
    // in strmap_methods.
    BorrowCounter borrow;
    std::uint64_t owner;
};
using O = StrMapObject;
using Slots = KeyedMap<StrMapObject>;

// Standard UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool valid_utf8(const std::uint8_t* s, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        // ASCII bytes stand alone and need no further checks.
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Defaults allow any continuation byte as the second byte; the cases below narrow the
        // bounds for particular lead bytes.
        std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        // Lead bytes C0 and C1 are excluded, because they could only start overlong two-byte forms
        // of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // E0 needs a second byte of at least A0, which rules out overlong three-byte forms. ED
            // allows at most 9F, which excludes the surrogates U+D800 to U+DFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // F0 needs at least 90 so no four-byte form is overlong, and F4 allows at most 8F,
            // capping the value at U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Reached for continuation bytes 80 to BF in lead position, and for C0, C1 and F5 to
            // FF.
            return false;
        }
        // The length test comes first, so no byte past n is read. E2 82 at the end of the input
        // has n - i = 2 < 3 and fails; ED A0 80 fails on its second byte, since A0 > 9F.
        if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return false;
        // Third and fourth bytes need only be continuation bytes; their range does not depend on
        // the lead byte.
        for (std::size_t j = 2; j < len; ++j) {
            if (s[i + j] < 0x80 || s[i + j] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

// A key handed back: str for valid UTF-8, bytes otherwise.
PyObject* key_object(const std::uint8_t* data, std::size_t n) {
    if (!valid_utf8(data, n)) return to_py_bytes(std::span<const std::uint8_t>(data, n));
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n), nullptr);
}
PyObject* key_object(const Bytes& key) { return key_object(key.data(), key.size()); }

// None when there is no entry, else a (key, value) tuple; steal_pair takes both new references.
PyObject* entry_result(const std::optional<strmap::Found>& f) {
    if (!f) return none();
    return steal_pair(key_object(f->key), to_py(*f->value));
}

// The strict conversion used by navigation and range.
bool str_key(PyObject* obj, buffer::KeyBytes* out) { return O::key(obj, out); }

// ---------------------------------------------------------------------------
// Iterator classes

struct StrMapKeyIterTraits {
    using Element = Bytes;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernStrMapKeyIter";
    static constexpr const char* kTypePath = "_halvern::strmap::HalvernStrMapKeyIter";
    static constexpr const char* kDoc =
        "Key iterator for [`HalvernStrMap`].\n\n"
        "Keys are stored as raw bytes and yielded as `str` (valid UTF-8) or `bytes` (otherwise).";
    // Keys are held as raw bytes in the snapshot and turned into str or bytes one at a time, as
    // __next__ hands them out.
    static PyObject* convert(const Bytes& key) { return key_object(key); }
};
// No convert here, so element_to_py turns each value into an int.
struct StrMapValueIterTraits {
    using Element = std::uint64_t;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernStrMapValueIter";
    static constexpr const char* kTypePath = "_halvern::strmap::HalvernStrMapValueIter";
    static constexpr const char* kDoc = "Value iterator for [`HalvernStrMap`].";
};
struct StrMapItemIterTraits {
    using Element = std::pair<std::string, std::uint64_t>;  // UTF-8 text, value
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernStrMapItemIter";
    static constexpr const char* kTypePath = "_halvern::strmap::HalvernStrMapItemIter";
    static constexpr const char* kDoc = "Item iterator for [`HalvernStrMap`].";
    // Builds the key as str from the stored UTF-8 text and pairs it with the value.
    static PyObject* convert(const Element& e) {
        PyObject* text = PyUnicode_FromStringAndSize(e.first.data(), static_cast<Py_ssize_t>(e.first.size()));
        return steal_pair(text, to_py(e.second));
    }
};

using StrMapKeyIter = SnapshotIter<StrMapKeyIterTraits>;
using StrMapValueIter = SnapshotIter<StrMapValueIterTraits>;
using StrMapItemIter = SnapshotIter<StrMapItemIterTraits>;

// ---------------------------------------------------------------------------
// Point operations (their bodies shared with the other byte-string maps)

constexpr Signature kGet{"HalvernStrMap", "get", {"key", "default"}, 2, 1};
// insert needs both key and val; get and pop leave their default optional.
constexpr Signature kInsert{"HalvernStrMap", "insert", {"key", "val"}, 2, 2};
constexpr Signature kRemove{"HalvernStrMap", "remove", {"key"}, 1, 1};
constexpr Signature kPop{"HalvernStrMap", "pop", {"key", "default"}, 2, 1};
constexpr Signature kContainsKey{"HalvernStrMap", "contains_key", {"key"}, 1, 1};
constexpr Signature kContains{"HalvernStrMap", "contains", {"key"}, 1, 1};

// ---------------------------------------------------------------------------
// Navigation, range and snapshots

constexpr Signature kNext{"HalvernStrMap", "next", {"key", "inclusive"}, 2, 1};
constexpr Signature kPrev{"HalvernStrMap", "prev", {"key", "inclusive"}, 2, 1};
constexpr Signature kNextAtOrAfter{"HalvernStrMap", "next_at_or_after", {"key"}, 1, 1};
constexpr Signature kNextAfter{"HalvernStrMap", "next_after", {"key"}, 1, 1};
constexpr Signature kPrevAtOrBefore{"HalvernStrMap", "prev_at_or_before", {"key"}, 1, 1};
constexpr Signature kPrevBefore{"HalvernStrMap", "prev_before", {"key"}, 1, 1};
constexpr Signature kRange{"HalvernStrMap", "range", {"start", "end", "inclusive"}, 3, 0};
constexpr Signature kUpdate{"HalvernStrMap", "update", {"other"}, 1, 1};

// Both give a (key, value) tuple or None, with the key as str or bytes chosen by key_object.
PyObject* first_body(StrMapObject* self) { return entry_result(self->map.first()); }
PyObject* last_body(StrMapObject* self) { return entry_result(self->map.last()); }

// The backward case is one engine call with a strictness flag, !inclusive. With keys "a" and "b",
// prev("b") yields the "a" entry and prev("b", inclusive=True) yields the "b" entry, as the method
// docs describe.
std::optional<strmap::Found> neighbour(const strmap::HalvernStrMap& m, const buffer::KeyBytes& key, bool forward,
                                       bool inclusive) {
    if (forward) return inclusive ? m.next_at_or_after(key.bytes()) : m.next_after(key.bytes());
    return m.prev_at_or_before(key.bytes(), !inclusive);
}

// next and prev: `inclusive` (default false) converted before the key.
template <bool Forward>
PyObject* step_body(StrMapObject* self, const Args& a) {
    bool inclusive = false;
    buffer::KeyBytes key;
    // inclusive is converted before the key, so when both arguments are bad the flag's error is
    // the one reported.
    if (a.get(1) != nullptr && !a.flag(1, &inclusive)) return nullptr;
    if (!str_key(a.get(0), &key)) return nullptr;
    return entry_result(neighbour(self->map, key, Forward, inclusive));
}

// The fixed-direction forms.
template <bool Forward, bool Inclusive>
PyObject* fixed_step_body(StrMapObject* self, const Args& a) {
    buffer::KeyBytes key;
    if (!str_key(a.get(0), &key)) return nullptr;
    return entry_result(neighbour(self->map, key, Forward, Inclusive));
}

// Unsigned bytes over the shorter length, then the shorter first.
int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    const std::size_t m = std::min(a.size(), b.size());
    // memcmp is skipped when either span is empty, since its data pointer may be null. For "ab"
    // against "abc" the first two bytes tie, so the shorter "ab" sorts first and the result is -1.
    const int c = m == 0 ? 0 : std::memcmp(a.data(), b.data(), m);
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Appends `item` (stolen) to `list`; false with the error set.
bool append_new(PyObject* list, PyObject* item) {
    if (item == nullptr) return false;
    const int rc = PyList_Append(list, item);
    // PyList_Append adds its own reference, so the caller's reference is dropped whether or not
    // the append succeeded.
    Py_DECREF(item);
    return rc == 0;
}

// inclusive defaults to true here, unlike next and prev, and is converted before either bound.
// Without end, the walk runs to the last entry.
PyObject* range_body(StrMapObject* self, const Args& a) {
    bool inclusive = true;
    buffer::KeyBytes start, end;
    if (a.get(2) != nullptr && !a.flag(2, &inclusive)) return nullptr;
    if (a.given(0) && !str_key(a.get(0), &start)) return nullptr;
    const bool has_end = a.given(1);
    if (has_end && !str_key(a.get(1), &end)) return nullptr;
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    // The walk is positioned by start's bytes, which stay default-constructed when start is
    // omitted.
    strmap::Walk walk(self->map, start.bytes());
    while (const std::optional<strmap::Walk::Step> step = walk.next()) {
        // Keys arrive in ascending order, so the first key past end stops the walk. With keys a,
        // b, c and end "b", inclusive gives a and b, while inclusive=False stops at b and gives
        // only a.
        if (has_end) {
            const int c = compare_keys(step->key, end.bytes());
            if (inclusive ? c > 0 : c >= 0) break;
        }
        // A failed conversion or append releases the partial list and returns NULL with the error
        // set.
        if (!append_new(list, steal_pair(key_object(step->key.data(), step->key.size()), to_py(*step->value)))) {
            Py_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

// A new list of one object per entry, `make(key, value)`, filled in key
// order by one walk.
template <class Make>
PyObject* list_of_entries(const strmap::HalvernStrMap& m, Make&& make) {
    // The list is created at the map's length and filled by PyList_SetItem, so it never grows. The
    // checks require the walk to yield exactly len() entries: no more, which would index past the
    // list, and no fewer, which would leave empty slots.
    const auto n = static_cast<Py_ssize_t>(m.len());
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    Py_ssize_t i = 0;
    strmap::Walk walk(m);
    while (const std::optional<strmap::Walk::Step> step = walk.next()) {
        HALVERN_CHECK(i < n);
        PyObject* item = make(step->key, *step->value);
        // Releasing a partly filled list is allowed; its unfilled slots are still NULL.
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i++, item);  // steals
    }
    HALVERN_CHECK(i == n);
    return list;
}

using KeyView = std::span<const std::uint8_t>;

// Unlike keys and items, every key here is bytes, even when it is valid UTF-8.
PyObject* collect_entries_body(StrMapObject* self) {
    return list_of_entries(self->map, [](KeyView k, std::uint64_t v) { return steal_pair(to_py_bytes(k), to_py(v)); });
}

// One key object per entry, as str or bytes depending on its bytes.
PyObject* keys_body(StrMapObject* self) {
    return list_of_entries(self->map, [](KeyView k, std::uint64_t) { return key_object(k.data(), k.size()); });
}

// Values only, in key order.
PyObject* values_body(StrMapObject* self) {
    return list_of_entries(self->map, [](KeyView, std::uint64_t v) { return to_py(v); });
}

// (key, value) tuples, with keys converted the same way as in keys().
PyObject* items_body(StrMapObject* self) {
    return list_of_entries(self->map, [](KeyView k, std::uint64_t v) {
        return steal_pair(key_object(k.data(), k.size()), to_py(v));
    });
}

// ---------------------------------------------------------------------------
// Type slots and the property

PyObject* strmap_iter(PyObject* self) {
    // Copies every key's bytes into the snapshot before returning. Conversion to str or bytes
    // happens later, in StrMapKeyIter, and the iterator never reads the map again.
    Enter<StrMapObject> o(self, Borrow::Exclusive);
    if (!o) return nullptr;
    std::vector<Bytes> keys;
    // Reserving len() entries keeps the copy loop from reallocating the outer vector.
    keys.reserve(o->map.len());
    strmap::Walk walk(o->map);
    while (const std::optional<strmap::Walk::Step> step = walk.next()) {
        keys.emplace_back(step->key.begin(), step->key.end());
    }
    return StrMapKeyIter::create(std::move(keys));
}

// ---------------------------------------------------------------------------
// The class object

using B = Borrow;

// contains_key and contains share one body. Point reads and memory reports share the borrow;
// first, last, navigation, range and the listings take it exclusively.
PyMethodDef strmap_methods[] = {
    fast_method("contains_key", &method<O, kContainsKey, B::Shared, Slots::contains_body>,
                "contains_key($self, key)\n--\n\nReturns True if key is present in the map."),
    fast_method("contains", &method<O, kContains, B::Shared, Slots::contains_body>,
                "contains($self, key)\n--\n\nReturns True if key is present in the map."),
    fast_method("get", &method<O, kGet, B::Shared, Slots::get_body>,
                "get($self, key, default=None)\n--\n\nLook up `key`, returning `default` (or None) if absent."),
    fast_method("insert", &method<O, kInsert, B::Exclusive, Slots::insert_body>,
                "insert($self, key, val)\n--\n\nInserts `key -> val`; returns previous value, if any."),
    fast_method("remove", &method<O, kRemove, B::Exclusive, Slots::remove_body>,
                "remove($self, key)\n--\n\nRemoves `key`; returns its value or None if missing."),
    fast_method("pop", &method<O, kPop, B::Exclusive, Slots::pop_body>,
                "pop($self, key, default=None)\n--\n\n"
                "Removes `key` and returns its value. If `key` is absent, returns `default`\n"
                "if given, otherwise raises `KeyError`."),
    noargs_method("is_empty", &method0<O, B::Shared, Slots::is_empty_body>,
                  "is_empty($self)\n--\n\nTrue when no strings are stored.\nTrue when empty."),
    noargs_method("clear", &method0<O, B::Exclusive, Slots::clear_body>,
                  "clear($self)\n--\n\nRemoves all strings and frees allocated trie nodes."),
    noargs_method("mem_used", &method0<O, B::Shared, Slots::mem_used_body>,
                  "mem_used($self)\n--\n\nHeap bytes used by the prefix trie."),
    noargs_method("mem_held", &method0<O, B::Shared, Slots::mem_held_body>,
                  "mem_held($self)\n--\n\n"
                  "Heap bytes the string map holds from the system allocator: `mem_used()`\n"
                  "plus freed blocks kept for reuse and unused slab space."),
    noargs_method("shrink_to_fit", &method0<O, B::Exclusive, Slots::shrink_body>,
                  "shrink_to_fit($self)\n--\n\n"
                  "Returns the freed blocks the string map retains to the system allocator\n"
                  "and returns the bytes released. Nothing moves and `mem_used()` is\n"
                  "unchanged; `clear()` also returns them."),
    noargs_method("first", &method0<O, B::Exclusive, first_body>,
                  "first($self)\n--\n\nSmallest entry `(key, value)` in byte-lexicographical order.\n\n"
                  "The key is a `str` for UTF-8 keys, or `bytes` for non-UTF-8 keys."),
    noargs_method("last", &method0<O, B::Exclusive, last_body>,
                  "last($self)\n--\n\nLargest entry `(key, value)` in byte-lexicographical order.\n\n"
                  "The key is a `str` for UTF-8 keys, or `bytes` for non-UTF-8 keys."),
    fast_method("next", &method<O, kNext, B::Exclusive, step_body<true>>,
                "next($self, key, inclusive=False)\n--\n\n"
                "Smallest entry with key `> key` (or `>= key` if `inclusive=True`).\n\n"
                "The key is a `str` for UTF-8 keys, or `bytes` for non-UTF-8 keys."),
    fast_method("next_at_or_after", &method<O, kNextAtOrAfter, B::Exclusive, fixed_step_body<true, true>>,
                "next_at_or_after($self, key)\n--\n\nSmallest entry with key `>= key`."),
    fast_method("next_after", &method<O, kNextAfter, B::Exclusive, fixed_step_body<true, false>>,
                "next_after($self, key)\n--\n\nSmallest entry with key `> key`."),
    fast_method("prev", &method<O, kPrev, B::Exclusive, step_body<false>>,
                "prev($self, key, inclusive=False)\n--\n\n"
                "Largest entry with key `< key` (or `<= key` if `inclusive=True`).\n\n"
                "The key is a `str` for UTF-8 keys, or `bytes` for non-UTF-8 keys."),
    fast_method("prev_at_or_before", &method<O, kPrevAtOrBefore, B::Exclusive, fixed_step_body<false, true>>,
                "prev_at_or_before($self, key)\n--\n\nLargest entry with key `<= key`."),
    fast_method("prev_before", &method<O, kPrevBefore, B::Exclusive, fixed_step_body<false, false>>,
                "prev_before($self, key)\n--\n\nLargest entry with key `< key`."),
    fast_method("range", &method<O, kRange, B::Exclusive, range_body>,
                "range($self, start=None, end=None, inclusive=True)\n--\n\n"
                "Range scan over string keys returning a list of `(key, value)` pairs.\n\n"
                "Each key is a `str` for UTF-8 keys, or `bytes` for non-UTF-8 keys."),
    noargs_method("collect_entries", &method0<O, B::Exclusive, collect_entries_body>,
                  "collect_entries($self)\n--\n\n"
                  "Collects every entry as `(raw_key_bytes, value)` in lexicographical order."),
    noargs_method("keys", &method0<O, B::Exclusive, keys_body>,
                  "keys($self)\n--\n\n"
                  "Returns all keys in lexicographical order (`str` for UTF-8, `bytes` otherwise)."),
    noargs_method("values", &method0<O, B::Exclusive, values_body>,
                  "values($self)\n--\n\nReturns a list of all values in key order."),
    noargs_method("items", &method0<O, B::Exclusive, items_body>,
                  "items($self)\n--\n\n"
                  "Returns all `(key, value)` pairs in lexicographical order (key `str` for UTF-8, `bytes` "
                  "otherwise)."),
    fast_method("update", &method<O, kUpdate, B::Exclusive, Slots::update_body>,
                "update($self, other)\n--\n\n"
                "Updates the map from another mapping or iterable of `(key, value)` pairs."),
    {nullptr, nullptr, 0, nullptr},
};

// Passed to Slots::type_object together with the iteration function and the method table.
const char* const strmap_doc =
    "HalvernStrMap()\n--\n\n"
    "A sorted map from NUL-free byte strings / UTF-8 strings to 64-bit unsigned "
    "integers.\n\n"
    "Iteration order is byte-lexicographical. Keys are prefix-compressed across "
    "8-byte word boundaries.";

}  // namespace

// Slots::type_object receives the qualified class name, the doc, strmap_iter for iteration and the
// method table.
PyObject* halvern_str_map_type() {
    return Slots::type_object("halvern_trie._halvern.HalvernStrMap", strmap_doc, &strmap_iter, strmap_methods);
}

// Each accessor builds its class on first call through SnapshotIter::type, then returns the cached
// object.
PyObject* halvern_str_map_key_iter_type() { return StrMapKeyIter::type(); }
PyObject* halvern_str_map_value_iter_type() { return StrMapValueIter::type(); }
PyObject* halvern_str_map_item_iter_type() { return StrMapItemIter::type(); }

}  // namespace halvern::py
