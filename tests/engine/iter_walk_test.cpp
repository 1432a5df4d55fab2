// Forward trie iterator over hand-laid tries of every node form: the walk,
// its snapshot consumers (collect, project), the range searches
// (skip_below, next_arena_slot) and the range seek, checked against the
// sorted key list the trie was built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "iter.h"
#include "validate.h"
#include "support/fixture.h"

namespace halvern {
namespace {

using fixture::BranchForm;
using fixture::Flavor;
using fixture::Item;
using fixture::LeafForm;
using fixture::Policy;
using fixture::TrieFixture;
using iter::Entry;
using map::MapIter;
using node::Edge;
using set::SetIter;
using std::uint64_t;

constexpr uint64_t MAX = ~uint64_t{0};

std::vector<uint64_t> keys_of(const std::vector<Item>& items) {
    std::vector<uint64_t> keys;
    for (const Item& i : items) keys.push_back(i.key);
    return keys;
}

std::vector<Entry> entries_of(const std::vector<Item>& items) {
    std::vector<Entry> out;
    for (const Item& i : items) out.push_back({i.key, i.value});
    return out;
}

// Every element of a walk, by repeated steps, then three more steps that
// must yield nothing.
std::vector<Entry> walk_map(MapIter it) {
    std::vector<Entry> out;
    while (auto e = it.next()) out.push_back(*e);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(it.next().has_value());
    return out;
}
std::vector<uint64_t> walk_set(SetIter it) {
    std::vector<uint64_t> out;
    while (auto k = it.next()) out.push_back(*k);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(it.next().has_value());
    return out;
}

// Clustered keys plus two whole aligned runs of 256 keys (a full bitmap
// leaf, or a full-range edge in a set).
std::vector<uint64_t> shape_keys(std::uint64_t seed, std::size_t count, unsigned span_bytes) {
    std::vector<uint64_t> keys = fixture::clustered_keys(seed, count, span_bytes);
    const uint64_t bases[] = {(seed * 0x9e3779b97f4a7c15ULL) & ~uint64_t{0xff}, 0x0102030405060700ULL};
    for (const uint64_t base : bases) {
        for (uint64_t b = 0; b < 256; ++b) keys.push_back(base | b);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

struct Shape {
    const char* name;
    Policy policy;
    unsigned span_bytes;  // spread of the clustered keys
    std::size_t count;
};

// Policies that force every branch and leaf form in turn; with seeds the
// fixture picks forms at random wherever several are legal.
std::vector<Shape> shapes() {
    std::vector<Shape> out = {
        {"auto dense", Policy{}, 2, 3000},
        {"auto sparse", Policy{}, 8, 800},
        {"immediates", Policy{BranchForm::Auto, LeafForm::Immediate}, 8, 600},
        {"linear leaves", Policy{BranchForm::Auto, LeafForm::Linear}, 4, 1500},
        {"bitmap leaves", Policy{BranchForm::Auto, LeafForm::Bitmap}, 2, 3000},
        {"full ranges", Policy{BranchForm::Auto, LeafForm::Full, 0, false}, 1, 3000},
        {"linear3 branches", Policy{BranchForm::Linear3, LeafForm::Branch}, 8, 300},
        {"linear7 branches", Policy{BranchForm::Linear7, LeafForm::Auto}, 8, 600},
        {"bitmap branches", Policy{BranchForm::BranchB, LeafForm::Auto}, 3, 3000},
        {"uncompressed branches", Policy{BranchForm::BranchU, LeafForm::Auto}, 2, 5000},
        {"no skipped bytes", Policy{BranchForm::Auto, LeafForm::Auto, 0, false}, 6, 800},
    };
    for (unsigned k = 1; k <= 7; ++k) {
        Policy p{BranchForm::Auto, LeafForm::Linear, k};
        out.push_back({"linear leaves of a fixed key size", p, 8, 700});
    }
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        Policy p;
        p.seed = seed;
        out.push_back({"random forms", p, 1 + static_cast<unsigned>(seed % 8), 400 + 300 * seed});
    }
    return out;
}

TEST(IterWalk, EveryFormBothFlavoursInOrder) {
    std::uint64_t seed = 100;
    validate::TreeStats set_stats{};
    validate::TreeStats map_stats{};
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        const std::vector<uint64_t> keys = shape_keys(++seed, s.count, s.span_bytes);
        {
            TrieFixture fx(Flavor::Set);
            const Edge root = fx.build(keys, 8, s.policy);
            ASSERT_TRUE(validate::halvern_validate_and_stats<false>(root, 8, set_stats, 0).ok());
            EXPECT_EQ(walk_set(SetIter::over_tree(root)), keys) << fixture::dump(root, 8, Flavor::Set);
        }
        {
            TrieFixture fx(Flavor::Map);
            Policy p = s.policy;
            if (p.leaf == LeafForm::Full) p.leaf = LeafForm::Auto;  // no full-range edges in a map
            const std::vector<Item> items = fixture::items_with_values(keys, seed);
            const Edge root = fx.build(items, 8, p);
            ASSERT_TRUE(validate::halvern_validate_and_stats<true>(root, 8, map_stats, 0).ok());
            EXPECT_EQ(walk_map(MapIter::over_tree(root)), entries_of(items)) << fixture::dump(root, 8, Flavor::Map);
        }
    }
    // The shapes above did reach every node form of both flavours.
    for (unsigned kind = validate::KIND_IMMEDIATE; kind <= validate::KIND_FULL; ++kind) {
        EXPECT_GT(set_stats.edges_by_kind[kind], 0u) << "set, kind " << kind;
        if (kind != validate::KIND_FULL) {
            EXPECT_GT(map_stats.edges_by_kind[kind], 0u) << "map, kind " << kind;
        }
    }
}

TEST(IterWalk, EmptyAndFinished) {
    EXPECT_TRUE(walk_map(MapIter()).empty());
    EXPECT_TRUE(walk_set(SetIter()).empty());
    const Edge empty{};
    EXPECT_TRUE(walk_map(MapIter::over_tree(empty)).empty());
    EXPECT_TRUE(walk_set(SetIter::over_tree(empty)).empty());
    EXPECT_FALSE(MapIter::from_tree_range(empty, 0).next().has_value());
}

// Keys at both ends of the key space, in every leaf kind that can hold
// them: 0 and 2^64 - 1 come out as they are.
TEST(IterWalk, ExtremeKeysFromEveryLeafKind) {
    const std::vector<std::vector<uint64_t>> runs = {
        {0, MAX},
        {0, 1, 2, MAX - 2, MAX - 1, MAX},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, MAX - 3, MAX},
    };
    for (const LeafForm leaf : {LeafForm::Immediate, LeafForm::Linear, LeafForm::Bitmap, LeafForm::Auto}) {
        for (const auto& keys : runs) {
            TrieFixture fs(Flavor::Set);
            EXPECT_EQ(walk_set(SetIter::over_tree(fs.build(keys, 8, Policy{BranchForm::Auto, leaf}))), keys);
            TrieFixture fm(Flavor::Map);
            const auto items = fixture::items_with_values(keys, 3);
            EXPECT_EQ(walk_map(MapIter::over_tree(fm.build(items, 8, Policy{BranchForm::Auto, leaf}))),
                      entries_of(items));
        }
    }
}

// The 256 largest keys as one full-range edge at level 1: each key once,
// 2^64 - 1 last, then the walk ends (no wrap to 0).
TEST(IterWalk, FullRangeEndingAtLargestKey) {
    std::vector<uint64_t> keys;
    for (uint64_t k = MAX - 255;; ++k) {
        keys.push_back(k);
        if (k == MAX) break;
    }
    std::vector<uint64_t> with_low = {5, 6};
    with_low.insert(with_low.end(), keys.begin(), keys.end());
    for (const auto& ks : {keys, with_low}) {
        TrieFixture fx(Flavor::Set);
        const Edge root = fx.build(ks, 8, Policy{BranchForm::Auto, LeafForm::Full, 0, false});
        ASSERT_NE(fixture::dump(root, 8, Flavor::Set).find("full"), std::string::npos)
            << fixture::dump(root, 8, Flavor::Set);
        EXPECT_EQ(walk_set(SetIter::over_tree(root)), ks);
        // The range walk from any bound at or below the run yields it whole.
        for (const uint64_t lower : {uint64_t{0}, MAX - 255, MAX - 256}) {
            SetIter it = SetIter::over_tree(root);
            bool skip = false;
            std::vector<uint64_t> got;
            while (auto k = it.skip_below(skip, lower)) got.push_back(*k);
            EXPECT_EQ(got.size(), lower == 0 ? ks.size() : 256u);
            EXPECT_EQ(got.back(), MAX);
            EXPECT_FALSE(it.skip_below(skip, lower).has_value());
        }
    }
}

// A full-range edge at level 8 stands for the whole key space: the seek
// into its top yields the last keys and ends after 2^64 - 1.
TEST(IterWalk, FullRangeAtRootLevel) {
    const Edge whole{0, (uint64_t{node::TAG_FULL} << 56) | node::BYTE_MASKS[7]};
    SetIter it = SetIter::over_tree(whole);
    EXPECT_EQ(it.next(), 0u);
    EXPECT_EQ(it.next(), 1u);
    const std::vector<Entry> tail = walk_map(MapIter::from_tree_range(whole, MAX - 2));
    EXPECT_EQ(tail, (std::vector<Entry>{{MAX - 2, 0}, {MAX - 1, 0}, {MAX, 0}}));
}

// A map bitmap leaf pairs each key with the value at its rank within its
// 32-digit group, whatever the other groups hold.
TEST(IterWalk, MapBitmapLeafValueRanks) {
    std::vector<Item> items;
    for (uint64_t b = 0; b < 30; ++b) items.push_back({0x7700 + b, 1000 + b});  // group 0
    items.push_back({0x7700 + 40, 4040});                                       // group 1: 40, 41
    items.push_back({0x7700 + 41, 4041});
    for (uint64_t b = 200; b < 205; ++b) items.push_back({0x7700 + b, 9000 + b});
    TrieFixture fx(Flavor::Map);
    const Edge leaf = fx.bitmap_leaf(7, items);
    const Edge root = fx.branch(BranchForm::Linear3, 8, 8, {{0, leaf}});
    EXPECT_EQ(walk_map(MapIter::over_tree(root)), entries_of(items));
    // Seeking between two set bits lands on the larger, with its rank.
    EXPECT_EQ(MapIter::from_tree_range(root, 0x7700 + 35).next(), (Entry{0x7700 + 40, 4040}));
    EXPECT_EQ(MapIter::from_tree_range(root, 0x7700 + 41).next(), (Entry{0x7700 + 41, 4041}));
    EXPECT_EQ(MapIter::from_tree_range(root, 0x7700 + 150).next(), (Entry{0x7700 + 200, 9200}));
}

// Immediates of every count: set 2..15 one-byte keys, map 2..7.
TEST(IterWalk, MultiKeyImmediates) {
    for (unsigned n = 1; n <= 15; ++n) {
        for (const Flavor f : {Flavor::Set, Flavor::Map}) {
            if (f == Flavor::Map && n > 7) continue;
            std::vector<Item> items;
            for (unsigned i = 0; i < n; ++i) items.push_back({0xabcd00 + 3 * i + 1, 50 + i});
            TrieFixture fx(f);
            const Edge imm = fx.immediate(1, items);
            const Edge mid = fx.branch(BranchForm::Linear3, 7, 2, {{0xcd, imm}}, 0xabcd00);
            const Edge root = fx.branch(BranchForm::Linear3, 8, 8, {{0x00, mid}});
            if (f == Flavor::Set) {
                EXPECT_EQ(walk_set(SetIter::over_tree(root)), keys_of(items));
            } else {
                EXPECT_EQ(walk_map(MapIter::over_tree(root)), entries_of(items));
            }
        }
    }
}

// A single linear leaf of 7-byte keys under the root branch: the top key
// byte comes from the branch digit.
TEST(IterWalk, LinearLeafRebuildsSkippedBytes) {
    const std::vector<Item> items = {{0x42'00000000000001ULL, 1}, {0x42'00001000000002ULL, 2}, {0x42'ff000000000003ULL, 3}};
    for (const Flavor f : {Flavor::Set, Flavor::Map}) {
        TrieFixture fx(f);
        const Edge leaf = fx.linear_leaf(7, 7, items);
        const Edge root = fx.branch(BranchForm::Linear3, 8, 8, {{0x42, leaf}});
        if (f == Flavor::Set) {
            EXPECT_EQ(walk_set(SetIter::over_tree(root)), keys_of(items));
        } else {
            EXPECT_EQ(walk_map(MapIter::over_tree(root)), entries_of(items));
        }
    }
}

// Snapshot storage: nothing for an empty walk, then 4, doubling.
TEST(IterSnapshot, CapacityGrowsFourEightSixteen) {
    struct Case {
        std::size_t n;
        std::size_t capacity;
    };
    for (const Case c : {Case{0, 0}, Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{8, 8}, Case{9, 16}, Case{17, 32}}) {
        std::vector<Item> items;
        for (std::size_t i = 0; i < c.n; ++i) items.push_back({0x1000 * i + 7, 3 * i});
        TrieFixture fs(Flavor::Set);
        const Edge sroot = fs.build(keys_of(items));
        const std::vector<uint64_t> keys = SetIter::over_tree(sroot).collect();
        EXPECT_EQ(keys, keys_of(items));
        EXPECT_EQ(keys.capacity(), c.capacity) << c.n;

        TrieFixture fm(Flavor::Map);
        const Edge mroot = fm.build(items);
        const std::vector<Entry> pairs = MapIter::over_tree(mroot).collect();
        EXPECT_EQ(pairs, entries_of(items));
        EXPECT_EQ(pairs.capacity(), c.capacity) << c.n;

        std::vector<uint64_t> values;
        for (const Item& i : items) values.push_back(i.value);
        for (const auto form : {iter::ProjectForm::Keys, iter::ProjectForm::Values}) {
            const std::vector<uint64_t> got = MapIter::over_tree(mroot).project(form).drain();
            EXPECT_EQ(got, form == iter::ProjectForm::Keys ? keys_of(items) : values);
            EXPECT_EQ(got.capacity(), c.capacity) << c.n;
        }
    }
}

// Values come in the order of their keys, repeated values kept; a spent
// projection keeps yielding nothing.
TEST(IterSnapshot, ValueProjectionKeepsKeyOrder) {
    const std::vector<Item> items = {{1, 9}, {2, 3}, {3, 9}, {MAX, 0}};
    TrieFixture fx(Flavor::Map);
    iter::Projection p = MapIter::over_tree(fx.build(items)).project(iter::ProjectForm::Values);
    std::vector<uint64_t> got;
    while (auto v = p.next()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<uint64_t>{9, 3, 9, 0}));
    EXPECT_FALSE(p.next().has_value());
    EXPECT_FALSE(p.next().has_value());
}

// skip_below: every stored key at or above the bound once, ascending; the
// flag set by the first result; an exhausted walk answers at once.
TEST(IterSearch, SkipBelowBounds) {
    const std::vector<uint64_t> keys = fixture::clustered_keys(21, 2000, 3);
    TrieFixture fs(Flavor::Set);
    const Edge sroot = fs.build(keys);
    TrieFixture fm(Flavor::Map);
    const auto items = fixture::items_with_values(keys, 21);
    const Edge mroot = fm.build(items);
    const std::vector<uint64_t> bounds = {0, keys[0], keys[1] - 1 > keys[0] ? keys[1] - 1 : keys[1], keys[777],
                                          keys[777] + 1, keys.back(), MAX};
    for (const uint64_t lower : bounds) {
        const auto first = std::lower_bound(keys.begin(), keys.end(), lower);
        const std::vector<uint64_t> want(first, keys.end());
        SetIter sit = SetIter::over_tree(sroot);
        bool skip = false;
        std::vector<uint64_t> got;
        while (auto k = sit.skip_below(skip, lower)) got.push_back(*k);
        EXPECT_EQ(got, want) << lower;
        EXPECT_EQ(skip, !want.empty());
        EXPECT_FALSE(sit.skip_below(skip, lower).has_value());

        MapIter mit = MapIter::over_tree(mroot);
        bool mskip = false;
        std::vector<uint64_t> mgot;
        while (auto e = mit.skip_below(mskip, lower)) {
            mgot.push_back(e->key);
            EXPECT_EQ(e->value, items[std::lower_bound(keys.begin(), keys.end(), e->key) - keys.begin()].value);
        }
        EXPECT_EQ(mgot, want) << lower;
    }
    // Once the flag is set no key is compared: the bound no longer matters.
    SetIter it = SetIter::over_tree(sroot);
    bool skip = false;
    const uint64_t high = keys[10];
    EXPECT_EQ(it.skip_below(skip, high), keys[10]);
    const uint64_t unreachable = MAX;
    EXPECT_EQ(it.skip_below(skip, unreachable), keys[11]);
}

// The arena search returns exactly the entries whose value's low byte is
// 0x10, whatever the upper 56 bits hold, in key order.
TEST(IterSearch, NextArenaSlotPicksTagSixteen) {
    const std::vector<uint64_t> other_tags = {0, 1, 2, 3, 4, 5, 6, 7, 0x20, 0x22, 0x23, 0x28, 0x29, 0x2a,
                                              0x2b, 0x2c, 0x2d, 0x2e, 0x11, 0x12};
    std::vector<Item> items;
    std::vector<Entry> want;
    uint64_t key = 3;
    for (int round = 0; round < 40; ++round) {
        for (const uint64_t tag : other_tags) items.push_back({key += 17, (uint64_t(round) << 8) | tag});
        const uint64_t slot = (0xfedcba9876543ULL * (round + 1)) << 8 | 0x10;
        items.push_back({key += 5, slot});
        want.push_back({key, slot});
    }
    TrieFixture fx(Flavor::Map);
    MapIter it = MapIter::over_tree(fx.build(items));
    std::vector<Entry> got;
    while (auto e = it.next_arena_slot()) got.push_back(*e);
    EXPECT_EQ(got, want);

    std::vector<Item> none;
    for (std::size_t i = 0; i < other_tags.size(); ++i) none.push_back({i * 1000, other_tags[i]});
    TrieFixture fn(Flavor::Map);
    MapIter nit = MapIter::over_tree(fn.build(none));
    EXPECT_FALSE(nit.next_arena_slot().has_value());
}

// The seek starts at the first key at or after any bound, over tries of
// every form, including bounds that fall between subtrees and leaves (the
// fallback through the frames) and bounds above every key.
TEST(IterRangeSeek, FirstKeyAtOrAfterAnyBound) {
    std::uint64_t seed = 500;
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        if (s.policy.leaf == LeafForm::Full) continue;
        const std::vector<uint64_t> keys = shape_keys(++seed, s.count / 2 + 10, s.span_bytes);
        const auto items = fixture::items_with_values(keys, seed);
        TrieFixture fx(Flavor::Map);
        const Edge root = fx.build(items, 8, s.policy);
        std::mt19937_64 rng(seed);
        std::vector<uint64_t> starts = {0, 1, MAX, MAX - 1};
        for (int i = 0; i < 150; ++i) {
            const uint64_t k = keys[rng() % keys.size()];
            const uint64_t delta = rng() >> (rng() % 64);
            starts.push_back(k);
            starts.push_back(k + 1);
            starts.push_back(k - 1);
            starts.push_back(k + delta);
            starts.push_back(k - delta);
            starts.push_back(rng());
        }
        for (const uint64_t start : starts) {
            const std::size_t from = std::lower_bound(keys.begin(), keys.end(), start) - keys.begin();
            MapIter it = MapIter::from_tree_range(root, start);
            // The first few and then the rest by count: a seek must hand on
            // to ordinary steps seamlessly.
            std::size_t i = from;
            while (auto e = it.next()) {
                ASSERT_LT(i, items.size()) << start;
                ASSERT_EQ(e->key, items[i].key) << start << "\n" << fixture::dump(root, 8, Flavor::Map);
                ASSERT_EQ(e->value, items[i].value);
                ++i;
                if (i - from > 40) break;
            }
            if (i - from <= 40) {
                EXPECT_EQ(i, items.size()) << start;
            }
        }
    }
}

// A subtree whose skipped bytes are below the bound's is passed over
// whole (the seek falls back to the next sibling); one whose skipped
// bytes are above it is entered at its first key.
TEST(IterRangeSeek, SkippedBytesDecideTheSubtree) {
    TrieFixture fx(Flavor::Map);
    // Two 2-byte-key leaves at slot level 7: skipped key byte 2 is 0x05 in
    // the first and 0x07 in the second.
    const Edge a = fx.linear_leaf(7, 2, {{0x0100000000050001ULL, 1}, {0x0100000000050002ULL, 2}});
    const Edge b = fx.linear_leaf(7, 2, {{0x0200000000070001ULL, 3}, {0x0200000000070009ULL, 4}});
    const Edge root = fx.branch(BranchForm::Linear3, 8, 8, {{0x01, a}, {0x02, b}});
    struct Case {
        uint64_t start;
        uint64_t first;  // 0: nothing
    };
    for (const Case c : {Case{0, 0x0100000000050001ULL}, Case{0x0100000000040000ULL, 0x0100000000050001ULL},
                         Case{0x0100000000060000ULL, 0x0200000000070001ULL},
                         Case{0x0100000000050002ULL, 0x0100000000050002ULL},
                         Case{0x0100000000050003ULL, 0x0200000000070001ULL},
                         Case{0x0200000000070002ULL, 0x0200000000070009ULL}, Case{0x020000000007000aULL, 0},
                         Case{0x0300000000000000ULL, 0}}) {
        const auto e = MapIter::from_tree_range(root, c.start).next();
        if (c.first == 0) {
            EXPECT_FALSE(e.has_value()) << std::hex << c.start;
        } else {
            ASSERT_TRUE(e.has_value()) << std::hex << c.start;
            EXPECT_EQ(e->key, c.first) << std::hex << c.start;
        }
    }
}

}  // namespace
}  // namespace halvern
