// The concurrent containers under many threads: optimistic readers against
// writers that change the tree through exclusive writes, the handshake
// between the exclusive section and optimistic writers, teardown while
// other threads still hold readers, and memory over a long churn. Clean
// under AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "sync.h"

namespace halvern {
namespace {

using std::uint64_t;
using sync::SyncHalvernMap;
using sync::SyncHalvernSet;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int SCALE = 1;
#else
constexpr int SCALE = 4;
#endif

// The value every writer stores under a key: a reader can tell whether a
// value it read was ever written for that key.
uint64_t value_of(uint64_t key) { return key * 0x9e3779b97f4a7c15ULL + 1; }

// Keys of three kinds, spread over the key space so that the trie has
// branches at several levels: stable ones present throughout, stable ones
// never present, and churned ones the writers add and remove.
struct Keys {
    std::vector<uint64_t> present;
    std::vector<uint64_t> absent;
    std::vector<uint64_t> churn;
};

Keys make_keys(uint64_t seed) {
    std::mt19937_64 rng(seed);
    Keys k;
    const auto spread = [&](uint64_t tag) {
        const uint64_t r = rng();
        // Dense clusters (bitmap leaves, wide branches) and sparse keys.
        return rng() % 2 ? ((r & 0x0300000000000FFFULL) << 2) | tag : (r & ~uint64_t{3}) | tag;
    };
    for (int i = 0; i < 20; ++i) k.present.push_back(spread(0));
    for (int i = 0; i < 20; ++i) k.absent.push_back(spread(1));
    for (int i = 0; i < 3000; ++i) k.churn.push_back(spread(2));
    return k;
}

// Writers grow the churned keys to thousands and shrink them to none in
// turn, so the root passes through root leaf, tree and condense again.
template <class Change>
void churn(const Keys& keys, uint64_t seed, int rounds, Change&& change) {
    std::mt19937_64 rng(seed);
    for (int r = 0; r < rounds; ++r) {
        const bool grow = r % 2 == 0;
        for (std::size_t i = 0; i < keys.churn.size(); ++i) {
            const uint64_t key = keys.churn[rng() % keys.churn.size()];
            change(key, grow ? rng() % 8 != 0 : rng() % 8 == 0);
        }
    }
}

TEST(SyncReadersMt, MapReadersAgainstExclusiveWriters) {
    const Keys keys = make_keys(11);
    SyncHalvernMap m;
    for (uint64_t k : keys.present) m.insert(k, value_of(k));
    std::atomic<int> writers_left{2};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            churn(keys, 100 + w, 4 * SCALE, [&](uint64_t k, bool add) {
                if (add) {
                    const std::optional<uint64_t> was = m.insert(k, value_of(k));
                    EXPECT_TRUE(!was || *was == value_of(k));
                } else {
                    m.remove(k);
                }
            });
            writers_left.fetch_sub(1);
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            occ::Reader reader = m.shared().register_reader();
            std::mt19937_64 rng(r);
            uint64_t n = 0;
            while (writers_left.load() > 0 || n < 1000) {
                ++n;
                const uint64_t p = keys.present[rng() % keys.present.size()];
                ASSERT_EQ(sync::map_get_with(m.shared(), reader, p), value_of(p));
                ASSERT_EQ(sync::map_next_with(m.shared(), reader, p), (sync::Entry{p, value_of(p)}));
                ASSERT_EQ(sync::map_prev_with(m.shared(), reader, p), (sync::Entry{p, value_of(p)}));
                const uint64_t a = keys.absent[rng() % keys.absent.size()];
                ASSERT_EQ(sync::map_get_with(m.shared(), reader, a), std::nullopt);
                const uint64_t c = keys.churn[rng() % keys.churn.size()];
                const std::optional<uint64_t> v = sync::map_get_with(m.shared(), reader, c);
                ASSERT_TRUE(!v || *v == value_of(c));
                // A neighbour of an absent key is some key's own entry.
                const std::optional<sync::Entry> e = sync::map_next_with(m.shared(), reader, a);
                ASSERT_TRUE(!e || (e->key > a && e->value == value_of(e->key)));
                const std::optional<sync::Entry> b = sync::map_prev_with(m.shared(), reader, a);
                ASSERT_TRUE(!b || (b->key < a && b->value == value_of(b->key)));
            }
            reads.fetch_add(n);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(m.shared().exclusive_query([](map::HalvernMap& t) { return t.validate_defensive(); }), std::nullopt);
    for (uint64_t k : keys.present) EXPECT_EQ(m.shared().exclusive_read([k](map::HalvernMap& t) { return t.get(k); }), value_of(k));
}

TEST(SyncReadersMt, SetReadersAgainstExclusiveWriters) {
    const Keys keys = make_keys(12);
    SyncHalvernSet s;
    for (uint64_t k : keys.present) s.insert(k);
    std::atomic<int> writers_left{2};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            churn(keys, 200 + w, 4 * SCALE, [&](uint64_t k, bool add) { add ? (void)s.insert(k) : (void)s.remove(k); });
            writers_left.fetch_sub(1);
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937_64 rng(r);
            uint64_t n = 0;
            while (writers_left.load() > 0 || n < 1000) {
                ++n;
                sync::SetReader reader(s);  // one registration per call, as the set's membership test makes
                ASSERT_TRUE(reader.contains(keys.present[rng() % keys.present.size()]));
                ASSERT_FALSE(reader.contains(keys.absent[rng() % keys.absent.size()]));
                (void)reader.contains(keys.churn[rng() % keys.churn.size()]);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.shared().exclusive_query([](set::HalvernSet& t) { return t.validate_defensive(); }), std::nullopt);
    EXPECT_EQ(s.shared().collector()->registered_readers(), 0u) << "every per-call reader unregistered";
}

// No optimistic attempt runs while an exclusive section does its work, and
// every attempt loop stops when the flag goes up.
TEST(SyncExclusiveMt, SectionAndOptimisticWritersNeverOverlap) {
    SyncHalvernMap m;
    for (uint64_t k = 0; k < 64; ++k) m.insert(k << 40, k);
    std::atomic<int> inside{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const bool ok = m.shared().optimistic_write(
                    [&](uint64_t, std::int64_t&) {
                        inside.fetch_add(1);
                        for (int i = 0; i < 20; ++i) sync::cpu_pause();
                        inside.fetch_sub(1);
                        return sync::Attempt::Done;
                    },
                    [](unsigned) {});
                if (ok) done.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 300 * SCALE || done.load() < 100; ++i) {
        for (int p = 0; p < 200; ++p) sync::cpu_pause();  // room for the writers between sections
        m.shared().exclusive_write(false, [&](map::HalvernMap&) { ASSERT_EQ(inside.load(), 0); });
        m.shared().exclusive_read([&](map::HalvernMap&) {
            EXPECT_EQ(inside.load(), 0);
            return 0;
        });
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_GT(done.load(), 0u);
    for (uint64_t s = 0; s < occ::SLOT_COUNT; ++s) EXPECT_EQ(m.shared().active_writers(s), 0u);
}

// A section that raises its flag while a writer is inside its attempts
// stops the attempts at the next one; the section then waits for the
// writer to leave.
TEST(SyncExclusiveMt, RaisedFlagStopsTheAttempts) {
    SyncHalvernMap m;
    for (uint64_t k = 0; k < 64; ++k) m.insert(k << 40, k);
    std::thread section;
    std::atomic<bool> section_ran{false};
    int attempts = 0;
    const bool done = m.shared().optimistic_write(
        [&](uint64_t, std::int64_t&) {
            if (++attempts == 1) {
                section = std::thread([&] {
                    m.shared().exclusive_read([&](map::HalvernMap&) {
                        section_ran.store(true);
                        return 0;
                    });
                });
                while (!m.shared().exclusive_flag()) sync::cpu_pause();
            }
            EXPECT_FALSE(section_ran.load()) << "the section waits for the writer inside";
            return sync::Attempt::Retry;
        },
        [](unsigned) {});
    EXPECT_FALSE(done);
    EXPECT_EQ(attempts, 1);
    section.join();
    EXPECT_TRUE(section_ran.load());
}

// The last reference goes while other threads still hold readers on the
// tree's collector (their own, and the ones their writer caches keep):
// the block and every node are freed, the collector lives on until those
// readers go.
TEST(SyncTeardownMt, DropWhileOtherThreadsHoldReaders) {
    for (int round = 0; round < 5; ++round) {
        auto m = std::make_unique<SyncHalvernMap>();
        for (uint64_t k = 0; k < 2000; ++k) m->insert(k * 0x10001, k);
        std::atomic<int> ready{0};
        std::atomic<bool> dropped{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                occ::Reader own = m->shared().register_reader();
                ASSERT_EQ(sync::map_get_with(m->shared(), own, 5 * 0x10001), 5u);
                ASSERT_TRUE(m->shared().optimistic_write(
                    [](uint64_t, std::int64_t&) { return sync::Attempt::Done; }, [](unsigned) {}));
                ready.fetch_add(1);
                while (!dropped.load()) sync::cpu_pause();
                EXPECT_FALSE(own.collector()->alive());
                // Writing to another tree drops the cached reader of the dead one.
                SyncHalvernMap other;
                for (uint64_t k = 0; k < 40; ++k) other.insert(k << 30, k);
                ASSERT_TRUE(other.shared().optimistic_write(
                    [](uint64_t, std::int64_t&) { return sync::Attempt::Done; }, [](unsigned) {}));
            });
        }
        while (ready.load() < 4) sync::cpu_pause();
        m.reset();
        dropped.store(true);
        for (auto& t : threads) t.join();
    }
}

// Readers pin and unpin all along while one writer replaces nodes for a
// long time: retired memory is reclaimed as the epochs move, so what the
// tree and its collector hold stays bounded.
TEST(SyncMemoryMt, BoundedOverALongChurn) {
    SyncHalvernMap m;
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k < 2000; ++k) keys.push_back(k * 0x0000010000000101ULL);
    for (uint64_t k : keys) m.insert(k, k);
    const uint64_t full = m.mem_used();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            occ::Reader reader = m.shared().register_reader();
            std::mt19937_64 rng(r);
            while (!stop.load()) (void)sync::map_get_with(m.shared(), reader, keys[rng() % keys.size()]);
        });
    }
    uint64_t peak = 0;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 50000 * SCALE; ++i) {
        const uint64_t k = keys[rng() % keys.size()];
        if (i % 2) {
            m.insert(k, i);
        } else {
            m.remove(k);
        }
        if (i % 1000 == 0) peak = std::max(peak, m.mem_used() + m.shared().collector()->retired_bytes());
    }
    stop.store(true);
    for (auto& t : readers) t.join();
    // The churn retires far more than this (a leaf or more per change);
    // only reclamation keeps the figure down.
    EXPECT_LT(peak, full + (8u << 20)) << "retired nodes are reclaimed while the churn runs";
    for (int i = 0; i < 3 * 32; ++i) m.insert(keys[0], 0);
    EXPECT_EQ(m.shared().collector()->retired_bytes(), 0u);
}

}  // namespace
}  // namespace halvern
