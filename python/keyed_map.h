// Point operations, update, accounting and type slots shared by the
// byte-string maps: the two sorted ones, HalvernStrMap and
// HalvernOrderedBytesMap, and the unordered HalvernBytesMap.
//
// A class object type `Obj` lays out PyObject_HEAD, its engine map `map`
// (get, insert and remove over key bytes, or over a string_view for the
// byte-key map; len, is_empty, mem_used, and for the methods a class uses,
// clear, mem_held, shrink_to_fit), then the borrow counter and the owner,
// and states:
//   kTypePath, kName (the class name, for repr),
//   kMissing (the KeyError text),
//   static bool key(PyObject*, buffer::KeyBytes*) (its key conversion),
//   static bool lookup(const map&, PyObject* key, std::optional<u64>*)
//     (optional: the key converted and looked up, for every read of
//     one key; false with the error set; without it, key() and the
//     map's get),
//   kNew (the constructor's empty parameter list),
//   and, when its map is built from an argument, map_seed() (that
//   argument, made before the object is allocated).
// Values and defaults are converted before the key, so a bad value is
// reported first (a dict's entries in update excepted: key first, in the
// dict's own order of the two); key conversions carry no argument note.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "binding.h"
#include "buffer.h"
#include "pair_walk.h"

namespace halvern::py {

template <class Obj>
struct KeyedMap {
    using Map = decltype(Obj::map);

    // The key as the engine map takes it.
    static auto map_key(const buffer::KeyBytes& key) noexcept {
        if constexpr (requires(const Map& m, std::string_view v) { m.get(v); }) {
            return key.view();
        } else {
            return key.bytes();
        }
    }

    // One key converted and looked up, for every read of one key: through
    // the class's own lookup where it has one, else its key conversion and
    // the map's get. False with the error set.
    static bool lookup(const Map& m, PyObject* obj, std::optional<std::uint64_t>* out) {
        if constexpr (requires { Obj::lookup(m, obj, out); }) {
            return Obj::lookup(m, obj, out);
        } else {
            buffer::KeyBytes key;
            if (!Obj::key(obj, &key)) return false;
            *out = m.get(map_key(key));
            return true;
        }
    }

    static void raise_missing() { PyErr_SetString(PyExc_KeyError, Obj::kMissing); }

    // --- named methods -------------------------------------------------------

    static PyObject* get_body(Obj* self, const Args& a) {
        std::uint64_t fallback = 0;
        bool has_default;
        std::optional<std::uint64_t> v;
        if (!a.opt_u64(1, &has_default, &fallback) || !lookup(self->map, a.get(0), &v)) return nullptr;
        if (v) return to_py(*v);
        return has_default ? to_py(fallback) : none();
    }

    static PyObject* insert_body(Obj* self, const Args& a) {
        std::uint64_t value;
        buffer::KeyBytes key;
        if (!a.u64(1, &value) || !Obj::key(a.get(0), &key)) return nullptr;
        std::optional<std::uint64_t> previous = self->map.insert(map_key(key), value);
        return previous ? to_py(*previous) : none();
    }

    static PyObject* remove_body(Obj* self, const Args& a) {
        buffer::KeyBytes key;
        if (!Obj::key(a.get(0), &key)) return nullptr;
        std::optional<std::uint64_t> removed = self->map.remove(map_key(key));
        return removed ? to_py(*removed) : none();
    }

    // `default` (unless absent or None) is converted before the key; a
    // missing key without one is a KeyError.
    static PyObject* pop_body(Obj* self, const Args& a) {
        bool has_default;
        std::uint64_t fallback = 0;
        buffer::KeyBytes key;
        if (!a.opt_u64(1, &has_default, &fallback) || !Obj::key(a.get(0), &key)) return nullptr;
        if (std::optional<std::uint64_t> removed = self->map.remove(map_key(key))) return to_py(*removed);
        if (has_default) return to_py(fallback);
        raise_missing();
        return nullptr;
    }

    // Stores every pair of a dict, the key converted first, or of an
    // iterable of 2-tuples, the value first.
    static PyObject* update_body(Obj* self, const Args& a) {
        Map& m = self->map;
        auto store = [&m](PyObject* key_obj, PyObject* value_obj, bool value_first) {
            buffer::KeyBytes key;
            std::uint64_t value;
            const bool ok = value_first ? to_u64(value_obj, &value) && Obj::key(key_obj, &key)
                                        : Obj::key(key_obj, &key) && to_u64(value_obj, &value);
            if (ok) m.insert(map_key(key), value);
            return ok;
        };
        PyObject* other = a.get(0);
        const bool ok = PyDict_Check(other)
                            ? walk_dict(other, [&](PyObject* k, PyObject* v) { return store(k, v, false); })
                            : walk_pairs(other, [&](PyObject* k, PyObject* v) { return store(k, v, true); });
        return ok ? none() : nullptr;
    }

    static PyObject* contains_body(Obj* self, const Args& a) {
        std::optional<std::uint64_t> v;
        if (!lookup(self->map, a.get(0), &v)) return nullptr;
        return to_py_bool(v.has_value());
    }

    static PyObject* is_empty_body(Obj* self) { return to_py_bool(self->map.is_empty()); }

    // The engine's count of bytes that were in use is not passed on.
    static PyObject* clear_body(Obj* self) {
        self->map.clear();
        return none();
    }

    static PyObject* mem_used_body(Obj* self) { return to_py(self->map.mem_used()); }
    static PyObject* mem_held_body(Obj* self) { return to_py(self->map.mem_held()); }
    static PyObject* shrink_body(Obj* self) { return to_py(self->map.shrink_to_fit()); }

    // --- type slots and the property ------------------------------------------

    // The constructor takes no argument and builds an empty map, from the
    // class's map_seed() when it states one.
    static PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        Args a(Obj::kNew);
        if (!parse_tuple(a, Obj::kNew, args, kwargs)) return nullptr;
        if constexpr (requires { Obj::map_seed(); }) {
            return construct(type, Obj::map_seed());
        } else {
            return construct(type);
        }
    }

    // A new object of the class, its map built from `map_args`.
    template <class... MapArgs>
    static PyObject* construct(PyTypeObject* type, const MapArgs&... map_args) {
        PyObject* obj = alloc_object(type);
        if (obj == nullptr) return nullptr;
        auto* self = reinterpret_cast<Obj*>(obj);
        std::construct_at(&self->map, map_args...);
        init_header(self);
        return obj;
    }

    static void dealloc(PyObject* self) {
        dealloc_unsendable<Obj>(self, [](Obj* o) { std::destroy_at(&o->map); });
    }

    static Py_ssize_t len(PyObject* self) {
        Enter<Obj> o(self, Borrow::Shared);
        if (!o) return -1;
        return to_length(o->map.len());
    }

    static int truth(PyObject* self) {
        Enter<Obj> o(self, Borrow::Shared);
        if (!o) return -1;
        return !o->map.is_empty();
    }

    static int contains(PyObject* self, PyObject* operand) {
        Enter<Obj> o(self, Borrow::Shared);
        if (!o) return -1;
        std::optional<std::uint64_t> v;
        if (!lookup(o->map, operand, &v)) return -1;
        return v.has_value();
    }

    static PyObject* subscript(PyObject* self, PyObject* operand) {
        Enter<Obj> o(self, Borrow::Shared);
        if (!o) return nullptr;
        std::optional<std::uint64_t> v;
        if (!lookup(o->map, operand, &v)) return nullptr;
        if (v) return to_py(*v);
        raise_missing();
        return nullptr;
    }

    // m[key] = val (the value converted first), or del m[key] when `val`
    // is null.
    static int ass_subscript(PyObject* self, PyObject* operand, PyObject* val) {
        Enter<Obj> o(self, Borrow::Exclusive);
        if (!o) return -1;
        buffer::KeyBytes key;
        if (val == nullptr) {
            if (!Obj::key(operand, &key)) return -1;
            if (o->map.remove(map_key(key))) return 0;
            raise_missing();
            return -1;
        }
        std::uint64_t value;
        if (!to_u64(val, &value)) {
            add_arg_note("val");
            return -1;
        }
        if (!Obj::key(operand, &key)) return -1;
        o->map.insert(map_key(key), value);
        return 0;
    }

    static PyObject* repr(PyObject* self) {
        Enter<Obj> o(self, Borrow::Shared);
        if (!o) return nullptr;
        return PyUnicode_FromFormat("%s(len=%llu)", Obj::kName, static_cast<unsigned long long>(o->map.len()));
    }

    static PyObject* get_empty(PyObject* self, void*) {
        Enter<Obj> o(self, Borrow::Shared);
        if (!o) return nullptr;
        return to_py_bool(o->map.is_empty());
    }

    // The class object, made on first need from the slots above, the
    // class's own iteration slot, methods and docstring, and kept for the
    // process. The class cannot be subclassed.
    static PyObject* type_object(const char* full_name, const char* doc, getiterfunc iter, PyMethodDef* methods) {
        static PyObject* cached = nullptr;
        if (cached != nullptr) return cached;
        static PyGetSetDef getset[] = {
            {"empty", &get_empty, nullptr, "Property returning True if empty.", nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(doc)},
            {Py_tp_new, reinterpret_cast<void*>(&create)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {Py_mp_length, reinterpret_cast<void*>(&len)},
            {Py_nb_bool, reinterpret_cast<void*>(&truth)},
            {Py_sq_contains, reinterpret_cast<void*>(&contains)},
            {Py_mp_subscript, reinterpret_cast<void*>(&subscript)},
            {Py_mp_ass_subscript, reinterpret_cast<void*>(&ass_subscript)},
            {Py_tp_iter, reinterpret_cast<void*>(iter)},
            {Py_tp_repr, reinterpret_cast<void*>(&repr)},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        static PyType_Spec spec = {full_name, static_cast<int>(sizeof(Obj)), 0, Py_TPFLAGS_DEFAULT, slots};
        cached = make_type(&spec);
        return cached;
    }
};

}  // namespace halvern::py
