// Random insertions and removals checked against std::set, for the
// single-writer routines and the reader-safe ones (versioned on a covered
// tree, versioned in batch mode, unversioned), with the validator run and
// membership, order, counting and ranking compared after every batch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "alloc.h"
#include "get.h"
#include "mutate.h"
#include "nav.h"
#include "occ.h"
#include "support/fixture.h"
#include "validate.h"

namespace halvern {
namespace {

using node::Edge;
using std::uint64_t;

// Flat drives the single-writer routines. The other three drive the occ routines: template
// argument false for both versioned writers (batch mode passes a batch counter), true for
// Unversioned.
enum class Writer { Flat, Versioned, VersionedBatch, Unversioned };

// Gives each parameterised case its readable name.
std::string writer_name(Writer w) {
    switch (w) {
        case Writer::Flat: return "Flat";
        case Writer::Versioned: return "Versioned";
        case Writer::VersionedBatch: return "VersionedBatch";
        case Writer::Unversioned: return "Unversioned";
    }
    return "?";
}

// One set-flavour trie with the writer under test. The reader-safe writers
// run on a deferred allocator (the versioned one on a covered tree), or,
// with `local`, on a local-mode allocator whose freelists hand replaced
// blocks out again at once.
struct Trie {
    // Flat, and any writer built with local, keep the allocator in local mode. Every other writer
    // gets its own collector, and only Versioned also binds the tree word and covers the root.
    Trie(Writer w, bool local) : writer(w) {
        if (writer == Writer::Flat || local) return;
        collector = occ::Collector::create();
        alloc.defer_to(collector);
        if (writer == Writer::Versioned) {
            alloc.bind_tree_word(&tree_word);
            alloc.cover_root();
        }
    }
    // Teardown order matters: the remaining trie is freed with the variant matching the
    // allocator's mode, then the allocator is dropped, and only then is the collector drained.
    ~Trie() {
        if (!alloc.is_deferred()) {
            mutate::free_subtree<false, false>(alloc, root);
        } else {
            mutate::free_subtree<true, false>(alloc, root);
        }
        alloc.drop();
        if (collector) collector->drain();
    }

    bool insert(uint64_t key) {
        switch (writer) {
            case Writer::Flat:
                // Each flat call starts from a flushed, forgotten path. The occ writers keep
                // theirs across calls.
                path.flush_and_forget();
                return mutate::insert_with_path_flat(alloc, root, key, 8, path);
            case Writer::Versioned:
                return mutate::insert_with_path_occ<false>(alloc, root, key, 8, path);
            case Writer::VersionedBatch:
                // Batch mode passes true together with the trie's batch counter, and remove_occ
                // does the same.
                return mutate::insert_with_path_occ<false>(alloc, root, key, 8, path, true, &batch);
            case Writer::Unversioned:
                return mutate::insert_with_path_occ<true>(alloc, root, key, 8, path);
        }
        return false;
    }
    bool remove(uint64_t key) {
        switch (writer) {
            case Writer::Flat:
                path.flush_and_forget();
                return mutate::remove(alloc, root, key, 8);
            case Writer::Versioned:
                return mutate::remove_occ<false>(alloc, root, key, 8);
            case Writer::VersionedBatch:
                return mutate::remove_occ<false>(alloc, root, key, 8, true, &batch);
            case Writer::Unversioned:
                return mutate::remove_occ<true>(alloc, root, key, 8);
        }
        return false;
    }
    void reclaim() {
        // Only collector-backed tries reclaim. It runs between batches, so deferred frees can
        // proceed while no operation is in flight.
        if (collector) collector->try_advance();
    }

    Writer writer;
    std::shared_ptr<occ::Collector> collector;
    // tree_word and collector are declared before alloc, so they are destroyed after it.
    std::atomic<uint64_t> tree_word{0};
    alloc::NodeAlloc alloc;
    Edge root{};
    mutate::InsertPath path;
    std::uint32_t batch = 0;
    // Indexed by the validator's KIND_ constants and summed over every check, so a test can later
    // ask which edge forms ever appeared.
    uint64_t kinds_seen[9] = {};  // edges of each kind met by the validator
};

// Every branch node's version word is even (unlocked) and not obsolete.
bool versions_settled(const Edge& e) {
    // A version is settled when neither the locked nor the obsolete bit is set. Any writer that
    // left a node locked or retired inside the live tree fails here.
    const auto settled = [](uint32_t v) { return (v & (node::VERSION_LOCKED | node::VERSION_OBSOLETE)) == 0; };
    switch (e.tag_byte()) {
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: {
            // Both linear tags are read through the LinearBranch7 layout. Leaf and immediate edges
            // hold no version and count as settled.
            const auto* n = e.block<node::LinearBranch7>();
            if (!settled(n->version)) return false;
            for (unsigned i = 0; i < n->count; ++i) {
                if (!versions_settled(n->edges[i])) return false;
            }
            return true;
        }
        case node::TAG_BRANCH_B: {
            const auto* n = e.block<node::BranchB>();
            if (!settled(n->version)) return false;
            for (unsigned g = 0; g < 8; ++g) {
                for (unsigned i = 0; i < n->rank[g]; ++i) {
                    if (!versions_settled(n->subarrays[g][i])) return false;
                }
            }
            return true;
        }
        case node::TAG_BRANCH_U: {
            const auto* n = e.block<node::BranchU>();
            if (!settled(n->version)) return false;
            for (const Edge& c : n->edges) {
                if (!versions_settled(c)) return false;
            }
            return true;
        }
        default:
            return true;
    }
}

// Everything a reader can ask of the trie agrees with the model.
void expect_agrees(Trie& t, const std::set<uint64_t>& model, std::mt19937_64& rng) {
    // The path is flushed and forgotten before any reader walks the trie.
    t.path.flush_and_forget();
    validate::TreeStats stats{};
    // On failure, the validator's message and a dump of the set-flavour trie are printed.
    const validate::Result r = validate::halvern_validate_and_stats<false>(t.root, 8, stats, 0);
    ASSERT_TRUE(r.ok()) << *r.error << "\n" << fixture::dump(t.root, 8, fixture::Flavor::Set);
    ASSERT_EQ(r.population, model.size());
    if (t.writer == Writer::Versioned) {
        // The versioned writer's tree word must be even between batches.
        ASSERT_EQ(t.tree_word.load() % 2, 0u);
    }
    ASSERT_TRUE(versions_settled(t.root));
    for (unsigned kind = 0; kind < 9; ++kind) t.kinds_seen[kind] += stats.edges_by_kind[kind];

    // Order: the whole walk by next, and back by prev.
    std::vector<uint64_t> walked;
    // Each step asks for the next key at or above the last key plus one. The walk stops at 2^64 -
    // 1 because that plus one wraps to 0 and would start over.
    for (auto e = nav::next<false>(t.root, 0, 8); e; e = nav::next<false>(t.root, e->key + 1, 8)) {
        walked.push_back(e->key);
        if (e->key == ~uint64_t{0}) break;
    }
    ASSERT_EQ(walked, std::vector<uint64_t>(model.begin(), model.end()));
    std::vector<uint64_t> back;
    // Same walk downwards; it stops at key 0 because 0 - 1 wraps to the top of the range.
    for (auto e = nav::prev<false>(t.root, ~uint64_t{0}, 8); e; e = nav::prev<false>(t.root, e->key - 1, 8)) {
        back.push_back(e->key);
        if (e->key == 0) break;
    }
    ASSERT_EQ(back, std::vector<uint64_t>(model.rbegin(), model.rend()));

    // Membership, neighbours, counts and ranks at probes around stored keys.
    std::vector<uint64_t> probes = {0, 1, ~uint64_t{0}, ~uint64_t{0} - 1};
    for (int i = 0; i < 64 && !model.empty(); ++i) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        probes.push_back(*it);
        probes.push_back(*it + 1);
        probes.push_back(*it - 1);
        probes.push_back(*it ^ (uint64_t{1} << (rng() % 64)));
    }
    for (int i = 0; i < 16; ++i) probes.push_back(rng());
    for (const uint64_t k : probes) {
        // With model {3, 7} and k = 5: next gives 7 (lower_bound), prev gives 3 (last key <= k via
        // upper_bound), count_below gives 1, and by_count(1) gives 7 back.
        ASSERT_EQ(get::test_set_swar(t.root, k, 8), model.count(k) == 1) << k;
        const auto lb = model.lower_bound(k);
        const auto nx = nav::next<false>(t.root, k, 8);
        ASSERT_EQ(nx.has_value(), lb != model.end()) << k;
        if (nx) {
            ASSERT_EQ(nx->key, *lb) << k;
        }
        const auto ub = model.upper_bound(k);
        const auto pv = nav::prev<false>(t.root, k, 8);
        ASSERT_EQ(pv.has_value(), ub != model.begin()) << k;
        if (pv) {
            ASSERT_EQ(pv->key, *std::prev(ub)) << k;
        }
        const auto below = static_cast<uint64_t>(std::distance(model.begin(), lb));
        ASSERT_EQ(nav::count_below<false>(t.root, k, 8), below) << k;
        if (below < model.size()) {
            ASSERT_EQ(nav::by_count<false>(t.root, below, 8).key, *lb) << below;
        }
    }
}

// Key shapes: sparse, dense runs, long shared prefixes, both ends of the
// key range.
uint64_t draw_key(std::mt19937_64& rng, const std::vector<uint64_t>& centres) {
    // Six shapes with equal odds, each built around one of the caller's centres or fixed at either
    // end of the range.
    const uint64_t c = centres[rng() % centres.size()];
    switch (rng() % 6) {
        case 0: return rng();                                 // sparse
        case 1: return c + rng() % 300;                       // dense run
        case 2: return c + (rng() % 40) * 256 + rng() % 40;   // two-byte clusters
        case 3: return c ^ (rng() & 0xffffff);                // shared 5-byte prefix
        case 4: return rng() % 600;                           // near 0
        default: return ~uint64_t{0} - rng() % 600;           // near 2^64 - 1
    }
}

struct Scenario {
    Writer writer;
    uint64_t seed;
    bool local = false;  // reader-safe writer on a local-mode allocator
};

class Differential : public ::testing::TestWithParam<Scenario> {};

TEST_P(Differential, RandomBatchesAgreeWithStdSet) {
    const Scenario sc = GetParam();
    std::mt19937_64 rng(sc.seed);
    std::vector<uint64_t> centres;
    // Six random centres with their low 16 bits cleared, plus one fixed centre.
    for (int i = 0; i < 6; ++i) centres.push_back(rng() & ~uint64_t{0xffff});
    centres.push_back(0x0102030405060000);
    Trie t(sc.writer, sc.local);
    std::set<uint64_t> model;
    // Grow, churn, then drain to empty.
    const int phases[3][2] = {{40, 85}, {40, 50}, {30, 10}};  // batches, insert percentage
    for (const auto& phase : phases) {
        for (int b = 0; b < phase[0]; ++b) {
            for (int op = 0; op < 150; ++op) {
                // An empty model always inserts, so the removal branch never samples an empty set.
                if (static_cast<int>(rng() % 100) < phase[1] || model.empty()) {
                    const uint64_t k = draw_key(rng, centres);
                    ASSERT_EQ(t.insert(k), model.insert(k).second) << k;
                } else {
                    auto it = model.begin();
                    std::advance(it, static_cast<long>(rng() % model.size()));
                    // A quarter of removals draw a fresh key that may be absent, which tests the
                    // false return.
                    const uint64_t k = rng() % 4 == 0 ? draw_key(rng, centres) : *it;
                    ASSERT_EQ(t.remove(k), model.erase(k) == 1) << k;
                }
            }
            t.reclaim();
            expect_agrees(t, model, rng);
            // expect_agrees asserts inside a helper, which only leaves the helper, so the test
            // stops here on the first fatal failure.
            if (HasFatalFailure()) return;
        }
    }
    // Every branch and leaf form was met along the way.
    using namespace validate;
    for (const unsigned kind : {KIND_IMMEDIATE, KIND_LINEAR_LEAF, KIND_BITMAP_LEAF, KIND_LINEAR3, KIND_LINEAR7,
                                KIND_BRANCH_B, KIND_BRANCH_U}) {
        EXPECT_GT(t.kinds_seen[kind], 0u) << "edge kind " << kind;
    }
    // Draining in ascending order must remove every key, leave an empty root and return every byte
    // before the Trie is destroyed.
    while (!model.empty()) {
        const uint64_t k = *model.begin();
        ASSERT_TRUE(t.remove(k));
        model.erase(k);
    }
    EXPECT_TRUE(t.root.is_empty());
    EXPECT_EQ(t.alloc.live_bytes(), 0);
}

// Dense fill of one 64 Ki range and removal in random order walks every leaf
// form up to full-range edges and every branch form, and back.
TEST_P(Differential, DenseRangeUpAndDown) {
    const Scenario sc = GetParam();
    std::mt19937_64 rng(sc.seed ^ 0x5eed);
    Trie t(sc.writer, sc.local);
    std::set<uint64_t> model;
    // The seed shifted left by 20 bits gives each scenario its own base. The 256 * 40 = 10240
    // consecutive keys above it fill dense leaves.
    const uint64_t base = 0xabcd000000000000 + (sc.seed << 20);
    std::vector<uint64_t> keys;
    for (uint64_t i = 0; i < 256 * 40; ++i) keys.push_back(base + i);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(t.insert(keys[i]));
        model.insert(keys[i]);
        if (i % 1500 == 0) expect_agrees(t, model, rng);
    }
    expect_agrees(t, model, rng);
    // A full fill of the range must have produced full-range edges at some check.
    EXPECT_GT(t.kinds_seen[validate::KIND_FULL], 0u);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(t.remove(keys[i])) << keys[i];
        model.erase(keys[i]);
        if (i % 1500 == 0) {
            t.reclaim();
            expect_agrees(t, model, rng);
        }
    }
    EXPECT_TRUE(t.root.is_empty());
    EXPECT_EQ(t.alloc.live_bytes(), 0);
}

// Each scenario has a distinct seed, and two run reader-safe writers in local mode. Names read
// like "Flat_1" or "VersionedBatchLocal_6".
INSTANTIATE_TEST_SUITE_P(Writers, Differential,
                         ::testing::Values(Scenario{Writer::Flat, 1}, Scenario{Writer::Flat, 2},
                                           Scenario{Writer::Versioned, 3}, Scenario{Writer::VersionedBatch, 4},
                                           Scenario{Writer::Unversioned, 5},
                                           Scenario{Writer::VersionedBatch, 6, true},
                                           Scenario{Writer::Unversioned, 7, true}),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                             return writer_name(p.param.writer) + (p.param.local ? "Local_" : "_") +
                                    std::to_string(p.param.seed);
                         });

}  // namespace
}  // namespace halvern
