// The interleaved batch lookups answer exactly as the single lookups do,
// whatever the trie's forms, the batch length relative to the 8 lanes, and
// the order in which the lookups of a batch end; and on malformed nodes
// both paths make the same checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <set>
#include <vector>

#include "get.h"
#include "support/fixture.h"

namespace {

using halvern::fixture::BranchForm;
using halvern::fixture::Child;
using halvern::fixture::Flavor;
using halvern::fixture::Item;
using halvern::fixture::Policy;
using halvern::fixture::TrieFixture;
using halvern::node::Edge;

// Probe keys: every stored key, near misses around them, and random keys,
// shuffled so lanes end out of order.
std::vector<std::uint64_t> probes(const std::vector<std::uint64_t>& keys, std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; out.size() < n; ++i) {
        if (!keys.empty() && i % 3 != 2) {
            const std::uint64_t k = keys[rng() % keys.size()];
            out.push_back(i % 3 == 0 ? k : k ^ (std::uint64_t{1} << (rng() % 64)));
        } else {
            out.push_back(rng());
        }
    }
    return out;
}

struct Shape {
    std::size_t count;
    unsigned span_bytes;  // keys clustered within this many low bytes
};

constexpr Shape kShapes[] = {{0, 8}, {1, 8}, {5, 2}, {31, 3}, {200, 1}, {256, 1}, {700, 2},
                             {3000, 3}, {3000, 8}, {20000, 4}};
constexpr std::size_t kBatchLengths[] = {0, 1, 7, 8, 9, 17, 100, 1000};

TEST(GetBatch, SetMatchesSingleLookupsOnEveryForm) {
    std::mt19937_64 rng(7);
    for (const Shape& shape : kShapes) {
        for (std::uint64_t seed = 0; seed < 6; ++seed) {
            TrieFixture fx(Flavor::Set);
            const auto keys = halvern::fixture::clustered_keys(seed + shape.count, shape.count, shape.span_bytes);
            Policy policy;
            policy.seed = seed;
            const Edge root = fx.build(keys, 8, policy);
            for (std::size_t len : kBatchLengths) {
                const auto batch = probes(keys, rng, len);
                std::vector<std::uint8_t> found(len, 0);
                halvern::get::test_set_batch(root, batch.data(), batch.size(), found.data());
                for (std::size_t i = 0; i < len; ++i) {
                    ASSERT_EQ(found[i] != 0, halvern::get::test_set_swar(root, batch[i], 8))
                        << "count " << shape.count << " seed " << seed << " length " << len << " index " << i;
                }
            }
        }
    }
}

TEST(GetBatch, MapMatchesSingleLookupsOnEveryForm) {
    std::mt19937_64 rng(11);
    for (const Shape& shape : kShapes) {
        for (std::uint64_t seed = 0; seed < 6; ++seed) {
            TrieFixture fx(Flavor::Map);
            const auto keys = halvern::fixture::clustered_keys(seed + shape.count, shape.count, shape.span_bytes);
            Policy policy;
            policy.seed = seed;
            const Edge root = fx.build(halvern::fixture::items_with_values(keys, seed), 8, policy);
            for (std::size_t len : kBatchLengths) {
                const auto batch = probes(keys, rng, len);
                std::vector<std::uint8_t> found(len, 0);
                std::vector<std::uint64_t> values(len, 0);
                halvern::get::get_map_batch(root, batch.data(), batch.size(), values.data(), found.data());
                for (std::size_t i = 0; i < len; ++i) {
                    const auto single = halvern::get::get_map_swar(root, batch[i], 8);
                    ASSERT_EQ(found[i] != 0, single.has_value()) << "count " << shape.count << " index " << i;
                    if (single) {
                        ASSERT_EQ(values[i], *single);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Malformed nodes
// ---------------------------------------------------------------------------

bool cpu_has_popcnt() { return __builtin_cpu_supports("popcnt") != 0; }

// Every answer for `key` below `edge` (slot level `level`): the single
// lookups of both builds, the batch lookup with the key in each of 20
// lanes of a batch (so that it ends early, late and while lanes move),
// all of which must agree. None when absent, else the value (0 in the set
// flavour).
std::optional<std::uint64_t> agreed_answer(Flavor flavor, Edge& edge, unsigned level, std::uint64_t key) {
    std::optional<std::uint64_t> single;
    if (flavor == Flavor::Set) {
        if (halvern::get::test_set_swar(edge, key, level)) single = 0;
        if (cpu_has_popcnt()) {
            EXPECT_EQ(halvern::get::test_set_popcnt(edge, key, level), single.has_value());
        }
    } else {
        single = halvern::get::get_map_swar(edge, key, level);
        EXPECT_EQ(halvern::get::locate_slot_swar(edge, key, level) != nullptr, single.has_value());
        if (cpu_has_popcnt()) {
            EXPECT_EQ(halvern::get::get_map_popcnt(edge, key, level), single);
        }
    }
    const std::vector<std::uint64_t> batch(20, key);
    std::vector<std::uint8_t> found(batch.size(), 0);
    std::vector<std::uint64_t> values(batch.size(), 0);
    if (flavor == Flavor::Set) {
        halvern::get::test_set_batch(edge, batch.data(), batch.size(), found.data(), level);
    } else {
        halvern::get::get_map_batch(edge, batch.data(), batch.size(), values.data(), found.data(), level);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(found[i] != 0, single.has_value()) << "lane " << i;
        if (single && found[i]) {
            EXPECT_EQ(values[i], *single) << "lane " << i;
        }
    }
    return single;
}

struct Malformed {
    const char* name;
    Flavor flavor;
    unsigned level;
    // Builds the node in the fixture and breaks it.
    std::function<Edge(TrieFixture&)> make;
    std::vector<std::uint64_t> present;  // keys still found
    std::vector<std::uint64_t> absent;   // keys that must answer absent
};

std::vector<Item> byte_items(std::initializer_list<std::uint64_t> keys) {
    std::vector<Item> out;
    for (std::uint64_t k : keys) out.push_back({k, k + 100});
    return out;
}

// Nodes no writer makes, answered alike by the single and the batch
// lookups: counts above a linear branch's slots are clamped, null blocks
// and arrays and immediates too long for a map answer absent.
TEST(GetMalformed, SingleAndBatchLookupsMakeTheSameChecks) {
    const std::vector<Malformed> cases = {
        {"3-slot linear branch counting 9 children", Flavor::Set, 2,
         [](TrieFixture& fx) {
             Edge e = fx.branch(BranchForm::Linear3, 2, 2,
                                {Child{1, fx.immediate(1, byte_items({0x11}))},
                                 Child{2, fx.immediate(1, byte_items({0x22}))},
                                 Child{3, fx.immediate(1, byte_items({0x33}))}});
             e.block<halvern::node::LinearBranch3>()->count = 9;
             return e;
         },
         {0x0111, 0x0222, 0x0333},
         {0x0400, 0x0000, 0xff11}},
        {"7-slot linear branch counting 200 children", Flavor::Map, 2,
         [](TrieFixture& fx) {
             std::vector<Child> children;
             for (std::uint8_t d = 1; d <= 5; ++d) {
                 children.push_back(Child{d, fx.immediate(1, byte_items({0x40u + d}))});
             }
             Edge e = fx.branch(BranchForm::Linear7, 2, 2, children);
             e.block<halvern::node::LinearBranch7>()->count = 200;
             return e;
         },
         {0x0141, 0x0545},
         {0x0600, 0x0700, 0x0900}},
        {"BranchB group with children and a null subarray", Flavor::Set, 2,
         [](TrieFixture& fx) {
             std::vector<Child> children;
             for (unsigned d = 0; d < 256; d += 16) {
                 children.push_back(Child{static_cast<std::uint8_t>(d), fx.immediate(1, byte_items({7}))});
             }
             Edge e = fx.branch(BranchForm::BranchB, 2, 2, children);
             e.block<halvern::node::BranchB>()->subarrays[1] = nullptr;  // digits 32 and 48
             return e;
         },
         {0x0007, 0x1007, 0x4007, 0xf007},
         {0x2007, 0x3007}},
        {"map linear leaf with a null block", Flavor::Map, 3,
         [](TrieFixture& fx) {
             Edge e = fx.linear_leaf(3, 2, byte_items({0x010203, 0x010405, 0x010607}));
             e.word0 = 0;
             return e;
         },
         {},
         {0x010203, 0x010607}},
        {"set linear leaf with a null block", Flavor::Set, 2,
         [](TrieFixture& fx) {
             Edge e = fx.linear_leaf(2, 2, byte_items({0x0102, 0x0304, 0x0506}));
             e.word0 = 0;
             return e;
         },
         {},
         {0x0102, 0x0506}},
        {"map immediate of 9 key bytes", Flavor::Map, 1,
         [](TrieFixture&) {
             return Edge{0x0807060504030201ULL,
                         (std::uint64_t{halvern::node::immed_tag(1, 9)} << 56) | 0x0f0e0d0c0b0a09ULL};
         },
         {},
         {0x01, 0x09, 0x0f}},
        {"map immediate of 15 key bytes", Flavor::Map, 5,
         [](TrieFixture&) {
             return Edge{0x1111111111111111ULL,
                         (std::uint64_t{halvern::node::immed_tag(5, 3)} << 56) | 0x22222222222222ULL};
         },
         {},
         {0x1111111111ULL, 0x2222222222ULL}},
        {"map immediate with a null value array", Flavor::Map, 2,
         [](TrieFixture& fx) {
             Edge e = fx.immediate(2, byte_items({0x0102, 0x0304, 0x0506}));
             e.word0 = 0;
             return e;
         },
         {},
         {0x0102, 0x0506}},
        {"LeafBitmapL with a null value subarray", Flavor::Map, 1,
         [](TrieFixture& fx) {
             std::vector<Item> items;
             for (std::uint64_t b = 0; b < 80; ++b) items.push_back({b, b * 3});
             Edge e = fx.bitmap_leaf(1, items);
             e.block<halvern::node::LeafBitmapL>()->values[1] = nullptr;  // last bytes 32..63
             return e;
         },
         {5, 31, 64, 79},
         {32, 40, 63}},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        TrieFixture fx(c.flavor);
        Edge edge = c.make(fx);
        for (std::uint64_t key : c.present) {
            EXPECT_TRUE(agreed_answer(c.flavor, edge, c.level, key).has_value()) << std::hex << key;
        }
        for (std::uint64_t key : c.absent) {
            EXPECT_FALSE(agreed_answer(c.flavor, edge, c.level, key).has_value()) << std::hex << key;
        }
    }
}

// A branch whose form level is 0 or above its slot level would shift and
// index past the format: both paths stop with the same text.
TEST(GetMalformedDeath, BranchFormLevelOutsideItsSlotLevelStops) {
    for (const unsigned form : {0u, 3u}) {
        TrieFixture fx(Flavor::Set);
        Edge e = fx.branch(BranchForm::Linear3, 2, 2, {Child{1, fx.immediate(1, byte_items({0x11}))}});
        e.block<halvern::node::LinearBranch3>()->level = static_cast<std::uint8_t>(form);
        const std::uint64_t key = 0x0111;
        EXPECT_DEATH(halvern::get::test_set_swar(e, key, 2), "internal invariant: form - 1u < level") << form;
        std::uint8_t found = 0;
        EXPECT_DEATH(halvern::get::test_set_batch(e, &key, 1, &found, 2), "internal invariant: form - 1u < level")
            << form;
    }
}

}  // namespace
