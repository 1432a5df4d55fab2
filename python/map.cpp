// HalvernMap: the Python class of the engine integer map, a sparse, dynamic
// map from unsigned 64-bit integers to unsigned 64-bit integers in
// ascending key order.
//
// Each object owns one engine map by value, with that map's own node
// allocator. Methods that change the map take the borrow exclusively, the
// others share it; every result is a new Python object that refers to
// nothing inside the map.
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "buffer.h"
#include "classes.h"
#include "int_common.h"
#include "int_iter.h"
#include "map.h"
#include "pair_walk.h"

namespace halvern::py {
namespace {

using iter::Entry;

// This is the Python object layout: the header, then the engine map, which map_new moves into
// place and map_dealloc destroys by hand, then the borrow counter that Enter consults for shared
// or exclusive access, and the owner. Both of those are set up by init_header only after the map
// exists.
struct MapObject {
    static constexpr const char* kTypePath = "_halvern::map::HalvernMap";

    PyObject_HEAD
    map::HalvernMap map;
    BorrowCounter borrow;
    std::uint64_t owner;
};

// This forward declaration lets is_map_object and update_body use the class object, which is only
// defined at the end of the file.
PyObject* map_type_object();

// The check compares exact type identity. The spec carries only Py_TPFLAGS_DEFAULT, so the class
// cannot be subclassed and identity is the full test.
bool is_map_object(PyObject* obj) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == map_type_object();
}

// An empty optional becomes None and an entry becomes a new `(key, value)` tuple, so every
// neighbour and select query shares this mapping.
PyObject* opt_to_py(const std::optional<Entry>& e) {
    return e ? to_py_pair(e->key, e->value) : none();
}

// The key is printed in decimal, so a missing key 7 gives `Key 7 not found in HalvernMap`.
void raise_missing(std::uint64_t key) {
    PyErr_Format(PyExc_KeyError, "Key %llu not found in HalvernMap",
                 static_cast<unsigned long long>(key));
}

// ---------------------------------------------------------------------------
// Reading pairs: a dict in place, or an iterable of 2-tuples

// Stores every pair of a dict or an iterable of 2-tuples, each converted
// key first.
bool insert_items(map::HalvernMap& m, PyObject* items) {
    // The key is converted before the value. A false return leaves the conversion error set and
    // stops the walk, and pairs stored before the failure stay in `m`.
    auto store = [&m](PyObject* k, PyObject* v) {
        std::uint64_t key, value;
        if (!to_u64(k, &key) || !to_u64(v, &value)) return false;
        m.insert(key, value);
        return true;
    };
    // A dict is walked in place. Anything else goes through walk_pairs as an iterable of 2-tuples,
    // and both use the same store.
    return PyDict_Check(items) ? walk_dict(items, store) : walk_pairs(items, store);
}

// ---------------------------------------------------------------------------
// Construction and deallocation

constexpr Signature kNew{"HalvernMap", "__new__", {"items"}, 1, 0};

// The map is built in a local before the object is allocated, so a bad `items` argument fails with
// no half-made Python object to tear down.
PyObject* map_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kNew);
    if (!parse_tuple(a, kNew, args, kwargs)) return nullptr;
    map::HalvernMap m;
    // An absent or None `items` is skipped through given(0), which leaves the map empty.
    if (a.given(0) && !insert_items(m, a.get(0))) return nullptr;  // `m` releases itself
    PyObject* obj = alloc_object(type);
    if (obj == nullptr) return nullptr;
    auto* self = reinterpret_cast<MapObject*>(obj);
    // alloc_object returns raw storage, so the map is move-constructed into it with placement new
    // rather than assigned.
    new (&self->map) map::HalvernMap(std::move(m));
    // The header is initialised only after the map is in place, so the object is complete before
    // it is returned.
    init_header(self);
    return obj;
}

// The map was created with placement new, so its destructor is called explicitly.
// dealloc_unsendable runs that lambda around the object's release.
void map_dealloc(PyObject* self) {
    dealloc_unsendable<MapObject>(self, [](MapObject* o) { o->map.~HalvernMap(); });
}

// ---------------------------------------------------------------------------
// Item access and point operations

constexpr Signature kGet{"HalvernMap", "get", {"key", "default"}, 2, 1};
// The field after the parameter names matches their count, and the last field matches how many are
// required: kGet has 2 and 1 because `default` is optional, while kInsert has 2 and 2.
constexpr Signature kInsert{"HalvernMap", "insert", {"key", "val"}, 2, 2};
constexpr Signature kRemove{"HalvernMap", "remove", {"key"}, 1, 1};
constexpr Signature kPop{"HalvernMap", "pop", {"key", "default"}, 2, 1};
constexpr Signature kContainsKey{"HalvernMap", "contains_key", {"key"}, 1, 1};
// kContains duplicates kContainsKey apart from the method name, so both methods share
// contains_body but report errors under their own name.
constexpr Signature kContains{"HalvernMap", "contains", {"key"}, 1, 1};

// The key is converted before `default`, the reverse of the byte-string maps, so a call with a bad
// key and a bad default reports the key.
PyObject* get_body(MapObject* self, const Args& a) {
    std::uint64_t key, fallback = 0;
    bool has_default;
    if (!a.u64(0, &key) || !a.opt_u64(1, &has_default, &fallback)) return nullptr;
    if (std::optional<std::uint64_t> v = self->map.get(key)) return to_py(*v);
    return has_default ? to_py(fallback) : none();
}

// The previous value is returned when the key was already present, so `insert(4, 9)` on a map
// holding 4 -> 2 returns 2. A new key returns None.
PyObject* insert_body(MapObject* self, const Args& a) {
    std::uint64_t key, value;
    if (!a.u64(0, &key) || !a.u64(1, &value)) return nullptr;
    std::optional<std::uint64_t> previous = self->map.insert(key, value);
    return previous ? to_py(*previous) : none();
}

PyObject* remove_body(MapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    std::optional<std::uint64_t> removed = self->map.remove(key);
    return removed ? to_py(*removed) : none();
}

// The key is checked before the default, and removal happens before the fallback is consulted. A
// missing key with no default raises KeyError naming that key.
PyObject* pop_body(MapObject* self, const Args& a) {
    std::uint64_t key, fallback = 0;
    bool has_default;
    if (!a.u64(0, &key) || !a.opt_u64(1, &has_default, &fallback)) return nullptr;
    if (std::optional<std::uint64_t> removed = self->map.remove(key)) return to_py(*removed);
    if (has_default) return to_py(fallback);
    raise_missing(key);
    return nullptr;
}

// This body serves both contains_key and contains, and answers through the engine's contains_key
// without fetching the value.
PyObject* contains_body(MapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return to_py_bool(self->map.contains_key(key));
}

// Emptiness is read as a zero length.
PyObject* is_empty_body(MapObject* self) { return to_py_bool(self->map.len() == 0); }

// After the entries go, shrink_to_fit hands the freed blocks back, which matches the `clear()`
// docstring. The byte count that shrink_to_fit returns is dropped, and the method returns None.
PyObject* clear_body(MapObject* self) {
    self->map.clear_entries();
    self->map.shrink_to_fit();
    return none();
}

PyObject* mem_used_body(MapObject* self) { return to_py(self->map.mem_used()); }
PyObject* mem_held_body(MapObject* self) { return to_py(self->map.mem_held()); }
PyObject* shrink_body(MapObject* self) { return to_py(self->map.shrink_to_fit()); }
PyObject* total_allocs_body(MapObject* self) { return to_py(self->map.total_node_allocs()); }

// ---------------------------------------------------------------------------
// Ordered queries, counting, batch lookup and views

constexpr Signature kNext{"HalvernMap", "next", {"key", "inclusive"}, 2, 1};
constexpr Signature kPrev{"HalvernMap", "prev", {"key", "inclusive"}, 2, 1};
constexpr Signature kNextAtOrAfter{"HalvernMap", "next_at_or_after", {"key"}, 1, 1};
constexpr Signature kNextAfter{"HalvernMap", "next_after", {"key"}, 1, 1};
constexpr Signature kPrevAtOrBefore{"HalvernMap", "prev_at_or_before", {"key"}, 1, 1};
constexpr Signature kPrevBefore{"HalvernMap", "prev_before", {"key"}, 1, 1};
constexpr Signature kCountBelow{"HalvernMap", "count_below", {"key"}, 1, 1};
constexpr Signature kByCount{"HalvernMap", "by_count", {"index"}, 1, 1};
constexpr Signature kCountRange{"HalvernMap", "count_range", {"start", "end"}, 2, 2};
constexpr Signature kRange{"HalvernMap", "range", {"start", "end", "inclusive"}, 3, 0};
constexpr Signature kGetBatch{"HalvernMap", "get_batch", {"keys"}, 1, 1};

// On an empty map the engine's empty optional becomes None.
PyObject* first_body(MapObject* self) { return opt_to_py(self->map.first()); }
PyObject* last_body(MapObject* self) { return opt_to_py(self->map.last()); }

// `inclusive` stays False when the argument is absent. With keys {3, 5}, `next(3)` gives `(5, v)`
// and `next(3, inclusive=True)` gives `(3, v)`.
PyObject* next_body(MapObject* self, const Args& a) {
    std::uint64_t key;
    bool inclusive = false;
    if (!a.u64(0, &key)) return nullptr;
    if (a.get(1) != nullptr && !a.flag(1, &inclusive)) return nullptr;
    return opt_to_py(inclusive ? self->map.next_at_or_after(key) : self->map.next_after(key));
}

// This mirrors next_body downward: with keys {3, 5}, `prev(5)` gives `(3, v)` and `prev(5, True)`
// gives `(5, v)`.
PyObject* prev_body(MapObject* self, const Args& a) {
    std::uint64_t key;
    bool inclusive = false;
    if (!a.u64(0, &key)) return nullptr;
    if (a.get(1) != nullptr && !a.flag(1, &inclusive)) return nullptr;
    return opt_to_py(inclusive ? self->map.prev_at_or_before(key) : self->map.prev_before(key));
}

using NeighbourQuery = std::optional<Entry> (map::HalvernMap::*)(std::uint64_t) const;

// Each instantiation binds one const engine query through a member pointer, so the four neighbour
// methods in the table share this body.
template <NeighbourQuery Query>
PyObject* neighbour_body(MapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return opt_to_py((self->map.*Query)(key));
}

// This is the rank: with keys {3, 5, 9}, `count_below(5)` is 1 and `count_below(10)` is 3.
PyObject* count_below_body(MapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return to_py(self->map.count_below(key));
}

// This is the select: with keys {3, 5, 9}, `by_count(1)` gives `(5, v)`. An empty engine result
// comes back as None.
PyObject* by_count_body(MapObject* self, const Args& a) {
    std::uint64_t index;
    if (!a.u64(0, &index)) return nullptr;
    return opt_to_py(self->map.by_count(index));
}

// Both bounds are required and go to the engine unchanged. The count is computed by the engine,
// not by walking entries here.
PyObject* count_range_body(MapObject* self, const Args& a) {
    std::uint64_t start, end;
    if (!a.u64(0, &start) || !a.u64(1, &end)) return nullptr;
    return to_py(self->map.count_range(start, end));
}

// list_of_range seeks to `start` and stops at the first key outside the end bound. With keys {3,
// 5, 9}, `range(4, 9, inclusive=False)` gives `[(5, v)]`.
PyObject* range_body(MapObject* self, const Args& a) {
    RangeBounds bounds;
    if (!parse_range_bounds(a, &bounds)) return nullptr;
    return list_of_range(self->map.iter_fwd_raw(), bounds);
}

// This body serves both to_list and items. The list is sized from len() up front, and each pair
// tuple is made as the walk steps.
PyObject* items_body(MapObject* self) {
    return list_from_walk(self->map.iter_fwd_raw(), self->map.len(),
                          [](std::uint64_t key, std::uint64_t value) { return to_py_pair(key, value); });
}

// The walk still yields both halves of each entry, and the lambda keeps only the key.
PyObject* keys_body(MapObject* self) {
    return list_from_walk(self->map.iter_fwd_raw(), self->map.len(),
                          [](std::uint64_t key, std::uint64_t) { return to_py(key); });
}

// Values come out in ascending key order because they ride on the same forward walk.
PyObject* values_body(MapObject* self) {
    return list_from_walk(self->map.iter_fwd_raw(), self->map.len(),
                          [](std::uint64_t, std::uint64_t value) { return to_py(value); });
}

// A missing message from validate_defensive means every check passed, so the result is True.
PyObject* validate_body(MapObject* self) {
    return to_py_bool(!self->map.validate_defensive().has_value());
}

// This runs the same checks as validate, but returns the engine's explanation as a str, or None
// when it finds nothing.
PyObject* validate_explain_body(MapObject* self) {
    std::optional<std::string> message = self->map.validate_defensive();
    if (!message) return none();
    return PyUnicode_FromStringAndSize(message->data(), static_cast<Py_ssize_t>(message->size()));
}

// Values of a whole batch: a root leaf is searched key by key, a tree
// through the interleaved lookup.
PyObject* get_batch_body(MapObject* self, const Args& a) {
    // collect_batch_keys accepts a sequence or an 8-byte integer buffer and attaches the argument
    // note for `keys`.
    std::vector<std::uint64_t> keys;
    if (!collect_batch_keys(a.get(0), a.name(0), &keys)) return nullptr;
    std::vector<std::uint64_t> values;
    std::vector<std::uint8_t> found;
    // Both output vectors are sized before the engine call, which writes one slot of each per key.
    // A failed allocation returns nullptr with the error no_bad_alloc sets.
    if (!no_bad_alloc([&] {
            values.resize(keys.size());
            found.assign(keys.size(), 0);
        })) {
        return nullptr;
    }
    // found[i] is nonzero only where keys[i] is present. values[i] is read only in that case.
    self->map.get_batch(keys.data(), keys.size(), values.data(), found.data());
    // The list length equals the key count, which collect_batch_keys already held to a size a list
    // can take.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(keys.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Missing keys become None, so the keys [4, 7] with only 7 present give `[None, v7]`.
        PyObject* item = found[i] ? to_py(values[i]) : none();
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SetItem steals `item`, so no decref follows. On a failure above, decref'ing the
        // list frees the items placed so far.
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Bulk insertion

constexpr Signature kInsertMany{"HalvernMap", "insert_many", {"keys", "values"}, 2, 2};
constexpr Signature kUpdate{"HalvernMap", "update", {"other"}, 1, 1};

// Converts both arguments whole before the first insertion, so a call
// either stores every pair or leaves the map as it was.
PyObject* insert_many_body(MapObject* self, const Args& a) {
    // Both buffers are copied out whole before anything is inserted, so a bad `values` argument
    // leaves the map untouched.
    std::vector<std::uint64_t> keys, values;
    if (!buffer::collect_u64(a.get(0), "keys", &keys)) return nullptr;
    if (!buffer::collect_u64(a.get(1), "values", &values)) return nullptr;
    // With 3 keys and 2 values the message reads `keys (3) and values (2)`, and nothing is
    // inserted.
    if (keys.size() != values.size()) {
        PyErr_Format(PyExc_ValueError,
                     "insert_many: keys (%zu) and values (%zu) must have the same number of "
                     "elements",
                     keys.size(), values.size());
        return nullptr;
    }
    // The pairs, then the sort's scratch once the two vectors are gone.
    std::vector<bulk::KeyValue> pairs, scratch;
    if (!no_bad_alloc([&] { pairs.resize(keys.size()); })) return nullptr;
    // The pairs are zipped by position, so keys[i] goes with values[i].
    for (std::size_t i = 0; i < keys.size(); ++i) pairs[i] = {keys[i], values[i]};
    // Swapping with an empty vector releases the capacity, which clear() would keep. Freeing both
    // inputs before scratch is allocated lowers peak memory.
    std::vector<std::uint64_t>().swap(keys);
    std::vector<std::uint64_t>().swap(values);
    if (!no_bad_alloc([&] { scratch.resize(pairs.size()); })) return nullptr;
    // The engine receives scratch of the same length as its working space for the sort.
    self->map.insert_many(pairs.data(), scratch.data(), pairs.size());
    // The count of pairs passed in is returned, not the number of new keys, so keys [1, 1] give 2.
    return to_py(pairs.size());
}

PyObject* update_body(MapObject* self, const Args& a) {
    PyObject* other = a.get(0);
    // Only an exact HalvernMap takes this path. Dicts and other iterables fall through to
    // insert_items.
    if (is_map_object(other)) {
        // Another map: walked in the engine, under its shared borrow,
        // without a Python object per entry.
        Enter<MapObject> source(other, Borrow::Shared);
        // The source's shared borrow stays held for the whole walk, so the source cannot change
        // while it is read.
        if (!source) return nullptr;
        // step yields entries in ascending order until false. Each insert overwrites an existing
        // key's value.
        map::MapIter walk = source->map.iter_fwd_raw();
        std::uint64_t key, value;
        while (walk.step(key, value)) self->map.insert(key, value);
        return none();
    }
    // A failure part way leaves the pairs already stored in the map, because this path converts as
    // it goes.
    if (!insert_items(self->map, other)) return nullptr;
    return none();
}

// ---------------------------------------------------------------------------
// Type slots and the property

Py_ssize_t map_len(PyObject* self) {
    // to_length turns the engine's 64-bit count into the Py_ssize_t that len() needs.
    Enter<MapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    return to_length(o->map.len());
}

int map_bool(PyObject* self) {
    Enter<MapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    // The truth value comes from the length, like the `empty` property.
    return o->map.len() != 0;
}

int map_contains(PyObject* self, PyObject* operand) {
    Enter<MapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    std::uint64_t key;
    // key_operand converts the `in` operand. A conversion error propagates as -1 rather than as
    // False.
    if (!key_operand(operand, &key)) return -1;
    return o->map.contains_key(key);
}

PyObject* map_subscript(PyObject* self, PyObject* operand) {
    Enter<MapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    std::uint64_t key;
    // A key that fails conversion raises the conversion error. A valid but absent key raises
    // KeyError naming it.
    if (!key_operand(operand, &key)) return nullptr;
    if (std::optional<std::uint64_t> v = o->map.get(key)) return to_py(*v);
    raise_missing(key);
    return nullptr;
}

// m[key] = val, or del m[key] when `val` is null.
int map_ass_subscript(PyObject* self, PyObject* operand, PyObject* val) {
    // Both assignment and deletion take the borrow exclusively, because both change the map.
    Enter<MapObject> o(self, Borrow::Exclusive);
    if (!o) return -1;
    std::uint64_t key;
    // The key is converted before the value, the reverse of the byte-string maps, so `m[bad] =
    // bad` reports the key.
    if (!key_operand(operand, &key)) return -1;
    if (val == nullptr) {
        if (o->map.remove(key)) return 0;
        raise_missing(key);
        return -1;
    }
    std::uint64_t value;
    if (!to_u64(val, &value)) {
        // A bad value gets the argument note for `val`.
        add_arg_note("val");
        return -1;
    }
    o->map.insert(key, value);
    return 0;
}

PyObject* map_iter(PyObject* self) {
    Enter<MapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // The keys are drained into the iterator at this call under the shared borrow, so the iterator
    // does not walk the live map afterwards.
    return MapKeyIter::create(o->map.iter_fwd_raw().project(iter::ProjectForm::Keys).drain());
}

PyObject* map_repr(PyObject* self) {
    Enter<MapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // With three entries the result is `HalvernMap(len=3)`.
    return PyUnicode_FromFormat("HalvernMap(len=%llu)",
                                static_cast<unsigned long long>(o->map.len()));
}

PyObject* map_get_empty(PyObject* self, void*) {
    Enter<MapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return to_py_bool(o->map.len() == 0);
}

// ---------------------------------------------------------------------------
// The class object

using B = Borrow;

// Each entry binds a Signature, a borrow mode and a body. Methods that change the map take the
// borrow exclusively and the rest share it. Several names reuse one body, such as to_list and
// items, or contains_key and contains.
PyMethodDef map_methods[] = {
    fast_method("get", &method<MapObject, kGet, B::Shared, get_body>,
                "get($self, key, default=None)\n--\n\n"
                "Look up `key`, returning `default` (or None) if absent."),
    fast_method("insert", &method<MapObject, kInsert, B::Exclusive, insert_body>,
                "insert($self, key, val)\n--\n\n"
                "Inserts `key -> val`; returns the previous value, if any."),
    fast_method("remove", &method<MapObject, kRemove, B::Exclusive, remove_body>,
                "remove($self, key)\n--\n\nRemoves `key`; returns its value or None if missing."),
    fast_method("pop", &method<MapObject, kPop, B::Exclusive, pop_body>,
                "pop($self, key, default=None)\n--\n\n"
                "Removes `key` and returns its value. If `key` is absent, returns `default`\n"
                "if given, otherwise raises `KeyError`."),
    fast_method("contains_key", &method<MapObject, kContainsKey, B::Shared, contains_body>,
                "contains_key($self, key)\n--\n\nReturns True if key is present in the map."),
    fast_method("contains", &method<MapObject, kContains, B::Shared, contains_body>,
                "contains($self, key)\n--\n\nReturns True if key is present in the map."),
    noargs_method("is_empty", &method0<MapObject, B::Shared, is_empty_body>,
                  "is_empty($self)\n--\n\nTrue when no entries are in the map.\nTrue when empty."),
    noargs_method("clear", &method0<MapObject, B::Exclusive, clear_body>,
                  "clear($self)\n--\n\nRemoves all entries from the map."),
    noargs_method("mem_used", &method0<MapObject, B::Shared, mem_used_body>,
                  "mem_used($self)\n--\n\nHeap bytes used by the map allocations."),
    noargs_method("mem_held", &method0<MapObject, B::Shared, mem_held_body>,
                  "mem_held($self)\n--\n\n"
                  "Heap bytes the map holds from the system allocator: `mem_used()`\n"
                  "plus freed blocks kept for reuse and unused slab space."),
    noargs_method("shrink_to_fit", &method0<MapObject, B::Exclusive, shrink_body>,
                  "shrink_to_fit($self)\n--\n\n"
                  "Returns the freed blocks the map retains to the system allocator\n"
                  "and returns the bytes released. Nothing moves and `mem_used()` is\n"
                  "unchanged; `clear()` also returns them."),
    noargs_method("total_node_allocs", &method0<MapObject, B::Shared, total_allocs_body>,
                  "total_node_allocs($self)\n--\n\n"
                  "Total node allocations performed by the trie engine."),
    fast_method("get_batch", &method<MapObject, kGetBatch, B::Shared, get_batch_body>,
                "get_batch($self, keys)\n--\n\n"
                "Looks up a batch of keys, returning a list of values (or None for absent "
                "keys)."),
    noargs_method("first", &method0<MapObject, B::Shared, first_body>,
                  "first($self)\n--\n\nSmallest entry `(key, value)` in the map."),
    noargs_method("last", &method0<MapObject, B::Shared, last_body>,
                  "last($self)\n--\n\nLargest entry `(key, value)` in the map."),
    fast_method("next", &method<MapObject, kNext, B::Shared, next_body>,
                "next($self, key, inclusive=False)\n--\n\n"
                "Smallest entry with key `> key` (or `>= key` if `inclusive=True`)."),
    fast_method("next_at_or_after",
                &method<MapObject, kNextAtOrAfter, B::Shared,
                        neighbour_body<&map::HalvernMap::next_at_or_after>>,
                "next_at_or_after($self, key)\n--\n\nSmallest entry with key `>= key`."),
    fast_method("next_after",
                &method<MapObject, kNextAfter, B::Shared,
                        neighbour_body<&map::HalvernMap::next_after>>,
                "next_after($self, key)\n--\n\nSmallest entry with key `> key`."),
    fast_method("prev", &method<MapObject, kPrev, B::Shared, prev_body>,
                "prev($self, key, inclusive=False)\n--\n\n"
                "Largest entry with key `< key` (or `<= key` if `inclusive=True`)."),
    fast_method("prev_at_or_before",
                &method<MapObject, kPrevAtOrBefore, B::Shared,
                        neighbour_body<&map::HalvernMap::prev_at_or_before>>,
                "prev_at_or_before($self, key)\n--\n\nLargest entry with key `<= key`."),
    fast_method("prev_before",
                &method<MapObject, kPrevBefore, B::Shared,
                        neighbour_body<&map::HalvernMap::prev_before>>,
                "prev_before($self, key)\n--\n\nLargest entry with key `< key`."),
    fast_method("count_below", &method<MapObject, kCountBelow, B::Shared, count_below_body>,
                "count_below($self, key)\n--\n\nNumber of keys strictly below `key` (rank)."),
    fast_method("by_count", &method<MapObject, kByCount, B::Shared, by_count_body>,
                "by_count($self, index)\n--\n\n"
                "The entry `(key, value)` with `index` keys below it (0-based select)."),
    fast_method("count_range", &method<MapObject, kCountRange, B::Shared, count_range_body>,
                "count_range($self, start, end)\n--\n\n"
                "Number of keys in the range `[start, end]`."),
    fast_method("range", &method<MapObject, kRange, B::Shared, range_body>,
                "range($self, start=None, end=None, inclusive=True)\n--\n\n"
                "Returns a list of `(key, value)` pairs in the range `[start, end]` "
                "(inclusive)."),
    noargs_method("to_list", &method0<MapObject, B::Shared, items_body>,
                  "to_list($self)\n--\n\n"
                  "Returns a list of all `(key, value)` pairs in ascending order."),
    noargs_method("items", &method0<MapObject, B::Shared, items_body>,
                  "items($self)\n--\n\nReturns a list of `(key, value)` pairs in ascending order."),
    noargs_method("keys", &method0<MapObject, B::Shared, keys_body>,
                  "keys($self)\n--\n\nReturns a list of all keys in ascending order."),
    noargs_method("values", &method0<MapObject, B::Shared, values_body>,
                  "values($self)\n--\n\nReturns a list of all values in key-ascending order."),
    noargs_method("validate", &method0<MapObject, B::Shared, validate_body>,
                  "validate($self)\n--\n\nValidates internal structural invariants."),
    noargs_method("validate_explain", &method0<MapObject, B::Shared, validate_explain_body>,
                  "validate_explain($self)\n--\n\n"
                  "Validates internal structural invariants, returning None if valid or an error "
                  "explanation string."),
    fast_method("insert_many", &method<MapObject, kInsertMany, B::Exclusive, insert_many_body>,
                "insert_many($self, keys, values)\n--\n\n"
                "Bulk insertion from two buffers (keys and values), copied out of them."),
    fast_method("update", &method<MapObject, kUpdate, B::Exclusive, update_body>,
                "update($self, other)\n--\n\n"
                "Updates the map from another mapping or iterable of `(key, value)` pairs."),
    {nullptr, nullptr, 0, nullptr},
};

// `empty` is read-only, because there is no setter.
PyGetSetDef map_getset[] = {
    {"empty", &map_get_empty, nullptr, "Property returning True if empty.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Without Py_TPFLAGS_BASETYPE in the spec the class cannot be subclassed, which is what keeps the
// exact type test in is_map_object complete.
PyType_Slot map_slots[] = {
    {Py_tp_doc, const_cast<char*>("HalvernMap(items=None)\n--\n\n"
                                  "A sparse, dynamic 64-bit unsigned integer map.")},
    {Py_tp_new, reinterpret_cast<void*>(&map_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&map_dealloc)},
    {Py_mp_length, reinterpret_cast<void*>(&map_len)},
    {Py_nb_bool, reinterpret_cast<void*>(&map_bool)},
    {Py_sq_contains, reinterpret_cast<void*>(&map_contains)},
    {Py_mp_subscript, reinterpret_cast<void*>(&map_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&map_ass_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(&map_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(&map_repr)},
    {Py_tp_methods, map_methods},
    {Py_tp_getset, map_getset},
    {0, nullptr},
};

// Every Python object gets sizeof(MapObject) bytes with no per-item part, so the engine map lives
// inline in the object.
PyType_Spec map_spec = {
    "halvern_trie._halvern.HalvernMap",
    static_cast<int>(sizeof(MapObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    map_slots,
};

// The class object is made on first use and kept for the process. Later calls, including each
// is_map_object check, return the cached pointer.
PyObject* map_type_object() {
    static PyObject* cached = nullptr;
    if (cached == nullptr) cached = make_type(&map_spec);
    return cached;
}

}  // namespace

PyObject* halvern_map_type() { return map_type_object(); }

// copy_contents applies the exact type test and the owner check, then collects every entry in
// ascending key order under the shared borrow. If that borrow is held exclusively, the result is
// Other.
Extracted copy_halvern_map_items(PyObject* obj, std::vector<iter::Entry>* out) {
    return copy_contents<MapObject>(obj, is_map_object(obj),
                                    [out](MapObject& o) { *out = o.map.iter_fwd_raw().collect(); });
}

}  // namespace halvern::py
