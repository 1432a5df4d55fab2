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
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding.h"
#include "buffer.h"
#include "bytesmap.h"
#include "classes.h"
#include "pair_walk.h"
#include "snapshot_iter.h"

namespace halvern::py {
namespace {

using buffer::KeyBytes;
using Item = std::pair<std::string, std::uint64_t>;

struct BytesMapObject {
    static constexpr const char* kTypePath = "_halvern::bytesmap::HalvernBytesMap";

    PyObject_HEAD
    bytesmap::HalvernBytesMap map;
    BorrowCounter borrow;
    std::uint64_t owner;
};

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

void raise_missing() noexcept { PyErr_SetString(PyExc_KeyError, "Key not found in HalvernBytesMap"); }

PyObject* opt_to_py(const std::optional<std::uint64_t>& v) noexcept { return v ? to_py(*v) : none(); }

// ---------------------------------------------------------------------------
// Construction and deallocation

constexpr Signature kNew{"HalvernBytesMap", "__new__", {}, 0, 0};

PyObject* bytesmap_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kNew);
    if (!parse_tuple(a, kNew, args, kwargs)) return nullptr;
    // The thread's key pair advances even when the object cannot be made.
    const bytesmap::SipKeyHash keys = bytesmap::SipKeyHash::for_new_map();
    PyObject* obj = alloc_object(type);
    if (obj == nullptr) return nullptr;
    auto* self = reinterpret_cast<BytesMapObject*>(obj);
    new (&self->map) bytesmap::HalvernBytesMap(keys);
    init_header(self);
    return obj;
}

void bytesmap_dealloc(PyObject* self) {
    dealloc_unsendable<BytesMapObject>(self, [](BytesMapObject* o) { o->map.~BasicHalvernBytesMap(); });
}

// ---------------------------------------------------------------------------
// Point operations

constexpr Signature kGet{"HalvernBytesMap", "get", {"key", "default"}, 2, 1};
constexpr Signature kInsert{"HalvernBytesMap", "insert", {"key", "val"}, 2, 2};
constexpr Signature kRemove{"HalvernBytesMap", "remove", {"key"}, 1, 1};
constexpr Signature kPop{"HalvernBytesMap", "pop", {"key", "default"}, 2, 1};
constexpr Signature kContains{"HalvernBytesMap", "contains", {"key"}, 1, 1};
constexpr Signature kContainsKey{"HalvernBytesMap", "contains_key", {"key"}, 1, 1};

// The arguments of get and pop: `default` unless absent or None, then the
// key.
struct KeyAndDefault {
    KeyBytes key;
    bool has_default = false;
    std::uint64_t fallback = 0;

    bool read(const Args& a) noexcept {
        return a.opt_u64(1, &has_default, &fallback) && buffer::extract_bytes_key(a.get(0), &key);
    }
};

PyObject* get_body(BytesMapObject* self, const Args& a) {
    KeyAndDefault in;
    if (!in.read(a)) return nullptr;
    if (const std::optional<std::uint64_t> v = self->map.get(in.key.view())) return to_py(*v);
    return in.has_default ? to_py(in.fallback) : none();
}

PyObject* insert_body(BytesMapObject* self, const Args& a) {
    std::uint64_t value;
    if (!a.u64(1, &value)) return nullptr;
    KeyBytes key;
    if (!buffer::extract_bytes_key(a.get(0), &key)) return nullptr;
    return opt_to_py(self->map.insert(key.view(), value));
}

PyObject* remove_body(BytesMapObject* self, const Args& a) {
    KeyBytes key;
    if (!buffer::extract_bytes_key(a.get(0), &key)) return nullptr;
    return opt_to_py(self->map.remove(key.view()));
}

PyObject* pop_body(BytesMapObject* self, const Args& a) {
    KeyAndDefault in;
    if (!in.read(a)) return nullptr;
    if (const std::optional<std::uint64_t> v = self->map.remove(in.key.view())) return to_py(*v);
    if (in.has_default) return to_py(in.fallback);
    raise_missing();
    return nullptr;
}

PyObject* contains_body(BytesMapObject* self, const Args& a) {
    KeyBytes key;
    if (!buffer::extract_bytes_key(a.get(0), &key)) return nullptr;
    return to_py_bool(self->map.get(key.view()).has_value());
}

PyObject* is_empty_body(BytesMapObject* self) { return to_py_bool(self->map.len() == 0); }

PyObject* clear_body(BytesMapObject* self) {
    self->map.clear_entries();
    self->map.release_free();
    return none();
}

PyObject* mem_used_body(BytesMapObject* self) { return to_py(self->map.mem_used()); }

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
// Update

constexpr Signature kUpdate{"HalvernBytesMap", "update", {"other"}, 1, 1};

// A dict's entries convert the key first, the items of any other iterable
// (2-tuples) the value first.
PyObject* update_body(BytesMapObject* self, const Args& a) {
    bytesmap::HalvernBytesMap& m = self->map;
    PyObject* other = a.get(0);
    bool ok;
    if (PyDict_Check(other)) {
        ok = walk_dict(other, [&m](PyObject* k, PyObject* v) {
            KeyBytes key;
            std::uint64_t value;
            if (!buffer::extract_bytes_key(k, &key) || !to_u64(v, &value)) return false;
            m.insert(key.view(), value);
            return true;
        });
    } else {
        ok = walk_pairs(other, [&m](PyObject* k, PyObject* v) {
            std::uint64_t value;
            KeyBytes key;
            if (!to_u64(v, &value) || !buffer::extract_bytes_key(k, &key)) return false;
            m.insert(key.view(), value);
            return true;
        });
    }
    return ok ? none() : nullptr;
}

// ---------------------------------------------------------------------------
// Type slots and the property

Py_ssize_t bytesmap_len(PyObject* self) {
    Enter<BytesMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    return to_length(o->map.len());
}

int bytesmap_bool(PyObject* self) {
    Enter<BytesMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    return o->map.len() != 0;
}

int bytesmap_contains(PyObject* self, PyObject* operand) {
    Enter<BytesMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    KeyBytes key;
    if (!buffer::extract_bytes_key(operand, &key)) return -1;
    return o->map.get(key.view()).has_value();
}

PyObject* bytesmap_subscript(PyObject* self, PyObject* operand) {
    Enter<BytesMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    KeyBytes key;
    if (!buffer::extract_bytes_key(operand, &key)) return nullptr;
    if (const std::optional<std::uint64_t> v = o->map.get(key.view())) return to_py(*v);
    raise_missing();
    return nullptr;
}

// m[key] = val (the value converted first), or del m[key] when `val` is null.
int bytesmap_ass_subscript(PyObject* self, PyObject* operand, PyObject* val) {
    Enter<BytesMapObject> o(self, Borrow::Exclusive);
    if (!o) return -1;
    std::uint64_t value = 0;
    if (val != nullptr && !to_u64(val, &value)) {
        add_arg_note("val");
        return -1;
    }
    KeyBytes key;
    if (!buffer::extract_bytes_key(operand, &key)) return -1;
    if (val != nullptr) {
        o->map.insert(key.view(), value);
        return 0;
    }
    if (o->map.remove(key.view())) return 0;
    raise_missing();
    return -1;
}

PyObject* bytesmap_iter(PyObject* self) {
    Enter<BytesMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return keys_body(o.get());
}

PyObject* bytesmap_repr(PyObject* self) {
    Enter<BytesMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return PyUnicode_FromFormat("HalvernBytesMap(len=%llu)", static_cast<unsigned long long>(o->map.len()));
}

PyObject* bytesmap_get_empty(PyObject* self, void*) {
    Enter<BytesMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return to_py_bool(o->map.len() == 0);
}

// ---------------------------------------------------------------------------
// The class object

using B = Borrow;
using O = BytesMapObject;

PyMethodDef bytesmap_methods[] = {
    noargs_method("is_empty", &method0<O, B::Shared, is_empty_body>,
                  "is_empty($self)\n--\n\nTrue when no entries are in the map.\nTrue when empty."),
    fast_method("contains", &method<O, kContains, B::Shared, contains_body>,
                "contains($self, key)\n--\n\nReturns True if key exists in the map."),
    fast_method("contains_key", &method<O, kContainsKey, B::Shared, contains_body>,
                "contains_key($self, key)\n--\n\nReturns True if key exists in the map."),
    fast_method("get", &method<O, kGet, B::Shared, get_body>,
                "get($self, key, default=None)\n--\n\nLook up `key`, returning `default` (or None) if absent."),
    fast_method("insert", &method<O, kInsert, B::Exclusive, insert_body>,
                "insert($self, key, val)\n--\n\nInserts `key -> val`; returns previous value, if any."),
    fast_method("remove", &method<O, kRemove, B::Exclusive, remove_body>,
                "remove($self, key)\n--\n\nRemoves `key`; returns its value or None if missing."),
    fast_method("pop", &method<O, kPop, B::Exclusive, pop_body>,
                "pop($self, key, default=None)\n--\n\n"
                "Removes `key` and returns its value. If `key` is absent, returns `default`\n"
                "if given, otherwise raises `KeyError`."),
    noargs_method("clear", &method0<O, B::Exclusive, clear_body>,
                  "clear($self)\n--\n\nRemoves all entries and releases memory."),
    noargs_method("mem_used", &method0<O, B::Shared, mem_used_body>,
                  "mem_used($self)\n--\n\nHeap bytes used by the hash trie and buckets."),
    noargs_method("keys", &method0<O, B::Shared, keys_body>,
                  "keys($self)\n--\n\nReturns an iterator of all byte keys."),
    noargs_method("values", &method0<O, B::Shared, values_body>,
                  "values($self)\n--\n\nReturns an iterator of all values."),
    fast_method("for_each", &method<O, kForEach, B::Shared, for_each_body>,
                "for_each($self, callback)\n--\n\nIterates over all (key, value) pairs with a Python callback."),
    noargs_method("items", &method0<O, B::Shared, items_body>,
                  "items($self)\n--\n\nReturns an iterator of `(key, value)` pairs."),
    fast_method("update", &method<O, kUpdate, B::Exclusive, update_body>,
                "update($self, other)\n--\n\n"
                "Updates the map from another mapping or iterable of `(key, value)` pairs."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef bytesmap_getset[] = {
    {"empty", &bytesmap_get_empty, nullptr, "Property returning True if empty.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot bytesmap_slots[] = {
    {Py_tp_doc, const_cast<char*>("HalvernBytesMap()\n--\n\n"
                                  "A sparse, dynamic, unordered map from arbitrary byte keys (including NUL "
                                  "bytes) to 64-bit unsigned integers.")},
    {Py_tp_new, reinterpret_cast<void*>(&bytesmap_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&bytesmap_dealloc)},
    {Py_mp_length, reinterpret_cast<void*>(&bytesmap_len)},
    {Py_nb_bool, reinterpret_cast<void*>(&bytesmap_bool)},
    {Py_sq_contains, reinterpret_cast<void*>(&bytesmap_contains)},
    {Py_mp_subscript, reinterpret_cast<void*>(&bytesmap_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&bytesmap_ass_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(&bytesmap_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(&bytesmap_repr)},
    {Py_tp_methods, bytesmap_methods},
    {Py_tp_getset, bytesmap_getset},
    {0, nullptr},
};

PyType_Spec bytesmap_spec = {
    "halvern_trie._halvern.HalvernBytesMap",
    static_cast<int>(sizeof(BytesMapObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    bytesmap_slots,
};

}  // namespace

PyObject* halvern_bytes_map_type() {
    static PyObject* cached = nullptr;
    if (cached == nullptr) cached = make_type(&bytesmap_spec);
    return cached;
}

PyObject* halvern_bytes_map_key_iter_type() { return KeyIter::type(); }
PyObject* halvern_bytes_map_value_iter_type() { return ValueIter::type(); }
PyObject* halvern_bytes_map_item_iter_type() { return ItemIter::type(); }

}  // namespace halvern::py
