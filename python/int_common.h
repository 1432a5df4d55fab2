// Pieces shared by the integer map and set classes: reading a batch of keys
// for the batch lookups, the bounds of `range`, and building result lists.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "binding.h"
#include "snapshot_iter.h"

namespace halvern::py {

// Converts the `keys` argument of contains_batch / get_batch: a sequence
// (not a str; bytes count as a sequence of byte values) read element by
// element. Its length is only a capacity hint, capped so that a sequence
// claiming a huge length cannot size an allocation; the vector grows as
// elements arrive, and running out of memory is a MemoryError. A length no
// list could hold is refused with MemoryError at once. Every error carries
// the argument note naming `name`.
bool collect_batch_keys(PyObject* seq, const char* name, std::vector<std::uint64_t>* out) noexcept;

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
bool parse_range_bounds(const Args& args, RangeBounds* out) noexcept;

// ---------------------------------------------------------------------------
// Walking caller objects element by element. Each callback returns false,
// with the error set, to stop the walk; the walk then returns false. Errors
// carry no argument note.

// One item of a pair source: a tuple (or subclass) of exactly two integers,
// key first; TypeError for a non-tuple, ValueError "expected tuple of length
// 2, but got tuple of length <n>" for another length.
bool read_pair(PyObject* item, std::uint64_t* key, std::uint64_t* value) noexcept;

// Every entry of a dict (or dict subclass) in the dict's own order, through
// its storage, not through methods a subclass may override. Each step holds
// strong references to its key and value while they are converted, since a
// conversion may run Python code that changes the dict; a dict whose size
// changes, or that yields more entries than it had at the start, is refused
// with RuntimeError.
template <class OnPair>
bool for_each_dict_pair(PyObject* dict, OnPair&& on_pair) noexcept {
    Py_INCREF(dict);
    const Py_ssize_t size = PyDict_Size(dict);
    Py_ssize_t pos = 0;
    Py_ssize_t produced = 0;
    bool ok = true;
    for (;;) {
        if (PyDict_Size(dict) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            ok = false;
            break;
        }
        if (produced > size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            ok = false;
            break;
        }
        PyObject *k, *v;
        if (!PyDict_Next(dict, &pos, &k, &v)) break;
        ++produced;
        Py_INCREF(k);
        Py_INCREF(v);
        std::uint64_t key, value;
        ok = to_u64(k, &key) && to_u64(v, &value);
        Py_DECREF(k);
        Py_DECREF(v);
        if (!ok || !on_pair(key, value)) {
            ok = false;
            break;
        }
    }
    Py_DECREF(dict);
    return ok;
}

// Every item of an iterable through the iteration protocol, one item handed
// on before the next is fetched.
template <class OnItem>
bool for_each_item(PyObject* iterable, OnItem&& on_item) noexcept {
    PyObject* it = PyObject_GetIter(iterable);
    if (it == nullptr) return false;
    bool ok = true;
    while (PyObject* item = PyIter_Next(it)) {
        ok = on_item(item);
        Py_DECREF(item);
        if (!ok) break;
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

// Every (key, value) of a dict as above, or of an iterable of pairs.
template <class OnPair>
bool for_each_pair(PyObject* source, OnPair&& on_pair) noexcept {
    if (PyDict_Check(source)) return for_each_dict_pair(source, on_pair);
    return for_each_item(source, [&](PyObject* item) {
        std::uint64_t key, value;
        return read_pair(item, &key, &value) && on_pair(key, value);
    });
}

// Every integer an iterable yields.
template <class OnKey>
bool for_each_u64(PyObject* iterable, OnKey&& on_key) noexcept {
    return for_each_item(iterable, [&](PyObject* item) {
        std::uint64_t key;
        return to_u64(item, &key) && on_key(key);
    });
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
Extracted copy_halvern_map_items(PyObject* obj, std::vector<iter::Entry>* out) noexcept;
Extracted copy_halvern_set_keys(PyObject* obj, std::vector<std::uint64_t>* out) noexcept;

// New lists from plain vectors.
PyObject* list_of_u64(const std::vector<std::uint64_t>& v) noexcept;
PyObject* list_of_pairs(const std::vector<iter::Entry>& v) noexcept;

}  // namespace halvern::py
