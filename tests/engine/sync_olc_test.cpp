// One optimistic attempt at a time, on tries built by exclusive writes:
// every row of the insertion and removal tables, with the form limits at
// their boundaries. Each scenario checks the outcome, the form the slot
// takes, every key's value, and the validator once the attempts are done.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "sync.h"
#include "sync_olc.h"

namespace halvern {
namespace {

using node::Edge;
using std::uint64_t;
using sync_olc::Outcome;

constexpr std::uint8_t LEAF1 = node::leaf_tag(1);
constexpr std::uint8_t BITMAP = node::TAG_LEAF_BITMAP;

Edge& root_edge(map::HalvernMap& t) { return t.core.root; }
Edge& root_edge(set::HalvernSet& t) { return t.root; }

// The edge where a key's search ends below the root (the first edge that
// is no branch, or the empty child slot of a branch that lacks the digit)
// and the tag of the branch holding it (0 at the root).
struct Slot {
    Edge edge;
    std::uint8_t parent_tag;
    unsigned level;
    unsigned parent_children;
};

Slot slot_of(const Edge& root, uint64_t key) {
    Edge e = root;
    unsigned level = 8;
    std::uint8_t parent = 0;
    unsigned children = 0;
    for (;;) {
        const std::uint8_t tag = e.tag_byte();
        if (tag < node::TAG_LINEAR3 || tag > node::TAG_BRANCH_U) return {e, parent, level, children};
        unsigned form = level;
        const Edge* child = nullptr;
        if (tag == node::TAG_BRANCH_U) {
            auto* b = e.block<node::BranchU>();
            child = &b->edges[(key >> (8 * (level - 1))) & 0xff];
            children = static_cast<unsigned>(sync::branch_u_digits_shared(*b, 0));
        } else if (tag == node::TAG_BRANCH_B) {
            auto* b = e.block<node::BranchB>();
            form = b->level;
            const unsigned d = (key >> (8 * (form - 1))) & 0xff;
            children = 0;
            for (uint32_t w : b->bitmap) children += static_cast<unsigned>(__builtin_popcount(w));
            if ((b->bitmap[d >> 5] >> (d & 31)) & 1) {
                child = &b->subarrays[d >> 5][__builtin_popcount(b->bitmap[d >> 5] & ((1u << (d & 31)) - 1))];
            }
        } else {
            auto* b = e.block<node::LinearBranch7>();
            form = b->level;
            const unsigned d = (key >> (8 * (form - 1))) & 0xff;
            children = b->count;
            for (unsigned i = 0; i < b->count; ++i) {
                if (b->digits[i] == d) child = &b->edges[i];
            }
        }
        parent = tag;
        level = form - 1;
        if (child == nullptr) return {Edge{}, parent, level, children};
        e = *child;
    }
}

uint64_t value_of(uint64_t key) { return key ^ 0x5555; }

// A concurrent map or set with a model, changed by single optimistic
// attempts (counted as the writer frame counts them) or built by exclusive
// writes.
template <bool IsMap>
struct Olc {
    using Handle = std::conditional_t<IsMap, sync::SyncHalvernMap, sync::SyncHalvernSet>;
    using Tree = std::conditional_t<IsMap, map::HalvernMap, set::HalvernSet>;
    Handle h;
    std::map<uint64_t, uint64_t> model;
    uint64_t slot = h.shared().enter_writer();

    // Every key inserted in one exclusive write: the single-writer forms.
    void build(const std::vector<uint64_t>& keys) {
        h.shared().exclusive_write(false, [&](Tree& t) {
            for (uint64_t k : keys) {
                if constexpr (IsMap) {
                    t.insert(k, value_of(k));
                } else {
                    t.insert_deferred(k);
                }
            }
        });
        for (uint64_t k : keys) model[k] = value_of(k);
        ASSERT_EQ(h.shared().published_kind(), map::ROOT_TREE);
    }
    void remove_exclusive(uint64_t key) {
        h.shared().exclusive_write(true, [&](Tree& t) {
            if constexpr (IsMap) {
                t.remove(key);
            } else {
                t.remove_deferred(key);
            }
        });
        model.erase(key);
    }

    Edge root() { return h.shared().exclusive_read([](Tree& t) { return root_edge(t); }); }
    Slot slot_for(uint64_t key) { return slot_of(root(), key); }
    std::string dump() { return fixture::dump(root(), 8, IsMap ? fixture::Flavor::Map : fixture::Flavor::Set); }

    sync_olc::Result attempt(bool insert, uint64_t key, uint64_t value) {
        const std::optional<sync::RootSnapshot> s = h.shared().read_root();
        const Edge root{s->root.a, s->root.b};
        alloc::NodeAlloc& a = h.shared().node_alloc();
        sync_olc::Result r;
        if constexpr (IsMap) {
            r = insert ? sync_olc::insert_map(a, root, key, value) : sync_olc::remove_map(a, root, key);
        } else {
            r = insert ? sync_olc::insert_set(a, root, key) : sync_olc::remove_set(a, root, key);
        }
        if (r.outcome == Outcome::Inserted || r.outcome == Outcome::Replaced) model[key] = value;
        if (r.outcome == Outcome::Inserted) h.shared().population().add(slot, 1);
        if (r.outcome == Outcome::Removed) {
            model.erase(key);
            h.shared().population().add(slot, -1);
        }
        if (r.outcome == Outcome::Inserted || r.outcome == Outcome::Removed) h.shared().mark_dirty(key);
        return r;
    }
    sync_olc::Result insert(uint64_t key) { return attempt(true, key, value_of(key) + 1); }
    sync_olc::Result remove(uint64_t key) { return attempt(false, key, 0); }

    // Every key answers as the model says, the count is exact and the trie
    // valid.
    void check() {
        EXPECT_EQ(h.shared().exclusive_query([](Tree& t) { return t.validate_defensive(); }), std::nullopt) << dump();
        EXPECT_EQ(h.len(), model.size());
        h.shared().exclusive_read([&](Tree& t) {
            for (const auto& [k, v] : model) {
                if constexpr (IsMap) {
                    EXPECT_EQ(t.get(k), v) << k;
                } else {
                    EXPECT_TRUE(t.contains(k)) << k;
                }
            }
            return 0;
        });
    }
};

using MapOlc = Olc<true>;
using SetOlc = Olc<false>;

std::vector<uint64_t> range_keys(uint64_t base, uint64_t step, unsigned n) {
    std::vector<uint64_t> keys;
    for (unsigned i = 0; i < n; ++i) keys.push_back(base + step * i);
    return keys;
}
std::vector<uint64_t> operator+(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint64_t TOP = uint64_t{1} << 56;
constexpr uint64_t FAR = 0xFF00000000000000ULL;
// Keys under another top byte, enough to make any build a tree.
const std::vector<uint64_t> PAD = range_keys(FAR, 1, 40);

// ---------------------------------------------------------------------------
// Insertion: branches
// ---------------------------------------------------------------------------

template <class T>
class OlcBoth : public ::testing::Test {};
using Flavours = ::testing::Types<MapOlc, SetOlc>;
TYPED_TEST_SUITE(OlcBoth, Flavours);

TYPED_TEST(OlcBoth, LinearBranchesTakeDigitsUntilFull) {
    for (const unsigned children : {2u, 3u, 6u, 7u}) {
        SCOPED_TRACE(children);
        TypeParam t;
        std::vector<uint64_t> keys;
        for (unsigned d = 0; d < children; ++d) keys = keys + range_keys(d * TOP, 1, 40 / children + 1);
        t.build(keys);
        const Slot before = t.slot_for(100 * TOP);
        ASSERT_EQ(before.parent_tag, children <= 3 ? node::TAG_LINEAR3 : node::TAG_LINEAR7) << t.dump();
        const Outcome expected = children == 3 || children == 7 ? Outcome::Fallback : Outcome::Inserted;
        EXPECT_EQ(t.insert(100 * TOP + 9).outcome, expected);
        if (expected == Outcome::Inserted) {
            EXPECT_EQ(t.slot_for(100 * TOP + 9).edge.tag_byte(), node::immed_tag(7, 1));
            EXPECT_EQ(t.slot_for(100 * TOP).parent_children, children + 1);
        }
        t.check();
    }
}

TYPED_TEST(OlcBoth, BranchBTakesDigitsUpTo192) {
    for (const unsigned children : {191u, 192u}) {
        TypeParam t;
        t.build(range_keys(0, TOP, children));
        ASSERT_EQ(t.slot_for(250 * TOP).parent_tag, node::TAG_BRANCH_B);
        EXPECT_EQ(t.insert(250 * TOP + 3).outcome, children == 191 ? Outcome::Inserted : Outcome::Fallback);
        t.check();
    }
    // Group counts 0, 1, 2, 3 and 4 before the insertion: new subarrays at
    // 0, 1, 2 and 4 (capacity classes 1, 2, 4, 8), in place at 3.
    TypeParam t;
    t.build(range_keys(0, TOP, 10) + PAD);
    for (uint64_t d = 40; d < 45; ++d) {
        EXPECT_EQ(t.insert(d * TOP + 1).outcome, Outcome::Inserted);
        EXPECT_EQ(t.slot_for(d * TOP + 1).edge.tag_byte(), node::immed_tag(7, 1));
    }
    EXPECT_EQ(t.slot_for(0).parent_children, 16u);
    t.check();
}

TYPED_TEST(OlcBoth, EmptySlotsOfABranchUOnly) {
    TypeParam t;
    t.build(range_keys(0, TOP, 200));
    const Slot empty = t.slot_for(230 * TOP);
    ASSERT_EQ(empty.parent_tag, node::TAG_BRANCH_U);
    ASSERT_EQ(empty.edge.tag_byte(), node::TAG_EMPTY);
    EXPECT_EQ(t.insert(230 * TOP + 77).outcome, Outcome::Inserted);
    EXPECT_EQ(t.slot_for(230 * TOP + 77).edge.tag_byte(), node::immed_tag(7, 1));
    t.check();
}

TYPED_TEST(OlcBoth, SkippedPrefixMismatch) {
    TypeParam t;
    // Under top byte 1 a branch at form 2 skips bytes 2..6.
    const uint64_t x = TOP + 0x0000123456000000ULL;
    t.build(range_keys(x + 0x100, 1, 20) + range_keys(x + 0x200, 1, 20) + PAD);
    const uint64_t off_prefix = TOP + 0x0000999999000100ULL;
    EXPECT_EQ(t.insert(off_prefix).outcome, Outcome::Fallback);
    EXPECT_EQ(t.remove(off_prefix).outcome, Outcome::Absent) << "a branch's prefix rules the key out";
    t.check();
}

// ---------------------------------------------------------------------------
// Map insertion: leaves and immediates
// ---------------------------------------------------------------------------

TEST(OlcMapInsert, ImmediatesGrowThroughValueArraysIntoALeaf) {
    MapOlc t;
    const uint64_t x = TOP + 0x0000123456000000ULL;
    t.build(range_keys(x + 0x100, 1, 20) + range_keys(x + 0x200, 1, 20) + PAD);
    // A form-2 branch gains digit 3: a one-key immediate of a 1-byte key.
    const uint64_t base = x + 0x300;
    for (unsigned n = 1; n <= 7; ++n) {
        EXPECT_EQ(t.insert(base + 2 * n).outcome, Outcome::Inserted) << n;
        EXPECT_EQ(t.slot_for(base).edge.tag_byte(), node::immed_tag(1, n)) << t.dump();
        EXPECT_EQ(t.insert(base + 2 * n).outcome, Outcome::Replaced);
    }
    EXPECT_EQ(t.insert(base + 1).outcome, Outcome::Inserted);
    EXPECT_EQ(t.slot_for(base).edge.tag_byte(), LEAF1);
    EXPECT_EQ(t.slot_for(base).edge.word1 & 0xff, 7u);
    t.check();
    // A one-key immediate of 4-byte keys becomes a two-entry linear leaf.
    MapOlc w;
    const uint64_t y = TOP + 0x0000120000000000ULL;
    w.build(range_keys(y + (uint64_t{1} << 32), 1, 20) + range_keys(y + (uint64_t{2} << 32), 1, 20) + PAD);
    const uint64_t z = y + (uint64_t{3} << 32);
    EXPECT_EQ(w.insert(z + 7).outcome, Outcome::Inserted);
    EXPECT_EQ(w.slot_for(z).edge.tag_byte(), node::immed_tag(4, 1));
    EXPECT_EQ(w.insert(z + 7).outcome, Outcome::Replaced);
    EXPECT_EQ(w.insert(z + 9).outcome, Outcome::Inserted);
    EXPECT_EQ(w.slot_for(z).edge.tag_byte(), node::leaf_tag(4));
    w.check();
}

TEST(OlcMapInsert, LinearLeavesGrowAndSplit) {
    MapOlc t;
    const uint64_t x = TOP + 0x0000123456000000ULL;
    t.build(range_keys(x + 0x100, 2, 16) + range_keys(x + 0x200, 1, 20) + PAD);
    ASSERT_EQ(t.slot_for(x + 0x100).edge.tag_byte(), LEAF1) << t.dump();
    EXPECT_EQ(t.insert(x + 0x100).outcome, Outcome::Replaced);
    // 16 -> 17 takes a new block (capacity 16 to 24), 17..24 in place.
    for (unsigned i = 0; i < 9; ++i) {
        EXPECT_EQ(t.insert(x + 0x101 + 2 * i).outcome, Outcome::Inserted);
        EXPECT_EQ(t.slot_for(x + 0x100).edge.tag_byte(), LEAF1);
    }
    EXPECT_EQ(t.slot_for(x + 0x100).edge.word1 & 0xff, 24u);  // 25 keys: the 1-byte leaf is full
    EXPECT_EQ(t.insert(x + 0x1F0).outcome, Outcome::Inserted);
    EXPECT_EQ(t.slot_for(x + 0x100).edge.tag_byte(), node::TAG_LEAF_BITMAP) << "26 keys make a bitmap leaf";
    t.check();
    // A full leaf of 2-byte keys splits at the higher byte on the 33rd key.
    MapOlc w;
    const uint64_t y = TOP + 0x0000120000000000ULL;
    w.build(range_keys(y + 0x10000, 0x101, 32) + range_keys(y + 0x20000, 1, 5) + PAD);
    ASSERT_EQ(w.slot_for(y + 0x10000).edge.tag_byte(), node::leaf_tag(2)) << w.dump();
    EXPECT_EQ(w.insert(y + 0x1FFFF).outcome, Outcome::Inserted);
    const std::uint8_t split = w.slot_for(y + 0x10000).parent_tag;
    EXPECT_TRUE(split >= node::TAG_LINEAR3 && split <= node::TAG_BRANCH_U) << w.dump();
    w.check();
}

TEST(OlcMapInsert, BitmapLeafTakesKeysUntil255) {
    const uint64_t x = TOP + 0x0000123456789A00ULL;
    for (const unsigned n : {100u, 254u, 255u}) {
        SCOPED_TRACE(n);
        MapOlc t;
        t.build(range_keys(x, 1, n) + PAD);
        ASSERT_EQ(t.slot_for(x).edge.tag_byte(), node::TAG_LEAF_BITMAP);
        EXPECT_EQ(t.insert(x + 3).outcome, Outcome::Replaced);
        EXPECT_EQ(t.insert(x + 255).outcome, n == 255 ? Outcome::Fallback : Outcome::Inserted);
        t.check();
    }
}

// ---------------------------------------------------------------------------
// Set insertion: leaves and immediates
// ---------------------------------------------------------------------------

TEST(OlcSetInsert, LeavesImmediatesAndFullRange) {
    SetOlc t;
    const uint64_t x = TOP + 0x0000123456000000ULL;
    t.build(range_keys(x + 0x100, 2, 16) + range_keys(x + 0x200, 1, 256) + PAD);
    EXPECT_EQ(t.slot_for(x + 0x200).edge.tag_byte(), node::TAG_FULL) << t.dump();
    EXPECT_EQ(t.insert(x + 0x2AB).outcome, Outcome::Present) << "a full-range edge holds every key";
    EXPECT_EQ(t.insert(x + 0x100).outcome, Outcome::Present);
    for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(t.insert(x + 0x101 + 2 * i).outcome, Outcome::Inserted);
    EXPECT_EQ(t.insert(x + 0x1F0).outcome, Outcome::Inserted);
    EXPECT_EQ(t.slot_for(x + 0x100).edge.tag_byte(), node::TAG_LEAF_BITMAP) << "26 keys";
    EXPECT_EQ(t.insert(x + 0x1F0).outcome, Outcome::Present);
    // A new digit of the form-2 branch: a one-key immediate growing in
    // place up to 15 keys, then a linear leaf.
    const uint64_t base = x + 0x300;
    for (unsigned n = 1; n <= 15; ++n) {
        EXPECT_EQ(t.insert(base + n).outcome, Outcome::Inserted);
        EXPECT_EQ(t.slot_for(base).edge.tag_byte(), node::immed_tag(1, n));
    }
    EXPECT_EQ(t.insert(base + 5).outcome, Outcome::Present);
    EXPECT_EQ(t.insert(base + 99).outcome, Outcome::Inserted);
    EXPECT_EQ(t.slot_for(base).edge.tag_byte(), LEAF1);
    t.check();
    // The bitmap leaf takes keys up to 255 and declines the 256th.
    SetOlc b;
    b.build(range_keys(x, 1, 254) + PAD);
    EXPECT_EQ(b.insert(x + 254).outcome, Outcome::Inserted);
    EXPECT_EQ(b.insert(x + 255).outcome, Outcome::Fallback);
    b.check();
    // A full 2-byte leaf splits.
    SetOlc w;
    const uint64_t y = TOP + 0x0000120000000000ULL;
    w.build(range_keys(y + 0x10000, 0x101, 32) + range_keys(y + 0x20000, 1, 5) + PAD);
    ASSERT_EQ(w.slot_for(y + 0x10000).edge.tag_byte(), node::leaf_tag(2)) << w.dump();
    EXPECT_EQ(w.insert(y + 0x1FFFF).outcome, Outcome::Inserted);
    w.check();
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

TEST(OlcMapRemove, LinearLeavesShrinkIntoImmediates) {
    const uint64_t x = TOP + 0x0000123456000000ULL;
    for (const unsigned n : {8u, 7u, 17u}) {
        SCOPED_TRACE(n);
        MapOlc t;
        t.build(range_keys(x + 0x100, 3, n == 7 ? 8 : n) + range_keys(x + 0x200, 1, 30) + PAD);
        if (n == 7) t.remove_exclusive(x + 0x100 + 3 * 7);  // the exclusive removal keeps a leaf of 7
        ASSERT_EQ(t.slot_for(x + 0x100).edge.tag_byte(), LEAF1) << t.dump();
        EXPECT_EQ(t.remove(x + 0x101).outcome, Outcome::Absent);
        EXPECT_EQ(t.remove(x + 0x103).outcome, Outcome::Removed);
        // 8 > 7 / 1 stays a leaf of 7 (in place); 7 becomes an immediate
        // of 6; 17 -> 16 takes a smaller block.
        EXPECT_EQ(t.slot_for(x + 0x100).edge.tag_byte(), n == 7 ? node::immed_tag(1, 6) : LEAF1);
        t.check();
    }
}

TEST(OlcMapRemove, BitmapLeafShrinksIntoALinearLeaf) {
    const uint64_t x = TOP + 0x0000123456789A00ULL;
    for (const unsigned n : {22u, 21u}) {
        SCOPED_TRACE(n);
        MapOlc t;
        t.build(range_keys(x, 1, 40) + PAD);
        for (unsigned i = 40; i > n; --i) t.remove_exclusive(x + i - 1);
        ASSERT_EQ(t.slot_for(x).edge.tag_byte(), node::TAG_LEAF_BITMAP) << t.dump();
        EXPECT_EQ(t.remove(x + 200).outcome, Outcome::Absent);
        EXPECT_EQ(t.remove(x + 3).outcome, Outcome::Removed);
        EXPECT_EQ(t.slot_for(x).edge.tag_byte(), n == 21 ? LEAF1 : BITMAP);
        t.check();
    }
    // In place within a group, and a group's only key (its subarray goes).
    MapOlc t;
    t.build(range_keys(x, 1, 32) + std::vector<uint64_t>{x + 37, x + 40} + PAD);
    ASSERT_EQ(t.slot_for(x).edge.tag_byte(), node::TAG_LEAF_BITMAP) << t.dump();
    EXPECT_EQ(t.remove(x + 3).outcome, Outcome::Removed);
    EXPECT_EQ(t.remove(x + 37).outcome, Outcome::Removed);
    EXPECT_EQ(t.remove(x + 40).outcome, Outcome::Removed);
    t.check();
}

TEST(OlcMapRemove, ImmediatesAndEmptiedEdges) {
    MapOlc t;
    const uint64_t x = TOP + 0x0000123456000000ULL;
    t.build(range_keys(x + 0x100, 1, 20) + range_keys(x + 0x200, 1, 20) + PAD);
    const uint64_t base = x + 0x300;
    for (unsigned n = 1; n <= 5; ++n) ASSERT_EQ(t.insert(base + n).outcome, Outcome::Inserted);
    // 5 -> 4 (a new array), 4 -> 3 (in place), 3 -> 2 (a new array), 2 -> 1.
    for (unsigned n = 5; n >= 2; --n) {
        EXPECT_EQ(t.remove(base + 99).outcome, Outcome::Absent);
        EXPECT_EQ(t.remove(base + n).outcome, Outcome::Removed);
        EXPECT_EQ(t.slot_for(base).edge.tag_byte(), node::immed_tag(1, n - 1));
    }
    // The last key would empty an edge of a linear branch.
    EXPECT_EQ(t.remove(base + 1).outcome, Outcome::Fallback);
    t.check();
    // Under a BranchU the edge is emptied while 162 or more stay occupied.
    MapOlc u;
    u.build(range_keys(0, TOP, 200));
    for (uint64_t d = 199; d >= 162; --d) u.remove_exclusive(d * TOP);
    ASSERT_EQ(u.slot_for(0).parent_tag, node::TAG_BRANCH_U);
    EXPECT_EQ(u.remove(161 * TOP).outcome, Outcome::Removed) << "162 occupied, this one counted";
    EXPECT_EQ(u.remove(160 * TOP).outcome, Outcome::Fallback) << "161 occupied";
    u.check();
}

TEST(OlcSetRemove, LeavesBitmapsAndImmediates) {
    const uint64_t x = TOP + 0x0000123456000000ULL;
    // Level 1: a leaf of 16 keys leaves an immediate of 15; 17 keys a leaf
    // in a smaller block, 18 keys a leaf edited in place.
    for (const unsigned n : {16u, 17u, 18u}) {
        SetOlc t;
        t.build(range_keys(x + 0x100, 3, n) + range_keys(x + 0x200, 1, 30) + PAD);
        ASSERT_EQ(t.slot_for(x + 0x100).edge.tag_byte(), LEAF1) << t.dump();
        EXPECT_EQ(t.remove(x + 0x101).outcome, Outcome::Absent);
        EXPECT_EQ(t.remove(x + 0x103).outcome, Outcome::Removed);
        EXPECT_EQ(t.slot_for(x + 0x100).edge.tag_byte(), n == 16 ? node::immed_tag(1, 15) : LEAF1);
        t.check();
    }
    // LeafBitmap1: 22 keys stay a bitmap leaf; 21 become a 1-byte leaf.
    for (const unsigned n : {22u, 21u}) {
        SetOlc t;
        t.build(range_keys(x + 0x400, 1, 40) + PAD);
        for (unsigned i = 40; i > n; --i) t.remove_exclusive(x + 0x400 + i - 1);
        ASSERT_EQ(t.slot_for(x + 0x400).edge.tag_byte(), node::TAG_LEAF_BITMAP) << t.dump();
        EXPECT_EQ(t.remove(x + 0x4F0).outcome, Outcome::Absent);
        EXPECT_EQ(t.remove(x + 0x405).outcome, Outcome::Removed);
        EXPECT_EQ(t.slot_for(x + 0x400).edge.tag_byte(), n == 21 ? LEAF1 : BITMAP);
        t.check();
    }
    // An immediate loses its middle key; its last key would empty the edge
    // of a linear branch; a full-range edge is the exclusive removal's.
    SetOlc t;
    t.build(range_keys(x + 0x100, 1, 16) + range_keys(x + 0x200, 1, 256) + PAD);
    for (unsigned k = 1; k <= 3; ++k) ASSERT_EQ(t.insert(x + 0x300 + k).outcome, Outcome::Inserted);
    EXPECT_EQ(t.remove(x + 0x302).outcome, Outcome::Removed);
    EXPECT_EQ(t.slot_for(x + 0x300).edge.tag_byte(), node::immed_tag(1, 2));
    EXPECT_EQ(t.remove(x + 0x301).outcome, Outcome::Removed);
    EXPECT_EQ(t.remove(x + 0x303).outcome, Outcome::Fallback);
    EXPECT_EQ(t.remove(x + 0x277).outcome, Outcome::Fallback);
    t.check();
    // Under a BranchU of 200 edges the only key of an immediate goes.
    SetOlc u;
    u.build(range_keys(0, TOP, 200));
    ASSERT_EQ(u.insert(230 * TOP + 1).outcome, Outcome::Inserted);
    EXPECT_EQ(u.remove(230 * TOP + 1).outcome, Outcome::Removed);
    EXPECT_EQ(u.slot_for(230 * TOP).edge.tag_byte(), node::TAG_EMPTY);
    u.check();
}

// A leaf's own skipped bytes that rule the key out: the exclusive removal
// decides.
TEST(OlcMapRemove, LeafPrefixMismatchFallsBack) {
    MapOlc t;
    const uint64_t x = TOP + 0x0000123456789A00ULL;
    t.build(range_keys(x, 1, 40) + PAD);
    ASSERT_EQ(t.slot_for(x).edge.tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(t.remove(TOP + 0x0000999999999900ULL).outcome, Outcome::Fallback);
    t.check();
}

}  // namespace
}  // namespace halvern
