// Snapshot iterators: a copy of a container's elements, made when the
// iterator is created, and a position in it.
//
// The iterator never looks at its container again: the container may be
// changed, cleared or freed while the iterator lives, and the iterator
// still yields exactly the elements copied. It holds no reference to the
// container. Its classes have no constructor; only the container methods
// create them.
//
// Object layout: header, element vector, position, borrow counter, owner
// thread. `__next__` takes the borrow exclusively, `__iter__` and
// `__len__` shared; each begins with the owner thread check.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "iter.h"

namespace halvern::py {

inline PyObject* element_to_py(std::uint64_t v) { return to_py(v); }
inline PyObject* element_to_py(const iter::Entry& e) { return to_py_pair(e.key, e.value); }
// A byte key as a new bytes object; the snapshot keeps its own copy.
inline PyObject* element_to_py(const std::string& key) { return to_py_bytes(key); }
inline PyObject* element_to_py(const std::pair<std::string, std::uint64_t>& item) {
    return to_py_bytes_pair(item.first, item.second);
}

// Traits: `using Element`, `kFullName`, `kTypePath`, `kDoc`, and optionally
// `static PyObject* convert(const Element&)` where an element does not
// become a Python object by element_to_py.
template <class Traits>
struct SnapshotIter {
    using Element = typename Traits::Element;
    static constexpr const char* kTypePath = Traits::kTypePath;

    PyObject_HEAD
    std::vector<Element> elements;
    std::size_t position;
    BorrowCounter borrow;
    std::uint64_t owner;

    static PyObject* next(PyObject* self) {
        Enter<SnapshotIter> it(self, Borrow::Exclusive);
        if (!it) return nullptr;
        if (it->position >= it->elements.size()) return nullptr;  // end, no error set
        const Element& e = it->elements[it->position++];
        if constexpr (requires { Traits::convert(e); }) {
            return Traits::convert(e);
        } else {
            return element_to_py(e);
        }
    }

    static Py_ssize_t length(PyObject* self) {
        Enter<SnapshotIter> it(self, Borrow::Shared);
        if (!it) return -1;
        const std::size_t n = it->elements.size();
        return static_cast<Py_ssize_t>(it->position < n ? n - it->position : 0);
    }

    static PyObject* iter(PyObject* self) {
        Enter<SnapshotIter> it(self, Borrow::Shared);
        if (!it) return nullptr;
        Py_INCREF(self);
        return self;
    }

    static void dealloc(PyObject* self) {
        dealloc_unsendable<SnapshotIter>(
            self, [](SnapshotIter* it) { it->elements.~vector(); });
    }

    // The class object, created on first need and kept for the process.
    static PyObject* type() {
        static PyObject* cached = nullptr;
        if (cached != nullptr) return cached;
        static PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(Traits::kDoc)},
            {Py_tp_iter, reinterpret_cast<void*>(&iter)},
            {Py_tp_iternext, reinterpret_cast<void*>(&next)},
            {Py_mp_length, reinterpret_cast<void*>(&length)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            Traits::kFullName,
            static_cast<int>(sizeof(SnapshotIter)),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        cached = make_type(&spec);
        return cached;
    }

    // A new iterator over `elements` at position 0, owned by the calling
    // thread. On failure the vector is left to the caller.
    static PyObject* create(std::vector<Element>&& elements) {
        PyObject* tp = type();
        if (tp == nullptr) return nullptr;
        PyObject* obj = alloc_object(reinterpret_cast<PyTypeObject*>(tp));
        if (obj == nullptr) return nullptr;
        auto* it = reinterpret_cast<SnapshotIter*>(obj);
        new (&it->elements) std::vector<Element>(std::move(elements));
        it->position = 0;
        init_header(it);
        return obj;
    }
};

}  // namespace halvern::py
