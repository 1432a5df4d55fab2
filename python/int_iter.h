// The six snapshot iterator classes of the integer map and set. Only
// HalvernMapKeyIter (from HalvernMap.__iter__) and HalvernSetIter (from
// HalvernSet.__iter__) are ever created; the other four are registered
// with the module but returned by no method.
#pragma once

#include "snapshot_iter.h"

namespace halvern::py {

// Each traits struct supplies SnapshotIter with its element type and three strings: the dotted
// Python name of the class, its kTypePath, and its docstring. A uint64_t Element yields one
// integer per step.
struct MapKeyIterTraits {
    using Element = std::uint64_t;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernMapKeyIter";
    static constexpr const char* kTypePath = "_halvern::map::HalvernMapKeyIter";
    static constexpr const char* kDoc = "Iterator yielding keys of [`HalvernMap`].";
};
// The element is a bare uint64_t, as for the key iterator, so the class yields values one integer
// at a time.
struct MapValueIterTraits {
    using Element = std::uint64_t;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernMapValueIter";
    static constexpr const char* kTypePath = "_halvern::map::HalvernMapValueIter";
    static constexpr const char* kDoc = "Iterator yielding values of [`HalvernMap`].";
};
// The element is iter::Entry, which carries a key and a value, so each step yields a `(key,
// value)` pair instead of a single integer.
struct MapItemIterTraits {
    using Element = iter::Entry;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernMapItemIter";
    static constexpr const char* kTypePath = "_halvern::map::HalvernMapItemIter";
    static constexpr const char* kDoc = "Iterator yielding `(key, value)` pairs of [`HalvernMap`].";
};
// This has the same Entry element as the item iterator. Only the name and the docstring set it
// apart as the range form.
struct MapRangeIterTraits {
    using Element = iter::Entry;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernMapRangeIter";
    static constexpr const char* kTypePath = "_halvern::map::HalvernMapRangeIter";
    static constexpr const char* kDoc =
        "Range iterator yielding `(key, value)` pairs of [`HalvernMap`].";
};
// The set iterators reuse the uint64_t element of the map key iterator, because a set stores only
// keys.
struct SetIterTraits {
    using Element = std::uint64_t;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernSetIter";
    static constexpr const char* kTypePath = "_halvern::set::HalvernSetIter";
    static constexpr const char* kDoc = "Key iterator for [`HalvernSet`].";
};
// This is the range counterpart of SetIter. It has the same uint64_t element and differs only in
// its names and docstring.
struct SetRangeIterTraits {
    using Element = std::uint64_t;
    static constexpr const char* kFullName = "halvern_trie._halvern.HalvernSetRangeIter";
    static constexpr const char* kTypePath = "_halvern::set::HalvernSetRangeIter";
    static constexpr const char* kDoc = "Range iterator for [`HalvernSet`].";
};

using MapKeyIter = SnapshotIter<MapKeyIterTraits>;
using MapValueIter = SnapshotIter<MapValueIterTraits>;
using MapItemIter = SnapshotIter<MapItemIterTraits>;
using MapRangeIter = SnapshotIter<MapRangeIterTraits>;
using SetIter = SnapshotIter<SetIterTraits>;
using SetRangeIter = SnapshotIter<SetRangeIterTraits>;

}  // namespace halvern::py
