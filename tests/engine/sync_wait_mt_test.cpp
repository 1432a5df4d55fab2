// Threads that wait for one another on a concurrent container block once a
// wait runs long, and are woken when it ends: writers waiting out an
// exclusive section, readers waiting out an odd tree word, and a section
// draining a writer that stays inside its attempts. Each case holds the
// waited-on state far longer than the spinning and yielding of a wait, so
// the waiters are asleep when it ends; a wake-up that never comes leaves
// them asleep for good, which the test reports after a bound no scheduling
// delay comes near, instead of hanging.
//
// Then what the waits guarantee beyond waking: writers get their turn
// between exclusive sections that follow one another without a pause (a
// query lets writers owed the fallback mutex go first), readers blocked on
// the tree word during a population settle are woken when the word is even
// again rather than when the section ends, and a count read beside settles
// is always one the map had.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "sync.h"

namespace halvern {
namespace {

using std::uint64_t;
using namespace std::chrono_literals;
using sync::SyncHalvernMap;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int SCALE = 1;
#else
constexpr int SCALE = 4;
#endif

constexpr auto HOLD = 200ms;        // how long the state is held: waiters are asleep by then
constexpr auto HANG_BOUND = 30s;    // after the hold ends, a waiter still not done was never woken
constexpr uint64_t TREE_KEYS = 64;  // keys k << 40: the root is a tree, writes go optimistic

void fill(SyncHalvernMap& m) {
    for (uint64_t k = 0; k < TREE_KEYS; ++k) m.insert(k << 40, k);
}

// Starts `hold` on its own thread, which calls held() once the state is in
// place and keeps it for HOLD; then starts `waiters` threads running
// `wait`, and requires every one of them to finish once the hold is over.
// A waiter that is never woken cannot be joined: the process stops with a
// failure.
void expect_woken(const std::function<void(const std::function<void()>&)>& hold, int waiters,
                  const std::function<void(int)>& wait) {
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::atomic<int> finished{0};
    std::thread holder([&] {
        hold([&] {
            held.store(true);
            std::this_thread::sleep_for(HOLD);
        });
        released.store(true);
    });
    while (!held.load()) std::this_thread::yield();
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&, i] {
            wait(i);
            finished.fetch_add(1);
        });
    }
    while (!released.load()) std::this_thread::sleep_for(1ms);
    const auto deadline = std::chrono::steady_clock::now() + HANG_BOUND;
    while (finished.load() < waiters && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (finished.load() < waiters) {
        ADD_FAILURE() << waiters - finished.load() << " of " << waiters << " waiters never woke";
        std::fflush(stdout);
        std::_Exit(1);
    }
    holder.join();
    for (auto& t : threads) t.join();
}

TEST(SyncWaitMt, WritersWokenWhenTheSectionEnds) {
    SyncHalvernMap m;
    fill(m);
    expect_woken(
        [&](const std::function<void()>& keep) {
            m.shared().exclusive_read([&](map::HalvernMap&) {
                keep();
                return 0;
            });
        },
        4, [&](int i) { EXPECT_EQ(m.insert((TREE_KEYS + 1 + static_cast<uint64_t>(i)) << 40, 7), std::nullopt); });
    EXPECT_EQ(m.len(), TREE_KEYS + 4);
}

TEST(SyncWaitMt, ReadersWokenWhenTheTreeWordIsEvenAgain) {
    SyncHalvernMap m;
    fill(m);
    expect_woken(
        [&](const std::function<void()>& keep) {
            m.shared().exclusive_write(false, [&](map::HalvernMap&) {
                ASSERT_EQ(m.shared().tree_word() & 1, 1u);
                keep();
            });
        },
        4, [&](int i) {
            occ::Reader reader = m.shared().register_reader();
            const auto k = static_cast<uint64_t>(i);
            EXPECT_EQ(sync::map_get_with(m.shared(), reader, k << 40), k);
            EXPECT_EQ(m.len(), TREE_KEYS);
        });
}

TEST(SyncWaitMt, SectionWokenWhenTheLastWriterLeaves) {
    SyncHalvernMap m;
    fill(m);
    expect_woken(
        [&](const std::function<void()>& keep) {
            const bool done = m.shared().optimistic_write(
                [&](uint64_t, std::int64_t&) {
                    keep();
                    return sync::Attempt::Done;
                },
                [](unsigned) {});
            EXPECT_TRUE(done);
        },
        1, [&](int) {
            EXPECT_EQ(m.shared().exclusive_read([](map::HalvernMap& t) { return t.get(uint64_t{5} << 40); }), 5u);
        });
}

// Fails the process when `done` has not come true within HANG_BOUND: a
// waiter that was never given its turn would otherwise hang the test.
void await_or_stop(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + HANG_BOUND;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << what;
            std::fflush(stdout);
            std::_Exit(1);
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Whether the thread `tid` of this process is asleep in the kernel (state
// S of its stat line), as a thread blocked on a contended mutex is; true
// where the state cannot be read.
bool asleep_or_unknown(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return true;
    char line[512];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* name_end = read ? std::strrchr(line, ')') : nullptr;
    if (name_end == nullptr || name_end[1] != ' ') return true;
    return name_end[2] == 'S';
}

// A query section that finds writers owed the fallback mutex (they waited
// for it past the yielding stage) lets them have it first. A section held
// until four exclusive writers are owed and a query of each kind that
// queries take waits for the mutex; the query must end only after those
// four writes. Counted by the tree's exclusive writes, read before the
// query while the section still holds the writers back, and after it.
//
// The querier reads its counts and then blocks on the held mutex, its
// first wait after them; the section ends once the querier is asleep, so
// that the hand-over is what is tested however late the querier runs.
// Where the thread's state cannot be read the section ends once the counts
// are read: the query may then come after the writes, and the counts
// still hold.
TEST(SyncWaitMt, QueriesLetOwedWritersGoFirst) {
    constexpr int WRITERS = 4;
    struct Query {
        const char* name;
        std::function<void(SyncHalvernMap&)> run;
    };
    const Query queries[] = {
        {"snapshot", [](SyncHalvernMap& m) { EXPECT_GE(sync::keys(m).size(), TREE_KEYS); }},
        {"count", [](SyncHalvernMap& m) { EXPECT_GE(sync::count_range(m, 0, ~uint64_t{0}), TREE_KEYS); }},
        {"read", [](SyncHalvernMap& m) {
             EXPECT_EQ(m.shared().exclusive_read([](map::HalvernMap& t) { return t.get(0); }), 0u);
         }},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.name);
        SyncHalvernMap m;
        fill(m);
        std::atomic<bool> holding{false};
        std::atomic<bool> owed{false};
        std::atomic<pid_t> querier_tid{0};  // set once the querier has read its counts
        std::atomic<bool> queried{false};
        std::thread holder([&] {
            m.shared().exclusive_read([&](map::HalvernMap&) {
                holding.store(true);
                await_or_stop([&] { return m.shared().owed_writers() == WRITERS; }, "writers never owed");
                owed.store(true);
                await_or_stop(
                    [&] {
                        const pid_t tid = querier_tid.load();
                        return tid != 0 && asleep_or_unknown(tid);
                    },
                    "the querier never waited for the mutex");
                return 0;
            });
        });
        while (!holding.load()) std::this_thread::yield();
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&, w] {
                const uint64_t key = (TREE_KEYS + 1 + static_cast<uint64_t>(w)) << 40;
                m.shared().exclusive_write(false, [&](map::HalvernMap& t) { return t.insert(key, 1); });
            });
        }
        std::thread querier([&] {
            while (!owed.load()) std::this_thread::yield();
            const uint64_t before = m.shared().exclusive_writes();
            EXPECT_EQ(m.shared().owed_writers(), uint64_t{WRITERS});
            querier_tid.store(gettid());
            q.run(m);
            EXPECT_EQ(m.shared().exclusive_writes() - before, uint64_t{WRITERS});
            queried.store(true);
        });
        await_or_stop([&] { return queried.load(); }, "the query never ran");
        holder.join();
        querier.join();
        for (auto& t : writers) t.join();
        EXPECT_EQ(m.len(), TREE_KEYS + WRITERS);
        EXPECT_EQ(m.shared().owed_writers(), 0u);
    }
}

// One thread takes snapshots of a large map back to back, each an
// exclusive section of milliseconds with microseconds between it and the
// next, while four writers write. Two kinds of writes: inserts of new keys
// deep in the tree, which go optimistic and now and then fall back to the
// exclusive section; and subtrees made and removed under the root, whose
// removals always take the exclusive section (the root loses a child).
// Without a turn, a woken writer finds the next snapshot's section every
// time and one write waits out hundreds of snapshots.
//
// What the design guarantees, checked where no scheduling delay of a writer
// enters: every writer completes its writes, and a snapshot that begins
// while n writers are owed the fallback mutex ends only after n more
// exclusive writes.
TEST(SyncWaitMt, WritersGetTheirTurnBetweenBackToBackSnapshots) {
    constexpr uint64_t KEYS = 50'000 * SCALE;
    constexpr int WRITERS = 4;
    constexpr int WRITES = 100;
    struct Writes {
        const char* name;
        uint64_t key_mask;  // of the map's keys
        bool subtrees;      // else inserts deep in the tree
    };
    const Writes kinds[] = {
        {"inserts", ~uint64_t{7}, false},
        // Keys below 2^40: the writers' top bytes are free.
        {"subtrees under the root", (uint64_t{1} << 40) - 8, true},
    };
    for (const Writes& kind : kinds) {
        SCOPED_TRACE(kind.name);
        SyncHalvernMap m;
        std::mt19937_64 rng(5);
        for (uint64_t i = 0; i < KEYS; ++i) m.insert(rng() & kind.key_mask, i);
        const uint64_t filled = m.len();
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> snapshots{0};
        std::atomic<uint64_t> removals_not_exclusive{0};
        std::thread snapshotter([&] {
            while (!stop.load()) {
                const uint64_t before = m.shared().exclusive_writes();
                const uint64_t owed = m.shared().owed_writers();
                EXPECT_GE(sync::keys(m).size(), filled);
                const uint64_t written = m.shared().exclusive_writes() - before;
                EXPECT_GE(written, owed) << "a snapshot went before writers owed the section";
                snapshots.fetch_add(1);
            }
        });
        while (snapshots.load() < 2) std::this_thread::yield();
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&, w] {
                const auto wu = static_cast<uint64_t>(w);
                for (uint64_t i = 0; i < WRITES; ++i) {
                    if (!kind.subtrees) {
                        // Keys ending in 1 to 4: never one of the filled ones.
                        EXPECT_EQ(m.insert((i << 40) + wu + 1, 1), std::nullopt);
                        continue;
                    }
                    const uint64_t key = ((wu + 1) << 56) + (i << 16);
                    EXPECT_EQ(m.insert(key, i), std::nullopt);
                    const uint64_t exclusive_before = m.shared().exclusive_writes();
                    EXPECT_EQ(m.remove(key), i);
                    if (m.shared().exclusive_writes() == exclusive_before) removals_not_exclusive.fetch_add(1);
                }
            });
        }
        for (auto& t : writers) t.join();
        stop.store(true);
        snapshotter.join();
        EXPECT_EQ(removals_not_exclusive.load(), 0u);
        EXPECT_EQ(m.len(), filled + (kind.subtrees ? 0 : WRITERS * WRITES));
        EXPECT_EQ(m.shared().owed_writers(), 0u);
    }
}

// A reader that blocks on the odd tree word while a population settle
// republishes the root is woken as soon as the word is even again, not
// when the query after the settle (here one held for HOLD) ends.
//
// The word is odd for well under a microsecond of a settle, so the test
// stretches that moment as a busy machine does, by pre-empting the
// settling thread there: it runs at idle priority on one processor beside
// a pre-empter that wakes every few microseconds and, when it finds the
// word odd, keeps that processor for STRETCH. Meanwhile the reader, on
// another processor, blocks. Skipped where threads cannot be placed so.
TEST(SyncWaitMt, ReaderBlockedDuringASettleWokenBeforeTheQueryEnds) {
    constexpr auto STRETCH = 30ms;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
        GTEST_SKIP() << "needs two processors";
    }
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    SyncHalvernMap m;
    fill(m);
    const uint64_t probe = uint64_t{3} << 40;
    std::atomic<bool> placed{false};
    std::atomic<bool> refused{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> stretched{1};  // the odd word value held, 1 for none (never odd here)
    std::atomic<bool> hold_over{false};
    std::atomic<int> read_ended{0};      // 0 reading; 1 blocked, back before the hold was over; 2 after; 3 not blocked
    std::atomic<int> verdict{0};         // 1 woken early, 2 late
    std::thread preempter([&] {
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) {
            refused.store(true);
            return;
        }
        while (!placed.load() && !refused.load()) std::this_thread::sleep_for(1us);
        while (!stop.load()) {
            const uint64_t w = m.shared().tree_word();
            if ((w & 1) != 0 && stretched.load() == 1) {
                stretched.store(w);
                const auto until = std::chrono::steady_clock::now() + STRETCH;
                while (std::chrono::steady_clock::now() < until) sync::cpu_pause();
            }
            std::this_thread::sleep_for(1us);
        }
    });
    std::thread reader([&] {
        occ::Reader r = m.shared().register_reader();
        while (!stop.load()) {
            if (stretched.load() == 1 || read_ended.load() != 0) continue;
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(sync::map_get_with(m.shared(), r, probe), 3u);
            const bool before_hold_over = !hold_over.load();
            const bool blocked = std::chrono::steady_clock::now() - t0 >= STRETCH / 2;
            read_ended.store(!blocked ? 3 : before_hold_over ? 1 : 2);
        }
    });
    std::thread settler([&] {
        sched_param idle{};
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) != 0) {
            refused.store(true);
            return;
        }
        placed.store(true);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (uint64_t i = 0; verdict.load() == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
            const uint64_t key = (i % 200 + 100) << 40 | 1;
            m.insert(key, i);  // optimistic: marks its top byte dirty for the settle
            m.remove(key);
            const bool held = m.shared().exclusive_query([&](map::HalvernMap&) {
                if (stretched.load() + 1 != m.shared().tree_word()) return false;
                std::this_thread::sleep_for(HOLD);
                hold_over.store(true);
                return true;
            });
            if (stretched.load() == 1) continue;
            // A read begun in the stretch ends with it or with the section.
            while (read_ended.load() == 0) std::this_thread::sleep_for(1ms);
            if (held && read_ended.load() != 3) verdict.store(read_ended.load());
            hold_over.store(false);
            stretched.store(1);
            read_ended.store(0);
        }
    });
    settler.join();
    stop.store(true);
    preempter.join();
    reader.join();
    if (refused.load()) GTEST_SKIP() << "threads cannot be placed on one processor at idle priority";
    if (verdict.load() == 0) GTEST_SKIP() << "no settle was stretched with the reader blocked";
    EXPECT_EQ(verdict.load(), 1) << "the reader was woken only when the section ended";
}

// len() beside settles: writers insert and remove one key each, over and
// over, so their shards keep moving; a thread runs exact-count queries
// (each a settle that folds the shards into the base, and with the dirty
// keys recounts their subtrees); another reads len(). The map holds
// between FIXED and FIXED + WRITERS keys at every moment, so any count
// outside is a value it never had, such as a folded base summed with a
// shard not yet cleared. The writers take high slots (the slots below are
// claimed first), so that clearing the shards in order leaves them last.
TEST(SyncWaitMt, CountBesideSettlesIsOneTheMapHad) {
    constexpr uint64_t FIXED = 1000;
    constexpr int WRITERS = 4;
    SyncHalvernMap m;
    for (uint64_t k = 0; k < FIXED; ++k) m.insert(k << 44, k);
    for (int t = 0; t < 60; ++t) std::thread([&, t] { m.insert(uint64_t{0xFF} << 56 | static_cast<uint64_t>(t), 0); }).join();
    for (int t = 0; t < 60; ++t) m.remove(uint64_t{0xFF} << 56 | static_cast<uint64_t>(t));
    ASSERT_EQ(m.len(), FIXED);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            const uint64_t mine = (uint64_t{0x10} * static_cast<uint64_t>(w + 1)) << 56 | 5;
            while (!stop.load(std::memory_order_relaxed)) {
                m.insert(mine, 1);
                m.remove(mine);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) sync::count_below(m, uint64_t{1} << 63);
    });
    uint64_t outside = 0;
    uint64_t low = FIXED;
    uint64_t high = FIXED;
    const auto end = std::chrono::steady_clock::now() + 2s;
    for (uint64_t reads = 0; std::chrono::steady_clock::now() < end; ++reads) {
        const uint64_t n = m.len();
        if (n < FIXED || n > FIXED + WRITERS) {
            ++outside;
            low = std::min(low, n);
            high = std::max(high, n);
        }
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(outside, 0u) << "counts outside [" << FIXED << ", " << FIXED + WRITERS << "], from " << low << " to "
                           << high;
    EXPECT_EQ(m.len(), FIXED);
}

}  // namespace
}  // namespace halvern
