// Packed buffers and key conversion: Python objects to the plain data the
// engine takes.
//
// A packed u64 buffer is one of:
// - a bytes or bytearray whose n bytes (n a multiple of 8) are n / 8
//   consecutive unsigned 64-bit integers in the machine's byte order,
//   element i from bytes 8i..8i+7; no header, no alignment requirement;
// - a memoryview whose items are bytes (format B, b or c) or native-order
//   8-byte integers (Q, q, and L, l where they are 8 bytes; with no prefix
//   or @, = or the native one), read as those raw bytes whatever its shape:
//   a signed item is taken as its unsigned 64-bit word. A memoryview of any
//   other item format is refused, since its raw bytes are no such integers;
// - a numpy ndarray or an array.array (those exact types, no subclass, and
//   no other type put in their modules' places) exporting a one-dimensional
//   buffer of native-order 8-byte integers, unsigned, or signed without a
//   negative element, whatever its strides: its elements in order, the
//   integers iterating it yields. Any other object, whatever buffer it
//   exports, is no packed buffer: only for these types is iterating known
//   to give the buffer's items.
// It is always copied out of the object: no view of the object's memory is
// kept. Anything else given for bulk integers is iterated element by
// element.
//
// Key bytes are a view of a bytes object (valid while the caller holds it)
// or an owned copy (str as UTF-8, bytearray).
//
// These run inside a method body, after the call sequence has taken the
// borrow; their errors carry no argument note.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"

namespace halvern::py::buffer {

// Reads a packed buffer into its integers, copied straight out of the
// object (a memoryview through its tobytes()); `*packed` is false, and
// nothing read, when `obj` is no packed buffer (the caller then iterates
// it). Returns false with the error set when a memoryview's tobytes() fails
// or returns no bytes, with TypeError for a memoryview of another item
// format, with ValueError when a byte length is not a multiple of 8
// (`name` is the argument named in the messages), or with the error of an
// array's failed export (exported_u64).
bool packed_u64(PyObject* obj, const char* name, std::vector<std::uint64_t>* out, bool* packed);

// The last kind of packed buffer alone: the integers of a numpy ndarray or
// array.array exporting a one-dimensional buffer of 8-byte integers as
// above; `*taken` is false, and nothing read, for any other object, and for
// an array whose export is refused (it is iterated). Any other failure of
// the export is returned with its error. For callers that iterate bytes,
// bytearrays and memoryviews as sequences of their items.
bool exported_u64(PyObject* obj, const char* name, std::vector<std::uint64_t>* out, bool* taken);

// Drops the array types this interpreter's calls kept so as not to read
// their names again (see buffer.cpp): the module's teardown. A later call
// judges its type afresh.
void drop_kept_array_types();

// A packed buffer, or any iterable of integers, as a vector of integers in
// order (duplicates kept).
bool collect_u64(PyObject* obj, const char* name, std::vector<std::uint64_t>* out);

// Every integer an iterable yields, through the iteration protocol, one
// handed to `on_key` before the next item is fetched. `on_key` returns
// false, with the error set, to stop the walk. Errors carry no argument
// note.
template <class OnKey>
bool for_each_u64(PyObject* iterable, OnKey&& on_key) {
    PyObject* it = PyObject_GetIter(iterable);
    if (it == nullptr) return false;
    bool ok = true;
    while (PyObject* item = PyIter_Next(it)) {
        std::uint64_t key;
        ok = to_u64(item, &key);
        Py_DECREF(item);
        if (!ok || !on_key(key)) {
            ok = false;
            break;
        }
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

// Any iterable of integers (bytes too, as its byte values) as a vector of
// integers in order; empty after an error.
bool iterate_u64(PyObject* obj, std::vector<std::uint64_t>* out);

// Key bytes: a view into a bytes object or an owned copy.
class KeyBytes {
  public:
    std::string_view view() const noexcept { return owned_ ? std::string_view(copy_) : view_; }
    // The same bytes as the engine takes them.
    std::span<const std::uint8_t> bytes() const noexcept {
        const std::string_view v = view();
        return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
    }
    void set_view(const char* data, std::size_t size) {
        view_ = std::string_view(data, size);
        owned_ = false;
    }
    void set_copy(const char* data, std::size_t size) {
        copy_.assign(data, size);
        owned_ = true;
    }

  private:
    std::string_view view_;
    std::string copy_;
    bool owned_ = false;
};

// A key of the string map: str (UTF-8), bytes or bytearray without a 0x00
// byte.
bool extract_str_key(PyObject* obj, KeyBytes* out);
// The same conversion with its bytes not scanned for 0x00: for lookups,
// whose search finds a 0x00 byte as it reads the key and then raises
// raise_str_key_nul, the error extract_str_key gives.
bool extract_str_key_unscanned(PyObject* obj, KeyBytes* out);
void raise_str_key_nul();

// A key of the byte-key maps (or a blob payload): str (UTF-8), bytes or
// bytearray; any byte allowed.
bool extract_bytes_key(PyObject* obj, KeyBytes* out);

}  // namespace halvern::py::buffer
