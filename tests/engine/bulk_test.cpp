// Bulk paths of the integer containers: the radix sort against the
// standard sorts, bulk insertion against one-by-one insertion in ascending
// order (node for node, memory figures included) and in buffer order (the
// contents).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bulk.h"
#include "map.h"
#include "set.h"
#include "support/fixture.h"

namespace halvern {
namespace {

using bulk::KeyValue;
using map::HalvernMap;
using set::HalvernSet;
using std::uint64_t;

constexpr uint64_t MAX = ~uint64_t{0};

// Key runs of every density: from a few keys over the whole space to full
// 256-key ranges, clustered runs with every span, and runs full of repeats.
struct KeyRun {
    const char* name;
    std::vector<uint64_t> keys;  // buffer order, repeats allowed
};

std::vector<KeyRun> runs() {
    std::mt19937_64 rng(17);
    std::vector<KeyRun> out;
    out.push_back({"empty", {}});
    out.push_back({"one key", {42}});
    out.push_back({"root leaf size", {MAX, 0, 5, 1ULL << 40, 7, 0, MAX}});
    std::vector<uint64_t> sparse;
    for (int i = 0; i < 20000; ++i) sparse.push_back(rng());
    sparse.push_back(0);
    sparse.push_back(MAX);
    out.push_back({"sparse", sparse});
    std::vector<uint64_t> dense;
    for (uint64_t k = 1000; k < 1000 + 70000; ++k) dense.push_back(k);  // full-range leaves, wide branches
    out.push_back({"dense", dense});
    for (unsigned span = 1; span <= 8; ++span) {
        out.push_back({"clustered", fixture::clustered_keys(span, 6000, span)});
    }
    std::vector<uint64_t> repeats;
    for (int i = 0; i < 30000; ++i) repeats.push_back(rng() % 3000 * 0x10001ULL);
    out.push_back({"repeats", repeats});
    std::vector<uint64_t> ragged;  // every leaf and branch size near its limits
    for (uint64_t prefix = 0; prefix < 300; ++prefix) {
        for (uint64_t j = 0; j <= prefix; ++j) ragged.push_back((prefix << 24) | (j * 0x01010101ULL % 0x1000000));
    }
    out.push_back({"ragged", ragged});
    // Below skipped bytes: a branch that reaches 256 children and a bitmap
    // leaf that fills up, each wrapped by later keys at two levels.
    std::vector<uint64_t> skipped;
    for (uint64_t d = 0; d < 256; ++d) {
        skipped.push_back(0x1122334455000000ULL | d << 16);
        skipped.push_back(0x2233445566778800ULL | d);
    }
    for (uint64_t k : {0x1122339900000000ULL, 0x1122aa0000000000ULL, 0x2233445566779900ULL, 0x22334455aa000000ULL}) {
        skipped.push_back(k);
    }
    out.push_back({"wide below skipped bytes", skipped});
    for (KeyRun& r : out) std::shuffle(r.keys.begin(), r.keys.end(), rng);
    return out;
}

std::vector<uint64_t> sorted_unique(std::vector<uint64_t> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::string shape(const HalvernSet& s) {
    if (s.root_kind() != map::ROOT_TREE) return "root leaf";
    return fixture::dump(s.root_edge(), 8, fixture::Flavor::Set);
}

std::string shape(const HalvernMap& m) {
    if (m.core().root_kind() != map::ROOT_TREE) return "root leaf";
    return fixture::dump(m.core().root_edge(), 8, fixture::Flavor::Map);
}

TEST(Bulk, RadixSortAgreesWithStdSorts) {
    std::mt19937_64 rng(3);
    std::vector<std::vector<uint64_t>> inputs = {{}, {9}, {MAX, 0}, std::vector<uint64_t>(500, 77)};
    std::vector<uint64_t> v;
    for (int i = 0; i < 5000; ++i) v.push_back(rng());
    inputs.push_back(v);
    for (uint64_t& k : v) k &= 0xff00ff0000ULL;  // most bytes equal everywhere
    inputs.push_back(v);
    for (uint64_t& k : v) k |= MAX << 56;
    inputs.push_back(v);
    // Long enough for the widest partition, skewed so that buckets of every
    // size recurse: random keys, keys below 4096, and one repeated key.
    std::vector<uint64_t> skewed;
    for (uint64_t i = 0; i < 60000; ++i) skewed.push_back(i % 3 == 0 ? rng() : i % 3 == 1 ? rng() & 0xfff : 5);
    inputs.push_back(skewed);
    for (const std::vector<uint64_t>& in : inputs) {
        std::vector<uint64_t> keys = in, scratch(in.size()), expect = in;
        bulk::sort_keys(keys.data(), scratch.data(), keys.size());
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(keys, expect);

        // Keyed words: stable, so equal keys keep their positions' order.
        std::vector<KeyValue> items, item_scratch(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) items.push_back({in[i] % 1000, i});
        std::vector<KeyValue> expect_items = items;
        std::stable_sort(expect_items.begin(), expect_items.end(),
                         [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
        bulk::sort_pairs(items.data(), item_scratch.data(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            ASSERT_EQ(items[i].key, expect_items[i].key);
            ASSERT_EQ(items[i].value, expect_items[i].value);
        }
    }
}

// Bulk insertion into an empty set and into one already holding keys is
// node for node what ascending insertion makes, and holds what buffer
// order holds.
TEST(Bulk, SetInsertManyIsAscendingInsertion) {
    const std::vector<KeyRun> all = runs();
    for (const KeyRun& base : {all[0], all[3], all[5]}) {
        for (const KeyRun& r : all) {
            SCOPED_TRACE(std::string(r.name) + " into " + base.name);
            HalvernSet bulk_set, ascending, buffer_order;
            for (uint64_t k : base.keys) {
                bulk_set.insert(k);
                ascending.insert(k);
                buffer_order.insert(k);
            }
            std::vector<uint64_t> keys = r.keys, scratch(keys.size());
            uint64_t added_one_by_one = 0;
            for (uint64_t k : sorted_unique(r.keys)) added_one_by_one += ascending.insert(k);
            for (uint64_t k : r.keys) buffer_order.insert(k);
            EXPECT_EQ(bulk_set.insert_many(keys.data(), scratch.data(), keys.size()), added_one_by_one);

            // The self-check folds the path's pending counts into the nodes.
            ASSERT_EQ(bulk_set.validate_defensive(), std::nullopt);
            ASSERT_EQ(ascending.validate_defensive(), std::nullopt);
            EXPECT_EQ(bulk_set.len(), ascending.len());
            EXPECT_EQ(bulk_set.mem_used(), ascending.mem_used());
            // Into an empty set no intermediate block is made.
            if (base.keys.empty()) {
                EXPECT_LE(bulk_set.total_node_allocs(), ascending.total_node_allocs());
            }
            EXPECT_EQ(shape(bulk_set), shape(ascending));
            EXPECT_EQ(bulk_set.iter_fwd_raw().collect(), buffer_order.iter_fwd_raw().collect());
        }
    }
}

TEST(Bulk, MapInsertManyIsAscendingInsertionWithLastValues) {
    const std::vector<KeyRun> all = runs();
    std::mt19937_64 rng(5);
    for (const KeyRun& base : {all[0], all[3], all[14]}) {
        for (const KeyRun& r : all) {
            SCOPED_TRACE(std::string(r.name) + " into " + base.name);
            HalvernMap bulk_map, ascending;
            std::map<uint64_t, uint64_t> model;
            for (uint64_t k : base.keys) {
                bulk_map.insert(k, ~k);
                ascending.insert(k, ~k);
                model[k] = ~k;
            }
            std::vector<KeyValue> pairs;
            for (uint64_t k : r.keys) pairs.push_back({k, rng()});
            std::vector<KeyValue> scratch(pairs.size());
            const std::size_t before = model.size();
            for (const KeyValue& p : pairs) model[p.key] = p.value;  // buffer order: last value wins
            for (const auto& [k, v] : model) ascending.insert(k, v);
            EXPECT_EQ(bulk_map.insert_many(pairs.data(), scratch.data(), pairs.size()), model.size() - before);

            ASSERT_EQ(bulk_map.validate_defensive(), std::nullopt);
            ASSERT_EQ(ascending.validate_defensive(), std::nullopt);
            EXPECT_EQ(bulk_map.len(), model.size());
            EXPECT_EQ(bulk_map.mem_used(), ascending.mem_used());
            if (base.keys.empty()) {
                EXPECT_LE(bulk_map.total_node_allocs(), ascending.total_node_allocs());
            }
            EXPECT_EQ(shape(bulk_map), shape(ascending));
            std::vector<iter::Entry> got;
            map::MapIter walk = bulk_map.iter_fwd_raw();
            uint64_t k, v;
            while (walk.step(k, v)) got.push_back({k, v});
            ASSERT_EQ(got.size(), model.size());
            std::size_t i = 0;
            for (const auto& [mk, mv] : model) {
                ASSERT_EQ(got[i].key, mk);
                ASSERT_EQ(got[i].value, mv);
                ++i;
            }
        }
    }
}

}  // namespace
}  // namespace halvern
