// A MapCore on its owner's allocator (the string map's levels): several
// cores share one allocator in either mode; no path cache, no fast path,
// no tree word. Checked against std::map, with the validator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "map.h"
#include "occ.h"
#include "support/fixture.h"
#include "support/state_access.h"

namespace halvern {
namespace {

using map::Entry;
using map::MapCore;
using std::uint64_t;

constexpr uint64_t MAX = ~uint64_t{0};

std::vector<Entry> entries_of(const std::map<uint64_t, uint64_t>& m) {
    std::vector<Entry> out;
    for (const auto& [k, v] : m) out.push_back({k, v});
    return out;
}

void expect_matches(const MapCore& core, const std::map<uint64_t, uint64_t>& model) {
    ASSERT_EQ(core.validate(), std::nullopt);
    ASSERT_EQ(core.len(), model.size());
    ASSERT_EQ(core.iter_fwd_raw().collect(), entries_of(model));
    if (core.root_kind() == map::ROOT_LEAF) {
        ASSERT_EQ(core.leaf_entry(0), (Entry{model.begin()->first, model.begin()->second}));
        ASSERT_EQ(core.leaf_entry(core.len() - 1), (Entry{model.rbegin()->first, model.rbegin()->second}));
    }
}

// Eight cores on one allocator, random insertions and removals in both
// allocator modes; emptying every core gives every byte back.
TEST(MapCore, CoresOnACallersAllocator) {
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "local");
        alloc::NodeAlloc a;
        if (deferred) a.defer_to(occ::Collector::create());
        std::vector<MapCore> cores(8);
        std::vector<std::map<uint64_t, uint64_t>> models(8);
        std::mt19937_64 rng(deferred ? 2 : 1);
        const std::vector<uint64_t> pool = fixture::clustered_keys(4, 600, 3);
        for (int op = 1; op <= 30000; ++op) {
            const std::size_t c = rng() % cores.size();
            // Each core has its own working size, so they cross the root-leaf
            // limit at different times.
            const std::size_t span = 20 + 40 * c;
            const uint64_t k = pool[rng() % std::min(span, pool.size())];
            if (rng() % 2) {
                const uint64_t v = rng();
                auto [it, added] = models[c].try_emplace(k, v);
                const std::optional<uint64_t> want = added ? std::nullopt : std::optional<uint64_t>(it->second);
                it->second = v;
                ASSERT_EQ(cores[c].insert_covered_at(a, k, v), want);
            } else {
                auto it = models[c].find(k);
                const std::optional<uint64_t> want =
                    it == models[c].end() ? std::nullopt : std::optional<uint64_t>(it->second);
                if (it != models[c].end()) models[c].erase(it);
                ASSERT_EQ(cores[c].remove_covered_at(a, k), want);
            }
            if (op % 1000 == 0) {
                for (std::size_t i = 0; i < cores.size(); ++i) expect_matches(cores[i], models[i]);
            }
        }
        for (std::size_t i = 0; i < cores.size(); ++i) {
            for (const auto& [k, v] : std::map<uint64_t, uint64_t>(models[i])) {
                ASSERT_EQ(cores[i].remove_covered_at(a, k), v);
            }
            EXPECT_EQ(cores[i].root_kind(), map::ROOT_EMPTY);
        }
        EXPECT_EQ(a.live_bytes(), 0);
    }
}

// 32 ascending keys build a tree; present keys give their previous value
// and change nothing; a tree of 31 condenses at the next removal into a
// root leaf of 30 in key order; absent keys change nothing.
TEST(MapCore, TreeBuildAndCondense) {
    for (const bool deferred : {false, true}) {
        alloc::NodeAlloc a;
        if (deferred) a.defer_to(occ::Collector::create());
        MapCore core;
        std::map<uint64_t, uint64_t> model;
        for (uint64_t i = 0; i < 32; ++i) {
            const uint64_t k = i == 31 ? MAX : i * 0x1001;
            ASSERT_EQ(core.insert_covered_at(a, k, i), std::nullopt);
            model[k] = i;
            EXPECT_EQ(core.root_kind(), i < 31 ? map::ROOT_LEAF : map::ROOT_TREE);
        }
        EXPECT_EQ(test::StateAccess::population(core), 32u);
        const int64_t bytes = a.live_bytes();
        EXPECT_EQ(core.insert_covered_at(a, 5 * 0x1001, 55), 5u);
        model[5 * 0x1001] = 55;
        EXPECT_EQ(a.live_bytes(), bytes);
        EXPECT_EQ(core.remove_covered_at(a, 12345), std::nullopt);
        EXPECT_EQ(test::StateAccess::population(core), 32u);
        expect_matches(core, model);
        ASSERT_EQ(core.remove_covered_at(a, 0), 0u);
        model.erase(0);
        EXPECT_EQ(core.root_kind(), map::ROOT_TREE);
        ASSERT_EQ(core.remove_covered_at(a, 0x1001), 1u);
        model.erase(0x1001);
        EXPECT_EQ(core.root_kind(), map::ROOT_LEAF);
        EXPECT_EQ(core.len(), 30u);
        expect_matches(core, model);
        EXPECT_EQ(core.leaf_entry(29), (Entry{MAX, 31}));
        EXPECT_EQ(core.remove_covered_at(a, 777), std::nullopt);
        for (const auto& [k, v] : std::map<uint64_t, uint64_t>(model)) ASSERT_EQ(core.remove_covered_at(a, k), v);
        EXPECT_EQ(core.root_kind(), map::ROOT_EMPTY);
        EXPECT_EQ(a.live_bytes(), 0);
    }
}

}  // namespace
}  // namespace halvern
