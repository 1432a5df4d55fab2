// The integer map as a whole container: random workloads against std::map
// in every allocator mode, the root-leaf/tree switch and its memory
// figures, the fast path into cached leaves and its fold, the tree-word
// brackets of a covered map, and the self-check's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "map.h"
#include "mutate_map.h"
#include "occ.h"
#include "support/alloc_modes.h"
#include "support/fixture.h"
#include "support/state_access.h"
#include "validate.h"

namespace halvern {
namespace {

using map::Entry;
using map::HalvernMap;
using map::MapIter;
using std::uint64_t;

constexpr uint64_t MAX = ~uint64_t{0};
using Model = std::map<uint64_t, uint64_t>;

using Mode = halvern::test::AllocMode;
using halvern::test::mode_name;

// A map in a given allocator mode; the tree word outlives the map.
struct Subject {
    std::atomic<uint64_t> tree_word{0};
    HalvernMap map;

    explicit Subject(Mode m) {
        halvern::test::set_up_alloc_mode(map.allocator(), tree_word, m);
    }
    void advance() { halvern::test::advance_collector(map.allocator()); }
};

std::optional<uint64_t> model_insert(Model& m, uint64_t k, uint64_t v) {
    auto [it, added] = m.try_emplace(k, v);
    if (added) return std::nullopt;
    const uint64_t old = it->second;
    it->second = v;
    return old;
}

std::optional<uint64_t> model_remove(Model& m, uint64_t k) {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    const uint64_t v = it->second;
    m.erase(it);
    return v;
}

// Keys base + 256 j for j = 0..40, which differ in key byte 1: the block
// of `base` then sits under a branch of form level 2, in leaves of slot
// level 1, the leaves the path can cache.
template <class Insert>
void spread_over_byte_one(uint64_t base, Insert&& insert) {
    for (uint64_t j = 0; j <= 40; ++j) insert(base + (j << 8));
}

// Every query of the map against the model, at one moment.
void check_all(HalvernMap& m, const Model& model, std::mt19937_64& rng) {
    ASSERT_EQ(m.validate_defensive(), std::nullopt);
    std::vector<Entry> entries;
    for (const auto& [k, v] : model) entries.push_back({k, v});
    ASSERT_EQ(m.len(), entries.size());
    ASSERT_EQ(m.iter_fwd_raw().collect(), entries);
    if (entries.size() <= 30) {
        ASSERT_NE(m.core().root_kind(), map::ROOT_TREE);
    }
    if (entries.size() >= 32) {
        ASSERT_EQ(m.core().root_kind(), map::ROOT_TREE);
    }
    const auto at = [&](std::size_t i) { return i < entries.size() ? std::optional<Entry>(entries[i]) : std::nullopt; };
    const auto below = [&](uint64_t k) {
        return uint64_t(std::lower_bound(entries.begin(), entries.end(), k,
                                         [](const Entry& e, uint64_t x) { return e.key < x; }) -
                        entries.begin());
    };
    const auto at_or_below = [&](uint64_t k) {
        return uint64_t(std::upper_bound(entries.begin(), entries.end(), k,
                                         [](uint64_t x, const Entry& e) { return x < e.key; }) -
                        entries.begin());
    };
    EXPECT_EQ(m.first(), at(0));
    EXPECT_EQ(m.last(), entries.empty() ? std::nullopt : at(entries.size() - 1));
    std::vector<uint64_t> probes = {0, 1, MAX, MAX - 1};
    for (int i = 0; i < 40 && !entries.empty(); ++i) {
        const uint64_t k = entries[rng() % entries.size()].key;
        probes.insert(probes.end(), {k, k - 1, k + 1, k + (rng() >> (rng() % 64))});
    }
    for (int i = 0; i < 8; ++i) probes.push_back(rng());
    for (const uint64_t k : probes) {
        const uint64_t lb = below(k);
        const uint64_t ub = at_or_below(k);
        const auto found = model.find(k);
        EXPECT_EQ(m.get(k), found == model.end() ? std::nullopt : std::optional<uint64_t>(found->second)) << k;
        EXPECT_EQ(m.contains_key(k), found != model.end()) << k;
        EXPECT_EQ(m.next_at_or_after(k), at(lb)) << k;
        EXPECT_EQ(m.next_after(k), at(ub)) << k;
        EXPECT_EQ(m.prev_at_or_before(k), ub == 0 ? std::nullopt : at(ub - 1)) << k;
        EXPECT_EQ(m.prev_before(k), lb == 0 ? std::nullopt : at(lb - 1)) << k;
        EXPECT_EQ(m.count_below(k), lb) << k;
        const uint64_t other = probes[rng() % probes.size()];
        const uint64_t lo = std::min(k, other);
        const uint64_t hi = std::max(k, other);
        EXPECT_EQ(m.count_range(lo, hi), at_or_below(hi) - below(lo)) << lo << " " << hi;
        if (lo != hi) {
            EXPECT_EQ(m.count_range(hi, lo), 0u);
        }
    }
    for (int i = 0; i < 20 && !entries.empty(); ++i) {
        const uint64_t r = rng() % entries.size();
        EXPECT_EQ(m.by_count(r), entries[r]);
    }
    EXPECT_EQ(m.by_count(entries.size()), std::nullopt);
    EXPECT_EQ(m.count_range(0, MAX), entries.size());
}

// Random insertions (new keys and replacements) and removals over clustered
// keys, ascending runs (the fast path) and a map hovering around the
// root-leaf limit, against std::map, with the validator along the way.
TEST(MapContainer, RandomWorkloadsAgreeWithStdMap) {
    for (const Mode mode : {Mode::Local, Mode::Deferred, Mode::Covered, Mode::HeldOdd}) {
        SCOPED_TRACE(mode_name(mode));
        Subject subject(mode);
        HalvernMap& m = subject.map;
        Model model;
        std::mt19937_64 rng(29);
        const std::vector<uint64_t> pool = fixture::clustered_keys(9, 4000, 3);

        for (int phase = 0; phase < 2; ++phase) {
            for (int op = 1; op <= 12000; ++op) {
                const uint64_t k = pool[rng() % pool.size()];
                if (rng() % 100 < (phase == 0 ? 65u : 30u)) {
                    const uint64_t v = rng();
                    ASSERT_EQ(m.insert(k, v), model_insert(model, k, v)) << k;
                } else {
                    ASSERT_EQ(m.remove(k), model_remove(model, k)) << k;
                }
                if (op % 2000 == 0) {
                    check_all(m, model, rng);
                    subject.advance();
                }
            }
        }
        for (int run = 0; run < 60; ++run) {
            const uint64_t base = (run % 3 == 0) ? (MAX - rng() % 2000) : rng();
            const uint64_t len = 1 + rng() % 700;
            for (uint64_t i = 0; i < len && base + i >= base; ++i) {
                const uint64_t v = rng();
                ASSERT_EQ(m.insert(base + i, v), model_insert(model, base + i, v));
            }
            // Replacing values inside the run: present keys, same count.
            for (uint64_t i = 0; i < len && base + i >= base; i += 7) {
                ASSERT_EQ(m.insert(base + i, i), model_insert(model, base + i, i));
            }
            ASSERT_EQ(m.count_below(base), uint64_t(std::distance(model.begin(), model.lower_bound(base))));
            ASSERT_EQ(m.count_range(0, MAX), model.size());
            for (int i = 0; i < 30 && !model.empty(); ++i) {
                auto it = model.lower_bound(rng());
                if (it == model.end()) it = model.begin();
                const uint64_t k = it->first;
                ASSERT_EQ(m.remove(k), model_remove(model, k));
            }
            if (run % 10 == 9) check_all(m, model, rng);
        }
        check_all(m, model, rng);
        m.clear_entries();
        model.clear();
        EXPECT_EQ(m.len(), 0u);
        EXPECT_EQ(m.mem_used(), 0u);

        std::vector<uint64_t> small;
        for (int i = 0; i < 40; ++i) small.push_back(rng() % 5000 + (i % 2 ? MAX - 6000 : 0));
        for (int op = 0; op < 6000; ++op) {
            const uint64_t k = small[rng() % small.size()];
            const bool want_in = model.size() < 29 || (model.size() < 34 && rng() % 2);
            if (want_in) {
                ASSERT_EQ(m.insert(k, op), model_insert(model, k, op));
            } else {
                ASSERT_EQ(m.remove(k), model_remove(model, k));
            }
            ASSERT_EQ(m.len(), model.size());
            if (model.size() <= 30) {
                ASSERT_NE(m.core().root_kind(), map::ROOT_TREE);
            }
            if (model.size() >= 32) {
                ASSERT_EQ(m.core().root_kind(), map::ROOT_TREE);
            }
            if (op % 50 == 0) check_all(m, model, rng);
        }
    }
}

// Ascending insertions of 1..31 entries: root-leaf blocks of 16, 32, 64,
// 128, 192, 256, 384 and 512 bytes; the 32nd entry builds the tree; two
// removals bring back a root leaf of 30 entries in a 512-byte block.
TEST(MapContainer, RootLeafSwitchesAndItsMemory) {
    struct Step {
        uint64_t count;
        uint64_t mem_used;
        uint64_t allocs;
    };
    const Step steps[] = {{1, 16, 1},   {2, 32, 2},   {3, 64, 3},   {4, 64, 3},   {5, 128, 4},
                          {8, 128, 4},  {9, 192, 5},  {12, 192, 5}, {13, 256, 6}, {16, 256, 6},
                          {17, 384, 7}, {24, 384, 7}, {25, 512, 8}, {31, 512, 8}};
    for (const Mode mode : {Mode::Local, Mode::Covered}) {
        SCOPED_TRACE(mode_name(mode));
        Subject subject(mode);
        HalvernMap& m = subject.map;
        const uint64_t base = 0x3333'0000'0000'0000ULL;
        uint64_t n = 0;
        for (const Step& st : steps) {
            while (n < st.count) {
                ASSERT_EQ(m.insert(base + 1000 * n, n), std::nullopt);
                ++n;
            }
            EXPECT_EQ(m.core().root_kind(), map::ROOT_LEAF);
            EXPECT_EQ(m.len(), st.count);
            EXPECT_EQ(m.mem_used(), st.mem_used) << st.count;
            EXPECT_EQ(m.total_node_allocs(), st.allocs) << st.count;
        }
        // A present key: its previous value back, count and memory unchanged.
        EXPECT_EQ(m.insert(base + 7000, 77), 7u);
        EXPECT_EQ(m.get(base + 7000), 77u);
        EXPECT_EQ(m.len(), 31u);
        EXPECT_EQ(m.mem_used(), 512u);
        EXPECT_EQ(subject.tree_word.load(), 0u);

        ASSERT_EQ(m.insert(base + 31000, 31), std::nullopt);
        EXPECT_EQ(m.core().root_kind(), map::ROOT_TREE);
        EXPECT_EQ(m.len(), 32u);
        EXPECT_EQ(test::StateAccess::population(test::StateAccess::core(m)), 32u);
        EXPECT_EQ(m.validate_defensive(), std::nullopt);
        EXPECT_LT(m.mem_used(), 512u + 512u);
        EXPECT_EQ(subject.tree_word.load(), 0u);  // batch mode: the tree word never moved

        ASSERT_EQ(m.remove(base), 0u);
        EXPECT_EQ(m.core().root_kind(), map::ROOT_TREE);
        EXPECT_EQ(m.len(), 31u);
        ASSERT_EQ(m.remove(base + 31000), 31u);
        EXPECT_EQ(m.core().root_kind(), map::ROOT_LEAF);
        EXPECT_EQ(m.len(), 30u);
        EXPECT_EQ(m.mem_used(), 512u);
        std::vector<Entry> want;
        for (uint64_t i = 1; i <= 30; ++i) want.push_back({base + 1000 * i, i == 7 ? 77 : i});
        EXPECT_EQ(m.iter_fwd_raw().collect(), want);
        EXPECT_EQ(subject.tree_word.load() % 2, 0u);

        m.clear_entries();
        EXPECT_EQ(m.core().root_kind(), map::ROOT_EMPTY);
        EXPECT_EQ(m.mem_used(), 0u);
        m.clear_entries();
        EXPECT_EQ(m.insert(0, 5), std::nullopt);
        EXPECT_EQ(m.insert(MAX, 6), std::nullopt);
        EXPECT_EQ(m.get(0), 5u);
        EXPECT_EQ(m.get(MAX), 6u);
        EXPECT_EQ(m.mem_used(), 32u);
    }
}

// A tree of 31 entries holding 2^64 - 1 condenses without wrapping to 0.
TEST(MapContainer, CondenseKeepsTheLargestKeyLast) {
    HalvernMap m;
    for (uint64_t i = 0; i < 31; ++i) m.insert(MAX - 1000 + 10 * i, i);
    m.insert(MAX, 99);
    ASSERT_EQ(m.core().root_kind(), map::ROOT_TREE);
    ASSERT_EQ(m.remove(MAX - 1000), 0u);
    ASSERT_EQ(m.remove(MAX - 990), 1u);
    ASSERT_EQ(m.core().root_kind(), map::ROOT_LEAF);
    EXPECT_EQ(m.last(), (Entry{MAX, 99}));
    EXPECT_EQ(m.first(), (Entry{MAX - 980, 2}));
    EXPECT_EQ(m.len(), 30u);
    EXPECT_EQ(m.validate_defensive(), std::nullopt);
    EXPECT_EQ(m.next_after(MAX), std::nullopt);
    EXPECT_EQ(m.prev_before(0), std::nullopt);
}

// The fast path through a cached map linear leaf of 1-byte keys: it takes
// keys while the leaf's block has a free slot and declines at the class
// boundaries, for a key below the last one and at 25 keys.
TEST(MapContainer, FastPathIntoCachedLinearLeaf) {
    HalvernMap m;
    for (uint64_t i = 0; i < 40; ++i) m.insert(i << 20, i);
    const uint64_t base = 0x1234'5678'9abc'de00ULL;
    spread_over_byte_one(base, [&](uint64_t k) { m.insert(k, k); });
    const uint64_t outside = 80;
    // 7 keys fit a map immediate at level 1; the 8th makes a linear leaf of
    // 8 (not recorded); the 9th moves it to cap 12 and records it.
    for (uint64_t b = 1; b < 8; ++b) m.insert(base + b, b);
    EXPECT_EQ(m.path().length, 0u);
    ASSERT_EQ(m.insert(base + 8, 8), std::nullopt);
    ASSERT_NE(m.path().cached_linear_leaf, nullptr);
    EXPECT_EQ(m.path().leaf_population, 9u);
    // 10..12 keys by the fast path; the 13th by the full insertion (cap 16).
    for (uint64_t b = 9; b < 12; ++b) ASSERT_EQ(m.insert(base + b, b), std::nullopt);
    EXPECT_EQ(m.path().pending_delta, 3u);
    const uint64_t allocs = m.total_node_allocs();
    ASSERT_EQ(m.insert(base + 12, 12), std::nullopt);
    EXPECT_EQ(m.path().pending_delta, 0u);  // folded and forgotten, then recorded anew
    EXPECT_EQ(m.path().leaf_population, 13u);
    EXPECT_EQ(m.total_node_allocs(), allocs + 1);
    // The last key again: its value replaced, nothing counted.
    ASSERT_EQ(m.insert(base + 14, 14), std::nullopt);
    ASSERT_EQ(m.insert(base + 15, 15), std::nullopt);
    const uint64_t pending = m.path().pending_delta;
    EXPECT_EQ(m.insert(base + 15, 1500), 15u);
    EXPECT_EQ(m.path().pending_delta, pending);
    EXPECT_EQ(m.len(), outside + 15);
    // A key below the last byte declines and goes to the full insertion.
    ASSERT_EQ(m.insert(base + 13, 13), std::nullopt);
    EXPECT_EQ(m.path().pending_delta, 0u);
    EXPECT_EQ(m.get(base + 13), 13u);
    EXPECT_EQ(m.count_below(base + 14), 40u + 14u);
    EXPECT_EQ(m.validate_defensive(), std::nullopt);
    // Up to 24 keys by appends; the 25th in a cap-32 block, the 26th makes
    // a LeafBitmapL and leaves no path; the 27th records the bitmap leaf.
    for (uint64_t b = 16; b < 26; ++b) ASSERT_EQ(m.insert(base + b, b), std::nullopt);
    EXPECT_EQ(m.path().length, 0u);
    ASSERT_EQ(m.insert(base + 26, 26), std::nullopt);
    ASSERT_NE(m.path().cached_bitmap_leaf, nullptr);
    EXPECT_EQ(m.path().leaf_population, 27u);
    EXPECT_EQ(m.validate_defensive(), std::nullopt);
    EXPECT_EQ(m.get(base + 15), 1500u);
}

// The fast path through a cached LeafBitmapL: value subarrays grow by
// capacity class (a new block at group sizes 0, 1, 2, 4, 8, 12, 16 and
// 24), the leaf reaches 256 keys with pop0 byte 255, and counting right
// after the run is exact while the path stays cached.
TEST(MapContainer, FastPathIntoCachedBitmapLeaf) {
    HalvernMap m;
    for (uint64_t i = 0; i < 40; ++i) m.insert(i << 20, i);
    const uint64_t base = 0x0fed'cba9'8765'4300ULL;
    spread_over_byte_one(base, [&](uint64_t k) { m.insert(k, k); });
    for (uint64_t b = 1; b < 27; ++b) m.insert(base + b, b);
    ASSERT_NE(m.path().cached_bitmap_leaf, nullptr);
    // Group 7 (last bytes 224..255) is empty: fill it through the fast path.
    const uint64_t allocs = m.total_node_allocs();
    const uint64_t mem = m.mem_used();
    for (uint64_t b = 224; b < 256; ++b) ASSERT_EQ(m.insert(base + b, 1000 + b), std::nullopt);
    EXPECT_EQ(m.total_node_allocs() - allocs, 8u);
    EXPECT_EQ(m.mem_used() - mem, 256u);  // one value subarray of cap 32
    EXPECT_EQ(m.path().pending_delta, 32u);
    // The rest in shuffled order, then counts and ranks against the model.
    std::vector<uint64_t> rest;
    for (uint64_t b = 27; b < 224; ++b) rest.push_back(b);
    std::shuffle(rest.begin(), rest.end(), std::mt19937_64(8));
    for (const uint64_t b : rest) ASSERT_EQ(m.insert(base + b, 1000 + b), std::nullopt);
    EXPECT_EQ(m.path().leaf_population, 256u);
    EXPECT_EQ(m.path().entries[0]->word1 & 0xff, 255u);
    EXPECT_EQ(m.len(), 80u + 256u);
    for (uint64_t b = 0; b < 256; b += 37) {
        EXPECT_EQ(m.count_below(base + b), 40u + b);
        EXPECT_EQ(m.path().prefix, base >> 8);  // the fold keeps the path
    }
    EXPECT_EQ(m.by_count(40 + 250), (Entry{base + 250, 1250}));
    EXPECT_EQ(m.validate_defensive(), std::nullopt);
    EXPECT_EQ(m.path().pending_delta, 0u);
    // Present keys through the fast path: values replaced, nothing counted.
    EXPECT_EQ(m.insert(base + 240, 5), 1240u);
    EXPECT_EQ(m.get(base + 240), 5u);
    EXPECT_EQ(m.len(), 80u + 256u);
    // Removing an absent key still forgets the path.
    EXPECT_EQ(m.remove(base + 0x8000), std::nullopt);
    EXPECT_EQ(m.path().length, 0u);
    std::vector<Entry> block;
    MapIter it = m.range_fwd_raw(base);
    for (int i = 0; i < 256; ++i) block.push_back(*it.next());
    EXPECT_EQ(block[240], (Entry{base + 240, 5}));
    EXPECT_EQ(block[255], (Entry{base + 255, 1255}));
}

// Covered map (flag 1): a removal that condenses or empties the tree adds
// two increments to the tree word beyond the trie removal's own; flag 2
// adds none, and insertions never touch it outside the trie routines.
TEST(MapContainer, CoveredRemovalBracketsTheRootChange) {
    const auto build = [](HalvernMap& m) {
        for (uint64_t i = 0; i < 31; ++i) m.insert(0x10000 * i + 7, i);
        m.insert(0xabcdef, 1);
        m.remove(0xabcdef);
        ASSERT_EQ(m.core().root_kind(), map::ROOT_TREE);
        ASSERT_EQ(m.len(), 31u);
    };
    Subject twin(Mode::Covered);
    build(twin.map);
    uint64_t w0 = twin.tree_word.load();
    ASSERT_TRUE(mutate_map::map_remove_occ<false>(twin.map.allocator(), test::StateAccess::root(test::StateAccess::core(twin.map)), 0x50007, 8, false).removed);
    const uint64_t trie_delta = twin.tree_word.load() - w0;
    test::StateAccess::population(test::StateAccess::core(twin.map)) -= 1;

    Subject covered(Mode::Covered);
    build(covered.map);
    w0 = covered.tree_word.load();
    ASSERT_EQ(covered.map.remove(0x50007), 5u);
    EXPECT_EQ(covered.map.core().root_kind(), map::ROOT_LEAF);
    EXPECT_EQ(covered.tree_word.load() - w0, trie_delta + 2);

    Subject held(Mode::HeldOdd);
    build(held.map);
    w0 = held.tree_word.load();
    ASSERT_EQ(held.map.remove(0x50007), 5u);
    EXPECT_EQ(held.map.core().root_kind(), map::ROOT_LEAF);
    EXPECT_EQ(held.tree_word.load(), w0);

    // Root-leaf changes are not bracketed, and a root leaf of 31 becoming a
    // tree at the 32nd key runs in batch mode.
    w0 = covered.tree_word.load();
    covered.map.insert(0x50007, 5);
    covered.map.insert(0xabcdef, 1);
    EXPECT_EQ(covered.map.core().root_kind(), map::ROOT_TREE);
    EXPECT_EQ(covered.tree_word.load(), w0);
    // Insertions into the tree move it only through the versioned routine,
    // always by an even amount.
    covered.map.insert(0xabcdf0, 2);
    EXPECT_EQ(covered.tree_word.load() % 2, 0u);
    EXPECT_GT(covered.tree_word.load(), w0);
}

TEST(MapContainer, ValidateDefensiveMessages) {
    HalvernMap m;
    EXPECT_EQ(m.validate_defensive(), std::nullopt);
    for (uint64_t i = 0; i < 9; ++i) m.insert(10 * i, i);
    for (const uint64_t bad : {uint64_t{0}, uint64_t{32}}) {
        test::StateAccess::root(test::StateAccess::core(m)).word1 = bad;
        EXPECT_EQ(m.validate_defensive(), "root leaf pop " + std::to_string(bad) + " out of range");
    }
    test::StateAccess::root(test::StateAccess::core(m)).word1 = 9;
    test::StateAccess::leaf_keys(m.core())[4] = 50;
    EXPECT_EQ(m.validate_defensive(), "root leaf keys unsorted");
    test::StateAccess::leaf_keys(m.core())[4] = 40;
    EXPECT_EQ(m.validate_defensive(), std::nullopt);
    for (uint64_t i = 9; i < 300; ++i) m.insert(10 * i, i);
    const node::Edge root = m.core().root_edge();
    test::StateAccess::root(test::StateAccess::core(m)) = node::Edge{};
    EXPECT_EQ(m.validate_defensive(), "tree root with null top");
    test::StateAccess::root(test::StateAccess::core(m)) = root;
    test::StateAccess::population(test::StateAccess::core(m)) -= 1;
    EXPECT_EQ(m.validate_defensive(), "total population 299 disagrees with tree 300");
    test::StateAccess::population(test::StateAccess::core(m)) += 1;
    EXPECT_EQ(m.validate_defensive(), std::nullopt);
}

// Seek from any bound over a map held as a root leaf and as a tree.
TEST(MapContainer, RangeSeekOnBothRootKinds) {
    HalvernMap m;
    for (const uint64_t k : {10, 20, 30}) m.insert(k, k * 2);
    std::vector<Entry> got;
    MapIter it = m.range_fwd_raw(15);
    while (auto e = it.next()) got.push_back(*e);
    EXPECT_EQ(got, (std::vector<Entry>{{20, 40}, {30, 60}}));
    EXPECT_FALSE(m.range_fwd_raw(31).next().has_value());
    EXPECT_EQ(m.range_fwd_raw(0).next(), (Entry{10, 20}));
    EXPECT_EQ(m.range_fwd_raw(30).next(), (Entry{30, 60}));
    HalvernMap empty;
    EXPECT_FALSE(empty.range_fwd_raw(0).next().has_value());
    for (uint64_t i = 0; i < 500; ++i) m.insert(i * i * 977, i);
    m.insert(MAX, 1);
    EXPECT_EQ(m.range_fwd_raw(MAX).next(), (Entry{MAX, 1}));
    EXPECT_EQ(m.range_fwd_raw(977 * 4 + 1).next(), (Entry{977 * 9, 3}));
}

// Value words handed out for in-place use: ensure_slot inserts an absent
// key with value 0 (a present key keeps its value), value_slot finds a
// present key's word, through the cached leaf when the key falls in it.
TEST(MapContainer, ValueSlotsAgreeWithStdMap) {
    for (const Mode mode : {Mode::Local, Mode::Deferred}) {
        SCOPED_TRACE(mode_name(mode));
        Subject subject(mode);
        HalvernMap& m = subject.map;
        Model model;
        std::mt19937_64 rng(31);
        const std::vector<uint64_t> pool = fixture::clustered_keys(12, 3000, 2);
        // A block whose neighbours differ in key byte 1, so that its keys
        // sit in a leaf the path can cache; every third operation uses it.
        const uint64_t block = 0x4444'0000'0000'1200ULL;
        spread_over_byte_one(block, [&](uint64_t k) { model_insert(model, k, 7); m.insert(k, 7); });
        uint64_t through_cache = 0;
        for (int op = 1; op <= 30000; ++op) {
            // Bursts of 256 operations walk the block in key order (the
            // path stays on it); the others go anywhere.
            const bool in_block = (op / 256) % 2 == 0;
            const uint64_t k = in_block ? block + op % 256 : pool[rng() % pool.size()];
            through_cache += (k >> 8) == m.path().prefix;
            switch (in_block ? rng() % 3 : rng() % 4) {
                case 0: {
                    uint64_t* slot = m.ensure_slot(k);
                    ASSERT_NE(slot, nullptr);
                    const auto [it, added] = model.try_emplace(k, 0);
                    ASSERT_EQ(*slot, it->second) << k;
                    *slot = it->second = rng();
                    break;
                }
                case 1:
                case 2: {
                    uint64_t* slot = m.value_slot(k);
                    const auto it = model.find(k);
                    if (it == model.end()) {
                        ASSERT_EQ(slot, nullptr) << k;
                    } else {
                        ASSERT_NE(slot, nullptr) << k;
                        ASSERT_EQ(*slot, it->second) << k;
                        *slot = it->second = op;
                    }
                    if (!in_block && rng() % 2) {
                        const uint64_t v = rng();
                        ASSERT_EQ(m.insert(k, v), model_insert(model, k, v));
                    }
                    break;
                }
                default:
                    if (rng() % 3 == 0) {
                        ASSERT_EQ(m.remove(k), model_remove(model, k));
                    }
                    break;
            }
            if (op % 3000 == 0) check_all(m, model, rng);
        }
        check_all(m, model, rng);
        if (mode == Mode::Local) {
            EXPECT_GT(through_cache, 1000u);  // the cached-leaf lookups were exercised
        }
    }
}

// The word ensure_slot hands out is the key's value word at every kind of
// insertion: into an empty map, a root leaf in place and into a block of
// the next class, the tree build at the 32nd key, the fast path into a
// cached linear and bitmap leaf, and the full insertion; a present key
// keeps its value. A write through the word is what get then reads.
TEST(MapContainer, EnsureSlotAtEveryKindOfInsertion) {
    for (const Mode mode : {Mode::Local, Mode::Deferred, Mode::Covered}) {
        SCOPED_TRACE(mode_name(mode));
        Subject subject(mode);
        HalvernMap& m = subject.map;
        Model model;
        std::vector<uint64_t> keys;
        for (uint64_t i = 0; i < 32; ++i) keys.push_back(1000 * i + 1);  // root leaf, then the build
        const uint64_t base = 0x0abc'0000'0000'0000ULL;
        spread_over_byte_one(base, [&](uint64_t k) { keys.push_back(k); });
        for (uint64_t b = 1; b < 256; b += (b < 40 ? 1 : 3)) keys.push_back(base + b);  // cached leaves
        for (uint64_t i = 0; i < 200; i += 7) keys.push_back(base + (i << 16) + 3);      // full insertions
        uint64_t marker = 1;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Every fourth call asks again for a key already present.
            const uint64_t k = i % 4 == 3 ? keys[i / 2] : keys[i];
            uint64_t* slot = m.ensure_slot(k);
            ASSERT_NE(slot, nullptr) << k;
            const auto it = model.find(k);
            ASSERT_EQ(*slot, it == model.end() ? 0 : it->second) << k;
            *slot = model[k] = ++marker;
            ASSERT_EQ(m.get(k), marker) << k;
            ASSERT_EQ(m.len(), model.size());
            if (i % 16 == 0 || i < 40) {
                ASSERT_EQ(m.validate_defensive(), std::nullopt);
                std::vector<Entry> want;
                for (const auto& [key, v] : model) want.push_back({key, v});
                ASSERT_EQ(m.iter_fwd_raw().collect(), want) << "after " << k;
            }
        }
        EXPECT_EQ(m.core().root_kind(), map::ROOT_TREE);
    }
}

TEST(MapContainer, MoveHandsOverEverything) {
    HalvernMap a;
    for (uint64_t i = 0; i < 300; ++i) a.insert(i * 3, i);
    const uint64_t mem = a.mem_used();
    HalvernMap b(std::move(a));
    EXPECT_EQ(a.len(), 0u);
    EXPECT_EQ(b.len(), 300u);
    EXPECT_EQ(b.mem_used(), mem);
    HalvernMap c;
    c.insert(1, 1);
    c = std::move(b);
    EXPECT_EQ(c.len(), 300u);
    EXPECT_EQ(c.validate_defensive(), std::nullopt);
    EXPECT_EQ(c.get(3 * 299), 299u);
}

}  // namespace
}  // namespace halvern
