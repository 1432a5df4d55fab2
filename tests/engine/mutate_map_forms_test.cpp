// Map-flavour form transitions at their thresholds, up by insertion and
// down by removal, for the single writer and the reader-safe writers
// (versioned in batch mode and unversioned on a local-mode allocator,
// versioned on a covered deferred one); the slot a split re-locates; the
// recorded path after a split (regression: re-inserted keys must be whole
// keys); the builders; and the fixed stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc.h"
#include "get.h"
#include "mutate.h"
#include "mutate_map.h"
#include "nav.h"
#include "occ.h"
#include "support/fixture.h"
#include "validate.h"

namespace halvern {
namespace {

using mutate_map::MapEntry;
using mutate_map::MapInsertResult;
using mutate_map::MapRemoveResult;
using node::BYTE_MASKS;
using node::Edge;
using std::uint64_t;

enum class Writer { Flat, Versioned, Unversioned, VersionedDeferred };

uint64_t value_of(uint64_t key) { return key * 0x9e3779b97f4a7c15ULL + 1; }
int64_t accounted(uint64_t bytes) { return static_cast<int64_t>((bytes + 15) & ~uint64_t{15}); }

// One allocator and one writer variant; tries live in edges the tests own.
class Harness {
public:
    explicit Harness(Writer w) : writer_(w) {
        if (writer_ != Writer::VersionedDeferred) return;
        collector_ = occ::Collector::create();
        alloc_.defer_to(collector_);
        alloc_.bind_tree_word(&tree_word_);
        alloc_.cover_root();
    }
    ~Harness() {
        alloc_.drop();
        if (collector_) collector_->drain();
    }

    MapInsertResult insert(Edge& e, unsigned level, uint64_t key, uint64_t value) {
        MapInsertResult r{};
        path_.flush_and_forget();
        switch (writer_) {
            case Writer::Flat:
                mutate_map::map_insert_with_path_flat<false>(r, alloc_, e, key, value, level, path_);
                break;
            case Writer::Versioned:
                mutate_map::map_insert_with_path_occ<false, false>(r, alloc_, e, key, value, level, path_, true,
                                                                   &counter_);
                break;
            case Writer::Unversioned:
                mutate_map::map_insert_with_path_occ<false, true>(r, alloc_, e, key, value, level, path_);
                break;
            case Writer::VersionedDeferred:
                mutate_map::map_insert_with_path_occ<false, false>(r, alloc_, e, key, value, level, path_);
                break;
        }
        return r;
    }
    MapInsertResult insert(Edge& e, unsigned level, uint64_t key) { return insert(e, level, key, value_of(key)); }
    void insert_all(Edge& e, unsigned level, const std::vector<uint64_t>& keys) {
        for (uint64_t k : keys) ASSERT_EQ(insert(e, level, k).present, 0u) << k;
    }
    MapRemoveResult remove(Edge& e, unsigned level, uint64_t key) {
        path_.flush_and_forget();
        switch (writer_) {
            case Writer::Flat: return mutate_map::map_remove(alloc_, e, key, level);
            case Writer::Versioned: return mutate_map::map_remove_occ<false>(alloc_, e, key, level, true, &counter_);
            case Writer::Unversioned: return mutate_map::map_remove_occ<true>(alloc_, e, key, level);
            case Writer::VersionedDeferred: return mutate_map::map_remove_occ<false>(alloc_, e, key, level);
        }
        return {false, 0};
    }
    void release(Edge& e) {
        if (writer_ == Writer::Flat) {
            mutate::free_subtree<false, true>(alloc_, e);
        } else {
            mutate::free_subtree<true, true>(alloc_, e);
        }
    }
    // The subtree passes the validator with the expected population.
    void expect_valid(const Edge& e, unsigned level, uint64_t population) {
        validate::TreeStats stats{};
        const validate::Result r = validate::halvern_validate_and_stats<true>(e, static_cast<uint8_t>(level), stats, 0);
        ASSERT_TRUE(r.ok()) << *r.error << "\n" << fixture::dump(e, level, fixture::Flavor::Map);
        EXPECT_EQ(r.population, population);
    }
    int64_t live() const { return alloc_.live_bytes(); }
    alloc::NodeAlloc& alloc() { return alloc_; }
    mutate::InsertPath& path() { return path_; }
    Writer writer() const { return writer_; }

private:
    Writer writer_;
    std::shared_ptr<occ::Collector> collector_;
    alloc::NodeAlloc alloc_;
    mutate::InsertPath path_;
    std::atomic<uint64_t> tree_word_{0};
    std::uint32_t counter_ = 0;
};

class MapForms : public ::testing::TestWithParam<Writer> {
protected:
    Harness h{GetParam()};
};

std::string writer_name(const ::testing::TestParamInfo<Writer>& param) {
    switch (param.param) {
        case Writer::Flat: return "Flat";
        case Writer::Versioned: return "Versioned";
        case Writer::Unversioned: return "Unversioned";
        case Writer::VersionedDeferred: return "VersionedDeferred";
    }
    return "?";
}

uint8_t tag_of(const Edge& e) { return e.tag_byte(); }

// One step of a walk through the forms at one edge: insert (or remove) a
// key, then the edge's tag, the bytes the allocator holds for it, and
// whether its block stayed where it was.
struct Step {
    bool insert;
    uint64_t key;
    uint8_t tag;
    int64_t live;
    bool same_block;
};

void walk(Harness& h, Edge& e, unsigned level, const std::vector<Step>& steps) {
    uint64_t population = 0;
    for (const Step& s : steps) {
        const uint64_t before = e.word0;
        SCOPED_TRACE(testing::Message() << (s.insert ? "insert " : "remove ") << s.key);
        if (s.insert) {
            const MapInsertResult r = h.insert(e, level, s.key);
            ASSERT_EQ(r.present, 0u);
            ASSERT_EQ(r.slot, get::locate_slot(e, s.key, level));
            ASSERT_EQ(*r.slot, value_of(s.key));
            ++population;
        } else {
            const MapRemoveResult r = h.remove(e, level, s.key);
            ASSERT_TRUE(r.removed);
            ASSERT_EQ(r.value, value_of(s.key));
            --population;
        }
        EXPECT_EQ(tag_of(e), s.tag);
        EXPECT_EQ(h.live(), s.live);
        if (s.same_block) {
            EXPECT_EQ(e.word0, before) << "block moved";
        }
        if (!s.same_block && e.tag_byte() != node::immed_tag(level, 1) && e.word0 != 0) {
            EXPECT_NE(e.word0, before) << "block expected to move";
        }
        ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, level, population));
        for (uint64_t k = 0; k < 256; ++k) {
            const std::optional<uint64_t> v = get::get_map_swar(e, k, level);
            if (v) {
                EXPECT_EQ(*v, value_of(k));
            }
        }
    }
}

// Map immediates of 1-byte keys at level 1: one key inline, value arrays
// of 16, 32 and 64 bytes (moved at 2, 3 and 5 keys, edited in place
// otherwise), a linear leaf at the 8th key; and the same way back down.
TEST_P(MapForms, OneByteImmediatesValueArraysAndLeafAtLevelOne) {
    Edge e{};
    walk(h, e, 1,
         {
             {true, 0x10, 0x10, 0, false},
             {true, 0x12, 0x11, 16, false},
             {true, 0x14, 0x12, 32, false},
             {true, 0x11, 0x13, 32, true},
             {true, 0x16, 0x14, 64, false},
             {true, 0x13, 0x15, 64, true},
             {true, 0x15, 0x16, 64, true},
             {true, 0x17, 5, accounted(8 * 9), false},   // 8-entry leaf, the 64-byte array given back
             {false, 0x12, 5, accounted(8 * 9), true},   // 7 entries: in place (cap 8)
             {false, 0x17, 0x15, 64, false},             // 6 entries: an immediate again
             {false, 0x10, 0x14, 64, true},
             {false, 0x16, 0x13, 32, false},
             {false, 0x13, 0x12, 32, true},
             {false, 0x11, 0x11, 16, false},
             {false, 0x15, 0x10, 0, false},              // the survivor's value inline
             {false, 0x14, 0, 0, false},
         });
    EXPECT_TRUE(e.is_empty());
}

// At every slot level an immediate holds 7 / L keys and the next one
// makes a linear leaf of key size L; removal condenses a leaf of 7 / L
// entries back into an immediate, or empties the edge.
TEST_P(MapForms, ImmediateToLeafAtEveryLevel) {
    for (unsigned level = 1; level <= 7; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        Edge e{};
        const unsigned fit = 7 / level;
        const uint64_t base = level == 1 ? 0 : uint64_t{0x3} << (8 * (level - 1));
        std::vector<uint64_t> keys;
        for (unsigned i = 0; i <= fit; ++i) keys.push_back(base + i * 5 + 1);
        for (unsigned i = 0; i < fit; ++i) {
            ASSERT_EQ(h.insert(e, level, keys[i]).present, 0u);
            EXPECT_EQ(tag_of(e), node::immed_tag(level, i + 1));
            EXPECT_EQ(h.live(), i == 0 ? 0 : accounted(8 * node::cap(i + 1)));
        }
        ASSERT_EQ(h.insert(e, level, keys[fit]).present, 0u);
        EXPECT_EQ(tag_of(e), node::leaf_tag(level));
        EXPECT_EQ(e.word1 & BYTE_MASKS[level], fit);  // pop0
        EXPECT_EQ(h.live(), accounted(node::cap(fit + 1) * (8 + level)));
        ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, level, fit + 1));
        // fit + 1 entries are above the floor: one leaves in the leaf form.
        ASSERT_TRUE(h.remove(e, level, keys[0]).removed);
        EXPECT_EQ(tag_of(e), node::leaf_tag(level));
        // fit entries are at the floor: the next removal condenses.
        ASSERT_TRUE(h.remove(e, level, keys[1]).removed);
        if (fit == 1) {
            EXPECT_TRUE(e.is_empty());
        } else {
            EXPECT_EQ(tag_of(e), node::immed_tag(level, fit - 1));
            for (unsigned i = 2; i <= fit; ++i) EXPECT_EQ(get::get_map_swar(e, keys[i], level), value_of(keys[i]));
            h.release(e);
        }
        EXPECT_EQ(h.live(), 0);
    }
}

// A linear leaf moves to a new block exactly when it gains its 3rd, 5th,
// 9th, 13th, 17th and 25th entry, whatever the order of arrival.
TEST_P(MapForms, LinearLeafMovesOnlyAtCapacityClassBoundaries) {
    for (bool ascending : {true, false}) {
        Edge e{};
        const unsigned level = 5;
        uint64_t population = 0;
        for (uint64_t i = 0; i < 32; ++i) {
            const uint64_t key = ascending ? 0x0101010000 + i * 3 : 0x0101010000 + (31 - i) * 3;
            const uint64_t before = e.word0;
            ASSERT_EQ(h.insert(e, level, key).present, 0u);
            ++population;
            if (population < 2) continue;
            EXPECT_EQ(tag_of(e), node::leaf_tag(level));
            const bool boundary = population == 2 || node::cap(population) != node::cap(population - 1);
            EXPECT_EQ(e.word0 != before, boundary) << "entry " << population;
            EXPECT_EQ(h.live(), accounted(node::cap(population) * (8 + level)));
        }
        ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, level, 32));
        // And back: a new block exactly at 24, 16, 12, 8, 4, 2 and 1 entries.
        for (uint64_t i = 0; i < 31; ++i) {
            const uint64_t before = e.word0;
            ASSERT_TRUE(h.remove(e, level, 0x0101010000 + i * 3).removed);
            const uint64_t left = 31 - i;
            EXPECT_EQ(e.word0 != before, node::cap(left) != node::cap(left + 1)) << "entries " << left;
        }
        h.release(e);
        EXPECT_EQ(h.live(), 0);
    }
}

// A 1-byte linear leaf of 25 becomes a LeafBitmapL at the 26th key, at
// level 1 and below skipped key bytes (which it keeps); a LeafBitmapL
// left with 20 keys becomes a 1-byte leaf again, keeping them too.
TEST_P(MapForms, OneByteLeafToBitmapLeafAt26AndBackAt20) {
    // Level 3: 33 keys sharing key bytes 1 and 2 make a full 3-byte leaf
    // split into a bitmap leaf that skips those bytes.
    const uint64_t prefix = 0xabcd00;
    Edge e{};
    std::vector<uint64_t> keys;
    for (uint64_t b = 0; b < 33; ++b) keys.push_back(prefix | (b * 7));
    ASSERT_NO_FATAL_FAILURE(h.insert_all(e, 3, keys));
    ASSERT_EQ(tag_of(e), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(e.word1 & 0xff, 32u);
    EXPECT_EQ((e.word1 >> 8) & 0xffff, 0xabcdu) << "skipped key bytes";
    for (std::size_t i = 0; i < 12; ++i) {
        ASSERT_TRUE(h.remove(e, 3, keys[i]).removed);
        EXPECT_EQ(tag_of(e), node::TAG_LEAF_BITMAP);
    }
    ASSERT_TRUE(h.remove(e, 3, keys[12]).removed);  // 21 -> 20
    ASSERT_EQ(tag_of(e), node::TAG_LEAF_K1);
    EXPECT_EQ(e.word1 & 0xff, 19u);
    EXPECT_EQ((e.word1 >> 8) & 0xffff, 0xabcdu);
    EXPECT_EQ(h.live(), accounted(24 * 9));
    ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, 3, 20));
    for (std::size_t i = 0; i < 5; ++i) ASSERT_EQ(h.insert(e, 3, keys[i]).present, 0u);  // 25: still linear
    ASSERT_EQ(tag_of(e), node::TAG_LEAF_K1);
    ASSERT_EQ(h.insert(e, 3, keys[5]).present, 0u);  // 26
    ASSERT_EQ(tag_of(e), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(e.word1 & 0xff, 25u);
    EXPECT_EQ((e.word1 >> 8) & 0xffff, 0xabcdu);
    ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, 3, 26));
    for (uint64_t k : keys) {
        const std::optional<uint64_t> v = get::get_map_swar(e, k, 3);
        if (v) {
            EXPECT_EQ(*v, value_of(k));
        }
    }
    h.release(e);

    // Level 1: ascending keys fill a 1-byte leaf (a 288-byte block at 25).
    Edge f{};
    for (uint64_t b = 0; b < 25; ++b) ASSERT_EQ(h.insert(f, 1, b * 9).present, 0u);
    EXPECT_EQ(tag_of(f), node::TAG_LEAF_K1);
    EXPECT_EQ(h.live(), accounted(32 * 9));
    const MapInsertResult r = h.insert(f, 1, 100);
    EXPECT_EQ(tag_of(f), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(f.word1 & 0xff, 25u);
    EXPECT_EQ(r.slot, get::locate_slot(f, 100, 1)) << "slot re-located in the new bitmap leaf";
    EXPECT_EQ(h.path().length, 0u) << "a linear leaf turned bitmap leaf is not recorded";
    ASSERT_NO_FATAL_FAILURE(h.expect_valid(f, 1, 26));
    h.release(f);
    EXPECT_EQ(h.live(), 0);
}

// A LeafBitmapL group's value subarray: 8 bytes for its first key, a new
// block when it gains its 2nd, 3rd, 5th, 9th, 13th, 17th and 25th key,
// in place otherwise; and the same way down, a group losing its last key
// losing its subarray.
TEST_P(MapForms, BitmapLeafValueSubarraysFollowTheCapacityClass) {
    Edge e{};
    // 33 keys outside group 1 that share key byte 1: a full 2-byte leaf
    // that becomes a bitmap leaf, and keeps it above its floor.
    std::vector<uint64_t> spread;
    for (uint64_t i = 0; i < 33; ++i) spread.push_back(0x7700 | (64 + i * 5));
    ASSERT_NO_FATAL_FAILURE(h.insert_all(e, 2, spread));
    ASSERT_EQ(tag_of(e), node::TAG_LEAF_BITMAP);
    const auto* leaf = e.block<node::LeafBitmapL>();
    ASSERT_EQ(leaf->values[1], nullptr);
    const uint64_t* before = nullptr;
    for (uint64_t i = 0; i < 32; ++i) {
        const uint64_t key = 0x7700 | (32 + ((i * 13) & 31));  // group 1 in scrambled order
        const int64_t live_before = h.live();
        ASSERT_EQ(h.insert(e, 2, key).present, 0u);
        const uint64_t* now = leaf->values[1];
        const bool boundary = node::cap(i + 1) != node::cap(i);
        EXPECT_EQ(now != before, boundary) << "group size " << i + 1;
        EXPECT_EQ(h.live() - live_before, boundary ? accounted(8 * node::cap(i + 1)) - accounted(8 * node::cap(i)) : 0);
        before = now;
    }
    ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, 2, spread.size() + 32));
    for (uint64_t i = 0; i < 32; ++i) {
        ASSERT_TRUE(h.remove(e, 2, 0x7700 | (32 + i)).removed);
        const uint64_t left = 31 - i;
        const uint64_t* now = leaf->values[1];
        EXPECT_EQ(now != before, node::cap(left) != node::cap(left + 1)) << "group size " << left;
        before = now;
    }
    EXPECT_EQ(leaf->values[1], nullptr);
    ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, 2, spread.size()));
    h.release(e);
    EXPECT_EQ(h.live(), 0);
}

// A full leaf of 2..7-byte keys: a LeafBitmapL when the 33 keys share all
// but their last byte, else a 3-slot linear branch at the highest
// differing byte with every entry re-inserted below it (pop0 32); the new
// key's slot is found again in the new structure.
TEST_P(MapForms, FullLeafSplitsWithTheSlotRelocated) {
    struct Case {
        unsigned level;
        uint64_t base;
        uint64_t step;
        uint8_t tag_after;
        unsigned form_level;  // of the branch; 0 for a bitmap leaf
    };
    const Case cases[] = {
        {2, 0x4400, 3, node::TAG_LEAF_BITMAP, 0},  // share byte 1
        {2, 0x4400, 0x11, node::TAG_LINEAR3, 2},   // byte 1 differs
        {3, 0x560000, 0x17, node::TAG_LINEAR3, 2}, // share byte 2, not byte 1
        {6, 0x010203040000, 0x1000003, node::TAG_BRANCH_B, 4},  // 33 children at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " step " << c.step);
        Edge e{};
        std::vector<uint64_t> keys;
        for (uint64_t i = 0; i < 33; ++i) keys.push_back(c.base + i * c.step);
        const uint64_t middle = keys[17];
        keys.erase(keys.begin() + 17);
        ASSERT_NO_FATAL_FAILURE(h.insert_all(e, c.level, keys));
        ASSERT_EQ(tag_of(e), node::leaf_tag(c.level));
        const MapInsertResult r = h.insert(e, c.level, middle, 4242);
        ASSERT_EQ(r.present, 0u);
        ASSERT_EQ(tag_of(e), c.tag_after);
        ASSERT_EQ(r.slot, get::locate_slot(e, middle, c.level));
        EXPECT_EQ(*r.slot, 4242u);
        if (c.form_level != 0) {
            EXPECT_EQ(nav::child_level(e, e.tag_byte(), c.level), c.form_level);
            EXPECT_EQ(e.word1 & BYTE_MASKS[c.form_level], 32u) << "pop0 of the split edge";
            EXPECT_EQ(mutate::decode_value(e, c.form_level, c.level),
                      mutate::decode_value(Edge{0, c.base}, c.form_level, c.level))
                << "skipped key bytes of the split edge";
        } else {
            EXPECT_EQ((e.word1 >> 8) & BYTE_MASKS[c.level - 1], c.base >> 8);
        }
        ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, c.level, 33));
        h.release(e);
        EXPECT_EQ(h.live(), 0);
    }
}

// Regression: a full 2..7-byte leaf that splits into a branch re-inserts
// its entries as whole keys. With keys that hold only their low bytes the
// path recorded by the last re-insertion carried a truncated prefix, and
// a container's fast path would then have written a later key's value
// into the wrong leaf.
TEST(MapSplitPath, RecordedPathAfterASplitCarriesTheWholeKeyPrefix) {
    alloc::NodeAlloc alloc;
    mutate::InsertPath path;
    Edge root{};
    const uint64_t top = 0xab00000000000000ULL;  // key byte 7: above the splitting leaf's slot level
    // 33 keys under one 7-byte leaf at level 7, differing in key bytes 1
    // and 0: the 33rd splits it into a branch of form level 2 whose last
    // group (the 10 keys of byte 1 = 0x21) ends in a 1-byte leaf at level 1.
    std::vector<uint64_t> keys;
    for (uint64_t i = 0; i < 23; ++i) keys.push_back(top | 0x1000 | i);
    for (uint64_t i = 0; i < 10; ++i) keys.push_back(top | 0x2100 | (i * 2));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        MapInsertResult r{};
        path.flush_and_forget();
        mutate_map::map_insert_with_path_flat<false>(r, alloc, root, keys[i], value_of(keys[i]), 8, path);
        ASSERT_EQ(r.present, 0u);
    }
    // The split happened: the root's child is the new branch of form level 2.
    const auto* root_node = root.block<node::LinearBranch3>();
    ASSERT_EQ(root_node->edges[0].tag_byte(), node::TAG_LINEAR3);
    ASSERT_EQ(root_node->edges[0].block<node::LinearBranch3>()->level, 2);

    // The last re-insertion recorded the level-1 leaf of the 0x21 group.
    ASSERT_GE(path.length, 2u);
    EXPECT_EQ(path.prefix, (top | 0x2100) >> 8) << "the prefix must keep the key bytes above the split";
    ASSERT_NE(path.cached_linear_leaf, nullptr);
    EXPECT_EQ(path.entries[0]->block<void>(), path.cached_linear_leaf);
    EXPECT_EQ(path.leaf_population, 10u);
    // The recorded entries are the leaf's edge, the split edge and the root.
    EXPECT_EQ(path.entries[1], &root_node->edges[0]);
    EXPECT_EQ(path.widths[1], 2u);
    EXPECT_EQ(path.entries[2], &root);
    EXPECT_EQ(path.widths[2], 8u);
    // A key built from the recorded prefix is found from the root in the
    // recorded leaf.
    Edge leaf = *path.entries[0];
    EXPECT_EQ(get::locate_slot(root, path.prefix << 8 | 2, 8), get::locate_slot(leaf, 2, 1));
    EXPECT_EQ(get::locate_slot(root, 0x2102, 8), nullptr) << "no key without the top byte";

    validate::TreeStats stats{};
    EXPECT_TRUE(validate::halvern_validate_and_stats<true>(root, 8, stats, 0).ok());
    path.flush_and_forget();
    mutate::free_subtree<false, true>(alloc, root);
    EXPECT_EQ(alloc.live_bytes(), 0);
}

// Branches up the ladder as children arrive (3-slot, 7-slot, BranchB at
// 8, BranchU at 193) and down as they leave (BranchB at 160, 7-slot at 6,
// 3-slot at 2, gone at 0).
TEST_P(MapForms, BranchLadderUpAndDown) {
    Edge root{};
    auto key_of = [](uint64_t d) { return d << 56 | 0x55; };
    const std::pair<uint64_t, uint8_t> up[] = {{1, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {192, 3}, {193, 4}, {256, 4}};
    uint64_t n = 0;
    for (const auto& [count, tag] : up) {
        for (; n < count; ++n) ASSERT_EQ(h.insert(root, 8, key_of(n)).present, 0u);
        EXPECT_EQ(tag_of(root), tag) << count << " children";
    }
    ASSERT_NO_FATAL_FAILURE(h.expect_valid(root, 8, 256));
    const std::pair<uint64_t, uint8_t> down[] = {{161, 4}, {160, 3}, {7, 3}, {6, 2}, {3, 2}, {2, 1}, {1, 1}, {0, 0}};
    for (const auto& [count, tag] : down) {
        for (; n > count; --n) ASSERT_TRUE(h.remove(root, 8, key_of(n - 1)).removed);
        EXPECT_EQ(tag_of(root), tag) << count << " children";
        if (count > 0) {
            ASSERT_NO_FATAL_FAILURE(h.expect_valid(root, 8, count));
        }
    }
    EXPECT_EQ(h.live(), 0);
}

// A BranchB whose edge skips key bytes is first wrapped under a one-child
// branch at its form level + 1 before it becomes a BranchU; a key leaving
// a skipped prefix gets a one-child branch at the highest differing level.
TEST_P(MapForms, SkippedPrefixesWrapAboveBranchesAndLeaves) {
    Edge e{};
    const unsigned level = 7;
    auto key_of = [](uint64_t d) { return 0x11223300000000ULL | d << 16 | 0x4455; };  // differ in key byte 2
    for (uint64_t d = 0; d < 192; ++d) ASSERT_EQ(h.insert(e, level, key_of(d)).present, 0u);
    ASSERT_EQ(tag_of(e), node::TAG_BRANCH_B);
    EXPECT_EQ(e.block<node::BranchB>()->level, 3);
    ASSERT_EQ(h.insert(e, level, key_of(192)).present, 0u);
    ASSERT_EQ(tag_of(e), node::TAG_LINEAR3) << "wrapped at form level 4";
    const auto* wrap = e.block<node::LinearBranch3>();
    EXPECT_EQ(wrap->level, 4);
    EXPECT_EQ(wrap->count, 1);
    EXPECT_EQ(wrap->edges[0].tag_byte(), node::TAG_BRANCH_U);
    EXPECT_EQ(e.word1 & BYTE_MASKS[4], 192u);
    ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, level, 193));

    // A key that differs in key byte 5 (inside the skipped bytes 4..6).
    const uint64_t stray = 0x11993300000000ULL;
    ASSERT_EQ(h.insert(e, level, stray).present, 0u);
    ASSERT_EQ(tag_of(e), node::TAG_LINEAR3);
    const auto* top = e.block<node::LinearBranch3>();
    EXPECT_EQ(top->level, 6);
    EXPECT_EQ(top->count, 2);
    EXPECT_EQ(e.word1 & BYTE_MASKS[6], 193u);
    ASSERT_NO_FATAL_FAILURE(h.expect_valid(e, level, 194));
    EXPECT_EQ(get::get_map_swar(e, stray, level), value_of(stray));
    h.release(e);
    EXPECT_EQ(h.live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, MapForms,
                         ::testing::Values(Writer::Flat, Writer::Versioned, Writer::Unversioned,
                                           Writer::VersionedDeferred),
                         writer_name);

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

TEST(MapBuilders, LinearLeafLayout) {
    alloc::NodeAlloc alloc;
    // n = 3, K = 2: cap 4, 40 bytes; values at 0..23, keys from byte 32.
    const MapEntry run[] = {{0xff0102, 10}, {0x0203, 20}, {0x0304, 30}};
    Edge e{};
    mutate_map::build_map_leaf<false>(alloc, e, 2, run, 3);
    EXPECT_EQ(e.tag_byte(), 6);
    EXPECT_EQ(e.word1 & BYTE_MASKS[7], 2u) << "pop0 2, no other decode byte";
    EXPECT_EQ(alloc.live_bytes(), accounted(40));
    const auto* block = e.block<unsigned char>();
    const uint64_t* values = e.block<uint64_t>();
    EXPECT_EQ(values[0], 10u);
    EXPECT_EQ(values[2], 30u);
    EXPECT_EQ(values[3], 0u);
    const unsigned char keys[8] = {0x02, 0x01, 0x03, 0x02, 0x04, 0x03, 0, 0};  // bytes above K dropped
    EXPECT_EQ(std::memcmp(block + 32, keys, 8), 0);
    // Read back: suffixes only, room for one more.
    const std::vector<MapEntry> back = mutate_map::read_map_leaf(e, 2, 3);
    EXPECT_EQ(back, (std::vector<MapEntry>{{0x0102, 10}, {0x0203, 20}, {0x0304, 30}}));
    EXPECT_GE(back.capacity(), 4u);
    mutate::free_subtree<false, true>(alloc, e);

    // K = 7, n = 2: 30 bytes, keys at 16 and 23; K = 1, n = 25: 288 bytes.
    const MapEntry two[] = {{0x01020304050607, 1}, {0x01020304050608, 2}};
    mutate_map::build_map_leaf<false>(alloc, e, 7, two, 2);
    EXPECT_EQ(e.tag_byte(), 11);
    EXPECT_EQ(alloc.live_bytes(), accounted(30));
    EXPECT_EQ(e.block<unsigned char>()[23], 0x08);
    mutate::free_subtree<false, true>(alloc, e);
    std::vector<MapEntry> many;
    for (uint64_t i = 0; i < 25; ++i) many.push_back({i * 10, i});
    mutate_map::build_map_leaf<false>(alloc, e, 1, many.data(), many.size());
    EXPECT_EQ(e.word1 & 0xff, 24u);
    EXPECT_EQ(alloc.live_bytes(), accounted(288));
    EXPECT_EQ(e.block<unsigned char>()[256 + 24], 240);
    mutate::free_subtree<false, true>(alloc, e);
    EXPECT_EQ(alloc.live_bytes(), 0);
}

TEST(MapBuilders, ImmediateLayouts) {
    alloc::NodeAlloc alloc;
    struct Case {
        unsigned k;
        std::vector<MapEntry> run;
        uint8_t tag;
        int64_t array_bytes;
    };
    const Case cases[] = {
        {3, {{0xaabbccdd, 77}}, 0x30, 0},
        {3, {{0x010203, 1}, {0x040506, 2}}, 0x31, 16},
        {1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}, 0x16, 64},
        {2, {{0x0102, 1}, {0x0304, 2}, {0x0506, 3}}, 0x22, 32},
    };
    for (const Case& c : cases) {
        Edge e{};
        mutate_map::write_map_immed<false>(alloc, e, c.k, c.run.data(), c.run.size());
        EXPECT_EQ(e.tag_byte(), c.tag);
        EXPECT_EQ(alloc.live_bytes(), c.array_bytes);
        uint64_t packed = 0;
        for (std::size_t i = 0; i < c.run.size(); ++i) packed |= (c.run[i].key & BYTE_MASKS[c.k]) << (8 * c.k * i);
        EXPECT_EQ(e.word1 & BYTE_MASKS[7], packed) << "keys from edge byte 8, zero after them";
        if (c.run.size() == 1) {
            EXPECT_EQ(e.word0, c.run[0].value);
        } else {
            for (std::size_t i = 0; i < c.run.size(); ++i) EXPECT_EQ(e.block<uint64_t>()[i], c.run[i].value);
            if (c.run.size() < node::cap(c.run.size())) {
                EXPECT_EQ(e.block<uint64_t>()[c.run.size()], 0u);
            }
        }
        mutate::free_subtree<false, true>(alloc, e);
        EXPECT_EQ(alloc.live_bytes(), 0);
    }
}

TEST(MapBuilders, BitmapLeafLayoutAndLowBytePairs) {
    alloc::NodeAlloc alloc;
    const MapEntry run[] = {{0, 1}, {31, 2}, {32, 3}, {255, 4}};
    Edge e{};
    mutate_map::build_bitmap_leaf_map<false>(alloc, e, run, 4);
    EXPECT_EQ(e.tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(e.word1 & BYTE_MASKS[7], 3u);
    const auto* leaf = e.block<node::LeafBitmapL>();
    EXPECT_EQ(leaf->bitmap[0], 0x80000001u);
    EXPECT_EQ(leaf->bitmap[1], 1u);
    EXPECT_EQ(leaf->bitmap[7], 0x80000000u);
    for (unsigned g : {2u, 3u, 4u, 5u, 6u}) EXPECT_EQ(leaf->values[g], nullptr);
    EXPECT_EQ(leaf->values[0][1], 2u);
    EXPECT_EQ(leaf->values[7][0], 4u);
    EXPECT_EQ(alloc.live_bytes(), 128 + 16 + 16 + 16);  // the node; 16-, 8- and 8-byte subarrays
    mutate::free_subtree<false, true>(alloc, e);

    std::vector<MapEntry> all;
    for (uint64_t b = 0; b < 256; ++b) all.push_back({0x12345600 | b, b});
    const std::vector<MapEntry> low = mutate_map::low_byte_pairs(all);
    ASSERT_EQ(low.size(), 256u);
    EXPECT_EQ(low.capacity(), 256u);
    EXPECT_EQ(low[200], (MapEntry{200, 200}));
    mutate_map::build_bitmap_leaf_map<false>(alloc, e, low.data(), low.size());
    EXPECT_EQ(e.word1 & 0xff, 255u);
    EXPECT_EQ(alloc.live_bytes(), 128 + 8 * 256);
    mutate::free_subtree<false, true>(alloc, e);
    EXPECT_EQ(mutate_map::low_byte_pairs({}).capacity(), 0u);
}

// ---------------------------------------------------------------------------
// Fixed stops
// ---------------------------------------------------------------------------

using Mutation = void (*)(alloc::NodeAlloc&, Edge&);

void flat_insert(alloc::NodeAlloc& a, Edge& e) {
    MapInsertResult r{};
    mutate::InsertPath p;
    mutate_map::map_insert_with_path_flat<false>(r, a, e, 5, 5, 1, p);
}
void occ_insert(alloc::NodeAlloc& a, Edge& e) {
    MapInsertResult r{};
    mutate::InsertPath p;
    std::uint32_t counter = 0;
    mutate_map::map_insert_with_path_occ<true, false>(r, a, e, 5, 5, 1, p, true, &counter);
}
void occ_insert_unversioned(alloc::NodeAlloc& a, Edge& e) {
    MapInsertResult r{};
    mutate::InsertPath p;
    mutate_map::map_insert_with_path_occ<false, true>(r, a, e, 5, 5, 1, p);
}
void flat_remove(alloc::NodeAlloc& a, Edge& e) { mutate_map::map_remove(a, e, 5, 1); }
void occ_remove(alloc::NodeAlloc& a, Edge& e) { mutate_map::map_remove_occ<true>(a, e, 5, 1); }

// Runs a mutation at slot level 1 on an edge of the given value.
void mutate_edge(Mutation m, Edge e) {
    alloc::NodeAlloc a;
    m(a, e);
}

TEST(MapStopsDeathTest, FullRangeEdgeInAMapTrie) {
    const Mutation mutations[] = {flat_insert, occ_insert, occ_insert_unversioned, flat_remove, occ_remove};
    for (Mutation m : mutations) {
        EXPECT_DEATH(mutate_edge(m, fixture::TrieFixture::full_range(1)),
                     "internal error: entered unreachable code: full-halvern edges are set-flavor only");
    }
}

TEST(MapStopsDeathTest, InvalidTags) {
    struct Case {
        Mutation mutation;
        const char* text;
    };
    const Case cases[] = {
        {flat_insert, "valid immediate tag"},
        {occ_insert, "valid edge tag"},
        {flat_remove, "valid edge tag"},
        {occ_remove, "valid edge tag"},
    };
    const Edge invalid{0, node::make_word1(13, 0)};
    for (const Case& c : cases) EXPECT_DEATH(mutate_edge(c.mutation, invalid), c.text);
}

// A block missing where the trie needs one: each writer stops with the
// text of the block it was about to use. Every trie is built whole by the
// fixture, then one pointer is cleared; the key is new unless removed.
enum class Op { FlatInsert, OccInsert, OccInsertUnversioned, FlatRemove, OccRemove };

void run_op(Op op, alloc::NodeAlloc& a, Edge& e, unsigned level, uint64_t key) {
    MapInsertResult r{};
    mutate::InsertPath p;
    std::uint32_t counter = 0;
    switch (op) {
        case Op::FlatInsert: mutate_map::map_insert_with_path_flat<false>(r, a, e, key, 1, level, p); break;
        case Op::OccInsert: mutate_map::map_insert_with_path_occ<false, false>(r, a, e, key, 1, level, p, true, &counter); break;
        case Op::OccInsertUnversioned: mutate_map::map_insert_with_path_occ<true, true>(r, a, e, key, 1, level, p); break;
        case Op::FlatRemove: mutate_map::map_remove(a, e, key, level); break;
        case Op::OccRemove: mutate_map::map_remove_occ<true>(a, e, key, level); break;
    }
}

std::vector<fixture::Item> items_of(std::initializer_list<uint64_t> keys) {
    std::vector<fixture::Item> items;
    for (uint64_t k : keys) items.push_back({k, value_of(k)});
    return items;
}
std::vector<fixture::Item> run_of(uint64_t first, uint64_t count, uint64_t step) {
    std::vector<fixture::Item> items;
    for (uint64_t i = 0; i < count; ++i) items.push_back({first + i * step, value_of(first + i * step)});
    return items;
}

enum class Broken { ValueArray, Leaf, FullLeaf, BitmapGroup, BranchBGroup };

// The broken trie at slot level 2 (1 for the value array).
Edge broken(fixture::TrieFixture& f, Broken kind) {
    switch (kind) {
        case Broken::ValueArray: {  // a 3-key immediate of 1-byte keys without its value array
            Edge e = f.immediate(1, items_of({1, 5, 9}));
            e.word0 = 0;
            return e;
        }
        case Broken::Leaf: {  // a 2-byte leaf of 10 keys without its block
            Edge e = f.linear_leaf(2, 2, run_of(0x100, 10, 3));
            e.word0 = 0;
            return e;
        }
        case Broken::FullLeaf: {  // a full 2-byte leaf (32 keys) without its block
            Edge e = f.linear_leaf(2, 2, run_of(0x100, 32, 3));
            e.word0 = 0;
            return e;
        }
        case Broken::BitmapGroup: {  // 30 keys in groups 0 and 1; group 0 without its value subarray
            Edge e = f.bitmap_leaf(2, run_of(0x700, 30, 2));
            e.block<node::LeafBitmapL>()->values[0] = nullptr;
            return e;
        }
        case Broken::BranchBGroup: {  // 8 children in groups 0 and 1; group 0 without its subarray
            std::vector<fixture::Child> children;
            for (uint8_t d = 0; d < 8; ++d) {
                children.push_back({static_cast<uint8_t>(d * 8), f.immediate(1, items_of({d}))});
            }
            Edge e = f.branch(fixture::BranchForm::BranchB, 2, 2, children);
            e.block<node::BranchB>()->subarrays[0] = nullptr;
            return e;
        }
    }
    return Edge{};
}

void mutate_broken(Broken kind, Op op, uint64_t key) {
    fixture::TrieFixture f(fixture::Flavor::Map);
    alloc::NodeAlloc a;
    Edge e = broken(f, kind);
    run_op(op, a, e, kind == Broken::ValueArray ? 1 : 2, key);
}

TEST(MapStopsDeathTest, MissingBlocks) {
    struct Case {
        Broken kind;
        Op op;
        uint64_t key;
        const char* text;
    };
    const Case cases[] = {
        {Broken::ValueArray, Op::FlatInsert, 3, "value array"},
        {Broken::ValueArray, Op::OccInsert, 3, "value array"},
        {Broken::ValueArray, Op::FlatRemove, 5, "value array"},
        {Broken::ValueArray, Op::OccRemove, 5, "value array"},
        {Broken::Leaf, Op::FlatInsert, 0x101, "leaf ptr"},
        {Broken::Leaf, Op::OccInsert, 0x101, "leaf ptr"},
        {Broken::Leaf, Op::FlatRemove, 0x103, "leaf"},
        {Broken::Leaf, Op::OccRemove, 0x103, "leaf"},
        {Broken::FullLeaf, Op::FlatInsert, 0x101, "leaf ptr"},  // the single writer names both "leaf ptr"
        {Broken::FullLeaf, Op::OccInsert, 0x101, "leaf"},
        {Broken::FullLeaf, Op::OccInsertUnversioned, 0x101, "leaf"},
        {Broken::BitmapGroup, Op::FlatInsert, 0x701, "values"},
        {Broken::BitmapGroup, Op::OccInsert, 0x701, "values"},
        {Broken::BitmapGroup, Op::FlatRemove, 0x702, "values"},
        {Broken::BitmapGroup, Op::OccRemove, 0x702, "values"},
        {Broken::BranchBGroup, Op::FlatInsert, 0x0105, "subarray"},
        {Broken::BranchBGroup, Op::OccInsertUnversioned, 0x0105, "subarray"},
        {Broken::BranchBGroup, Op::OccInsert, 0x0801, "subarray"},  // an existing child of the group
        {Broken::BranchBGroup, Op::FlatRemove, 0x0800, "subarray"},
        {Broken::BranchBGroup, Op::OccRemove, 0x0800, "subarray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_DEATH(mutate_broken(c.kind, c.op, c.key), std::string(c.text) + "\n$");  // the whole last line
    }
}

// Arguments no caller passes: an empty edge below level 1, and immediates
// the builder cannot lay out.
TEST(MapStopsDeathTest, ImpossibleArguments) {
    EXPECT_DEATH(
        {
            alloc::NodeAlloc a;
            Edge e{};
            run_op(Op::OccInsert, a, e, 0, 7);
        },
        "immediate 1 key");
    const MapEntry run[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    const std::pair<unsigned, std::size_t> shapes[] = {{1, 0}, {8, 1}, {4, 4}};  // (K, n)
    for (const auto& [k, n] : shapes) {
        EXPECT_DEATH(
            {
                alloc::NodeAlloc a;
                Edge e{};
                mutate_map::write_map_immed<false>(a, e, k, run, n);
            },
            "immediate capacity");
    }
}

}  // namespace
}  // namespace halvern
