// The same key sequence gives the same trie on the single-writer routines
// (local allocator, with the fast path) and on the collector-backed ones
// (deferred allocator, uncovered and covered), for the integer map and the
// integer set: node by node, every tag, decode word, digit, bitmap, key
// and value agrees; only block addresses and version words may differ.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "map.h"
#include "occ.h"
#include "set.h"
#include "support/fixture.h"

namespace halvern {
namespace {

using node::Edge;
using std::uint64_t;

// First difference between two tries below edges of the same slot level,
// or the empty string.
template <bool IsMap>
std::string diff(const Edge& a, const Edge& b, unsigned level, const std::string& at) {
    // Word 1 is compared whole for every edge, and after that only a's tag decides how both blocks
    // are read. So a difference in anything else held outside the blocks can only show up through
    // this check.
    if (a.word1 != b.word1) return at + ": decode words differ";
    const uint8_t tag = a.tag_byte();
    switch (tag) {
        case node::TAG_EMPTY:
            return a.word0 == b.word0 ? "" : at + ": empty edge word 0";
        case node::TAG_FULL:
            return a.word0 == b.word0 ? "" : at + ": full-range word 0";
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: {
            // Both linear tags are read through the LinearBranch3 layout. The count, level, filter
            // and eight digit bytes must match before the children, up to count, are compared
            // pairwise.
            const auto* x = a.block<const node::LinearBranch3>();
            const auto* y = b.block<const node::LinearBranch3>();
            if (x->count != y->count || x->level != y->level || x->filter != y->filter ||
                std::memcmp(x->digits, y->digits, 8) != 0) {
                return at + ": linear branch headers differ";
            }
            for (unsigned i = 0; i < x->count; ++i) {
                // The child level comes from the node's own level field rather than the caller's
                // argument. The path label gets the child's digit, so a report reads like
                // "root/18/3".
                std::string d = diff<IsMap>(x->edges[i], y->edges[i], x->level - 1u, at + "/" + std::to_string(x->digits[i]));
                if (!d.empty()) return d;
            }
            return "";
        }
        case node::TAG_BRANCH_B: {
            const auto* x = a.block<const node::BranchB>();
            const auto* y = b.block<const node::BranchB>();
            // The 32-byte bitmap, the 16 rank bytes and the level must agree. Then children are
            // walked group by group, rank[g] of them in group g, labelled "g<group>.<index>".
            if (std::memcmp(x->bitmap, y->bitmap, 32) != 0 || std::memcmp(x->rank, y->rank, 16) != 0 ||
                x->level != y->level) {
                return at + ": BranchB headers differ";
            }
            for (unsigned g = 0; g < 8; ++g) {
                for (unsigned r = 0; r < x->rank[g]; ++r) {
                    std::string d = diff<IsMap>(x->subarrays[g][r], y->subarrays[g][r], x->level - 1u,
                                                at + "/g" + std::to_string(g) + "." + std::to_string(r));
                    if (!d.empty()) return d;
                }
            }
            return "";
        }
        case node::TAG_BRANCH_U: {
            const auto* x = a.block<const node::BranchU>();
            const auto* y = b.block<const node::BranchU>();
            for (unsigned i = 0; i < 256; ++i) {
                // All 256 slots are compared, empty ones included, and the level is taken from the
                // caller because this block's level is never read here.
                std::string d = diff<IsMap>(x->edges[i], y->edges[i], level - 1, at + "/" + std::to_string(i));
                if (!d.empty()) return d;
            }
            return "";
        }
        case node::TAG_LEAF_BITMAP: {
            if constexpr (IsMap) {
                // A map bitmap leaf stores, per group, one 8-byte value for each set bit. So only
                // popcount(bitmap[g]) values are compared, and groups with no set bits are
                // skipped.
                const auto* x = a.block<const node::LeafBitmapL>();
                const auto* y = b.block<const node::LeafBitmapL>();
                if (std::memcmp(x->bitmap, y->bitmap, 32) != 0) return at + ": bitmaps differ";
                for (unsigned g = 0; g < 8; ++g) {
                    const auto m = static_cast<unsigned>(std::popcount(x->bitmap[g]));
                    if (m != 0 && std::memcmp(x->values[g], y->values[g], 8 * m) != 0) return at + ": values differ";
                }
            } else {
                // A set bitmap leaf is compared on its first 32 bytes only.
                if (std::memcmp(a.block<const void>(), b.block<const void>(), 32) != 0) return at + ": bitmaps differ";
            }
            return "";
        }
        default:
            break;
    }
    // Linear leaves: k is the tag minus 4, used as the per-key byte count. The key count n is the
    // masked word 1 plus one. In a map block, 8 * cap(n) bytes of value space come first, but only
    // the n values in use are compared. The n * k key bytes after that space are compared too.
    if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
        const unsigned k = tag - 4u;
        const uint64_t n = (a.word1 & node::BYTE_MASKS[k]) + 1;
        const uint64_t bytes = IsMap ? 8 * node::cap(n) + n * k : n * k;
        const auto* x = a.block<const unsigned char>();
        const auto* y = b.block<const unsigned char>();
        if (IsMap && std::memcmp(x, y, 8 * n) != 0) return at + ": leaf values differ";
        const uint64_t from = IsMap ? 8 * node::cap(n) : 0;
        return std::memcmp(x + from, y + from, bytes - from) == 0 ? "" : at + ": leaf keys differ";
    }
    // Any tag not handled above must decode as immediate; otherwise the edge is reported invalid.
    const node::DecodedTag d = Edge::tag(tag);
    if (!d.is_immediate()) return at + ": invalid tag";
    if (!IsMap) {
        // For a set with one key, only the bytes under that key size's mask count, so the rest of
        // word 0 may differ. With more keys, word 0 is compared whole.
        const uint64_t mask = d.count == 1 ? node::BYTE_MASKS[d.key_size] : ~uint64_t{0};
        return (a.word0 & mask) == (b.word0 & mask) ? "" : at + ": immediate keys differ";
    }
    // A map immediate with one entry holds its value in word 0; with more, the edge points to
    // count values of 8 bytes each.
    if (d.count == 1) return a.word0 == b.word0 ? "" : at + ": immediate value differs";
    return std::memcmp(a.block<const void>(), b.block<const void>(), 8 * d.count) == 0 ? ""
                                                                                        : at + ": value arrays differ";
}

// Operations of one workload: insertions and removals of clustered keys,
// ascending runs (fast path in local mode) and a hovering phase.
struct Op {
    bool insert;
    uint64_t key;
};

std::vector<Op> workload(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Op> ops;
    const std::vector<uint64_t> pool = fixture::clustered_keys(seed, 3000, 3);
    // Phase one: 9000 operations, about 70% insertions, on a pool of 3000 clustered keys.
    for (int i = 0; i < 9000; ++i) ops.push_back({rng() % 100 < 70, pool[rng() % pool.size()]});
    for (int run = 0; run < 20; ++run) {
        const uint64_t base = rng();
        const uint64_t len = 1 + rng() % 900;
        // Each of 20 runs inserts 1 to 900 ascending keys from a random base. The test base + i >=
        // base stops a run before it wraps past the top of the key range.
        for (uint64_t i = 0; i < len && base + i >= base; ++i) ops.push_back({true, base + i});
        // Forty removals fall in base .. base + len + 4, so some hit keys the run never inserted.
        for (int i = 0; i < 40; ++i) ops.push_back({false, base + rng() % (len + 5)});
    }
    // Final phase: 6000 operations, about 40% insertions, so the trie shrinks while it churns.
    for (int i = 0; i < 6000; ++i) ops.push_back({rng() % 100 < 40, pool[rng() % pool.size()]});
    return ops;
}

// Turns a map's or set's allocator into deferred mode. When covered is set, it also binds the tree
// word held here and covers the root.
struct Deferral {
    std::atomic<uint64_t> tree_word{0};
    void apply(alloc::NodeAlloc& a, bool covered) {
        a.defer_to(occ::Collector::create());
        if (covered) {
            a.bind_tree_word(&tree_word);
            a.cover_root();
        }
    }
};

TEST(TrieShape, MapSameOnEveryRoutineFamily) {
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "covered" : "uncovered");
        // Declared before the containers so it is destroyed after them, and the tree word they
        // were bound to outlives them.
        Deferral deferral;
        map::HalvernMap local;
        map::HalvernMap deferred;
        deferral.apply(deferred.allocator(), covered);
        std::size_t step = 0;
        // Each mode gets its own seed. Both maps receive the same operations and must return the
        // same results for every one.
        for (const Op& op : workload(covered ? 11 : 12)) {
            if (op.insert) {
                ASSERT_EQ(local.insert(op.key, op.key ^ 0x5a5a), deferred.insert(op.key, op.key ^ 0x5a5a));
            } else {
                ASSERT_EQ(local.remove(op.key), deferred.remove(op.key));
            }
            // A full check runs at each of the first 39 steps and then every 700 steps.
            if (++step % 700 == 0 || step < 40) {
                // The fold brings the local trie's pop0 fields up to date.
                ASSERT_EQ(local.validate_defensive(), std::nullopt);
                ASSERT_EQ(deferred.validate_defensive(), std::nullopt);
                ASSERT_EQ(local.core().root_kind(), deferred.core().root_kind());
                ASSERT_EQ(local.len(), deferred.len());
                if (local.core().root_kind() == map::ROOT_TREE) {
                    // Shapes are diffed only when both roots are trees, starting at slot level 8.
                    // Root leaves are compared by kind and length only.
                    const std::string d = diff<true>(local.core().root_edge(), deferred.core().root_edge(), 8, "root");
                    ASSERT_EQ(d, "") << "after " << step << " operations";
                }
            }
        }
        // Equal shapes and equal block sizes should also give equal memory use at the end.
        EXPECT_EQ(local.mem_used(), deferred.mem_used());
    }
}

TEST(TrieShape, SetSameOnEveryRoutineFamily) {
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "covered" : "uncovered");
        Deferral deferral;
        set::HalvernSet local;
        set::HalvernSet deferred;
        deferral.apply(deferred.allocator(), covered);
        std::size_t step = 0;
        for (const Op& op : workload(covered ? 21 : 22)) {
            if (op.insert) {
                // The deferred set goes through its insert_deferred and remove_deferred entry
                // points, while the local one uses the plain routines.
                ASSERT_EQ(local.insert(op.key), deferred.insert_deferred(op.key));
            } else {
                ASSERT_EQ(local.remove(op.key), deferred.remove_deferred(op.key));
            }
            if (++step % 700 == 0 || step < 40) {
                ASSERT_EQ(local.validate_defensive(), std::nullopt);
                ASSERT_EQ(deferred.validate_defensive(), std::nullopt);
                ASSERT_EQ(local.root_kind(), deferred.root_kind());
                ASSERT_EQ(local.len(), deferred.len());
                if (local.root_kind() == map::ROOT_TREE) {
                    const std::string d = diff<false>(local.root_edge(), deferred.root_edge(), 8, "root");
                    ASSERT_EQ(d, "") << "after " << step << " operations";
                }
            }
        }
        EXPECT_EQ(local.mem_used(), deferred.mem_used());
    }
}

}  // namespace
}  // namespace halvern
