// The interleaved batch lookups answer exactly as the single lookups do,
// whatever the trie's forms, the batch length relative to the 8 lanes, and
// the order in which the lookups of a batch end.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "get.h"
#include "support/fixture.h"

namespace {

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

}  // namespace
