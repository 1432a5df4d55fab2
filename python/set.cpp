// HalvernSet: the Python class of the engine integer set, a sparse, dynamic
// set of unsigned 64-bit integers in ascending key order.
//
// Each object owns one engine set by value, with that set's own node
// allocator. Methods that change the set take the borrow exclusively, the
// others share it; every result is a new Python object that refers to
// nothing inside the set.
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
#include "set.h"

namespace halvern::py {
namespace {

// Layout of a HalvernSet instance. The engine set is placement-constructed by set_new and
// destroyed explicitly by set_dealloc. The memory that alloc_object returns holds no C++ object
// until then.
struct SetObject {
    // A static type path that the templates instantiated with SetObject (Enter, method,
    // dealloc_unsendable, copy_contents) can reach through the type.
    static constexpr const char* kTypePath = "_halvern::set::HalvernSet";

    // Must stay the first member. Every cast between PyObject* and SetObject* in this file relies
    // on the Python header sitting at offset zero.
    PyObject_HEAD
    set::HalvernSet set;
    // Counts the Shared and Exclusive entries that Enter takes. Each method declares its kind in
    // set_methods, and the slot functions below take Shared themselves.
    BorrowCounter borrow;
    std::uint64_t owner;
};

// Declared ahead because is_set_object needs the class object before the type is built at the end
// of the file.
PyObject* set_type_object();

// Compares exact type identity, not isinstance. The spec leaves out Py_TPFLAGS_BASETYPE, so no
// Python subclass of HalvernSet can exist, and only this class carries the layout.
bool is_set_object(PyObject* obj) {
    // The class object is built on first use. If building it fails, the comparison is false and
    // the next call tries again.
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == set_type_object();
}

// Turns an engine answer that may be absent into an int or None. For example, first() on an empty
// set gives None instead of raising.
PyObject* opt_to_py(const std::optional<std::uint64_t>& v) {
    return v ? to_py(*v) : none();
}

// Inserts every integer an iterable yields, converting and inserting one
// item before the next is fetched; counts the items taken.
bool insert_iterable(set::HalvernSet& s, PyObject* iterable, std::uint64_t* taken) {
    // The callback returns true to keep iterating. taken counts items, not new keys: [5, 5, 7]
    // into an empty set gives 3 although the set grows by 2. An error on a later item leaves the
    // earlier ones inserted.
    return buffer::for_each_u64(iterable, [&](std::uint64_t key) {
        s.insert(key);
        ++*taken;
        return true;
    });
}

// ---------------------------------------------------------------------------
// Construction and deallocation

constexpr Signature kNew{"HalvernSet", "__new__", {"iterable"}, 1, 0};

// Builds the set in a local first. A bad argument or failed conversion then returns before any
// Python object exists, and the local is destroyed normally on every early return.
PyObject* set_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kNew);
    // kNew declares a single parameter, iterable, that may be omitted; without it the new set is
    // empty.
    if (!parse_tuple(a, kNew, args, kwargs)) return nullptr;
    set::HalvernSet s;
    if (a.given(0)) {
        // No one sees the set before it is made: the keys are read whole
        // (an exported integer array at once, as iterating it would give
        // them), then inserted in key order.
        std::vector<std::uint64_t> keys, scratch;
        bool exported;
        // exported_u64 either copies an exported integer array into keys and sets exported, or
        // leaves exported false so the next line falls back to iterating the object.
        if (!buffer::exported_u64(a.get(0), a.name(0), &keys, &exported)) return nullptr;
        if (!exported && !buffer::iterate_u64(a.get(0), &keys)) return nullptr;
        // scratch is a work buffer of the same length as keys, which insert_many takes alongside
        // them. no_bad_alloc turns a failed allocation into a Python error instead of letting
        // std::bad_alloc reach the interpreter.
        if (!no_bad_alloc([&] { scratch.resize(keys.size()); })) return nullptr;
        // Both vectors are freed when this block ends, once their keys are in s.
        s.insert_many(keys.data(), scratch.data(), keys.size());
    }
    // Allocated only after the set is complete. If allocation fails, the local s is destroyed on
    // return, so nothing leaks.
    PyObject* obj = alloc_object(type);
    if (obj == nullptr) return nullptr;
    auto* self = reinterpret_cast<SetObject*>(obj);
    // Placement new moves the finished set into the raw object memory; set_dealloc runs the
    // matching destructor.
    new (&self->set) set::HalvernSet(std::move(s));
    // Runs after the set is in place, as SnapshotIter::create does after its elements, so the
    // header is initialised only on a fully built object.
    init_header(self);
    return obj;
}

// dealloc_unsendable receives the cleanup as a lambda. The explicit destructor call pairs with the
// placement new in set_new.
void set_dealloc(PyObject* self) {
    dealloc_unsendable<SetObject>(self, [](SetObject* o) { o->set.~HalvernSet(); });
}

// ---------------------------------------------------------------------------
// Point operations

constexpr Signature kInsert{"HalvernSet", "insert", {"key"}, 1, 1};
constexpr Signature kAdd{"HalvernSet", "add", {"key"}, 1, 1};
constexpr Signature kRemove{"HalvernSet", "remove", {"key"}, 1, 1};
constexpr Signature kDiscard{"HalvernSet", "discard", {"key"}, 1, 1};
constexpr Signature kContains{"HalvernSet", "contains", {"key"}, 1, 1};

// Shared by insert and add. The engine's bool result is passed straight through as a Python bool.
PyObject* insert_body(SetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return to_py_bool(self->set.insert(key));
}

// Shared by remove and discard. Unlike the built-in set.remove, a missing key never raises here;
// both methods return False instead.
PyObject* remove_body(SetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return to_py_bool(self->set.remove(key));
}

PyObject* contains_body(SetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return to_py_bool(self->set.contains(key));
}

// On an empty set the engine yields no value and KeyError is raised, as the built-in set.pop does.
PyObject* pop_body(SetObject* self) {
    std::optional<std::uint64_t> key = self->set.pop();
    if (!key) {
        PyErr_SetString(PyExc_KeyError, "pop from an empty HalvernSet");
        return nullptr;
    }
    return to_py(*key);
}

// shrink_to_fit runs after the clear so that freed blocks go back to the system allocator. Its
// count of released bytes is dropped, since clear returns None.
PyObject* clear_body(SetObject* self) {
    self->set.clear_entries();
    self->set.shrink_to_fit();
    return none();
}

PyObject* is_empty_body(SetObject* self) { return to_py_bool(self->set.len() == 0); }

// The memory reports share the borrow. shrink_body changes the allocator, so it is registered
// Exclusive in set_methods.
PyObject* mem_used_body(SetObject* self) { return to_py(self->set.mem_used()); }
PyObject* mem_held_body(SetObject* self) { return to_py(self->set.mem_held()); }
PyObject* shrink_body(SetObject* self) { return to_py(self->set.shrink_to_fit()); }
PyObject* total_allocs_body(SetObject* self) { return to_py(self->set.total_node_allocs()); }

// ---------------------------------------------------------------------------
// Ordered queries, counting and views

constexpr Signature kNext{"HalvernSet", "next", {"key", "inclusive"}, 2, 1};
constexpr Signature kPrev{"HalvernSet", "prev", {"key", "inclusive"}, 2, 1};
constexpr Signature kNextAtOrAfter{"HalvernSet", "next_at_or_after", {"key"}, 1, 1};
constexpr Signature kNextAfter{"HalvernSet", "next_after", {"key"}, 1, 1};
constexpr Signature kPrevAtOrBefore{"HalvernSet", "prev_at_or_before", {"key"}, 1, 1};
constexpr Signature kPrevBefore{"HalvernSet", "prev_before", {"key"}, 1, 1};
constexpr Signature kCountBelow{"HalvernSet", "count_below", {"key"}, 1, 1};
constexpr Signature kByCount{"HalvernSet", "by_count", {"index"}, 1, 1};
constexpr Signature kCountRange{"HalvernSet", "count_range", {"start", "end"}, 2, 2};
constexpr Signature kRange{"HalvernSet", "range", {"start", "end", "inclusive"}, 3, 0};
constexpr Signature kContainsBatch{"HalvernSet", "contains_batch", {"keys"}, 1, 1};

PyObject* first_body(SetObject* self) { return opt_to_py(self->set.first()); }
PyObject* last_body(SetObject* self) { return opt_to_py(self->set.last()); }

// inclusive is converted only when passed, and defaults to false. With keys {3, 5}: next(3) gives
// 5, next(3, inclusive=True) gives 3, and next(5) gives None.
PyObject* next_body(SetObject* self, const Args& a) {
    std::uint64_t key;
    bool inclusive = false;
    if (!a.u64(0, &key)) return nullptr;
    if (a.get(1) != nullptr && !a.flag(1, &inclusive)) return nullptr;
    return opt_to_py(inclusive ? self->set.next_at_or_after(key) : self->set.next_after(key));
}

// Mirror of next_body. With keys {3, 5}: prev(5) gives 3, prev(5, inclusive=True) gives 5, and
// prev(3) gives None.
PyObject* prev_body(SetObject* self, const Args& a) {
    std::uint64_t key;
    bool inclusive = false;
    if (!a.u64(0, &key)) return nullptr;
    if (a.get(1) != nullptr && !a.flag(1, &inclusive)) return nullptr;
    return opt_to_py(inclusive ? self->set.prev_at_or_before(key) : self->set.prev_before(key));
}

using NeighbourQuery = std::optional<std::uint64_t> (set::HalvernSet::*)(std::uint64_t) const;

// Query is a pointer to a const HalvernSet member taking a key. set_methods instantiates this body
// once for each of the four fixed-direction lookups, so each is its own function with the call
// resolved at compile time.
template <NeighbourQuery Query>
PyObject* neighbour_body(SetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return opt_to_py((self->set.*Query)(key));
}

// Rank query, per its docstring a count of keys strictly below. With keys {3, 5, 9}:
// count_below(5) is 1, count_below(6) is 2, and count_below(0) is 0.
PyObject* count_below_body(SetObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return to_py(self->set.count_below(key));
}

// Select, the counterpart of count_below. With keys {3, 5, 9}, by_count(1) gives 5; when the
// engine has no element for the index the result is None.
PyObject* by_count_body(SetObject* self, const Args& a) {
    std::uint64_t index;
    if (!a.u64(0, &index)) return nullptr;
    return opt_to_py(self->set.by_count(index));
}

// Both bounds are required and converted in order, so a bad start is reported before end is read.
PyObject* count_range_body(SetObject* self, const Args& a) {
    std::uint64_t start, end;
    if (!a.u64(0, &start) || !a.u64(1, &end)) return nullptr;
    return to_py(self->set.count_range(start, end));
}

// parse_range_bounds reads start, end and inclusive from the optional arguments. list_of_range
// then walks from the engine's forward iterator and builds the result list.
PyObject* range_body(SetObject* self, const Args& a) {
    RangeBounds bounds;
    if (!parse_range_bounds(a, &bounds)) return nullptr;
    return list_of_range(self->set.iter_fwd_raw(), bounds);
}

// len() goes to list_from_walk with the walk. The callback ignores the second value each step
// yields, since a set entry has only its key.
PyObject* to_list_body(SetObject* self) {
    return list_from_walk(self->set.iter_fwd_raw(), self->set.len(),
                          [](std::uint64_t key, std::uint64_t) { return to_py(key); });
}

// validate_defensive yields a value only when it finds a problem. The method therefore returns
// True for a sound structure and False otherwise, without raising.
PyObject* validate_body(SetObject* self) {
    return to_py_bool(!self->set.validate_defensive().has_value());
}

// Membership of a whole batch: a root leaf is searched key by key, a tree
// through the interleaved lookup.
PyObject* contains_batch_body(SetObject* self, const Args& a) {
    // collect_batch_keys converts the whole batch first, so an error there returns before the
    // engine is touched.
    std::vector<std::uint64_t> keys;
    if (!collect_batch_keys(a.get(0), a.name(0), &keys)) return nullptr;
    std::vector<std::uint8_t> found;
    // One zeroed byte per key, which contains_batch sets nonzero for each present key; found[i]
    // answers keys[i].
    if (!no_bad_alloc([&] { found.assign(keys.size(), 0); })) return nullptr;
    self->set.contains_batch(keys.data(), keys.size(), found.data());
    // The list is sized up front and every slot is filled below. PyList_SetItem steals each bool
    // reference, so no decref follows.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(keys.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), to_py_bool(found[i] != 0));
    }
    return list;
}

// ---------------------------------------------------------------------------
// Bulk insertion

constexpr Signature kInsertMany{"HalvernSet", "insert_many", {"keys"}, 1, 1};
constexpr Signature kUpdate{"HalvernSet", "update", {"other"}, 1, 1};

// packed_u64 reports whether keys is a packed buffer. A buffer's items are copied into keys and
// inserted by one engine call; anything else is iterated and inserted item by item.
PyObject* insert_many_body(SetObject* self, const Args& a) {
    std::vector<std::uint64_t> keys, scratch;
    bool packed;
    if (!buffer::packed_u64(a.get(0), "keys", &keys, &packed)) return nullptr;
    std::uint64_t taken = 0;
    // On the packed path the count is the buffer length: a buffer of 4 values, two of them equal,
    // returns 4.
    if (packed) {
        if (!no_bad_alloc([&] { scratch.resize(keys.size()); })) return nullptr;
        self->set.insert_many(keys.data(), scratch.data(), keys.size());
        taken = keys.size();
    } else if (!insert_iterable(self->set, a.get(0), &taken)) {
        return nullptr;
    }
    return to_py(taken);
}

// Always returns None, unlike insert_many, which returns a count.
PyObject* update_body(SetObject* self, const Args& a) {
    PyObject* other = a.get(0);
    if (is_set_object(other)) {
        // Another set: walked in the engine, under its shared borrow,
        // without a Python object per key.
        Enter<SetObject> source(other, Borrow::Shared);
        // When Enter cannot be taken on other, the method returns NULL before any key is inserted
        // into self.
        if (!source) return nullptr;
        set::SetIter walk = source->set.iter_fwd_raw();
        // unused receives the second value of each step, which a set has no use for.
        std::uint64_t key, unused;
        while (walk.step(key, unused)) self->set.insert(key);
        return none();
    }
    // The count from insert_iterable is discarded here.
    std::uint64_t taken = 0;
    if (!insert_iterable(self->set, other, &taken)) return nullptr;
    return none();
}

// ---------------------------------------------------------------------------
// Type slots and the property

Py_ssize_t set_len(PyObject* self) {
    // Slot functions get a bare PyObject* instead of the method wrapper, so each takes the shared
    // borrow itself. -1 is the C-API error return for sq_length, and to_length converts the 64-bit
    // count to Py_ssize_t.
    Enter<SetObject> o(self, Borrow::Shared);
    if (!o) return -1;
    return to_length(o->set.len());
}

// nb_bool must answer 1, 0, or -1 on error. A set is true when it holds any key.
int set_bool(PyObject* self) {
    Enter<SetObject> o(self, Borrow::Shared);
    if (!o) return -1;
    return o->set.len() != 0;
}

// Backs the `in` operator. key_operand converts the operand, and a failed conversion returns -1
// with the Python error set.
int set_contains(PyObject* self, PyObject* operand) {
    Enter<SetObject> o(self, Borrow::Shared);
    if (!o) return -1;
    std::uint64_t key;
    if (!key_operand(operand, &key)) return -1;
    return o->set.contains(key);
}

// collect copies every key into a vector while the shared borrow is held. The iterator owns that
// vector, so later changes to the set do not alter what it yields.
PyObject* set_iter(PyObject* self) {
    Enter<SetObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return SetIter::create(o->set.iter_fwd_raw().collect());
}

// Shows only the length, never the keys, so the repr of a large set stays short. The cast matches
// the %llu format.
PyObject* set_repr(PyObject* self) {
    Enter<SetObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return PyUnicode_FromFormat("HalvernSet(len=%llu)",
                                static_cast<unsigned long long>(o->set.len()));
}

// Getter for the empty property; it gives the same answer as is_empty().
PyObject* set_get_empty(PyObject* self, void*) {
    Enter<SetObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return to_py_bool(o->set.len() == 0);
}

// ---------------------------------------------------------------------------
// The class object

using B = Borrow;

// Registers each body with its Signature and borrow kind. Everything that changes the set or its
// allocator, shrink_to_fit included, is Exclusive; reads are Shared.
PyMethodDef set_methods[] = {
    fast_method("insert", &method<SetObject, kInsert, B::Exclusive, insert_body>,
                "insert($self, key)\n--\n\n"
                "Inserts `key` into the set; returns `True` if it was not present."),
    fast_method("add", &method<SetObject, kAdd, B::Exclusive, insert_body>,
                "add($self, key)\n--\n\n"
                "Adds `key` to the set (standard Python set method). Returns `True` if newly "
                "inserted."),
    fast_method("remove", &method<SetObject, kRemove, B::Exclusive, remove_body>,
                "remove($self, key)\n--\n\n"
                "Removes `key` from the set; returns `True` if it was present, `False` "
                "otherwise."),
    fast_method("discard", &method<SetObject, kDiscard, B::Exclusive, remove_body>,
                "discard($self, key)\n--\n\n"
                "Removes `key` if present; returns `True` if it was present, `False` otherwise."),
    noargs_method("pop", &method0<SetObject, B::Exclusive, pop_body>,
                  "pop($self)\n--\n\n"
                  "Removes and returns the smallest element in the set; raises `KeyError` if "
                  "empty."),
    noargs_method("clear", &method0<SetObject, B::Exclusive, clear_body>,
                  "clear($self)\n--\n\nRemoves all elements from the set."),
    noargs_method("is_empty", &method0<SetObject, B::Shared, is_empty_body>,
                  "is_empty($self)\n--\n\nTrue when no elements are in the set.\nTrue when empty."),
    noargs_method("mem_used", &method0<SetObject, B::Shared, mem_used_body>,
                  "mem_used($self)\n--\n\nHeap bytes used by the set allocations."),
    noargs_method("mem_held", &method0<SetObject, B::Shared, mem_held_body>,
                  "mem_held($self)\n--\n\n"
                  "Heap bytes the set holds from the system allocator: `mem_used()`\n"
                  "plus freed blocks kept for reuse and unused slab space."),
    noargs_method("shrink_to_fit", &method0<SetObject, B::Exclusive, shrink_body>,
                  "shrink_to_fit($self)\n--\n\n"
                  "Returns the freed blocks the set retains to the system allocator\n"
                  "and returns the bytes released. Nothing moves and `mem_used()` is\n"
                  "unchanged; `clear()` also returns them."),
    noargs_method("total_node_allocs", &method0<SetObject, B::Shared, total_allocs_body>,
                  "total_node_allocs($self)\n--\n\n"
                  "Total node allocations performed by the trie engine."),
    fast_method("contains", &method<SetObject, kContains, B::Shared, contains_body>,
                "contains($self, key)\n--\n\nReturns True if key is present in the set."),
    fast_method("contains_batch",
                &method<SetObject, kContainsBatch, B::Shared, contains_batch_body>,
                "contains_batch($self, keys)\n--\n\n"
                "Checks membership for a batch of keys, returning a list of bools."),
    noargs_method("first", &method0<SetObject, B::Shared, first_body>,
                  "first($self)\n--\n\nSmallest element in the set."),
    noargs_method("last", &method0<SetObject, B::Shared, last_body>,
                  "last($self)\n--\n\nLargest element in the set."),
    fast_method("next", &method<SetObject, kNext, B::Shared, next_body>,
                "next($self, key, inclusive=False)\n--\n\n"
                "Smallest element with key `> key` (or `>= key` if `inclusive=True`)."),
    fast_method("next_at_or_after",
                &method<SetObject, kNextAtOrAfter, B::Shared,
                        neighbour_body<&set::HalvernSet::next_at_or_after>>,
                "next_at_or_after($self, key)\n--\n\nSmallest element with key `>= key`."),
    fast_method("next_after",
                &method<SetObject, kNextAfter, B::Shared,
                        neighbour_body<&set::HalvernSet::next_after>>,
                "next_after($self, key)\n--\n\nSmallest element with key `> key`."),
    fast_method("prev", &method<SetObject, kPrev, B::Shared, prev_body>,
                "prev($self, key, inclusive=False)\n--\n\n"
                "Largest element with key `< key` (or `<= key` if `inclusive=True`)."),
    fast_method("prev_at_or_before",
                &method<SetObject, kPrevAtOrBefore, B::Shared,
                        neighbour_body<&set::HalvernSet::prev_at_or_before>>,
                "prev_at_or_before($self, key)\n--\n\nLargest element with key `<= key`."),
    fast_method("prev_before",
                &method<SetObject, kPrevBefore, B::Shared,
                        neighbour_body<&set::HalvernSet::prev_before>>,
                "prev_before($self, key)\n--\n\nLargest element with key `< key`."),
    fast_method("count_below", &method<SetObject, kCountBelow, B::Shared, count_below_body>,
                "count_below($self, key)\n--\n\nNumber of keys strictly below `key` (rank)."),
    fast_method("by_count", &method<SetObject, kByCount, B::Shared, by_count_body>,
                "by_count($self, index)\n--\n\n"
                "The element with `index` keys below it (0-based select)."),
    fast_method("count_range", &method<SetObject, kCountRange, B::Shared, count_range_body>,
                "count_range($self, start, end)\n--\n\n"
                "Number of keys in the range `[start, end]`."),
    fast_method("range", &method<SetObject, kRange, B::Shared, range_body>,
                "range($self, start=None, end=None, inclusive=True)\n--\n\n"
                "Returns a list of elements in the range `[start, end]` (inclusive)."),
    noargs_method("to_list", &method0<SetObject, B::Shared, to_list_body>,
                  "to_list($self)\n--\n\nReturns all keys as a Python list in ascending order."),
    noargs_method("validate", &method0<SetObject, B::Shared, validate_body>,
                  "validate($self)\n--\n\nValidates internal structural invariants."),
    fast_method("insert_many", &method<SetObject, kInsertMany, B::Exclusive, insert_many_body>,
                "insert_many($self, keys)\n--\n\n"
                "Bulk insertion from a buffer or iterable of integers. A buffer is copied "
                "out, never kept."),
    fast_method("update", &method<SetObject, kUpdate, B::Exclusive, update_body>,
                "update($self, other)\n--\n\nUpdates the set from another set or iterable."),
    {nullptr, nullptr, 0, nullptr},
};

// empty has a getter and no setter, so assigning to it raises AttributeError.
PyGetSetDef set_getset[] = {
    {"empty", &set_get_empty, nullptr, "Property returning True if empty.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_sq_length and Py_nb_bool back len() and truth tests, and Py_sq_contains backs `in`.
PyType_Slot set_slots[] = {
    {Py_tp_doc, const_cast<char*>("HalvernSet(iterable=None)\n--\n\n"
                                  "A sparse, dynamic 64-bit unsigned integer set.")},
    {Py_tp_new, reinterpret_cast<void*>(&set_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&set_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(&set_len)},
    {Py_nb_bool, reinterpret_cast<void*>(&set_bool)},
    {Py_sq_contains, reinterpret_cast<void*>(&set_contains)},
    {Py_tp_iter, reinterpret_cast<void*>(&set_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(&set_repr)},
    {Py_tp_methods, set_methods},
    {Py_tp_getset, set_getset},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE, so the class cannot be subclassed, which is what lets is_set_object
// compare types exactly. itemsize is 0 because every instance has the same fixed size.
PyType_Spec set_spec = {
    "halvern_trie._halvern.HalvernSet",
    static_cast<int>(sizeof(SetObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    set_slots,
};

// Built lazily and kept in a function-local static for the rest of the process. A failed build
// leaves the cache null, so the next call retries.
PyObject* set_type_object() {
    static PyObject* cached = nullptr;
    if (cached == nullptr) cached = make_type(&set_spec);
    return cached;
}

}  // namespace

// Module-visible accessor; everything else in this file stays in the anonymous namespace.
PyObject* halvern_set_type() { return set_type_object(); }

// Tells copy_contents whether obj is a HalvernSet. For one, the lambda replaces the contents of
// out with all keys in ascending order.
Extracted copy_halvern_set_keys(PyObject* obj, std::vector<std::uint64_t>* out) {
    return copy_contents<SetObject>(obj, is_set_object(obj),
                                    [out](SetObject& o) { *out = o.set.iter_fwd_raw().collect(); });
}

}  // namespace halvern::py
