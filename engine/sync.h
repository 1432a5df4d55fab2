// The face the integer map and the integer set show the concurrent
// containers, which keep one of them inside their shared block.
//
// SharedTree has one operation, clear_path: fold the container's pending
// path-cache delta into the cached ancestor edges and forget the path
// (nothing when none is cached). A concurrent container calls it inside
// its exclusive section before it reads or changes the tree through any
// other routine, so that every pop0 field is exact and no cached pointer
// survives into optimistic work. Both implementations are the same routine
// over the same InsertPath layout (map::HalvernMap::clear_path and
// set::HalvernSet::clear_path). It is a concept, not a base class: the
// call is resolved at compile time.
#pragma once

#include <concepts>

namespace halvern::sync {

template <class T>
concept SharedTree = requires(T& tree) {
    { tree.clear_path() } noexcept -> std::same_as<void>;
};

}  // namespace halvern::sync
