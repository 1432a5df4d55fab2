// Threads that wait for one another on a concurrent container block once a
// wait runs long, and are woken when it ends: writers waiting out an
// exclusive section, readers waiting out an odd tree word, and a section
// draining a writer that stays inside its attempts. Each case holds the
// waited-on state far longer than the spinning and yielding of a wait, so
// the waiters are asleep when it ends; a wake-up that never comes leaves
// them asleep for good, which the test reports after a bound no scheduling
// delay comes near, instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "sync.h"

namespace halvern {
namespace {

using std::uint64_t;
using namespace std::chrono_literals;
using sync::SyncHalvernMap;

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

}  // namespace
}  // namespace halvern
