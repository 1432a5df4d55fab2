// Binding layer: thread identity, error texts, conversions, argument
// parsing and class creation shared by every class of the module.
#include "binding.h"

#include <cstring>

namespace halvern::py {

namespace {

// Numbering starts at 1 so that 0 stays the "not yet assigned" value that current_thread_id tests
// for; a relaxed increment is enough because only uniqueness of the numbers matters.
std::atomic<std::uint64_t> next_thread_id{1};

// The qualified name a type keeps for itself, read through the
// descriptor of `type` (type.__dict__['__qualname__'].__get__), which no
// metaclass can replace: a new str, or null with an exception set.
PyObject* own_qualname(PyObject* type) {
    PyObject* dict = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__");
    if (dict == nullptr) return nullptr;
    PyObject* descriptor = PyMapping_GetItemString(dict, "__qualname__");
    Py_DECREF(dict);
    if (descriptor == nullptr) return nullptr;
    // The descriptor is bound with the type as instance and its metatype as owner, which yields
    // the name stored in the type object itself.
    PyObject* name = PyObject_CallMethod(descriptor, "__get__", "OO", type,
                                         reinterpret_cast<PyObject*>(Py_TYPE(type)));
    Py_DECREF(descriptor);
    // A result that is not a str becomes SystemError, so every caller can format the name with %U.
    if (name != nullptr && !PyUnicode_Check(name)) {
        Py_DECREF(name);
        PyErr_SetString(PyExc_SystemError, "type qualname is not a str");
        return nullptr;
    }
    return name;
}

// The qualified name of an object's type as a new str, or null with an
// exception set. The ordinary attribute lookup answers first; a metaclass
// controls it, so when it fails or answers anything but a str the type's
// own name serves instead.
PyObject* type_qualname(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    PyObject* name = PyObject_GetAttrString(type, "__qualname__");
    if (name != nullptr && PyUnicode_Check(name)) return name;
    // A failed or non-str lookup is discarded and its error cleared before the fallback, so an
    // exception from a metaclass never leaks out of this function.
    Py_XDECREF(name);
    PyErr_Clear();
    return own_qualname(type);
}

// Whether a str attribute of the type equals one of the given texts.
bool type_attr_is(PyObject* type, const char* attr, const char* a, const char* b) {
    // A missing or failing attribute counts as no match; its error is cleared so the caller can go
    // on.
    PyObject* value = PyObject_GetAttrString(type, attr);
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool match = false;
    if (PyUnicode_Check(value)) {
        match = PyUnicode_CompareWithASCIIString(value, a) == 0 ||
                (b != nullptr && PyUnicode_CompareWithASCIIString(value, b) == 0);
    }
    Py_DECREF(value);
    return match;
}

bool is_numpy_bool_type(PyObject* type) {
    // The module must be exactly "numpy", and both names "bool_" and "bool" are accepted for the
    // scalar type.
    return type_attr_is(type, "__module__", "numpy", nullptr) &&
           type_attr_is(type, "__name__", "bool_", "bool");
}

int find_param(const Signature& sig, PyObject* name) noexcept {
    // This is a linear search over at most kMaxParams names, and -1 means no such parameter. A
    // non-ASCII keyword never compares equal to any of them.
    for (int i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) == 0) return i;
    }
    return -1;
}

// With count 3 and required 2, a call with 4 arguments reads "takes from 2 to 3 positional
// arguments but 4 were given". The function always returns false, so callers can return its result
// directly.
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    if (sig.required == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes %d positional arguments but %zd %s given",
                     sig.cls, sig.name, sig.count, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s.%s() takes from %d to %d positional arguments but %zd %s given", sig.cls,
                     sig.name, sig.required, sig.count, given, verb);
    }
    return false;
}

bool fill_keyword(Args& out, const Signature& sig, PyObject* name, PyObject* value) {
    int i = find_param(sig, name);
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s.%s() got an unexpected keyword argument '%U'", sig.cls,
                     sig.name, name);
        return false;
    }
    // A filled slot means the name was already given, by position or by an earlier keyword. For
    // example, a call with 1 positional argument plus key=2 fails here.
    if (out.slot(i) != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s.%s() got multiple values for argument '%s'", sig.cls,
                     sig.name, sig.params[i]);
        return false;
    }
    out.slot(i) = value;
    return true;
}

// Every required parameter filled, else TypeError naming all missing ones:
// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
bool check_required(const Args& out, const Signature& sig) {
    // k never exceeds sig.required, so the array holds every missing index as long as required is
    // at most kMaxParams.
    int missing[kMaxParams];
    int k = 0;
    for (int i = 0; i < sig.required; ++i) {
        if (out.get(i) == nullptr) missing[k++] = i;
    }
    if (k == 0) return true;
    char list[256];
    std::size_t len = 0;
    auto append = [&](const char* s) {
        std::size_t n = std::strlen(s);
        // The piece is clipped so the buffer keeps its terminator: at most 255 characters are
        // kept, and later pieces are cut short rather than overflowing.
        if (len + n >= sizeof list) n = sizeof list - 1 - len;
        std::memcpy(list + len, s, n);
        len += n;
        list[len] = '\0';
    };
    list[0] = '\0';
    for (int j = 0; j < k; ++j) {
        // With two missing names only " and " is used; with three, the separators are ", " and
        // then ", and ".
        if (j > 0) append(k == 2 ? " and " : (j == k - 1 ? ", and " : ", "));
        append("'");
        append(sig.params[missing[j]]);
        append("'");
    }
    PyErr_Format(PyExc_TypeError, "%s.%s() missing %d required positional argument%s: %s",
                 sig.cls, sig.name, k, k == 1 ? "" : "s", list);
    return false;
}

}  // namespace

std::uint64_t detail::assign_thread_id() noexcept {
    // The number is cached in the thread-local, so each later call on this thread reads it without
    // touching the shared counter.
    thread_id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
    return thread_id;
}

void refuse_foreign_thread(const char* type_path) {
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but sent to another thread", type_path);
}

void report_foreign_drop(const char* type_path) {
    // Keep an exception that may be in flight around the report.
    PyObject *type, *value, *tb;
    // PyErr_Format would replace an exception in flight, and PyErr_WriteUnraisable consumes the
    // new one. Fetching first and restoring last leaves the caller's error exactly as it was.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
                 type_path);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
}

bool to_u32(PyObject* obj, std::uint32_t* out) {
    // Both branches hold a new reference, so one Py_DECREF serves either path; PyNumber_Index may
    // run Python code through __index__.
    PyObject* index = PyLong_Check(obj) ? (Py_INCREF(obj), obj) : PyNumber_Index(obj);
    if (index == nullptr) return false;
    // The value is read as a signed 64-bit number, so 2^63 or more fails here with the
    // interpreter's OverflowError. For example, 4294967296 passes this read but is refused by the
    // range check below, and -1 is refused by that check too.
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is an ordinary value here; it means failure only when an error is set.
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > static_cast<long long>(UINT32_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    *out = static_cast<std::uint32_t>(v);
    return true;
}

bool to_bool(PyObject* obj, bool* out) {
    // True and False are singletons, so identity checks are enough.
    if (obj == Py_True) {
        *out = true;
        return true;
    }
    if (obj == Py_False) {
        *out = false;
        return true;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    // None is excluded before its type's attributes are looked up. __bool__ is taken from the type
    // and called with obj as its first argument.
    if (obj != Py_None && is_numpy_bool_type(type)) {
        PyObject* fn = PyObject_GetAttrString(type, "__bool__");
        if (fn == nullptr) {
            PyErr_Clear();
        } else {
            PyObject* r = PyObject_CallFunctionObjArgs(fn, obj, nullptr);
            Py_DECREF(fn);
            if (r == nullptr) return false;
            // A result that is not exactly True or False falls through to the TypeError below.
            bool ok = r == Py_True || r == Py_False;
            if (ok) *out = r == Py_True;
            Py_DECREF(r);
            if (ok) return true;
        }
    }
    raise_not_instance(obj, "bool");
    return false;
}

void raise_not_instance(PyObject* obj, const char* what) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", what);
        return;
    }
    PyObject* name = type_qualname(obj);
    // When no type name can be produced, the lookup's error stays set instead of the TypeError.
    if (name == nullptr) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, what);
    Py_DECREF(name);
}

namespace {

// Appends a note to an exception: BaseException.add_note where the
// interpreter has it (3.11+), otherwise the same list in `__notes__`.
void append_note(PyObject* exc, PyObject* note) {
    if (PyObject_HasAttrString(exc, "add_note")) {
        PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
        Py_XDECREF(r);
        return;
    }
    PyObject* notes = PyObject_GetAttrString(exc, "__notes__");
    // When no __notes__ exists, an empty list is created and attached; an existing value that is
    // not a list is left untouched.
    if (notes == nullptr) {
        PyErr_Clear();
        notes = PyList_New(0);
        if (notes == nullptr || PyObject_SetAttrString(exc, "__notes__", notes) < 0) {
            Py_XDECREF(notes);
            return;
        }
    }
    if (PyList_Check(notes)) PyList_Append(notes, note);
    Py_DECREF(notes);
}

}  // namespace

void add_arg_note(const char* name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // With no pending exception there is nothing to annotate.
    if (type == nullptr) return;
    // Normalizing makes value an exception instance, on which the note can be added.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr) {
        PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
        if (note != nullptr) append_note(value, note);
        Py_XDECREF(note);
        // Any error from building or appending the note is dropped, so the restored exception is
        // always the original one.
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

PyObject* steal_pair(PyObject* first, PyObject* second) {
    // A null argument means a conversion already failed with its error set, so no tuple is made.
    PyObject* t = first != nullptr && second != nullptr ? PyTuple_New(2) : nullptr;
    if (t == nullptr) {
        Py_XDECREF(first);
        Py_XDECREF(second);
        return nullptr;
    }
    // PyTuple_SetItem takes over each reference, so no release follows on success.
    PyTuple_SetItem(t, 0, first);  // steals
    PyTuple_SetItem(t, 1, second);
    return t;
}

bool parse_fast_general(Args& out, const Signature& sig, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
    // parse_fast comes here on keywords, too few or too many positional arguments; too many is
    // refused before any slot is written.
    if (nargs > sig.count) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out.slot(static_cast<int>(i)) = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            // In the fast form, the values of the keywords follow the positional ones, so the
            // value for keyword j is args[nargs + j].
            if (!fill_keyword(out, sig, PyTuple_GetItem(kwnames, j), args[nargs + j])) {
                return false;
            }
        }
    }
    return check_required(out, sig);
}

bool parse_tuple(Args& out, const Signature& sig, PyObject* args, PyObject* kwargs) {
    // A null tuple is treated as no positional arguments.
    Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
    if (nargs > sig.count) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out.slot(static_cast<int>(i)) = PyTuple_GetItem(args, i);
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        // PyDict_Next yields borrowed references, which stay valid for the call like the tuple
        // items.
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            if (!fill_keyword(out, sig, name, value)) return false;
        }
    }
    return check_required(out, sig);
}

PyObject* alloc_object(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    // A nitems of 0 fits these fixed-size objects; a null result is passed on to the caller.
    return alloc(type, 0);
}

void free_object(PyObject* self) noexcept {
    // The type is read before freeing because self is invalid afterwards, and the instance's
    // reference to its heap type is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

PyObject* make_type(PyType_Spec* spec) { return PyType_FromSpec(spec); }

}  // namespace halvern::py
