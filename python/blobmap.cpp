// HalvernBlobMap: the Python class of the blob map, u64 keys to byte
// payloads with a 24-bit hot_meta for payloads kept in the arena, saved to
// and loaded from image files.
//
// Each object owns one engine blob map by value. Mutating methods take the
// borrow exclusively, the others share it; a predicate or callback of
// scan_filtered may read the same map but not change it. Payload views are
// copied into new bytes objects before any Python code runs.
//
// Saving and loading keep the interpreter lock except while the image code
// waits (for a lock on the file, for a stream to deliver, for a pipe to be
// read): then other threads run, and the signal handlers run between
// stretches of the wait.
// None of them can reach the map a save reads: the object serves its owner
// thread alone, and that thread is in the save, whose shared borrow keeps a
// signal handler from changing the map. A load builds a new map that no
// one else sees before it returns.
#include <Python.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binding.h"
#include "buffer.h"
#include "classes.h"
#include "image_file.h"

namespace halvern::py {
namespace {

using blobmap::ArenaErrorKind;
using blobmap::PayloadView;

constexpr std::uint64_t kDefaultChunkSize = 2097152;
constexpr std::uint64_t kDefaultMaxCapacity = std::uint64_t{1} << 30;
constexpr std::uint64_t kLoadMaxCapacity = std::uint64_t{1} << 30;

struct BlobMapObject {
    static constexpr const char* kTypePath = "_halvern::blobmap::HalvernBlobMap";

    PyObject_HEAD
    blobmap::HalvernBlobMap map;
    BorrowCounter borrow;
    std::uint64_t owner;
};

PyObject* blob_type_object();

void raise_missing(std::uint64_t key) {
    PyErr_Format(PyExc_KeyError, "Key %llu not found in HalvernBlobMap", static_cast<unsigned long long>(key));
}

// `exc` with the message `prefix` + `text` as its only argument.
void raise_with_prefix(PyObject* exc, const char* prefix, const std::string& text) {
    PyObject* message = PyUnicode_FromFormat("%s%s", prefix, text.c_str());
    if (message == nullptr) return;
    PyErr_SetObject(exc, message);
    Py_DECREF(message);
}

std::string_view text_of(blobmap::Bytes payload) noexcept {
    return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
}

blobmap::Bytes payload_of(std::string_view data) noexcept {
    return blobmap::Bytes(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// A path argument: a str (or subclass) as its UTF-8 text, nothing else.
bool path_arg(const Args& a, int i, std::string_view* out) {
    PyObject* obj = a.get(i);
    if (!PyUnicode_Check(obj)) {
        raise_not_instance(obj, "str");
        add_arg_note(a.name(i));
        return false;
    }
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) {
        add_arg_note(a.name(i));
        return false;
    }
    *out = std::string_view(text, static_cast<std::size_t>(size));
    return true;
}

// Moves an engine map into a new object of the class.
PyObject* wrap(PyTypeObject* type, blobmap::HalvernBlobMap&& m) {
    PyObject* obj = alloc_object(type);
    if (obj == nullptr) return nullptr;  // `m` releases itself
    auto* self = reinterpret_cast<BlobMapObject*>(obj);
    new (&self->map) blobmap::HalvernBlobMap(std::move(m));
    init_header(self);
    return obj;
}

// ---------------------------------------------------------------------------
// Construction and deallocation

constexpr Signature kNew{"HalvernBlobMap", "__new__", {"chunk_size", "max_capacity"}, 2, 0};

PyObject* blob_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kNew);
    if (!parse_tuple(a, kNew, args, kwargs)) return nullptr;
    bool has_chunk, has_cap;
    std::uint64_t chunk = 0, cap = 0;
    if (!a.opt_u64(0, &has_chunk, &chunk) || !a.opt_u64(1, &has_cap, &cap)) return nullptr;
    if (has_chunk) {
        chunk = chunk < blobmap::CHUNK_SIZE_MIN ? blobmap::CHUNK_SIZE_MIN : chunk;
        chunk = blobmap::round_up16(chunk > blobmap::CHUNK_SIZE_MAX ? blobmap::CHUNK_SIZE_MAX : chunk);
    } else {
        chunk = kDefaultChunkSize;
    }
    if (has_cap) {
        cap = cap < chunk ? chunk : cap > blobmap::MAX_CAPACITY_LIMIT ? blobmap::MAX_CAPACITY_LIMIT : cap;
    } else {
        cap = kDefaultMaxCapacity;
    }
    return wrap(type, blobmap::HalvernBlobMap(chunk, cap));
}

void blob_dealloc(PyObject* self) {
    dealloc_unsendable<BlobMapObject>(self, [](BlobMapObject* o) { o->map.~HalvernBlobMap(); });
}

// ---------------------------------------------------------------------------
// Insertion

constexpr Signature kInsert{"HalvernBlobMap", "insert", {"key", "data", "hot_meta"}, 3, 2};
constexpr Signature kInsertStatus{"HalvernBlobMap", "insert_status", {"key", "data", "hot_meta"}, 3, 2};

// Converts key, then hot_meta, then data, and stores them. False with the
// error set when a conversion fails; otherwise the engine's outcome.
bool convert_and_insert(BlobMapObject* self, const Args& a, blobmap::Status* outcome) {
    std::uint64_t key;
    std::uint32_t hot_meta = 0;
    if (!a.u64(0, &key)) return false;
    if (a.get(2) != nullptr && !a.u32(2, &hot_meta)) return false;
    buffer::KeyBytes data;
    if (!buffer::extract_bytes_key(a.get(1), &data)) return false;
    *outcome = self->map.insert(key, payload_of(data.view()), hot_meta);
    return true;
}

PyObject* insert_body(BlobMapObject* self, const Args& a) {
    blobmap::Status outcome;
    if (!convert_and_insert(self, a, &outcome)) return nullptr;
    if (outcome) {
        raise_with_prefix(PyExc_RuntimeError, "Blob allocation error: ", outcome->text());
        return nullptr;
    }
    return none();
}

const char* status_word(const blobmap::Status& outcome) noexcept {
    if (!outcome) return "ok";
    switch (outcome->kind) {
        case ArenaErrorKind::AllocationFailed:
            return "allocation_failed";
        case ArenaErrorKind::CapRefused:
            return "cap_refused";
        case ArenaErrorKind::ArenaFull:
            return "arena_full";
        case ArenaErrorKind::MetaOverflow:
            return "meta_overflow";
        default:
            return "error";
    }
}

PyObject* insert_status_body(BlobMapObject* self, const Args& a) {
    blobmap::Status outcome;
    if (!convert_and_insert(self, a, &outcome)) return nullptr;
    return PyUnicode_FromString(status_word(outcome));
}

// ---------------------------------------------------------------------------
// Reading and removal

constexpr Signature kGet{"HalvernBlobMap", "get", {"key"}, 1, 1};
constexpr Signature kGetBytes{"HalvernBlobMap", "get_bytes", {"key"}, 1, 1};
constexpr Signature kRemove{"HalvernBlobMap", "remove", {"key"}, 1, 1};
constexpr Signature kContains{"HalvernBlobMap", "contains", {"key"}, 1, 1};
constexpr Signature kContainsKey{"HalvernBlobMap", "contains_key", {"key"}, 1, 1};
constexpr Signature kSetReclaim{"HalvernBlobMap", "set_reclaim_at_cap", {"on"}, 1, 1};

PyObject* get_body(BlobMapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    const PayloadView view = self->map.get(key);
    if (!view.present()) return none();
    return to_py_bytes_pair(text_of(view.bytes()), view.hot_meta());
}

PyObject* get_bytes_body(BlobMapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    const PayloadView view = self->map.get(key);
    return view.present() ? to_py_bytes(text_of(view.bytes())) : none();
}

PyObject* remove_body(BlobMapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return to_py_bool(self->map.remove(key));
}

PyObject* contains_body(BlobMapObject* self, const Args& a) {
    std::uint64_t key;
    if (!a.u64(0, &key)) return nullptr;
    return to_py_bool(self->map.contains_key(key));
}

PyObject* len_body(BlobMapObject* self) { return to_py(self->map.len()); }
PyObject* is_empty_body(BlobMapObject* self) { return to_py_bool(self->map.len() == 0); }
PyObject* mem_used_body(BlobMapObject* self) { return to_py(self->map.mem_used()); }
PyObject* reclaim_body(BlobMapObject* self) { return to_py_bool(self->map.reclaim_at_cap()); }

PyObject* clear_body(BlobMapObject* self) {
    self->map.clear();
    return none();
}

PyObject* set_reclaim_body(BlobMapObject* self, const Args& a) {
    bool on;
    if (!a.flag(0, &on)) return nullptr;
    self->map.set_reclaim_at_cap(on);
    return none();
}

// ---------------------------------------------------------------------------
// Arena figures and compaction

PyObject* compact_body(BlobMapObject* self) {
    blobmap::Result<blobmap::CompactionResult> r = self->map.compact();
    if (!r.ok()) {
        raise_with_prefix(PyExc_RuntimeError, "Compaction error: ", r.error().text());
        return nullptr;
    }
    const blobmap::CompactionResult& c = r.value();
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(c.live_before),
                         static_cast<unsigned long long>(c.live_after),
                         static_cast<unsigned long long>(c.allocated_before),
                         static_cast<unsigned long long>(c.allocated_after));
}

// Sets dict[name] = value and drops the reference to value.
bool set_item(PyObject* dict, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    const int rc = PyDict_SetItemString(dict, name, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* arena_stats_body(BlobMapObject* self) {
    const blobmap::BlobArena& arena = self->map.arena();
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (!set_item(dict, "live_bytes", to_py(arena.live_bytes())) ||
        !set_item(dict, "allocated_bytes", to_py(arena.allocated_bytes())) ||
        !set_item(dict, "max_capacity", to_py(arena.max_capacity())) ||
        !set_item(dict, "chunk_size", to_py(arena.chunk_size())) ||
        !set_item(dict, "reclaim_at_cap", to_py_bool(self->map.reclaim_at_cap()))) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// ---------------------------------------------------------------------------
// Filtered scan

constexpr Signature kScan{"HalvernBlobMap", "scan_filtered", {"start_key", "end_key", "predicate", "callback"}, 4, 2};

// The Python side of a scan: the predicate and callback, the triples
// collected when there is no callback, and whether an exception raised by
// Python code is pending (it stays set in the interpreter while the engine
// walks on without calling anything).
//
// The triples are released by result(), never by a destructor: a thread
// ended at interpreter exit inside the predicate unwinds through the scan
// without the interpreter lock, and leaves them behind.
class Scan {
  public:
    Scan(PyObject* predicate, PyObject* callback) noexcept : predicate_(predicate), callback_(callback) {}
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    bool admit(std::uint64_t key, std::uint32_t meta) {
        if (pending_) return false;
        if (predicate_ == nullptr) return true;
        PyObject* r = PyObject_CallFunction(predicate_, "KI", static_cast<unsigned long long>(key),
                                            static_cast<unsigned int>(meta));
        const int truth = r == nullptr ? -1 : PyObject_IsTrue(r);
        Py_XDECREF(r);
        if (truth < 0) {
            pending_ = true;
            return true;  // counts as admitted; the visit step ends the scan
        }
        return truth != 0;
    }

    bool visit(std::uint64_t key, blobmap::Bytes payload, std::uint32_t meta) {
        if (pending_) return false;
        PyObject* bytes = to_py_bytes(text_of(payload));
        PyObject* r = nullptr;
        if (bytes != nullptr) {
            const auto k = static_cast<unsigned long long>(key);
            const auto m = static_cast<unsigned int>(meta);
            r = callback_ == nullptr ? Py_BuildValue("(KOI)", k, bytes, m)
                                     : PyObject_CallFunction(callback_, "KOI", k, bytes, m);
            Py_DECREF(bytes);
        }
        if (r == nullptr) {
            pending_ = true;
            return false;
        }
        if (callback_ == nullptr) {
            if (!no_bad_alloc([&] { collected_.push_back(r); })) {
                Py_DECREF(r);
                pending_ = true;
                return false;
            }
            return true;
        }
        const int truth = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (truth < 0) pending_ = true;
        return truth > 0;
    }

    // The list of collected triples, or null when an exception is pending;
    // the scan holds none of them afterwards.
    PyObject* result() {
        PyObject* list = pending_ ? nullptr : PyList_New(static_cast<Py_ssize_t>(collected_.size()));
        if (list == nullptr) {
            for (PyObject* t : collected_) Py_DECREF(t);
        } else {
            for (std::size_t i = 0; i < collected_.size(); ++i) {
                PyList_SetItem(list, static_cast<Py_ssize_t>(i), collected_[i]);  // steals
            }
        }
        collected_.clear();
        return list;
    }

  private:
    PyObject* predicate_;
    PyObject* callback_;
    std::vector<PyObject*> collected_;
    bool pending_ = false;
};

PyObject* scan_body(BlobMapObject* self, const Args& a) {
    std::uint64_t start, end;
    if (!a.u64(0, &start) || !a.u64(1, &end)) return nullptr;
    Scan scan(a.given(2) ? a.get(2) : nullptr, a.given(3) ? a.get(3) : nullptr);
    self->map.scan_filtered(
        start, end, [&](std::uint64_t key, std::uint32_t meta) { return scan.admit(key, meta); },
        [&](std::uint64_t key, blobmap::Bytes payload, std::uint32_t meta) {
            return scan.visit(key, payload, meta);
        });
    return scan.result();
}

// ---------------------------------------------------------------------------
// Image files

constexpr Signature kSave{"HalvernBlobMap", "save_to_file", {"path"}, 1, 1};
constexpr Signature kLoad{"HalvernBlobMap", "load_from_file", {"path"}, 1, 1};

// The waits of the image code: each stretch runs without the interpreter
// lock, and a wait ends when a signal handler raises after one
// (KeyboardInterrupt at Ctrl-C), its exception then pending.
class InterpreterWaits final : public blobmap::Waits {
  public:
    bool pass(void (*stretch)(void*), void* context) const override {
        allow_threads([&] { stretch(context); });
        return PyErr_CheckSignals() == 0;
    }
};

// Raises the file failure of a save or load with its prefix, unless it is
// a wait a signal handler ended, whose exception is pending.
void raise_file_failure(const char* prefix, const blobmap::IoError& e) {
    if (e.code == blobmap::WAIT_STOPPED && PyErr_Occurred()) return;
    raise_with_prefix(PyExc_OSError, prefix, e.message);
}

PyObject* save_body(BlobMapObject* self, const Args& a) {
    std::string_view path;
    if (!path_arg(a, 0, &path)) return nullptr;
    const InterpreterWaits waits;
    std::variant<std::uint64_t, blobmap::IoError> r = blobmap::save_image_file(self->map, path, waits);
    if (const blobmap::IoError* e = std::get_if<blobmap::IoError>(&r)) {
        raise_file_failure("Failed to save file: ", *e);
        return nullptr;
    }
    return to_py(std::get<std::uint64_t>(r));
}

// A static method: no receiver, no owner check, no borrow.
PyObject* load_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kLoad);
    if (!parse_fast(a, kLoad, args, nargs, kwnames)) return nullptr;
    std::string_view path;
    if (!path_arg(a, 0, &path)) return nullptr;
    // A file that cannot be read is refused with the CorruptedHeader text.
    const InterpreterWaits waits;
    blobmap::FileLoad load = blobmap::load_image_file(path, kLoadMaxCapacity, waits);
    if (const blobmap::IoError* e = std::get_if<blobmap::IoError>(&load)) {
        raise_file_failure("Failed to load file: ", *e);
        return nullptr;
    }
    blobmap::Result<blobmap::HalvernBlobMap>& loaded = std::get<0>(load);
    if (!loaded.ok()) {
        raise_with_prefix(PyExc_OSError, "Failed to load file: ", loaded.error().text());
        return nullptr;
    }
    return wrap(reinterpret_cast<PyTypeObject*>(blob_type_object()), std::move(loaded.value()));
}

// ---------------------------------------------------------------------------
// Type slots and the property

Py_ssize_t blob_len(PyObject* self) {
    Enter<BlobMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    return to_length(o->map.len());
}

int blob_bool(PyObject* self) {
    Enter<BlobMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    return o->map.len() != 0;
}

int blob_contains(PyObject* self, PyObject* operand) {
    Enter<BlobMapObject> o(self, Borrow::Shared);
    if (!o) return -1;
    std::uint64_t key;
    if (!key_operand(operand, &key)) return -1;
    return o->map.contains_key(key);
}

PyObject* blob_subscript(PyObject* self, PyObject* operand) {
    Enter<BlobMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    std::uint64_t key;
    if (!key_operand(operand, &key)) return nullptr;
    const PayloadView view = o->map.get(key);
    if (view.present()) return to_py_bytes(text_of(view.bytes()));
    raise_missing(key);
    return nullptr;
}

// m[key] = data (hot_meta 0), or del m[key] when `data` is null.
int blob_ass_subscript(PyObject* self, PyObject* operand, PyObject* data) {
    Enter<BlobMapObject> o(self, Borrow::Exclusive);
    if (!o) return -1;
    std::uint64_t key;
    if (!key_operand(operand, &key)) return -1;
    if (data == nullptr) {
        if (o->map.remove(key)) return 0;
        raise_missing(key);
        return -1;
    }
    buffer::KeyBytes bytes;
    if (!buffer::extract_bytes_key(data, &bytes)) return -1;
    if (blobmap::Status failed = o->map.insert(key, payload_of(bytes.view()), 0)) {
        raise_with_prefix(PyExc_RuntimeError, "Blob allocation error: ", failed->text());
        return -1;
    }
    return 0;
}

PyObject* blob_repr(PyObject* self) {
    Enter<BlobMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return PyUnicode_FromFormat("HalvernBlobMap(len=%llu, mem_used=%llu)",
                                static_cast<unsigned long long>(o->map.len()),
                                static_cast<unsigned long long>(o->map.mem_used()));
}

PyObject* blob_get_empty(PyObject* self, void*) {
    Enter<BlobMapObject> o(self, Borrow::Shared);
    if (!o) return nullptr;
    return to_py_bool(o->map.len() == 0);
}

// ---------------------------------------------------------------------------
// The class object

using B = Borrow;
using O = BlobMapObject;

PyMethodDef blob_methods[] = {
    noargs_method("reclaim_at_cap", &method0<O, B::Shared, reclaim_body>,
                  "reclaim_at_cap($self)\n--\n\n"
                  "True if an insert the capacity cap refuses may compact the arena."),
    fast_method("set_reclaim_at_cap", &method<O, kSetReclaim, B::Exclusive, set_reclaim_body>,
                "set_reclaim_at_cap($self, on)\n--\n\n"
                "Turns the reclaim at the capacity cap on (the default) or off. Off, an\n"
                "insert the cap refuses compacts nothing."),
    noargs_method("arena_stats", &method0<O, B::Shared, arena_stats_body>,
                  "arena_stats($self)\n--\n\n"
                  "Arena accounting as a dict: `live_bytes` (payloads plus 8-byte headers),\n"
                  "`allocated_bytes` (chunk bytes, what the cap counts), `max_capacity`,\n"
                  "`chunk_size` and `reclaim_at_cap`."),
    noargs_method("len", &method0<O, B::Shared, len_body>,
                  "len($self)\n--\n\nNumber of entries stored in the map."),
    noargs_method("is_empty", &method0<O, B::Shared, is_empty_body>,
                  "is_empty($self)\n--\n\nTrue when no entries are in the map."),
    fast_method("contains", &method<O, kContains, B::Shared, contains_body>,
                "contains($self, key)\n--\n\nReturns True if key exists in the map."),
    fast_method("contains_key", &method<O, kContainsKey, B::Shared, contains_body>,
                "contains_key($self, key)\n--\n\nReturns True if key exists in the map."),
    fast_method("insert", &method<O, kInsert, B::Exclusive, insert_body>,
                "insert($self, key, data, hot_meta=0)\n--\n\n"
                "Inserts a key-blob pair with optional 24-bit hot metadata."),
    fast_method("insert_status", &method<O, kInsertStatus, B::Exclusive, insert_status_body>,
                "insert_status($self, key, data, hot_meta=0)\n--\n\n"
                "Inserts like `insert`, but returns a status instead of raising on a\n"
                "refusal: `\"ok\"`, `\"meta_overflow\"`, `\"allocation_failed\"`,\n"
                "`\"cap_refused\"` (the capacity cap refused a chunk and nothing was\n"
                "compacted, so `compact()` may free dead bytes) or `\"arena_full\"` (this\n"
                "insert compacted and the record still does not fit)."),
    fast_method("get", &method<O, kGet, B::Shared, get_body>,
                "get($self, key)\n--\n\n"
                "Retrieves `(bytes_payload, hot_meta)` for a key, or None if absent."),
    fast_method("get_bytes", &method<O, kGetBytes, B::Shared, get_bytes_body>,
                "get_bytes($self, key)\n--\n\n"
                "Retrieves only the byte payload for a key, or None if absent."),
    fast_method("remove", &method<O, kRemove, B::Exclusive, remove_body>,
                "remove($self, key)\n--\n\n"
                "Removes a key from the map; returns True if key was present."),
    noargs_method("clear", &method0<O, B::Exclusive, clear_body>,
                  "clear($self)\n--\n\nClears all entries and resets the slab arena."),
    noargs_method("mem_used", &method0<O, B::Shared, mem_used_body>,
                  "mem_used($self)\n--\n\n"
                  "Returns total heap memory used by index and slab arena."),
    noargs_method("compact", &method0<O, B::Exclusive, compact_body>,
                  "compact($self)\n--\n\n"
                  "Runs in-place garbage collection and compaction, returning\n"
                  "`(live_bytes_before, live_bytes_after, total_allocated_before, "
                  "total_allocated_after)`."),
    fast_method("scan_filtered", &method<O, kScan, B::Shared, scan_body>,
                "scan_filtered($self, start_key, end_key, predicate=None, callback=None)\n--\n\n"
                "Executes a range scan over keys in `[start_key, end_key]` with optional "
                "predicate filtering\n"
                "on 24-bit hot metadata."),
    fast_method("save_to_file", &method<O, kSave, B::Shared, save_body>,
                "save_to_file($self, path)\n--\n\n"
                "Saves the map to a relocatable binary image file."),
    {"load_from_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&load_from_file)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load_from_file(path)\n--\n\nLoads a map from a relocatable binary image file."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef blob_getset[] = {
    {"empty", &blob_get_empty, nullptr, "Property returning True if empty.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot blob_slots[] = {
    {Py_tp_doc, const_cast<char*>("HalvernBlobMap(chunk_size=None, max_capacity=None)\n--\n\n"
                                  "A high-performance map from 64-bit integer keys to arbitrary-length "
                                  "byte payloads\n"
                                  "backed by inline polymorphic 64-bit value slots and chunked slab "
                                  "arenas.")},
    {Py_tp_new, reinterpret_cast<void*>(&blob_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&blob_dealloc)},
    {Py_mp_length, reinterpret_cast<void*>(&blob_len)},
    {Py_nb_bool, reinterpret_cast<void*>(&blob_bool)},
    {Py_sq_contains, reinterpret_cast<void*>(&blob_contains)},
    {Py_mp_subscript, reinterpret_cast<void*>(&blob_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&blob_ass_subscript)},
    {Py_tp_repr, reinterpret_cast<void*>(&blob_repr)},
    {Py_tp_methods, blob_methods},
    {Py_tp_getset, blob_getset},
    {0, nullptr},
};

PyType_Spec blob_spec = {
    "halvern_trie._halvern.HalvernBlobMap",
    static_cast<int>(sizeof(BlobMapObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    blob_slots,
};

PyObject* blob_type_object() {
    static PyObject* cached = nullptr;
    if (cached == nullptr) cached = make_type(&blob_spec);
    return cached;
}

}  // namespace

PyObject* halvern_blob_map_type() { return blob_type_object(); }

}  // namespace halvern::py
