// What the Python classes of the concurrent containers do, from many
// threads, without the interpreter: point reads through the per-thread
// reader cache, point writes, and the exclusive queries and snapshots. The
// same scenarios as the Python stress tests, so that they also run under
// ThreadSanitizer (and AddressSanitizer with leak detection): disjoint
// inserts, a key won exactly once, mixed churn checked against the threads'
// final states, snapshots during writes, the reader cache's registrations
// and purges, handles used and dropped on other threads, and threads that
// exit after reading many maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "sync.h"
#include "sync_readers.h"

namespace halvern {
namespace {

using std::uint64_t;
using sync::MapHandle;
using sync::SyncHalvernMap;
using sync::SyncHalvernSet;
using Entry = sync::Entry;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Loop sizes shrink to a quarter under either sanitizer. For example, `per` is 250 keys per thread
// there and 1000 in a plain build.
constexpr int SCALE = 1;
#else
constexpr int SCALE = 4;
#endif

// Used as the upper end of `count_range`, so that the count covers every key the container holds.
constexpr uint64_t ALL = ~uint64_t{0};

// Multiplying by an odd constant modulo 2^64 is invertible, so distinct indices always give
// distinct keys. Consecutive indices land far apart in the key space.
uint64_t spread(uint64_t i) { return i * 0x9E3779B97F4A7C15ULL; }

// A point read as the Python layer makes it: through the calling thread's
// cached reader of the map.
std::optional<uint64_t> cached_get(const MapHandle& map, uint64_t key) {
    // The first call from a thread on a given map registers a reader with that map's collector.
    // Later calls from the same thread reuse that reader, which the reader-cache tests below
    // count.
    return sync::with_map_reader(map, [key](sync::MapShared& s, occ::Reader& r) { return sync::map_get_with(s, r, key); });
}

// This is the number of readers registered with the map's collector, from any thread.
std::size_t readers_of(const MapHandle& map) { return map->shared().collector()->registered_readers(); }

template <class Body>
void run_threads(int n, Body&& body) {
    // Every thread waits here before running `body`, so all `n` bodies start together and overlap
    // as much as possible.
    std::barrier start(n);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        // `t` is captured by value because the loop variable changes. The function joins all
        // threads before returning.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t);
        });
    }
    for (auto& th : threads) th.join();
}

bool strictly_ascending(const std::vector<uint64_t>& keys) {
    // `adjacent_find` looks for the first pair with a >= b. Finding none means the keys increase
    // strictly, which also rules out duplicates. Empty and one-element vectors pass.
    return std::adjacent_find(keys.begin(), keys.end(), [](uint64_t a, uint64_t b) { return a >= b; }) == keys.end();
}

std::vector<uint64_t> keys_of(const std::vector<Entry>& entries) {
    std::vector<uint64_t> out;
    for (const Entry& e : entries) out.push_back(e.key);
    return out;
}

// Thread t owns indices t*per up to t*per+per-1, so no two threads touch the same key. Every
// insert therefore finds the key absent. An `ASSERT` failing inside the lambda ends only that
// thread's body.
TEST(SyncPythonScenariosMt, DisjointInsertsAllPresent) {
    for (int threads : {8, 16}) {
        MapHandle m = sync::make_map_handle();
        SyncHalvernSet s;
        const uint64_t per = 250 * SCALE;
        run_threads(threads, [&](int t) {
            for (uint64_t j = 0; j < per; ++j) {
                const uint64_t i = static_cast<uint64_t>(t) * per + j;
                ASSERT_FALSE(m->insert(spread(i), i).has_value());
                ASSERT_TRUE(s.insert(spread(i)));
                // The read through the thread's cached reader must see the thread's own write at
                // once.
                ASSERT_EQ(cached_get(m, spread(i)), i);
            }
        });
        // For example, 16 threads in a plain build give 16 * 1000 = 16000 keys.
        const uint64_t total = static_cast<uint64_t>(threads) * per;
        EXPECT_EQ(m->len(), total);
        EXPECT_EQ(s.len(), total);
        std::vector<uint64_t> expected;
        for (uint64_t i = 0; i < total; ++i) expected.push_back(spread(i));
        // The containers report keys in ascending order, so the expected list is sorted to compare
        // equal.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sync::keys(*m), expected);
        EXPECT_EQ(sync::keys(s), expected);
        EXPECT_EQ(sync::count_range(*m, 0, ALL), total);
        EXPECT_EQ(sync::count_range(s, 0, ALL), total);
    }
}

TEST(SyncPythonScenariosMt, OneAbsentKeyIsWonOnce) {
    constexpr int threads = 12;
    const int rounds = 10 * SCALE;
    MapHandle m = sync::make_map_handle();
    SyncHalvernSet s;
    // The preloaded keys are multiples of 2^40. Each round key is below 2^40 and nonzero, so every
    // round key is absent until its round.
    for (uint64_t k = 0; k < 40; ++k) {
        m->insert(k << 40, 0);
        s.insert(k << 40);
    }
    // Each counter starts at zero. One counter per round records how many threads saw their insert
    // succeed.
    std::vector<std::atomic<int>> map_wins(static_cast<std::size_t>(rounds));
    std::vector<std::atomic<int>> set_wins(static_cast<std::size_t>(rounds));
    std::barrier step(threads);
    run_threads(threads, [&](int t) {
        for (int r = 0; r < rounds; ++r) {
            // r*7919+1 stays below 2^20 for every r used here, so round keys are distinct across
            // rounds.
            const uint64_t key = (static_cast<uint64_t>(r) * 7919 + 1) << 20;
            // All threads reach the same key together. Exactly one map insert must return no
            // previous value, and exactly one set insert must return true.
            step.arrive_and_wait();
            if (!m->insert(key, static_cast<uint64_t>(t)).has_value()) map_wins[static_cast<std::size_t>(r)]++;
            if (s.insert(key)) set_wins[static_cast<std::size_t>(r)]++;
        }
    });
    for (int r = 0; r < rounds; ++r) {
        EXPECT_EQ(map_wins[static_cast<std::size_t>(r)].load(), 1) << r;
        EXPECT_EQ(set_wins[static_cast<std::size_t>(r)].load(), 1) << r;
    }
    // 40 preloaded keys plus one new key per round.
    EXPECT_EQ(m->len(), 40u + static_cast<uint64_t>(rounds));
    EXPECT_EQ(s.len(), 40u + static_cast<uint64_t>(rounds));
}

// Thread t writes only keys whose low byte is t and reads every key; each
// value names the key it was written for and its writer.
TEST(SyncPythonScenariosMt, MixedChurnMatchesFinalStates) {
    constexpr int threads = 10;
    const int steps = 600 * SCALE;
    MapHandle m = sync::make_map_handle();
    SyncHalvernSet s;
    std::vector<std::map<uint64_t, uint64_t>> finals(threads);
    // Each thread's keys carry its index in the low byte, so `finals[t]` is the exact truth for
    // those keys. No other thread writes them.
    run_threads(threads, [&](int t) {
        std::mt19937_64 rng(static_cast<uint64_t>(t));
        std::vector<uint64_t> base;
        // `rng() >> 24` leaves 40 bits, so keys fit in 48 bits with the thread index below.
        for (int i = 0; i < 300; ++i) base.push_back(((rng() >> 24) << 8) | static_cast<uint64_t>(t));
        std::map<uint64_t, uint64_t>& own = finals[static_cast<std::size_t>(t)];
        for (int seq = 0; seq < steps; ++seq) {
            const uint64_t key = base[rng() % base.size()];
            // Ops 0 to 8 insert (9 in 20), 9 to 14 remove (6 in 20), and the rest read.
            const uint64_t op = rng() % 20;
            if (op < 9) {
                // Bits 24 and up hold key>>8, bits 16 to 23 hold the writer, and the low 16 bits
                // hold the step. For example, thread 5 writing key 0x123405 at step 7 stores
                // (0x1234 << 24) | (5 << 16) | 7.
                const uint64_t v = (key >> 8) << 24 | static_cast<uint64_t>(t) << 16 | (static_cast<uint64_t>(seq) & 0xffff);
                const auto it = own.find(key);
                const std::optional<uint64_t> previous = it == own.end() ? std::nullopt : std::optional(it->second);
                ASSERT_EQ(m->insert(key, v), previous);
                ASSERT_EQ(s.insert(key), !previous.has_value());
                own[key] = v;
            } else if (op < 15) {
                const auto it = own.find(key);
                const std::optional<uint64_t> previous = it == own.end() ? std::nullopt : std::optional(it->second);
                ASSERT_EQ(m->remove(key), previous);
                ASSERT_EQ(s.remove(key), previous.has_value());
                own.erase(key);
            } else {
                // This probes a key that may belong to any thread and may be changing
                // concurrently. For another thread's key, only the shape of a found value is
                // checked.
                const uint64_t other = ((rng() >> 24) << 8) | (rng() % threads);
                for (uint64_t probe : {key, other}) {
                    const std::optional<uint64_t> got = cached_get(m, probe);
                    if (got) {
                        ASSERT_EQ(*got >> 24, probe >> 8);
                        ASSERT_EQ((*got >> 16) & 0xff, probe & 0xff);
                    }
                    if ((probe & 0xff) == static_cast<uint64_t>(t)) {
                        const auto it = own.find(probe);
                        ASSERT_EQ(got, it == own.end() ? std::nullopt : std::optional(it->second));
                        ASSERT_EQ(sync::SetReader(s).contains(probe), it != own.end());
                    }
                }
                // These queries run only to exercise concurrency. Apart from the sort order of
                // `keys`, their results are not checked.
                if (seq % 100 == 0) {
                    ASSERT_TRUE(strictly_ascending(sync::keys(*m)));
                    sync::count_below(*m, key);
                    sync::by_count(s, own.size());
                }
            }
        }
    });
    std::map<uint64_t, uint64_t> all;
    // The per-thread maps are disjoint by low byte, so their union has no conflicting entries.
    for (const auto& own : finals) all.insert(own.begin(), own.end());
    std::vector<uint64_t> keys;
    std::vector<Entry> items;
    for (const auto& [k, v] : all) {
        keys.push_back(k);
        items.push_back(Entry{k, v});
    }
    EXPECT_EQ(m->len(), keys.size());
    EXPECT_EQ(s.len(), keys.size());
    EXPECT_EQ(sync::keys(*m), keys);
    EXPECT_EQ(sync::keys(s), keys);
    EXPECT_EQ(sync::items(*m), items);
    std::mt19937_64 rng(1);
    for (int i = 0; i < 100; ++i) {
        uint64_t a = rng() >> 16, b = rng() >> 16;
        if (b < a) std::swap(a, b);
        // `lo` counts keys below a and `hi` counts keys at or below b. So `count_range` is
        // expected to include both ends, and `count_below(a)` is expected to equal `lo`.
        const auto lo = static_cast<uint64_t>(std::lower_bound(keys.begin(), keys.end(), a) - keys.begin());
        const auto hi = static_cast<uint64_t>(std::upper_bound(keys.begin(), keys.end(), b) - keys.begin());
        EXPECT_EQ(sync::count_range(*m, a, b), hi - lo);
        EXPECT_EQ(sync::count_range(s, a, b), hi - lo);
        EXPECT_EQ(sync::count_below(*m, a), lo);
        EXPECT_EQ(sync::count_below(s, a), lo);
    }
    // The stride is at least 1, so about 40 evenly spaced ranks are checked.
    for (std::size_t i = 0; i < keys.size(); i += std::max<std::size_t>(1, keys.size() / 40)) {
        EXPECT_EQ(sync::by_count(*m, i), items[i]);
        EXPECT_EQ(sync::by_count(s, i), keys[i]);
    }
}

TEST(SyncPythonScenariosMt, SnapshotsDuringWritesAreSortedAndUnique) {
    MapHandle m = sync::make_map_handle();
    SyncHalvernSet s;
    // The containers start with the multiples of 7 below 20000.
    for (uint64_t k = 0; k < 20000; k += 7) {
        m->insert(k, k);
        s.insert(k);
    }
    // The range snapshots start at 5000 and take keys while this predicate holds, so they cover
    // 5000 to 15000.
    const auto within = [](uint64_t k) { return k <= 15000; };
    run_threads(8, [&](int t) {
        std::mt19937_64 rng(static_cast<uint64_t>(t));
        // Threads 0 to 3 write and threads 4 to 7 take snapshots. Writers only ever store k under
        // key k, so every value equals its key.
        if (t < 4) {
            for (int i = 0; i < 500 * SCALE; ++i) {
                const uint64_t k = rng() % 20000;
                if (rng() % 2) {
                    m->insert(k, k);
                    s.insert(k);
                } else {
                    m->remove(k);
                    s.remove(k);
                }
            }
            return;
        }
        for (int i = 0; i < 5 * SCALE; ++i) {
            const std::vector<Entry> items = sync::items(*m);
            const std::vector<Entry> range = sync::range(*m, 5000, within);
            const std::vector<uint64_t> set_range = sync::range(s, 5000, within);
            for (const auto& keys : {sync::keys(*m), sync::keys(s), keys_of(items), keys_of(range), set_range}) {
                ASSERT_TRUE(strictly_ascending(keys));
            }
            for (const Entry& e : items) ASSERT_EQ(e.key, e.value);
            for (uint64_t k : keys_of(range)) ASSERT_TRUE(k >= 5000 && k <= 15000);
            for (uint64_t k : set_range) ASSERT_TRUE(k >= 5000 && k <= 15000);
            ASSERT_TRUE(strictly_ascending(sync::values(*m)));  // every value equals its key
        }
    });
}

// ---------------------------------------------------------------------------
// The reader cache

TEST(SyncReaderCacheMt, OneRegistrationPerThreadAndMap) {
    MapHandle m = sync::make_map_handle();
    m->insert(1, 10);
    const std::size_t base = readers_of(m);
    // The three parties are the two readers and the main thread. The three waits pair with the
    // main thread's three waits below.
    std::barrier step(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            EXPECT_EQ(cached_get(m, 1), 10u);
            step.arrive_and_wait();  // both threads have read once
            for (int i = 0; i < 100; ++i) EXPECT_EQ(cached_get(m, 1), 10u);
            // This thread has cached a reader for this map only.
            EXPECT_EQ(sync::cached_map_readers(), 1u);
            step.arrive_and_wait();  // further reads registered nothing
            step.arrive_and_wait();  // main has checked
        });
    }
    step.arrive_and_wait();
    // One registration per thread, however many reads each thread has made.
    EXPECT_EQ(readers_of(m), base + 2);
    step.arrive_and_wait();
    EXPECT_EQ(readers_of(m), base + 2);
    step.arrive_and_wait();
    for (auto& th : threads) th.join();
    // Joining the threads means they have exited, and their cached readers were unregistered on
    // exit.
    EXPECT_EQ(readers_of(m), base);  // unregistered at the threads' exit
}

TEST(SyncReaderCacheMt, PurgeKeepsLiveMapsAndDropsDeadOnes) {
    // This runs on a fresh thread, so its reader cache starts empty whatever earlier tests cached
    // on the main thread.
    std::thread reader([] {
        std::vector<MapHandle> live;
        for (int i = 0; i < 70; ++i) {
            live.push_back(sync::make_map_handle());
            // Each read of a new, empty map finds nothing and adds a cache entry.
            EXPECT_FALSE(cached_get(live.back(), 5).has_value());
        }
        // 70 live maps: every miss purges, none is dropped.
        EXPECT_EQ(sync::cached_map_readers(), 70u);
        // A dropped map's entry survives until a miss finds 64 or more.
        live.resize(10);
        EXPECT_EQ(sync::cached_map_readers(), 70u);
        MapHandle fresh = sync::make_map_handle();
        fresh->insert(5, 50);
        const std::size_t before = readers_of(fresh);
        // 70 entries is at least 64, so this miss purges the 60 dead entries first. That leaves 10
        // live entries plus the new one, 11 in all.
        EXPECT_EQ(cached_get(fresh, 5), 50u);  // a miss: purge, then a new entry
        EXPECT_EQ(sync::cached_map_readers(), 11u);
        EXPECT_EQ(readers_of(fresh), before + 1);
        // Maps made after the drop never find an old entry.
        for (int i = 0; i < 100; ++i) {
            MapHandle again = sync::make_map_handle();
            again->insert(7, static_cast<uint64_t>(i));
            const std::size_t registered = readers_of(again);
            EXPECT_EQ(cached_get(again, 7), static_cast<uint64_t>(i));
            // Each new map's first read adds a registration, so no entry left over from a dropped
            // map is reused for it.
            EXPECT_EQ(readers_of(again), registered + 1);
        }
    });
    reader.join();
}

// Handles made on one thread, read and written on others, dropped last on
// yet another; the collector of a dropped map lives on in the readers that
// threads still cache and goes with the last of them.
TEST(SyncReaderCacheMt, HandlesAcrossThreadsAndThreadExit) {
    for (int round = 0; round < 3 * SCALE; ++round) {
        std::vector<MapHandle> maps;
        std::thread maker([&] {
            for (int i = 0; i < 80; ++i) {
                maps.push_back(sync::make_map_handle());
                // Map i holds keys i to i+39, with value k stored under key i+k, so its smallest
                // key i has value 0.
                for (uint64_t k = 0; k < 40; ++k) maps.back()->insert(k + static_cast<uint64_t>(i), k);
            }
        });
        maker.join();
        run_threads(8, [&](int) {
            for (const MapHandle& m : maps) {
                const std::optional<Entry> first = sync::with_map_reader(
                    m, [](sync::MapShared& s, occ::Reader& r) { return sync::map_next_with(s, r, 0); });
                ASSERT_TRUE(first.has_value());
                ASSERT_EQ(cached_get(m, first->key), 0u);
            }
        });
        // The last handles are released on a thread that never read the maps, after all reader
        // threads have exited.
        std::thread dropper([&] { maps.clear(); });
        dropper.join();
    }
}

}  // namespace
}  // namespace halvern
