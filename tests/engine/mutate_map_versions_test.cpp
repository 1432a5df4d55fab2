// Guard words of the reader-safe map writers: how far each insertion and
// removal advances the tree word, the batch counter and the version words
// of the branch nodes on its path, variant by variant, and the stop of a
// covered writer with no tree word bound.
//
// The trie used: a root branch R (form level 8) whose one child X is a
// 3-slot linear branch of form level 3 (skipping key bytes 3..6) with two
// children: a 2-byte leaf of 30 keys (digit 0x10, room for two more) and
// a 2-byte immediate (digit 0x20).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "alloc.h"
#include "get.h"
#include "mutate.h"
#include "mutate_map.h"
#include "occ.h"
#include "validate.h"

namespace halvern {
namespace {

using mutate_map::MapInsertResult;
using node::Edge;
using std::uint32_t;
using std::uint64_t;

constexpr uint64_t TOP = 0x5100004400000000ULL;  // key byte 7, and key byte 4 skipped below R
uint64_t key_at(uint64_t digit, uint64_t low) { return TOP | digit << 16 | low; }

uint32_t version_of(const Edge& e) {
    switch (e.tag_byte()) {
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: return e.block<node::LinearBranch3>()->version;
        case node::TAG_BRANCH_B: return e.block<node::BranchB>()->version;
        case node::TAG_BRANCH_U: return e.block<node::BranchU>()->version;
        default: ADD_FAILURE() << "not a branch"; return 0;
    }
}

enum class Variant { StoreVersioned, SlotVersioned, StoreUnversioned, SlotUnversioned };

// A covered tree on a deferred allocator (tree word bound, covered-root
// flag 1), holding the trie described above.
class Covered : public ::testing::Test {
protected:
    Covered() {
        alloc.defer_to(collector);
        alloc.bind_tree_word(&tree);
        alloc.cover_root();
        for (uint64_t i = 0; i < 30; ++i) insert(Variant::StoreVersioned, key_at(0x10, i * 3));
        insert(Variant::StoreVersioned, key_at(0x10, 200));
        insert(Variant::StoreVersioned, key_at(0x20, 7));
        insert(Variant::StoreVersioned, key_at(0x10, 201));  // the 33rd key splits the 7-byte leaf
        EXPECT_EQ(x().tag_byte(), node::TAG_LINEAR3);
        EXPECT_EQ(x().block<node::LinearBranch3>()->count, 2);
        EXPECT_EQ(x().block<node::LinearBranch3>()->level, 3);
        EXPECT_TRUE(remove_versioned(key_at(0x10, 201)).removed);
        EXPECT_TRUE(remove_versioned(key_at(0x10, 200)).removed);
        EXPECT_EQ(x().block<node::LinearBranch3>()->edges[0].tag_byte(), node::leaf_tag(2));
    }
    ~Covered() override {
        mutate::free_subtree<true, true>(alloc, root);
        alloc.drop();
        collector->drain();
    }

    MapInsertResult insert(Variant v, uint64_t key, bool batch = false) {
        MapInsertResult r{};
        switch (v) {
            case Variant::StoreVersioned:
                mutate_map::map_insert_with_path_occ<false, false>(r, alloc, root, key, key, 8, path, batch, &counter);
                break;
            case Variant::SlotVersioned:
                mutate_map::map_insert_with_path_occ<true, false>(r, alloc, root, key, key, 8, path, batch, &counter);
                break;
            case Variant::StoreUnversioned:
                mutate_map::map_insert_with_path_occ<false, true>(r, alloc, root, key, key, 8, path);
                break;
            case Variant::SlotUnversioned:
                mutate_map::map_insert_with_path_occ<true, true>(r, alloc, root, key, key, 8, path);
                break;
        }
        return r;
    }
    mutate_map::MapRemoveResult remove_versioned(uint64_t key, bool batch = false) {
        return mutate_map::map_remove_occ<false>(alloc, root, key, 8, batch, &counter);
    }

    const Edge& x() const { return root.block<node::LinearBranch3>()->edges[0]; }

    // The words every case looks at, before and after.
    struct Words {
        uint64_t tree;
        uint32_t counter;
        uint32_t r;
        uint32_t x;
    };
    Words words() const { return {tree.load(), counter, version_of(root), version_of(x())}; }
    void expect_advanced(const Words& before, uint64_t tree_by, uint32_t counter_by, uint32_t r_by,
                         uint32_t x_by) const {
        const Words now = words();
        EXPECT_EQ(now.tree - before.tree, tree_by) << "tree word";
        EXPECT_EQ(now.counter - before.counter, counter_by) << "batch counter";
        EXPECT_EQ(now.r - before.r, r_by) << "root node R";
        EXPECT_EQ(now.x - before.x, x_by) << "node X";
    }

    std::shared_ptr<occ::Collector> collector = occ::Collector::create();
    alloc::NodeAlloc alloc;
    std::atomic<uint64_t> tree{0};
    uint32_t counter = 0;
    Edge root{};
    mutate::InsertPath path;
};

// Insertions: one table row per (variant, key) with the advance of every
// word. A present key costs a versioned value-storing writer one window
// at the leaf (X +2) and a slot-returning one nothing; an unversioned
// writer locks every node on its path (+2 each) whatever it finds. A new
// key in the leaf in place: one window at each level, the root's own
// store in a tree-word window (flag 1) or none (unversioned).
TEST_F(Covered, InsertionAdvancesTheWordsOfItsTable) {
    struct Row {
        Variant variant;
        uint64_t key;
        uint64_t tree, counter;
        uint32_t r, x;
    };
    const uint64_t present = key_at(0x10, 9);
    const Row rows[] = {
        {Variant::StoreVersioned, present, 0, 0, 0, 2},
        {Variant::SlotVersioned, present, 0, 0, 0, 0},
        {Variant::StoreUnversioned, present, 0, 0, 2, 2},
        {Variant::SlotUnversioned, present, 0, 0, 2, 2},
        {Variant::StoreVersioned, key_at(0x10, 100), 2, 0, 2, 2},
        {Variant::SlotVersioned, key_at(0x10, 101), 2, 0, 2, 2},
        {Variant::StoreUnversioned, key_at(0x10, 102), 0, 0, 2, 2},
        {Variant::SlotUnversioned, key_at(0x10, 103), 0, 0, 2, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "variant " << static_cast<int>(row.variant) << " key " << row.key);
        const Words before = words();
        insert(row.variant, row.key);
        expect_advanced(before, row.tree, row.counter, row.r, row.x);
        EXPECT_EQ(version_of(root) % 2, 0u);
        EXPECT_EQ(version_of(x()) % 2, 0u);
    }
    // A new child of X: its slot in a span of its own, then the child's
    // store (versioned +4); one span over both (unversioned +2).
    Words before = words();
    insert(Variant::StoreVersioned, key_at(0x40, 1));
    expect_advanced(before, 2, 0, 2, 4);
    ASSERT_TRUE(remove_versioned(key_at(0x40, 1)).removed);
    before = words();
    insert(Variant::StoreUnversioned, key_at(0x40, 1));
    expect_advanced(before, 0, 0, 2, 2);
}

// The same new key with the covered-root flag at 2 (the caller holds the
// tree word odd) or in batch mode: the tree word stays; in batch mode the
// counter takes the root's window instead.
TEST_F(Covered, FlagTwoAndBatchModeLeaveTheTreeWordAlone) {
    alloc.set_covered_root(alloc::ROOT_HELD_ODD);
    Words before = words();
    insert(Variant::StoreVersioned, key_at(0x10, 100));
    expect_advanced(before, 0, 0, 2, 2);
    ASSERT_TRUE(remove_versioned(key_at(0x10, 100)).removed);  // in place under X and R
    expect_advanced(before, 0, 0, 4, 4);
    alloc.set_covered_root(alloc::ROOT_COVERED);
    before = words();
    insert(Variant::StoreVersioned, key_at(0x10, 100), true);
    expect_advanced(before, 0, 2, 2, 2);
    ASSERT_TRUE(remove_versioned(key_at(0x10, 100), true).removed);
    expect_advanced(before, 0, 4, 4, 4);
}

// A split below X is built in a private edge with a private counter: the
// published words advance by one window per level, as for any new key.
TEST_F(Covered, SplitPublishesInOneWindow) {
    for (uint64_t i = 0; i < 2; ++i) insert(Variant::StoreVersioned, key_at(0x10, 150 + i));  // 32: full
    ASSERT_EQ(x().block<node::LinearBranch3>()->edges[0].tag_byte(), node::leaf_tag(2));
    const Words before = words();
    insert(Variant::StoreVersioned, key_at(0x10, 0x0701));  // key byte 1 differs: a branch of form level 2
    EXPECT_EQ(x().block<node::LinearBranch3>()->edges[0].tag_byte(), node::TAG_LINEAR3);
    expect_advanced(before, 2, 0, 2, 2);
}

// Removals: an absent key costs the versioned writer nothing and the
// unversioned one +2 on every node it passed; X losing its last child is
// advanced by 4 (the child's store, its own span) and then marked
// obsolete and retired, R likewise, and the root edge empties in one
// tree-word window.
TEST_F(Covered, RemovalAdvancesTheWordsOfItsTable) {
    Words before = words();
    EXPECT_FALSE(remove_versioned(key_at(0x10, 1)).removed);
    EXPECT_FALSE(remove_versioned(key_at(0x60, 1)).removed);
    expect_advanced(before, 0, 0, 0, 0);
    EXPECT_FALSE(mutate_map::map_remove_occ<true>(alloc, root, key_at(0x10, 1), 8).removed);
    expect_advanced(before, 0, 0, 2, 2);

    before = words();
    ASSERT_TRUE(remove_versioned(key_at(0x20, 7)).removed);  // X's child empties: X's own span too
    expect_advanced(before, 2, 0, 2, 4);
    for (uint64_t i = 1; i < 30; ++i) ASSERT_TRUE(remove_versioned(key_at(0x10, i * 3)).removed);
    ASSERT_EQ(x().block<node::LinearBranch3>()->count, 1);

    before = words();
    const auto* r_node = root.block<node::LinearBranch3>();
    const auto* x_node = x().block<node::LinearBranch3>();
    ASSERT_TRUE(remove_versioned(key_at(0x10, 0)).removed);  // the last key
    EXPECT_TRUE(root.is_empty());
    const uint32_t obsolete = node::VERSION_OBSOLETE | node::VERSION_LOCKED;
    // Retired, not yet recycled: the collector has not advanced.
    EXPECT_EQ(x_node->version, (before.x + 4) | obsolete);
    EXPECT_EQ(r_node->version, (before.r + 4) | obsolete);
    EXPECT_EQ(tree.load() - before.tree, 2u);
}

// A covered tree of its own for each row below: R (form level 8) whose
// one child X (form level 3, skipping key bytes 3..6) holds 33 keys over
// `digits` digits of key byte 2; the full 7-byte leaf they filled split
// into X, which grew to a BranchB when there are 8 digits.
class Rooted {
public:
    explicit Rooted(unsigned digits) {
        alloc_.defer_to(collector_);
        alloc_.bind_tree_word(&tree);
        alloc_.cover_root();
        for (uint64_t i = 0; i < 33; ++i) insert(false, key_at(0x10 * (1 + i % digits), i));
    }
    ~Rooted() {
        mutate::free_subtree<true, true>(alloc_, root);
        alloc_.drop();
        collector_->drain();
    }
    Rooted(const Rooted&) = delete;
    Rooted& operator=(const Rooted&) = delete;

    void insert(bool unversioned, uint64_t key) {
        MapInsertResult r{};
        if (unversioned) {
            mutate_map::map_insert_with_path_occ<false, true>(r, alloc_, root, key, key, 8, path_);
        } else {
            mutate_map::map_insert_with_path_occ<false, false>(r, alloc_, root, key, key, 8, path_);
        }
        EXPECT_EQ(r.present, 0u);
    }
    const Edge& x() const { return root.block<node::LinearBranch3>()->edges[0]; }

    std::atomic<uint64_t> tree{0};
    Edge root{};

private:
    std::shared_ptr<occ::Collector> collector_ = occ::Collector::create();
    alloc::NodeAlloc alloc_;
    mutate::InsertPath path_;
};

// A new child of a BranchB: versioned, its slot span and the child's store
// (X +4); unversioned, the slot span and the span of the descent (X +4).
// A full branch converted, or a node wrapped, below R costs R one window
// more in the versioned writer (R +4: the conversion, then the
// population); the new node then takes the key as a new child.
TEST(CoveredShapes, BranchGrowthAdvancesTheWordsOfItsTable) {
    struct Row {
        unsigned digits;
        uint64_t key;
        bool unversioned;
        uint8_t x_tag_after;
        uint64_t tree;
        uint32_t r, x;  // x: the node at X's edge after the call, against X before it
    };
    const Row rows[] = {
        {8, key_at(0x10, 200), false, node::TAG_BRANCH_B, 2, 2, 2},  // an existing child of the BranchB
        {8, key_at(0x10, 200), true, node::TAG_BRANCH_B, 0, 2, 2},
        {8, key_at(0x05, 1), false, node::TAG_BRANCH_B, 2, 2, 4},    // a new child of the BranchB
        {8, key_at(0x05, 1), true, node::TAG_BRANCH_B, 0, 2, 4},
        {3, key_at(0x05, 1), false, node::TAG_LINEAR7, 2, 4, 4},     // the 3-slot X becomes a 7-slot one
        {3, key_at(0x05, 1), true, node::TAG_LINEAR7, 0, 2, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "digits " << row.digits << " key " << row.key << " unversioned "
                                        << row.unversioned);
        Rooted t(row.digits);
        const uint64_t tree = t.tree.load();
        const uint32_t r = version_of(t.root);
        const uint32_t x = version_of(t.x());
        t.insert(row.unversioned, row.key);
        ASSERT_EQ(t.x().tag_byte(), row.x_tag_after);
        EXPECT_EQ(t.tree.load() - tree, row.tree) << "tree word";
        EXPECT_EQ(version_of(t.root) - r, row.r) << "root node R";
        EXPECT_EQ(version_of(t.x()) - x, row.x) << "node at X's edge";
    }
    // A key outside X's skipped bytes (key byte 4): a one-child branch W of
    // form level 5 above X, new (version 0), takes the key beside X.
    for (bool unversioned : {false, true}) {
        SCOPED_TRACE(testing::Message() << "wrap, unversioned " << unversioned);
        Rooted t(3);
        const uint64_t tree = t.tree.load();
        const uint32_t r = version_of(t.root);
        const auto* x_node = t.x().block<node::LinearBranch3>();
        const uint32_t x = x_node->version;
        t.insert(unversioned, key_at(0x10, 1) ^ (uint64_t{1} << 32));
        const auto* w = t.x().block<node::LinearBranch3>();
        ASSERT_EQ(w->level, 5);
        ASSERT_EQ(w->count, 2);
        EXPECT_EQ(t.tree.load() - tree, unversioned ? 0u : 2u);
        EXPECT_EQ(version_of(t.root) - r, unversioned ? 2u : 4u);
        EXPECT_EQ(w->version, unversioned ? 2u : 4u);
        EXPECT_EQ(x_node->version, x) << "X stays as it was, below W";
    }
}

// An empty covered root: the new root branch is stored in one window and
// the root's population in another (tree word +4); the branch gets its
// slot span and the child's store (+4). Unversioned: the branch +2 only.
TEST(CoveredEmptyRoot, FirstKeyAdvancesTreeWordByFour) {
    for (bool unversioned : {false, true}) {
        auto collector = occ::Collector::create();
        alloc::NodeAlloc alloc;
        alloc.defer_to(collector);
        std::atomic<uint64_t> tree{0};
        alloc.bind_tree_word(&tree);
        alloc.cover_root();
        Edge root{};
        mutate::InsertPath path;
        MapInsertResult r{};
        if (unversioned) {
            mutate_map::map_insert_with_path_occ<false, true>(r, alloc, root, 42, 7, 8, path);
        } else {
            mutate_map::map_insert_with_path_occ<false, false>(r, alloc, root, 42, 7, 8, path);
        }
        EXPECT_EQ(tree.load(), unversioned ? 0u : 4u);
        EXPECT_EQ(version_of(root), unversioned ? 2u : 4u);
        const Edge& child = root.block<node::LinearBranch3>()->edges[0];
        EXPECT_EQ(child.tag_byte(), 0x70);
        EXPECT_EQ(r.slot, &child.word0);
        mutate::free_subtree<true, true>(alloc, root);
        alloc.drop();
        collector->drain();
    }
}

void covered_without_tree_word_insert() {
    alloc::NodeAlloc alloc;
    alloc.set_covered_root(alloc::ROOT_COVERED);
    Edge root{};
    mutate::InsertPath path;
    MapInsertResult r{};
    mutate_map::map_insert_with_path_occ<false, false>(r, alloc, root, 1, 1, 8, path);
}
void covered_without_tree_word_remove() {
    alloc::NodeAlloc alloc;
    Edge root{};
    mutate::InsertPath path;
    MapInsertResult r{};
    mutate_map::map_insert_with_path_occ<false, true>(r, alloc, root, 1, 1, 8, path);
    alloc.set_covered_root(alloc::ROOT_COVERED);
    mutate_map::map_remove_occ<false>(alloc, root, 1, 8);
}

TEST(CoveredDeathTest, NoTreeWordBound) {
    EXPECT_DEATH(covered_without_tree_word_insert(), "tree_version on a tree with no tree word bound");
    EXPECT_DEATH(covered_without_tree_word_remove(), "tree_version on a tree with no tree word bound");
}

}  // namespace
}  // namespace halvern
