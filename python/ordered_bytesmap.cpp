// HalvernOrderedBytesMap: the Python class of the ordered byte-key map, a
// sorted map from arbitrary byte strings (str keys as their UTF-8) to
// unsigned 64-bit integers, in unsigned byte order. Keys come back as
// bytes, exactly as stored.
//
// Each object owns one engine map by value. Changes take the borrow
// exclusively, every read shares it. keys(), values(), items() and
// iteration return snapshot iterators filled by one ordered walk.
//
// Also here: the three iterator classes of the ordered byte-key map.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "binding.h"
#include "buffer.h"
#include "classes.h"
#include "keyed_map.h"
#include "ordered_bytesmap.h"
#include "snapshot_iter.h"

namespace halvern::py {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ordered_bytesmap::HalvernOrderedBytesMap;

// Holds both the object layout and the per-class constants. The same struct is the template
// argument of KeyedMap, Enter, method and method0, so those shared helpers read its statics.
struct OrderedObject {
    static constexpr const char* kTypePath = "_halvern::ordered_bytesmap::HalvernOrderedBytesMap";
    static constexpr const char* kName = "HalvernOrderedBytesMap";
    static constexpr const char* kMissing = "Key not found in HalvernOrderedBytesMap";
    // Empty parameter list with both counts zero, so HalvernOrderedBytesMap() is built without
    // arguments.
    static constexpr Signature kNew{"HalvernOrderedBytesMap", "__new__", {}, 0, 0};
    // The key conversion that every key-taking body goes through; on a false result the body
    // returns nullptr.
    static bool key(PyObject* obj, buffer::KeyBytes* out) { return buffer::extract_bytes_key(obj, out); }

    // Must stay the first member so that a PyObject* for this class can be cast to OrderedObject*.
    PyObject_HEAD
    HalvernOrderedBytesMap map;
    // The counter that Enter checks with Borrow::Shared or Borrow::Exclusive before a body touches
    // map.
    BorrowCounter borrow;
    std::uint64_t owner;
};
using O = OrderedObject;
using Slots = KeyedMap<OrderedObject>;

// Copies the stored key bytes into a new Python bytes object by passing them as a span.
PyObject* bytes_of(const Bytes& key) { return to_py_bytes(std::span<const std::uint8_t>(key)); }

// Shared result shape for first, last and the four neighbour queries: None when there is no entry,
// else a fresh bytes key paired with the integer value by steal_pair.
PyObject* entry_result(const std::optional<ordered_bytesmap::Found>& f) {
    if (!f) return none();
    return steal_pair(bytes_of(f->key), to_py(*f->value));
}

// Free-function spelling of O::key, so that the bodies below read as plain calls.
bool bytes_key(PyObject* obj, buffer::KeyBytes* out) { return O::key(obj, out); }

// ---------------------------------------------------------------------------
// Iterator classes

struct KeyIterTraits {
    using Element = Bytes;
    // The dotted name under the module, matching the name module.cpp registers in __all__.
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernOrderedBytesMapKeyIter";
    static constexpr const char* kTypePath = "_halvern::ordered_bytesmap::HalvernOrderedBytesMapKeyIter";
    static constexpr const char* kDoc = "Key iterator for [`HalvernOrderedBytesMap`].";
    // Keys are kept as owned byte vectors in the snapshot and become bytes objects only when
    // yielded.
    static PyObject* convert(const Bytes& key) { return bytes_of(key); }
};
// Its elements are plain 64-bit integers, and unlike the key and item traits it defines no
// convert.
struct ValueIterTraits {
    using Element = std::uint64_t;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernOrderedBytesMapValueIter";
    static constexpr const char* kTypePath = "_halvern::ordered_bytesmap::HalvernOrderedBytesMapValueIter";
    static constexpr const char* kDoc = "Value iterator for [`HalvernOrderedBytesMap`].";
};
struct ItemIterTraits {
    using Element = std::pair<Bytes, std::uint64_t>;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernOrderedBytesMapItemIter";
    static constexpr const char* kTypePath = "_halvern::ordered_bytesmap::HalvernOrderedBytesMapItemIter";
    static constexpr const char* kDoc = "Item iterator for [`HalvernOrderedBytesMap`].";
    // Each yielded item is a new (bytes, int) tuple built from the stored pair.
    static PyObject* convert(const Element& e) { return steal_pair(bytes_of(e.first), to_py(e.second)); }
};

using KeyIter = SnapshotIter<KeyIterTraits>;
using ValueIter = SnapshotIter<ValueIterTraits>;
using ItemIter = SnapshotIter<ItemIterTraits>;

// One walk over the map into the elements of an iterator: no storage when
// the map is empty, else room for its length (at least 4) reserved once.
template <class Iter, class Make>
PyObject* snapshot(const HalvernOrderedBytesMap& m, Make&& make) {
    // Left without an allocation when the first next_owned finds nothing.
    std::vector<typename Iter::Element> elements;
    ordered_bytesmap::OrderedBytesCursor cursor(m);
    // The first entry decides whether any storage is reserved, so an empty map never allocates.
    if (auto e = cursor.next_owned()) {
        // For example, a map of 2 entries reserves 4 slots and a map of 100 entries reserves 100.
        elements.reserve(std::max<std::uint64_t>(m.len(), 4));
        // The entry already taken by the if is pushed before the loop continues the same walk.
        elements.push_back(make(std::move(*e)));
        while ((e = cursor.next_owned())) elements.push_back(make(std::move(*e)));
    }
    // The filled vector is moved into the iterator, so later changes to the map do not affect what
    // it yields.
    return Iter::create(std::move(elements));
}

using Owned = std::pair<Bytes, std::uint64_t>;

// Used by both keys() and __iter__; it keeps only the key, moving its bytes out of the owned pair.
PyObject* key_snapshot(const HalvernOrderedBytesMap& m) {
    return snapshot<KeyIter>(m, [](Owned&& e) { return std::move(e.first); });
}

// ---------------------------------------------------------------------------
// Point operations, navigation, snapshots and accounting

constexpr Signature kGet{"HalvernOrderedBytesMap", "get", {"key", "default"}, 2, 1};
// Both key and val are required.
constexpr Signature kInsert{"HalvernOrderedBytesMap", "insert", {"key", "val"}, 2, 2};
// Each of these navigation and lookup signatures takes exactly one required key.
constexpr Signature kRemove{"HalvernOrderedBytesMap", "remove", {"key"}, 1, 1};
constexpr Signature kContains{"HalvernOrderedBytesMap", "contains", {"key"}, 1, 1};
constexpr Signature kSlot{"HalvernOrderedBytesMap", "slot", {"key"}, 1, 1};
constexpr Signature kInsSlot{"HalvernOrderedBytesMap", "ins_slot", {"key"}, 1, 1};
constexpr Signature kNextAtOrAfter{"HalvernOrderedBytesMap", "next_at_or_after", {"key"}, 1, 1};
constexpr Signature kNextAfter{"HalvernOrderedBytesMap", "next_after", {"key"}, 1, 1};
constexpr Signature kPrevAtOrBefore{"HalvernOrderedBytesMap", "prev_at_or_before", {"key"}, 1, 1};
constexpr Signature kPrevBefore{"HalvernOrderedBytesMap", "prev_before", {"key"}, 1, 1};

// Looks up the key and returns its value or None. Unlike get it has no default parameter.
PyObject* slot_body(OrderedObject* self, const Args& a) {
    buffer::KeyBytes key;
    if (!bytes_key(a.get(0), &key)) return nullptr;
    // The key bytes live in the local KeyBytes, so the view passed to get stays valid for the
    // whole call.
    std::optional<std::uint64_t> v = self->map.get(key.bytes());
    return v ? to_py(*v) : none();
}

// Returns the existing value unchanged, or inserts 0 and returns 0. For example, a stored 7 gives
// 7; an absent key is added with 0.
PyObject* ins_slot_body(OrderedObject* self, const Args& a) {
    buffer::KeyBytes key;
    if (!bytes_key(a.get(0), &key)) return nullptr;
    // The lookup comes first so that an existing value is never overwritten by the insert below.
    if (std::optional<std::uint64_t> v = self->map.get(key.bytes())) return to_py(*v);
    // Reached only after get found nothing. The method table registers this body with the
    // exclusive borrow.
    self->map.insert(key.bytes(), 0);
    return to_py(0);
}

using Query = std::optional<ordered_bytesmap::Found> (HalvernOrderedBytesMap::*)(domain::ByteView) const;

// Q is a const query member of the engine map, so one body serves all four next/prev methods.
template <Query Q>
PyObject* neighbour_body(OrderedObject* self, const Args& a) {
    buffer::KeyBytes key;
    if (!bytes_key(a.get(0), &key)) return nullptr;
    // Calls the chosen query through the member pointer and shapes the optional result with
    // entry_result.
    return entry_result((self->map.*Q)(key.bytes()));
}

// An empty map gives None for both first and last.
PyObject* first_body(OrderedObject* self) { return entry_result(self->map.first()); }
PyObject* last_body(OrderedObject* self) { return entry_result(self->map.last()); }

PyObject* keys_body(OrderedObject* self) { return key_snapshot(self->map); }
PyObject* values_body(OrderedObject* self) {
    // Keeps only the value of each owned pair.
    return snapshot<ValueIter>(self->map, [](Owned&& e) { return e.second; });
}
PyObject* items_body(OrderedObject* self) {
    // Moves the whole owned pair, so the key bytes are not copied again.
    return snapshot<ItemIter>(self->map, [](Owned&& e) { return std::move(e); });
}

// ---------------------------------------------------------------------------
// Iteration

PyObject* ordered_iter(PyObject* self) {
    // Takes the shared borrow around the snapshot walk; when Enter fails the error is already set
    // and nullptr is returned.
    Enter<OrderedObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // Iterating the map yields keys in ascending order, the same as keys().
    return key_snapshot(o->map);
}

// ---------------------------------------------------------------------------
// The class object

using B = Borrow;
using M = HalvernOrderedBytesMap;

// Method table: lookups, navigation, accounting and snapshots take the shared borrow, while
// insert, remove, ins_slot, clear and shrink_to_fit take the exclusive one. The all-null entry
// ends the table.
PyMethodDef ordered_methods[] = {
    noargs_method("is_empty", &method0<O, B::Shared, Slots::is_empty_body>,
                  "is_empty($self)\n--\n\nTrue when no entries are in the map."),
    fast_method("contains", &method<O, kContains, B::Shared, Slots::contains_body>,
                "contains($self, key)\n--\n\nReturns True if key exists in the map."),
    fast_method("get", &method<O, kGet, B::Shared, Slots::get_body>,
                "get($self, key, default=None)\n--\n\nLook up `key`, returning `default` (or None) if absent."),
    fast_method("insert", &method<O, kInsert, B::Exclusive, Slots::insert_body>,
                "insert($self, key, val)\n--\n\nInserts `key -> val`; returns the previous value, if any."),
    fast_method("remove", &method<O, kRemove, B::Exclusive, Slots::remove_body>,
                "remove($self, key)\n--\n\nRemoves `key`; returns its value or None if missing."),
    fast_method("slot", &method<O, kSlot, B::Shared, slot_body>,
                "slot($self, key)\n--\n\nValue stored for `key`, or None when absent.\n\n"
                "Python has no writable value pointer, so this reads the slot's value; store through "
                "`map[key] = val`."),
    fast_method("ins_slot", &method<O, kInsSlot, B::Exclusive, ins_slot_body>,
                "ins_slot($self, key)\n--\n\n"
                "Inserts `key` with value 0 if absent (an existing value is kept) and returns its value.\n\n"
                "Python has no writable value pointer; store through `map[key] = val`."),
    noargs_method("clear", &method0<O, B::Exclusive, Slots::clear_body>,
                  "clear($self)\n--\n\nRemoves all entries and releases memory."),
    noargs_method("mem_used", &method0<O, B::Shared, Slots::mem_used_body>,
                  "mem_used($self)\n--\n\nHeap bytes used by the live structure."),
    noargs_method("mem_held", &method0<O, B::Shared, Slots::mem_held_body>,
                  "mem_held($self)\n--\n\n"
                  "Heap bytes held by the map: live structure plus retained free capacity."),
    noargs_method("shrink_to_fit", &method0<O, B::Exclusive, Slots::shrink_body>,
                  "shrink_to_fit($self)\n--\n\nReleases retained free capacity; returns the bytes released."),
    noargs_method("first", &method0<O, B::Shared, first_body>,
                  "first($self)\n--\n\n"
                  "Smallest entry `(key, value)` in byte-lexicographic order, or None when empty."),
    noargs_method("last", &method0<O, B::Shared, last_body>,
                  "last($self)\n--\n\n"
                  "Largest entry `(key, value)` in byte-lexicographic order, or None when empty."),
    fast_method("next_at_or_after", &method<O, kNextAtOrAfter, B::Shared, neighbour_body<&M::next_at_or_after>>,
                "next_at_or_after($self, key)\n--\n\nSmallest entry with key `>= key`, or None."),
    fast_method("next_after", &method<O, kNextAfter, B::Shared, neighbour_body<&M::next_after>>,
                "next_after($self, key)\n--\n\nSmallest entry with key `> key`, or None."),
    fast_method("prev_at_or_before",
                &method<O, kPrevAtOrBefore, B::Shared, neighbour_body<&M::prev_at_or_before>>,
                "prev_at_or_before($self, key)\n--\n\nLargest entry with key `<= key`, or None."),
    fast_method("prev_before", &method<O, kPrevBefore, B::Shared, neighbour_body<&M::prev_before>>,
                "prev_before($self, key)\n--\n\nLargest entry with key `< key`, or None."),
    noargs_method("keys", &method0<O, B::Shared, keys_body>,
                  "keys($self)\n--\n\nReturns an iterator of all byte keys in ascending order."),
    noargs_method("values", &method0<O, B::Shared, values_body>,
                  "values($self)\n--\n\nReturns an iterator of all values in ascending key order."),
    noargs_method("items", &method0<O, B::Shared, items_body>,
                  "items($self)\n--\n\nReturns an iterator of `(key, value)` pairs in ascending key order."),
    {nullptr, nullptr, 0, nullptr},
};

// The first line plus the "--" marker forms Python's text-signature header, which inspect reads as
// the constructor's signature.
const char* const ordered_doc =
    "HalvernOrderedBytesMap()\n--\n\n"
    "An ordered map from arbitrary byte-string keys to 64-bit unsigned integers.\n\n"
    "Keys compare as unsigned bytes in lexicographic order, so a key sorts before any longer "
    "key it\nprefixes. Keys may be empty and may contain any byte, including `0x00` and `0xFF`. "
    "Unlike\n`HalvernBytesMap` (unordered), this map supports ordered navigation.";

}  // namespace

// Builds the class through KeyedMap, passing ordered_iter as the iteration hook and the method
// table above. module.cpp calls this from its registration list.
PyObject* halvern_ordered_bytes_map_type() {
    return Slots::type_object("halvern_trie._halvern.HalvernOrderedBytesMap", ordered_doc, &ordered_iter, ordered_methods);
}

// These three accessors give module.cpp the iterator classes, which it adds after the map classes.
PyObject* halvern_ordered_bytes_map_key_iter_type() { return KeyIter::type(); }
PyObject* halvern_ordered_bytes_map_value_iter_type() { return ValueIter::type(); }
PyObject* halvern_ordered_bytes_map_item_iter_type() { return ItemIter::type(); }

}  // namespace halvern::py
