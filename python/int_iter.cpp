// Class objects of the integer iterator family.
#include "int_iter.h"

#include "classes.h"

namespace halvern::py {

// Each accessor returns the class object of one SnapshotIter instantiation by forwarding to that
// class's type(), so other files can reach these classes without including the iterator header.
PyObject* halvern_map_key_iter_type() { return MapKeyIter::type(); }
PyObject* halvern_map_value_iter_type() { return MapValueIter::type(); }
PyObject* halvern_map_item_iter_type() { return MapItemIter::type(); }
PyObject* halvern_map_range_iter_type() { return MapRangeIter::type(); }
PyObject* halvern_set_iter_type() { return SetIter::type(); }
PyObject* halvern_set_range_iter_type() { return SetRangeIter::type(); }

}  // namespace halvern::py
