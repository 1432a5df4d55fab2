// HalvernBytesMap: the Python class of the byte-key map, an unordered map
// from arbitrary byte strings to unsigned 64-bit integers, and its three
// snapshot iterator classes.
//
// A key is a bytes (read in place), a bytearray or a str (its UTF-8 form,
// so 'a' and b'a' are one key), each copied for the length of the call.
// Values are converted before keys in insert, item assignment and the
// pairs of update; `default` is converted before the key in get and pop.
// Listings copy every key and value into a snapshot before any Python
// object is made, under a shared borrow, so nothing can change the map
// while it is walked; for_each holds the same shared borrow across its
// callbacks, which may read the map but not change it.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding.h"
#include "buffer.h"
#include "bytesmap.h"
#include "classes.h"
#include "keyed_map.h"
#include "snapshot_iter.h"

namespace halvern::py {
namespace {

using buffer::KeyBytes;
using Item = std::pair<std::string, std::uint64_t>;

struct BytesMapObject {
    static constexpr const char* kTypePath = "_halvern::bytesmap::HalvernBytesMap";
    static constexpr const char* kName = "HalvernBytesMap";
    static constexpr const char* kMissing = "Key not found in HalvernBytesMap";
    static constexpr Signature kNew{"HalvernBytesMap", "__new__", {}, 0, 0};
    static bool key(PyObject* obj, KeyBytes* out) { return buffer::extract_bytes_key(obj, out); }
    // The thread's key pair advances even when the object cannot be made.
    static bytesmap::SipKeyHash map_seed() noexcept { return bytesmap::SipKeyHash::for_new_map(); }

    PyObject_HEAD
    bytesmap::HalvernBytesMap map;
    BorrowCounter borrow;
    std::uint64_t owner;
};
using O = BytesMapObject;
using Slots = KeyedMap<BytesMapObject>;

struct KeyIterTraits {
    using Element = std::string;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernBytesMapKeyIter";
    static constexpr const char* kTypePath = "_halvern::bytesmap::HalvernBytesMapKeyIter";
    static constexpr const char* kDoc = "Key iterator for [`HalvernBytesMap`].";
};
struct ValueIterTraits {
    using Element = std::uint64_t;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernBytesMapValueIter";
    static constexpr const char* kTypePath = "_halvern::bytesmap::HalvernBytesMapValueIter";
    static constexpr const char* kDoc = "Value iterator for [`HalvernBytesMap`].";
};
struct ItemIterTraits {
    using Element = Item;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernBytesMapItemIter";
    static constexpr const char* kTypePath = "_halvern::bytesmap::HalvernBytesMapItemIter";
    static constexpr const char* kDoc = "Item iterator for [`HalvernBytesMap`].";
};

using KeyIter = SnapshotIter<KeyIterTraits>;
using ValueIter = SnapshotIter<ValueIterTraits>;
using ItemIter = SnapshotIter<ItemIterTraits>;

// ---------------------------------------------------------------------------
// Point operations and update

constexpr Signature kGet{"HalvernBytesMap", "get", {"key", "default"}, 2, 1};
constexpr Signature kInsert{"HalvernBytesMap", "insert", {"key", "val"}, 2, 2};
constexpr Signature kRemove{"HalvernBytesMap", "remove", {"key"}, 1, 1};
constexpr Signature kPop{"HalvernBytesMap", "pop", {"key", "default"}, 2, 1};
constexpr Signature kContains{"HalvernBytesMap", "contains", {"key"}, 1, 1};
constexpr Signature kContainsKey{"HalvernBytesMap", "contains_key", {"key"}, 1, 1};
constexpr Signature kUpdate{"HalvernBytesMap", "update", {"other"}, 1, 1};

// The integer map's pooled blocks go back to the system too.
PyObject* clear_body(BytesMapObject* self) {
    self->map.clear_entries();
    self->map.release_free();
    return none();
}

// ---------------------------------------------------------------------------
// Listings and the callback walk

// A snapshot iterator over what `element(key, value)` makes of each entry,
// in the map's walk order; the vector holds exactly len() elements.
template <class Iter, class Element>
PyObject* listing(const bytesmap::HalvernBytesMap& m, Element&& element) {
    std::vector<typename Iter::Element> elements;
    if (!no_bad_alloc([&] {
            elements.reserve(m.len());
            m.for_each([&](std::string_view key, std::uint64_t value) { elements.push_back(element(key, value)); });
        })) {
        return nullptr;
    }
    return Iter::create(std::move(elements));
}

PyObject* keys_body(BytesMapObject* self) {
    return listing<KeyIter>(self->map, [](std::string_view key, std::uint64_t) { return std::string(key); });
}

PyObject* values_body(BytesMapObject* self) {
    return listing<ValueIter>(self->map, [](std::string_view, std::uint64_t value) { return value; });
}

PyObject* items_body(BytesMapObject* self) {
    return listing<ItemIter>(self->map,
                             [](std::string_view key, std::uint64_t value) { return Item(std::string(key), value); });
}

constexpr Signature kForEach{"HalvernBytesMap", "for_each", {"callback"}, 1, 1};

// Calls callback(key, value) per entry with a fresh bytes and int. The
// first failure is kept and every later entry passed over; it is raised
// once the walk has ended.
PyObject* for_each_body(BytesMapObject* self, const Args& a) {
    PyObject* callback = a.get(0);
    PyObject *error_type = nullptr, *error_value = nullptr, *error_tb = nullptr;
    bool failed = false;
    self->map.for_each([&](std::string_view key, std::uint64_t value) {
        if (failed) return;
        PyObject* args = to_py_bytes_pair(key, value);
        PyObject* result = args != nullptr ? PyObject_Call(callback, args, nullptr) : nullptr;
        Py_XDECREF(args);
        if (result != nullptr) {
            Py_DECREF(result);
            return;
        }
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
        PyErr_Fetch(&error_type, &error_value, &error_tb);
        failed = true;
    });
    if (failed) {
        PyErr_Restore(error_type, error_value, error_tb);
        return nullptr;
    }
    return none();
}

// ---------------------------------------------------------------------------
// Iteration

PyObject* bytesmap_iter(PyObject* self) {
    Enter<BytesMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return keys_body(o.get());
}

// ---------------------------------------------------------------------------
// The class object

using B = Borrow;

PyMethodDef bytesmap_methods[] = {
    noargs_method("is_empty", &method0<O, B::Shared, Slots::is_empty_body>,
                  "is_empty($self)\n--\n\nTrue when no entries are in the map.\nTrue when empty."),
    fast_method("contains", &method<O, kContains, B::Shared, Slots::contains_body>,
                "contains($self, key)\n--\n\nReturns True if key exists in the map."),
    fast_method("contains_key", &method<O, kContainsKey, B::Shared, Slots::contains_body>,
                "contains_key($self, key)\n--\n\nReturns True if key exists in the map."),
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
    noargs_method("clear", &method0<O, B::Exclusive, clear_body>,
                  "clear($self)\n--\n\nRemoves all entries and releases memory."),
    noargs_method("mem_used", &method0<O, B::Shared, Slots::mem_used_body>,
                  "mem_used($self)\n--\n\nHeap bytes used by the hash trie and buckets."),
    noargs_method("keys", &method0<O, B::Shared, keys_body>,
                  "keys($self)\n--\n\nReturns an iterator of all byte keys."),
    noargs_method("values", &method0<O, B::Shared, values_body>,
                  "values($self)\n--\n\nReturns an iterator of all values."),
    fast_method("for_each", &method<O, kForEach, B::Shared, for_each_body>,
                "for_each($self, callback)\n--\n\nIterates over all (key, value) pairs with a Python callback."),
    noargs_method("items", &method0<O, B::Shared, items_body>,
                  "items($self)\n--\n\nReturns an iterator of `(key, value)` pairs."),
    fast_method("update", &method<O, kUpdate, B::Exclusive, Slots::update_body>,
                "update($self, other)\n--\n\n"
                "Updates the map from another mapping or iterable of `(key, value)` pairs."),
    {nullptr, nullptr, 0, nullptr},
};

const char* const bytesmap_doc =
    "HalvernBytesMap()\n--\n\n"
    "A sparse, dynamic, unordered map from arbitrary byte keys (including NUL "
    "bytes) to 64-bit unsigned integers.";

}  // namespace

PyObject* halvern_bytes_map_type() {
    return Slots::type_object("halvern_trie._halvern.HalvernBytesMap", bytesmap_doc, &bytesmap_iter, bytesmap_methods);
}

PyObject* halvern_bytes_map_key_iter_type() { return KeyIter::type(); }
PyObject* halvern_bytes_map_value_iter_type() { return ValueIter::type(); }
PyObject* halvern_bytes_map_item_iter_type() { return ItemIter::type(); }

}  // namespace halvern::py
