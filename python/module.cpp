// Module definition of halvern_trie._halvern: one execution step, a
// teardown, no module-level functions and no per-module state.
//
// The execution step sets __version__ and adds the classes in their fixed
// order. Adding a name appends it to the module's __all__ (created empty
// when missing) and then sets the attribute, so __all__ lists the names in
// the order they were added. The teardown, when a module object is freed,
// drops the array types that its interpreter's calls kept (buffer.h).
#include <Python.h>

#include "buffer.h"
#include "classes.h"

namespace halvern::py {
namespace {

// Appends `name` to __all__, then sets the attribute. Steals nothing.
int add_name(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return -1;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    int rc = text == nullptr ? -1 : PyList_Append(all, text);
    Py_XDECREF(text);
    Py_DECREF(all);
    if (rc < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

struct ClassEntry {
    const char* name;
    PyObject* (*type)();
};

// Registration order. Classes of later subsystems take their places here.
const ClassEntry kClasses[] = {
    {"HalvernMap", &halvern_map_type},
    {"HalvernSet", &halvern_set_type},
    {"SyncHalvernMap", &sync_halvern_map_type},
    {"SyncHalvernSet", &sync_halvern_set_type},
    {"HalvernStrMap", &halvern_str_map_type},
    {"HalvernBytesMap", &halvern_bytes_map_type},
    {"HalvernBlobMap", &halvern_blob_map_type},
    {"HalvernOrderedBytesMap", &halvern_ordered_bytes_map_type},
    {"HalvernMapKeyIter", &halvern_map_key_iter_type},
    {"HalvernMapValueIter", &halvern_map_value_iter_type},
    {"HalvernMapItemIter", &halvern_map_item_iter_type},
    {"HalvernMapRangeIter", &halvern_map_range_iter_type},
    {"HalvernSetIter", &halvern_set_iter_type},
    {"HalvernSetRangeIter", &halvern_set_range_iter_type},
    {"SyncHalvernMapKeyIter", &sync_halvern_map_key_iter_type},
    {"SyncHalvernMapValueIter", &sync_halvern_map_value_iter_type},
    {"SyncHalvernMapItemIter", &sync_halvern_map_item_iter_type},
    {"SyncHalvernMapRangeIter", &sync_halvern_map_range_iter_type},
    {"SyncHalvernSetIter", &sync_halvern_set_iter_type},
    {"SyncHalvernSetRangeIter", &sync_halvern_set_range_iter_type},
    {"HalvernStrMapKeyIter", &halvern_str_map_key_iter_type},
    {"HalvernStrMapValueIter", &halvern_str_map_value_iter_type},
    {"HalvernStrMapItemIter", &halvern_str_map_item_iter_type},
    {"HalvernBytesMapKeyIter", &halvern_bytes_map_key_iter_type},
    {"HalvernBytesMapValueIter", &halvern_bytes_map_value_iter_type},
    {"HalvernBytesMapItemIter", &halvern_bytes_map_item_iter_type},
    {"HalvernOrderedBytesMapKeyIter", &halvern_ordered_bytes_map_key_iter_type},
    {"HalvernOrderedBytesMapValueIter", &halvern_ordered_bytes_map_value_iter_type},
    {"HalvernOrderedBytesMapItemIter", &halvern_ordered_bytes_map_item_iter_type},
};

int halvern_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "module exec needs a module object");
        return -1;
    }
    PyObject* version = PyUnicode_FromString("0.13.0");
    if (version == nullptr) return -1;
    int rc = add_name(module, "__version__", version);
    Py_DECREF(version);
    if (rc < 0) return -1;
    for (const ClassEntry& entry : kClasses) {
        PyObject* type = entry.type();
        if (type == nullptr || add_name(module, entry.name, type) < 0) return -1;
    }
    return 0;
}

void halvern_free(void*) { buffer::drop_kept_array_types(); }

PyModuleDef_Slot halvern_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&halvern_exec)},
    {0, nullptr},
};

PyModuleDef halvern_module = {
    PyModuleDef_HEAD_INIT,
    "_halvern",
    "The native core of halvern_trie: the module _halvern holds compact containers keyed by "
    "64-bit integers and byte strings.",
    0,
    nullptr,
    halvern_slots,
    nullptr,
    nullptr,
    &halvern_free,
};

}  // namespace
}  // namespace halvern::py

PyMODINIT_FUNC PyInit__halvern(void) {
    return PyModuleDef_Init(&halvern::py::halvern_module);
}
