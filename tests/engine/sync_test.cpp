// The concurrent containers' shared block on one thread: construction,
// counting and the population settle, the exclusive frames, writer slots
// and reader caches, and the optimistic reads against a model, both on
// whole containers and on hand-built tries of every node form.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/state_access.h"
#include "sync.h"
#include "sync_nav.h"

namespace halvern {
namespace {

using fixture::BranchForm;
using fixture::Flavor;
using fixture::Item;
using fixture::LeafForm;
using fixture::Policy;
using fixture::TrieFixture;
using node::Edge;
using std::uint64_t;
using sync::MapShared;
using sync::SetShared;
using sync::SyncHalvernMap;
using sync::SyncHalvernSet;

// Exercises the concurrent containers' shared block, almost entirely from one thread. Each test
// builds a SyncHalvernMap or SyncHalvernSet, or a hand-built trie from TrieFixture, and drives it
// through inserts, removes and the exclusive and optimistic write frames. It then checks the
// population counters, tree word, writer slot mask, collector epoch and reader answers, either
// against fixed numbers or against a std::map model. The validate helpers run validate_defensive
// inside an exclusive section, so a broken tree shows up as a message instead of nullopt. MAX is
// the all-ones word, used as the full slot mask and as the top key for predecessor searches.
constexpr uint64_t MAX = ~uint64_t{0};

// exclusive_query settles the population before running the body, unlike exclusive_read, so dirty
// subtrees are recounted first; nullopt means the tree passed the check.
std::optional<std::string> validate(MapShared& s) {
    return s.exclusive_query([](map::HalvernMap& t) { return t.validate_defensive(); });
}
std::optional<std::string> validate(SetShared& s) {
    return s.exclusive_query([](set::HalvernSet& t) { return t.validate_defensive(); });
}
// The same check without the settle.
template <class Shared>
std::optional<std::string> validate_unsettled(Shared& s) {
    // A generic lambda lets one template serve both flavours; tests use it to see the stale state
    // that a settle would otherwise repair.
    return s.exclusive_read([](auto& t) { return t.validate_defensive(); });
}

// ---------------------------------------------------------------------------
// Construction, count, clear
// ---------------------------------------------------------------------------

TEST(SyncShared, NewContainersAreEmptyWithFreshGateIds) {
    // Each construction takes the next gate id whatever its flavour, so s gets m's id plus one and
    // m2 gets m's id plus two.
    SyncHalvernMap m;
    SyncHalvernSet s;
    SyncHalvernMap m2;
    EXPECT_EQ(m.len(), 0u);
    EXPECT_EQ(s.len(), 0u);
    EXPECT_GE(m.shared().gate_id(), 1u);
    EXPECT_EQ(s.shared().gate_id(), m.shared().gate_id() + 1);
    EXPECT_EQ(m2.shared().gate_id(), m.shared().gate_id() + 2);
    // An empty container publishes ROOT_EMPTY, with tree word 0 and no writer slot claimed.
    EXPECT_EQ(m.shared().published_kind(), map::ROOT_EMPTY);
    EXPECT_EQ(m.shared().tree_word(), 0u);
    EXPECT_EQ(m.shared().slot_mask(), 0u);
}

TEST(SyncShared, RootLeafCountsWithoutShardsTreeCountsWithThem) {
    SyncHalvernMap m;
    // 31 keys still fit in a root leaf; the 32nd insert below turns the root into a tree.
    for (uint64_t k = 1; k <= 31; ++k) m.insert(k * 1000, k);
    EXPECT_EQ(m.shared().published_kind(), map::ROOT_LEAF);
    m.shared().population().add(5, 100);  // a root leaf ignores the shards
    // Still 31 despite the +100 on shard 5, because a root leaf's count comes from the leaf
    // itself.
    EXPECT_EQ(m.len(), 31u);
    m.shared().population().add(5, -100);
    m.insert(32000, 32);
    EXPECT_EQ(m.shared().published_kind(), map::ROOT_TREE);
    EXPECT_EQ(m.len(), 32u);
    // The exclusive write that makes the tree sets the base to the real count, with shard 5
    // already back at zero.
    EXPECT_EQ(m.shared().population().base(), 32);
    m.shared().population().add(3, 2);  // as optimistic inserts would
    // A tree's len is the base plus every shard: 32 + 2 = 34.
    EXPECT_EQ(m.len(), 34u);
}

TEST(SyncShared, ExclusiveWritesMoveTheTreeWordByTwoOptimisticOnesNot) {
    SyncHalvernSet s;
    uint64_t word = s.shared().tree_word();
    // Each exclusive write moves the tree word by exactly two, so it steps 0, 2, 4 and so on.
    for (uint64_t k = 0; k < 32; ++k) {  // empty and root leaf: every insert is exclusive
        s.insert(k * 7919);
        EXPECT_EQ(s.shared().tree_word(), word + 2);
        word += 2;
    }
    s.remove(5);  // absent, from a tree: an optimistic attempt finds it absent
    // A new key inserted into what is now a 32-key tree, so it goes through the optimistic frame.
    s.insert(12 * 7919 + 1);
    EXPECT_EQ(s.shared().tree_word(), word) << "optimistic writers never change the tree word";
    // Even an exclusive write whose body changes nothing bumps the tree word by two.
    s.shared().exclusive_write(false, [](set::HalvernSet&) {});
    EXPECT_EQ(s.shared().tree_word(), word + 2);
}

TEST(ShardedTreePop, SumIsSaturatingClampedAndMaskable) {
    sync::ShardedTreePop p;
    // Shard 0 alone at -1 reads as zero, because value clamps the signed sum at zero.
    p.add(0, -1);
    EXPECT_EQ(p.value(), 0u) << "a count never goes below zero";
    p.add_base(10);
    p.add(7, 5);
    p.add(63, -2);
    // base 10 + shard 7 (5) + shard 63 (-2) + shard 0 (-1) = 12.
    EXPECT_EQ(p.value(), 12u);
    // The mask has bits 7 and 0 set, so value_of counts base 10 + 5 - 1 = 14 and leaves out shard
    // 63.
    EXPECT_EQ(p.value_of((uint64_t{1} << 7) | 1), 14u) << "only the claimed slots' shards";
    // flush_and_set zeroes every shard and stores the base; adding 5 to INT64_MAX - 1 would
    // overflow, so the sum stops at INT64_MAX.
    p.flush_and_set(INT64_MAX - 1);
    p.add(7, 5);
    EXPECT_EQ(p.value(), static_cast<uint64_t>(INT64_MAX)) << "saturates instead of wrapping";
    // After a flush the base is exactly the given value and all SLOT_COUNT shards read zero.
    p.flush_and_set(3);
    EXPECT_EQ(p.base(), 3);
    for (uint64_t s = 0; s < occ::SLOT_COUNT; ++s) EXPECT_EQ(p.shard(s), 0);
}

TEST(SyncShared, ClearAndLastRemovalZeroEveryCounter) {
    // Both ways of emptying a tree must reset the base and the shards, including shards 4 and 9
    // stirred below, whose net is zero.
    for (const bool by_clear : {true, false}) {
        SyncHalvernMap m;
        for (uint64_t k = 0; k < 100; ++k) m.insert(k << 20, k);
        m.shared().population().add(4, 3);
        m.shared().population().add(9, -3);
        if (by_clear) {
            m.clear();
        } else {
            // remove returns the stored value, which here is the key's index.
            for (uint64_t k = 0; k < 100; ++k) EXPECT_EQ(m.remove(k << 20), k);
        }
        EXPECT_EQ(m.len(), 0u);
        EXPECT_EQ(m.shared().published_kind(), map::ROOT_EMPTY);
        EXPECT_EQ(m.shared().population().base(), 0);
        EXPECT_EQ(m.shared().population().shard(4), 0);
        EXPECT_EQ(m.shared().population().shard(9), 0);
    }
    SyncHalvernSet s;
    // Clearing an already empty set leaves it at zero too.
    s.clear();
    EXPECT_EQ(s.len(), 0u);
    EXPECT_EQ(s.shared().population().base(), 0);
}

TEST(SyncShared, ThirtySecondExclusiveWriteAdvancesTheEpoch) {
    SyncHalvernMap m;
    // The container starts empty and then holds a root leaf, so every one of these 31 inserts is
    // exclusive and counts towards the advance.
    for (uint64_t i = 1; i <= 31; ++i) {
        m.insert(i, i);
        EXPECT_EQ(m.shared().exclusive_writes_since_advance(), i);
    }
    EXPECT_EQ(m.shared().collector()->epoch(), 0u);
    // The 32nd exclusive write resets the counter and moves the collector epoch from 0 to 1.
    m.insert(32, 32);
    EXPECT_EQ(m.shared().exclusive_writes_since_advance(), 0u);
    EXPECT_EQ(m.shared().collector()->epoch(), 1u);
}

TEST(SyncShared, MemoryFiguresFollowTheNodes) {
    SyncHalvernMap m;
    EXPECT_EQ(m.mem_used(), 0u);
    for (uint64_t k = 0; k < 5000; ++k) m.insert(k * 0x9e3779b97f4a7c15ULL, k);
    const uint64_t used = m.mem_used();
    // 5000 keys take more than eight bytes each in nodes, and held memory is never below used
    // memory.
    EXPECT_GT(used, 5000u * 8);
    EXPECT_GE(m.mem_held(), used);
    // clear drops mem_used to zero at once, while the freed nodes stay retired in the collector.
    m.clear();
    EXPECT_EQ(m.mem_used(), 0u);
    EXPECT_GT(m.shared().collector_held(), 0u) << "cleared nodes wait in the collector";
    // Three no-op exclusive writes and 96 root-leaf inserts of key 1, all exclusive, make at least
    // three epoch advances at one per 32 writes.
    for (int i = 0; i < 3; ++i) m.shared().exclusive_write(false, [](map::HalvernMap&) {});
    for (int i = 0; i < 32 * 3; ++i) m.insert(1, 1);
    EXPECT_EQ(m.shared().collector()->retired_bytes(), 0u) << "retired blocks reclaimed after two advances";
    EXPECT_GT(m.shared().release_collector(), 0u);
}

// ---------------------------------------------------------------------------
// Population settle and folds
// ---------------------------------------------------------------------------

// Zeroes the stored population of every branch and leaf edge below the
// children of a level-8 root branch whose top byte is in `tops`.
void scramble_pops(Edge& edge, unsigned level, const std::set<unsigned>& tops, uint64_t path_top, bool at_root) {
    // Recurses from the root edge; the tag decides which block layout the children are read
    // through.
    const std::uint8_t tag = edge.tag_byte();
    const auto visit = [&](Edge& child, unsigned digit, unsigned form) {
        // Only a child of the level-8 root (form 8 while at_root) starts a new top byte; deeper
        // children inherit path_top, so a whole subtree under a chosen top byte gets scrambled.
        const uint64_t top = at_root && form == 8 ? digit : path_top;
        // Only tags from TAG_LINEAR3 to TAG_BRANCH_U are flipped and descended into; any other
        // edge is left unchanged.
        if (child.tag_byte() >= node::TAG_LINEAR3 && child.tag_byte() <= node::TAG_BRANCH_U) {
            // XOR makes the stored pop wrong without touching the tag byte, and applying it twice
            // would restore it.
            if (tops.count(static_cast<unsigned>(top))) child.word1 ^= 0x5a;  // low byte of pop0
            // The child lies one level below the level of the node form that holds it.
            scramble_pops(child, form - 1, tops, top, false);
        }
    };
    if (tag == node::TAG_LINEAR3 || tag == node::TAG_LINEAR7) {
        // Both linear sizes are read through the LinearBranch7 view, using its count, digits and
        // level.
        auto* b = edge.block<node::LinearBranch7>();
        for (unsigned i = 0; i < b->count; ++i) visit(b->edges[i], b->digits[i], b->level);
    } else if (tag == node::TAG_BRANCH_B) {
        auto* b = edge.block<node::BranchB>();
        // BranchB splits the 256 digits into eight 32-bit bitmap groups; rank[g] edges sit in
        // subarrays[g], and the i-th set bit gives the i-th edge's digit, found with ctz before
        // the lowest bit is cleared.
        for (unsigned g = 0; g < 8; ++g) {
            uint32_t word = b->bitmap[g];
            for (unsigned i = 0; i < b->rank[g]; ++i) {
                visit(b->subarrays[g][i], 32 * g + static_cast<unsigned>(__builtin_ctz(word)), b->level);
                word &= word - 1;
            }
        }
    } else if (tag == node::TAG_BRANCH_U) {
        auto* b = edge.block<node::BranchU>();
        // BranchU holds all 256 edges indexed by digit, and no level field is read from it, so the
        // caller's level is passed on.
        for (unsigned d = 0; d < 256; ++d) visit(b->edges[d], d, level);
    }
}

TEST(SyncSettle, NoDirtyBitsFoldsTheShardsIntoTheBase) {
    SyncHalvernMap m;
    for (uint64_t k = 0; k < 10; ++k) m.insert(k, k);
    // Ten dense keys plus thirty spread by their high bytes make 40 keys, a tree.
    for (uint64_t k = 10; k < 40; ++k) m.insert(k << 40, k);
    // The first settle clears any dirty bits the inserts left, so the next one only folds.
    m.shared().exclusive_query([](map::HalvernMap&) { return 0; });  // no dirty bit left
    auto& pop = m.shared().population();
    // Base 10 with shards +5 and -2: a settle with no dirty bits folds these to a base of 13 and
    // zeroes the shards without recounting, even though the true count is 40.
    pop.flush_and_set(10);
    pop.add(1, 5);
    pop.add(2, -2);
    m.shared().exclusive_query([](map::HalvernMap&) { return 0; });
    EXPECT_EQ(pop.base(), 13);
    EXPECT_EQ(pop.shard(1), 0);
    EXPECT_EQ(pop.shard(2), 0);
}

TEST(SyncSettle, DirtyBitsOnARootLeafAreDropped) {
    SyncHalvernSet s;
    // Five keys keep the root a leaf.
    for (uint64_t k = 0; k < 5; ++k) s.insert(k);
    auto& pop = s.shared().population();
    pop.add(0, 7);
    // mark_dirty records the key's top byte, 0xAB; the dirty words hold 32 top bytes each, so 0xAB
    // falls in word 0xAB >> 5 = 5.
    s.shared().mark_dirty(0xAB00000000000000ULL);
    EXPECT_NE(s.shared().dirty_word(0xAB >> 5), 0u);
    const uint64_t word = s.shared().tree_word();
    // On a root leaf the settle only drops the dirty bits: shard 0 keeps its 7 and the tree word
    // does not move.
    s.shared().exclusive_query([](set::HalvernSet&) { return 0; });
    EXPECT_EQ(s.shared().dirty_word(0xAB >> 5), 0u);
    EXPECT_EQ(pop.shard(0), 7) << "counters left as they were";
    EXPECT_EQ(s.shared().tree_word(), word);
}


// Stale pops below three top bytes and the shards as optimistic writers
// leave them; the settle recounts, republishes and folds.
template <class Handle>
void settle_recounts(Handle& h, const std::set<uint64_t>& keys) {
    auto& shared = h.shared();
    const std::set<unsigned> tops = {0x00, 0x05, 0x0F};
    // exclusive_read does not settle, so the scramble goes in unrepaired.
    shared.exclusive_read([&](auto& t) {
        scramble_pops(t.settle_root(), 8, tops, 0, true);
        return 0;
    });
    EXPECT_NE(validate_unsettled(shared), std::nullopt) << "the scramble made the pops stale";
    // Marks each scrambled top byte dirty through a key whose top byte it is.
    for (unsigned top : tops) shared.mark_dirty(uint64_t{top} << 56);
    // Base 0 with the whole count on shard 0 mimics optimistic inserts that were never folded.
    shared.population().flush_and_set(0);
    shared.population().add(0, static_cast<std::int64_t>(keys.size()));
    const uint64_t word = shared.tree_word();
    // This validate settles first: the dirty subtrees are recounted and the check now passes.
    EXPECT_EQ(validate(shared), std::nullopt);
    // The recount publishes the root again, which moves the tree word by two.
    EXPECT_EQ(shared.tree_word(), word + 2) << "the settle republished the root";
    // The fold moves shard 0 into the base: 0 + keys.size().
    EXPECT_EQ(shared.population().base(), static_cast<std::int64_t>(keys.size()));
    EXPECT_EQ(shared.population().shard(0), 0);
    EXPECT_EQ(h.len(), keys.size());
}

TEST(SyncSettle, DirtySubtreesAreRecountedAndRepublished) {
    std::mt19937_64 rng(7);
    std::set<uint64_t> keys;
    while (keys.size() < 20000) keys.insert(rng() & 0x0F0F0FFFFFFFFFFFULL);
    SyncHalvernMap m;
    SyncHalvernSet s;
    for (uint64_t k : keys) {
        m.insert(k, k);
        s.insert(k);
    }
    settle_recounts(m, keys);
    settle_recounts(s, keys);
}

TEST(SyncFold, CountsEveryFormAndRewritesBranchPops) {
    for (const Flavor flavor : {Flavor::Map, Flavor::Set}) {
        for (uint64_t seed = 1; seed <= 40; ++seed) {
            TrieFixture fx(flavor);
            // The key count grows with the seed, from 350 up to 2300.
            const std::vector<uint64_t> keys = fixture::clustered_keys(seed, 300 + 50 * seed, 1 + seed % 8);
            Policy policy;
            policy.seed = seed;
            Edge root = fx.build(keys, 8, policy);
            uint64_t expected = keys.size();
            // Only a root with a branch or leaf tag has stored pops to scramble.
            if (root.tag_byte() >= node::TAG_LINEAR3 && root.tag_byte() <= node::TAG_BRANCH_U) {
                scramble_pops(root, 8, {0x00, 0xFF}, 0, true);
            }
            // The full fold counts every key whatever the scrambled pops say.
            EXPECT_EQ(sync::fold_branch_pop0(root, 8), expected) << fixture::dump(root, 8, flavor);
            // The root's children now record their true counts.
            const std::uint32_t clean[8] = {};
            // With an all-clean mask the selective fold relies on the children's stored pops, so
            // it matches only because the full fold rewrote them.
            EXPECT_EQ(sync::fold_branch_pop0_selective(root, 8, clean), expected);
        }
    }
}

TEST(SyncFold, LeafAndInlineCountsFromTheDecodeWord) {
    // The count field stores one less than the number of keys, so 0x0004 folds to 5.
    Edge leaf{0, node::make_word1(node::leaf_tag(2), 0x0004)};
    EXPECT_EQ(sync::fold_branch_pop0(leaf, 2), 5u);
    // A key size and level that cannot fit in an edge fold to 0 rather than to a count.
    Edge too_long{0, node::make_word1(static_cast<std::uint8_t>((7 << 4) | 2), 0)};  // 7 x 3 = 21 bytes
    EXPECT_EQ(sync::fold_branch_pop0(too_long, 7), 0u);
    // An immediate edge carries its count in the tag, here 3.
    Edge inline_ok{0, node::make_word1(node::immed_tag(2, 3), 0)};
    EXPECT_EQ(sync::fold_branch_pop0(inline_ok, 2), 3u);
    // A full edge at level 2 covers every two-byte suffix: 256 x 256 = 65536 keys.
    Edge full{0, node::make_word1(node::TAG_FULL, 0)};
    EXPECT_EQ(sync::fold_branch_pop0(full, 2), 65536u);
    Edge empty{};
    EXPECT_EQ(sync::fold_branch_pop0(empty, 3), 0u);
}

TEST(SyncFold, BranchUDigitCountStopsAtTheLimit) {
    auto u = std::make_unique<node::BranchU>();
    // Digits 0..199 get non-empty leaf edges; 200..255 stay empty.
    for (unsigned d = 0; d < 200; ++d) u->edges[d].word1 = node::make_word1(node::leaf_tag(1), 0);
    // A limit of 162 stops the count there, while a limit of 0 counts all 200.
    EXPECT_EQ(sync::branch_u_digits_shared(*u, 162), 162u);
    EXPECT_EQ(sync::branch_u_digits_shared(*u, 0), 200u);
    // With 100..199 emptied, only 100 remain, which is under the limit.
    for (unsigned d = 100; d < 200; ++d) u->edges[d].word1 = 0;
    EXPECT_EQ(sync::branch_u_digits_shared(*u, 162), 100u);
}

// ---------------------------------------------------------------------------
// Writer slots, reader caches and the optimistic writer frame
// ---------------------------------------------------------------------------

// One optimistic write through the frame that changes nothing.
bool touch(MapShared& s) {
    // Returns whether the frame completed; Done with the delta left as given changes no counter,
    // and the pause callback is never needed.
    return s.optimistic_write([](uint64_t, std::int64_t&) { return sync::Attempt::Done; }, [](unsigned) {});
}

SyncHalvernMap tree_map() {
    // 40 keys spread 2^32 apart exceed a root leaf, so the result publishes ROOT_TREE and
    // optimistic frames run on it.
    SyncHalvernMap m;
    for (uint64_t k = 0; k < 40; ++k) m.insert(k << 32, k);
    return m;
}

TEST(SyncWriterSlots, ClaimedLowestFirstAndCachedPerThread) {
    SyncHalvernMap m = tree_map();
    // The first call claims the lowest free bit, 0; the second call is answered from this thread's
    // cache.
    EXPECT_EQ(m.shared().enter_writer(), 0u);
    EXPECT_EQ(m.shared().enter_writer(), 0u);
    // A new thread has no cache entry, so it claims the next free bit, 1.
    std::thread([&] { EXPECT_EQ(m.shared().enter_writer(), 1u); }).join();
    EXPECT_EQ(m.shared().slot_mask(), 3u);
    EXPECT_EQ(m.shared().enter_writer(), 0u) << "the cached slot, mask untouched";
    EXPECT_EQ(m.shared().slot_mask(), 3u);
}

TEST(SyncWriterSlots, SixtyFifthThreadSharesASlotByToken) {
    SyncHalvernMap m = tree_map();
    // Each of the 64 threads claims its own bit, and the bits stay claimed after the threads end.
    for (int i = 0; i < 64; ++i) std::thread([&] { m.shared().enter_writer(); }).join();
    EXPECT_EQ(m.shared().slot_mask(), MAX);
    uint64_t slot = 99;
    // With every bit taken, a 65th thread still gets a slot below 64 without changing the mask.
    std::thread([&] { slot = m.shared().enter_writer(); }).join();
    EXPECT_LT(slot, 64u);
    EXPECT_EQ(m.shared().slot_mask(), MAX);
}

TEST(SyncWriterSlots, OldestCacheEntryGoesAfter128Trees) {
    // Runs in a fresh thread so its slot cache starts empty.
    std::thread([] {
        std::vector<std::unique_ptr<SyncHalvernMap>> maps;
        for (int i = 0; i < 129; ++i) {
            maps.push_back(std::make_unique<SyncHalvernMap>());
            // Each new map's first writer takes slot 0; the 129th entry pushes maps[0], the
            // oldest, out of the 128-entry cache.
            EXPECT_EQ(maps.back()->shared().enter_writer(), 0u);
        }
        EXPECT_EQ(maps[1]->shared().enter_writer(), 0u);
        EXPECT_EQ(maps[1]->shared().slot_mask(), 1u) << "still cached";
        // maps[0] has lost its cache entry, so it claims a new bit 1 while bit 0 stays held: mask
        // 3.
        EXPECT_EQ(maps[0]->shared().enter_writer(), 1u) << "entry dropped: a new bit";
        EXPECT_EQ(maps[0]->shared().slot_mask(), 3u);
    }).join();
}

TEST(SyncWriterReaders, SixteenCollectorsKeptLeastRecentlyUsedDropped) {
    std::thread([] {
        std::vector<SyncHalvernMap> maps;
        for (int i = 0; i < 17; ++i) maps.push_back(tree_map());
        // Each touch registers this thread as a reader on that map's collector, filling a cache of
        // 16.
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(touch(maps[i].shared()));
        ASSERT_TRUE(touch(maps[0].shared()));  // 0 becomes the most recent; 1 is the oldest
        for (int i = 0; i < 16; ++i) EXPECT_EQ(maps[i].shared().collector()->registered_readers(), 1u);
        // The 17th collector evicts the least recently used one, maps[1], and unregisters its
        // reader.
        ASSERT_TRUE(touch(maps[16].shared()));
        EXPECT_EQ(maps[1].shared().collector()->registered_readers(), 0u);
        EXPECT_EQ(maps[0].shared().collector()->registered_readers(), 1u);
        EXPECT_EQ(maps[16].shared().collector()->registered_readers(), 1u);
    }).join();
}

TEST(SyncWriterReaders, ReaderOfADroppedTreeGoesAtTheNextRegistration) {
    std::thread([] {
        auto gone = std::make_unique<SyncHalvernMap>(tree_map());
        ASSERT_TRUE(touch(gone->shared()));
        occ::Collector* dead = gone->shared().collector();
        // A second, explicit registration on the same collector, held by the probe.
        occ::Reader probe = gone->shared().register_reader();  // keeps the collector countable
        EXPECT_EQ(dead->registered_readers(), 2u);
        // Destroying the map leaves its collector marked dead but still reachable through the
        // probe.
        gone.reset();
        EXPECT_FALSE(probe.collector()->alive());
        SyncHalvernMap other = tree_map();
        // Registering on another collector drops this thread's cached reader for the dead one.
        ASSERT_TRUE(touch(other.shared()));
        EXPECT_EQ(probe.collector()->registered_readers(), 1u) << "only the probe is left";
    }).join();
}

TEST(SyncOptimisticFrame, RootNotATreeSkipsTheFrame) {
    SyncHalvernMap m;
    // One key keeps the root a leaf, so the frame declines before calling the attempt.
    m.insert(1, 1);
    int attempts = 0;
    EXPECT_FALSE(m.shared().optimistic_write(
        [&](uint64_t, std::int64_t&) {
            ++attempts;
            return sync::Attempt::Done;
        },
        [](unsigned) {}));
    EXPECT_EQ(attempts, 0);
    EXPECT_EQ(m.shared().slot_mask(), 0u) << "no writer slot taken";
}

TEST(SyncOptimisticFrame, AnswersDriveShardsBackoffAndCountdown) {
    SyncHalvernMap m = tree_map();
    MapShared& s = m.shared();
    // Claims and caches this thread's slot, so the shard that the frame adds to is known.
    const uint64_t slot = s.enter_writer();
    const std::int64_t shard = s.population().shard(slot);
    std::vector<unsigned> pauses;
    // Done with a new key: +1 on the slot's shard.
    EXPECT_TRUE(s.optimistic_write(
        [](uint64_t, std::int64_t& delta) {
            delta = 1;
            return sync::Attempt::Done;
        },
        [](unsigned) {}));
    EXPECT_EQ(s.population().shard(slot), shard + 1);
    // Leaving the frame takes this writer off the slot's active count.
    EXPECT_EQ(s.active_writers(slot), 0u);
    // 64 retries, each followed by the backoff, then the caller falls back.
    int attempts = 0;
    // Every Retry is followed by a pause whose argument counts up from 1 to 64; after the 64th the
    // frame returns false for the caller to fall back.
    EXPECT_FALSE(s.optimistic_write(
        [&](uint64_t, std::int64_t&) {
            ++attempts;
            return sync::Attempt::Retry;
        },
        [&](unsigned n) { pauses.push_back(n); }));
    EXPECT_EQ(attempts, 64);
    ASSERT_EQ(pauses.size(), 64u);
    EXPECT_EQ(pauses.front(), 1u);
    EXPECT_EQ(pauses.back(), 64u);
    // A decline stops at once.
    attempts = 0;
    // Decline ends the frame after a single attempt, with no pause.
    EXPECT_FALSE(s.optimistic_write(
        [&](uint64_t, std::int64_t&) {
            ++attempts;
            return sync::Attempt::Decline;
        },
        [](unsigned) {}));
    EXPECT_EQ(attempts, 1);
    // The 32nd finished optimistic write advances the epoch.
    const uint64_t epoch = s.collector()->epoch();
    // The Done frame above counted once and the failed ones not at all, so these 31 touches make
    // the 32nd finished write, which advances the epoch.
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(touch(s));
    EXPECT_EQ(s.collector()->epoch(), epoch + 1);
}

// ---------------------------------------------------------------------------
// Version counter wrap
// ---------------------------------------------------------------------------

// A branch node whose change counter (bits 1..30 of its version word) is
// about to run over: writes below it carry the counter across the wrap,
// by the optimistic writer or the exclusive one, with either flavour. The
// counter wraps to 0 without setting the obsolete bit, the writes below the
// node stay optimistic, and every answer matches a model.
template <bool IsMap>
struct WrapCase {
    using Handle = std::conditional_t<IsMap, SyncHalvernMap, SyncHalvernSet>;
    using Tree = std::conditional_t<IsMap, map::HalvernMap, set::HalvernSet>;
    // Keys child * TOP + low put the child index in the top byte, giving four children under the
    // root branch.
    static constexpr uint64_t TOP = uint64_t{1} << 56;
    static constexpr uint64_t CHILDREN = 4;
    static constexpr uint64_t KEPT = 40;  // keys per child never removed
    static constexpr uint64_t SPAN = 64;  // keys per child written

    Handle h;
    std::map<uint64_t, uint64_t> model;
    // Each flavour gets its own fixed seed, so runs repeat.
    std::mt19937_64 rng{IsMap ? 11u : 12u};

    static const Edge& root_edge(const Tree& t) {
        if constexpr (IsMap) {
            // The map tree wraps a core that owns the root edge; the set owns it directly.
            return t.core().root_edge();
        } else {
            return t.root_edge();
        }
    }
    // The version word of the branch at the root, read or set with every
    // writer out.
    uint32_t root_version() {
        // Runs inside exclusive_read, so no writer is inside while the version word is loaded or
        // stored through atomic_ref.
        return h.shared().exclusive_read([](Tree& t) {
            return std::atomic_ref<uint32_t>(test::StateAccess::branch_version(root_edge(t))).load();
        });
    }
    void set_root_version(uint32_t v) {
        h.shared().exclusive_read([v](Tree& t) {
            std::atomic_ref<uint32_t>(test::StateAccess::branch_version(root_edge(t))).store(v);
            return 0;
        });
    }

    // A key below the root's children: the first KEPT of each child are
    // only ever replaced, so no child empties and no branch changes form.
    uint64_t pick(bool kept) {
        const uint64_t child = rng() % CHILDREN;
        // Kept keys have low values 0..39 and written keys 40..63.
        const uint64_t low = kept ? rng() % KEPT : KEPT + rng() % (SPAN - KEPT);
        return child * TOP + low;
    }

    // One write through the handle (the optimistic writer, falling back to
    // the exclusive section when it must) or as an exclusive write.
    void write(bool exclusive) {
        // A replace always inserts on a kept key; any other write inserts or removes one of the
        // upper keys at even odds.
        const bool replace = rng() % 3 == 0;
        const uint64_t k = pick(replace);
        const bool insert = replace || rng() % 2 == 0;
        const uint64_t v = rng();
        const auto it = model.find(k);
        // The model's value before the write is the expected answer.
        const std::optional<uint64_t> was = it == model.end() ? std::nullopt : std::optional(it->second);
        if constexpr (IsMap) {
            std::optional<uint64_t> got;
            if (exclusive) {
                got = h.shared().exclusive_write(!insert, [&](Tree& t) { return insert ? t.insert(k, v) : t.remove(k); });
            } else {
                // The handle tries the optimistic frame first and falls back to an exclusive
                // section when the frame declines or runs out of retries.
                got = insert ? h.insert(k, v) : h.remove(k);
            }
            ASSERT_EQ(got, was) << k;
        } else {
            bool got;
            if (exclusive) {
                got = h.shared().exclusive_write(
                    !insert, [&](Tree& t) { return insert ? t.insert_deferred(k) : t.remove_deferred(k); });
            } else {
                got = insert ? h.insert(k) : h.remove(k);
            }
            // A set insert reports true when the key is new and a remove when it was present, both
            // of which equal insert != was.
            ASSERT_EQ(got, insert != was.has_value()) << k;
        }
        if (insert) {
            model[k] = IsMap ? v : 0;
        } else {
            model.erase(k);
        }
    }

    void check() {
        // validate settles first, so len can be compared exactly after optimistic writes.
        ASSERT_EQ(validate(h.shared()), std::nullopt);
        ASSERT_EQ(h.len(), model.size());
        occ::Reader reader = h.shared().register_reader();
        for (uint64_t child = 0; child < CHILDREN; ++child) {
            // Queries every possible key under each child, absent ones included, through one
            // registered reader.
            for (uint64_t low = 0; low < SPAN; ++low) {
                const uint64_t k = child * TOP + low;
                const auto it = model.find(k);
                if constexpr (IsMap) {
                    ASSERT_EQ(sync::map_get_with(h.shared(), reader, k),
                              it == model.end() ? std::nullopt : std::optional(it->second))
                        << k;
                } else {
                    ASSERT_EQ(sync::set_contains_with(h.shared(), reader, k), it != model.end()) << k;
                }
            }
        }
    }

    void run(bool exclusive_writer) {
        for (uint64_t child = 0; child < CHILDREN; ++child) {
            for (uint64_t low = 0; low < KEPT; ++low) {
                const uint64_t k = child * TOP + low;
                if constexpr (IsMap) {
                    // 4 children x 40 kept keys = 160 keys, enough to make the root a tree.
                    h.insert(k, k);
                } else {
                    h.insert(k);
                }
                model[k] = IsMap ? k : 0;
            }
        }
        ASSERT_EQ(h.shared().published_kind(), map::ROOT_TREE);
        // Eight changes below the wrap, counter 2^30 - 8.
        const uint32_t start = node::VERSION_OBSOLETE - 16;
        set_root_version(start);
        const uint64_t exclusive_before = h.shared().exclusive_writes();
        // The 64 writes must change the root branch at least eight times for the counter to wrap.
        for (int i = 0; i < 64; ++i) ASSERT_NO_FATAL_FAILURE(write(exclusive_writer));
        const uint32_t wrapped = root_version();
        EXPECT_EQ(wrapped & (node::VERSION_OBSOLETE | node::VERSION_LOCKED), 0u) << std::hex << wrapped;
        // The counter ends below its start only if it passed through zero.
        EXPECT_LT(wrapped, start) << "the counter wrapped";
        if (!exclusive_writer) {
            EXPECT_EQ(h.shared().exclusive_writes(), exclusive_before) << "every write across the wrap optimistic";
        }
        ASSERT_NO_FATAL_FAILURE(check());
        // Past the wrap, optimistic writes below the node go on as before.
        const uint64_t exclusive_after = h.shared().exclusive_writes();
        // 400 more optimistic writes below the wrapped node; none may fall back to an exclusive
        // write.
        for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(write(false));
        EXPECT_EQ(h.shared().exclusive_writes(), exclusive_after) << "no write fell back";
        EXPECT_EQ(root_version() & node::VERSION_OBSOLETE, 0u);
        ASSERT_NO_FATAL_FAILURE(check());
    }
};

TEST(SyncVersionWrap, OptimisticWritesCarryTheCounterAcrossItsWrap) {
    // Covers all four combinations of writer kind and flavour.
    for (const bool exclusive_writer : {false, true}) {
        SCOPED_TRACE(exclusive_writer ? "exclusive writer" : "optimistic writer");
        WrapCase<true>().run(exclusive_writer);
        WrapCase<false>().run(exclusive_writer);
    }
}

// ---------------------------------------------------------------------------
// Optimistic reads
// ---------------------------------------------------------------------------

TEST(SyncReads, ForeignReaderStops) {
    SyncHalvernMap a;
    SyncHalvernMap b;
    occ::Reader r = b.shared().register_reader();
    // The reader belongs to b's collector, so using it on a aborts with this message.
    EXPECT_DEATH(sync::map_get_with(a.shared(), r, 1),
                 "reader was registered on a different collector than this map's or set's");
}

TEST(SyncReads, NeighbourSearchesAtTheEnds) {
    SyncHalvernMap m;
    occ::Reader r = m.shared().register_reader();
    // On an empty map the successor and the lookup both answer absent.
    EXPECT_EQ(sync::map_next_with(m.shared(), r, 0), std::nullopt);
    EXPECT_EQ(sync::map_get_with(m.shared(), r, 0), std::nullopt);
    // 3 and 31 keys stay in a root leaf, while 5000 make a tree, so both read paths are walked.
    for (const uint64_t n : {uint64_t{3}, uint64_t{31}, uint64_t{5000}}) {
        // The same reader serves every refill after clear.
        m.clear();
        for (uint64_t i = 1; i <= n; ++i) m.insert(i * 1000003, i);
        const uint64_t lo = 1000003;
        const uint64_t hi = n * 1000003;
        EXPECT_EQ(sync::map_next_with(m.shared(), r, 0), (sync::Entry{lo, 1}));
        EXPECT_EQ(sync::map_prev_with(m.shared(), r, MAX), (sync::Entry{hi, n}));
        EXPECT_EQ(sync::map_next_with(m.shared(), r, hi + 1), std::nullopt);
        EXPECT_EQ(sync::map_prev_with(m.shared(), r, lo - 1), std::nullopt);
        // Both searches include the key itself: next finds the first key >= k and prev the last
        // key <= k.
        EXPECT_EQ(sync::map_next_with(m.shared(), r, 2 * 1000003), (sync::Entry{2 * 1000003, 2}));
        EXPECT_EQ(sync::map_prev_with(m.shared(), r, 2 * 1000003), (sync::Entry{2 * 1000003, 2}));
        EXPECT_EQ(sync::map_get_with(m.shared(), r, n * 1000003), n);
        // Each read unpins before it returns.
        EXPECT_EQ(r.announced(), occ::NOT_PINNED) << "unpinned between calls";
    }
}

// Random inserts and removes through exclusive writes; every read answers
// as the model does, and the tree stays valid.
TEST(SyncReads, DifferentialAgainstAModel) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        SyncHalvernMap m;
        SyncHalvernSet s;
        occ::Reader mr = m.shared().register_reader();
        // SetReader registers the set's reader.
        sync::SetReader sr(s);
        std::map<uint64_t, uint64_t> model;
        const std::vector<uint64_t> pool = fixture::clustered_keys(seed, 4000, 1 + seed % 5);
        const auto pick = [&] { return pool[rng() % pool.size()]; };
        for (int phase = 0; phase < 6; ++phase) {
            const bool growing = phase % 2 == 0;
            // The first two phases make only 60 changes, keeping the root small, while later
            // phases grow and shrink a tree.
            const int ops = phase < 2 ? 60 : 3000;
            for (int i = 0; i < ops; ++i) {
                const uint64_t k = pick();
                // Growing phases insert three times in four; shrinking phases insert once in four.
                if (growing ? rng() % 4 != 0 : rng() % 4 == 0) {
                    const uint64_t v = rng();
                    const auto it = model.find(k);
                    const std::optional<uint64_t> was = it == model.end() ? std::nullopt : std::optional(it->second);
                    ASSERT_EQ(m.insert(k, v), was);
                    ASSERT_EQ(s.insert(k), !was.has_value());
                    model[k] = v;
                } else {
                    const auto it = model.find(k);
                    const std::optional<uint64_t> was = it == model.end() ? std::nullopt : std::optional(it->second);
                    ASSERT_EQ(m.remove(k), was);
                    ASSERT_EQ(s.remove(k), was.has_value());
                    model.erase(k);
                }
            }
            ASSERT_EQ(m.len(), model.size());
            ASSERT_EQ(s.len(), model.size());
            ASSERT_EQ(validate(m.shared()), std::nullopt);
            ASSERT_EQ(validate(s.shared()), std::nullopt);
            for (int q = 0; q < 2000; ++q) {
                // Odd queries use pool keys, which are often present; even ones use random keys,
                // which are most likely absent.
                const uint64_t k = q % 2 ? pick() : rng();
                const auto it = model.find(k);
                ASSERT_EQ(sync::map_get_with(m.shared(), mr, k),
                          it == model.end() ? std::nullopt : std::optional(it->second));
                ASSERT_EQ(sr.contains(k), it != model.end());
                const auto next = model.lower_bound(k);
                ASSERT_EQ(sync::map_next_with(m.shared(), mr, k),
                          next == model.end() ? std::nullopt : std::optional(sync::Entry{next->first, next->second}));
                // The last key <= k is the one before upper_bound; at begin there is none.
                auto prev = model.upper_bound(k);
                ASSERT_EQ(sync::map_prev_with(m.shared(), mr, k),
                          prev == model.begin() ? std::nullopt
                                                : std::optional(sync::Entry{std::prev(prev)->first, std::prev(prev)->second}));
            }
        }
    }
}

// The walks on hand-built tries of every form, under a tree-word guard.
TEST(SyncNavWalks, EveryFormAgainstAModel) {
    for (const Flavor flavor : {Flavor::Map, Flavor::Set}) {
        for (uint64_t seed = 1; seed <= 60; ++seed) {
            SCOPED_TRACE(seed);
            TrieFixture fx(flavor);
            std::mt19937_64 rng(seed);
            const std::vector<uint64_t> keys = fixture::clustered_keys(seed, 50 + rng() % 3000, 1 + seed % 8);
            const std::vector<Item> items = fixture::items_with_values(keys, seed);
            Policy policy;
            policy.seed = seed;
            // Full-range edges are built only for sets, since a map lookup treats one as an
            // inconsistent state.
            policy.full_range = flavor == Flavor::Set;
            const Edge root = fx.build(items, 8, policy);
            std::atomic<uint64_t> word{4};
            // The word matches the expected 4 and nothing changes it, so the guard always passes.
            const sync_nav::Guard guard = sync_nav::Guard::tree(word, 4);
            std::map<uint64_t, uint64_t> model;
            for (const Item& it : items) model[it.key] = it.value;
            for (int q = 0; q < 1500; ++q) {
                // Query keys are a random key, an existing key, or an existing key plus one, which
                // is a near miss.
                uint64_t k = q % 3 == 0 ? rng() : keys[rng() % keys.size()] + (q % 3 == 2 ? 1 : 0);
                const auto it = model.find(k);
                const sync_nav::Lookup r =
                    flavor == Flavor::Map ? sync_nav::lookup<true>(root, k, guard) : sync_nav::lookup<false>(root, k, guard);
                // A consistent trie with a matching guard must never answer Retry.
                ASSERT_NE(r.step, sync_nav::Step::Retry);
                ASSERT_EQ(r.step == sync_nav::Step::Found, it != model.end()) << k;
                // Sets only check membership; the value and neighbour checks apply to maps.
                if (flavor == Flavor::Set) continue;
                if (it != model.end()) {
                    ASSERT_EQ(r.value, it->second);
                }
                sync_nav::VersionRecords records;
                const sync_nav::NavResult n = sync_nav::next_in(root, k, 8, guard, records);
                ASSERT_NE(n.step, sync_nav::Step::Retry);
                // A successor walk may record at most 14 node versions here.
                ASSERT_LE(records.size(), 14u);
                const auto next = model.lower_bound(k);
                ASSERT_EQ(n.step == sync_nav::Step::Found, next != model.end()) << k;
                if (next != model.end()) {
                    ASSERT_EQ(n.entry, (nav::Entry{next->first, next->second}));
                }
                // The records must be emptied before the next walk.
                records.clear();
                const sync_nav::NavResult p = sync_nav::prev_in(root, k, 8, guard, records);
                ASSERT_NE(p.step, sync_nav::Step::Retry);
                const auto after = model.upper_bound(k);
                ASSERT_EQ(p.step == sync_nav::Step::Found, after != model.begin()) << k;
                if (after != model.begin()) {
                    ASSERT_EQ(p.entry, (nav::Entry{std::prev(after)->first, std::prev(after)->second}));
                }
            }
        }
    }
}

// States a consistent trie cannot show fail the attempt instead of being
// trusted; a locked node fails it too; a changed tree word fails the root.
TEST(SyncNavWalks, InconsistentOrLockedStatesRetry) {
    TrieFixture fx(Flavor::Map);
    std::atomic<uint64_t> word{2};
    const sync_nav::Guard guard = sync_nav::Guard::tree(word, 2);
    const auto looks = [&](const Edge& e, uint64_t key) { return sync_nav::lookup<true>(e, key, guard).step; };
    std::vector<Item> items;
    // Six keys that differ in their second-lowest byte, forced into one Linear7 branch.
    for (uint64_t k = 0; k < 6; ++k) items.push_back({k << 8, k});
    Policy linear;
    linear.branch = BranchForm::Linear7;
    Edge root = fx.build(items, 8, linear);
    ASSERT_EQ(root.tag_byte(), node::TAG_LINEAR7);
    EXPECT_EQ(looks(root, 3 << 8), sync_nav::Step::Found);
    auto* b = root.block<node::LinearBranch7>();
    b->version = 1;  // locked
    EXPECT_EQ(looks(root, 3 << 8), sync_nav::Step::Retry);
    // 2 is taken as an unlocked version again, so the checks that follow test one fault at a time.
    b->version = 2;
    // A count of 8 exceeds the seven entries of a Linear7.
    b->count = 8;  // over capacity
    EXPECT_EQ(looks(root, 3 << 8), sync_nav::Step::Retry);
    b->count = 6;
    const std::uint8_t level = b->level;
    b->level = 1;  // a form level below 2
    EXPECT_EQ(looks(root, 3 << 8), sync_nav::Step::Retry);
    b->level = level;
    // A tree word other than the guard's 2 means that even the absent answer at an empty root edge
    // cannot stand.
    word.store(4);
    EXPECT_EQ(looks(Edge{}, 3), sync_nav::Step::Retry) << "an answer at the root edge needs its guard";
    word.store(2);
    // A full-range edge in a map, a key size above the level, malformed
    // inline-key edges.
    EXPECT_EQ(looks(fixture::TrieFixture::full_range(1), 0), sync_nav::Step::Retry);
    Edge leaf{root.word0, node::make_word1(node::leaf_tag(7), 0)};
    // A well-formed empty edge under a matching guard is simply absent.
    EXPECT_EQ(sync_nav::lookup<true>(Edge{0, 0}, 0, guard).step, sync_nav::Step::Absent);
    // Below the branch (level 7): tags 13..15, a key size of 0, 7-byte keys
    // three times (21 bytes), 2-byte keys at level 7, a map immediate over
    // 7 bytes, a linear leaf of keys longer than the level.
    Edge parent = fx.branch(BranchForm::Linear3, 8, 8, {{0, fx.immediate(7, {{5, 5}})}});
    Edge& child = parent.block<node::LinearBranch3>()->edges[0];
    for (const std::uint8_t tag : {std::uint8_t{13}, std::uint8_t{0x0F}, std::uint8_t{0x72}, std::uint8_t{0x20},
                                   std::uint8_t{0x73}}) {
        child.word1 = node::make_word1(tag, 5);
        EXPECT_EQ(looks(parent, 5), sync_nav::Step::Retry) << int(tag);
    }
    Edge inner = fx.branch(BranchForm::Linear3, 7, 3, {{0, fx.immediate(2, {{5, 5}})}});
    // Rewrites the inner child to a leaf whose key size is longer than its level allows.
    inner.block<node::LinearBranch3>()->edges[0].word1 = node::make_word1(node::leaf_tag(3), 0);
    Edge deep = fx.branch(BranchForm::Linear3, 8, 8, {{0, inner}});
    EXPECT_EQ(looks(deep, 5), sync_nav::Step::Retry);
    (void)leaf;
    // A BranchB child whose subarray pointer is null.
    std::vector<Item> wide;
    // 40 distinct top bytes, placed in a BranchB by the policy.
    for (uint64_t k = 0; k < 40; ++k) wide.push_back({k << 56, k});
    Policy bp;
    bp.branch = BranchForm::BranchB;
    Edge broot = fx.build(wide, 8, bp);
    ASSERT_EQ(broot.tag_byte(), node::TAG_BRANCH_B);
    auto* bb = broot.block<node::BranchB>();
    Edge* saved = bb->subarrays[0];
    // Digit 1 lies in group 0, so both the lookup and the successor from 0 reach the null
    // subarray.
    bb->subarrays[0] = nullptr;
    EXPECT_EQ(looks(broot, uint64_t{1} << 56), sync_nav::Step::Retry);
    sync_nav::VersionRecords records;
    EXPECT_EQ(sync_nav::next_in(broot, 0, 8, guard, records).step, sync_nav::Step::Retry);
    // The pointer is put back so the fixture's own cleanup sees a whole node.
    bb->subarrays[0] = saved;
    // A full record array fails a neighbour search.
    records.clear();
    std::uint32_t dummy = 0;
    // With the record array full, the successor walk cannot record the root's version and must
    // retry.
    for (unsigned i = 0; i < sync_nav::VersionRecords::CAPACITY; ++i) ASSERT_TRUE(records.add(dummy, 0));
    EXPECT_EQ(sync_nav::next_in(broot, 0, 8, guard, records).step, sync_nav::Step::Retry);
}

TEST(SyncReads, SetFullRangeEdgeMeansPresent) {
    TrieFixture fx(Flavor::Set);
    std::vector<uint64_t> keys;
    // 256 consecutive keys covering every value of the lowest byte under 0x12345, the run that a
    // full-range edge can stand for.
    for (uint64_t k = 0; k < 256; ++k) keys.push_back(0x1234500 + k);
    // A distant key keeps the run from being the whole trie.
    keys.push_back(0x9999999999ULL);
    const Edge root = fx.build(keys, 8);
    std::atomic<uint64_t> word{0};
    const sync_nav::Guard guard = sync_nav::Guard::tree(word, 0);
    for (uint64_t k = 0; k < 256; ++k) EXPECT_EQ(sync_nav::lookup<false>(root, 0x1234500 + k, guard).step, sync_nav::Step::Found);
    // 0x1234600 is one past the run, so it is absent.
    EXPECT_EQ(sync_nav::lookup<false>(root, 0x1234600, guard).step, sync_nav::Step::Absent);
}

}  // namespace
}  // namespace halvern
