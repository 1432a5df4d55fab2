// Optimistic writers under many threads: disjoint inserts, one absent key
// raced by every thread, and a mixed insert/remove/lookup workload with
// readers alongside; counts exact once the writers are done, the trie
// valid. Clean under AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "sync.h"

namespace halvern {
namespace {

using std::uint64_t;
using sync::SyncHalvernMap;
using sync::SyncHalvernSet;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitized builds run slower, so they do a quarter of the iterations; every loop count below is
// multiplied by SCALE.
constexpr int SCALE = 1;
#else
constexpr int SCALE = 4;
#endif
// Also the bound on the thread tag that written_for accepts in a value's top byte, so tags 0 to 7
// fit.
constexpr int THREADS = 8;

// Keys of thread t, distinct across threads: dense runs (bitmap leaves,
// wide branches) and scattered ones (skipped prefixes, linear leaves).
std::vector<uint64_t> thread_keys(int t, int count) {
    // A fixed seed per thread gives each thread the same keys on every run.
    std::mt19937_64 rng(1000 + t);
    std::vector<uint64_t> keys;
    for (int i = 0; i < count; ++i) {
        const uint64_t r = rng();
        // Odd i keeps only bits 4 to 19, so these keys crowd into a narrow range; even i keeps the
        // top byte and bits 16 to 39, so these scatter widely.
        uint64_t k = i % 2 ? (r & 0x00000000000FFFF0ULL) : (r & 0xFF0000FFFFFF0000ULL);
        // The low three bits are replaced by t, which is below 8, so two threads never produce the
        // same key; for example t = 5 turns 0x...F0 into 0x...F5. A thread may still repeat its
        // own key.
        keys.push_back((k & ~uint64_t{7}) | static_cast<uint64_t>(t));
    }
    return keys;
}

uint64_t mask56(uint64_t x) { return x & 0x00FFFFFFFFFFFFFFULL; }
uint64_t hash(uint64_t key) { return key * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL; }
// A value thread t writes under key: the key's hash below, the thread on top.
uint64_t tagged(uint64_t key, int t) { return mask56(hash(key)) | (static_cast<uint64_t>(t) << 56); }
// Accepts any thread's value: the low 56 bits must equal the key's hash, and the top byte must be
// a thread index; tagged(k, 3) passes, while a value stored under a different key fails.
bool written_for(uint64_t key, uint64_t v) { return mask56(v) == mask56(hash(key)) && (v >> 56) < THREADS; }

template <class F>
void run_threads(int n, F&& body) {
    // The threads capture body by reference, which holds only because every thread is joined
    // before run_threads returns.
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) threads.emplace_back([&body, t] { body(t); });
    for (auto& th : threads) th.join();
}

TEST(SyncOlcMt, DisjointInsertsAllPresentWithExactLength) {
    SyncHalvernMap m;
    SyncHalvernSet s;
    std::set<uint64_t> all;
    // These keys end in 7, like thread 7's keys, so they may coincide with them; all is a set so
    // that each key is counted once.
    for (uint64_t k = 0; k < 40; ++k) {  // start from a tree
        m.insert(k << 58 | 7, tagged(k << 58 | 7, 0));
        s.insert(k << 58 | 7);
        all.insert(k << 58 | 7);
    }
    const int per = 4000 * SCALE;
    std::vector<std::vector<uint64_t>> keys(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        keys[t] = thread_keys(t, per);
        all.insert(keys[t].begin(), keys[t].end());
    }
    run_threads(THREADS, [&](int t) {
        for (uint64_t k : keys[t]) {
            m.insert(k, tagged(k, t));
            s.insert(k);
        }
    });
    // The expected length is the number of distinct keys rather than THREADS * per, because the
    // masks in thread_keys let a thread draw a key twice.
    EXPECT_EQ(m.len(), all.size());
    EXPECT_EQ(s.len(), all.size());
    // The reader is registered only after every writer has joined, so these lookups see the final
    // tree.
    occ::Reader reader = m.shared().register_reader();
    sync::SetReader set_reader(s);
    for (int t = 0; t < THREADS; ++t) {
        for (uint64_t k : keys[t]) {
            const std::optional<uint64_t> v = sync::map_get_with(m.shared(), reader, k);
            ASSERT_TRUE(v.has_value()) << k;
            ASSERT_TRUE(written_for(k, *v));
            ASSERT_TRUE(set_reader.contains(k));
        }
    }
    EXPECT_EQ(m.shared().exclusive_query([](map::HalvernMap& t) { return t.validate_defensive(); }), std::nullopt);
    EXPECT_EQ(s.shared().exclusive_query([](set::HalvernSet& t) { return t.validate_defensive(); }), std::nullopt);
    EXPECT_EQ(m.len(), all.size());
}

TEST(SyncOlcMt, SameAbsentKeyInsertedExactlyOnce) {
    SyncHalvernMap m;
    SyncHalvernSet s;
    for (uint64_t k = 0; k < 64; ++k) {
        // These keys sit below bit 40, so none of them equals a round key, whose bit 62 is set.
        m.insert(k * 0x0101010101ULL, 1);
        s.insert(k * 0x0101010101ULL);
    }
    const int rounds = 25 * SCALE;
    // The counter is never reset: round r waits until THREADS * (r + 1) arrivals have been
    // counted, so a fast thread cannot start round r + 1 early.
    std::atomic<int> arrived{0};
    // The counters are sized once up front, since std::atomic cannot be moved when a vector grows.
    std::vector<std::atomic<int>> fresh_map(rounds);
    std::vector<std::atomic<int>> fresh_set(rounds);
    run_threads(THREADS, [&](int t) {
        for (int r = 0; r < rounds; ++r) {
            // All threads start each round together.
            arrived.fetch_add(1);
            while (arrived.load() < THREADS * (r + 1)) sync::cpu_pause();
            // Each round has its own absent key; for example, r = 2 gives 0x4000000000020002.
            const uint64_t key = 0x4000000000000000ULL + static_cast<uint64_t>(r) * 0x10001;
            // Exactly one racing thread should find the key absent; every other thread gets back
            // the value the winner stored.
            const std::optional<uint64_t> was = m.insert(key, tagged(key, t));
            if (!was) {
                fresh_map[r].fetch_add(1);
            } else {
                EXPECT_TRUE(written_for(key, *was));
            }
            // The set's insert reports true only to the thread that actually added the key.
            if (s.insert(key)) fresh_set[r].fetch_add(1);
        }
    });
    for (int r = 0; r < rounds; ++r) {
        EXPECT_EQ(fresh_map[r].load(), 1) << r;
        EXPECT_EQ(fresh_set[r].load(), 1) << r;
    }
    EXPECT_EQ(m.len(), 64u + rounds);
    EXPECT_EQ(s.len(), 64u + rounds);
    EXPECT_EQ(m.shared().exclusive_query([](map::HalvernMap& t) { return t.validate_defensive(); }), std::nullopt);
}

// Writers insert and remove over one shared key range while readers look
// keys up; every value read was written for its key by some thread, and
// once all are done the counts match the keys present.
TEST(SyncOlcMt, MixedWorkloadKeepsValuesAndCountsExact) {
    // The pass with start_small set begins from empty maps, so the writers also grow the tree from
    // nothing.
    for (const bool start_small : {false, true}) {
        SyncHalvernMap m;
        SyncHalvernSet s;
        std::vector<uint64_t> pool;
        std::mt19937_64 prng(3);
        for (int i = 0; i < 3000; ++i) {
            const uint64_t r = prng();
            // Thirds of the pool: keys below 2^16, keys spread over masked bytes, and fully random
            // keys. Duplicates are possible, so the counts below go through a std::set.
            pool.push_back(i % 3 == 0 ? (r & 0xFFFF) : i % 3 == 1 ? (r & 0x00FF00FF00FFFF00ULL) : r);
        }
        if (!start_small) {
            for (uint64_t k : pool) {
                m.insert(k, tagged(k, 0));
                s.insert(k);
            }
        }
        std::atomic<bool> stop{false};
        // A single reader thread keeps one map registration for its whole run, but takes a new
        // SetReader on each iteration.
        std::thread reader([&] {
            occ::Reader r = m.shared().register_reader();
            std::mt19937_64 rng(99);
            while (!stop.load()) {
                const uint64_t k = pool[rng() % pool.size()];
                const std::optional<uint64_t> v = sync::map_get_with(m.shared(), r, k);
                ASSERT_TRUE(!v || written_for(k, *v));
                const std::optional<sync::Entry> e = sync::map_next_with(m.shared(), r, k);
                // The next entry at k may be k itself, which is why the check uses >= rather than
                // >.
                ASSERT_TRUE(!e || (e->key >= k && written_for(e->key, e->value)));
                sync::SetReader sr(s);
                (void)sr.contains(k);
            }
        });
        // Two threads fewer than THREADS leaves room for the reader thread.
        run_threads(THREADS - 2, [&](int t) {
            std::mt19937_64 rng(t);
            for (int i = 0; i < 6000 * SCALE; ++i) {
                const uint64_t k = pool[rng() % pool.size()];
                // Values 0 and 1 insert while 2 and 3 remove, so inserts and removes are equally
                // likely.
                switch (rng() % 4) {
                    case 0:
                    case 1: {
                        const std::optional<uint64_t> was = m.insert(k, tagged(k, t));
                        ASSERT_TRUE(!was || written_for(k, *was));
                        s.insert(k);
                        break;
                    }
                    default: {
                        const std::optional<uint64_t> was = m.remove(k);
                        ASSERT_TRUE(!was || written_for(k, *was));
                        s.remove(k);
                        break;
                    }
                }
            }
        });
        // The reader runs until every writer has joined, so it reads throughout the whole churn.
        stop.store(true);
        reader.join();
        // Presence is counted under an exclusive section, one count per distinct pool key, and
        // len() must match that count.
        const uint64_t present = m.shared().exclusive_read([&](map::HalvernMap& t) {
            uint64_t n = 0;
            for (uint64_t k : std::set<uint64_t>(pool.begin(), pool.end())) n += t.get(k).has_value();
            return n;
        });
        const uint64_t present_set = s.shared().exclusive_read([&](set::HalvernSet& t) {
            uint64_t n = 0;
            for (uint64_t k : std::set<uint64_t>(pool.begin(), pool.end())) n += t.contains(k);
            return n;
        });
        EXPECT_EQ(m.len(), present);
        EXPECT_EQ(s.len(), present_set);
        EXPECT_EQ(m.shared().exclusive_query([](map::HalvernMap& t) { return t.validate_defensive(); }), std::nullopt);
        EXPECT_EQ(s.shared().exclusive_query([](set::HalvernSet& t) { return t.validate_defensive(); }), std::nullopt);
        EXPECT_EQ(m.shared().exclusive_query([](map::HalvernMap& t) { return t.len(); }), present);
    }
}

// Every thread works on the same 512 keys: two leaves' worth, so that
// attempts meet on one bitmap leaf, its value subarrays and its parent's
// version word, and the leaves pass through their forms.
TEST(SyncOlcMt, ContentionOnOneLeaf) {
    SyncHalvernMap m;
    SyncHalvernSet s;
    // Clearing the low 9 bits makes base 0x1234567890ABCC00, so all 512 keys from base to base +
    // 511 share every higher bit.
    const uint64_t base = 0x1234567890ABCD00ULL & ~uint64_t{0x1FF};
    // These 40 keys lie outside the contended range and are never removed, so the root stays a
    // tree.
    for (uint64_t k = 0; k < 40; ++k) {
        m.insert(k << 58 | 1, tagged(k << 58 | 1, 0));
        s.insert(k << 58 | 1);
    }
    run_threads(THREADS, [&](int t) {
        std::mt19937_64 rng(t + 50);
        for (int i = 0; i < 5000 * SCALE; ++i) {
            // A uniform key in [base, base + 512); each step inserts or removes with equal chance.
            const uint64_t k = base + rng() % 512;
            if (rng() % 2) {
                const std::optional<uint64_t> was = m.insert(k, tagged(k, t));
                ASSERT_TRUE(!was || written_for(k, *was));
                s.insert(k);
            } else {
                const std::optional<uint64_t> was = m.remove(k);
                ASSERT_TRUE(!was || written_for(k, *was));
                s.remove(k);
            }
        }
    });
    const uint64_t present = m.shared().exclusive_read([&](map::HalvernMap& t) {
        // The count starts at 40 for the untouched keys outside the range.
        uint64_t n = 40;
        for (uint64_t k = base; k < base + 512; ++k) n += t.get(k).has_value();
        return n;
    });
    EXPECT_EQ(m.len(), present);
    EXPECT_EQ(m.shared().exclusive_query([](map::HalvernMap& t) { return t.validate_defensive(); }), std::nullopt);
    EXPECT_EQ(s.shared().exclusive_query([](set::HalvernSet& t) { return t.validate_defensive(); }), std::nullopt);
}

}  // namespace
}  // namespace halvern
