// The integer set as a whole container: random workloads against std::set
// in every allocator mode, the root-leaf/tree switch and its memory
// figures, the fast path and its fold, the full-range edge, the deferred
// forms' tree-word brackets and the self-check's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "mutate.h"
#include "occ.h"
#include "set.h"
#include "support/alloc_modes.h"
#include "support/fixture.h"
#include "support/state_access.h"
#include "validate.h"

namespace halvern {
namespace {

using set::HalvernSet;
using std::uint64_t;

constexpr uint64_t MAX = ~uint64_t{0};

using Mode = halvern::test::AllocMode;
using halvern::test::mode_name;

// A set in a given mode. Deferred modes hand the allocator to a collector;
// covered ones bind a tree word and cover the root (flag 1, or 2 for
// HeldOdd). The tree word outlives the set that points at it.
struct Subject {
    std::atomic<uint64_t> tree_word{0};
    HalvernSet set;
    Mode mode;

    explicit Subject(Mode m) : mode(m) {
        halvern::test::set_up_alloc_mode(set.allocator(), tree_word, m);
    }
    bool deferred() const { return mode != Mode::Local; }
    bool insert(uint64_t k) { return deferred() ? set.insert_deferred(k) : set.insert(k); }
    bool remove(uint64_t k) { return deferred() ? set.remove_deferred(k) : set.remove(k); }
    void advance() { halvern::test::advance_collector(set.allocator()); }
};

std::vector<uint64_t> walk(const HalvernSet& s) { return s.iter_fwd_raw().collect(); }

// Every query of the set against the model, at one moment.
void check_all(HalvernSet& s, const std::set<uint64_t>& model, std::mt19937_64& rng) {
    ASSERT_EQ(s.validate_defensive(), std::nullopt);
    const std::vector<uint64_t> keys(model.begin(), model.end());
    ASSERT_EQ(s.len(), keys.size());
    ASSERT_EQ(walk(s), keys);
    if (keys.size() <= 30) {
        ASSERT_NE(s.root_kind(), map::ROOT_TREE);
    }
    if (keys.size() >= 32) {
        ASSERT_EQ(s.root_kind(), map::ROOT_TREE);
    }
    if (keys.empty()) {
        EXPECT_EQ(s.first(), std::nullopt);
        EXPECT_EQ(s.last(), std::nullopt);
    } else {
        EXPECT_EQ(s.first(), keys.front());
        EXPECT_EQ(s.last(), keys.back());
    }
    std::vector<uint64_t> probes = {0, 1, MAX, MAX - 1};
    for (int i = 0; i < 40 && !keys.empty(); ++i) {
        const uint64_t k = keys[rng() % keys.size()];
        probes.insert(probes.end(), {k, k - 1, k + 1, k + (rng() >> (rng() % 64))});
    }
    for (int i = 0; i < 8; ++i) probes.push_back(rng());
    const auto below = [&](uint64_t k) { return uint64_t(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin()); };
    const auto at_or_below = [&](uint64_t k) {
        return uint64_t(std::upper_bound(keys.begin(), keys.end(), k) - keys.begin());
    };
    const auto opt = [&](std::size_t i) { return i < keys.size() ? std::optional<uint64_t>(keys[i]) : std::nullopt; };
    for (const uint64_t k : probes) {
        const uint64_t lb = below(k);
        const uint64_t ub = at_or_below(k);
        EXPECT_EQ(s.contains(k), model.count(k) == 1) << k;
        EXPECT_EQ(s.next_at_or_after(k), opt(lb)) << k;
        EXPECT_EQ(s.next_after(k), opt(ub)) << k;
        EXPECT_EQ(s.prev_at_or_before(k), ub == 0 ? std::nullopt : opt(ub - 1)) << k;
        EXPECT_EQ(s.prev_before(k), lb == 0 ? std::nullopt : opt(lb - 1)) << k;
        EXPECT_EQ(s.count_below(k), lb) << k;
        const uint64_t other = probes[rng() % probes.size()];
        const uint64_t lo = std::min(k, other);
        const uint64_t hi = std::max(k, other);
        EXPECT_EQ(s.count_range(lo, hi), at_or_below(hi) - below(lo)) << lo << " " << hi;
        EXPECT_EQ(s.count_range(hi, lo), lo == hi ? model.count(lo) : 0u);
    }
    for (int i = 0; i < 20 && !keys.empty(); ++i) {
        const uint64_t r = rng() % keys.size();
        EXPECT_EQ(s.by_count(r), keys[r]);
    }
    EXPECT_EQ(s.by_count(keys.size()), std::nullopt);
    EXPECT_EQ(s.count_range(0, MAX), keys.size());
}

// Random insertions, removals and pops over clustered keys, ascending runs
// (the fast path) and a set hovering around the root-leaf limit, checked
// against std::set with the validator along the way.
TEST(SetContainer, RandomWorkloadsAgreeWithStdSet) {
    for (const Mode mode : {Mode::Local, Mode::Deferred, Mode::Covered, Mode::HeldOdd}) {
        SCOPED_TRACE(mode_name(mode));
        Subject subject(mode);
        HalvernSet& s = subject.set;
        std::set<uint64_t> model;
        std::mt19937_64 rng(17);
        const std::vector<uint64_t> pool = fixture::clustered_keys(5, 4000, 3);

        // Clustered keys, insert-heavy, then remove-heavy.
        for (int phase = 0; phase < 2; ++phase) {
            for (int op = 1; op <= 12000; ++op) {
                const uint64_t k = pool[rng() % pool.size()];
                const unsigned r = rng() % 100;
                if (r < (phase == 0 ? 65u : 30u)) {
                    ASSERT_EQ(subject.insert(k), model.insert(k).second) << k;
                } else if (r < 98) {
                    ASSERT_EQ(subject.remove(k), model.erase(k) == 1) << k;
                } else {
                    const std::optional<uint64_t> p = s.pop();
                    if (model.empty()) {
                        ASSERT_EQ(p, std::nullopt);
                    } else {
                        ASSERT_EQ(p, *model.begin());
                        model.erase(model.begin());
                    }
                }
                if (op % 2000 == 0) {
                    check_all(s, model, rng);
                    subject.advance();
                }
            }
        }
        // Ascending runs at random places, with removals between them.
        for (int run = 0; run < 60; ++run) {
            const uint64_t base = (run % 3 == 0) ? (MAX - rng() % 2000) : rng();
            const uint64_t len = 1 + rng() % 700;
            for (uint64_t i = 0; i < len && base + i >= base; ++i) {
                ASSERT_EQ(subject.insert(base + i), model.insert(base + i).second);
            }
            // Counting right after fast-path insertions: the fold comes first.
            ASSERT_EQ(s.count_below(base), uint64_t(std::distance(model.begin(), model.lower_bound(base))));
            ASSERT_EQ(s.count_range(0, MAX), model.size());
            for (int i = 0; i < 30 && !model.empty(); ++i) {
                auto it = model.lower_bound(rng());
                if (it == model.end()) it = model.begin();
                const uint64_t k = *it;
                ASSERT_TRUE(subject.remove(k));
                model.erase(k);
            }
            if (run % 10 == 9) check_all(s, model, rng);
        }
        check_all(s, model, rng);
        s.clear_entries();
        model.clear();
        EXPECT_EQ(s.len(), 0u);
        EXPECT_EQ(s.mem_used(), 0u);

        // Hovering around 31 keys: the tree is built at 32, kept at 31,
        // condensed at 30.
        std::vector<uint64_t> small;
        for (int i = 0; i < 40; ++i) small.push_back(rng() % 5000 + (i % 2 ? MAX - 6000 : 0));
        for (int op = 0; op < 6000; ++op) {
            const uint64_t k = small[rng() % small.size()];
            const bool want_in = model.size() < 29 || (model.size() < 34 && rng() % 2);
            if (want_in) {
                ASSERT_EQ(subject.insert(k), model.insert(k).second);
            } else {
                ASSERT_EQ(subject.remove(k), model.erase(k) == 1);
            }
            ASSERT_EQ(s.len(), model.size());
            if (model.size() <= 30) {
                ASSERT_NE(s.root_kind(), map::ROOT_TREE);
            }
            if (model.size() >= 32) {
                ASSERT_EQ(s.root_kind(), map::ROOT_TREE);
            }
            if (op % 50 == 0) check_all(s, model, rng);
        }
    }
}

// Ascending insertions of 1..31 keys: root leaf blocks by capacity class,
// counted as the allocator counts them; the 32nd key builds the tree; two
// removals bring back a root leaf of 30 keys in a 256-byte block.
TEST(SetContainer, RootLeafSwitchesAndItsMemory) {
    struct Step {
        uint64_t count;
        uint64_t mem_used;
        uint64_t allocs;
    };
    const Step steps[] = {{1, 16, 1},   {2, 16, 2},   {3, 32, 3},   {4, 32, 3},   {5, 64, 4},
                          {8, 64, 4},   {9, 96, 5},   {12, 96, 5},  {13, 128, 6}, {16, 128, 6},
                          {17, 192, 7}, {24, 192, 7}, {25, 256, 8}, {31, 256, 8}};
    for (const Mode mode : {Mode::Local, Mode::Covered}) {
        SCOPED_TRACE(mode_name(mode));
        Subject subject(mode);
        HalvernSet& s = subject.set;
        EXPECT_EQ(s.mem_used(), 0u);
        const uint64_t base = 0x5555'0000'0000'0000ULL;
        uint64_t n = 0;
        for (const Step& st : steps) {
            while (n < st.count) ASSERT_TRUE(subject.insert(base + 1000 * n++));
            EXPECT_EQ(s.root_kind(), map::ROOT_LEAF);
            EXPECT_EQ(s.len(), st.count);
            EXPECT_EQ(s.mem_used(), st.mem_used) << st.count;
            EXPECT_EQ(s.total_node_allocs(), st.allocs) << st.count;
        }
        EXPECT_FALSE(subject.insert(base + 1000 * 7));  // present: nothing changes
        EXPECT_EQ(s.mem_used(), 256u);
        EXPECT_EQ(s.total_node_allocs(), 8u);
        EXPECT_EQ(subject.tree_word.load(), 0u);

        ASSERT_TRUE(subject.insert(base + 1000 * 31));
        EXPECT_EQ(s.root_kind(), map::ROOT_TREE);
        EXPECT_EQ(s.len(), 32u);
        EXPECT_EQ(s.validate_defensive(), std::nullopt);
        validate::TreeStats stats{};
        const validate::Result r = validate::halvern_validate_and_stats<false>(s.root_edge(), 8, stats, 0);
        EXPECT_EQ(r.population, 32u);
        const uint64_t tree_bytes = stats.value_array_bytes + stats.linear_leaf_bytes + stats.bitmap_leaf_bytes +
                                    stats.linear3_bytes + stats.linear7_bytes + stats.branch_b_bytes +
                                    stats.branch_u_bytes;
        EXPECT_EQ(s.mem_used(), tree_bytes);  // the 256-byte block is gone
        // The tree was built in batch mode: a covered tree word never moved.
        EXPECT_EQ(subject.tree_word.load(), 0u);

        ASSERT_TRUE(subject.remove(base));
        EXPECT_EQ(s.root_kind(), map::ROOT_TREE);
        EXPECT_EQ(s.len(), 31u);
        ASSERT_TRUE(subject.remove(base + 1000 * 31));
        EXPECT_EQ(s.root_kind(), map::ROOT_LEAF);
        EXPECT_EQ(s.len(), 30u);
        EXPECT_EQ(s.mem_used(), 256u);
        std::vector<uint64_t> want;
        for (uint64_t i = 1; i <= 30; ++i) want.push_back(base + 1000 * i);
        EXPECT_EQ(walk(s), want);
        EXPECT_EQ(subject.tree_word.load() % 2, 0u);

        s.clear_entries();
        EXPECT_EQ(s.root_kind(), map::ROOT_EMPTY);
        EXPECT_EQ(s.mem_used(), 0u);
        s.clear_entries();
        EXPECT_EQ(s.root_kind(), map::ROOT_EMPTY);
        ASSERT_TRUE(subject.insert(3));
        EXPECT_EQ(s.root_kind(), map::ROOT_LEAF);
        EXPECT_EQ(s.mem_used(), 16u);
        ASSERT_TRUE(subject.remove(3));
        EXPECT_EQ(s.root_kind(), map::ROOT_EMPTY);
        EXPECT_EQ(s.mem_used(), 0u);
    }
}

// A tree of 31 keys whose largest key is 2^64 - 1 condenses with that key
// last, without wrapping to 0; pop takes the smallest key.
TEST(SetContainer, CondenseAndPopAtTheEnds) {
    HalvernSet s;
    std::vector<uint64_t> keys;
    for (uint64_t i = 0; i < 32; ++i) keys.push_back(MAX - 40 + i + (i == 31 ? 8 : 0));
    keys.back() = MAX;
    for (const uint64_t k : keys) ASSERT_TRUE(s.insert(k));
    ASSERT_EQ(s.root_kind(), map::ROOT_TREE);
    ASSERT_EQ(s.pop(), keys[0]);
    ASSERT_EQ(s.pop(), keys[1]);
    EXPECT_EQ(s.root_kind(), map::ROOT_LEAF);
    const std::vector<uint64_t> rest(keys.begin() + 2, keys.end());
    EXPECT_EQ(walk(s), rest);
    EXPECT_EQ(s.next_after(MAX), std::nullopt);
    EXPECT_EQ(s.prev_before(0), std::nullopt);
    EXPECT_EQ(s.next_at_or_after(MAX), MAX);
    while (s.pop()) {
    }
    EXPECT_EQ(s.pop(), std::nullopt);
    EXPECT_EQ(s.len(), 0u);
}

// Keys base + 256 j for j = 0..40: 41 keys that differ in key byte 1,
// so that the block of `base` sits under a branch of form level 2 and its
// keys go into leaves of slot level 1, the leaves the path can cache.
template <class Insert>
void spread_over_byte_one(uint64_t base, Insert&& insert) {
    for (uint64_t j = 0; j <= 40; ++j) ASSERT_TRUE(insert(base + (j << 8)));
}

// The fast path through a cached 1-byte linear leaf and a cached bitmap
// leaf, the fold before counting, and the bitmap leaf turning into a
// full-range edge at its 256th key.
TEST(SetContainer, FastPathIntoCachedLeaves) {
    HalvernSet s;
    for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(s.insert(i << 20));
    const uint64_t base = 0x1234'5678'9abc'de00ULL;
    spread_over_byte_one(base, [&](uint64_t k) { return s.insert(k); });
    const uint64_t outside = 80;  // keys outside the block; 40 below it
    ASSERT_EQ(s.root_kind(), map::ROOT_TREE);
    // Keys 0..14 of the block make an immediate, the 16th key a linear
    // leaf of 16 keys (cap 16); no path is recorded for either.
    for (uint64_t b = 1; b < 16; ++b) ASSERT_TRUE(s.insert(base + b));
    EXPECT_EQ(s.path().length, 0u);
    // The 17th key needs a block of cap 24: a full insertion, which records
    // the leaf in the path.
    ASSERT_TRUE(s.insert(base + 16));
    ASSERT_EQ(s.path().prefix, base >> 8);
    ASSERT_NE(s.path().cached_linear_leaf, nullptr);
    EXPECT_EQ(s.path().pending_delta, 0u);
    EXPECT_EQ(s.path().leaf_population, 17u);
    // 18 -> 24 keys fill the block of cap 24 by the fast path.
    for (uint64_t b = 17; b < 24; ++b) ASSERT_TRUE(s.insert(base + b));
    EXPECT_EQ(s.path().pending_delta, 7u);
    EXPECT_EQ(s.path().leaf_population, 24u);
    // The last key again: present, nothing changes.
    EXPECT_FALSE(s.insert(base + 23));
    EXPECT_EQ(s.path().pending_delta, 7u);
    EXPECT_EQ(s.len(), outside + 24);
    // Counting folds the delta and keeps the path.
    EXPECT_EQ(s.count_below(base + 5), 40u + 5u);
    EXPECT_EQ(s.path().pending_delta, 0u);
    EXPECT_EQ(s.path().prefix, base >> 8);
    EXPECT_EQ(s.validate_defensive(), std::nullopt);
    // Removal forgets the path, even of an absent key.
    EXPECT_FALSE(s.remove(base + 200));
    EXPECT_EQ(s.path().length, 0u);
    EXPECT_EQ(s.path().prefix, MAX);
    ASSERT_TRUE(s.remove(base + 10));
    ASSERT_TRUE(s.insert(base + 10));
    EXPECT_EQ(s.path().pending_delta, 0u);

    // 24 and 25 keys: full insertions; the 26th key turns the leaf into a
    // LeafBitmap1, cached; the 27th goes through the fast path.
    for (uint64_t b = 24; b < 27; ++b) ASSERT_TRUE(s.insert(base + b));
    ASSERT_NE(s.path().cached_bitmap_leaf, nullptr);
    EXPECT_EQ(s.path().pending_delta, 1u);
    const uint64_t allocs = s.total_node_allocs();
    const uint64_t mem = s.mem_used();
    // The rest of the block but its last key, shuffled: no allocation.
    std::vector<uint64_t> rest;
    for (uint64_t b = 27; b < 255; ++b) rest.push_back(base + b);
    std::shuffle(rest.begin(), rest.end(), std::mt19937_64(3));
    for (const uint64_t k : rest) ASSERT_TRUE(s.insert(k));
    EXPECT_EQ(s.total_node_allocs(), allocs);
    EXPECT_EQ(s.path().pending_delta, rest.size() + 1);
    EXPECT_EQ(s.path().leaf_population, 255u);
    // A present key through the bitmap leaf: false, nothing counted.
    EXPECT_FALSE(s.insert(base + 30));
    EXPECT_EQ(s.path().pending_delta, rest.size() + 1);
    EXPECT_EQ(s.count_range(base, base + 255), 255u);
    EXPECT_EQ(s.validate_defensive(), std::nullopt);
    // The 256th key: a full-range edge, the 64-byte block freed, the path
    // forgotten; every key of the range is then present.
    ASSERT_TRUE(s.insert(base + 255));
    EXPECT_EQ(s.path().length, 0u);
    EXPECT_EQ(s.mem_used(), mem - 64);
    EXPECT_EQ(s.len(), outside + 256);
    for (uint64_t b = 0; b < 256; b += 51) EXPECT_FALSE(s.insert(base + b));
    validate::TreeStats stats{};
    ASSERT_EQ(validate::halvern_validate_and_stats<false>(s.root_edge(), 8, stats, 0).population, outside + 256);
    EXPECT_EQ(stats.edges_by_kind[validate::KIND_FULL], 1u);
    EXPECT_EQ(s.count_below(base + 200), 40u + 200u);
    EXPECT_EQ(s.by_count(40 + 255), base + 255);
    // Removal under the full-range edge expands it first.
    ASSERT_TRUE(s.remove(base + 128));
    EXPECT_FALSE(s.contains(base + 128));
    EXPECT_EQ(s.len(), outside + 255);
    EXPECT_EQ(s.validate_defensive(), std::nullopt);
}

// A new set declines the fast path for every key, the largest included
// (its key >> 8 is not the all-ones "no path" prefix).
TEST(SetContainer, NewSetDeclinesTheFastPath) {
    HalvernSet s;
    EXPECT_EQ(s.path().prefix, MAX);
    for (uint64_t i = 0; i < 31; ++i) ASSERT_TRUE(s.insert(i * 1000));
    ASSERT_TRUE(s.insert(MAX));
    ASSERT_EQ(s.root_kind(), map::ROOT_TREE);
    EXPECT_EQ(s.path().pending_delta, 0u);
    EXPECT_FALSE(s.insert(MAX));
    EXPECT_TRUE(s.contains(MAX));
    EXPECT_EQ(s.validate_defensive(), std::nullopt);
}

// remove_deferred on a covered root (flag 1) adds two increments of the
// tree word around a condense beyond what the trie removal itself makes;
// plain remove and flag 2 add none.
TEST(SetContainer, DeferredRemovalBracketsTheRootChange) {
    const auto build = [](Subject& sub) {
        for (uint64_t i = 0; i < 31; ++i) ASSERT_TRUE(sub.insert(0x10000 * i + 7));
        ASSERT_TRUE(sub.insert(0xabcdef));
        ASSERT_TRUE(sub.remove(0xabcdef));  // a tree of 31 keys
        ASSERT_EQ(sub.set.root_kind(), map::ROOT_TREE);
    };
    // The trie removal's own increments, measured on a twin.
    Subject twin(Mode::Covered);
    build(twin);
    const uint64_t t0 = twin.tree_word.load();
    ASSERT_TRUE(mutate::remove_occ<false>(twin.set.allocator(), test::StateAccess::root(twin.set), 0x10000 * 5 + 7, 8, false));
    const uint64_t trie_delta = twin.tree_word.load() - t0;
    EXPECT_EQ(trie_delta % 2, 0u);
    test::StateAccess::population(twin.set) -= 1;

    Subject bracketed(Mode::Covered);
    build(bracketed);
    uint64_t w0 = bracketed.tree_word.load();
    ASSERT_TRUE(bracketed.set.remove_deferred(0x10000 * 5 + 7));
    EXPECT_EQ(bracketed.set.root_kind(), map::ROOT_LEAF);
    EXPECT_EQ(bracketed.tree_word.load() - w0, trie_delta + 2);
    // Root-leaf changes and the last key going are not bracketed.
    w0 = bracketed.tree_word.load();
    for (uint64_t i = 0; i < 31; ++i) bracketed.set.remove_deferred(0x10000 * i + 7);
    EXPECT_EQ(bracketed.set.root_kind(), map::ROOT_EMPTY);
    EXPECT_EQ(bracketed.tree_word.load(), w0);

    Subject plain(Mode::Covered);
    build(plain);
    w0 = plain.tree_word.load();
    ASSERT_TRUE(plain.set.remove(0x10000 * 5 + 7));
    EXPECT_EQ(plain.set.root_kind(), map::ROOT_LEAF);
    EXPECT_EQ(plain.tree_word.load() - w0, trie_delta);

    Subject held(Mode::HeldOdd);
    build(held);
    w0 = held.tree_word.load();
    ASSERT_TRUE(held.set.remove_deferred(0x10000 * 5 + 7));
    EXPECT_EQ(held.set.root_kind(), map::ROOT_LEAF);
    EXPECT_EQ(held.tree_word.load(), w0);
}

// The self-check's texts on broken roots; the state is restored after each.
TEST(SetContainer, ValidateDefensiveMessages) {
    HalvernSet s;
    EXPECT_EQ(s.validate_defensive(), std::nullopt);
    for (uint64_t i = 0; i < 5; ++i) s.insert(10 * i);
    for (const uint64_t bad : {uint64_t{0}, uint64_t{32}}) {
        test::StateAccess::root(s).word0 = bad;
        EXPECT_EQ(s.validate_defensive(), "root leaf pop " + std::to_string(bad) + " out of range");
    }
    test::StateAccess::root(s).word0 = 5;
    test::StateAccess::leaf_keys(s)[2] = test::StateAccess::leaf_keys(s)[1];
    EXPECT_EQ(s.validate_defensive(), "root leaf keys unsorted");
    test::StateAccess::leaf_keys(s)[2] = 5;
    EXPECT_EQ(s.validate_defensive(), "root leaf keys unsorted");
    test::StateAccess::leaf_keys(s)[2] = 20;
    EXPECT_EQ(s.validate_defensive(), std::nullopt);

    for (uint64_t i = 5; i < 100; ++i) s.insert(10 * i);
    ASSERT_EQ(s.root_kind(), map::ROOT_TREE);
    const node::Edge root = s.root_edge();
    test::StateAccess::root(s) = node::Edge{};
    EXPECT_EQ(s.validate_defensive(), "tree root with null top");
    test::StateAccess::root(s) = root;
    test::StateAccess::population(s) += 1;
    EXPECT_EQ(s.validate_defensive(), "total population 101 disagrees with tree 100");
    test::StateAccess::population(s) -= 1;
    EXPECT_EQ(s.validate_defensive(), std::nullopt);
}

// Moving a set hands over its whole content; the source is left empty.
TEST(SetContainer, MoveHandsOverEverything) {
    HalvernSet a;
    for (uint64_t i = 0; i < 300; ++i) a.insert(i * 3);
    const uint64_t mem = a.mem_used();
    HalvernSet b(std::move(a));
    EXPECT_EQ(a.len(), 0u);
    EXPECT_EQ(b.len(), 300u);
    EXPECT_EQ(b.mem_used(), mem);
    EXPECT_EQ(b.validate_defensive(), std::nullopt);
    for (uint64_t i = 300; i < 400; ++i) b.insert(i * 3);
    EXPECT_EQ(b.count_below(3 * 350), 350u);
}

}  // namespace
}  // namespace halvern
