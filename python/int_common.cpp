// Pieces shared by the integer map and set classes.
#include "int_common.h"

#include <algorithm>

#include "buffer.h"

namespace halvern::py {

namespace {

// The most elements reserved up front from a sequence's claimed length;
// larger inputs grow the vector as their elements arrive.
constexpr Py_ssize_t kMaxReserve = Py_ssize_t{1} << 16;

// The most elements a list can hold.
constexpr Py_ssize_t kMaxListLength = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*));

// How often a long conversion looks for a pending signal (Ctrl-C).
constexpr std::size_t kSignalCheckEvery = std::size_t{1} << 16;

bool append_key(PyObject* item, std::vector<std::uint64_t>* out) {
    std::uint64_t v;
    if (!to_u64(item, &v)) return false;
    if (!no_bad_alloc([&] { out->push_back(v); })) return false;
    return out->size() % kSignalCheckEvery != 0 || PyErr_CheckSignals() == 0;
}

bool collect_sequence(PyObject* seq, const char* name, std::vector<std::uint64_t>* out) {
    if (PyUnicode_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a sequence of integers");
        return false;
    }
    if (!PySequence_Check(seq)) {
        raise_not_instance(seq, "Sequence");
        return false;
    }
    // An exported integer array is copied at once: the keys iterating it
    // gives.
    bool exported;
    if (!buffer::exported_u64(seq, name, out, &exported)) return false;
    if (exported) return true;
    Py_ssize_t hint = PyObject_Size(seq);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    // The answer is a list of one element per key: a sequence longer than
    // any list can be gets the MemoryError that list would, up front,
    // instead of being read for ever.
    if (hint > kMaxListLength) {
        PyErr_NoMemory();
        return false;
    }
    if (!no_bad_alloc([&] { out->reserve(static_cast<std::size_t>(std::min(hint, kMaxReserve))); })) {
        return false;
    }
    // A plain list or tuple is read in place; a subclass may override
    // __iter__ and goes through the iteration protocol like any sequence.
    if (PyList_CheckExact(seq)) {
        // Index by index as the list iterator does, re-reading the length
        // since an element's __index__ may change the list.
        for (Py_ssize_t i = 0; i < PyList_Size(seq); ++i) {
            PyObject* item = PyList_GetItem(seq, i);
            Py_INCREF(item);
            bool ok = append_key(item, out);
            Py_DECREF(item);
            if (!ok) return false;
        }
        return true;
    }
    if (PyTuple_CheckExact(seq)) {
        const Py_ssize_t n = PyTuple_Size(seq);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!append_key(PyTuple_GetItem(seq, i), out)) return false;
        }
        return true;
    }
    PyObject* it = PyObject_GetIter(seq);
    if (it == nullptr) return false;
    bool ok = true;
    while (PyObject* item = PyIter_Next(it)) {
        ok = append_key(item, out);
        Py_DECREF(item);
        if (!ok) break;
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

}  // namespace

bool collect_batch_keys(PyObject* seq, const char* name, std::vector<std::uint64_t>* out) {
    out->clear();
    if (collect_sequence(seq, name, out)) return true;
    out->clear();
    out->shrink_to_fit();
    add_arg_note(name);
    return false;
}

bool parse_range_bounds(const Args& args, RangeBounds* out) {
    if (args.given(0) && !args.u64(0, &out->start)) return false;
    out->has_end = args.given(1);
    if (out->has_end && !args.u64(1, &out->end)) return false;
    return args.get(2) == nullptr || args.flag(2, &out->inclusive);
}

}  // namespace halvern::py
