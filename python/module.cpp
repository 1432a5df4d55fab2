// Module definition of halvern_trie._halvern: one execution step, no
// module-level functions and no per-module state.
#include <Python.h>

namespace {

int halvern_exec(PyObject* module) {
    return PyModule_AddStringConstant(module, "__version__", "0.13.0");
}

PyModuleDef_Slot halvern_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&halvern_exec)},
    {0, nullptr},
};

PyModuleDef halvern_module = {
    PyModuleDef_HEAD_INIT,
    "_halvern",
    nullptr,
    0,
    nullptr,
    halvern_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__halvern(void) {
    return PyModuleDef_Init(&halvern_module);
}
