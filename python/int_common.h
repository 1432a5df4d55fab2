// Pieces shared by the integer map and set classes: reading a batch of keys
// for the batch lookups, the bounds of `range`, and building result lists.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "binding.h"
#include "node.h"
#include "snapshot_iter.h"

namespace halvern::py {

// Converts the `keys` argument of contains_batch / get_batch: a sequence
// (not a str; bytes count as a sequence of byte values) read element by
// element, or copied out whole when it is a numpy array or array.array of
// 8-byte integers (buffer::exported_u64). Its length is only a capacity
// hint, capped so that a sequence claiming a huge length cannot size an
// allocation; the vector grows as elements arrive, and running out of
// memory is a MemoryError. A length no list could hold is refused with
// MemoryError at once. Every error carries the argument note naming `name`.
bool collect_batch_keys(PyObject* seq, const char* name, std::vector<std::uint64_t>* out);

// The bounds of `range(start=None, end=None, inclusive=True)`, converted in
// that order: start None or absent means 0, end None or absent means no
// upper bound, inclusive absent means True (None is refused).
struct RangeBounds {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool has_end = false;
    bool inclusive = true;

    bool admits(std::uint64_t key) const noexcept {
        return !has_end || (inclusive ? key <= end : key < end);
    }
};
bool parse_range_bounds(const Args& args, RangeBounds* out);

// A new list of the elements in `bounds`, made straight from the walk's seek
// to `bounds.start`, one item a step: no copy in between. The caller holds
// the container's borrow, as for list_from_walk below.
inline std::uint64_t key_of(std::uint64_t key) noexcept { return key; }
inline std::uint64_t key_of(const iter::Entry& e) noexcept { return e.key; }
template <class Walk>
PyObject* list_of_range(Walk walk, const RangeBounds& bounds) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    bool skip = false;
    while (auto element = walk.skip_below(skip, bounds.start)) {
        if (!bounds.admits(key_of(*element))) break;
        PyObject* item = element_to_py(*element);
        const bool appended = item != nullptr && PyList_Append(list, item) == 0;
        Py_XDECREF(item);
        if (!appended) {
            Py_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

// A new list of a container's `count` elements made straight from its walk
// (`walk.step(key, value)`), one item `make(key, value)` a step, with no
// copy in between. The caller holds the container's borrow, so the walk
// sees no change while items are made (making one may run Python code
// through the garbage collector). A walk that ends early breaks the
// container's count and stops the process.
template <class Walk, class Make>
PyObject* list_from_walk(Walk walk, std::uint64_t count, Make make) {
    if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    const auto n = static_cast<Py_ssize_t>(count);
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    std::uint64_t key, value;
    for (Py_ssize_t i = 0; i < n; ++i) {
        HALVERN_CHECK(walk.step(key, value));
        PyObject* item = make(key, value);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, item);  // steals
    }
    return list;
}

// ---------------------------------------------------------------------------
// Reading a HalvernMap or HalvernSet from another class (defined with the
// classes): the whole content in ascending key order, copied under the
// object's shared borrow.

enum class Extracted {
    Other,    // not an object of the class, or its borrow is held exclusively
    Copied,   // the content is in *out
    Refused,  // an object of another thread: the error is set
};
Extracted copy_halvern_map_items(PyObject* obj, std::vector<iter::Entry>* out);
Extracted copy_halvern_set_keys(PyObject* obj, std::vector<std::uint64_t>* out);

// Their common frame: `of_class` tells whether obj is an Obj; copy(Obj&)
// runs under the object's shared borrow.
template <class Obj, class Copy>
Extracted copy_contents(PyObject* obj, bool of_class, Copy&& copy) {
    if (!of_class) return Extracted::Other;
    if (!owner_check(reinterpret_cast<Obj*>(obj))) return Extracted::Refused;
    Enter<Obj> held(obj, Borrow::Shared);
    if (!held) {
        PyErr_Clear();
        return Extracted::Other;
    }
    copy(*held.get());
    return Extracted::Copied;
}

}  // namespace halvern::py
