// Structural validator: walks the whole trie below one edge, checks every
// rule of the node format that can be checked locally, and returns the
// number of keys below the edge or the text of the first rule broken.
//
// Walk order: an edge's own checks first, then its children in digit
// order (BranchB groups ascending), and a branch's recorded pop0 last, so
// the first violation found is the one reported. Depth is bounded (a
// cycle through an ancestor runs out of levels or depth), the walk only
// reads, and the validator never stops the process: every violation comes
// back as text. Numbers in the texts are decimal, addresses "0x" and
// lower-case hexadecimal.
//
// A level-8 slot has no decode-word byte for a skipped key byte, and 2^64
// keys do not fit a population: a branch below form level 8, a linear or
// bitmap leaf, or a full-range edge there is "level-8 slots cannot skip".
//
// Not checked: skipped key bytes, nibble filters, digit bytes and slots
// past a linear branch's count, subarray slots past their count, values,
// and the header bytes of a BranchU.
//
// Along the way it adds to a TreeStats record of 300 counters (edges by
// kind and by slot level, leaves by population, bytes by block kind).
// Callers zero the record first; a walk that fails leaves partial counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node.h"

namespace halvern::validate {

// Index into TreeStats::edges_by_kind.
enum EdgeKind : unsigned {
    KIND_EMPTY = 0,
    KIND_IMMEDIATE = 1,
    KIND_LINEAR_LEAF = 2,
    KIND_BITMAP_LEAF = 3,
    KIND_LINEAR3 = 4,
    KIND_LINEAR7 = 5,
    KIND_BRANCH_B = 6,
    KIND_BRANCH_U = 7,
    KIND_FULL = 8,
};

struct TreeStats {
    std::uint64_t edges_by_kind[9];          // EdgeKind order
    std::uint64_t edges_by_level[9];         // slot level 0..8
    std::uint64_t leaves_by_population[257]; // leaves and immediates (not full-range edges)
    std::uint64_t value_array_bytes;         // map immediate value arrays: cap(n) x 8
    std::uint64_t linear_leaf_bytes;         // cap(n) x K (map: x (K + 8)), rounded up to 16
    std::uint64_t bitmap_leaf_bytes;         // 64 per LeafBitmap1; 128 + value subarrays per LeafBitmapL
    std::uint64_t linear3_bytes;             // 64 each
    std::uint64_t linear7_bytes;             // 128 each
    std::uint64_t branch_b_bytes;            // 128 each plus cap(m) x 16 per subarray
    std::uint64_t branch_u_bytes;            // 4160 each
    std::uint64_t branch_edges_by_level[9];  // tags 1..4 by slot level
    std::uint64_t leaf_edges_by_level[9];    // tags 5..12 by slot level
};
static_assert(sizeof(TreeStats) == 300 * sizeof(std::uint64_t), "the statistics record is 300 u64 counters");

// Population of a sound subtree, or the text of the first violation.
struct Result {
    std::uint64_t population = 0;
    std::optional<std::string> error;

    bool ok() const noexcept { return !error.has_value(); }
};

// Validates the subtree below `edge` at slot level `level`; callers pass
// their root edge, level 8, a zeroed record and depth 0. IsMap selects the
// map flavour (map leaves, bitmap-leaf value subarrays, map immediates;
// no full-range edge).
template <bool IsMap>
Result halvern_validate_and_stats(const node::Edge& edge, std::uint8_t level, TreeStats& stats,
                                  std::uint64_t depth);

extern template Result halvern_validate_and_stats<false>(const node::Edge&, std::uint8_t, TreeStats&,
                                                         std::uint64_t);
extern template Result halvern_validate_and_stats<true>(const node::Edge&, std::uint8_t, TreeStats&,
                                                        std::uint64_t);

}  // namespace halvern::validate
