// Form transitions at their thresholds, up by insertion and down by
// removal, for the single-writer and the reader-safe writers; the shapes
// the branch conversions leave; the leaf builder; subtree release.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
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

using node::BYTE_MASKS;
using node::Edge;
using std::uint64_t;

enum class Writer { Flat, Versioned, Unversioned };

struct Trie {
    explicit Trie(Writer w) : writer(w) {
        if (writer == Writer::Flat) return;
        collector = occ::Collector::create();
        alloc.defer_to(collector);
        if (writer == Writer::Versioned) {
            alloc.bind_tree_word(&tree_word);
            alloc.cover_root();
        }
    }
    ~Trie() {
        release(root);
        alloc.drop();
        if (collector) collector->drain();
    }
    void release(Edge& e) {
        if (writer == Writer::Flat) {
            mutate::free_subtree<false, false>(alloc, e);
        } else {
            mutate::free_subtree<true, false>(alloc, e);
        }
    }
    bool insert(uint64_t key) {
        path.flush_and_forget();
        switch (writer) {
            case Writer::Flat: return mutate::insert_with_path_flat(alloc, root, key, 8, path);
            case Writer::Versioned: return mutate::insert_with_path_occ<false>(alloc, root, key, 8, path);
            case Writer::Unversioned: return mutate::insert_with_path_occ<true>(alloc, root, key, 8, path);
        }
        return false;
    }
    bool remove(uint64_t key) {
        path.flush_and_forget();
        switch (writer) {
            case Writer::Flat: return mutate::remove(alloc, root, key, 8);
            case Writer::Versioned: return mutate::remove_occ<false>(alloc, root, key, 8);
            case Writer::Unversioned: return mutate::remove_occ<true>(alloc, root, key, 8);
        }
        return false;
    }
    void insert_all(uint64_t from, uint64_t count, uint64_t step = 1) {
        for (uint64_t i = 0; i < count; ++i) ASSERT_TRUE(insert(from + i * step)) << from + i * step;
    }
    uint64_t validate() {
        validate::TreeStats stats{};
        const validate::Result r = validate::halvern_validate_and_stats<false>(root, 8, stats, 0);
        EXPECT_TRUE(r.ok()) << *r.error << "\n" << fixture::dump(root, 8, fixture::Flavor::Set);
        return r.population;
    }

    Writer writer;
    std::shared_ptr<occ::Collector> collector;
    std::atomic<uint64_t> tree_word{0};
    alloc::NodeAlloc alloc;
    Edge root{};
    mutate::InsertPath path;
};

// The edge of the key's leaf, immediate or full-range edge (or of the
// branch where its digit is missing), and its slot level, reached through
// the branches on the key's path; with `stop`, the edge of that slot level.
std::pair<Edge*, unsigned> leaf_edge(Edge& root, uint64_t key, unsigned stop = 0) {
    Edge* e = &root;
    unsigned level = 8;
    for (;;) {
        if (level == stop) return {e, level};
        const auto digit = [&](unsigned f) { return static_cast<unsigned>((key >> (8 * (f - 1))) & 0xff); };
        switch (e->tag_byte()) {
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                auto* n = e->block<node::LinearBranch7>();
                const unsigned d = digit(n->level);
                unsigned i = 0;
                while (i < n->count && n->digits[i] != d) ++i;
                if (i == n->count) return {e, level};
                level = n->level - 1u;
                e = &n->edges[i];
                break;
            }
            case node::TAG_BRANCH_B: {
                auto* n = e->block<node::BranchB>();
                const unsigned d = digit(n->level);
                const uint32_t w = n->bitmap[d >> 5];
                if (((w >> (d & 31)) & 1) == 0) return {e, level};
                level = n->level - 1u;
                e = &n->subarrays[d >> 5][__builtin_popcount(w & ((1u << (d & 31)) - 1))];
                break;
            }
            case node::TAG_BRANCH_U: {
                e = &e->block<node::BranchU>()->edges[digit(level)];
                --level;
                break;
            }
            default:
                return {e, level};
        }
    }
}

uint64_t leaf_count(const Edge& e) {
    const node::DecodedTag t = e.decoded_tag();
    if (t.is_immediate()) return t.count;
    const unsigned tag = e.tag_byte();
    if (tag >= 5 && tag <= 11) return (e.word1 & BYTE_MASKS[tag - 4]) + 1;
    if (tag == node::TAG_LEAF_BITMAP) return (e.word1 & 0xff) + 1;
    return 0;
}

unsigned branch_children(const Edge& e) {
    switch (e.tag_byte()) {
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: return e.block<node::LinearBranch7>()->count;
        case node::TAG_BRANCH_B: {
            unsigned c = 0;
            for (uint32_t w : e.block<node::BranchB>()->bitmap) c += static_cast<unsigned>(__builtin_popcount(w));
            return c;
        }
        case node::TAG_BRANCH_U: {
            unsigned c = 0;
            for (const Edge& x : e.block<node::BranchU>()->edges) c += x.tag_byte() != 0;
            return c;
        }
        default: return 0;
    }
}

// Keys under top byte 0x5a. slot_base(t, L) prepares an empty child slot at
// slot level L (1..7) and returns the one key B it put there: B's low L
// bytes are 0, and B + j (j below 256^L) all lie below that slot. For
// L < 7 it fills a 7-byte leaf with 32 keys under digit 1 of level L + 1 and
// splits it with B, so B sits alone in a new branch of form level L + 1.
constexpr uint64_t Q = 0x5a00000000000000;
uint64_t slot_base(Trie& t, unsigned level) {
    if (level == 7) {
        EXPECT_TRUE(t.insert(Q));
        return Q;
    }
    for (uint64_t i = 0; i < 32; ++i) EXPECT_TRUE(t.insert(Q | (uint64_t{1} << (8 * level)) | i));
    const uint64_t b = Q | (uint64_t{2} << (8 * level));
    EXPECT_TRUE(t.insert(b));
    auto [e, l] = leaf_edge(t.root, b);
    EXPECT_EQ(l, level);
    EXPECT_EQ(e->decoded_tag().is_immediate(), true);
    return b;
}

class Forms : public ::testing::TestWithParam<Writer> {};

TEST_P(Forms, ImmediateAndLinearLeafThresholdsAtEveryLevel) {
    for (unsigned level = 1; level <= 7; ++level) {
        SCOPED_TRACE(level);
        Trie t(GetParam());
        const uint64_t b = slot_base(t, level);
        const uint64_t base = t.validate();
        const uint64_t fit = 15 / level;  // keys an immediate of this level holds
        t.insert_all(b + 1, fit - 1);
        Edge* e = leaf_edge(t.root, b).first;
        ASSERT_TRUE(e->decoded_tag().is_immediate());
        EXPECT_EQ(e->tag_byte(), node::immed_tag(level, static_cast<unsigned>(fit)));
        ASSERT_TRUE(t.insert(b + fit));
        e = leaf_edge(t.root, b).first;
        EXPECT_EQ(e->tag_byte(), node::leaf_tag(level));
        EXPECT_EQ(leaf_count(*e), fit + 1);
        EXPECT_FALSE(t.insert(b + fit));
        // Down: the leaf keeps 15 / L keys, one fewer condenses it.
        ASSERT_TRUE(t.remove(b + fit));
        e = leaf_edge(t.root, b).first;
        EXPECT_EQ(e->tag_byte(), node::leaf_tag(level));
        EXPECT_EQ(leaf_count(*e), fit);
        ASSERT_TRUE(t.remove(b));
        e = leaf_edge(t.root, b + 1).first;
        if (fit - 1 > 0) {
            EXPECT_EQ(e->tag_byte(), node::immed_tag(level, static_cast<unsigned>(fit - 1)));
            EXPECT_EQ(t.validate(), base + fit - 2);
        }
        EXPECT_FALSE(t.remove(b));
    }
}

TEST_P(Forms, LinearLeafMovesBlocksOnlyAtCapacityClassBoundaries) {
    for (const unsigned level : {1u, 2u, 5u}) {
        SCOPED_TRACE(level);
        Trie t(GetParam());
        const uint64_t b = slot_base(t, level);
        const uint64_t max = level == 1 ? 25 : 32;
        const uint64_t start = 15 / level + 1;
        t.insert_all(b + 1, start - 1);
        for (uint64_t n = start; n < max; ++n) {
            const uint64_t before = leaf_edge(t.root, b).first->word0;
            ASSERT_TRUE(t.insert(b + n * 3 % 256 + (n * 3 >= 256 ? 256 : 0)));
            const Edge* e = leaf_edge(t.root, b).first;
            ASSERT_EQ(leaf_count(*e), n + 1);
            EXPECT_EQ(e->word0 != before, node::cap(n + 1) != node::cap(n)) << n;
        }
        for (uint64_t n = max; n > start; --n) {
            Edge* e = leaf_edge(t.root, b).first;
            const uint64_t before = e->word0;
            const auto last = nav::prev<false>(t.root, b + 0xffff, 8);
            ASSERT_TRUE(t.remove(last->key));
            e = leaf_edge(t.root, b).first;
            ASSERT_EQ(leaf_count(*e), n - 1);
            EXPECT_EQ(e->word0 != before, node::cap(n - 1) != node::cap(n)) << n;
        }
        t.validate();
    }
}

TEST_P(Forms, OneByteLeafBitmapLeafAndFullRangeAtLevelOne) {
    Trie t(GetParam());
    const uint64_t b = slot_base(t, 1);
    t.insert_all(b + 1, 24);
    Edge* e = leaf_edge(t.root, b).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_LEAF_K1);
    EXPECT_EQ(leaf_count(*e), 25u);
    ASSERT_TRUE(t.insert(b + 200));  // the 26th key
    e = leaf_edge(t.root, b).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(e->word1 & 0xff, 25u);
    for (uint64_t j = 25; j < 256; ++j) {
        if (j != 200) {
            ASSERT_TRUE(t.insert(b + j));
        }
    }
    e = leaf_edge(t.root, b).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_FULL);
    EXPECT_EQ(e->word1 & BYTE_MASKS[7], 0xffu);
    EXPECT_FALSE(t.insert(b + 77));
    EXPECT_EQ(t.validate(), 32 + 256u);  // the 32 keys of slot_base's other leaf
    // Down: expansion into a bitmap leaf of 255, then the 21 -> 20 step.
    ASSERT_TRUE(t.remove(b + 77));
    e = leaf_edge(t.root, b).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(e->word1 & 0xff, 254u);
    EXPECT_FALSE(t.remove(b + 77));
    uint64_t left = 255;
    for (uint64_t j = 255; left > 21; --j) {
        if (j != 77) {
            ASSERT_TRUE(t.remove(b + j));
            --left;
        }
    }
    e = leaf_edge(t.root, b).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_LEAF_BITMAP);
    ASSERT_TRUE(t.remove(b));
    e = leaf_edge(t.root, b + 1).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_LEAF_K1);
    EXPECT_EQ(leaf_count(*e), 20u);
    EXPECT_EQ(t.validate(), 32 + 20u);
}

TEST_P(Forms, FullLeafSplitsIntoBitmapLeafWithSkippedBytesAndBack) {
    // 33 three-byte keys differing only in the last byte: a bitmap leaf at
    // slot level 3 that keeps the two skipped bytes; removing it down to 20
    // keys gives a 1-byte linear leaf with the same skipped bytes, and six
    // more keys make it a bitmap leaf again.
    Trie t(GetParam());
    const uint64_t b0 = slot_base(t, 3);
    ASSERT_TRUE(t.remove(b0));
    const uint64_t base = t.validate();
    const uint64_t b = b0 + 0x0a0b00;
    t.insert_all(b, 32, 3);
    Edge* e = leaf_edge(t.root, b).first;
    ASSERT_EQ(e->tag_byte(), node::leaf_tag(3));
    ASSERT_EQ(leaf_count(*e), 32u);
    ASSERT_TRUE(t.insert(b + 100));
    e = leaf_edge(t.root, b).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(e->word1 & 0xff, 32u);
    EXPECT_EQ(mutate::decode_value(*e, 1, 3), 0x0a0bu);
    for (uint64_t i = 0; i < 13; ++i) ASSERT_TRUE(t.remove(b + i * 3));
    e = leaf_edge(t.root, b + 100).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_LEAF_K1);
    EXPECT_EQ(leaf_count(*e), 20u);
    EXPECT_EQ(mutate::decode_value(*e, 1, 3), 0x0a0bu);
    EXPECT_FALSE(get::test_set_swar(t.root, (b + 100) ^ 0x010000, 8));
    t.insert_all(b + 1, 6, 3);
    e = leaf_edge(t.root, b + 100).first;
    EXPECT_EQ(e->tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(t.validate(), base + 26);
}

TEST_P(Forms, FullLeafSplitsIntoBranchAndKeysLeaveSkippedPrefixes) {
    Trie t(GetParam());
    const uint64_t b = slot_base(t, 4);
    const uint64_t base = t.validate() - 1;
    // 32 four-byte keys over two values of key byte 2: the 33rd splits the
    // leaf into a 3-child branch of form level 3 at slot level 4 that skips
    // key byte 3 and counts 33 keys.
    for (uint64_t i = 0; i < 16; ++i) ASSERT_TRUE(t.insert(b + 1 + i));
    for (uint64_t i = 0; i < 15; ++i) ASSERT_TRUE(t.insert(b + 0x070000 + i));
    Edge* e = leaf_edge(t.root, b, 4).first;
    ASSERT_EQ(e->tag_byte(), node::leaf_tag(4));
    ASSERT_EQ(leaf_count(*e), 32u);
    ASSERT_TRUE(t.insert(b + 0x070100));
    ASSERT_EQ(e->tag_byte(), node::TAG_LINEAR3);
    EXPECT_EQ(e->block<node::LinearBranch3>()->level, 3);
    EXPECT_EQ(e->block<node::LinearBranch3>()->count, 2);
    EXPECT_EQ(e->word1 & BYTE_MASKS[3], 32u);
    EXPECT_EQ(t.validate(), base + 33);
    // A key that differs in the skipped byte 3 wraps the new branch under a
    // one-child branch of form level 4; one that differs in byte 6 above the
    // branch of form level 5 wraps that at level 7.
    ASSERT_TRUE(t.insert(b + 0x01000000));
    ASSERT_EQ(e->tag_byte(), node::TAG_LINEAR3);
    EXPECT_EQ(e->block<node::LinearBranch3>()->level, 4);
    EXPECT_EQ(e->block<node::LinearBranch3>()->count, 2);
    Edge& top_child = t.root.block<node::LinearBranch3>()->edges[0];
    ASSERT_EQ(top_child.block<node::LinearBranch3>()->level, 5);
    ASSERT_TRUE(t.insert(Q | (uint64_t{1} << 48)));
    EXPECT_EQ(top_child.block<node::LinearBranch3>()->level, 7);
    EXPECT_EQ(top_child.block<node::LinearBranch3>()->count, 2);
    EXPECT_EQ(t.validate(), base + 35);
    for (uint64_t k : {Q | (uint64_t{1} << 48), b + 0x01000000, b + 0x070100, b + 1, b}) {
        EXPECT_TRUE(get::test_set_swar(t.root, k, 8)) << k;
    }
    // Removing the wrapped-in keys lets both one-child branches stand.
    ASSERT_TRUE(t.remove(b + 0x01000000));
    ASSERT_TRUE(t.remove(Q | (uint64_t{1} << 48)));
    EXPECT_EQ(t.validate(), base + 33);
}

TEST_P(Forms, BranchLadderUpAndDownAtItsThresholds) {
    // Root children by top byte: 3-child to 7-child at 4, to BranchB at 8,
    // to BranchU at 193; back to BranchB at 160, to 7-child at 6, to
    // 3-child at 2.
    Trie t(GetParam());
    auto top = [](uint64_t d) { return (d << 56) | 0x1234; };
    const auto expected_up = [](uint64_t n) {
        return n <= 3     ? node::TAG_LINEAR3
               : n <= 7   ? node::TAG_LINEAR7
               : n <= 192 ? node::TAG_BRANCH_B
                          : node::TAG_BRANCH_U;
    };
    for (uint64_t n = 1; n <= 256; ++n) {
        ASSERT_TRUE(t.insert(top(n - 1)));
        ASSERT_EQ(t.root.tag_byte(), expected_up(n)) << n;
        ASSERT_EQ(branch_children(t.root), n);
    }
    EXPECT_EQ(t.validate(), 256u);
    const auto expected_down = [](uint64_t n) {
        return n > 160 ? node::TAG_BRANCH_U
               : n > 6 ? node::TAG_BRANCH_B
               : n > 2 ? node::TAG_LINEAR7
                       : node::TAG_LINEAR3;
    };
    for (uint64_t n = 255; n >= 1; --n) {
        ASSERT_TRUE(t.remove(top(n)));
        ASSERT_EQ(t.root.tag_byte(), expected_down(n)) << n;
        ASSERT_EQ(branch_children(t.root), n);
        if (n % 37 == 0) t.validate();
    }
    ASSERT_TRUE(t.remove(top(0)));
    EXPECT_TRUE(t.root.is_empty());
    EXPECT_EQ(t.alloc.live_bytes(), 0);
}

TEST_P(Forms, BranchBSubarraysMoveOnlyAtCapacityClassBoundaries) {
    // A root BranchB (eight children in group 0) whose group 2 fills from 0
    // to 32 children and empties again: the subarray is replaced exactly
    // when the capacity class changes, sized cap(count) x 16 bytes, and the
    // pointer is null with the group empty. The children are immediates,
    // so the subarrays are the only blocks that come and go.
    Trie t(GetParam());
    auto top = [](uint64_t d) { return (d << 56) | 0x1234; };
    t.insert_all(top(0), 8, uint64_t{1} << 56);
    ASSERT_EQ(t.root.tag_byte(), node::TAG_BRANCH_B);
    auto* b = t.root.block<node::BranchB>();
    for (uint64_t c = 0; c < 32; ++c) {
        const Edge* before = b->subarrays[2];
        const int64_t bytes = t.alloc.live_bytes();
        ASSERT_TRUE(t.insert(top(64 + (c * 7) % 32)));  // scattered within the group
        ASSERT_EQ(b->rank[2], c + 1);
        EXPECT_EQ(b->subarrays[2] != before, node::cap(c + 1) != node::cap(c)) << c;
        EXPECT_EQ(t.alloc.live_bytes() - bytes, static_cast<int64_t>(16 * (node::cap(c + 1) - node::cap(c)))) << c;
    }
    EXPECT_EQ(t.validate(), 40u);
    for (uint64_t c = 32; c > 0; --c) {
        const Edge* before = b->subarrays[2];
        const int64_t bytes = t.alloc.live_bytes();
        ASSERT_TRUE(t.remove(top(64 + (c * 11) % 32)));
        ASSERT_EQ(t.root.tag_byte(), node::TAG_BRANCH_B);
        ASSERT_EQ(b->rank[2], c - 1);
        EXPECT_EQ(b->subarrays[2] != before, node::cap(c - 1) != node::cap(c)) << c;
        EXPECT_EQ(bytes - t.alloc.live_bytes(), static_cast<int64_t>(16 * (node::cap(c) - node::cap(c - 1)))) << c;
    }
    EXPECT_EQ(b->subarrays[2], nullptr);
    EXPECT_EQ(t.validate(), 8u);
}

// Every block reachable below an edge, as bytes, with the version words of
// branch nodes blanked when `skip_versions` (they are checked apart).
struct Snapshot {
    std::vector<std::pair<const void*, std::vector<unsigned char>>> blocks;
    std::vector<uint32_t> versions;

    bool operator==(const Snapshot& o) const { return blocks == o.blocks; }
};

void snap(const Edge& e, Snapshot& out, bool skip_versions) {
    const auto add = [&](const void* p, std::size_t size, std::size_t version_at = SIZE_MAX) {
        const auto* bytes = static_cast<const unsigned char*>(p);
        std::vector<unsigned char> copy(bytes, bytes + size);
        if (version_at != SIZE_MAX) {
            uint32_t v;
            std::memcpy(&v, bytes + version_at, 4);
            out.versions.push_back(v);
            if (skip_versions) std::memset(copy.data() + version_at, 0, 4);
        }
        out.blocks.emplace_back(p, std::move(copy));
    };
    std::vector<unsigned char> edge(16);
    std::memcpy(edge.data(), &e, 16);
    out.blocks.emplace_back(&e, edge);
    const unsigned tag = e.tag_byte();
    if (e.decoded_tag().is_immediate()) return;
    switch (tag) {
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: {
            const auto* n = e.block<node::LinearBranch7>();
            add(n, tag == node::TAG_LINEAR3 ? 64 : 128, 0);
            for (unsigned i = 0; i < n->count; ++i) snap(n->edges[i], out, skip_versions);
            return;
        }
        case node::TAG_BRANCH_B: {
            const auto* n = e.block<node::BranchB>();
            add(n, 128, 112);
            for (unsigned g = 0; g < 8; ++g) {
                if (n->rank[g] == 0) continue;
                add(n->subarrays[g], 16 * node::cap(n->rank[g]));
                for (unsigned i = 0; i < n->rank[g]; ++i) snap(n->subarrays[g][i], out, skip_versions);
            }
            return;
        }
        case node::TAG_BRANCH_U: {
            const auto* n = e.block<node::BranchU>();
            add(n, 4160, 0);
            for (const Edge& c : n->edges) snap(c, out, skip_versions);
            return;
        }
        case node::TAG_LEAF_BITMAP: add(e.block<void>(), 64); return;
        default:
            if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
                const unsigned k = tag - 4;
                add(e.block<void>(), node::cap((e.word1 & BYTE_MASKS[k]) + 1) * k);
            }
            return;
    }
}

TEST_P(Forms, RemovingAbsentKeysLeavesEveryByteAsItWas) {
    // A trie of every form; keys one bit away from stored keys miss in
    // skipped key bytes, nibble filters, digits, leaves, bitmap leaves and
    // immediates. The single writer and the versioned writer write nothing;
    // the unversioned one only moves version words, which end even.
    Trie t(GetParam());
    std::vector<uint64_t> keys;
    for (uint64_t d = 0; d < 200; d += 3) keys.push_back((d << 56) | 0x0102030405);
    for (uint64_t i = 0; i < 300; ++i) keys.push_back(0x7f00000000001000 + i * 3);
    for (uint64_t i = 0; i < 40; ++i) keys.push_back(0x7e00000000000000 | (i << 24) | (i * 7));
    for (uint64_t i = 0; i < 30; ++i) keys.push_back(0x7d00aa0000000000 | (i << 8));
    for (uint64_t i = 0; i < 5; ++i) keys.push_back(0x7c00000000000000 | i);
    for (const uint64_t k : keys) ASSERT_TRUE(t.insert(k));
    for (uint64_t i = 0; i < 256; ++i) t.insert(0x7f00000000000000 | i);  // a full-range edge
    const uint64_t population = t.validate();
    const bool unversioned = GetParam() == Writer::Unversioned;
    Snapshot before;
    snap(t.root, before, unversioned);
    const uint64_t tree0 = t.tree_word.load();
    std::mt19937_64 rng(7);
    unsigned absent = 0;
    for (const uint64_t k : keys) {
        for (int j = 0; j < 6; ++j) {
            const uint64_t probe = k ^ (uint64_t{1} << (rng() % 64));
            if (get::test_set_swar(t.root, probe, 8)) continue;
            ASSERT_FALSE(t.remove(probe)) << probe;
            ++absent;
        }
    }
    EXPECT_GT(absent, 2000u);
    Snapshot after;
    snap(t.root, after, unversioned);
    EXPECT_TRUE(after == before);
    EXPECT_EQ(t.tree_word.load(), tree0);
    for (const uint32_t v : after.versions) EXPECT_EQ(v % 2, 0u);
    EXPECT_EQ(t.validate(), population);
}

TEST_P(Forms, SkippingBranchBIsWrappedBeforeItBecomesBranchU) {
    // 193 keys differing in key byte 1 under one top byte: a BranchB of form
    // level 2 on a slot of level 7 would skip levels 3..7, so the 193rd
    // child first puts a one-child branch of form level 3 above it.
    Trie t(GetParam());
    for (uint64_t d = 0; d < 192; ++d) ASSERT_TRUE(t.insert(Q | (d << 8)));
    Edge& top_child = t.root.block<node::LinearBranch3>()->edges[0];
    ASSERT_EQ(top_child.tag_byte(), node::TAG_BRANCH_B);
    ASSERT_EQ(top_child.block<node::BranchB>()->level, 2);
    ASSERT_TRUE(t.insert(Q | (192 << 8)));
    ASSERT_EQ(top_child.tag_byte(), node::TAG_LINEAR3);
    auto* wrap = top_child.block<node::LinearBranch3>();
    EXPECT_EQ(wrap->level, 3);
    EXPECT_EQ(wrap->count, 1);
    EXPECT_EQ(wrap->edges[0].tag_byte(), node::TAG_BRANCH_U);
    EXPECT_EQ(branch_children(wrap->edges[0]), 193u);
    EXPECT_EQ(t.validate(), 193u);
    for (uint64_t d = 192; d >= 160; --d) ASSERT_TRUE(t.remove(Q | (d << 8)));
    EXPECT_EQ(wrap->edges[0].tag_byte(), node::TAG_BRANCH_B);
    EXPECT_EQ(t.validate(), 160u);
}

TEST_P(Forms, FullRangeEdgeAboveLevelOneExpandsIntoAChainOfBranchU) {
    // A full-range top edge at slot level 3 losing one key: a BranchU of
    // 255 full-range edges of level 2 and one BranchU, which holds 255 of
    // level 1 and a LeafBitmap1 of 255 keys.
    Trie t(GetParam());
    Edge e{0, node::make_word1(node::TAG_FULL, BYTE_MASKS[3])};
    const uint64_t key = 0x123456;
    uint32_t counter = 0;
    bool removed = false;
    switch (GetParam()) {
        case Writer::Flat: removed = mutate::remove(t.alloc, e, key, 3); break;
        case Writer::Versioned: removed = mutate::remove_occ<false>(t.alloc, e, key, 3, true, &counter); break;
        case Writer::Unversioned: removed = mutate::remove_occ<true>(t.alloc, e, key, 3); break;
    }
    ASSERT_TRUE(removed);
    ASSERT_EQ(e.tag_byte(), node::TAG_BRANCH_U);
    EXPECT_EQ(e.word1 & BYTE_MASKS[3], (uint64_t{1} << 24) - 2);
    Edge& mid = e.block<node::BranchU>()->edges[0x12];
    ASSERT_EQ(mid.tag_byte(), node::TAG_BRANCH_U);
    EXPECT_EQ(mid.word1 & BYTE_MASKS[2], 0xfffeu);
    EXPECT_EQ(e.block<node::BranchU>()->edges[0x13].tag_byte(), node::TAG_FULL);
    Edge& low = mid.block<node::BranchU>()->edges[0x34];
    ASSERT_EQ(low.tag_byte(), node::TAG_LEAF_BITMAP);
    EXPECT_EQ(low.word1 & 0xff, 254u);
    validate::TreeStats stats{};
    const validate::Result r = validate::halvern_validate_and_stats<false>(e, 3, stats, 0);
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(r.population, (uint64_t{1} << 24) - 1);
    EXPECT_FALSE(get::test_set_swar(e, key, 3));
    EXPECT_TRUE(get::test_set_swar(e, key + 1, 3));
    if (GetParam() == Writer::Versioned) {
        EXPECT_EQ(counter, 4u);  // expansion and removal windows
    }
    t.release(e);
    EXPECT_TRUE(e.is_empty());
}

// Broken tries stop the writers with their fixed texts: an invalid tag, a
// leaf edge without its block, a BranchB group counted but without its
// subarray.
TEST(BrokenTrieDeathTest, WritersStopWithTheirFixedTexts) {
    alloc::NodeAlloc a;
    mutate::InsertPath path;
    const Edge invalid{0, node::make_word1(13, 0)};
    const Edge leafless{0, node::make_word1(node::leaf_tag(3), 4)};  // five 3-byte keys, no block
    auto* b = static_cast<node::BranchB*>(a.alloc_block(128, 64));
    b->level = 2;
    b->bitmap[0] = 1u << 5;  // digit 5 counted in group 0, whose subarray is missing
    b->rank[0] = 1;
    const Edge headless{reinterpret_cast<uint64_t>(b), node::make_word1(node::TAG_BRANCH_B, 0)};
    struct Case {
        const char* name;
        Edge edge;
        unsigned level;
        uint64_t key;
        const char* text;
    };
    const Case cases[] = {
        {"invalid tag", invalid, 3, 0x10203, "valid immediate tag"},
        {"leaf without block", leafless, 3, 0x10203, "leaf ptr"},
        {"group without subarray", headless, 2, 0x0503, "subarray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Edge e = c.edge;
        EXPECT_DEATH(mutate::insert_with_path_flat(a, e, c.key, c.level, path), c.text);
        // The reader-safe insertion names an invalid tag as removal does.
        const char* occ_text = c.edge.tag_byte() == 13 ? "valid edge tag" : c.text;
        EXPECT_DEATH(mutate::insert_with_path_occ<false>(a, e, c.key, c.level, path), occ_text);
        EXPECT_DEATH(mutate::insert_with_path_occ<true>(a, e, c.key, c.level, path), occ_text);
    }
    for (Edge e : {invalid, Edge{0, node::make_word1(200, 0)}}) {
        EXPECT_DEATH(mutate::remove(a, e, 0x10203, 3), "valid edge tag");
        EXPECT_DEATH(mutate::remove_occ<false>(a, e, 0x10203, 3), "valid edge tag");
        EXPECT_DEATH(mutate::remove_occ<true>(a, e, 0x10203, 3), "valid edge tag");
    }
    Edge e = leafless;
    EXPECT_DEATH(mutate::remove(a, e, 0x10203, 3), "leaf ptr");
    EXPECT_DEATH(mutate::remove_occ<false>(a, e, 0x10203, 3), "leaf ptr");
    a.free_block(b, 128, 64);
}

INSTANTIATE_TEST_SUITE_P(Writers, Forms, ::testing::Values(Writer::Flat, Writer::Versioned, Writer::Unversioned),
                         [](const ::testing::TestParamInfo<Writer>& p) {
                             return std::string(p.param == Writer::Flat        ? "Flat"
                                                : p.param == Writer::Versioned ? "Versioned"
                                                                               : "Unversioned");
                         });

}  // namespace
}  // namespace halvern
