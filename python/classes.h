// The class objects of the module, each created on first need and kept for
// the whole process (a second import reuses them). Each returns a borrowed
// reference, or null with the error set.
#pragma once

#include <Python.h>

namespace halvern::py {

PyObject* halvern_map_type();
PyObject* halvern_set_type();
PyObject* halvern_blob_map_type();
PyObject* halvern_map_key_iter_type();
PyObject* halvern_map_value_iter_type();
PyObject* halvern_map_item_iter_type();
PyObject* halvern_map_range_iter_type();
PyObject* halvern_set_iter_type();
PyObject* halvern_set_range_iter_type();
PyObject* sync_halvern_map_type();
PyObject* sync_halvern_set_type();
PyObject* sync_halvern_map_key_iter_type();
PyObject* sync_halvern_map_value_iter_type();
PyObject* sync_halvern_map_item_iter_type();
PyObject* sync_halvern_map_range_iter_type();
PyObject* sync_halvern_set_iter_type();
PyObject* sync_halvern_set_range_iter_type();
PyObject* halvern_str_map_type();
PyObject* halvern_str_map_key_iter_type();
PyObject* halvern_str_map_value_iter_type();
PyObject* halvern_str_map_item_iter_type();
PyObject* halvern_bytes_map_type();
PyObject* halvern_bytes_map_key_iter_type();
PyObject* halvern_bytes_map_value_iter_type();
PyObject* halvern_bytes_map_item_iter_type();
PyObject* halvern_ordered_bytes_map_type();
PyObject* halvern_ordered_bytes_map_key_iter_type();
PyObject* halvern_ordered_bytes_map_value_iter_type();
PyObject* halvern_ordered_bytes_map_item_iter_type();

}  // namespace halvern::py
