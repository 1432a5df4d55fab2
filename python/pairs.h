// Reading (key, value) pairs for the constructors and `update` methods: a
// dict (or dict subclass) walked in place in its own order, or any other
// iterable whose items are 2-tuples.
//
// Each step hands the caller's converter the key and value objects; the
// converter turns them into engine data in its own order and stores the
// pair. The first failure ends the walk with its error; pairs stored
// before it stay.
#pragma once

#include <Python.h>

#include "binding.h"

namespace halvern::py {

// Walks a dict through its storage (methods a subclass overrides are not
// called). Before each step the dict's size is checked against its size
// at the start, and the number of entries seen against that size, so a
// dict changed by a conversion is refused with RuntimeError. Each step
// holds strong references to its key and value: a conversion may run
// Python code that removes the entry and would otherwise free them.
template <class Step>
bool walk_dict(PyObject* dict, Step&& step) noexcept {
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
        ok = step(k, v);
        Py_DECREF(k);
        Py_DECREF(v);
        if (!ok) break;
    }
    Py_DECREF(dict);
    return ok;
}

// The two elements of a pair item: a tuple (or subclass) of exactly two.
// The elements are borrowed from the item.
inline bool unpack_pair(PyObject* item, PyObject** first, PyObject** second) noexcept {
    if (!PyTuple_Check(item)) {
        raise_not_instance(item, "tuple");
        return false;
    }
    const Py_ssize_t n = PyTuple_Size(item);
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
        return false;
    }
    *first = PyTuple_GetItem(item, 0);
    *second = PyTuple_GetItem(item, 1);
    return true;
}

// Every pair an iterable yields, one item before the next is fetched.
template <class Step>
bool walk_pairs(PyObject* iterable, Step&& step) noexcept {
    PyObject* it = PyObject_GetIter(iterable);
    if (it == nullptr) return false;
    bool ok = true;
    while (PyObject* item = PyIter_Next(it)) {
        PyObject *first, *second;
        ok = unpack_pair(item, &first, &second) && step(first, second);
        Py_DECREF(item);
        if (!ok) break;
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

}  // namespace halvern::py
