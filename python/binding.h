// The binding layer every Python class of the module is written in.
//
// It carries the call sequence that every method follows, in this order:
//
//   1. parse the arguments into the parameter slots (by position or keyword),
//   2. check that the calling thread owns the object,
//   3. take the object's borrow counter, shared or exclusive,
//   4. convert the arguments in parameter order (a failure gains the note
//      "while processing '<name>'"),
//   5. run the body, 6. give the borrow back, 7. return the result.
//
// Steps 1-3 and 6 live in the call templates below (`method`, `method0`,
// `Enter`), so a class file states per method only its borrow mode, its
// signature and its body. Everything here runs with the interpreter lock
// held and allocates nothing on the success path.
//
// Borrow counter: 0 free, n > 0 held shared n times, -1 held exclusively. It
// guards against re-entry from Python code that a method calls (an
// argument's __index__, an iterator): the inner call finds it held and is
// refused, the outer one goes on and releases it.
//
// Owner thread: every thread gets a number on first use from a process-wide
// counter, never reused, so an object confined to a thread that has ended
// cannot be mistaken for one of a new thread.
//
// Interpreter exit: once the interpreter is finalizing, a daemon thread is
// ended wherever it waits for the interpreter lock, by an unwind of its
// stack (pthread_exit) that runs destructors on its way out. It waits where
// a call retakes the lock (allow_threads) and inside any Python code a call
// runs: an argument's __index__, a generator or __iter__, a __len__, a
// callback, an attribute a metaclass serves, the __del__ of an object whose
// last reference a call drops, and the garbage collector, which through
// Python 3.11 may start at the creation of any container object (a tuple,
// a list, an exception instance made while another is handled). A noexcept
// frame on the way turns that unwind into an abort. So no function on a
// path from an entry point to an interpreter call that can raise, allocate
// or call out is noexcept, nor a template that takes a callback which may;
// noexcept stays only on code that makes no such call (reference
// increments, type checks, the borrow counter, accessors and plain C++).
// No catch swallows the unwind, and no destructor touches a Python object:
// the unwind runs them without the interpreter lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace halvern::py {

// ---------------------------------------------------------------------------
// Owner thread and borrow counter

namespace detail {
inline constinit thread_local std::uint64_t thread_id = 0;
std::uint64_t assign_thread_id() noexcept;
}  // namespace detail

// The calling thread's number, assigned on its first use.
inline std::uint64_t current_thread_id() noexcept {
    const std::uint64_t id = detail::thread_id;
    return id != 0 ? id : detail::assign_thread_id();
}

using BorrowCounter = std::atomic<Py_ssize_t>;

enum class Borrow { Shared, Exclusive };

// Takes the counter in the given mode; on a clash sets RuntimeError
// "Already borrowed" (exclusive request) or "Already mutably borrowed"
// (shared request) and returns false.
inline bool borrow_take(BorrowCounter& counter, Borrow mode) {
    if (mode == Borrow::Exclusive) {
        Py_ssize_t expected = 0;
        if (counter.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            return true;
        }
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    Py_ssize_t seen = counter.load(std::memory_order_relaxed);
    while (seen != -1) {
        if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
}

inline void borrow_give(BorrowCounter& counter, Borrow mode) noexcept {
    if (mode == Borrow::Exclusive) {
        counter.store(0, std::memory_order_release);
    } else {
        counter.fetch_sub(1, std::memory_order_release);
    }
}

// Sets RuntimeError "<type path> is unsendable, but sent to another thread".
void refuse_foreign_thread(const char* type_path);

// Reports RuntimeError "<type path> is unsendable, but is being dropped on
// another thread" through the interpreter's unraisable hook.
void report_foreign_drop(const char* type_path);

// Every object of an unsendable class lays out its last two fields alike:
//   BorrowCounter borrow; std::uint64_t owner;
// and its class states `static constexpr const char* kTypePath`.
// Objects of the concurrent classes have no owner field: any thread may
// call them, and the check passes.
template <class Obj>
inline bool owner_check(Obj* obj) {
    if constexpr (requires { obj->owner; }) {
        if (obj->owner == current_thread_id()) return true;
        refuse_foreign_thread(Obj::kTypePath);
        return false;
    } else {
        return true;
    }
}

// A held borrow of one object for the length of one call: the owner check,
// then the counter. Falsy (with the error set) when either refuses.
template <class Obj>
class Enter {
  public:
    Enter(PyObject* self, Borrow mode)
        : obj_(reinterpret_cast<Obj*>(self)), mode_(mode) {
        if (!owner_check(obj_) || !borrow_take(obj_->borrow, mode_)) obj_ = nullptr;
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    ~Enter() {
        if (obj_ != nullptr) borrow_give(obj_->borrow, mode_);
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    Obj* operator->() const noexcept { return obj_; }
    Obj* get() const noexcept { return obj_; }

  private:
    Obj* obj_;
    Borrow mode_;
};

// ---------------------------------------------------------------------------
// Releasing the interpreter lock

// Runs fn() with the interpreter lock released and returns its result,
// retaking the lock on the way out. fn must not touch any Python object or
// call into the interpreter; its arguments are converted before and its
// results built after.
//
// The lock is retaken by plain calls, never from a destructor: once the
// interpreter is finalizing, retaking it ends a daemon thread by unwinding
// its stack (pthread_exit), and that unwind must pass this frame and every
// frame up to the interpreter (see the top of this file). An exception of
// fn's own (std::bad_alloc) leaves only after the lock is retaken.
template <class F>
inline auto allow_threads(F&& fn) {
    using Result = decltype(fn());
    PyThreadState* const state = PyEval_SaveThread();
    const auto run = [&]() -> Result {
        try {
            return fn();
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
    };
    if constexpr (std::is_void_v<Result>) {
        run();
        PyEval_RestoreThread(state);
    } else {
        Result result = run();
        PyEval_RestoreThread(state);
        return result;
    }
}

// ---------------------------------------------------------------------------
// Conversions

// One object to an unsigned 64-bit integer: an int (or int subclass, bools
// included) directly, anything else through the index protocol. Negative or
// too large values fail with the interpreter's OverflowError.
inline bool to_u64(PyObject* obj, std::uint64_t* out) {
    unsigned long long v;
    if (PyLong_Check(obj)) {
        v = PyLong_AsUnsignedLongLong(obj);
    } else {
        PyObject* index = PyNumber_Index(obj);
        if (index == nullptr) return false;
        v = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
    }
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = static_cast<std::uint64_t>(v);
    return true;
}

// One object to an unsigned 32-bit integer: what to_u64 accepts, read as a
// signed 64-bit value (the interpreter's OverflowError outside that range),
// then OverflowError "out of range integral type conversion attempted"
// below 0 or at or above 2^32.
bool to_u32(PyObject* obj, std::uint32_t* out);

// One object to a flag: True and False, numpy's boolean scalars through
// their type's __bool__, nothing else (ints and None included).
bool to_bool(PyObject* obj, bool* out);

// Adds the note "while processing '<name>'" to the error being raised. When
// the exception has no add_note (Python 3.10) or adding fails, the error is
// left as it was.
void add_arg_note(const char* name);

// The integer key operand of a type slot (`in`, item access): the u64
// conversion, a failure carrying the note for "key".
inline bool key_operand(PyObject* operand, std::uint64_t* key) {
    if (to_u64(operand, key)) return true;
    add_arg_note("key");
    return false;
}

// Sets TypeError "'<qualified type name>' object is not an instance of
// '<what>'", or "'None' is not an instance of '<what>'" for None.
void raise_not_instance(PyObject* obj, const char* what);

inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

inline PyObject* to_py_bool(bool v) noexcept {
    PyObject* r = v ? Py_True : Py_False;
    Py_INCREF(r);
    return r;
}

inline PyObject* none() noexcept {
    Py_INCREF(Py_None);
    return Py_None;
}

// A 2-tuple that takes over both references; null with the error set when
// either is null (the other is released) or the tuple cannot be made.
PyObject* steal_pair(PyObject* first, PyObject* second);

// A (key, value) tuple of two ints.
inline PyObject* to_py_pair(std::uint64_t key, std::uint64_t value) {
    return steal_pair(to_py(key), to_py(value));
}

inline PyObject* to_py_bytes(std::string_view bytes) {
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}
inline PyObject* to_py_bytes(std::span<const std::uint8_t> bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

// A (bytes, int) tuple.
inline PyObject* to_py_bytes_pair(std::string_view key, std::uint64_t value) {
    return steal_pair(to_py_bytes(key), to_py(value));
}

// A count as the result of a length slot: above the largest Py_ssize_t it is
// an OverflowError without text.
inline Py_ssize_t to_length(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetNone(PyExc_OverflowError);
        return -1;
    }
    return static_cast<Py_ssize_t>(n);
}

// ---------------------------------------------------------------------------
// Argument parsing

inline constexpr int kMaxParams = 4;

// A method's parameter list. Messages name the function "<cls>.<name>()";
// a constructor's name is "__new__".
struct Signature {
    const char* cls;
    const char* name;
    const char* params[kMaxParams];
    int count;     // number of parameters
    int required;  // the leading `required` parameters are required
};

// The parameter slots after parsing: borrowed references (the caller's
// arguments live for the call), null for an optional parameter not given.
class Args {
  public:
    explicit Args(const Signature& sig) noexcept : sig_(sig) {}

    PyObject*& slot(int i) noexcept { return slots_[i]; }
    PyObject* get(int i) const noexcept { return slots_[i]; }
    // Given and not None.
    bool given(int i) const noexcept { return slots_[i] != nullptr && slots_[i] != Py_None; }

    // Converts parameter i, adding the argument note on failure.
    bool u64(int i, std::uint64_t* out) const {
        if (to_u64(slots_[i], out)) return true;
        add_arg_note(sig_.params[i]);
        return false;
    }
    bool u32(int i, std::uint32_t* out) const {
        if (to_u32(slots_[i], out)) return true;
        add_arg_note(sig_.params[i]);
        return false;
    }
    bool flag(int i, bool* out) const {
        if (to_bool(slots_[i], out)) return true;
        add_arg_note(sig_.params[i]);
        return false;
    }
    // An optional integer: absent or None leaves *present false.
    bool opt_u64(int i, bool* present, std::uint64_t* out) const {
        *present = given(i);
        return !*present || u64(i, out);
    }
    const char* name(int i) const noexcept { return sig_.params[i]; }

  private:
    const Signature& sig_;
    PyObject* slots_[kMaxParams] = {};
};

// The interpreter's fast calling form: positional arguments, then the
// values of the keywords named in the tuple `kwnames`. The common call,
// positional arguments only and enough of them, is settled inline.
bool parse_fast_general(Args& out, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

inline bool parse_fast(Args& out, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    if (kwnames == nullptr && nargs >= sig.required && nargs <= sig.count) {
        for (Py_ssize_t i = 0; i < nargs; ++i) out.slot(static_cast<int>(i)) = args[i];
        return true;
    }
    return parse_fast_general(out, sig, args, nargs, kwnames);
}

// The tuple-and-dict form of the constructor slot.
bool parse_tuple(Args& out, const Signature& sig, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// Call templates

// A named method with parameters: METH_FASTCALL | METH_KEYWORDS.
template <class Obj, const Signature& Sig, Borrow Mode, PyObject* (*Body)(Obj*, const Args&)>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args parsed(Sig);
    if (!parse_fast(parsed, Sig, args, nargs, kwnames)) return nullptr;
    Enter<Obj> obj(self, Mode);
    if (!obj) return nullptr;
    return Body(obj.get(), parsed);
}

// A named method without parameters: METH_NOARGS.
template <class Obj, Borrow Mode, PyObject* (*Body)(Obj*)>
PyObject* method0(PyObject* self, PyObject*) {
    Enter<Obj> obj(self, Mode);
    if (!obj) return nullptr;
    return Body(obj.get());
}

template <class F>
inline PyMethodDef fast_method(const char* name, F fn, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

inline PyMethodDef noargs_method(const char* name, PyCFunction fn, const char* doc) {
    return {name, fn, METH_NOARGS, doc};
}

// ---------------------------------------------------------------------------
// Objects and classes

// Allocates an object of a heap type (its tp_alloc).
PyObject* alloc_object(PyTypeObject* type);

// The tail of every tp_dealloc: frees the object through its type's tp_free
// and drops the reference the instance held on its heap type.
void free_object(PyObject* self) noexcept;

// Creates a class object from its PyType_Spec, whose full name is
// "halvern_trie._halvern.<Name>". Returns a new reference or null.
PyObject* make_type(PyType_Spec* spec);

// Records the calling thread as the owner of a new object and clears its
// borrow counter.
template <class Obj>
inline void init_header(Obj* obj) noexcept {
    new (&obj->borrow) BorrowCounter(0);
    obj->owner = current_thread_id();
}

// Deallocation of an unsendable object: on the owner thread `drop` releases
// what the object owns; on another thread the unraisable RuntimeError is
// reported and what the object owns stays allocated. The object is freed in
// both cases.
template <class Obj, class Drop>
inline void dealloc_unsendable(PyObject* self, Drop&& drop) {
    Obj* obj = reinterpret_cast<Obj*>(self);
    if (obj->owner == current_thread_id()) {
        drop(obj);
    } else {
        report_foreign_drop(Obj::kTypePath);
    }
    free_object(self);
}

// Converts a C++ allocation failure into MemoryError inside a body that may
// grow a vector with user-sized input.
template <class F>
inline bool no_bad_alloc(F&& f) {
    try {
        f();
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

}  // namespace halvern::py
