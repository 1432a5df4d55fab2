// Packed buffers and key conversion.
#include "buffer.h"

#include <cstring>
#include <new>

#include "binding.h"

namespace halvern::py::buffer {

namespace {

// Reads n / 8 integers out of `bytes`; ValueError when the length is not a
// multiple of 8.
bool bytes_as_u64_vec(std::string_view bytes, const char* name, std::vector<std::uint64_t>* out) noexcept {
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

bool bytes_object_as_u64(PyObject* bytes, const char* name, std::vector<std::uint64_t>* out) noexcept {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
    return bytes_as_u64_vec(std::string_view(data, static_cast<std::size_t>(size)), name, out);
}

}  // namespace

bool packed_u64(PyObject* obj, const char* name, std::vector<std::uint64_t>* out, bool* packed) noexcept {
    out->clear();
    *packed = true;
    if (PyBytes_Check(obj)) return bytes_object_as_u64(obj, name, out);
    if (PyByteArray_Check(obj)) {
        const char* data = PyByteArray_AsString(obj);
        const auto size = static_cast<std::size_t>(PyByteArray_Size(obj));
        return bytes_as_u64_vec(std::string_view(data, size), name, out);
    }
    if (PyMemoryView_Check(obj)) {
        PyObject* bytes = PyObject_CallMethod(obj, "tobytes", nullptr);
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
    *packed = false;
    return true;
}

bool collect_u64(PyObject* obj, const char* name, std::vector<std::uint64_t>* out) noexcept {
    bool packed;
    if (!packed_u64(obj, name, out, &packed)) return false;
    return packed || iterate_u64(obj, out);
}

bool iterate_u64(PyObject* obj, std::vector<std::uint64_t>* out) noexcept {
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
bool str_key(PyObject* obj, KeyBytes* out, bool scan) noexcept {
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

void raise_str_key_nul() noexcept {
    PyErr_SetString(PyExc_ValueError, "NUL bytes are not allowed in HalvernStrMap keys");
}

bool extract_str_key(PyObject* obj, KeyBytes* out) noexcept { return str_key(obj, out, true); }

bool extract_str_key_unscanned(PyObject* obj, KeyBytes* out) noexcept { return str_key(obj, out, false); }

bool extract_bytes_key(PyObject* obj, KeyBytes* out) noexcept {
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
