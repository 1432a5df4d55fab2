// Epoch collector under threads: global writer slots, the guarantee that a
// retired block outlives every reader pinned before its retirement, and
// readers that outlive their container in a thread's cache.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "alloc.h"
#include "occ.h"

namespace {

using halvern::alloc::NodeAlloc;
using halvern::occ::Collector;
using halvern::occ::Reader;
using std::uint64_t;

// Spins with yields until the flag is set. The acquire load pairs with the release stores, so
// writes made before setting the flag are visible afterwards.
void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load(std::memory_order_acquire)) std::this_thread::yield();
}

// ---------------------------------------------------------------------------
// Global writer slots
// ---------------------------------------------------------------------------

TEST(WriterSlots, LowestFreeBitFirstThenOverflowThenReuseAfterExit) {
    using halvern::occ::ALLOC_SLOTS_MASK;
    using halvern::occ::OVERFLOW_COUNTER;
    // Bits held by threads still alive in this process (the test runner's
    // own thread, if an earlier test made it claim one).
    const uint64_t held_before = ALLOC_SLOTS_MASK.load();
    // The number of bits that fresh threads can still claim in this process.
    const int free_bits = 64 - std::popcount(held_before);

    // Each claimant thread claims a slot, records it, then stays alive until told to leave, so it
    // keeps its bit held.
    struct Claimant {
        std::thread thread;
        uint64_t slot = ~uint64_t{0};
        uint64_t seen_in_tls = ~uint64_t{0};
        std::atomic<bool> claimed{false};
        std::atomic<bool> leave{false};
    };
    // Two claimants beyond the free bits: one for the overflow case and one that takes the bit
    // freed by an exiting thread.
    std::vector<Claimant> claimants(static_cast<size_t>(free_bits) + 2);
    // start waits for the claim before returning, so claims happen one at a time and in a fixed
    // order.
    const auto start = [&](Claimant& c) {
        c.thread = std::thread([&c] {
            c.slot = halvern::occ::claim_writer_slot();
            // Records SLOT as read on the claiming thread; it must match the returned slot.
            c.seen_in_tls = halvern::occ::SLOT;
            c.claimed.store(true, std::memory_order_release);
            wait_for(c.leave);
        });
        wait_for(c.claimed);
    };

    // One at a time, each claimant takes the lowest bit still clear.
    uint64_t expected_mask = held_before;
    for (int i = 0; i < free_bits; ++i) {
        Claimant& c = claimants[static_cast<size_t>(i)];
        start(c);
        // countr_one gives the index of the lowest clear bit. For example, a mask ending in 0111
        // yields 3.
        const auto lowest = static_cast<uint64_t>(std::countr_one(expected_mask));
        EXPECT_EQ(c.slot, lowest);
        EXPECT_EQ(c.seen_in_tls, lowest);
        expected_mask |= uint64_t{1} << lowest;
        EXPECT_EQ(ALLOC_SLOTS_MASK.load(), expected_mask);
    }
    EXPECT_EQ(ALLOC_SLOTS_MASK.load(), ~uint64_t{0});
    EXPECT_EQ(halvern::occ::STRIPE_BOUND.load(), 16u);

    // All 64 held: the next thread shares a slot through the counter.
    Claimant& overflow = claimants[static_cast<size_t>(free_bits)];
    // With no bit free, the thread gets the counter value modulo 64, the counter advances by one,
    // and the mask stays full.
    const uint64_t counter = OVERFLOW_COUNTER.load();
    start(overflow);
    EXPECT_EQ(overflow.slot, counter % 64);
    EXPECT_EQ(OVERFLOW_COUNTER.load(), counter + 1);
    EXPECT_EQ(ALLOC_SLOTS_MASK.load(), ~uint64_t{0});

    // A thread that exits gives its bit back; the shared slot gives none.
    Claimant& leaver = claimants[static_cast<size_t>(free_bits / 2)];
    leaver.leave.store(true, std::memory_order_release);
    // Joining ensures the thread's exit handling has run before the mask is read.
    leaver.thread.join();
    overflow.leave.store(true, std::memory_order_release);
    overflow.thread.join();
    // Only the leaver's bit is cleared; the overflow thread's exit releases nothing.
    EXPECT_EQ(ALLOC_SLOTS_MASK.load(), ~(uint64_t{1} << leaver.slot));
    Claimant& successor = claimants[static_cast<size_t>(free_bits) + 1];
    start(successor);
    // The successor claims the lowest clear bit, which is the one just freed.
    EXPECT_EQ(successor.slot, leaver.slot);

    // Releases the remaining claimants; after they exit, the mask returns to its starting value.
    for (Claimant& c : claimants) {
        if (!c.thread.joinable()) continue;
        c.leave.store(true, std::memory_order_release);
        c.thread.join();
    }
    EXPECT_EQ(ALLOC_SLOTS_MASK.load(), held_before);
}

// ---------------------------------------------------------------------------
// A pinned reader keeps what it may see
// ---------------------------------------------------------------------------

struct Block {
    // Word 0 holds the stamp, word 1 the byte size, and the rest a pattern derived from the stamp.
    uint64_t stamp;
    uint64_t bytes;  // size the block was allocated with
    uint64_t body[1];
};

// Fills a zeroed block so every word can be checked against the stamp.
Block* stamp_block(void* raw, uint64_t bytes, uint64_t stamp) {
    auto* words = static_cast<uint64_t*>(raw);
    // For example, a 128-byte block has 16 words, and words 2..15 hold stamp ^ 2 through stamp ^
    // 15.
    const uint64_t n = bytes / 8;
    words[0] = stamp;
    words[1] = bytes;
    for (uint64_t i = 2; i < n; ++i) words[i] = stamp ^ i;
    return static_cast<Block*>(raw);
}

bool block_intact(const Block* block, uint64_t stamp) {
    const auto* words = reinterpret_cast<const uint64_t*>(block);
    // A zero stamp is rejected, so a zeroed block never passes.
    if (words[0] != stamp || stamp == 0) return false;
    const uint64_t n = words[1] / 8;
    // A size that is no longer plausible fails before the loop reads past the block. 520 words is
    // 4160 bytes, the largest kind used below.
    if (n < 2 || n > 520) return false;
    for (uint64_t i = 2; i < n; ++i) {
        if (words[i] != (stamp ^ i)) return false;
    }
    return true;
}

TEST(CollectorThreads, RetiredBlockIsNotReusedWhileAnEarlierReaderStaysPinned) {
    auto collector = Collector::create();
    NodeAlloc alloc;
    // After this call, free_block retires blocks through the collector rather than freeing them at
    // once, as the retired-byte counts below show.
    alloc.defer_to(collector);

    std::atomic<Block*> published{stamp_block(alloc.alloc_block(128, 64), 128, 0xABCDEF)};
    std::atomic<bool> pinned{false}, check{false}, done{false};
    std::atomic<uint64_t> pinned_epoch{0};
    bool intact_while_pinned = false;

    std::thread reader([&] {
        Reader r = Collector::register_reader(collector);
        // The reader pins before loading the pointer, so the old block is reachable from inside
        // its pinned epoch.
        pinned_epoch.store(r.pin());
        const Block* seen = published.load(std::memory_order_acquire);
        pinned.store(true, std::memory_order_release);
        wait_for(check);
        intact_while_pinned = block_intact(seen, 0xABCDEF);
        r.unpin();
        done.store(true, std::memory_order_release);
    });
    wait_for(pinned);

    // Unlink, then retire.
    Block* old = published.exchange(stamp_block(alloc.alloc_block(128, 64), 128, 0x123456),
                                    std::memory_order_acq_rel);
    alloc.free_block(old, 128, 64);
    // While the reader stays pinned, repeated advances can move at most one epoch past its pin.
    // The block stays retired, not on the free list, and a new allocation of the same size does
    // not receive it.
    for (int i = 0; i < 20; ++i) collector->try_advance();
    EXPECT_LE(collector->epoch(), pinned_epoch.load() + 1);
    EXPECT_EQ(collector->retired_bytes(), 128u);
    EXPECT_EQ(collector->free_list_bytes(), 0u);
    void* other = alloc.alloc_block(128, 64);
    EXPECT_NE(other, static_cast<void*>(old));

    check.store(true, std::memory_order_release);
    wait_for(done);
    reader.join();
    EXPECT_TRUE(intact_while_pinned);

    // After the unpin, two advances release the block, and the next allocation of its size is
    // expected to return it.
    collector->try_advance();
    collector->try_advance();
    EXPECT_EQ(collector->retired_bytes(), 0u);
    void* reused = alloc.alloc_block(128, 64);
    EXPECT_EQ(reused, static_cast<void*>(old));

    alloc.free_block(reused, 128, 64);
    alloc.free_block(other, 128, 64);
    // Frees the replacement block that stayed published.
    alloc.free_block(published.load(), 128, 64);
    EXPECT_EQ(alloc.live_bytes(), 0);
}

TEST(CollectorThreads, ReadersNeverSeeARecycledBlock) {
    struct Kind {
        uint64_t size, align;
    };
    // Sizes and alignments vary, so recycled memory can come back as a block of a different kind.
    // 4160 bytes matches block_intact's limit.
    const Kind kinds[] = {{64, 64}, {128, 64}, {48, 16}, {300, 16}, {4160, 64}, {24, 16}};
    constexpr int SLOTS = 32;
    constexpr int WRITERS = 3;
    constexpr int READERS = 3;
    constexpr int WRITES_EACH = 30000;

    auto collector = Collector::create();
    NodeAlloc alloc;
    alloc.defer_to(collector);
    std::atomic<Block*> slots[SLOTS];
    std::atomic<uint64_t> next_stamp{1};
    for (auto& s : slots) {
        s.store(stamp_block(alloc.alloc_block(64, 64), 64, next_stamp++), std::memory_order_release);
    }
    std::atomic<int> writers_left{WRITERS};
    // Writers start once every reader is registered, so that reads overlap
    // the writes even where threads share a core or two.
    std::atomic<int> readers_ready{0};
    std::atomic<uint64_t> bad_reads{0}, reads{0};

    // Recovers the alignment from the size stored in the block, since free_block needs both.
    const auto free_published = [&](Block* b) {
        const uint64_t bytes = b->bytes;
        for (const Kind& k : kinds) {
            if (k.size == bytes) {
                alloc.free_block(b, k.size, k.align);
                return;
            }
        }
        ADD_FAILURE() << "unknown block size " << bytes;
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 rng(static_cast<unsigned>(1000 + w));
            while (readers_ready.load() < READERS) std::this_thread::yield();
            for (int i = 0; i < WRITES_EACH; ++i) {
                const Kind k = kinds[rng() % std::size(kinds)];
                Block* fresh = stamp_block(alloc.alloc_block(k.size, k.align), k.size, next_stamp++);
                // Replaces a random slot's block, then retires the old one. A reader pinned
                // earlier may still hold it.
                Block* old = slots[rng() % SLOTS].exchange(fresh, std::memory_order_acq_rel);
                free_published(old);  // retired after the unlink above
                // Advances the epoch every 32 writes so that retired blocks are released and
                // reused during the run.
                if (i % 32 == 31) collector->try_advance();
            }
            writers_left.fetch_sub(1);
        });
    }
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 rng(static_cast<unsigned>(2000 + r));
            Reader reader = Collector::register_reader(collector);
            readers_ready.fetch_add(1);
            // Each reader reads at least once, then keeps reading while any writer is running.
            for (uint64_t n = 1; n == 1 || writers_left.load() > 0; ++n) {
                // Registrations come and go while advancers scan them.
                if (n % 128 == 0) reader = Collector::register_reader(collector);
                reader.pin();
                const Block* b = slots[rng() % SLOTS].load(std::memory_order_acquire);
                const uint64_t stamp = b->stamp;
                bool ok = block_intact(b, stamp);
                std::this_thread::yield();  // give writers time to retire it
                // The block is checked before and after a yield. Had it been recycled and stamped
                // again, its words would no longer match the stamp read first.
                ok = ok && block_intact(b, stamp);
                reader.unpin();
                if (!ok) bad_reads.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad_reads.load(), 0u);
    EXPECT_GT(reads.load(), 0u);

    for (auto& s : slots) free_published(s.load());
    EXPECT_EQ(alloc.live_bytes(), 0);
    EXPECT_EQ(alloc.live_nodes(), 0);
    // The 32 initial blocks plus 3 * 30000 writes make 90032 allocations.
    EXPECT_EQ(alloc.total_allocations(), static_cast<uint64_t>(SLOTS + WRITERS * WRITES_EACH));
    EXPECT_GT(collector->epoch(), 2u);
    // Once marked dead, draining must empty both the retired bytes and the free list.
    collector->mark_dead();
    collector->drain();
    EXPECT_EQ(collector->retired_bytes(), 0u);
    EXPECT_EQ(collector->free_list_bytes(), 0u);
}

// ---------------------------------------------------------------------------
// A thread's cached reader outlives the container
// ---------------------------------------------------------------------------

thread_local std::vector<halvern::occ::ReaderEntry> cached_readers;

TEST(CollectorThreads, CachedReaderKeepsTheCollectorUntilThreadExit) {
    auto collector = Collector::create();
    std::weak_ptr<Collector> weak = collector;
    NodeAlloc alloc;
    alloc.defer_to(collector);
    std::atomic<bool> registered{false}, leave{false};

    std::thread worker([&] {
        // The thread caches a reader, stored with the collector's raw pointer, in its thread-local
        // vector, which is destroyed when the thread exits.
        cached_readers.push_back({collector.get(), Collector::register_reader(collector)});
        void* node = alloc.alloc_block(64, 64);
        // Leaves retired memory that the teardown below must drain.
        alloc.free_block(node, 64, 64);  // retired into this thread's stripe
        registered.store(true, std::memory_order_release);
        wait_for(leave);
        // Thread exit destroys the cache, which drops the reader.
    });
    wait_for(registered);

    // The owning container's teardown: dead, allocator dropped, drained.
    collector->mark_dead();
    alloc.drop();
    collector->drain();
    EXPECT_EQ(collector->retired_bytes(), 0u);
    collector.reset();
    // The cached reader still keeps the collector alive after the owner's pointer is gone.
    EXPECT_FALSE(weak.expired());

    leave.store(true, std::memory_order_release);
    worker.join();
    // Once the thread exits and its cache is destroyed, the last reference is gone and the
    // collector is freed.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
