// Ordered navigation, counting and ranking over the trie below one edge.
//
// Every routine takes an edge, a key suffix (or a rank) and the edge's
// slot level L, and answers in key suffixes of that same level: callers at
// the root pass the root edge, the full key and 8 and get full keys back.
//
//   next(e, k, L)         smallest stored key >= k, with its value (map)
//   prev(e, k, L)         largest stored key <= k, with its value (map)
//   count_below(e, k, L)  number of stored keys < k (given the edge's
//                         population, from the nearer end of each branch)
//   by_count(e, n, L)     key (and value) of rank n, 0 the smallest
//   edge_pop(e, L)        population recorded in the edge itself
//
// An edge with child level C below its slot level L skips the key bytes
// of levels L..C+1; they sit at decode-word positions C..L-1 and read as
// one integer P. Comparing H = key >> 8C with P decides at once whether
// the whole subtree lies after the key (H < P), before it (H > P), or
// must be entered (H == P). What a subtree answers is a suffix of its
// child level; the edge puts P back on top (P << 8C | suffix), and a
// branch of form level F puts its digit d at d << 8(F - 1).
//
// count_below and by_count trust the pop0 of every decode word on the
// way: callers fold pending population deltas first and check a rank
// against their own population before asking for it.
//
// count_below counts from the nearer end of each branch: below a branch
// of population T it adds up the children before the key's digit or, when
// fewer lie after it, takes T minus the children after it and the part of
// the digit's own child at or above the key. So it relies on the exact
// population it is given: the owner's count at the root (a root edge has
// no pop0) and each branch's pop0 below it. A population that lags (an
// unfolded path delta) gives a wrong count.
//
// A broken trie stops the process rather than send a walk outside its
// blocks: an invalid tag ("valid edge tag"), a linear branch counting more
// children than its 3 or 7 slots, a form level outside 2..L, a skipping
// edge in a level-8 slot, a map immediate whose keys pass edge byte 14,
// or a key that does not fit the slot level it is asked at.
//
// The flavour is a compile-time flag: IsMap = false reads set leaves and
// immediates (value 0 in every answer) and accepts the full-range edge;
// IsMap = true reads map leaves, bitmap-leaf value subarrays and
// immediate value arrays. Nothing here allocates, locks or writes; the
// caller keeps writers away for the duration of a call. Every read of
// trie memory is a relaxed atomic load of a whole word (a plain mov on
// x86-64), so a call stays well-defined next to a writer's atomic stores.
#pragma once

#include <cstdint>
#include <optional>

#include "node.h"

namespace halvern::nav {

// A found key (suffix of the slot level asked about) and, in the map
// flavour, its value.
struct Entry {
    std::uint64_t key;
    std::uint64_t value;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The block an edge points to. Word 0 is read with a relaxed load like
// every other word of the trie.
template <class T>
inline const T* node_at(const node::Edge& edge) noexcept {
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(edge.load0()));
}

// Child level of an edge whose tag is a branch, leaf or full-range edge:
// the number of low decode-word bytes that hold pop0. Reads the form
// level out of linear branches and BranchB nodes.
inline unsigned child_level(const node::Edge& edge, std::uint8_t tag, unsigned level) noexcept {
    switch (tag) {
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7:
            return node::load_relaxed(node_at<node::LinearBranch3>(edge)->level);
        case node::TAG_BRANCH_B:
            return node::load_relaxed(node_at<node::BranchB>(edge)->level);
        case node::TAG_LEAF_BITMAP:
            return 1;
        case node::TAG_BRANCH_U:
        case node::TAG_FULL:
            return level;
        default:
            return node::leaf_key_size(tag);  // linear leaf
    }
}

// Number of keys behind an edge at slot level L, as the edge records it:
// 0 for an empty edge, the count of an immediate, the low byte + 1 of a
// bitmap leaf, otherwise pop0 + 1 over the child level's bytes. Never
// asked about a root edge (a child level of 8 has no pop0 and stops the
// process); an invalid tag stops it with "valid edge tag".
inline std::uint64_t edge_pop(const node::Edge& edge, unsigned level) noexcept {
    const std::uint64_t word1 = edge.load1();
    const node::DecodedTag t = node::Edge::tag(static_cast<std::uint8_t>(word1 >> 56));
    if (t.is_invalid()) fatal("valid edge tag");
    if (t.is_immediate()) return t.count;
    if (t.tag == node::TAG_EMPTY) return 0;
    if (t.tag == node::TAG_LEAF_BITMAP) return (word1 & 0xff) + 1;
    const unsigned c = child_level(edge, t.tag, level);
    HALVERN_CHECK(c <= 7);
    return (word1 & node::BYTE_MASKS[c]) + 1;
}

// Index of the nearest entry among n ascending entries no greater than
// `top`: Up the first at or above k, down the last at or below it, given
// lower_bound(x) = the number of entries below x; none when no entry lies
// on that side of k.
template <bool Up, class LowerBound>
std::optional<unsigned> nearest_index(unsigned n, std::uint64_t k, std::uint64_t top,
                                      const LowerBound& lower_bound) {
    if constexpr (Up) {
        const unsigned i = lower_bound(k);
        if (i == n) return std::nullopt;
        return i;
    } else {
        const unsigned c = k == top ? n : lower_bound(k + 1);
        if (c == 0) return std::nullopt;
        return c - 1;
    }
}

// Smallest key >= key below the edge, or none.
template <bool IsMap>
std::optional<Entry> next(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// Largest key <= key below the edge, or none.
template <bool IsMap>
std::optional<Entry> prev(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// Number of keys below the edge that are smaller than key.
template <bool IsMap>
std::uint64_t count_below(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// The same for an edge whose population its owner keeps (a root edge has
// no pop0 of its own): knowing it, a branch may count from whichever end
// is nearer the key's digit, by subtracting the keys above it.
template <bool IsMap>
std::uint64_t count_below(const node::Edge& edge, std::uint64_t key, unsigned level,
                          std::uint64_t population) noexcept;

// Key of rank n (0-based, ascending) below the edge, with its value in
// the map flavour. Requires n < the subtree's population; a rank outside
// it is a broken invariant of the caller and stops the process.
template <bool IsMap>
Entry by_count(const node::Edge& edge, std::uint64_t rank, unsigned level) noexcept;

extern template std::optional<Entry> next<false>(const node::Edge&, std::uint64_t, unsigned) noexcept;
extern template std::optional<Entry> next<true>(const node::Edge&, std::uint64_t, unsigned) noexcept;
extern template std::optional<Entry> prev<false>(const node::Edge&, std::uint64_t, unsigned) noexcept;
extern template std::optional<Entry> prev<true>(const node::Edge&, std::uint64_t, unsigned) noexcept;
extern template std::uint64_t count_below<false>(const node::Edge&, std::uint64_t, unsigned) noexcept;
extern template std::uint64_t count_below<true>(const node::Edge&, std::uint64_t, unsigned) noexcept;
extern template std::uint64_t count_below<false>(const node::Edge&, std::uint64_t, unsigned, std::uint64_t) noexcept;
extern template std::uint64_t count_below<true>(const node::Edge&, std::uint64_t, unsigned, std::uint64_t) noexcept;
extern template Entry by_count<false>(const node::Edge&, std::uint64_t, unsigned) noexcept;
extern template Entry by_count<true>(const node::Edge&, std::uint64_t, unsigned) noexcept;

}  // namespace halvern::nav
