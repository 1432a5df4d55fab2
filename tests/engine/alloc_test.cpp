// Node allocator: size classes, slab pages, freelists, counters, release
// of free memory, hand-over to a collector and the refusals of misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc.h"
#include "occ.h"

namespace {

using halvern::alloc::NodeAlloc;
using halvern::occ::Collector;
using std::uint64_t;

// Every carved-page expectation below is in multiples of this size; for example, 63 blocks of 64
// bytes fill 4032 of its 4096 bytes.
constexpr uint64_t PAGE = 4096;

// Death-test pattern matching `text` literally.
std::string exact(const std::string& text) {
    // Puts a backslash before each regex metacharacter so EXPECT_DEATH matches the message
    // literally; for example, "a.b(c)" becomes "a\.b\(c\)".
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

// Holds for a zero size, since all_of over an empty range is true.
bool zeroed(const void* block, uint64_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Accounted size as callers see it: exact sizes round up to 16, 64-aligned
// node blocks count their block size.
uint64_t accounted(uint64_t size, uint64_t align) {
    if (align == 16) return (size + 15) / 16 * 16;
    return size == 32 ? 64 : (size + 63) / 64 * 64;
}

// ---------------------------------------------------------------------------
// Where a request is served from
// ---------------------------------------------------------------------------

struct RequestCase {
    uint64_t size;
    uint64_t align;
    // When set, the test expects bytes_held to be one whole page for a single block.
    bool carved;  // served from a slab page
    // When set, a freed block stays held and the next request of the same shape gets the same
    // address back.
    bool pooled;  // kept on a freelist when freed (has a class)
};

TEST(NodeAllocLocal, RequestsAreServedByTheirClass) {
    const RequestCase cases[] = {
        {17, 16, false, false},    // no class: direct, counted as 32
        {18, 16, true, true},      // class 15, 32-byte blocks
        {8, 16, true, true},       // smallest class
        {250, 16, true, true},     // largest carved class
        {275, 16, false, true},    // classed but not carved
        {375, 16, false, true},    // last class
        {376, 16, false, false},   // beyond the table
        {1000, 16, false, false},
        {5, 16, false, false},
        {64, 64, true, true},      // 64-byte node
        {128, 64, true, true},     // 128-byte node
        {2048, 64, false, true},   // class 5 is not carved
        {4160, 64, false, false},  // BranchU
    };
    // Each case uses a fresh allocator, so the first page, the counters and the held bytes start
    // from nothing.
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align);
        NodeAlloc a;
        void* block = a.alloc_block(c.size, c.align);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(addr(block) % c.align, 0u);
        EXPECT_TRUE(zeroed(block, c.size));
        std::memset(block, 0xA5, c.size);
        const uint64_t counted = accounted(c.size, c.align);
        EXPECT_EQ(a.live_bytes(), static_cast<int64_t>(counted));
        EXPECT_EQ(a.live_nodes(), 1);
        EXPECT_EQ(a.total_allocations(), 1u);
        // A carved block holds a whole page, for example 4096 for one 64-byte node; otherwise only
        // the accounted size is held, for example 32 for a 17-byte request.
        EXPECT_EQ(a.bytes_held(), c.carved ? PAGE : counted);

        a.free_block(block, c.size, c.align);
        EXPECT_EQ(a.live_bytes(), 0);
        EXPECT_EQ(a.live_nodes(), 0);
        EXPECT_EQ(a.total_allocations(), 1u);
        // After the free, a carved request still holds its page, a pooled one keeps its accounted
        // block, and an unclassed one holds nothing.
        EXPECT_EQ(a.bytes_held(), c.carved ? PAGE : c.pooled ? counted : 0u);

        // A pooled block comes back first, zeroed over the requested size.
        void* again = a.alloc_block(c.size, c.align);
        // Only pooled shapes promise the same address; an unpooled request may come from anywhere.
        if (c.pooled) {
            EXPECT_EQ(again, block);
        }
        EXPECT_TRUE(zeroed(again, c.size));
        EXPECT_EQ(a.total_allocations(), 2u);
        a.free_block(again, c.size, c.align);
        // With nothing live, release must hand back every page and pooled block, whatever kind of
        // case this is.
        a.release_free();
        EXPECT_EQ(a.bytes_held(), 0u);
    }
}

TEST(NodeAllocLocal, SlabPageHandsOutAscendingBlocksThenAddsAPage) {
    struct PageCase {
        uint64_t size, align, block, per_page;
    };
    // Each entry gives the request, its block size and the blocks one page yields; for example, 18
    // bytes use 32-byte blocks and 126 of them fill 4032 bytes.
    const PageCase cases[] = {
        {64, 64, 64, 63}, {128, 64, 128, 31}, {256, 64, 256, 15}, {8, 16, 16, 252}, {18, 16, 32, 126},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        NodeAlloc a;
        std::vector<void*> blocks;
        for (uint64_t i = 0; i < c.per_page; ++i) {
            blocks.push_back(a.alloc_block(c.size, c.align));
            // Blocks are carved upward from the page start, so block i lies i block sizes above
            // the first one.
            EXPECT_EQ(addr(blocks[i]), addr(blocks[0]) + i * c.block);
            EXPECT_EQ(a.bytes_held(), PAGE);
        }
        EXPECT_EQ(addr(blocks[0]) % 64, 0u);
        void* next_page = a.alloc_block(c.size, c.align);
        EXPECT_EQ(a.bytes_held(), 2 * PAGE);
        // The extra block must not fall inside the first page's carved range, so it came from the
        // second page.
        EXPECT_TRUE(addr(next_page) < addr(blocks[0]) || addr(next_page) >= addr(blocks[0]) + PAGE - 64);
        blocks.push_back(next_page);
        for (void* b : blocks) a.free_block(b, c.size, c.align);
        // Both pages are wholly free, so release returns exactly two pages.
        EXPECT_EQ(a.release_free(), 2 * PAGE);
    }
}

TEST(NodeAllocLocal, FreedBlocksAreReusedLastInFirstOutAndZeroed) {
    NodeAlloc a;
    void* b[3];
    for (auto& p : b) {
        p = a.alloc_block(40, 16);
        std::memset(p, 0xEE, 40);
    }
    // Freed in the order b[0], b[1], b[2], so the list top is b[2].
    for (auto& p : b) a.free_block(p, 40, 16);
    for (int i = 2; i >= 0; --i) {
        void* p = a.alloc_block(40, 16);
        // Last in, first out: the frees return b[2], then b[1], then b[0].
        EXPECT_EQ(p, b[i]);
        // The reused block was filled with 0xEE while live, so this shows it is zeroed on reuse.
        EXPECT_TRUE(zeroed(p, 40));
    }
    EXPECT_EQ(a.live_nodes(), 3);
    // Reuse counts as an allocation: three fresh plus three reused makes six.
    EXPECT_EQ(a.total_allocations(), 6u);
    // Each 40-byte block is accounted as 48, so three make 144.
    EXPECT_EQ(a.live_bytes(), 3 * 48);
    for (auto& p : b) a.free_block(p, 40, 16);
}

// ---------------------------------------------------------------------------
// Returning free memory
// ---------------------------------------------------------------------------

TEST(NodeAllocLocal, ReleaseWithNothingLiveReturnsEverything) {
    NodeAlloc a;
    struct Req {
        uint64_t size, align;
    };
    // 64/64 and 18/16 each carve a page, 2048/64 and 300/16 are pooled outside pages, and 17/16
    // and 4160/64 have no class.
    const Req reqs[] = {{64, 64}, {18, 16}, {2048, 64}, {300, 16}, {17, 16}, {4160, 64}};
    std::vector<void*> blocks;
    for (const Req& r : reqs) blocks.push_back(a.alloc_block(r.size, r.align));
    for (size_t i = 0; i < blocks.size(); ++i) a.free_block(blocks[i], reqs[i].size, reqs[i].align);
    // Two pages, the 2048-byte block and the 300-byte block (304 in its
    // class); the unclassed blocks already went back to the system.
    EXPECT_EQ(a.bytes_held(), 2 * PAGE + 2048 + 304);
    EXPECT_EQ(a.release_free(), 2 * PAGE + 2048 + 304);
    EXPECT_EQ(a.bytes_held(), 0u);
    // A second release finds nothing left and reports zero.
    EXPECT_EQ(a.release_free(), 0u);
    // Still usable: a fresh page is carved.
    void* p = a.alloc_block(64, 64);
    EXPECT_EQ(a.bytes_held(), PAGE);
    a.free_block(p, 64, 64);
}

TEST(NodeAllocLocal, ReleaseFreesOnlyWhollyFreePagesAndKeepsTheRest) {
    NodeAlloc a;
    std::vector<void*> first;  // page A: all 63 blocks
    // 63 blocks exactly fill page A, so the next 64-byte request starts page B.
    for (int i = 0; i < 63; ++i) first.push_back(a.alloc_block(64, 64));
    void* live_in_b = a.alloc_block(64, 64);        // page B, block 0
    void* other_class = a.alloc_block(128, 64);     // page C, stays live
    void* pooled_big = a.alloc_block(2048, 64);     // direct, then pooled
    a.free_block(pooled_big, 2048, 64);
    for (void* p : first) a.free_block(p, 64, 64);
    EXPECT_EQ(a.bytes_held(), 3 * PAGE + 2048);

    // Only page A and the pooled 2048-byte block go back; pages B and C each still hold one live
    // block.
    EXPECT_EQ(a.release_free(), PAGE + 2048);
    EXPECT_EQ(a.bytes_held(), 2 * PAGE);
    EXPECT_EQ(a.live_bytes(), 64 + 128);

    // The 62 pooled blocks of page B remain, in their order: ascending.
    std::vector<void*> from_b;
    // Page B's free blocks were never released, so they come back in ascending order from the slot
    // after the live block.
    for (int i = 0; i < 62; ++i) {
        from_b.push_back(a.alloc_block(64, 64));
        EXPECT_EQ(addr(from_b.back()), addr(live_in_b) + 64 * (i + 1));
    }
    EXPECT_EQ(a.bytes_held(), 2 * PAGE);
    // The 64th block of the class now needs a new page, because page A was given back.
    void* fresh = a.alloc_block(64, 64);
    EXPECT_EQ(a.bytes_held(), 3 * PAGE);

    for (void* p : from_b) a.free_block(p, 64, 64);
    a.free_block(fresh, 64, 64);
    a.free_block(live_in_b, 64, 64);
    a.free_block(other_class, 128, 64);
    // All three pages are wholly free again, so all three are released.
    EXPECT_EQ(a.release_free(), 3 * PAGE);
}

TEST(NodeAllocLocal, ReleaseWithEveryPageInUseKeepsPagesAndLists) {
    NodeAlloc a;
    std::vector<void*> small, large;
    for (int i = 0; i < 10; ++i) small.push_back(a.alloc_block(64, 64));
    for (int i = 0; i < 10; ++i) large.push_back(a.alloc_block(48, 16));
    // A pooled block outside any page, accounted as 352.
    void* pooled = a.alloc_block(350, 16);
    a.free_block(pooled, 350, 16);
    // Free every other block; each page keeps live blocks.
    std::vector<void*> freed_small, freed_large;
    for (int i = 0; i < 10; i += 2) {
        a.free_block(small[i], 64, 64);
        freed_small.push_back(small[i]);
        a.free_block(large[i], 48, 16);
        freed_large.push_back(large[i]);
    }
    const uint64_t held = a.bytes_held();
    // Only the pooled 350-byte block goes back; both pages keep live blocks and stay held.
    EXPECT_EQ(a.release_free(), 352u);
    EXPECT_EQ(a.bytes_held(), held - 352);

    // Freelists untouched: the freed blocks come back last-in first-out.
    for (auto it = freed_small.rbegin(); it != freed_small.rend(); ++it) EXPECT_EQ(a.alloc_block(64, 64), *it);
    for (auto it = freed_large.rbegin(); it != freed_large.rend(); ++it) EXPECT_EQ(a.alloc_block(48, 16), *it);
    for (void* p : small) a.free_block(p, 64, 64);
    for (void* p : large) a.free_block(p, 48, 16);
    // With every block freed, both pages are whole and are released.
    EXPECT_EQ(a.release_free(), 2 * PAGE);
}

// ---------------------------------------------------------------------------
// Differential: random allocations and frees against a plain model
// ---------------------------------------------------------------------------

TEST(NodeAllocLocal, RandomOperationsMatchModel) {
    struct Live {
        uint64_t size, align;
        // A nonzero byte written over the whole block; it must survive until the block is freed.
        unsigned char stamp;
    };
    struct Req {
        uint64_t size, align;
    };
    // 32/64 is included because accounted counts it as 64, not 32.
    std::vector<Req> reqs = {{64, 64}, {128, 64}, {4160, 64}, {2048, 64}, {32, 64}};
    // The sizes sit on and around class edges, from below the smallest class to beyond the table.
    for (uint64_t s : {1, 7, 8, 9, 16, 17, 18, 24, 36, 40, 72, 75, 128, 132, 224, 250, 256, 264, 300, 375, 376, 500}) {
        reqs.push_back({s, 16});
    }
    // A fixed seed makes any failing step reproducible.
    std::mt19937_64 rng(20240611);
    NodeAlloc a;
    std::map<uintptr_t, Live> live;
    int64_t model_bytes = 0;
    uint64_t model_allocs = 0;

    // Checking the stamp before the free shows that no later allocation handed out or zeroed bytes
    // of this block while it was live.
    const auto check_free = [&](std::map<uintptr_t, Live>::iterator it) {
        auto* p = reinterpret_cast<unsigned char*>(it->first);
        for (uint64_t i = 0; i < it->second.size; ++i) ASSERT_EQ(p[i], it->second.stamp) << "block overwritten";
        a.free_block(p, it->second.size, it->second.align);
        model_bytes -= static_cast<int64_t>(accounted(it->second.size, it->second.align));
        live.erase(it);
    };

    // Each step allocates (roll 0 to 54, or always when nothing is live), frees a random live
    // block (55 to 98) or releases free memory (99).
    for (int step = 0; step < 40000; ++step) {
        const uint64_t roll = rng() % 100;
        if (roll < 55 || live.empty()) {
            const Req r = reqs[rng() % reqs.size()];
            auto* p = static_cast<unsigned char*>(a.alloc_block(r.size, r.align));
            ASSERT_EQ(addr(p) % r.align, 0u);
            ASSERT_TRUE(zeroed(p, r.size));
            // No overlap with any live block.
            auto next = live.lower_bound(addr(p));
            if (next != live.end()) {
                ASSERT_GE(next->first, addr(p) + r.size);
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.size, addr(p));
            }
            // The stamp is 1 to 255, never 0, so it can't be mistaken for a zeroed block.
            const auto stamp = static_cast<unsigned char>(1 + rng() % 255);
            std::memset(p, stamp, r.size);
            live[addr(p)] = {r.size, r.align, stamp};
            model_bytes += static_cast<int64_t>(accounted(r.size, r.align));
            ++model_allocs;
        } else if (roll < 99) {
            auto it = live.begin();
            std::advance(it, static_cast<long>(rng() % live.size()));
            check_free(it);
        } else {
            const uint64_t before = a.bytes_held();
            const uint64_t released = a.release_free();
            // Release must lower bytes_held by exactly the amount it reports.
            ASSERT_EQ(a.bytes_held(), before - released);
        }
        ASSERT_EQ(a.live_bytes(), model_bytes);
        ASSERT_EQ(a.live_nodes(), static_cast<int64_t>(live.size()));
        ASSERT_EQ(a.total_allocations(), model_allocs);
        // Held memory covers at least the live accounted bytes, with pages and pools on top.
        ASSERT_GE(a.bytes_held(), static_cast<uint64_t>(model_bytes));
    }
    while (!live.empty()) check_free(live.begin());
    EXPECT_EQ(a.live_bytes(), 0);
    // Nothing is live any more, so this release must bring the held bytes to zero.
    a.release_free();
    EXPECT_EQ(a.bytes_held(), 0u);
}

// ---------------------------------------------------------------------------
// Moving and dropping
// ---------------------------------------------------------------------------

TEST(NodeAllocLocal, MoveTransfersPoolsAndCountersAndDropIsIdempotent) {
    // Stays live across both moves and is freed only after the move assignment.
    NodeAlloc a;
    void* kept = a.alloc_block(64, 64);
    void* pooled = a.alloc_block(64, 64);
    a.free_block(pooled, 64, 64);
    // Pooled blocks outside pages: only drop can give these back (the
    // leak checker sees it if it does not).
    a.free_block(a.alloc_block(2048, 64), 2048, 64);
    a.free_block(a.alloc_block(300, 16), 300, 16);
    // The moved-from allocator is checked to be empty and back in local mode, while b takes over
    // the counters, page and pools.
    NodeAlloc b(std::move(a));
    EXPECT_EQ(a.live_bytes(), 0);
    EXPECT_EQ(a.bytes_held(), 0u);
    EXPECT_EQ(a.mode_word(), halvern::alloc::MODE_LOCAL);
    EXPECT_EQ(b.live_bytes(), 64);
    // Four allocations: kept, pooled, the 2048-byte block and the 300-byte block.
    EXPECT_EQ(b.total_allocations(), 4u);
    EXPECT_EQ(b.bytes_held(), PAGE + 2048 + 304);
    // The freelist moved with the page, so the pooled block comes back from b.
    EXPECT_EQ(b.alloc_block(64, 64), pooled);

    NodeAlloc c;
    c = std::move(b);
    c.free_block(pooled, 64, 64);
    c.free_block(kept, 64, 64);
    // After drop, held bytes and the allocation count are zero.
    c.drop();
    EXPECT_EQ(c.bytes_held(), 0u);
    EXPECT_EQ(c.total_allocations(), 0u);
    // A second drop on an empty allocator must not stop the test.
    c.drop();
}

// ---------------------------------------------------------------------------
// Deferred mode
// ---------------------------------------------------------------------------

TEST(NodeAllocDeferred, BlocksComeFromAndGoToTheCollector) {
    auto collector = Collector::create();
    NodeAlloc a;
    a.defer_to(collector);
    // A mode word of zero is what every test here expects once an allocator has been handed over.
    EXPECT_EQ(a.mode_word(), 0u);
    EXPECT_EQ(a.collector(), collector.get());

    void* node = a.alloc_block(64, 64);
    std::memset(node, 0x5A, 64);
    EXPECT_EQ(a.live_bytes(), 64);
    // Only the 64-byte block is held; no slab page is carved.
    EXPECT_EQ(a.bytes_held(), 64u);  // no slab page in deferred mode
    a.free_block(node, 64, 64);
    EXPECT_EQ(a.live_bytes(), 0);
    // A freed block goes to the collector's retired bytes, not to the allocator's lists.
    EXPECT_EQ(collector->retired_bytes(), 64u);
    // Nothing is held by the allocator itself, so release finds nothing.
    EXPECT_EQ(a.release_free(), 0u);

    collector->try_advance();
    EXPECT_EQ(collector->retired_bytes(), 64u);  // one advance is not enough
    collector->try_advance();
    // After the second advance the block moves from retired bytes to the collector's free list.
    EXPECT_EQ(collector->retired_bytes(), 0u);
    EXPECT_EQ(collector->free_list_bytes(), 64u);

    void* again = a.alloc_block(64, 64);
    // The next request of this shape takes the reclaimed block, zeroed although it was filled with
    // 0x5A.
    EXPECT_EQ(again, node);
    EXPECT_TRUE(zeroed(again, 64));
    EXPECT_EQ(a.total_allocations(), 2u);
    EXPECT_EQ(a.live_nodes(), 1);
    a.free_block(again, 64, 64);
}

TEST(NodeAllocDeferred, UnpublishedBlocksAreReusableAtOnce) {
    auto collector = Collector::create();
    NodeAlloc a;
    a.defer_to(collector);
    void* leaf = a.alloc_block(36, 16);
    // Skips retirement: the block goes straight to the collector's free list, so no advance is
    // needed before reuse.
    a.free_unpublished(leaf, 36, 16);
    EXPECT_EQ(a.live_bytes(), 0);
    EXPECT_EQ(collector->retired_bytes(), 0u);
    EXPECT_EQ(a.alloc_block(36, 16), leaf);
    a.free_unpublished(leaf, 36, 16);

    void* wide = a.alloc_block(4160, 64);  // no class: straight back to the system
    a.free_unpublished(wide, 4160, 64);
    // The collector counts the requested 36 bytes, not the 48 the allocator accounts.
    EXPECT_EQ(collector->free_list_bytes(), 36u);
    EXPECT_EQ(a.live_nodes(), 0);
}

TEST(NodeAllocDeferred, BlocksFromBeforeTheHandOverStayCounted) {
    NodeAlloc a;
    void* odd = a.alloc_block(17, 16);
    void* wide = a.alloc_block(4160, 64);
    // 17 is accounted as 32 and 4160 as itself.
    EXPECT_EQ(a.live_bytes(), 32 + 4160);
    auto collector = Collector::create();
    a.defer_to(collector);
    EXPECT_EQ(a.live_bytes(), 32 + 4160);
    void* node = a.alloc_block(128, 64);
    EXPECT_EQ(a.live_bytes(), 32 + 4160 + 128);
    EXPECT_EQ(a.total_allocations(), 3u);
    a.free_block(odd, 17, 16);
    a.free_block(wide, 4160, 64);
    EXPECT_EQ(a.live_bytes(), 128);
    EXPECT_EQ(a.live_nodes(), 1);
    a.free_block(node, 128, 64);
    EXPECT_EQ(a.live_bytes(), 0);
    // Retired bytes use the requested sizes, so 17 counts as 17 here, not 32.
    EXPECT_EQ(collector->retired_bytes(), 17u + 4160 + 128);
}

TEST(NodeAllocDeferred, RepeatedHandOverAndBindingChangeNothing) {
    auto collector = Collector::create();
    std::atomic<uint64_t> tree_word{0};
    NodeAlloc a;
    EXPECT_EQ(a.covered_root(), 0);
    // A second defer_to to the same collector and a second bind to the same word are both
    // accepted.
    a.defer_to(collector);
    a.defer_to(collector);
    a.bind_tree_word(&tree_word);
    a.bind_tree_word(&tree_word);
    EXPECT_EQ(a.covered_root(), 0);
    a.cover_root();
    EXPECT_EQ(a.covered_root(), 1);
    // tree_version returns the bound word itself, not a copy.
    EXPECT_EQ(&a.tree_version(), &tree_word);
    EXPECT_EQ(collector.use_count(), 2);  // ours and the allocator's record

    // Dropping the allocator releases its handle; the collector lives on
    // as long as someone holds it.
    std::weak_ptr<Collector> weak = collector;
    // drop gives up the allocator's handle and returns it to local mode.
    a.drop();
    EXPECT_EQ(collector.use_count(), 1);
    EXPECT_EQ(a.mode_word(), halvern::alloc::MODE_LOCAL);
    collector.reset();
    EXPECT_TRUE(weak.expired());
}

// The concurrent containers hand a fresh allocator over, then move it into
// their shared block before binding the tree word.
TEST(NodeAllocDeferred, MovedAfterHandOverKeepsRecordAndCollector) {
    auto collector = Collector::create();
    std::atomic<uint64_t> tree_word{0};
    NodeAlloc fresh;
    fresh.defer_to(collector);
    NodeAlloc a(std::move(fresh));
    // The moved-from allocator is back in local mode with no collector.
    EXPECT_EQ(fresh.mode_word(), halvern::alloc::MODE_LOCAL);
    EXPECT_EQ(fresh.collector(), nullptr);
    EXPECT_EQ(a.mode_word(), 0u);
    EXPECT_EQ(a.collector(), collector.get());
    // The move passes the handle on without taking another, so the count stays two.
    EXPECT_EQ(collector.use_count(), 2);
    a.bind_tree_word(&tree_word);
    a.cover_root();
    EXPECT_EQ(a.covered_root(), 1);

    void* node = a.alloc_block(64, 64);
    a.free_block(node, 64, 64);
    EXPECT_EQ(collector->retired_bytes(), 64u);
    EXPECT_EQ(a.live_bytes(), 0);
    EXPECT_EQ(a.total_allocations(), 1u);
    // Dropping the moved-from allocator must leave the collector's count alone.
    fresh.drop();  // the moved-from allocator owns nothing
    EXPECT_EQ(collector.use_count(), 2);
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

struct Refusal {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*misuse)();
    // The start of the message each misuse must stop with, matched literally.
    const char* text;
};

TEST(NodeAllocDeathTest, MisuseStopsWithItsText) {
    // The threadsafe style runs each death statement in a freshly started copy of the test
    // program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Refusal refusals[] = {
        {"defer_to after carving",
         [] {
             NodeAlloc a;
             // The freed block still leaves its carved page in place, so the hand-over is refused.
             a.free_block(a.alloc_block(64, 64), 64, 64);
             a.defer_to(Collector::create());
         },
         "defer_to on an allocator that already slab-carved memory: retired slab-carved blocks would later be "
         "dealloc'ed individually (heap corruption). Rebuild the structure through a pre-deferred allocator "
         "instead."},
        {"defer_to with pooled blocks",
         [] {
             NodeAlloc a;
             // No page is carved, yet the pooled block on a freelist is enough to refuse the
             // hand-over.
             a.free_block(a.alloc_block(2048, 64), 2048, 64);  // pooled, no page
             a.defer_to(Collector::create());
         },
         "defer_to on an allocator with active freelists: per-tree freelist pop is unsynchronized across "
         "concurrent writers"},
        {"defer_to another collector",
         [] {
             NodeAlloc a;
             a.defer_to(Collector::create());
             a.defer_to(Collector::create());
         },
         "NodeAlloc already deferred to a different collector"},
        {"bind another tree word",
         [] {
             static std::atomic<uint64_t> one{0}, two{0};
             NodeAlloc a;
             a.bind_tree_word(&one);
             a.bind_tree_word(&two);
         },
         "NodeAlloc already bound to a different tree word"},
        {"cover_root in local mode",
         [] {
             static std::atomic<uint64_t> word{0};
             NodeAlloc a;
             a.bind_tree_word(&word);
             a.cover_root();
         },
         "cover_root before defer_to"},
        {"cover_root unbound",
         [] {
             NodeAlloc a;
             a.defer_to(Collector::create());
             a.cover_root();
         },
         "cover_root before bind_tree_word"},
        {"tree_version unbound",
         [] {
             NodeAlloc a;
             a.defer_to(Collector::create());
             a.tree_version().fetch_add(1);
         },
         "tree_version on a tree with no tree word bound"},
        {"alignment without a layout",
         [] {
             NodeAlloc a;
             // Only the alignments 16 and 64 are shown being accepted; 32 is refused.
             a.alloc_block(64, 32);
         },
         "valid node layout"},
        {"exact size without a layout",
         [] {
             NodeAlloc a;
             // A size this close to the top of the range has no layout and is refused.
             a.alloc_block(~uint64_t{0} - 7, 16);
         },
         "valid node layout"},
        {"node size without a layout",
         [] {
             NodeAlloc a;
             a.alloc_block(uint64_t{1} << 63, 64);
         },
         "valid node layout"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // exact() turns the message into a pattern, so its parentheses and periods are matched as
        // plain characters.
        EXPECT_DEATH(r.misuse(), exact(r.text));
    }
}

}  // namespace
