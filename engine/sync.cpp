#include "sync.h"

#include "map.h"
#include "set.h"

namespace halvern::sync {

static_assert(SharedTree<map::HalvernMap>, "the integer map offers clear_path to the concurrent map");
static_assert(SharedTree<set::HalvernSet>, "the integer set offers clear_path to the concurrent set");

}  // namespace halvern::sync
