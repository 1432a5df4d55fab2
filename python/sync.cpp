// SyncHalvernMap and SyncHalvernSet: the Python classes of the concurrent
// integer map and set, which any number of Python threads use at once, and
// the six snapshot iterator classes they hand out.
//
// An object holds a counted handle to its engine container and a borrow
// counter, and no owner thread: it may be used and dropped on any thread.
// Every method takes the borrow shared (so it never refuses), converts its
// arguments with the interpreter lock held, runs the engine with the lock
// released (allow_threads) and builds its result after retaking it; only
// insert_many and the constructor keep the lock throughout. At interpreter
// exit a thread retaking the lock is ended by an unwind that has to pass
// every frame above it (binding.h). Nothing that runs with the lock
// released touches a Python object. The caller's reference to the object
// keeps the handle, and so the container, alive for the whole call.
//
// Point reads of the map go through the calling thread's cached reader of
// that map (sync_readers.h); a membership test of the set registers a reader
// for that one call. Counts, ranks, ranges and snapshots are exclusive
// queries of the engine. Bulk sources are read whole before anything is
// inserted, except insert_many of an iterable into the set, which inserts
// each item as it comes.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "buffer.h"
#include "classes.h"
#include "int_common.h"
#include "pair_walk.h"
#include "snapshot_iter.h"
#include "sync.h"
#include "sync_readers.h"

namespace halvern::py {
namespace {

using iter::Entry;

// All 64 bits set, the largest key. The exclusive next guards compare against it because key + 1
// would wrap to 0, and last searches backward from it so no key is above the start.
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// ---------------------------------------------------------------------------
// Snapshot iterator classes

struct SyncMapKeyIterTraits {
    using Element = std::uint64_t;
    // Element is what the snapshot holds and the iterator yields: here a bare key. The three
    // strings reach SnapshotIter as compile-time constants through this traits parameter.
    static constexpr const char* kFullName = "halvern_trie._halvern.SyncHalvernMapKeyIter";
    static constexpr const char* kTypePath = "_halvern::sync::SyncHalvernMapKeyIter";
    static constexpr const char* kDoc = "Key iterator for [`SyncHalvernMap`].";
};
struct SyncMapValueIterTraits {
    using Element = std::uint64_t;
    // Values are uint64_t like keys, so only these traits tell the value iterator apart from the
    // key iterator.
    static constexpr const char* kFullName = "halvern_trie._halvern.SyncHalvernMapValueIter";
    static constexpr const char* kTypePath = "_halvern::sync::SyncHalvernMapValueIter";
    static constexpr const char* kDoc = "Value iterator for [`SyncHalvernMap`].";
};
struct SyncMapItemIterTraits {
    using Element = Entry;
    // Entry carries key and value together, so this iterator yields pairs rather than scalars.
    static constexpr const char* kFullName = "halvern_trie._halvern.SyncHalvernMapItemIter";
    static constexpr const char* kTypePath = "_halvern::sync::SyncHalvernMapItemIter";
    static constexpr const char* kDoc = "Item iterator for [`SyncHalvernMap`].";
};
struct SyncMapRangeIterTraits {
    using Element = Entry;
    // The map's range snapshot holds whole entries, so its element is Entry like the item
    // iterator's.
    static constexpr const char* kFullName = "halvern_trie._halvern.SyncHalvernMapRangeIter";
    static constexpr const char* kTypePath = "_halvern::sync::SyncHalvernMapRangeIter";
    static constexpr const char* kDoc = "Range iterator for [`SyncHalvernMap`].";
};
struct SyncSetIterTraits {
    using Element = std::uint64_t;
    // The set's full snapshot holds bare keys.
    static constexpr const char* kFullName = "halvern_trie._halvern.SyncHalvernSetIter";
    static constexpr const char* kTypePath = "_halvern::sync::SyncHalvernSetIter";
    static constexpr const char* kDoc = "Key iterator for [`SyncHalvernSet`].";
};
struct SyncSetRangeIterTraits {
    using Element = std::uint64_t;
    // The set's range snapshot also holds bare keys; only its name and doc differ from the
    // full-set iterator.
    static constexpr const char* kFullName = "halvern_trie._halvern.SyncHalvernSetRangeIter";
    static constexpr const char* kTypePath = "_halvern::sync::SyncHalvernSetRangeIter";
    static constexpr const char* kDoc = "Range iterator for [`SyncHalvernSet`].";
};

using SyncMapKeyIter = SnapshotIter<SyncMapKeyIterTraits>;
using SyncMapValueIter = SnapshotIter<SyncMapValueIterTraits>;
using SyncMapItemIter = SnapshotIter<SyncMapItemIterTraits>;
using SyncMapRangeIter = SnapshotIter<SyncMapRangeIterTraits>;
using SyncSetIter = SnapshotIter<SyncSetIterTraits>;
using SyncSetRangeIter = SnapshotIter<SyncSetRangeIterTraits>;

// ---------------------------------------------------------------------------
// Shared pieces

PyObject* opt_to_py(const std::optional<std::uint64_t>& v) { return v ? to_py(*v) : none(); }
// The overload is picked by the optional's element type. A present entry becomes a pair object
// built by to_py_pair, and an empty optional becomes None, as in the scalar overload above.
PyObject* opt_to_py(const std::optional<Entry>& e) {
    return e ? to_py_pair(e->key, e->value) : none();
}

// The `inclusive` flag of next/prev: absent means false.
bool inclusive_arg(const Args& a, bool* inclusive) {
    *inclusive = false;
    // Returns true when argument 1 is absent, leaving inclusive false, or when flag converts it.
    // False means the conversion failed. For example, next(5) leaves inclusive false, and next(5,
    // True) sets it true.
    return a.get(1) == nullptr || a.flag(1, inclusive);
}

// Lets collectors chain an append with && so that an allocation failure stops the walk with false
// instead of throwing.
template <class T>
bool push(std::vector<T>& v, const T& item) {
    // The lambda captures by reference, so push_back appends to the caller's own vector.
    return no_bad_alloc([&] { v.push_back(item); });
}

// ---------------------------------------------------------------------------
// SyncHalvernMap: object, construction, deallocation

struct SyncMapObject {
    // The Python header comes first so that the PyObject* handed to every slot can be cast
    // straight to SyncMapObject*.
    PyObject_HEAD
    sync::MapHandle handle;
    // alloc_object leaves handle and borrow unconstructed; sync_map_new builds both with placement
    // new, and sync_map_dealloc destroys handle. Borrow starts at zero.
    BorrowCounter borrow;

    // Valid only once sync_map_new has placed the handle. Every body reaches the engine through
    // this reference.
    sync::SyncHalvernMap& map() const noexcept { return *handle; }
};

// Declared ahead because is_sync_map, in the bulk section, compares against the type before its
// definition further down.
PyObject* sync_map_type_object();

// Shared by pop, m[key] and del m[key]. The cast matches the %llu conversion, so any 64-bit key
// prints in full.
void raise_missing(std::uint64_t key) {
    // PyErr_Format sets KeyError with the key in decimal; each caller then returns its own error
    // value (null or -1).
    PyErr_Format(PyExc_KeyError, "Key %llu not found in SyncHalvernMap", static_cast<unsigned long long>(key));
}

// The empty parameter list and zero counts make parse_tuple refuse any positional or keyword
// argument to the constructor.
constexpr Signature kMapNew{"SyncHalvernMap", "__new__", {}, 0, 0};

// The order matters. Arguments are parsed, then the container is made, and only then is the Python
// object allocated, so every failure exits before anything needs undoing.
PyObject* sync_map_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kMapNew);
    // Returns null at once when parse_tuple fails.
    if (!parse_tuple(a, kMapNew, args, kwargs)) return nullptr;
    sync::MapHandle handle;
    // A failed allocation of the container returns null without touching the type.
    if (!no_bad_alloc([&] { handle = sync::make_map_handle(); })) return nullptr;
    PyObject* obj = alloc_object(type);
    // If the object can't be allocated, the local handle goes out of scope and drops the newly
    // made map, so nothing leaks.
    if (obj == nullptr) return nullptr;  // `handle` drops the map
    auto* self = reinterpret_cast<SyncMapObject*>(obj);
    // The handle is moved in, so the object now holds the one reference the local held.
    new (&self->handle) sync::MapHandle(std::move(handle));
    new (&self->borrow) BorrowCounter(0);
    return obj;
}

// Runs only when the last Python reference is gone.
void sync_map_dealloc(PyObject* self) {
    // The handle sits in raw object memory, so its destructor is called by hand. This drops the
    // object's counted reference; the container outlives it only while another holder, such as
    // update's local copy, still has one.
    reinterpret_cast<SyncMapObject*>(self)->handle.~shared_ptr();
    // free_object runs after the destructor, since the handle lives inside the memory it releases.
    free_object(self);
}

// A point read through the calling thread's reader of the map, with the
// interpreter lock released: read(shared block, reader).
template <class Read>
auto cached_read(SyncMapObject* self, Read&& read) {
    // Bound as a const reference before the lock is released. The caller's reference keeps self,
    // and so this handle, alive while the lambda runs.
    const sync::MapHandle& handle = self->handle;
    // with_map_reader supplies the shared block and this thread's reader and returns whatever read
    // returns, so the result type follows the lambda. Nothing inside touches a Python object.
    return allow_threads([&] { return sync::with_map_reader(handle, read); });
}

// Shared by get, `in` and m[key]. Returns the value, or an empty optional when the key is absent.
std::optional<std::uint64_t> read_value(SyncMapObject* self, std::uint64_t key) {
    // The key is captured by value, so the lambda needs no Python state after the lock is
    // released.
    return cached_read(self, [key](sync::MapShared& s, occ::Reader& r) { return sync::map_get_with(s, r, key); });
}

// Counts through the map itself, not the cached reader. Shared by len, bool, is_empty and repr.
std::uint64_t map_len(SyncMapObject* self) {
    return allow_threads([self] { return self->map().len(); });
}

// ---------------------------------------------------------------------------
// SyncHalvernMap: point reads and writes

constexpr Signature kMapGet{"SyncHalvernMap", "get", {"key", "default"}, 2, 1};
// Both parameters are required; the counts on these signatures read as parameter total, then
// required count.
constexpr Signature kMapInsert{"SyncHalvernMap", "insert", {"key", "val"}, 2, 2};
// Remove takes only the key, and the key is required.
constexpr Signature kMapRemove{"SyncHalvernMap", "remove", {"key"}, 1, 1};
// Pop's default is optional and, like get's, must be an unsigned 64-bit integer.
constexpr Signature kMapPop{"SyncHalvernMap", "pop", {"key", "default"}, 2, 1};
// The second parameter of next is optional and is read by inclusive_arg, not by u64.
constexpr Signature kMapNext{"SyncHalvernMap", "next", {"key", "inclusive"}, 2, 1};
// Same shape as next: key required, inclusive optional.
constexpr Signature kMapPrev{"SyncHalvernMap", "prev", {"key", "inclusive"}, 2, 1};

// get(key, default): both arguments are converted before any lookup.
PyObject* map_get_body(SyncMapObject* self, const Args& a) {
    // Fallback starts at zero only so it is initialised; has_default alone decides whether it is
    // used.
    std::uint64_t key, fallback = 0;
    bool has_default;
    // The default is converted by opt_u64 before the lookup, so a default that isn't an unsigned
    // 64-bit integer fails the call even when the key exists.
    if (!a.u64(0, &key) || !a.opt_u64(1, &has_default, &fallback)) return nullptr;
    // For example, with 7 absent, get(7) gives None and get(7, 3) gives 3.
    if (std::optional<std::uint64_t> v = read_value(self, key)) return to_py(*v);
    return has_default ? to_py(fallback) : none();
}

// insert(key, val) converts both arguments first, then writes with the lock released.
PyObject* map_insert_body(SyncMapObject* self, const Args& a) {
    std::uint64_t key, value;
    if (!a.u64(0, &key) || !a.u64(1, &value)) return nullptr;
    // The engine returns the value it replaced, so a new key gives None. For example, insert(1, 5)
    // then insert(1, 6) returns None, then 5.
    return opt_to_py(allow_threads([&] { return self->map().insert(key, value); }));
}

// The single removal path shared by remove, pop and del m[key]. Each caller turns the empty result
// into None, a default or KeyError.
std::optional<std::uint64_t> remove_key(SyncMapObject* self, std::uint64_t key) {
    return allow_threads([&] { return self->map().remove(key); });
}

// remove(key) never raises for a missing key.
PyObject* map_remove_body(SyncMapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    // An absent key gives None rather than KeyError.
    return opt_to_py(remove_key(self, key));
}

// pop(key, default): the default is converted before the removal, as in get.
PyObject* map_pop_body(SyncMapObject* self, const Args& a) {
    std::uint64_t key, fallback = 0;
    bool has_default;
    if (!a.u64(0, &key) || !a.opt_u64(1, &has_default, &fallback)) return nullptr;
    // A present key is removed and its old value returned, whether or not a default was given.
    if (std::optional<std::uint64_t> removed = remove_key(self, key)) return to_py(*removed);
    // Only an absent key reaches the default, and then nothing was removed.
    if (has_default) return to_py(fallback);
    // KeyError is raised only when the key is absent and no default was passed.
    raise_missing(key);
    return nullptr;
}

// clear() runs the engine's clear with the lock released.
PyObject* map_clear_body(SyncMapObject* self) {
    // The lambda captures only self, so no Python object is used inside it.
    allow_threads([self] { self->map().clear(); });
    // clear always returns None.
    return none();
}

// Searching forward from key 0 reaches the smallest entry, or none when the map is empty.
PyObject* map_first_body(SyncMapObject* self) {
    return opt_to_py(
        cached_read(self, [](sync::MapShared& s, occ::Reader& r) { return sync::map_next_with(s, r, 0); }));
}

// Searching backward from kU64Max reaches the largest entry.
PyObject* map_last_body(SyncMapObject* self) {
    return opt_to_py(
        cached_read(self, [](sync::MapShared& s, occ::Reader& r) { return sync::map_prev_with(s, r, kU64Max); }));
}

// next(key, inclusive): the exclusive form is turned into an inclusive search one key higher.
PyObject* map_next_body(SyncMapObject* self, const Args& a) {
    std::uint64_t key;
    bool inclusive;
    // Any conversion failure returns null before the map is read.
    if (!a.u64(0, &key) || !inclusive_arg(a, &inclusive)) return nullptr;
    // No key lies above kU64Max, and key + 1 would wrap to 0 and return the smallest entry, so the
    // exclusive search at the top ends here with None.
    if (!inclusive && key == kU64Max) return none();
    // For example, next(5) searches from 6 and next(5, True) from 5; both return the first key at
    // or above that start.
    const std::uint64_t from = inclusive ? key : key + 1;
    return opt_to_py(
        cached_read(self, [from](sync::MapShared& s, occ::Reader& r) { return sync::map_next_with(s, r, from); }));
}

// prev(key, inclusive): mirror of next, searching downward.
PyObject* map_prev_body(SyncMapObject* self, const Args& a) {
    std::uint64_t key;
    bool inclusive;
    // Any conversion failure returns null before the map is read.
    if (!a.u64(0, &key) || !inclusive_arg(a, &inclusive)) return nullptr;
    // Key 0 has nothing below it, and 0 - 1 would wrap to kU64Max and return the largest entry, so
    // the exclusive search at the bottom ends here with None.
    if (!inclusive && key == 0) return none();
    // For example, prev(5) searches downward from 4, prev(5, True) from 5.
    const std::uint64_t from = inclusive ? key : key - 1;
    return opt_to_py(
        cached_read(self, [from](sync::MapShared& s, occ::Reader& r) { return sync::map_prev_with(s, r, from); }));
}

// Emptiness is a length test, so it costs one len() call on the engine.
PyObject* map_is_empty_body(SyncMapObject* self) { return to_py_bool(map_len(self) == 0); }

// mem_used() reads the engine's byte count with the lock released.
PyObject* map_mem_used_body(SyncMapObject* self) {
    // The count is taken by the engine with the lock released and converted after the lock is
    // retaken.
    return to_py(allow_threads([self] { return self->map().mem_used(); }));
}

// Unlike mem_used, this count also covers the blocks the collector keeps, per the method's doc.
PyObject* map_mem_held_body(SyncMapObject* self) {
    return to_py(allow_threads([self] { return self->map().mem_held(); }));
}

// Acts on the shared block, not the tree, and returns the bytes the collector gave back.
PyObject* map_shrink_body(SyncMapObject* self) {
    // The byte count comes back as a Python integer.
    return to_py(allow_threads([self] { return self->map().shared().release_collector(); }));
}

// ---------------------------------------------------------------------------
// SyncHalvernMap: exclusive queries and snapshots

constexpr Signature kMapCountBelow{"SyncHalvernMap", "count_below", {"key"}, 1, 1};
// by_count takes one required index.
constexpr Signature kMapByCount{"SyncHalvernMap", "by_count", {"index"}, 1, 1};
// count_range needs both ends.
constexpr Signature kMapCountRange{"SyncHalvernMap", "count_range", {"start", "end"}, 2, 2};
// All three range parameters are optional; parse_range_bounds decides the defaults.
constexpr Signature kMapRange{"SyncHalvernMap", "range", {"start", "end", "inclusive"}, 3, 0};

// count_below(key): one required key.
PyObject* map_count_below_body(SyncMapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    // The engine computes the count with the lock released, which is an exclusive query.
    return to_py(allow_threads([&] { return sync::count_below(self->map(), key); }));
}

// by_count(index): one required index.
PyObject* map_by_count_body(SyncMapObject* self, const Args& a) {
    std::uint64_t index;
    if (!a.u64(0, &index)) return nullptr;
    // An index with no entry at that rank comes back empty, so the call returns None.
    return opt_to_py(allow_threads([&] { return sync::by_count(self->map(), index); }));
}

// count_range(start, end): both ends are required.
PyObject* map_count_range_body(SyncMapObject* self, const Args& a) {
    std::uint64_t start, end;
    if (!a.u64(0, &start) || !a.u64(1, &end)) return nullptr;
    // Both bounds go to the engine unchanged.
    return to_py(allow_threads([&] { return sync::count_range(self->map(), start, end); }));
}

// range(start, end, inclusive): parse_range_bounds turns the optional arguments into a start key
// and an admits predicate.
PyObject* map_range_body(SyncMapObject* self, const Args& a) {
    RangeBounds bounds;
    // A failed bound conversion returns null before any engine call.
    if (!parse_range_bounds(a, &bounds)) return nullptr;
    // The snapshot is built with the lock released; create wraps it in an iterator only after the
    // lock is retaken.
    return SyncMapRangeIter::create(allow_threads([&] {
        // The engine gets the start key and asks bounds.admits about each key. bounds lives on
        // this frame, so the by-reference capture stays valid for the whole call.
        return sync::range(self->map(), bounds.start, [&](std::uint64_t key) { return bounds.admits(key); });
    }));
}

// Iterates a snapshot taken now, so later inserts or removals never show up in this iterator.
PyObject* map_keys_body(SyncMapObject* self) {
    return SyncMapKeyIter::create(allow_threads([self] { return sync::keys(self->map()); }));
}

// Values come in key order, the order of the snapshot the engine returns.
PyObject* map_values_body(SyncMapObject* self) {
    return SyncMapValueIter::create(allow_threads([self] { return sync::values(self->map()); }));
}

// Each snapshot element is an Entry, which the item iterator yields as a pair.
PyObject* map_items_body(SyncMapObject* self) {
    return SyncMapItemIter::create(allow_threads([self] { return sync::items(self->map()); }));
}

// ---------------------------------------------------------------------------
// SyncHalvernMap: bulk methods

constexpr Signature kMapUpdate{"SyncHalvernMap", "update", {"other"}, 1, 1};
// Both arrays are required; map_insert_many_body rejects them when their sizes differ.
constexpr Signature kMapInsertMany{"SyncHalvernMap", "insert_many", {"keys", "values"}, 2, 2};
// get_many takes one required argument, the sequence of keys.
constexpr Signature kMapGetMany{"SyncHalvernMap", "get_many", {"keys"}, 1, 1};

// An exact type comparison is enough here: the spec lacks Py_TPFLAGS_BASETYPE, so no subclass of
// SyncHalvernMap can exist.
bool is_sync_map(PyObject* obj) {
    // The cached type object is created here if no other call has created it yet.
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == sync_map_type_object();
}

// Every pair of a dict or an iterable of pairs, read whole: nothing is
// inserted when one of them fails.
bool collect_pairs(PyObject* other, std::vector<Entry>* pairs) {
    // Each pair needs both parts as unsigned 64-bit integers. && stops at the first failed
    // conversion or allocation, and the false return ends the walk.
    auto take = [pairs](PyObject* k, PyObject* v) {
        std::uint64_t key, value;
        return to_u64(k, &key) && to_u64(v, &value) && push(*pairs, Entry{key, value});
    };
    // A non-dict is read as an iterable of pairs by walk_pairs.
    if (!PyDict_Check(other)) return walk_pairs(other, take);
    // For a dict the size is known up front.
    const Py_ssize_t size = PyDict_Size(other);
    // The dict's size is reserved so the walk doesn't reallocate. A failed reserve returns false
    // before any item is read.
    return no_bad_alloc([&] { pairs->reserve(static_cast<std::size_t>(size)); }) && walk_dict(other, take);
}

// Collects every pair of `other` first, then inserts them in that order
// with the lock released; of two pairs with one key the later wins.
PyObject* map_update_body(SyncMapObject* self, const Args& a) {
    // update(other) dispatches on the source: another concurrent map, a type
    // copy_halvern_map_items copies, or any dict or iterable of pairs.
    PyObject* other = a.get(0);
    std::vector<Entry> pairs;
    if (is_sync_map(other)) {
        // Another concurrent map (or this one): an exclusive snapshot of it,
        // whose section is left before this map is written.
        Enter<SyncMapObject> source(other, Borrow::Shared);
        if (!source) return nullptr;
        // The extra reference, together with the copied handle, keeps the source and its container
        // alive while the lock is released.
        Py_INCREF(other);
        // Copying the handle adds a counted reference, so the container stays alive during the
        // release even if the source object is deallocated.
        sync::MapHandle handle = source->handle;
        // The whole source is copied before any write, so update from the map into itself only
        // rewrites its existing pairs and can't loop on its own inserts.
        pairs = allow_threads([&] { return sync::items(*handle); });
        // A second release of the lock, after the snapshot is complete.
        allow_threads([&] {
            for (const Entry& e : pairs) self->map().insert(e.key, e.value);
        });
        // The copied handle is dropped before the reference to other.
        handle.reset();
        // Balances the Py_INCREF taken above.
        Py_DECREF(other);
        return none();
    }
    // Copied leaves the pairs in place; Other means this source needs the generic walk.
    switch (copy_halvern_map_items(other, &pairs)) {
        case Extracted::Refused:
            // Refused returns null and skips the insert loop.
            return nullptr;
        case Extracted::Copied:
            break;
        case Extracted::Other:
            // On failure nothing has been inserted, since collect_pairs reads the whole source
            // first.
            if (!collect_pairs(other, &pairs)) return nullptr;
            break;
    }
    // Inserted in collection order. For example, [(1, 10), (1, 20)] leaves 1 -> 20.
    allow_threads([&] {
        for (const Entry& e : pairs) self->map().insert(e.key, e.value);
    });
    return none();
}

// Both arrays converted whole, keys first, before the first insert; the
// lock stays held throughout.
PyObject* map_insert_many_body(SyncMapObject* self, const Args& a) {
    // Both arrays are converted whole before the first insert.
    std::vector<std::uint64_t> keys, values;
    // The error names the "keys" argument.
    if (!buffer::collect_u64(a.get(0), "keys", &keys)) return nullptr;
    // Values are converted only after all keys have converted.
    if (!buffer::collect_u64(a.get(1), "values", &values)) return nullptr;
    // The size check runs before any insert, so a mismatch leaves the map unchanged.
    if (keys.size() != values.size()) {
        // The message reports both sizes with %zu.
        PyErr_Format(PyExc_ValueError,
                     "insert_many: keys (%zu) and values (%zu) must have the same number of elements", keys.size(),
                     values.size());
        return nullptr;
    }
    // Runs with the lock held: one engine insert per index, so a repeated key keeps its last
    // value.
    for (std::size_t i = 0; i < keys.size(); ++i) self->map().insert(keys[i], values[i]);
    // Counts pairs, not new keys. For example, keys [1, 1] with values [5, 6] returns 2 and leaves
    // 1 -> 6.
    return to_py(keys.size());
}

// Every key converted first; then one lock release, one reader lookup and
// one optimistic read per key; then the list.
PyObject* map_get_many_body(SyncMapObject* self, const Args& a) {
    // Keys are converted first, with the lock held.
    std::vector<std::uint64_t> keys;
    if (!buffer::collect_u64(a.get(0), "keys", &keys)) return nullptr;
    std::vector<std::optional<std::uint64_t>> found;
    // found is sized once, while the lock is held, so the loop that runs without it never
    // allocates.
    if (!no_bad_alloc([&] { found.resize(keys.size()); })) return nullptr;
    // One reader lookup serves every key; each slot gets that key's value or stays empty.
    cached_read(self, [&](sync::MapShared& s, occ::Reader& r) {
        for (std::size_t i = 0; i < keys.size(); ++i) found[i] = sync::map_get_with(s, r, keys[i]);
    });
    // PyList_New starts with empty slots, and a list with empty slots can still be released
    // safely.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(found.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // An empty result becomes None, a present one an int.
        PyObject* item = opt_to_py(found[i]);
        // A failed conversion ends the build.
        if (item == nullptr) {
            // Releases the list along with the items already stored; the empty slots are skipped.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SetItem takes over item's reference, so there is no Py_DECREF here.
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list;
}

// ---------------------------------------------------------------------------
// SyncHalvernMap: type slots and the property

Py_ssize_t sync_map_len(PyObject* self) {
    // Every slot below opens with a shared borrow of the object.
    Enter<SyncMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    // to_length converts the engine's unsigned count to Py_ssize_t.
    return to_length(map_len(o.get()));
}

// Returns -1 on error, else 1 for a non-empty map and 0 for an empty one.
int sync_map_bool(PyObject* self) {
    Enter<SyncMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    // Truth is decided by the length alone.
    return map_len(o.get()) != 0;
}

// The `in` slot uses the same cached-reader path as get.
int sync_map_contains(PyObject* self, PyObject* operand) {
    Enter<SyncMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    std::uint64_t key;
    // key_operand converts the operand; on failure it returns -1, the slot's error value.
    if (!key_operand(operand, &key)) return -1;
    // Only presence counts; the value read is dropped.
    return read_value(o.get(), key).has_value();
}

// m[key] raises KeyError where get would return None.
PyObject* sync_map_subscript(PyObject* self, PyObject* operand) {
    Enter<SyncMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    std::uint64_t key;
    if (!key_operand(operand, &key)) return nullptr;
    // A present key returns its value.
    if (std::optional<std::uint64_t> v = read_value(o.get(), key)) return to_py(*v);
    // An absent key raises KeyError.
    raise_missing(key);
    return nullptr;
}

// m[key] = val, or del m[key] when `val` is null.
int sync_map_ass_subscript(PyObject* self, PyObject* operand, PyObject* val) {
    // One slot serves both assignment and deletion.
    Enter<SyncMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    std::uint64_t key;
    // The key is converted before the branch, so a bad key fails either form.
    if (!key_operand(operand, &key)) return -1;
    if (val == nullptr) {
        // Deleting a present key returns 0; the removed value is dropped.
        if (remove_key(o.get(), key)) return 0;
        raise_missing(key);
        return -1;
    }
    std::uint64_t value;
    // Only the value conversion is checked here.
    if (!to_u64(val, &value)) {
        // Marks the failure as coming from the value, not the key.
        add_arg_note("val");
        return -1;
    }
    // Assignment ignores the replaced value, unlike insert().
    allow_threads([&] { o->map().insert(key, value); });
    return 0;
}

// iter(m) yields keys, like a dict.
PyObject* sync_map_iter(PyObject* self) {
    Enter<SyncMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // Same snapshot as keys().
    return map_keys_body(o.get());
}

// Shows the length only, so repr stays short for any size.
PyObject* sync_map_repr(PyObject* self) {
    Enter<SyncMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // The length is cast to match %llu.
    return PyUnicode_FromFormat("SyncHalvernMap(len=%llu)", static_cast<unsigned long long>(map_len(o.get())));
}

// Getter for the empty property.
PyObject* sync_map_get_empty(PyObject* self, void*) {
    Enter<SyncMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // Delegates to is_empty, so both read the same length.
    return map_is_empty_body(o.get());
}

// ---------------------------------------------------------------------------
// SyncHalvernMap: the class object

using B = Borrow;
using MO = SyncMapObject;

// Each entry wraps a body in method0 or method, with the object type, the signature where one
// exists, and the borrow mode. The wrapper does the parsing and borrowing, so the bodies above
// assume both are done. Every map method uses a shared borrow.
PyMethodDef sync_map_methods[] = {
    noargs_method("is_empty", &method0<MO, B::Shared, map_is_empty_body>,
                  "is_empty($self)\n--\n\n"
                  "True when no entries are present (GIL-free read).\n"
                  "True when empty releasing the GIL."),
    noargs_method("mem_used", &method0<MO, B::Shared, map_mem_used_body>,
                  "mem_used($self)\n--\n\n"
                  "Heap bytes used by the map's nodes and leaves, read with writers\n"
                  "excluded (releases the GIL; makes concurrent writers wait for it)."),
    noargs_method("mem_held", &method0<MO, B::Shared, map_mem_held_body>,
                  "mem_held($self)\n--\n\n"
                  "Heap bytes the map holds from the global allocator: its tree's own\n"
                  "share plus the blocks its epoch collector keeps for reuse or is\n"
                  "waiting to reclaim. Read with writers excluded (releases the GIL)."),
    noargs_method("shrink_to_fit", &method0<MO, B::Shared, map_shrink_body>,
                  "shrink_to_fit($self)\n--\n\n"
                  "Returns the freed blocks the map's epoch collector keeps for reuse to\n"
                  "the global allocator; returns the bytes released. Runs beside readers\n"
                  "and writers (releases the GIL)."),
    fast_method("get", &method<MO, kMapGet, B::Shared, map_get_body>,
                "get($self, key, default=None)\n--\n\n"
                "Look up `key` releasing the GIL, returning `default` (or None) if absent."),
    fast_method("insert", &method<MO, kMapInsert, B::Shared, map_insert_body>,
                "insert($self, key, val)\n--\n\n"
                "Inserts `key -> val` releasing the GIL; returns the previous value, if any."),
    fast_method("remove", &method<MO, kMapRemove, B::Shared, map_remove_body>,
                "remove($self, key)\n--\n\n"
                "Removes `key` releasing the GIL; returns its previous value, or `None` if absent.\n"
                "\n"
                "This mirrors `HalvernMap.remove` (which returns an `Optional[int]`); use\n"
                "`del map[key]` or `pop(key)` for the KeyError-on-missing semantics."),
    fast_method("pop", &method<MO, kMapPop, B::Shared, map_pop_body>,
                "pop($self, key, default=None)\n--\n\n"
                "Removes `key` and returns its value. If `key` is absent, returns `default`\n"
                "if given, otherwise raises `KeyError`."),
    noargs_method("clear", &method0<MO, B::Shared, map_clear_body>,
                  "clear($self)\n--\n\nRemoves all entries from the concurrent map."),
    noargs_method("first", &method0<MO, B::Shared, map_first_body>,
                  "first($self)\n--\n\n"
                  "Smallest entry `(key, value)` releasing the GIL (optimistic read)."),
    noargs_method("last", &method0<MO, B::Shared, map_last_body>,
                  "last($self)\n--\n\n"
                  "Largest entry `(key, value)` releasing the GIL (optimistic read)."),
    fast_method("next", &method<MO, kMapNext, B::Shared, map_next_body>,
                "next($self, key, inclusive=False)\n--\n\n"
                "Smallest entry with key `> key` (or `>= key` if `inclusive=True`) releasing the GIL\n"
                "(optimistic read)."),
    fast_method("prev", &method<MO, kMapPrev, B::Shared, map_prev_body>,
                "prev($self, key, inclusive=False)\n--\n\n"
                "Largest entry with key `< key` (or `<= key` if `inclusive=True`) releasing the GIL\n"
                "(optimistic read)."),
    fast_method("count_below", &method<MO, kMapCountBelow, B::Shared, map_count_below_body>,
                "count_below($self, key)\n--\n\nNumber of keys strictly below `key` releasing the GIL."),
    fast_method("by_count", &method<MO, kMapByCount, B::Shared, map_by_count_body>,
                "by_count($self, index)\n--\n\n"
                "The entry `(key, value)` with `index` keys below it releasing the GIL."),
    fast_method("count_range", &method<MO, kMapCountRange, B::Shared, map_count_range_body>,
                "count_range($self, start, end)\n--\n\n"
                "Number of keys in the range `[start, end]` releasing the GIL."),
    fast_method("range", &method<MO, kMapRange, B::Shared, map_range_body>,
                "range($self, start=None, end=None, inclusive=True)\n--\n\n"
                "Range scan releasing the GIL during traversal.\n"
                "\n"
                "`inclusive=True` (the default) includes `end`, matching `HalvernMap.range`/\n"
                "`HalvernSet.range`; pass `inclusive=False` for a half-open `[start, end)` range."),
    noargs_method("keys", &method0<MO, B::Shared, map_keys_body>,
                  "keys($self)\n--\n\nReturns all keys in ascending order."),
    noargs_method("values", &method0<MO, B::Shared, map_values_body>,
                  "values($self)\n--\n\nReturns all values in key-ascending order."),
    noargs_method("items", &method0<MO, B::Shared, map_items_body>,
                  "items($self)\n--\n\nReturns all `(key, value)` pairs in ascending order."),
    fast_method("update", &method<MO, kMapUpdate, B::Shared, map_update_body>,
                "update($self, other)\n--\n\nUpdates the concurrent map from another mapping or iterable."),
    fast_method("insert_many", &method<MO, kMapInsertMany, B::Shared, map_insert_many_body>,
                "insert_many($self, keys, values)\n--\n\nBulk insertion from buffers (keys and values)."),
    fast_method("get_many", &method<MO, kMapGetMany, B::Shared, map_get_many_body>,
                "get_many($self, keys)\n--\n\n"
                "Looks up many keys under a **single** GIL release, returning one\n"
                "`Optional[int]` per key in order.\n"
                "\n"
                "Releasing and retaking the GIL costs more than one optimistic point read,\n"
                "and threads that call `get` concurrently queue on the retake.\n"
                "\n"
                "`get_many` converts every key first, then runs all the lookups through the\n"
                "thread's cached reader in one release, and builds the list after it."),
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, so empty is read-only.
PyGetSetDef sync_map_getset[] = {
    {"empty", &sync_map_get_empty, nullptr, "Property returning True if empty.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Exposes length, truth, `in`, m[key], m[key] = v / del, iteration and repr, plus the method and
// property tables above.
PyType_Slot sync_map_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "SyncHalvernMap()\n--\n\n"
                    "A thread-safe, concurrent 64-bit integer map with optimistic concurrency control (OCC).\n"
                    "\n"
                    "Lookups, scans, and range queries execute on the optimistic path and release the Python GIL\n"
                    "(the interpreter lock) while they run, unlocking multithreaded read throughput across CPU cores.")},
    {Py_tp_new, reinterpret_cast<void*>(&sync_map_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&sync_map_dealloc)},
    {Py_mp_length, reinterpret_cast<void*>(&sync_map_len)},
    {Py_nb_bool, reinterpret_cast<void*>(&sync_map_bool)},
    {Py_sq_contains, reinterpret_cast<void*>(&sync_map_contains)},
    {Py_mp_subscript, reinterpret_cast<void*>(&sync_map_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&sync_map_ass_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(&sync_map_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(&sync_map_repr)},
    {Py_tp_methods, sync_map_methods},
    {Py_tp_getset, sync_map_getset},
    {0, nullptr},
};

// Item size 0 gives fixed-size objects. The default flags lack BASETYPE and HAVE_GC, so the type
// can't be subclassed and its objects aren't tracked by the cycle collector.
PyType_Spec sync_map_spec = {
    "halvern_trie._halvern.SyncHalvernMap",
    static_cast<int>(sizeof(SyncMapObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    sync_map_slots,
};

// Creates the type on the first call and keeps it.
PyObject* sync_map_type_object() {
    static PyObject* cached = nullptr;
    // A null from make_type isn't cached, so the next call tries again.
    if (cached == nullptr) cached = make_type(&sync_map_spec);
    return cached;
}

// ---------------------------------------------------------------------------
// SyncHalvernSet: object, construction, deallocation

struct SyncSetObject {
    // The object must start with the Python header so a PyObject* can be cast to SyncSetObject*.
    PyObject_HEAD
    std::shared_ptr<sync::SyncHalvernSet> handle;
    // Constructed by placement new in sync_set_new, as in the map object.
    BorrowCounter borrow;

    // Valid only once sync_set_new has placed the handle.
    sync::SyncHalvernSet& set() const noexcept { return *handle; }
};

// Declared ahead for is_sync_set.
PyObject* sync_set_type_object();

// Like the map's constructor, it accepts no arguments.
constexpr Signature kSetNew{"SyncHalvernSet", "__new__", {}, 0, 0};

// Same order as sync_map_new: parse, make the set, then allocate the object.
PyObject* sync_set_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kSetNew);
    if (!parse_tuple(a, kSetNew, args, kwargs)) return nullptr;
    std::shared_ptr<sync::SyncHalvernSet> handle;
    // make_shared builds the set directly rather than through a factory.
    if (!no_bad_alloc([&] { handle = std::make_shared<sync::SyncHalvernSet>(); })) return nullptr;
    PyObject* obj = alloc_object(type);
    // The local handle frees the new set when allocation fails.
    if (obj == nullptr) return nullptr;  // `handle` drops the set
    auto* self = reinterpret_cast<SyncSetObject*>(obj);
    // Moves the only reference into the object.
    new (&self->handle) std::shared_ptr<sync::SyncHalvernSet>(std::move(handle));
    new (&self->borrow) BorrowCounter(0);
    return obj;
}

// Runs only when the last Python reference is gone.
void sync_set_dealloc(PyObject* self) {
    // Destroyed by hand, as in the map; the set outlives the object only while another handle
    // holds it.
    reinterpret_cast<SyncSetObject*>(self)->handle.~shared_ptr();
    // The memory is released after the destructor.
    free_object(self);
}

// Shared by len, bool, is_empty and repr.
std::uint64_t set_len(SyncSetObject* self) {
    // The count runs with the lock released.
    return allow_threads([self] { return self->set().len(); });
}

// A membership test through a reader registered for this one call.
bool set_contains_key(SyncSetObject* self, std::uint64_t key) {
    // The temporary SetReader lives only until this expression ends, so the reader is both
    // registered and released inside the lock release.
    return allow_threads([&] { return sync::SetReader(self->set()).contains(key); });
}

// ---------------------------------------------------------------------------
// SyncHalvernSet: point operations and counters

constexpr Signature kSetContains{"SyncHalvernSet", "contains", {"key"}, 1, 1};
// insert and add share one body.
constexpr Signature kSetInsert{"SyncHalvernSet", "insert", {"key"}, 1, 1};
// add is an alias of insert.
constexpr Signature kSetAdd{"SyncHalvernSet", "add", {"key"}, 1, 1};
// remove and discard share one body.
constexpr Signature kSetRemove{"SyncHalvernSet", "remove", {"key"}, 1, 1};
// discard is an alias of remove.
constexpr Signature kSetDiscard{"SyncHalvernSet", "discard", {"key"}, 1, 1};

// contains(key) goes through the one-call reader.
PyObject* set_contains_body(SyncSetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    // The result becomes True or False.
    return to_py_bool(set_contains_key(self, key));
}

// Used by both insert and add.
PyObject* set_insert_body(SyncSetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    // The engine reports whether the key was new. For example, add(3) twice gives True, then
    // False.
    return to_py_bool(allow_threads([&] { return self->set().insert(key); }));
}

// Used by both remove and discard, so neither raises for a missing key.
PyObject* set_remove_body(SyncSetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    // True only if the key was present.
    return to_py_bool(allow_threads([&] { return self->set().remove(key); }));
}

// clear() runs the engine's clear with the lock released.
PyObject* set_clear_body(SyncSetObject* self) {
    // Only self is captured.
    allow_threads([self] { self->set().clear(); });
    // clear always returns None.
    return none();
}

// Emptiness is a length test, as for the map.
PyObject* set_is_empty_body(SyncSetObject* self) { return to_py_bool(set_len(self) == 0); }

// mem_held() reads the set's byte count with the lock released.
PyObject* set_mem_held_body(SyncSetObject* self) {
    // The count comes back as a Python integer.
    return to_py(allow_threads([self] { return self->set().mem_held(); }));
}

// Hands the collector's kept blocks back and returns the bytes released.
PyObject* set_shrink_body(SyncSetObject* self) {
    // Acts on the shared block, as the map's shrink does.
    return to_py(allow_threads([self] { return self->set().shared().release_collector(); }));
}

// ---------------------------------------------------------------------------
// SyncHalvernSet: exclusive queries and snapshots

constexpr Signature kSetNext{"SyncHalvernSet", "next", {"key", "inclusive"}, 2, 1};
// Same shape as next.
constexpr Signature kSetPrev{"SyncHalvernSet", "prev", {"key", "inclusive"}, 2, 1};
// One required key.
constexpr Signature kSetCountBelow{"SyncHalvernSet", "count_below", {"key"}, 1, 1};
// One required index.
constexpr Signature kSetByCount{"SyncHalvernSet", "by_count", {"index"}, 1, 1};
// Both ends are required.
constexpr Signature kSetCountRange{"SyncHalvernSet", "count_range", {"start", "end"}, 2, 2};
// All three range parameters are optional.
constexpr Signature kSetRange{"SyncHalvernSet", "range", {"start", "end", "inclusive"}, 3, 0};

// Unlike the map, the set's first and last go through engine queries rather than a cached reader.
PyObject* set_first_body(SyncSetObject* self) {
    // An empty set gives None.
    return opt_to_py(allow_threads([self] { return sync::first(self->set()); }));
}

// Reads the largest key with the lock released.
PyObject* set_last_body(SyncSetObject* self) {
    // An empty set gives None.
    return opt_to_py(allow_threads([self] { return sync::last(self->set()); }));
}

// The engine takes key and inclusive as they are; there is no key + 1 here.
PyObject* set_next_body(SyncSetObject* self, const Args& a) {
    std::uint64_t key;
    bool inclusive;
    // Both arguments are converted before the set is read.
    if (!a.u64(0, &key) || !inclusive_arg(a, &inclusive)) return nullptr;
    // Nothing lies above kU64Max, so the exclusive search ends with None without calling the
    // engine.
    if (!inclusive && key == kU64Max) return none();
    // The engine receives the unadjusted key.
    return opt_to_py(allow_threads([&] { return sync::next(self->set(), key, inclusive); }));
}

// Mirror of next.
PyObject* set_prev_body(SyncSetObject* self, const Args& a) {
    std::uint64_t key;
    bool inclusive;
    // Both arguments are converted before the set is read.
    if (!a.u64(0, &key) || !inclusive_arg(a, &inclusive)) return nullptr;
    // Nothing lies below 0, so the exclusive search ends with None.
    if (!inclusive && key == 0) return none();
    // The engine receives the unadjusted key.
    return opt_to_py(allow_threads([&] { return sync::prev(self->set(), key, inclusive); }));
}

// count_below(key): one required key.
PyObject* set_count_below_body(SyncSetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    // The engine computes the count with the lock released.
    return to_py(allow_threads([&] { return sync::count_below(self->set(), key); }));
}

// by_count(index): one required index.
PyObject* set_by_count_body(SyncSetObject* self, const Args& a) {
    std::uint64_t index;
    if (!a.u64(0, &index)) return nullptr;
    // An index with no element at that rank gives None.
    return opt_to_py(allow_threads([&] { return sync::by_count(self->set(), index); }));
}

// count_range(start, end): both ends are required.
PyObject* set_count_range_body(SyncSetObject* self, const Args& a) {
    std::uint64_t start, end;
    if (!a.u64(0, &start) || !a.u64(1, &end)) return nullptr;
    // Both bounds go to the engine unchanged.
    return to_py(allow_threads([&] { return sync::count_range(self->set(), start, end); }));
}

// range(start, end, inclusive): parsed by parse_range_bounds, as in the map's range.
PyObject* set_range_body(SyncSetObject* self, const Args& a) {
    RangeBounds bounds;
    // A failed bound conversion returns null before any engine call.
    if (!parse_range_bounds(a, &bounds)) return nullptr;
    // The snapshot is built with the lock released and wrapped after the lock is retaken.
    return SyncSetRangeIter::create(allow_threads([&] {
        // bounds lives on this frame, so the by-reference capture stays valid for the whole call.
        return sync::range(self->set(), bounds.start, [&](std::uint64_t key) { return bounds.admits(key); });
    }));
}

// ---------------------------------------------------------------------------
// SyncHalvernSet: bulk methods

constexpr Signature kSetUpdate{"SyncHalvernSet", "update", {"other"}, 1, 1};
// insert_many takes one required argument.
constexpr Signature kSetInsertMany{"SyncHalvernSet", "insert_many", {"keys"}, 1, 1};

// An exact type match; the spec lacks BASETYPE, so no subclass exists.
bool is_sync_set(PyObject* obj) {
    // The cached type object is created here if no other call has created it yet.
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == sync_set_type_object();
}

// One lock release covers every insert, not one release per key.
void insert_all(SyncSetObject* self, const std::vector<std::uint64_t>& keys) {
    // Only keys and self are used inside; no Python object is touched.
    allow_threads([&] {
        for (std::uint64_t key : keys) self->set().insert(key);
    });
}

// Collects every key of `other` first, then inserts them in that order with
// the lock released.
PyObject* set_update_body(SyncSetObject* self, const Args& a) {
    // update(other): the same three-way dispatch as the map's update.
    PyObject* other = a.get(0);
    std::vector<std::uint64_t> keys;
    if (is_sync_set(other)) {
        // Another concurrent set (or this one): an exclusive snapshot of it,
        // whose section is left before this set is written.
        Enter<SyncSetObject> source(other, Borrow::Shared);
        if (!source) return nullptr;
        // The reference and the copied handle keep the source and its container alive during both
        // releases.
        Py_INCREF(other);
        // Copying the handle adds a counted reference to the set.
        std::shared_ptr<sync::SyncHalvernSet> handle = source->handle;
        // The complete key list is copied before any insert, so updating the set from itself adds
        // nothing new.
        keys = allow_threads([&] { return sync::keys(*handle); });
        // A second release, after the snapshot is complete.
        insert_all(self, keys);
        // The copied handle is dropped before the reference to other.
        handle.reset();
        // Balances the Py_INCREF taken above.
        Py_DECREF(other);
        return none();
    }
    // Copied leaves the keys filled; Other falls back to iterating the source.
    switch (copy_halvern_set_keys(other, &keys)) {
        case Extracted::Refused:
            // Refused returns null and skips the inserts.
            return nullptr;
        case Extracted::Copied:
            break;
        case Extracted::Other:
            // The whole iterable is read before the first insert, so a bad item leaves the set
            // unchanged.
            if (!buffer::iterate_u64(other, &keys)) return nullptr;
            break;
    }
    // The keys are inserted in collection order.
    insert_all(self, keys);
    return none();
}

// With the lock held throughout: a packed buffer is converted whole before
// the first insert; an iterable's items are inserted as they come, and those
// inserted before a failing item stay. Counts every element taken.
PyObject* set_insert_many_body(SyncSetObject* self, const Args& a) {
    // Filled only on the packed path.
    std::vector<std::uint64_t> keys;
    bool packed;
    // packed_u64 either converts a packed buffer whole into keys and sets packed, or leaves the
    // source to be iterated.
    if (!buffer::packed_u64(a.get(0), "keys", &keys, &packed)) return nullptr;
    if (packed) {
        // One engine insert per element, with the lock held.
        for (std::uint64_t key : keys) self->set().insert(key);
        // Counts elements, duplicates included.
        return to_py(keys.size());
    }
    // Counts items inserted so far.
    std::uint64_t taken = 0;
    // for_each_u64 calls the lambda for each converted item; returning true asks it to continue.
    if (!buffer::for_each_u64(a.get(0), [&](std::uint64_t key) {
            // Each item is inserted as soon as it converts, before the next item is read.
            self->set().insert(key);
            ++taken;
            return true;
        })) {
        return nullptr;
    }
    // For example, [4, 4, 9] returns 3 and the set gains two keys.
    return to_py(taken);
}

// ---------------------------------------------------------------------------
// SyncHalvernSet: type slots and the property

Py_ssize_t sync_set_len(PyObject* self) {
    Enter<SyncSetObject> o(self, Borrow::Shared);
    if (!o) return -1;
    // Converts the engine's unsigned count to Py_ssize_t.
    return to_length(set_len(o.get()));
}

// Returns -1 on error, else 0 or 1.
int sync_set_bool(PyObject* self) {
    Enter<SyncSetObject> o(self, Borrow::Shared);
    if (!o) return -1;
    // Truth is decided by the length alone.
    return set_len(o.get()) != 0;
}

// The `in` slot uses the same one-call reader as contains().
int sync_set_contains(PyObject* self, PyObject* operand) {
    Enter<SyncSetObject> o(self, Borrow::Shared);
    if (!o) return -1;
    std::uint64_t key;
    // A key that fails conversion makes the test fail with -1 rather than return False.
    if (!key_operand(operand, &key)) return -1;
    // The bool converts to 1 or 0.
    return set_contains_key(o.get(), key);
}

// iter(s) iterates a key snapshot taken now.
PyObject* sync_set_iter(PyObject* self) {
    Enter<SyncSetObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // The lambda captures the Enter guard by reference, so the borrow stays open while the lock is
    // released.
    return SyncSetIter::create(allow_threads([&] { return sync::keys(o->set()); }));
}

// Shows the length only.
PyObject* sync_set_repr(PyObject* self) {
    Enter<SyncSetObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // The length is cast to match %llu.
    return PyUnicode_FromFormat("SyncHalvernSet(len=%llu)", static_cast<unsigned long long>(set_len(o.get())));
}

// Getter for the empty property.
PyObject* sync_set_get_empty(PyObject* self, void*) {
    Enter<SyncSetObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    // Delegates to is_empty.
    return set_is_empty_body(o.get());
}

// ---------------------------------------------------------------------------
// SyncHalvernSet: the class object

using SO = SyncSetObject;

// add and discard reuse the bodies of insert and remove, so each pair behaves the same. Every set
// method takes a shared borrow.
PyMethodDef sync_set_methods[] = {
    noargs_method("is_empty", &method0<SO, B::Shared, set_is_empty_body>,
                  "is_empty($self)\n--\n\n"
                  "True when no elements are in the set releasing the GIL.\n"
                  "True when empty releasing the GIL."),
    noargs_method("mem_held", &method0<SO, B::Shared, set_mem_held_body>,
                  "mem_held($self)\n--\n\n"
                  "Heap bytes the set holds from the global allocator: its tree's own\n"
                  "share plus the blocks its epoch collector keeps for reuse or is\n"
                  "waiting to reclaim. Read with writers excluded (releases the GIL)."),
    noargs_method("shrink_to_fit", &method0<SO, B::Shared, set_shrink_body>,
                  "shrink_to_fit($self)\n--\n\n"
                  "Returns the freed blocks the set's epoch collector keeps for reuse to\n"
                  "the global allocator; returns the bytes released. Runs beside readers\n"
                  "and writers (releases the GIL)."),
    fast_method("contains", &method<SO, kSetContains, B::Shared, set_contains_body>,
                "contains($self, key)\n--\n\nCheck membership releasing the GIL."),
    fast_method("insert", &method<SO, kSetInsert, B::Shared, set_insert_body>,
                "insert($self, key)\n--\n\nInserts key releasing the GIL."),
    fast_method("add", &method<SO, kSetAdd, B::Shared, set_insert_body>,
                "add($self, key)\n--\n\n"
                "Adds `key` to the set (standard Python set method). Returns `True` if newly inserted."),
    fast_method("remove", &method<SO, kSetRemove, B::Shared, set_remove_body>,
                "remove($self, key)\n--\n\n"
                "Removes `key` from the set releasing the GIL; returns `True` if it was present.\n"
                "\n"
                "This mirrors `HalvernSet.remove` (which returns a `bool`); `discard` has the\n"
                "same non-raising semantics."),
    fast_method("discard", &method<SO, kSetDiscard, B::Shared, set_remove_body>,
                "discard($self, key)\n--\n\n"
                "Removes `key` if present releasing the GIL; returns `True` if present."),
    noargs_method("clear", &method0<SO, B::Shared, set_clear_body>,
                  "clear($self)\n--\n\nRemoves all elements from the concurrent set."),
    noargs_method("first", &method0<SO, B::Shared, set_first_body>,
                  "first($self)\n--\n\nSmallest element in the set releasing the GIL."),
    noargs_method("last", &method0<SO, B::Shared, set_last_body>,
                  "last($self)\n--\n\nLargest element in the set releasing the GIL."),
    fast_method("next", &method<SO, kSetNext, B::Shared, set_next_body>,
                "next($self, key, inclusive=False)\n--\n\n"
                "Smallest element with key `> key` (or `>= key` if `inclusive=True`) releasing the GIL."),
    fast_method("prev", &method<SO, kSetPrev, B::Shared, set_prev_body>,
                "prev($self, key, inclusive=False)\n--\n\n"
                "Largest element with key `< key` (or `<= key` if `inclusive=True`) releasing the GIL."),
    fast_method("count_below", &method<SO, kSetCountBelow, B::Shared, set_count_below_body>,
                "count_below($self, key)\n--\n\nNumber of keys strictly below `key` releasing the GIL."),
    fast_method("by_count", &method<SO, kSetByCount, B::Shared, set_by_count_body>,
                "by_count($self, index)\n--\n\nThe element with `index` keys below it releasing the GIL."),
    fast_method("count_range", &method<SO, kSetCountRange, B::Shared, set_count_range_body>,
                "count_range($self, start, end)\n--\n\n"
                "Number of keys in the range `[start, end]` releasing the GIL."),
    fast_method("range", &method<SO, kSetRange, B::Shared, set_range_body>,
                "range($self, start=None, end=None, inclusive=True)\n--\n\n"
                "Range scan releasing the GIL during traversal.\n"
                "\n"
                "`inclusive=True` (the default) includes `end`, matching `HalvernMap.range`/\n"
                "`HalvernSet.range`; pass `inclusive=False` for a half-open `[start, end)` range."),
    fast_method("update", &method<SO, kSetUpdate, B::Shared, set_update_body>,
                "update($self, other)\n--\n\nUpdates the set from another set or iterable."),
    fast_method("insert_many", &method<SO, kSetInsertMany, B::Shared, set_insert_many_body>,
                "insert_many($self, keys)\n--\n\nBulk insertion from a buffer or iterable of integers."),
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, so empty is read-only.
PyGetSetDef sync_set_getset[] = {
    {"empty", &sync_set_get_empty, nullptr, "Property returning True if empty.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The set fills sq_length rather than mp_length and has no subscript slots, so s[key] isn't
// supported.
PyType_Slot sync_set_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "SyncHalvernSet()\n--\n\n"
                    "A thread-safe, concurrent 64-bit integer set with optimistic concurrency control (OCC).\n"
                    "\n"
                    "Lookups, scans, and range queries execute on the optimistic path and release the Python GIL\n"
                    "(the interpreter lock) while they run, unlocking multithreaded read throughput across CPU cores.")},
    {Py_tp_new, reinterpret_cast<void*>(&sync_set_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&sync_set_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(&sync_set_len)},
    {Py_nb_bool, reinterpret_cast<void*>(&sync_set_bool)},
    {Py_sq_contains, reinterpret_cast<void*>(&sync_set_contains)},
    {Py_tp_iter, reinterpret_cast<void*>(&sync_set_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(&sync_set_repr)},
    {Py_tp_methods, sync_set_methods},
    {Py_tp_getset, sync_set_getset},
    {0, nullptr},
};

// The same flag choices as the map: no subclasses, no cycle-collector tracking.
PyType_Spec sync_set_spec = {
    "halvern_trie._halvern.SyncHalvernSet",
    static_cast<int>(sizeof(SyncSetObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    sync_set_slots,
};

// Creates the set type on the first call and caches it.
PyObject* sync_set_type_object() {
    static PyObject* cached = nullptr;
    // A failed make_type is retried on the next call.
    if (cached == nullptr) cached = make_type(&sync_set_spec);
    return cached;
}

}  // namespace

// Only these accessors sit outside the anonymous namespace, so other files reach the map and set
// types only through them.
PyObject* sync_halvern_map_type() { return sync_map_type_object(); }
// The set type is created on the first call if it doesn't exist yet.
PyObject* sync_halvern_set_type() { return sync_set_type_object(); }
// The six iterator types are handed out through SnapshotIter::type.
PyObject* sync_halvern_map_key_iter_type() { return SyncMapKeyIter::type(); }
// The value iterator's type.
PyObject* sync_halvern_map_value_iter_type() { return SyncMapValueIter::type(); }
// The item iterator's type.
PyObject* sync_halvern_map_item_iter_type() { return SyncMapItemIter::type(); }
// The map's range iterator's type.
PyObject* sync_halvern_map_range_iter_type() { return SyncMapRangeIter::type(); }
// The set's full-snapshot iterator's type.
PyObject* sync_halvern_set_iter_type() { return SyncSetIter::type(); }
// The set's range iterator's type.
PyObject* sync_halvern_set_range_iter_type() { return SyncSetRangeIter::type(); }

}  // namespace halvern::py
