// Map mutation against std::map: random insertions, replacements and
// removals through every writer variant (single writer value-storing and
// slot-returning; reader-safe value-storing and slot-returning, each
// versioned and unversioned) on local-mode and deferred allocators. Every
// result is checked (present, previous, the slot and what it holds), the
// validator runs and the whole content is compared after every batch,
// and at the end every block is back with the allocator.
//
// A second test runs one operation sequence through every variant and
// compares the tries node by node: the reader-safe writers must build the
// very shapes the single writer builds.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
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

using mutate_map::MapInsertResult;
using mutate_map::MapRemoveResult;
using node::Edge;
using std::uint64_t;

constexpr uint64_t UNTOUCHED = 0xfeedfacecafebeefULL;  // `previous` as the caller set it

struct Config {
    const char* name;
    bool flat;
    bool slot_returning;
    bool unversioned;
    bool deferred;
};

const Config CONFIGS[] = {
    {"FlatStore", true, false, false, false},
    {"FlatSlot", true, true, false, false},
    {"OccStoreVersionedLocal", false, false, false, false},
    {"OccStoreVersionedDeferred", false, false, false, true},
    {"OccStoreUnversionedLocal", false, false, true, false},
    {"OccStoreUnversionedDeferred", false, false, true, true},
    {"OccSlotVersionedLocal", false, true, false, false},
    {"OccSlotVersionedDeferred", false, true, false, true},
    {"OccSlotUnversionedLocal", false, true, true, false},
    {"OccSlotUnversionedDeferred", false, true, true, true},
};

// A map-flavour trie with one writer variant. On a deferred allocator the
// versioned writer runs on a covered tree (tree word bumped around root
// stores); on a local-mode one it runs in batch mode with a counter.
class Trie {
public:
    explicit Trie(const Config& config) : cfg_(config) {
        if (!cfg_.deferred) return;
        collector_ = occ::Collector::create();
        alloc_.defer_to(collector_);
        alloc_.bind_tree_word(&tree_word_);
        alloc_.cover_root();
    }
    ~Trie() {
        release();
        alloc_.drop();
        if (collector_) collector_->drain();
    }
    Trie(const Trie&) = delete;
    Trie& operator=(const Trie&) = delete;

    MapInsertResult insert(uint64_t key, uint64_t value) {
        MapInsertResult r{};
        r.previous = UNTOUCHED;
        path_.flush_and_forget();
        if (cfg_.flat) {
            if (cfg_.slot_returning) {
                mutate_map::map_insert_with_path_flat<true>(r, alloc_, root_, key, value, 8, path_);
            } else {
                mutate_map::map_insert_with_path_flat<false>(r, alloc_, root_, key, value, 8, path_);
            }
        } else if (cfg_.slot_returning) {
            insert_occ<true>(r, key, value);
        } else {
            insert_occ<false>(r, key, value);
        }
        check_guards();
        if (cfg_.flat) check_recorded_path();
        return r;
    }

    MapRemoveResult remove(uint64_t key) {
        path_.flush_and_forget();
        MapRemoveResult r;
        if (cfg_.flat) {
            r = mutate_map::map_remove(alloc_, root_, key, 8);
        } else if (cfg_.unversioned) {
            r = mutate_map::map_remove_occ<true>(alloc_, root_, key, 8);
        } else {
            r = mutate_map::map_remove_occ<false>(alloc_, root_, key, 8, !cfg_.deferred, &counter_);
        }
        check_guards();
        return r;
    }

    std::optional<uint64_t> get(uint64_t key) const { return get::get_map_swar(root_, key, 8); }
    const Edge& root() const { return root_; }
    alloc::NodeAlloc& alloc() { return alloc_; }
    mutate::InsertPath& path() { return path_; }
    void advance_epoch() {
        if (collector_) collector_->try_advance();
    }

    // Gives the whole trie back; the allocator then holds no live block.
    void release() {
        path_.flush_and_forget();
        if (cfg_.flat) {
            mutate::free_subtree<false, true>(alloc_, root_);
        } else {
            mutate::free_subtree<true, true>(alloc_, root_);
        }
    }

private:
    template <bool SlotReturning>
    void insert_occ(MapInsertResult& r, uint64_t key, uint64_t value) {
        if (cfg_.unversioned) {
            mutate_map::map_insert_with_path_occ<SlotReturning, true>(r, alloc_, root_, key, value, 8, path_);
        } else {
            mutate_map::map_insert_with_path_occ<SlotReturning, false>(r, alloc_, root_, key, value, 8, path_,
                                                                       !cfg_.deferred, &counter_);
        }
    }
    void check_guards() const {
        EXPECT_EQ(counter_ % 2, 0u) << "batch counter left odd";
        EXPECT_EQ(tree_word_.load() % 2, 0u) << "tree word left odd";
        if (!cfg_.flat) {
            EXPECT_EQ(path_.length, 0u) << "reader-safe insertion left a path";
        }
    }
    // A path the single writer recorded names a level-1 leaf of the tree
    // with its population, and the prefix of that leaf's keys (after a
    // split, the last re-inserted key's): a key built from the prefix and a
    // last byte the leaf holds is found from the root in that very leaf.
    void check_recorded_path() const {
        if (path_.length == 0) return;
        ASSERT_LE(path_.length, 8u);
        ASSERT_EQ(path_.widths[0], 1u);
        const Edge& leaf = *path_.entries[0];
        const uint8_t tag = leaf.tag_byte();
        ASSERT_TRUE(tag == node::TAG_LEAF_K1 || tag == node::TAG_LEAF_BITMAP);
        ASSERT_EQ(leaf.block<void>(), tag == node::TAG_LEAF_K1 ? path_.cached_linear_leaf : path_.cached_bitmap_leaf);
        ASSERT_EQ(path_.leaf_population, nav::edge_pop(leaf, 1));
        ASSERT_EQ(path_.pending_delta, 0u);
        const std::optional<nav::Entry> first = nav::next<true>(leaf, 0, 1);
        ASSERT_TRUE(first.has_value());
        const uint64_t key = path_.prefix << 8 | first->key;
        Edge probe = leaf;
        uint64_t* in_leaf = get::locate_slot(probe, key, 1);
        ASSERT_NE(in_leaf, nullptr);
        ASSERT_EQ(get::locate_slot(const_cast<Edge&>(root_), key, 8), in_leaf)
            << "the recorded prefix does not lead to the recorded leaf";
        bool root_seen = false;
        for (uint64_t i = 1; i < path_.length; ++i) {
            const Edge& e = *path_.entries[i];
            ASSERT_TRUE(e.tag_byte() >= node::TAG_LINEAR3 && e.tag_byte() <= node::TAG_BRANCH_U);
            if (&e == &root_) {
                root_seen = true;
                ASSERT_EQ(path_.widths[i], 8u);
            }
        }
        ASSERT_TRUE(root_seen) << "the root edge is missing from the recorded path";
    }

    Config cfg_;
    std::shared_ptr<occ::Collector> collector_;
    alloc::NodeAlloc alloc_;
    Edge root_{};
    mutate::InsertPath path_;
    std::atomic<uint64_t> tree_word_{0};
    std::uint32_t counter_ = 0;
};

// Keys from clusters of every spread (dense ones make bitmap leaves and
// BranchU nodes, sparse ones skipped prefixes) and uniformly random ones.
std::vector<uint64_t> key_pool(uint64_t seed) {
    std::vector<uint64_t> pool;
    for (unsigned span : {1u, 2u, 3u, 5u, 8u}) {
        const std::vector<uint64_t> part = fixture::clustered_keys(seed * 31 + span, 700, span);
        pool.insert(pool.end(), part.begin(), part.end());
    }
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 400; ++i) pool.push_back(rng());
    return pool;
}

// 256 keys that differ in one byte below a skipped prefix: with most of
// them present the branch there is a BranchU.
std::vector<uint64_t> comb_keys(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> comb;
    for (uint64_t d = 0; d < 256; ++d) comb.push_back(0x42ab000000000000ULL | d << 24 | (rng() & 0xffffff));
    return comb;
}

// Edge kinds met so far, by validate::EdgeKind.
using KindsSeen = std::array<bool, 9>;

void expect_same_content(const Trie& trie, const std::map<uint64_t, uint64_t>& model, KindsSeen& seen) {
    validate::TreeStats stats{};
    const validate::Result v = validate::halvern_validate_and_stats<true>(trie.root(), 8, stats, 0);
    ASSERT_TRUE(v.ok()) << *v.error;
    for (unsigned k = 0; k < 9; ++k) seen[k] = seen[k] || stats.edges_by_kind[k] != 0;
    ASSERT_EQ(v.population, model.size());
    // Walk the trie in key order and compare with the model, entry by entry.
    auto it = model.begin();
    std::optional<nav::Entry> e = nav::next<true>(trie.root(), 0, 8);
    while (e) {
        ASSERT_NE(it, model.end()) << "extra key " << e->key;
        ASSERT_EQ(e->key, it->first);
        ASSERT_EQ(e->value, it->second) << "key " << e->key;
        ++it;
        if (e->key == ~uint64_t{0}) break;
        e = nav::next<true>(trie.root(), e->key + 1, 8);
    }
    ASSERT_EQ(it, model.end());
}

class MapDifferential : public ::testing::TestWithParam<Config> {};

// Grows a map to a few thousand keys (root BranchU, BranchB and linear
// branches with skipped prefixes, bitmap leaves, every leaf and immediate
// size) with replacements and removals mixed in, then shrinks it to empty,
// so that every form is entered and left.
TEST_P(MapDifferential, RandomOperationsAgreeWithStdMap) {
    const Config& cfg = GetParam();
    Trie trie(cfg);
    std::map<uint64_t, uint64_t> model;
    const std::vector<uint64_t> pool = key_pool(0x5eed);
    const std::vector<uint64_t> comb = comb_keys(0xc0b);
    std::mt19937_64 rng(0xab1e);
    auto any_key = [&]() { return rng() % 5 == 0 ? comb[rng() % comb.size()] : pool[rng() % pool.size()]; };
    uint64_t counter = 0;
    KindsSeen seen{};

    auto insert = [&](uint64_t key) {
        const uint64_t value = rng();
        const MapInsertResult r = trie.insert(key, value);
        const auto found = model.find(key);
        ASSERT_NE(r.slot, nullptr);
        if (found != model.end()) {
            ASSERT_EQ(r.present, 1u) << "key " << key;
            ASSERT_EQ(r.previous, found->second);
            if (cfg.slot_returning) {
                ASSERT_EQ(*r.slot, found->second) << "slot-returning insert changed a present value";
                *r.slot = value;  // the caller stores through the slot
            } else {
                ASSERT_EQ(*r.slot, value);
            }
        } else {
            ASSERT_EQ(r.present, 0u) << "key " << key;
            ASSERT_EQ(r.previous, UNTOUCHED) << "previous written for a new key";
            ASSERT_EQ(*r.slot, value);
        }
        model[key] = value;
        ASSERT_EQ(trie.get(key), value);
    };
    auto remove = [&](uint64_t key) {
        const MapRemoveResult r = trie.remove(key);
        const auto found = model.find(key);
        ASSERT_EQ(r.removed, found != model.end()) << "key " << key;
        if (found != model.end()) {
            ASSERT_EQ(r.value, found->second);
            model.erase(found);
        }
        ASSERT_FALSE(trie.get(key).has_value());
    };

    for (int phase = 0; phase < 2; ++phase) {
        const unsigned insert_share = phase == 0 ? 70 : 25;  // percent of operations
        const std::size_t stop = phase == 0 ? 2600 : 0;
        while (phase == 0 ? model.size() < stop : !model.empty()) {
            const uint64_t roll = rng() % 100;
            if (roll < insert_share) {
                ASSERT_NO_FATAL_FAILURE(insert(any_key()));
            } else if (roll < insert_share + 10 && !model.empty()) {
                // Replace a present key.
                auto it = model.lower_bound(rng());
                if (it == model.end()) it = model.begin();
                ASSERT_NO_FATAL_FAILURE(insert(it->first));
            } else if (!model.empty() && (rng() & 1)) {
                auto it = model.lower_bound(rng());
                if (it == model.end()) it = model.begin();
                ASSERT_NO_FATAL_FAILURE(remove(it->first));
            } else {
                ASSERT_NO_FATAL_FAILURE(remove(any_key()));
            }
            if (++counter % 32 == 0) trie.advance_epoch();
            if (counter % 400 == 0) {
                ASSERT_NO_FATAL_FAILURE(expect_same_content(trie, model, seen));
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_same_content(trie, model, seen));
    }
    for (unsigned k : {validate::KIND_IMMEDIATE, validate::KIND_LINEAR_LEAF, validate::KIND_BITMAP_LEAF,
                       validate::KIND_LINEAR3, validate::KIND_LINEAR7, validate::KIND_BRANCH_B, validate::KIND_BRANCH_U}) {
        EXPECT_TRUE(seen[k]) << "edge kind " << k << " never built";
    }
    EXPECT_TRUE(trie.root().is_empty());
    EXPECT_EQ(trie.alloc().live_bytes(), 0) << "blocks given back with other sizes than they were taken with";
    EXPECT_EQ(trie.alloc().live_nodes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, MapDifferential, ::testing::ValuesIn(CONFIGS),
                         [](const ::testing::TestParamInfo<Config>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Same shapes from every writer
// ---------------------------------------------------------------------------

// Compares two map-flavour subtrees node by node: tags, decode words,
// counts, digits, bitmaps, keys and values; never addresses, version words
// or bytes past a node's count.
::testing::AssertionResult same_shape(const Edge& a, const Edge& b, unsigned level, const std::string& where) {
    auto differ = [&](const char* what) {
        return ::testing::AssertionFailure() << where << ": " << what << " differs";
    };
    if (a.word1 != b.word1) return differ("decode word");
    const node::DecodedTag t = a.decoded_tag();
    if (t.is_immediate()) {
        if (t.count == 1) return a.word0 == b.word0 ? ::testing::AssertionSuccess() : differ("inline value");
        for (unsigned i = 0; i < t.count; ++i) {
            if (a.block<uint64_t>()[i] != b.block<uint64_t>()[i]) return differ("value array");
        }
        return ::testing::AssertionSuccess();
    }
    switch (t.tag) {
        case node::TAG_EMPTY:
            return ::testing::AssertionSuccess();
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: {
            const auto* x = a.block<node::LinearBranch3>();
            const auto* y = b.block<node::LinearBranch3>();
            if (x->count != y->count || x->level != y->level || x->filter != y->filter) return differ("branch header");
            for (unsigned i = 0; i < x->count; ++i) {
                if (x->digits[i] != y->digits[i]) return differ("digit");
                const Edge* xe = reinterpret_cast<const Edge*>(reinterpret_cast<const unsigned char*>(x) + 16) + i;
                const Edge* ye = reinterpret_cast<const Edge*>(reinterpret_cast<const unsigned char*>(y) + 16) + i;
                auto r = same_shape(*xe, *ye, x->level - 1u, where + "/" + std::to_string(x->digits[i]));
                if (!r) return r;
            }
            return ::testing::AssertionSuccess();
        }
        case node::TAG_BRANCH_B: {
            const auto* x = a.block<node::BranchB>();
            const auto* y = b.block<node::BranchB>();
            if (x->level != y->level) return differ("BranchB level");
            for (unsigned g = 0; g < 8; ++g) {
                if (x->bitmap[g] != y->bitmap[g] || x->rank[g] != y->rank[g]) return differ("BranchB group");
                for (unsigned i = 0; i < x->rank[g]; ++i) {
                    auto r = same_shape(x->subarrays[g][i], y->subarrays[g][i], x->level - 1u,
                                        where + "/g" + std::to_string(g) + "." + std::to_string(i));
                    if (!r) return r;
                }
            }
            return ::testing::AssertionSuccess();
        }
        case node::TAG_BRANCH_U: {
            const auto* x = a.block<node::BranchU>();
            const auto* y = b.block<node::BranchU>();
            for (unsigned d = 0; d < 256; ++d) {
                auto r = same_shape(x->edges[d], y->edges[d], level - 1, where + "/" + std::to_string(d));
                if (!r) return r;
            }
            return ::testing::AssertionSuccess();
        }
        case node::TAG_LEAF_BITMAP: {
            const auto* x = a.block<node::LeafBitmapL>();
            const auto* y = b.block<node::LeafBitmapL>();
            for (unsigned g = 0; g < 8; ++g) {
                if (x->bitmap[g] != y->bitmap[g]) return differ("bitmap");
                for (int i = 0; i < __builtin_popcount(x->bitmap[g]); ++i) {
                    if (x->values[g][i] != y->values[g][i]) return differ("bitmap-leaf value");
                }
            }
            return ::testing::AssertionSuccess();
        }
        default: {
            const unsigned k = t.tag - 4u;
            const uint64_t n = (a.word1 & node::BYTE_MASKS[k]) + 1;
            const auto* x = a.block<unsigned char>();
            const auto* y = b.block<unsigned char>();
            const uint64_t c = node::cap(n);
            if (std::memcmp(x, y, 8 * n) != 0) return differ("leaf values");
            if (std::memcmp(x + 8 * c, y + 8 * c, n * k) != 0) return differ("leaf keys");
            return ::testing::AssertionSuccess();
        }
    }
}

TEST(MapShapes, ReaderSafeWritersBuildTheSingleWriterShapes) {
    std::vector<std::unique_ptr<Trie>> tries;
    for (const Config& c : CONFIGS) tries.push_back(std::make_unique<Trie>(c));
    const std::vector<uint64_t> pool = key_pool(0x0dd);
    const std::vector<uint64_t> comb = comb_keys(0xb0c);
    std::mt19937_64 rng(0x5a5a);
    for (int op = 0; op < 9000; ++op) {
        const uint64_t key = rng() % 5 == 0 ? comb[rng() % comb.size()] : pool[rng() % pool.size()];
        const uint64_t value = rng();
        const bool insert = op < 5000 ? rng() % 100 < 75 : rng() % 100 < 20;
        for (auto& t : tries) {
            if (insert) {
                const MapInsertResult r = t->insert(key, value);
                *r.slot = value;  // slot-returning writers: the caller stores the value
            } else {
                t->remove(key);
            }
        }
        if (op % 500 == 499) {
            for (std::size_t i = 1; i < tries.size(); ++i) {
                ASSERT_TRUE(same_shape(tries[0]->root(), tries[i]->root(), 8, CONFIGS[i].name)) << "after op " << op;
            }
        }
    }
}

}  // namespace
}  // namespace halvern
