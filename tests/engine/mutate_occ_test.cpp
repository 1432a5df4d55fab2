// The reader-safe writers' guard words: how far node version words, the
// tree word and a batch counter advance per insertion and removal; the
// obsolete mark on replaced nodes; the shapes the branch conversions
// leave; and subtree release, retired and unpublished.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "alloc.h"
#include "get.h"
#include "mutate.h"
#include "occ.h"
#include "support/fixture.h"
#include "validate.h"

namespace halvern {
namespace {

using node::BYTE_MASKS;
using node::Edge;
using std::uint32_t;
using std::uint64_t;

// A covered concurrent tree: deferred allocator bound to a tree word.
struct Tree {
    Tree() {
        alloc.defer_to(collector);
        alloc.bind_tree_word(&tree_word);
        alloc.cover_root();
    }
    ~Tree() {
        mutate::free_subtree<true, false>(alloc, root);
        alloc.drop();
        collector->drain();
    }
    bool insert(uint64_t key) { return mutate::insert_with_path_occ<false>(alloc, root, key, 8, path); }
    bool insert_unversioned(uint64_t key) { return mutate::insert_with_path_occ<true>(alloc, root, key, 8, path); }
    bool remove(uint64_t key) { return mutate::remove_occ<false>(alloc, root, key, 8); }
    bool remove_unversioned(uint64_t key) { return mutate::remove_occ<true>(alloc, root, key, 8); }
    uint64_t tree() const { return tree_word.load(); }
    uint64_t validate() {
        validate::TreeStats stats{};
        const validate::Result r = validate::halvern_validate_and_stats<false>(root, 8, stats, 0);
        EXPECT_TRUE(r.ok()) << *r.error << "\n" << fixture::dump(root, 8, fixture::Flavor::Set);
        return r.population;
    }

    std::shared_ptr<occ::Collector> collector = occ::Collector::create();
    std::atomic<uint64_t> tree_word{0};
    alloc::NodeAlloc alloc;
    Edge root{};
    mutate::InsertPath path;
};

// The version word of the branch node behind an edge.
uint32_t& version(const Edge& e) {
    if (e.tag_byte() == node::TAG_BRANCH_B) return e.block<node::BranchB>()->version;
    return *e.block<uint32_t>();
}

Edge& child(const Edge& e, unsigned i) {
    if (e.tag_byte() == node::TAG_BRANCH_U) return e.block<node::BranchU>()->edges[i];
    return e.block<node::LinearBranch7>()->edges[i];
}

constexpr uint64_t A = 0x1100000000000000;  // top bytes of keys under separate root digits
constexpr uint64_t B = 0x2200000000000000;

// ---------------------------------------------------------------------------
// Insertion, versioned, covered tree (flag 1), batch flag clear
// ---------------------------------------------------------------------------

TEST(VersionedInsert, EmptyRootCostsTwoTreeWindowsAndTheNewNodeTwoIntervals) {
    Tree t;
    ASSERT_TRUE(t.insert(A | 1));
    EXPECT_EQ(t.tree(), 4u);  // the new branch published, then the population store
    EXPECT_EQ(version(t.root), 4u);  // slot opened, then the child's immediate stored
    EXPECT_EQ(t.root.tag_byte(), node::TAG_LINEAR3);
    EXPECT_EQ(child(t.root, 0).tag_byte(), node::immed_tag(7, 1));
}

TEST(VersionedInsert, IncrementsPerCase) {
    struct Case {
        const char* name;
        uint64_t key;
        bool added;
        uint64_t tree;  // tree word advance
        uint32_t n1;    // advance of the root's branch node
    };
    // Before each case: root 3-child branch N1 with child A (an immediate of
    // A | 1 and A | 2) and child B (a bitmap leaf of 40 keys at slot level
    // 7, from a split of a full 7-byte leaf).
    const Case cases[] = {
        {"ExistingChildGrows", A | 3, true, 2, 2},
        {"NewSlot", 0x3300000000000000, true, 2, 4},
        {"PresentInImmediate", A | 2, false, 0, 0},
        {"PresentInBitmapLeaf", B | 7, false, 0, 2},  // one window at the bitmap leaf
        {"NewInBitmapLeaf", B | 99, true, 2, 2},
        {"WrapAboveBitmapLeaf", B | 0x100, true, 2, 4},  // wrap window, then the key below it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        ASSERT_TRUE(t.insert(A | 1));
        ASSERT_TRUE(t.insert(A | 2));
        for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(t.insert(B | i));
        ASSERT_EQ(child(t.root, 1).tag_byte(), node::TAG_LEAF_BITMAP);
        const uint64_t tree0 = t.tree();
        const uint32_t n0 = version(t.root);
        ASSERT_EQ(t.insert(c.key), c.added);
        EXPECT_EQ(t.tree() - tree0, c.tree);
        EXPECT_EQ(version(t.root) - n0, c.n1);
        EXPECT_EQ(version(t.root) % 2, 0u);
        EXPECT_EQ(t.validate(), 42u + c.added);
    }
}

// A change that replaces what an edge holds (a new leaf block, a split
// published whole, a conversion or a wrap) costs the edge's guard one
// window per store: the root node N1 guards the edge of top byte A.
struct Structural {
    const char* name;
    std::function<uint64_t(Tree&)> setup;  // builds the trie, returns the key to insert or remove
    uint64_t tree;                         // tree word advance
    uint32_t n1;                           // advance of the root node's version word
    int64_t retired;                       // bytes retired by the call (-1: not checked)
};

void insert_range(Tree& t, uint64_t from, uint64_t count, uint64_t step = 1) {
    for (uint64_t i = 0; i < count; ++i) ASSERT_TRUE(t.insert(from + i * step));
}

// Below A: 32 keys A | 0..31 and A | 0x100 split a full 7-byte leaf into a
// 3-child branch of form level 2 (children: a bitmap leaf and an immediate).
void split_below_a(Tree& t) {
    insert_range(t, A, 32);
    ASSERT_TRUE(t.insert(A | 0x100));
    ASSERT_EQ(child(t.root, 0).tag_byte(), node::TAG_LINEAR3);
}

void check_structural(const Structural& c, bool insert) {
    SCOPED_TRACE(c.name);
    Tree t;
    const uint64_t key = c.setup(t);
    if (::testing::Test::HasFailure()) return;
    const uint64_t population = t.validate();
    const uint64_t tree0 = t.tree();
    const uint32_t n0 = version(t.root);
    const uint64_t retired0 = t.collector->retired_bytes();
    ASSERT_TRUE(insert ? t.insert(key) : t.remove(key));
    EXPECT_EQ(t.tree() - tree0, c.tree);
    EXPECT_EQ(version(t.root) - n0, c.n1);
    EXPECT_EQ(version(t.root) % 2, 0u);
    if (c.retired >= 0) {
        EXPECT_EQ(static_cast<int64_t>(t.collector->retired_bytes() - retired0), c.retired);
    }
    EXPECT_EQ(t.validate(), insert ? population + 1 : population - 1);
}

TEST(VersionedInsert, StructuralChangesCostOneWindowPerStore) {
    const Structural cases[] = {
        {"ImmediateBecomesLeaf", [](Tree& t) { insert_range(t, A | 1, 2); return A | 3; }, 2, 2, 0},
        {"LeafGrowsInPlace", [](Tree& t) { insert_range(t, A | 1, 3); return A | 4; }, 2, 2, 0},
        {"LeafMovesToALargerBlock", [](Tree& t) { insert_range(t, A | 1, 4); return A | 5; }, 2, 2, 4 * 7},
        {"FullLeafSplitIsOneStore", [](Tree& t) { insert_range(t, A, 32); return A | 0x100; }, 2, 2, -1},
        {"BranchBelowGetsAChild",
         [](Tree& t) {
             split_below_a(t);
             return A | 0x200;
         },
         2, 2, 0},
        {"UpgradeBelowTheRoot",  // conversion window, then the population store
         [](Tree& t) {
             split_below_a(t);
             EXPECT_TRUE(t.insert(A | 0x200));
             return A | 0x300;
         },
         2, 4, 64},
        {"WrapAboveABranch",  // wrap window, then the population store
         [](Tree& t) {
             split_below_a(t);
             return A | 0x10000;
         },
         2, 4, 0},
        {"BitmapLeafBecomesFullRange",
         [](Tree& t) {
             split_below_a(t);
             insert_range(t, A | 32, 223);
             return A | 255;
         },
         2, 2, 64},
        {"UpgradeAtTheRoot",  // the new root node carries the old word: +2 slot, +2 child store
         [](Tree& t) {
             for (const uint64_t k : {A | 1, B | 1, uint64_t{0x3300000000000001}}) EXPECT_TRUE(t.insert(k));
             return uint64_t{0x4400000000000001};
         },
         4, 4, 64},
    };
    for (const Structural& c : cases) check_structural(c, true);
}

TEST(VersionedRemove, StructuralChangesCostOneWindowPerStore) {
    const Structural cases[] = {
        {"LeafShrinksInPlace", [](Tree& t) { insert_range(t, A | 1, 6); return A | 3; }, 2, 2, 0},
        {"LeafMovesToASmallerBlock", [](Tree& t) { insert_range(t, A | 1, 5); return A | 3; }, 2, 2, 8 * 7},
        {"LeafCondensesIntoAnImmediate",
         [](Tree& t) {
             insert_range(t, A | 1, 3);
             EXPECT_TRUE(t.remove(A | 3));
             return A | 2;
         },
         2, 2, 2 * 7},
        {"BitmapLeafBecomesALinearLeaf",
         [](Tree& t) {
             split_below_a(t);
             for (uint64_t i = 21; i < 32; ++i) EXPECT_TRUE(t.remove(A | i));
             return A | 20;
         },
         2, 2, 64},
        {"DowngradeAtTheRootSharesThePopulationWindow",  // child store +2, slot removal +2
         [](Tree& t) {
             for (const uint64_t k : {A | 1, B | 1, uint64_t{0x3300000000000001}}) EXPECT_TRUE(t.insert(k));
             EXPECT_TRUE(t.insert(0x4400000000000001));
             EXPECT_TRUE(t.remove(0x4400000000000001));
             EXPECT_EQ(t.root.tag_byte(), node::TAG_LINEAR7);
             return uint64_t{0x3300000000000001};
         },
         2, 4, 128},
    };
    for (const Structural& c : cases) check_structural(c, false);
}

TEST(VersionedInsert, BelowFullRangeEdgeNothingMoves) {
    // A | 0x100 first, so that the split of the 7-byte leaf makes a branch
    // of form level 2 and the other keys fill a level-1 bitmap leaf.
    Tree t;
    ASSERT_TRUE(t.insert(A | 0x100));
    for (uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(t.insert(A | i));
    Edge& n2 = child(t.root, 0);
    ASSERT_EQ(child(n2, 0).tag_byte(), node::TAG_FULL);
    const uint64_t tree0 = t.tree();
    const uint32_t v1 = version(t.root), v2 = version(n2);
    EXPECT_FALSE(t.insert(A | 77));
    EXPECT_EQ(t.tree(), tree0);
    EXPECT_EQ(version(t.root), v1);
    EXPECT_EQ(version(n2), v2);
    EXPECT_EQ(t.validate(), 257u);
}

TEST(VersionedInsert, BranchBGainsAChildInTwoIntervals) {
    Tree t;
    for (uint64_t d = 0; d < 10; ++d) ASSERT_TRUE(t.insert(d << 56));
    ASSERT_EQ(t.root.tag_byte(), node::TAG_BRANCH_B);
    const uint32_t b0 = version(t.root);
    ASSERT_TRUE(t.insert(uint64_t{200} << 56));
    EXPECT_EQ(version(t.root) - b0, 4u);  // slot (+2), the child's store (+2)
    ASSERT_TRUE(t.insert_unversioned(uint64_t{201} << 56));
    EXPECT_EQ(version(t.root) - b0, 8u);  // two locked intervals
}

TEST(VersionedInsert, HeldOddTreeWordAndBatchModeLeaveTheTreeWordAlone) {
    Tree t;
    ASSERT_TRUE(t.insert(A | 1));
    t.alloc.set_covered_root(alloc::ROOT_HELD_ODD);
    const uint64_t tree0 = t.tree();
    const uint32_t n0 = version(t.root);
    ASSERT_TRUE(t.insert(A | 2));
    EXPECT_EQ(t.tree(), tree0);
    EXPECT_EQ(version(t.root) - n0, 2u);
    t.alloc.set_covered_root(alloc::ROOT_COVERED);
    uint32_t batch = 0;
    ASSERT_TRUE(mutate::insert_with_path_occ<false>(t.alloc, t.root, A | 3, 8, t.path, true, &batch));
    EXPECT_EQ(t.tree(), tree0);
    EXPECT_EQ(batch, 2u);  // the root's population store
    EXPECT_FALSE(mutate::insert_with_path_occ<false>(t.alloc, t.root, A | 3, 8, t.path, true, &batch));
    EXPECT_EQ(batch, 2u);
}

TEST(VersionedInsert, BatchBuildOfAPrivateTreeAdvancesOnlyTheCounter) {
    Tree t;
    Edge local{};
    uint32_t batch = 0;
    for (uint64_t k = 0; k < 40; ++k) {
        mutate::InsertPath fresh;
        ASSERT_TRUE(mutate::insert_with_path_occ<false>(t.alloc, local, (k << 40) | k, 8, fresh, true, &batch));
        EXPECT_FALSE(fresh.cached());
    }
    EXPECT_EQ(t.tree(), 0u);
    EXPECT_EQ(batch, 2u * 40 + 2);  // one store per key, two for the first
    mutate::publish_edge(t.root, local);
    EXPECT_EQ(t.validate(), 40u);
}

TEST(VersionedInsert, EntryFoldsAndForgetsThePath) {
    Tree t;
    ASSERT_TRUE(t.insert(A | 1));
    Edge& e = child(t.root, 0);
    mutate::InsertPath p;
    Edge leaf{};
    p.entries[0] = &leaf;
    p.widths[0] = 1;
    p.entries[1] = &t.root;
    p.widths[1] = 8;
    p.entries[2] = &e;  // a fake entry of width 7: the delta lands in its pop0
    p.widths[2] = 7;
    p.length = 3;
    p.prefix = 1;
    p.pending_delta = 5;
    const uint64_t word1 = e.word1;
    ASSERT_TRUE(mutate::insert_with_path_occ<false>(t.alloc, t.root, B | 1, 8, p));
    EXPECT_EQ(e.word1, word1 + 5);
    EXPECT_FALSE(p.cached());
    EXPECT_EQ(p.prefix, ~uint64_t{0});
    EXPECT_EQ(p.pending_delta, 0u);
    e.word1 = word1;
}

// ---------------------------------------------------------------------------
// Insertion, unversioned
// ---------------------------------------------------------------------------

TEST(UnversionedInsert, EveryNodeOnThePathAdvancesByTwoEvenForAPresentKey) {
    Tree t;
    for (uint64_t i = 0; i < 33; ++i) ASSERT_TRUE(t.insert(A | (i << 8)));  // split: branch N2 below N1
    Edge& n2 = child(t.root, 0);
    ASSERT_EQ(n2.tag_byte() == node::TAG_LINEAR3 || n2.tag_byte() == node::TAG_LINEAR7 ||
                  n2.tag_byte() == node::TAG_BRANCH_B,
              true);
    const uint64_t tree0 = t.tree();
    uint32_t v1 = version(t.root), v2 = version(n2);
    EXPECT_FALSE(t.insert_unversioned(A | (5 << 8)));
    EXPECT_EQ(version(t.root) - v1, 2u);
    EXPECT_EQ(version(n2) - v2, 2u);
    v1 = version(t.root);
    v2 = version(n2);
    ASSERT_TRUE(t.insert_unversioned(A | (5 << 8) | 1));  // existing child of N2
    EXPECT_EQ(version(t.root) - v1, 2u);
    EXPECT_EQ(version(n2) - v2, 2u);
    v1 = version(t.root);
    ASSERT_TRUE(t.insert_unversioned(B));  // new slot in the linear N1: one interval
    EXPECT_EQ(version(t.root) - v1, 2u);
    EXPECT_EQ(t.tree(), tree0);
    EXPECT_EQ(t.validate(), 35u);
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

TEST(VersionedRemove, IncrementsPerCase) {
    struct Case {
        const char* name;
        uint64_t key;
        bool removed;
        uint64_t tree;
        uint32_t n1;
    };
    // Before each case: N1 with children A (immediate of A | 1, A | 2, A | 3),
    // B (immediate of B | 1) and C (a full-range edge at slot level 1 below
    // a branch of form level 2).
    constexpr uint64_t C = 0x3300000000000000;
    const Case cases[] = {
        {"Absent", A | 9, false, 0, 0},
        {"AbsentSkippedPrefix", C | 0x010000, false, 0, 0},
        {"ChildStays", A | 2, true, 2, 2},
        {"ChildEmptied", B | 1, true, 2, 4},  // the child's empty store, then the slot removal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        for (uint64_t k : {A | 1, A | 2, A | 3, B | 1, C | (2 << 8)}) ASSERT_TRUE(t.insert(k));
        for (uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(t.insert(C | (1 << 8) | i));
        const uint64_t tree0 = t.tree();
        const uint32_t n0 = version(t.root);
        ASSERT_EQ(t.remove(c.key), c.removed);
        EXPECT_EQ(t.tree() - tree0, c.tree);
        EXPECT_EQ(version(t.root) - n0, c.n1);
        EXPECT_EQ(t.validate(), 261u - c.removed);
    }
}

TEST(VersionedRemove, BelowAFullRangeChildTheParentAdvancesByFour) {
    Tree t;
    constexpr uint64_t C = 0x3300000000000000;
    ASSERT_TRUE(t.insert(C | (2 << 8)));
    for (uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(t.insert(C | (1 << 8) | i));
    Edge& n2 = child(t.root, 0);  // branch of form level 2 (slot level 7)
    ASSERT_EQ(child(n2, 0).tag_byte(), node::TAG_FULL);
    const uint32_t v0 = version(n2);
    const uint64_t tree0 = t.tree();
    ASSERT_TRUE(t.remove(C | (1 << 8) | 5));
    EXPECT_EQ(version(n2) - v0, 4u);  // expansion and removal stores
    EXPECT_EQ(t.tree() - tree0, 2u);
    EXPECT_EQ(child(n2, 0).tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(child(n2, 0).word1 & 0xff, 254u);
}

TEST(VersionedRemove, FullRangeTopEdgeCostsTwoTreeWindows) {
    Tree t;
    Edge top{0, node::make_word1(node::TAG_FULL, 0xff)};
    ASSERT_TRUE(mutate::remove_occ<false>(t.alloc, top, 0x42, 1));
    EXPECT_EQ(t.tree(), 4u);
    ASSERT_EQ(top.tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(top.word1 & 0xff, 254u);
    EXPECT_FALSE(get::test_set_swar(top, 0x42, 1));
    mutate::free_subtree<true, false>(t.alloc, top);
}

TEST(VersionedRemove, HeldOddTreeWordAndBatchModeLeaveTheTreeWordAlone) {
    Tree t;
    for (const uint64_t k : {A | 1, A | 2, A | 3, A | 4}) ASSERT_TRUE(t.insert(k));
    const uint64_t tree0 = t.tree();
    t.alloc.set_covered_root(alloc::ROOT_HELD_ODD);
    uint32_t n0 = version(t.root);
    ASSERT_TRUE(t.remove(A | 1));
    EXPECT_EQ(t.tree(), tree0);
    EXPECT_EQ(version(t.root) - n0, 2u);
    for (const uint8_t flag : {alloc::ROOT_HELD_ODD, alloc::ROOT_COVERED}) {
        t.alloc.set_covered_root(flag);
        uint32_t batch = 0;
        n0 = version(t.root);
        ASSERT_TRUE(mutate::remove_occ<false>(t.alloc, t.root, flag == alloc::ROOT_COVERED ? A | 2 : A | 3, 8, true,
                                              &batch));
        EXPECT_EQ(batch, 2u);  // the root's population store
        EXPECT_EQ(version(t.root) - n0, 2u);
        EXPECT_FALSE(mutate::remove_occ<false>(t.alloc, t.root, A | 9, 8, true, &batch));
        EXPECT_EQ(batch, 2u);
    }
    EXPECT_EQ(t.tree(), tree0);
    EXPECT_EQ(t.validate(), 1u);
}

TEST(VersionedRemove, LastKeyMarksTheNodeObsoleteAndRetiresIt) {
    Tree t;
    ASSERT_TRUE(t.insert(A | 1));
    auto* node = t.root.block<node::LinearBranch3>();
    const uint64_t retired0 = t.collector->retired_bytes();
    ASSERT_TRUE(t.remove(A | 1));
    EXPECT_TRUE(t.root.is_empty());
    EXPECT_EQ(node->version & 0x80000001u, 0x80000001u);  // retired, still readable
    EXPECT_EQ(t.collector->retired_bytes() - retired0, 64u);
    EXPECT_EQ(t.tree() % 2, 0u);
    EXPECT_EQ(t.alloc.live_bytes(), 0);
}

TEST(VersionedRemove, BranchUChildEmptiedCostsTwoAndDemotionRetiresTheOldNode) {
    Tree t;
    for (uint64_t d = 0; d < 193; ++d) ASSERT_TRUE(t.insert(A | (d << 8)));
    for (uint64_t d = 192; d >= 162; --d) ASSERT_TRUE(t.remove(A | (d << 8)));
    Edge& u = child(t.root, 0);
    ASSERT_EQ(u.tag_byte(), node::TAG_LINEAR3);  // wrap above the BranchU
    Edge& inner = child(u, 0);
    ASSERT_EQ(inner.tag_byte(), node::TAG_BRANCH_U);
    auto* old = inner.block<node::BranchU>();
    uint32_t v0 = old->version;
    ASSERT_TRUE(t.remove(A | (161 << 8)));  // 161 children left: stays a BranchU
    EXPECT_EQ(old->version - v0, 2u);
    ASSERT_EQ(inner.tag_byte(), node::TAG_BRANCH_U);
    v0 = old->version;
    ASSERT_TRUE(t.remove(A | (160 << 8)));  // 160: becomes a BranchB
    EXPECT_EQ(inner.tag_byte(), node::TAG_BRANCH_B);
    EXPECT_EQ(old->version, (v0 + 2) | 0x80000001u);
    EXPECT_EQ(t.validate(), 160u);
}

TEST(UnversionedRemove, NodesPassedAdvanceByTwoAndByFourWhenTheirChildEmpties) {
    Tree t;
    for (uint64_t k : {A | 1, A | 2, B | 1}) ASSERT_TRUE(t.insert(k));
    const uint64_t tree0 = t.tree();
    uint32_t v = version(t.root);
    EXPECT_FALSE(t.remove_unversioned(A | 9));  // locked around the call below
    EXPECT_EQ(version(t.root) - v, 2u);
    v = version(t.root);
    EXPECT_FALSE(t.remove_unversioned(0x4400000000000000));  // digit test fails: not locked
    EXPECT_EQ(version(t.root), v);
    ASSERT_TRUE(t.remove_unversioned(A | 2));
    EXPECT_EQ(version(t.root) - v, 2u);
    v = version(t.root);
    ASSERT_TRUE(t.remove_unversioned(B | 1));
    EXPECT_EQ(version(t.root) - v, 4u);
    EXPECT_EQ(t.tree(), tree0);
    EXPECT_EQ(t.validate(), 1u);
}

// ---------------------------------------------------------------------------
// Branch conversions
// ---------------------------------------------------------------------------

// A branch laid out by hand from allocator blocks: children are one-key
// immediates at slot level form - 1 holding their own digit.
struct Hand {
    explicit Hand(bool deferred) {
        if (deferred) alloc.defer_to(collector);
    }
    ~Hand() {
        alloc.drop();
        collector->drain();
    }
    Edge immediate(unsigned level, unsigned digit) {
        return Edge{digit, node::make_word1(node::immed_tag(level, 1), 0)};
    }
    Edge linear(unsigned slots, unsigned form, const std::vector<unsigned>& digits, uint32_t version = 0) {
        auto* n = static_cast<node::LinearBranch7*>(alloc.alloc_block(slots == 3 ? 64 : 128, 64));
        n->version = version;
        n->level = static_cast<uint8_t>(form);
        for (unsigned d : digits) {
            n->digits[n->count] = static_cast<uint8_t>(d);
            n->edges[n->count++] = immediate(form - 1, d);
            n->filter = static_cast<uint16_t>(n->filter | (1u << (d & 15)));
        }
        return Edge{reinterpret_cast<uint64_t>(n),
                    node::make_word1(slots == 3 ? node::TAG_LINEAR3 : node::TAG_LINEAR7, digits.size() - 1)};
    }
    Edge branch_u(unsigned level, const std::vector<unsigned>& digits) {
        auto* n = static_cast<node::BranchU*>(alloc.alloc_block(4160, 64));
        for (unsigned d : digits) n->edges[d] = immediate(level - 1, d);
        return Edge{reinterpret_cast<uint64_t>(n), node::make_word1(node::TAG_BRANCH_U, digits.size() - 1)};
    }
    uint64_t check(const Edge& e, unsigned level) {
        validate::TreeStats stats{};
        const auto l = static_cast<uint8_t>(level);
        const validate::Result r = validate::halvern_validate_and_stats<false>(e, l, stats, 0);
        EXPECT_TRUE(r.ok()) << *r.error;
        return r.population;
    }

    std::shared_ptr<occ::Collector> collector = occ::Collector::create();
    alloc::NodeAlloc alloc;
};

TEST(Conversions, LinearToBranchBSizesOneSubarrayPerGroup) {
    Hand h(false);
    Edge one = h.linear(7, 2, {1, 2, 3, 4, 5, 6, 7});  // one group: a subarray of cap(7) = 8 slots
    int64_t before = h.alloc.live_bytes();
    mutate::upgrade_l7_to_b<false>(h.alloc, one);
    auto* b = one.block<node::BranchB>();
    EXPECT_EQ(one.tag_byte(), node::TAG_BRANCH_B);
    EXPECT_EQ(b->rank[0], 7);
    EXPECT_TRUE(b->subarrays[0][7].is_empty());
    EXPECT_EQ(h.alloc.live_bytes() - before, 128);  // + node + 128-byte subarray - old node
    EXPECT_EQ(h.check(one, 2), 7u);
    Edge seven = h.linear(7, 2, {0, 40, 80, 120, 160, 200, 240});
    before = h.alloc.live_bytes();
    mutate::upgrade_l7_to_b<false>(h.alloc, seven);
    EXPECT_EQ(h.alloc.live_bytes() - before, 7 * 16);
    unsigned nulls = 0;
    for (auto* s : seven.block<node::BranchB>()->subarrays) nulls += s == nullptr;
    EXPECT_EQ(nulls, 1u);
    EXPECT_EQ(h.check(seven, 2), 7u);
    mutate::free_subtree<false, false>(h.alloc, one);
    mutate::free_subtree<false, false>(h.alloc, seven);
    EXPECT_EQ(h.alloc.live_bytes(), 0);
}

TEST(Conversions, BranchUToBranchBSizesSubarraysFromGroupCounts) {
    Hand h(false);
    std::vector<unsigned> five_groups, spread;
    for (unsigned d = 0; d < 160; ++d) five_groups.push_back(d);
    for (unsigned g = 0; g < 8; ++g) {
        for (unsigned i = 0; i < 20; ++i) spread.push_back(g * 32 + i);
    }
    for (const auto& [digits, subarrays] : {std::pair{five_groups, 5 * 512}, std::pair{spread, 8 * 384}}) {
        Edge u = h.branch_u(3, digits);
        const int64_t before = h.alloc.live_bytes();
        mutate::downgrade_u_to_b<false>(h.alloc, u, 3);
        EXPECT_EQ(u.tag_byte(), node::TAG_BRANCH_B);
        EXPECT_EQ(u.block<node::BranchB>()->level, 3);
        EXPECT_EQ(h.alloc.live_bytes() - before, 128 + subarrays - 4160);
        EXPECT_EQ(h.check(u, 3), 160u);
        for (unsigned d : digits) EXPECT_TRUE(get::test_set_swar(u, (uint64_t{d} << 16) | d, 3)) << d;
        mutate::free_subtree<false, false>(h.alloc, u);
    }
    EXPECT_EQ(h.alloc.live_bytes(), 0);
}

TEST(Conversions, DowngradesKeepSkippedBytesPopulationAndDigits) {
    Hand h(false);
    // A BranchB of form level 3 on a slot of level 5 with 6 children; the
    // edge skips key bytes 3 and 4 (0xab, 0xcd).
    Edge e = h.linear(7, 3, {9, 30, 33, 64, 100, 255});
    e.word1 |= uint64_t{0xcdab} << 24;
    mutate::upgrade_l7_to_b<false>(h.alloc, e);
    const uint64_t word1 = e.word1;
    mutate::downgrade_b_to_l7<false>(h.alloc, e);
    ASSERT_EQ(e.tag_byte(), node::TAG_LINEAR7);
    EXPECT_EQ(e.word1 & BYTE_MASKS[7], word1 & BYTE_MASKS[7]);
    auto* l7 = e.block<node::LinearBranch7>();
    EXPECT_EQ(l7->count, 6);
    EXPECT_EQ(l7->level, 3);
    const uint8_t want[8] = {9, 30, 33, 64, 100, 255, 0, 0};
    EXPECT_EQ(std::memcmp(l7->digits, want, 8), 0);
    EXPECT_EQ(l7->filter, (1u << 9) | (1u << 14) | (1u << 1) | (1u << 0) | (1u << 4) | (1u << 15));
    EXPECT_EQ(h.check(e, 5), 6u);
    // Down to two children and the 3-child form.
    mutate::remove(h.alloc, e, (uint64_t{0xcdab} << 24) | (9 << 16) | 9, 5);
    mutate::remove(h.alloc, e, (uint64_t{0xcdab} << 24) | (30 << 16) | 30, 5);
    mutate::remove(h.alloc, e, (uint64_t{0xcdab} << 24) | (33 << 16) | 33, 5);
    EXPECT_EQ(e.tag_byte(), node::TAG_LINEAR7);
    mutate::remove(h.alloc, e, (uint64_t{0xcdab} << 24) | (64 << 16) | 64, 5);
    ASSERT_EQ(e.tag_byte(), node::TAG_LINEAR3);
    auto* l3 = e.block<node::LinearBranch3>();
    EXPECT_EQ(l3->count, 2);
    EXPECT_EQ(l3->digits[2], 0);
    EXPECT_TRUE(l3->edges[2].is_empty());
    EXPECT_EQ(h.check(e, 5), 2u);
    mutate::free_subtree<false, false>(h.alloc, e);
    EXPECT_EQ(h.alloc.live_bytes(), 0);
}

TEST(Conversions, WrapSkipLevelSplitsTheSkippedBytes) {
    Hand h(false);
    // A branch of form level 2 on a slot of level 6 skipping bytes 2..5.
    Edge e = h.linear(3, 2, {1, 2});
    e.word1 |= uint64_t{0x44332211} << 16;
    // a = b: nothing stays skipped above; the child keeps bytes 2..4.
    Edge top = e;
    mutate::wrap_skip_level<false>(h.alloc, top, 6, 6, 2);
    ASSERT_EQ(top.tag_byte(), node::TAG_LINEAR3);
    auto* w = top.block<node::LinearBranch3>();
    EXPECT_EQ(w->level, 6);
    EXPECT_EQ(w->digits[0], 0x44);
    EXPECT_EQ(w->filter, 1u << 4);
    EXPECT_EQ(top.word1 & BYTE_MASKS[7], 1u);  // pop0 in 6 bytes, nothing skipped
    EXPECT_EQ(mutate::decode_value(w->edges[0], 2, 5), 0x332211u);
    EXPECT_EQ(h.check(top, 6), 2u);
    // a = C + 1: the child keeps only its pop0.
    Edge& inner = w->edges[0];
    mutate::wrap_skip_level<false>(h.alloc, inner, 3, 5, 2);
    auto* w2 = inner.block<node::LinearBranch3>();
    EXPECT_EQ(w2->digits[0], 0x11);
    EXPECT_EQ(w2->edges[0].word1 & BYTE_MASKS[7], 1u);
    EXPECT_EQ(mutate::decode_value(inner, 3, 5), 0x3322u);
    EXPECT_EQ(h.check(top, 6), 2u);
    mutate::free_subtree<false, false>(h.alloc, top);
    EXPECT_EQ(h.alloc.live_bytes(), 0);
}

TEST(Conversions, DeferredVariantsMarkTheReplacedNodeAndCarryTheVersionWord) {
    Hand h(true);
    Edge e = h.linear(3, 2, {1, 2, 3}, 6);
    auto* old3 = e.block<node::LinearBranch3>();
    mutate::upgrade_l3_to_l7<true>(h.alloc, e);
    auto* l7 = e.block<node::LinearBranch7>();
    EXPECT_EQ(l7->version, 6u);
    EXPECT_EQ(old3->version, 6u | 0x80000001u);  // retired: still readable until reclaimed
    l7->version = 8;
    mutate::upgrade_l7_to_b<true>(h.alloc, e);
    EXPECT_EQ(l7->version, 8u | 0x80000001u);
    EXPECT_EQ(e.block<node::BranchB>()->version, 0u);
    // With `later`, the old blocks wait for the caller's store.
    Edge copy = e;
    auto* b = copy.block<node::BranchB>();
    mutate::RetireList later;
    const uint64_t retired0 = h.collector->retired_bytes();
    mutate::downgrade_b_to_l7<true>(h.alloc, copy, &later);
    EXPECT_EQ(b->version, 0x80000001u);
    EXPECT_EQ(later.size(), 2u);  // one subarray and the node
    EXPECT_EQ(h.collector->retired_bytes(), retired0);
    mutate::publish_edge(e, copy);
    later.release(h.alloc);
    EXPECT_EQ(h.collector->retired_bytes() - retired0, 128u + 4 * 16);
    EXPECT_EQ(h.check(e, 2), 3u);
    mutate::free_subtree<true, false>(h.alloc, e);
    EXPECT_EQ(h.alloc.live_bytes(), 0);
}

// ---------------------------------------------------------------------------
// Subtree release
// ---------------------------------------------------------------------------

// A set trie with every form: sparse keys (branches of every size), dense
// runs (bitmap leaves, full-range edges), small clusters (leaves and
// immediates).
void fill(alloc::NodeAlloc& a, Edge& root, bool flat) {
    mutate::InsertPath path;
    std::vector<uint64_t> keys;
    for (uint64_t d = 0; d < 200; ++d) keys.push_back((d << 56) | (d * 0x10203));
    for (uint64_t i = 0; i < 600; ++i) keys.push_back(0x7f00000000000000 | i);
    for (uint64_t i = 0; i < 40; ++i) keys.push_back(0x7e00000000000000 | (i << 24) | (i * 7));
    for (uint64_t k : keys) {
        if (flat) {
            path.flush_and_forget();
            mutate::insert_with_path_flat(a, root, k, 8, path);
        } else {
            mutate::insert_with_path_occ<true>(a, root, k, 8, path);
        }
    }
}

TEST(FreeSubtree, LocalReleaseGivesEveryByteBack) {
    alloc::NodeAlloc a;
    Edge root{};
    fill(a, root, true);
    ASSERT_GT(a.live_bytes(), 0);
    mutate::free_subtree<false, false>(a, root);
    EXPECT_TRUE(root.is_empty());
    EXPECT_EQ(a.live_bytes(), 0);
    EXPECT_EQ(a.live_nodes(), 0);
    Edge empty{};
    mutate::free_subtree<false, false>(a, empty);
    EXPECT_TRUE(empty.is_empty());
    Edge invalid{0x1234, node::make_word1(13, 0)};
    mutate::free_subtree<false, false>(a, invalid);
    EXPECT_EQ(invalid.word0, 0x1234u);  // left alone
}

TEST(FreeSubtree, DeferredReleaseRetiresAndLeavesNodesAsTheyWere) {
    auto collector = occ::Collector::create();
    alloc::NodeAlloc a;
    a.defer_to(collector);
    Edge root{};
    fill(a, root, false);
    const int64_t live = a.live_bytes();
    ASSERT_EQ(root.tag_byte(), node::TAG_BRANCH_U);
    auto* node = root.block<node::BranchU>();
    const Edge first = node->edges[0];
    const uint64_t retired0 = collector->retired_bytes();
    mutate::free_subtree<true, false>(a, root);
    EXPECT_TRUE(root.is_empty());
    EXPECT_EQ(a.live_bytes(), 0);
    EXPECT_GE(collector->retired_bytes() - retired0, 4160u);  // exact sizes; live bytes round up to 16
    EXPECT_LE(static_cast<int64_t>(collector->retired_bytes() - retired0), live);
    const Edge after = node->edges[0];
    EXPECT_EQ(after.word0, first.word0);  // a reader inside still sees the old edges
    EXPECT_EQ(after.word1, first.word1);
    a.drop();
    collector->drain();
}

TEST(FreeSubtree, UnpublishedReleaseRecyclesAtOnce) {
    auto collector = occ::Collector::create();
    alloc::NodeAlloc a;
    a.defer_to(collector);
    Edge local{};
    for (uint64_t k = 0; k < 5; ++k) {
        mutate::InsertPath p;
        uint32_t batch = 0;
        mutate::insert_with_path_occ<false>(a, local, k << 56, 8, p, true, &batch);
    }
    void* root_node = local.block<void>();
    ASSERT_EQ(local.tag_byte(), node::TAG_LINEAR7);
    const uint64_t retired0 = collector->retired_bytes();  // the 3-child node the build replaced
    mutate::free_subtree_unpublished<false>(a, local);
    EXPECT_TRUE(local.is_empty());
    EXPECT_EQ(a.live_bytes(), 0);
    EXPECT_EQ(collector->retired_bytes(), retired0);
    // The node was given back last: the next 128-byte block is it, with no
    // epoch advance.
    void* again = a.alloc_block(128, 64);
    EXPECT_EQ(again, root_node);
    a.free_block(again, 128, 64);
    a.drop();
    collector->drain();
}

TEST(FreeSubtree, MapFlavourReleasesValueArraysSubarraysAndLeaves) {
    for (const bool unpublished : {false, true}) {
        auto collector = occ::Collector::create();
        alloc::NodeAlloc a;
        if (unpublished) a.defer_to(collector);
        // A 3-child branch of form level 2 (slot 2) over a map linear leaf of
        // 17 one-byte keys (cap 24 x 9 bytes), a map immediate of 3 keys (a
        // 32-byte value array) and a LeafBitmapL with two value subarrays.
        auto* n = static_cast<node::LinearBranch3*>(a.alloc_block(64, 64));
        n->level = 2;
        n->count = 3;
        n->digits[0] = 1;
        n->digits[1] = 2;
        n->digits[2] = 3;
        auto* leaf = static_cast<unsigned char*>(a.alloc_block(node::cap(17) * 9, 16));
        for (unsigned i = 0; i < 17; ++i) leaf[8 * node::cap(17) + i] = static_cast<unsigned char>(i);
        n->edges[0] = Edge{reinterpret_cast<uint64_t>(leaf), node::make_word1(node::leaf_tag(1), 16)};
        auto* values = static_cast<uint64_t*>(a.alloc_block(32, 16));
        n->edges[1] = Edge{reinterpret_cast<uint64_t>(values), node::make_word1(node::immed_tag(1, 3), 0x030201)};
        auto* bl = static_cast<node::LeafBitmapL*>(a.alloc_block(128, 64));
        for (unsigned i = 0; i < 21; ++i) bl->bitmap[i < 11 ? 0 : 7] |= 1u << (i % 11);
        bl->values[0] = static_cast<uint64_t*>(a.alloc_block(node::cap(11) * 8, 16));
        bl->values[7] = static_cast<uint64_t*>(a.alloc_block(node::cap(10) * 8, 16));
        n->edges[2] = Edge{reinterpret_cast<uint64_t>(bl), node::make_word1(node::TAG_LEAF_BITMAP, 20)};
        Edge e{reinterpret_cast<uint64_t>(n), node::make_word1(node::TAG_LINEAR3, 17 + 3 + 21 - 1)};
        validate::TreeStats stats{};
        const validate::Result r = validate::halvern_validate_and_stats<true>(e, 2, stats, 0);
        ASSERT_TRUE(r.ok()) << *r.error;
        if (unpublished) {
            mutate::free_subtree_unpublished<true>(a, e);
        } else {
            mutate::free_subtree<false, true>(a, e);
        }
        EXPECT_TRUE(e.is_empty());
        EXPECT_EQ(a.live_bytes(), 0);
        EXPECT_EQ(a.live_nodes(), 0);
        a.drop();
        collector->drain();
    }
}

TEST(FreeSubtree, BranchUOfFullRangeEdgesIsOneBlock) {
    alloc::NodeAlloc a;
    Edge e{0, node::make_word1(node::TAG_FULL, BYTE_MASKS[2])};
    ASSERT_TRUE(mutate::remove(a, e, 0x0101, 2));  // BranchU of 255 full-range edges and a bitmap leaf
    EXPECT_EQ(a.live_bytes(), 4160 + 64);
    mutate::free_subtree<false, false>(a, e);
    EXPECT_EQ(a.live_bytes(), 0);
    EXPECT_TRUE(e.is_empty());
}

}  // namespace
}  // namespace halvern
