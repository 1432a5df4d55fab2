// The two walks behind every `update` and pair-taking constructor: a dict
// in place, or any iterable of 2-tuples. Both hand each pair to a callback
// that converts and stores it, and stop at the first failure; the pairs
// stored before it stay.
//
// A conversion may run Python code (an `__index__`, a generator) that
// changes the source, so each pair is held by strong references while the
// callback runs: a key that Python code drops from the dict meanwhile, or
// a view of its bytes, stays valid until the callback returns.
#pragma once

#include <Python.h>

#include "binding.h"

namespace halvern::py {

// Walks a dict (or dict subclass) in its own order through its storage,
// without calling methods a subclass may override. `each(key, value)`
// returns false with the error set to stop. A dict whose size changes, or
// that yields more entries than it had at the start, is refused with
// RuntimeError before the next pair.
template <class Each>
bool walk_dict(PyObject* dict, Each&& each) {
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
        ok = each(k, v);
        Py_DECREF(k);
        Py_DECREF(v);
        if (!ok) break;
    }
    Py_DECREF(dict);
    return ok;
}

// An item of a pair source: a tuple (or subclass) of exactly two elements.
inline bool check_pair(PyObject* item) {
    if (!PyTuple_Check(item)) {
        raise_not_instance(item, "tuple");
        return false;
    }
    const Py_ssize_t n = PyTuple_Size(item);
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
        return false;
    }
    return true;
}

// Walks an iterable, one item before the next is fetched; each item must
// pass check_pair, and `each(first, second)` (its elements, held by the
// item) returns false with the error set to stop. The iterator's own
// exception ends the walk as a failure.
template <class Each>
bool walk_pairs(PyObject* iterable, Each&& each) {
    PyObject* it = PyObject_GetIter(iterable);
    if (it == nullptr) return false;
    bool ok = true;
    while (PyObject* item = PyIter_Next(it)) {
        ok = check_pair(item) && each(PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1));
        Py_DECREF(item);
        if (!ok) break;
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

}  // namespace halvern::py
