// The insertion path cache as single-writer insertion records, keeps and
// forgets it, row by row of its rules, and the split of a full leaf whose
// re-inserted keys record the path of their real prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alloc.h"
#include "get.h"
#include "mutate.h"
#include "support/fixture.h"
#include "validate.h"

namespace halvern {
namespace {

using node::BYTE_MASKS;
using node::Edge;
using std::uint64_t;

struct Step {
    Edge* edge;
    unsigned width;  // child level: the bytes of its pop0
};

// The branch edges on the key's path (root first) and the edge below the
// last of them.
std::pair<std::vector<Step>, Step> descend(Edge& root, uint64_t key) {
    std::vector<Step> branches;
    Edge* e = &root;
    unsigned level = 8;
    const auto digit = [&](unsigned f) { return static_cast<unsigned>((key >> (8 * (f - 1))) & 0xff); };
    for (;;) {
        switch (e->tag_byte()) {
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                auto* n = e->block<node::LinearBranch7>();
                unsigned i = 0;
                while (i < n->count && n->digits[i] != digit(n->level)) ++i;
                if (i == n->count) return {branches, {e, level}};
                branches.push_back({e, n->level});
                level = n->level - 1u;
                e = &n->edges[i];
                break;
            }
            case node::TAG_BRANCH_B: {
                auto* n = e->block<node::BranchB>();
                const unsigned d = digit(n->level);
                const uint32_t w = n->bitmap[d >> 5];
                if (((w >> (d & 31)) & 1) == 0) return {branches, {e, level}};
                branches.push_back({e, n->level});
                level = n->level - 1u;
                e = &n->subarrays[d >> 5][__builtin_popcount(w & ((1u << (d & 31)) - 1))];
                break;
            }
            case node::TAG_BRANCH_U:
                branches.push_back({e, level});
                e = &e->block<node::BranchU>()->edges[digit(level)];
                --level;
                break;
            default:
                return {branches, {e, level}};
        }
    }
}

struct Trie {
    Trie() = default;
    ~Trie() { mutate::free_subtree<false, false>(alloc, root); }

    // The slow path as a container takes it: fold and forget, then insert.
    bool insert(uint64_t key) {
        path.flush_and_forget();
        return mutate::insert_with_path_flat(alloc, root, key, 8, path);
    }
    // Insertion with the path as it stands (its pending delta is 0).
    bool insert_keeping_path(uint64_t key) { return mutate::insert_with_path_flat(alloc, root, key, 8, path); }
    bool remove(uint64_t key) {
        path.flush_and_forget();
        return mutate::remove(alloc, root, key, 8);
    }
    void insert_all(uint64_t from, uint64_t count, uint64_t step = 1) {
        for (uint64_t i = 0; i < count; ++i) ASSERT_TRUE(insert(from + i * step));
    }
    uint64_t validate() {
        path.flush_and_forget();
        validate::TreeStats stats{};
        const validate::Result r = validate::halvern_validate_and_stats<false>(root, 8, stats, 0);
        EXPECT_TRUE(r.ok()) << *r.error << "\n" << fixture::dump(root, 8, fixture::Flavor::Set);
        return r.population;
    }

    alloc::NodeAlloc alloc;
    Edge root{};
    mutate::InsertPath path;
};

constexpr uint64_t Q = 0x5a00000000000000;

// As in the forms test: an empty slot at slot level L below a new branch of
// form level L + 1, holding only the returned key B (low L bytes 0).
uint64_t slot_base(Trie& t, unsigned level, uint64_t top = Q) {
    for (uint64_t i = 0; i < 32; ++i) EXPECT_TRUE(t.insert(top | (uint64_t{1} << (8 * level)) | i));
    const uint64_t b = top | (uint64_t{2} << (8 * level));
    EXPECT_TRUE(t.insert(b));
    return b;
}

bool path_empty(const mutate::InsertPath& p) {
    return p.length == 0 && p.prefix == ~uint64_t{0} && p.cached_bitmap_leaf == nullptr &&
           p.cached_linear_leaf == nullptr && p.pending_delta == 0 && p.leaf_population == 0;
}

// The recording in `a` is still the one in `b`: same leaf, prefix,
// population and entries. A new key below branches appends their edges
// after the recorded ones (only a split's re-insertions rely on that).
bool path_keeps(const mutate::InsertPath& a, const mutate::InsertPath& b, bool new_key) {
    if ((new_key ? a.length < b.length : a.length != b.length) || a.prefix != b.prefix ||
        a.cached_bitmap_leaf != b.cached_bitmap_leaf ||
        a.cached_linear_leaf != b.cached_linear_leaf || a.pending_delta != b.pending_delta ||
        a.leaf_population != b.leaf_population) {
        return false;
    }
    for (uint64_t i = 0; i < b.length; ++i) {
        if (a.entries[i] != b.entries[i] || a.widths[i] != b.widths[i]) return false;
    }
    return true;
}

enum class Cached { Linear, Bitmap };

// The path holds the leaf of `key` at slot level 1 (entry 0, width 1), the
// leaf's block, key >> 8, the leaf's population and, after it, every branch
// edge above the leaf with its child level.
void expect_recorded(Trie& t, uint64_t key, Cached kind) {
    const auto [branches, leaf] = descend(t.root, key);
    const mutate::InsertPath& p = t.path;
    ASSERT_EQ(leaf.width, 1u);
    ASSERT_EQ(p.length, 1 + branches.size());
    EXPECT_EQ(p.entries[0], leaf.edge);
    EXPECT_EQ(p.widths[0], 1u);
    EXPECT_EQ(p.prefix, key >> 8);
    EXPECT_EQ(p.pending_delta, 0u);
    const void* block = leaf.edge->block<void>();
    if (kind == Cached::Linear) {
        EXPECT_EQ(leaf.edge->tag_byte(), node::TAG_LEAF_K1);
        EXPECT_EQ(p.cached_linear_leaf, block);
        EXPECT_EQ(p.cached_bitmap_leaf, nullptr);
    } else {
        EXPECT_EQ(leaf.edge->tag_byte(), node::TAG_LEAF_BITMAP);
        EXPECT_EQ(p.cached_bitmap_leaf, block);
        EXPECT_EQ(p.cached_linear_leaf, nullptr);
    }
    EXPECT_EQ(p.leaf_population, (leaf.edge->word1 & 0xff) + 1);
    std::vector<std::pair<Edge*, unsigned>> want, got;
    for (const Step& s : branches) want.emplace_back(s.edge, s.width);
    for (uint64_t i = 1; i < p.length; ++i) got.emplace_back(p.entries[i], p.widths[i]);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

// One row of the rules: a trie and a path prepared by `setup`, one more
// insertion, and what the path holds afterwards.
enum class After { Kept, Emptied, RecordedLinear, RecordedBitmap };

struct Row {
    const char* name;
    std::function<uint64_t(Trie&)> setup;  // returns the key to insert
    bool new_key;
    After after;
};

// Keys of a level-1 slot: B .. B + n - 1 (a 1-byte linear leaf from 16).
uint64_t level1_leaf(Trie& t, uint64_t n) {
    const uint64_t b = slot_base(t, 1);
    t.insert_all(b + 1, n - 1);
    return b;
}

// A 1-byte linear leaf of 20 keys at slot level 3 (a bitmap leaf made by a
// split and shrunk below 21); returns its lowest key.
uint64_t level3_one_byte_leaf(Trie& t) {
    const uint64_t b0 = slot_base(t, 3);
    EXPECT_TRUE(t.remove(b0));
    const uint64_t b = b0 + 0x0a0b00;
    t.insert_all(b, 33);
    for (uint64_t i = 20; i < 33; ++i) EXPECT_TRUE(t.remove(b + i));
    return b;
}

// A path in the recorded state that names the leaf of key `k`, made by
// inserting k into a fresh slot of level 1 next to the trie's own leaves.
uint64_t other_recorded_path(Trie& t) {
    const uint64_t k = slot_base(t, 1, 0x7700000000000000);
    t.insert_all(k + 1, 15);
    EXPECT_TRUE(t.insert(k + 16));
    EXPECT_TRUE(t.path.cached());
    return k;
}

const Row ROWS[] = {
    {"PresentInOneByteLeaf",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 16);
         EXPECT_TRUE(t.insert(b + 16));
         return b + 3;
     },
     false, After::Kept},
    {"PresentInBitmapLeaf",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 30);
         EXPECT_TRUE(t.insert(b + 30));
         return b + 29;
     },
     false, After::Kept},
    {"PresentBelowFullRangeEdge",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 256);
         other_recorded_path(t);
         return b + 100;
     },
     false, After::Kept},
    {"PresentInImmediate",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 3);
         other_recorded_path(t);
         return b + 2;
     },
     false, After::Emptied},
    {"PresentInMultiByteLeaf",
     [](Trie& t) {
         const uint64_t b = slot_base(t, 2);
         t.insert_all(b + 1, 9);
         other_recorded_path(t);
         return b + 4;
     },
     false, After::Emptied},
    {"EmptyRootBecomesBranch",
     [](Trie& t) {
         static Edge dummy{};
         t.path.entries[0] = &dummy;  // a stale recording; its delta is 0
         t.path.widths[0] = 1;
         t.path.length = 1;
         t.path.prefix = 5;
         return uint64_t{0x1122334455667788};
     },
     true, After::Emptied},
    {"EmptyEdgeBecomesImmediate",
     [](Trie& t) {
         other_recorded_path(t);
         return uint64_t{0x1122334455667788};
     },
     true, After::Emptied},
    {"ImmediateGrows",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 3);
         other_recorded_path(t);
         return b + 3;
     },
     true, After::Emptied},
    {"ImmediateBecomesLeaf",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 15);
         other_recorded_path(t);
         return b + 15;
     },
     true, After::Emptied},
    {"OneByteLeafGrowsInPlace",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 17);
         other_recorded_path(t);
         return b + 17;
     },
     true, After::RecordedLinear},
    {"OneByteLeafMovesToLargerBlock",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 16);
         other_recorded_path(t);
         return b + 16;
     },
     true, After::RecordedLinear},
    {"OneByteLeafAboveLevelOneGrows",
     [](Trie& t) {
         const uint64_t b = level3_one_byte_leaf(t);
         other_recorded_path(t);
         return b + 25;
     },
     true, After::Emptied},
    {"FullOneByteLeafBecomesBitmapAtLevelOne",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 25);
         other_recorded_path(t);
         return b + 25;
     },
     true, After::RecordedBitmap},
    {"FullOneByteLeafBecomesBitmapAboveLevelOne",
     [](Trie& t) {
         const uint64_t b = level3_one_byte_leaf(t);
         t.insert_all(b + 20, 5);
         other_recorded_path(t);
         return b + 25;
     },
     true, After::Emptied},
    {"BitmapLeafGainsKeyAtLevelOne",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 40);
         other_recorded_path(t);
         return b + 40;
     },
     true, After::RecordedBitmap},
    {"BitmapLeafReachesFullRange",
     [](Trie& t) {
         const uint64_t b = level1_leaf(t, 255);
         other_recorded_path(t);
         return b + 255;
     },
     true, After::Emptied},
    {"BitmapLeafAboveLevelOneGainsKey",
     [](Trie& t) {
         const uint64_t b = level3_one_byte_leaf(t);
         t.insert_all(b + 20, 10);
         other_recorded_path(t);
         return b + 30;
     },
     true, After::Kept},
    {"MultiByteLeafGrows",
     [](Trie& t) {
         const uint64_t b = slot_base(t, 2);
         t.insert_all(b + 1, 9);
         other_recorded_path(t);
         return b + 0x0300;
     },
     true, After::Emptied},
    {"WrapAboveBitmapLeaf",
     [](Trie& t) {
         const uint64_t b = level3_one_byte_leaf(t);
         t.insert_all(b + 20, 10);
         other_recorded_path(t);
         return b ^ 0x010000;
     },
     true, After::Emptied},
};

class PathRule : public ::testing::TestWithParam<Row> {};

TEST_P(PathRule, InsertionRecordsKeepsOrForgets) {
    const Row& row = GetParam();
    Trie t;
    const uint64_t key = row.setup(t);
    if (HasFailure()) return;
    const mutate::InsertPath before = t.path;
    ASSERT_EQ(t.insert_keeping_path(key), row.new_key);
    switch (row.after) {
        case After::Kept:
            EXPECT_TRUE(before.cached());
            EXPECT_TRUE(path_keeps(t.path, before, row.new_key));
            break;
        case After::Emptied: EXPECT_TRUE(path_empty(t.path)); break;
        case After::RecordedLinear: expect_recorded(t, key, Cached::Linear); break;
        case After::RecordedBitmap: expect_recorded(t, key, Cached::Bitmap); break;
    }
    EXPECT_TRUE(get::test_set_swar(t.root, key, 8));
    t.validate();
}

INSTANTIATE_TEST_SUITE_P(Rows, PathRule, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

TEST(InsertPath, FoldAddsThePendingDeltaWithinEachWidth) {
    // Entry 0 (the leaf's own edge) and width-8 entries are left alone; a
    // carry stays inside the pop0 bytes.
    Edge leaf{0, node::make_word1(node::TAG_LEAF_K1, 0x0203)};
    Edge a{0, node::make_word1(node::TAG_LINEAR3, 0x7766ff)};  // width 1: pop0 0xff
    Edge b{0, node::make_word1(node::TAG_LINEAR3, 0x0000fffe)};  // width 2
    Edge root{0, node::make_word1(node::TAG_LINEAR3, 0)};
    mutate::InsertPath p;
    p.entries[0] = &leaf;
    p.widths[0] = 1;
    p.entries[1] = &a;
    p.widths[1] = 1;
    p.entries[2] = &b;
    p.widths[2] = 2;
    p.entries[3] = &root;
    p.widths[3] = 8;
    p.length = 4;
    p.prefix = 9;
    p.pending_delta = 3;
    p.leaf_population = 4;
    p.fold_pending();
    EXPECT_EQ(p.pending_delta, 0u);
    EXPECT_EQ(p.length, 4u);
    EXPECT_EQ(a.word1, node::make_word1(node::TAG_LINEAR3, 0x776602));
    EXPECT_EQ(b.word1, node::make_word1(node::TAG_LINEAR3, 0x00000001));
    EXPECT_EQ(leaf.word1, node::make_word1(node::TAG_LEAF_K1, 0x0203));
    EXPECT_EQ(root.word1, node::make_word1(node::TAG_LINEAR3, 0));
    p.pending_delta = 1;
    p.flush_and_forget();
    EXPECT_EQ(a.word1, node::make_word1(node::TAG_LINEAR3, 0x776603));
    EXPECT_TRUE(path_empty(p));
    mutate::InsertPath fresh;
    EXPECT_TRUE(path_empty(fresh));
    fresh.pending_delta = 7;  // never looked at without a cached path
    fresh.flush_and_forget();
    EXPECT_EQ(fresh.pending_delta, 7u);
}

// A full 2-byte leaf splits into a branch whose re-inserted keys end in a
// 1-byte linear leaf at slot level 1: the recorded prefix is the real key's
// key >> 8, so a later key that shares only the low two bytes with it (its
// higher bytes zero) is not taken for a key of that leaf.
TEST(InsertPath, SplitRecordsThePrefixOfTheFullKey) {
    Trie t;
    const uint64_t b = slot_base(t, 2);  // key bytes 2..7 fixed, B's low two bytes 0
    t.insert_all(b + 1, 15);             // 16 keys with key byte 1 = 0x00
    t.insert_all(b + 0x0500, 16);        // 16 keys with key byte 1 = 0x05: a full leaf of 32
    const auto [branches, full] = descend(t.root, b);
    ASSERT_EQ(full.edge->tag_byte(), node::leaf_tag(2));
    ASSERT_EQ(full.edge->word1 & 0xffff, 31u);
    const uint64_t last = b + 0x0510;  // the 33rd key, largest: re-inserted last
    ASSERT_TRUE(t.insert(last));
    expect_recorded(t, last, Cached::Linear);
    ASSERT_NE(t.path.prefix, (last & 0xffff) >> 8);
    EXPECT_EQ(t.validate(), 33 + 32u);

    // What a container's fast path does with the path: a key whose
    // key >> 8 matches goes straight into the cached leaf; any other key
    // folds, forgets and takes the slow path.
    const auto add = [&t](uint64_t key) {
        if ((key >> 8) == t.path.prefix && t.path.cached_linear_leaf != nullptr) {
            Edge& leaf = *t.path.entries[0];
            auto* bytes = static_cast<unsigned char*>(t.path.cached_linear_leaf);
            const uint64_t n = (leaf.word1 & 0xff) + 1;
            if (n < node::cap(n)) {
                uint64_t i = 0;
                while (i < n && bytes[i] < (key & 0xff)) ++i;
                std::memmove(bytes + i + 1, bytes + i, n - i);
                bytes[i] = static_cast<unsigned char>(key);
                leaf.word1 += 1;
                ++t.path.pending_delta;
                ++t.path.leaf_population;
                return;
            }
        }
        ASSERT_TRUE(t.insert(key));
    };
    const uint64_t same_leaf = b + 0x0520;
    const uint64_t low_bytes_only = 0x0530;  // key >> 8 = 0x05, the low-two-byte prefix
    add(same_leaf);
    add(low_bytes_only);
    EXPECT_EQ(t.validate(), 33 + 34u);
    EXPECT_TRUE(get::test_set_swar(t.root, same_leaf, 8));
    EXPECT_TRUE(get::test_set_swar(t.root, low_bytes_only, 8));
    EXPECT_FALSE(get::test_set_swar(t.root, b + 0x0530, 8));
}

}  // namespace
}  // namespace halvern
