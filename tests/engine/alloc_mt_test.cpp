// Deferred node allocator under threads: a racing hand-over installs one
// record, and the sharded counters stay exact when blocks are allocated on
// one thread and given back on another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "alloc.h"
#include "occ.h"

namespace {

using halvern::alloc::NodeAlloc;
using halvern::occ::Collector;
using std::uint64_t;

TEST(NodeAllocThreads, RacingHandOverInstallsOnce) {
    for (int round = 0; round < 20; ++round) {
        auto collector = Collector::create();
        NodeAlloc alloc;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < 6) std::this_thread::yield();
                alloc.defer_to(collector);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(alloc.mode_word(), 0u);
        EXPECT_EQ(alloc.collector(), collector.get());
        EXPECT_EQ(collector.use_count(), 2);  // ours and the single record's
    }
}

TEST(NodeAllocThreads, CountersStayExactAcrossThreads) {
    auto collector = Collector::create();
    NodeAlloc alloc;
    alloc.defer_to(collector);

    // Allocated on one thread, two of three freed on another: one shard
    // positive, the other negative, the sum exact.
    std::vector<void*> blocks;
    std::thread([&] {
        for (int i = 0; i < 3; ++i) blocks.push_back(alloc.alloc_block(40, 16));
    }).join();
    std::thread([&] {
        alloc.free_block(blocks[0], 40, 16);
        alloc.free_block(blocks[1], 40, 16);
    }).join();
    EXPECT_EQ(alloc.live_bytes(), 48);
    EXPECT_EQ(alloc.live_nodes(), 1);
    EXPECT_EQ(alloc.total_allocations(), 3u);
    alloc.free_block(blocks[2], 40, 16);
    EXPECT_EQ(alloc.live_bytes(), 0);

    // Producers allocate, consumers free whatever they find, a monitor
    // reads the totals meanwhile.
    struct Item {
        void* block;
        uint64_t size, align;
    };
    const Item kinds[] = {{nullptr, 64, 64}, {nullptr, 128, 64}, {nullptr, 18, 16},
                          {nullptr, 17, 16}, {nullptr, 4160, 64}, {nullptr, 300, 16}};
    constexpr int PRODUCERS = 3;
    constexpr int CONSUMERS = 3;
    constexpr int EACH = 8000;
    std::mutex queue_mutex;
    std::deque<Item> queue;
    std::atomic<int> producing{PRODUCERS};
    std::atomic<bool> stop_monitor{false};
    std::atomic<uint64_t> monitor_errors{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p) {
        threads.emplace_back([&, p] {
            std::mt19937 rng(static_cast<unsigned>(p + 7));
            for (int i = 0; i < EACH; ++i) {
                Item item = kinds[rng() % std::size(kinds)];
                item.block = alloc.alloc_block(item.size, item.align);
                std::lock_guard<std::mutex> lock(queue_mutex);
                queue.push_back(item);
            }
            producing.fetch_sub(1);
        });
    }
    for (int c = 0; c < CONSUMERS; ++c) {
        threads.emplace_back([&] {
            int freed = 0;
            for (;;) {
                Item item{};
                {
                    std::lock_guard<std::mutex> lock(queue_mutex);
                    if (!queue.empty()) {
                        item = queue.front();
                        queue.pop_front();
                    }
                }
                if (item.block == nullptr) {
                    if (producing.load() == 0) {
                        std::lock_guard<std::mutex> lock(queue_mutex);
                        if (queue.empty()) break;
                    }
                    std::this_thread::yield();
                    continue;
                }
                alloc.free_block(item.block, item.size, item.align);
                if (++freed % 64 == 0) collector->try_advance();
            }
        });
    }
    std::thread monitor([&] {
        uint64_t last_allocs = 0;
        while (!stop_monitor.load()) {
            const uint64_t allocs = alloc.total_allocations();
            if (allocs < last_allocs) monitor_errors.fetch_add(1);
            last_allocs = allocs;
            (void)alloc.live_bytes();
            (void)alloc.bytes_held();
        }
    });
    for (auto& t : threads) t.join();
    stop_monitor.store(true);
    monitor.join();

    EXPECT_EQ(monitor_errors.load(), 0u);
    EXPECT_EQ(alloc.live_bytes(), 0);
    EXPECT_EQ(alloc.live_nodes(), 0);
    EXPECT_EQ(alloc.bytes_held(), 0u);
    EXPECT_EQ(alloc.total_allocations(), 3u + PRODUCERS * EACH);
    EXPECT_EQ(alloc.release_free(), 0u);
}

// Threads whose slots lie 16 apart share a collector stripe: they pop from
// and push to the same pools. A block must never be handed to two of them
// at once (each thread stamps its blocks and checks the stamps before giving
// them back).
TEST(NodeAllocThreads, ThreadsSharingAStripeNeverShareABlock) {
    struct Kind {
        uint64_t size, align;
    };
    const Kind kinds[] = {{64, 64}, {128, 64}, {48, 16}, {8, 16}};
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 4000;
    auto collector = Collector::create();
    NodeAlloc alloc;
    alloc.defer_to(collector);
    std::atomic<uint64_t> bad{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Slot set by hand (stripe 7 for all), the stripe bound raised
            // as a claim would raise it.
            halvern::occ::SLOT = 7 + 16 * static_cast<uint64_t>(t);
            uint64_t bound = halvern::occ::STRIPE_BOUND.load();
            while (bound < 8 && !halvern::occ::STRIPE_BOUND.compare_exchange_weak(bound, 8)) {
            }
            std::mt19937 rng(static_cast<unsigned>(t + 99));
            struct Held {
                unsigned char* block;
                Kind kind;
                unsigned char stamp;
            };
            std::vector<Held> held;
            for (int i = 0; i < ROUNDS; ++i) {
                if (held.size() < 8 && (held.empty() || rng() % 2 == 0)) {
                    const Kind k = kinds[rng() % std::size(kinds)];
                    auto* p = static_cast<unsigned char*>(alloc.alloc_block(k.size, k.align));
                    for (uint64_t b = 0; b < k.size; ++b) {
                        if (p[b] != 0) bad.fetch_add(1);
                    }
                    const auto stamp = static_cast<unsigned char>(1 + (t * 61 + i) % 255);
                    std::memset(p, stamp, k.size);
                    held.push_back({p, k, stamp});
                    continue;
                }
                const size_t at = rng() % held.size();
                const Held h = held[at];
                held[at] = held.back();
                held.pop_back();
                for (uint64_t b = 0; b < h.kind.size; ++b) {
                    if (h.block[b] != h.stamp) bad.fetch_add(1);
                }
                // Mostly straight back to the shared pools; now and then
                // through retirement and an epoch advance.
                if (i % 8 == 0) {
                    alloc.free_block(h.block, h.kind.size, h.kind.align);
                    collector->try_advance();
                } else {
                    alloc.free_unpublished(h.block, h.kind.size, h.kind.align);
                }
            }
            for (const Held& h : held) alloc.free_unpublished(h.block, h.kind.size, h.kind.align);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(alloc.live_bytes(), 0);
    EXPECT_EQ(alloc.live_nodes(), 0);
    // A retirement that read the epoch just before two advances lands in a
    // bin the next advance of its row reclaims: three advances visit all rows.
    for (int i = 0; i < 3; ++i) collector->try_advance();
    EXPECT_EQ(collector->retired_bytes(), 0u);
    EXPECT_GT(collector->free_list_bytes(), 0u);
}

}  // namespace
