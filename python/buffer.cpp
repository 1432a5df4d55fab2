// Packed buffers and key conversion.
#include "buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "binding.h"

namespace halvern::py::buffer {

namespace {

// Reads n / 8 integers out of `bytes`; ValueError when the length is not a
// multiple of 8.
bool bytes_as_u64_vec(std::string_view bytes, const char* name, std::vector<std::uint64_t>* out) {
    if (bytes.size() % 8 != 0) {
        PyErr_Format(PyExc_ValueError,
                     "insert_many: %s byte buffer length (%zu) is not a multiple of 8; a packed "
                     "u64 buffer must contain whole 8-byte elements",
                     name, bytes.size());
        return false;
    }
    out->clear();
    if (bytes.empty()) return true;
    if (!no_bad_alloc([&] { out->resize(bytes.size() / 8); })) return false;
    std::memcpy(out->data(), bytes.data(), bytes.size());
    return true;
}

bool bytes_object_as_u64(PyObject* bytes, const char* name, std::vector<std::uint64_t>* out) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
    return bytes_as_u64_vec(std::string_view(data, static_cast<std::size_t>(size)), name, out);
}

// A memoryview's items, as far as reading them as packed integers goes.
enum class Items { Bytes, Unsigned64, Signed64, Other };

// The byte-order prefix that means the machine's own order.
constexpr char kNativeOrder = std::endian::native == std::endian::little ? '<' : '>';

// Classifies a buffer format string (struct syntax) with the item size the
// view reports: one byte item in any byte order, or one 8-byte integer item
// in native order (native or standard size; the item size settles which).
Items classify(std::string_view format, long itemsize) noexcept {
    char order = '@';
    if (!format.empty() && std::string_view("@=<>!").find(format.front()) != std::string_view::npos) {
        order = format.front();
        format.remove_prefix(1);
    }
    if (format.size() != 1) return Items::Other;
    const char code = format.front();
    if (itemsize == 1 && (code == 'B' || code == 'b' || code == 'c')) return Items::Bytes;
    const bool native = order == '@' || order == '=' || order == kNativeOrder;
    if (itemsize != 8 || !native) return Items::Other;
    if (code == 'Q' || code == 'L') return Items::Unsigned64;
    if (code == 'q' || code == 'l') return Items::Signed64;
    return Items::Other;
}

// An integer attribute of a memoryview (its own getters: a memoryview
// cannot be subclassed).
bool view_long(PyObject* view, const char* attr, long* out) {
    PyObject* value = PyObject_GetAttrString(view, attr);
    if (value == nullptr) return false;
    *out = PyLong_AsLong(value);
    Py_DECREF(value);
    return !(*out == -1 && PyErr_Occurred());
}

// A memoryview's item kind and its format string (a new reference).
bool view_items(PyObject* view, Items* items, PyObject** format) {
    *format = nullptr;
    long itemsize;
    if (!view_long(view, "itemsize", &itemsize)) return false;
    *format = PyObject_GetAttrString(view, "format");
    if (*format == nullptr) return false;
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(*format, &size);
    if (text == nullptr) {
        Py_CLEAR(*format);
        return false;
    }
    *items = classify(std::string_view(text, static_cast<std::size_t>(size)), itemsize);
    return true;
}

// A memoryview's bytes in C order, through its tobytes(), as packed words.
bool view_as_u64(PyObject* view, const char* name, std::vector<std::uint64_t>* out) {
    PyObject* bytes = PyObject_CallMethod(view, "tobytes", nullptr);
    if (bytes == nullptr) return false;
    bool ok;
    if (PyBytes_Check(bytes)) {
        ok = bytes_object_as_u64(bytes, name, out);
    } else {
        raise_not_instance(bytes, "bytes");
        ok = false;
    }
    Py_DECREF(bytes);
    return ok;
}

// PyMemoryView_FromMemory's flag for a writable view (PyBUF_WRITE, part of
// the stable ABI, which the limited-API headers of 3.10 do not define).
constexpr int kWritable = 0x200;

// The n elements of a one-dimensional view of native 8-byte integers, in
// one copy: the view is assigned, strides followed, to a writable
// memoryview of the vector's memory cast to the same format. A format with
// a byte-order prefix, which memoryview does not cast to, goes through the
// view's tobytes().
bool copy_words(PyObject* view, PyObject* format, const char* name, std::vector<std::uint64_t>* out) {
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(format, &size);
    if (text == nullptr) return false;
    if (size > 0 && std::string_view("=<>!").find(text[0]) != std::string_view::npos) {
        return view_as_u64(view, name, out);
    }
    const Py_ssize_t n = PyObject_Size(view);
    if (n < 0) return false;
    if (!no_bad_alloc([&] { out->resize(static_cast<std::size_t>(n)); })) return false;
    if (n == 0) return true;
    PyObject* raw = PyMemoryView_FromMemory(reinterpret_cast<char*>(out->data()), n * 8, kWritable);
    if (raw == nullptr) return false;
    PyObject* typed = PyObject_CallMethod(raw, "cast", "O", format);
    Py_DECREF(raw);
    if (typed == nullptr) return false;
    PyObject* whole = PySlice_New(nullptr, nullptr, nullptr);
    const bool ok = whole != nullptr && PyObject_SetItem(typed, whole, view) == 0;
    Py_XDECREF(whole);
    Py_DECREF(typed);
    return ok;
}

// A memoryview given as a packed buffer: refused unless its items are bytes
// or 8-byte integers, then read as its raw bytes.
bool memoryview_as_u64(PyObject* view, const char* name, std::vector<std::uint64_t>* out) {
    Items items;
    PyObject* format;
    if (!view_items(view, &items, &format)) return false;
    if (items == Items::Other) {
        PyErr_Format(PyExc_TypeError,
                     "insert_many: %s is a memoryview of item format %R; a packed u64 buffer holds "
                     "bytes or native-order 8-byte integers (.cast(\"B\") reads its raw bytes)",
                     name, format);
        Py_DECREF(format);
        return false;
    }
    Py_DECREF(format);
    return view_as_u64(view, name, out);
}

// ---------------------------------------------------------------------------
// Exporters whose buffer holds what iterating them gives
//
// Any object may export a buffer, and nothing ties that buffer to the
// object's items: a masked array exports the values it masks, a subclass or
// a class of its own may iterate as it likes and export something else, and
// an exporter need not be iterable at all. So an exported buffer is read only
// for the types whose iteration is known to walk their one-dimensional
// buffer item by item: numpy's ndarray and array.array, by the exact type
// (no subclass: it may override __iter__ or __getitem__). A type qualifies
// when it is all of:
// - the type object of that name in the module already imported (the module
//   is not imported here: without it there are no arrays of its type);
// - defined in C, so that a class statement put in the module's place is not
//   taken for it;
// - named so itself ("numpy.ndarray", "array.array"), so that another C type
//   put in the module's place (a PickleBuffer, a range) is not taken for it.
//   Its name is read only from a type of the plain metatype (its __module__
//   and __qualname__ are answered by the metatype's own getters, no Python
//   code runs) that is immutable: a static type's names come from its fixed
//   tp_name; an immutable heap type's __qualname__ is fixed at creation, and
//   so is its __module__ but for one way around: it is the "__module__" entry
//   of the type's dict, which Python code can reach, change and delete
//   through gc.get_referents(). The limited API of 3.10 has no call for a
//   type's name (PyType_GetName and PyType_GetQualName come with 3.11, and
//   none gives the module before 3.13), so the attributes are read; a type
//   whose name cannot be read is named nothing.
//
// Of all this, two things can change once a type has passed: whether it is
// still the module's attribute, and a heap type's __module__. The rest is
// the type's own and fixed from its creation: its metatype (a type's
// __class__ cannot be reassigned away from the static metatype), whether it
// is a heap type and immutable, the module it was made for, its qualified
// name, and with them whether iterating it walks its buffer (no slot can be
// set on an immutable type; an entry put in its dict the way above changes
// no slot). So the last type of each kind that passed is kept, a strong
// reference, so that no other type can take its address while it is kept,
// and for it a call reads again only those two. A type that fails is not
// kept: it is judged afresh on every call.
//
// The kept types are the process's, as the class objects are, but each one
// belongs to the interpreter whose call kept it: another interpreter's
// calls still find it (a type's verdict is the same in any interpreter) but
// do not replace it, and the module's teardown in that interpreter drops
// it.

// A name looked up on every call, made on its first use and kept for the
// life of the process, as the class objects are. A plain string, not an
// interned one: the interpreter may free its interned strings when it
// finalizes, whatever references others hold to them (they are immortal
// from 3.12 on), while a plain string lives as long as it is referenced.
class LookupName {
  public:
    constexpr explicit LookupName(const char* text) : text_(text) {}
    const char* text() const noexcept { return text_; }
    // The string, or nullptr with the error set.
    PyObject* object() {
        if (object_ == nullptr) object_ = PyUnicode_FromString(text_);
        return object_;
    }

  private:
    const char* text_;
    PyObject* object_ = nullptr;
};

constinit LookupName numpy_name("numpy");
constinit LookupName ndarray_name("ndarray");
constinit LookupName array_name("array");
constinit LookupName module_attr("__module__");
constinit LookupName qualname_attr("__qualname__");

// The last type of one kind that passed, and the interpreter whose call kept
// it.
class KeptType {
  public:
    bool is(PyTypeObject* type) const noexcept { return type_ == reinterpret_cast<PyObject*>(type); }

    // Keeps `type` in place of the type kept, unless another interpreter's
    // type is kept.
    void keep(PyTypeObject* type) {
        const std::int64_t here = this_interpreter();
        if (type_ != nullptr && interpreter_ != here) return;
        PyObject* const dropped = type_;
        Py_INCREF(type);
        type_ = reinterpret_cast<PyObject*>(type);
        interpreter_ = here;
        // Last: dropping a type can run Python code, which may call here.
        Py_XDECREF(dropped);
    }

    // Drops the type kept, when this interpreter's call kept it.
    void drop_in_this_interpreter() {
        if (type_ == nullptr || interpreter_ != this_interpreter()) return;
        PyObject* const dropped = type_;
        type_ = nullptr;
        Py_DECREF(dropped);
    }

  private:
    // The current interpreter's id: unlike its address, never given to
    // another interpreter of the process.
    static std::int64_t this_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

    PyObject* type_ = nullptr;
    std::int64_t interpreter_ = 0;
};

// A type whose iteration walks its exported buffer: the module it is
// imported from and its name there, which are also its own __module__ and
// __qualname__, and the last type that passed as it.
struct ArrayKind {
    LookupName& module;
    LookupName& qualname;
    KeptType passed;
};

constinit ArrayKind ndarray_kind{numpy_name, ndarray_name, {}};
constinit ArrayKind array_kind{array_name, array_name, {}};

// `*item` is the value of `key` in the dict, borrowed, or nullptr when it has
// none; false with the error set when the lookup failed.
bool dict_item(PyObject* dict, LookupName& key, PyObject** item) {
    PyObject* k = key.object();
    if (k == nullptr) return false;
    *item = PyDict_GetItemWithError(dict, k);
    return *item != nullptr || PyErr_Occurred() == nullptr;
}

// Whether `type` is `array`'s attribute in the module imported under its
// module's name, both read from their dicts: no import, no __getattr__.
bool is_imported_type(PyTypeObject* type, const ArrayKind& array, bool* is) {
    *is = false;
    PyObject* mod;
    if (!dict_item(PyImport_GetModuleDict(), array.module, &mod)) return false;
    if (mod == nullptr || !PyModule_Check(mod)) return true;
    Py_INCREF(mod);  // held while its dict is searched
    PyObject* found;
    const bool ok = dict_item(PyModule_GetDict(mod), array.qualname, &found);
    *is = ok && found == reinterpret_cast<PyObject*>(type);
    Py_DECREF(mod);
    return ok;
}

// Whether a type was made in C: a static type, or a heap type created for an
// extension module. A class statement makes a heap type of no module.
bool defined_in_c(PyTypeObject* type) {
    if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) == 0) return true;
    if (PyType_GetModule(type) != nullptr) return true;
    PyErr_Clear();  // its TypeError for a type of no module
    return false;
}

// Whether the type attribute `attr` is the string `expected`. An attribute
// that cannot be read (a heap type's "__module__" deleted from its dict)
// names nothing: its error is dropped.
bool attr_is(PyTypeObject* type, LookupName& attr, const char* expected, bool* is) {
    *is = false;
    PyObject* name = attr.object();
    if (name == nullptr) return false;
    PyObject* value = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name);
    if (value == nullptr) {
        PyErr_Clear();
        return true;
    }
    *is = PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, expected) == 0;
    Py_DECREF(value);
    return true;
}

// Whether `type` names itself `array`, read where it can be trusted (see
// above); false with the error set when reading it failed.
bool named_as(PyTypeObject* type, const ArrayKind& array, bool* is) {
    *is = false;
    if (Py_TYPE(reinterpret_cast<PyObject*>(type)) != &PyType_Type ||
        (PyType_GetFlags(type) & Py_TPFLAGS_IMMUTABLETYPE) == 0) {
        return true;
    }
    if (!attr_is(type, qualname_attr, array.qualname.text(), is)) return false;
    return !*is || attr_is(type, module_attr, array.module.text(), is);
}

// Whether `type`, named as `array` when it passed, still is: of its names
// only a heap type's __module__ can have changed since (see above).
bool still_named_as(PyTypeObject* type, const ArrayKind& array, bool* is) {
    *is = true;
    if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) == 0) return true;
    return attr_is(type, module_attr, array.module.text(), is);
}

// Whether `type` is the array type `array`, as the rules above tell it; a
// type that passes in full is kept as the kind's.
bool is_array_type(PyTypeObject* type, ArrayKind& array, bool* is) {
    if (!is_imported_type(type, array, is)) return false;
    if (!*is) return true;
    if (array.passed.is(type)) return still_named_as(type, array, is);
    *is = defined_in_c(type);
    if (*is && !named_as(type, array, is)) return false;
    if (*is) array.passed.keep(type);
    return true;
}

// Whether `obj` is an exact numpy ndarray or array.array: iterating it gives
// the items of the buffer it exports.
bool items_are_exported_words(PyObject* obj, bool* vouched) {
    *vouched = false;
    // The usual bulk inputs answer without a lookup.
    if (PyBytes_Check(obj) || PyByteArray_Check(obj) || PyMemoryView_Check(obj) || PyList_CheckExact(obj) ||
        PyTuple_CheckExact(obj)) {
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (!is_array_type(type, ndarray_kind, vouched)) return false;
    return *vouched || is_array_type(type, array_kind, vouched);
}

// A failed export that is the exporter's refusal of its items (numpy's
// ValueError or BufferError for a dtype a buffer format cannot describe, a
// TypeError for an object that exports no buffer at all), as against an
// error of its own, such as running out of memory.
bool export_refused() {
    PyObject* error = PyErr_Occurred();
    return error == PyExc_ValueError || error == PyExc_BufferError || error == PyExc_TypeError;
}

}  // namespace

bool packed_u64(PyObject* obj, const char* name, std::vector<std::uint64_t>* out, bool* packed) {
    out->clear();
    *packed = true;
    if (PyBytes_Check(obj)) return bytes_object_as_u64(obj, name, out);
    if (PyByteArray_Check(obj)) {
        const char* data = PyByteArray_AsString(obj);
        const auto size = static_cast<std::size_t>(PyByteArray_Size(obj));
        return bytes_as_u64_vec(std::string_view(data, size), name, out);
    }
    if (PyMemoryView_Check(obj)) return memoryview_as_u64(obj, name, out);
    return exported_u64(obj, name, out, packed);
}

bool exported_u64(PyObject* obj, const char* name, std::vector<std::uint64_t>* out, bool* taken) {
    out->clear();
    *taken = false;
    bool vouched;
    if (!items_are_exported_words(obj, &vouched)) return false;
    if (!vouched) return true;
    PyObject* view = PyMemoryView_FromObject(obj);
    if (view == nullptr) {
        // numpy refuses to export the arrays whose items a buffer format
        // cannot describe (datetimes, for one), and an object that exports
        // nothing is refused with TypeError: they are iterated. Any other
        // failure is the caller's.
        if (!export_refused()) return false;
        PyErr_Clear();
        return true;
    }
    Items items = Items::Other;
    PyObject* format = nullptr;
    long ndim = 0;
    bool ok = view_items(view, &items, &format) && view_long(view, "ndim", &ndim);
    if (ok && ndim == 1 && (items == Items::Unsigned64 || items == Items::Signed64)) {
        ok = copy_words(view, format, name, out);
        *taken = ok;
        if (ok && items == Items::Signed64 &&
            std::any_of(out->begin(), out->end(), [](std::uint64_t v) { return v >> 63 != 0; })) {
            // A negative element: iterating gives its error, after the
            // elements before it.
            out->clear();
            *taken = false;
        }
    }
    if (!ok) out->clear();
    Py_XDECREF(format);
    Py_DECREF(view);
    return ok;
}

void drop_kept_array_types() {
    ndarray_kind.passed.drop_in_this_interpreter();
    array_kind.passed.drop_in_this_interpreter();
}

bool collect_u64(PyObject* obj, const char* name, std::vector<std::uint64_t>* out) {
    bool packed;
    if (!packed_u64(obj, name, out, &packed)) return false;
    return packed || iterate_u64(obj, out);
}

bool iterate_u64(PyObject* obj, std::vector<std::uint64_t>* out) {
    out->clear();
    const bool ok =
        for_each_u64(obj, [out](std::uint64_t v) { return no_bad_alloc([&] { out->push_back(v); }); });
    if (!ok) {
        out->clear();
        out->shrink_to_fit();
    }
    return ok;
}

namespace {

// The key's bytes, viewed (bytes) or copied (str, bytearray); `scan`:
// refused when they hold a 0x00 byte.
bool str_key(PyObject* obj, KeyBytes* out, bool scan) {
    const char* data;
    Py_ssize_t size;
    bool view = false;
    if (PyUnicode_Check(obj)) {
        data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (data == nullptr) return false;
    } else if (PyBytes_Check(obj)) {
        char* raw;
        if (PyBytes_AsStringAndSize(obj, &raw, &size) < 0) return false;
        data = raw;
        view = true;
    } else if (PyByteArray_Check(obj)) {
        data = PyByteArray_AsString(obj);
        size = PyByteArray_Size(obj);
    } else {
        PyErr_SetString(PyExc_TypeError, "Expected str, bytes, or bytearray for key");
        return false;
    }
    if (scan && size > 0 && std::memchr(data, 0, static_cast<std::size_t>(size)) != nullptr) {
        raise_str_key_nul();
        return false;
    }
    if (view) {
        out->set_view(data, static_cast<std::size_t>(size));
        return true;
    }
    return no_bad_alloc([&] { out->set_copy(data, static_cast<std::size_t>(size)); });
}

}  // namespace

void raise_str_key_nul() {
    PyErr_SetString(PyExc_ValueError, "NUL bytes are not allowed in HalvernStrMap keys");
}

bool extract_str_key(PyObject* obj, KeyBytes* out) { return str_key(obj, out, true); }

bool extract_str_key_unscanned(PyObject* obj, KeyBytes* out) { return str_key(obj, out, false); }

bool extract_bytes_key(PyObject* obj, KeyBytes* out) {
    Py_ssize_t size;
    if (PyUnicode_Check(obj)) {
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (data == nullptr) return false;
        return no_bad_alloc([&] { out->set_copy(data, static_cast<std::size_t>(size)); });
    }
    if (PyBytes_Check(obj)) {
        char* data;
        if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
        out->set_view(data, static_cast<std::size_t>(size));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        const char* data = PyByteArray_AsString(obj);
        size = PyByteArray_Size(obj);
        return no_bad_alloc([&] { out->set_copy(data, static_cast<std::size_t>(size)); });
    }
    PyErr_SetString(PyExc_TypeError, "Expected bytes, bytearray, or str for key");
    return false;
}

}  // namespace halvern::py::buffer
