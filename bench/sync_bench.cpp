// Concurrent read benchmark: the concurrent map against std::map and
// absl::btree_map each behind a std::shared_mutex, side by side in one run.
//
//   sync_bench [--keys=N] [--ms=M] [--writes=W] [--runs=R]
//
// (default: 1M keys, 400 ms per measurement, 200000 writes per second, the
// best of 3 runs per figure, which keeps out most of the noise of other
// work on the machine).
//
// Every container starts with the same N random 64-bit keys. For 1, 2, 4
// and 8 reader threads it measures how many point lookups (random keys of
// the set, all hits) the readers complete per second while one writer
// thread inserts and removes other keys at a steady rate (W changes per
// second, each an insert of a new key or the removal of one it inserted):
// optimistic reads and writes for the engine, shared and exclusive locks
// for the peers. It prints reads per second, the engine's ratio against
// each peer, and each container's scaling from 1 to 4 readers.
//
// Then, for 1, 2, 4 and 8 writer threads and no readers, how many changes
// the engine's writers complete per second, unpaced (each thread inserts
// new keys and removes its own, keeping about 1000 of them), with the
// ratio of 4 writers to 2.
//
// Then how fast one node's version word can be advanced: one thread
// inserts and removes a key beside others below one branch, each change
// a completed change of that branch in place; from the rate, the shortest
// time in which the 30-bit change counter of a node comes round to the
// value a stalled reader holds.
//
// Then counts beside exact counts: one thread reads len() in a loop while
// 0, 1 or 2 threads take exact counts (count_range over every key, each an
// exclusive section with the population settle) back to back; len's rate,
// how many of its calls fell back to the exclusive section, and the exact
// counts' rate, per second (the median run by len's rate).
//
// Then what writers cost while they wait out a long exclusive section:
// for 1, 2, 4 and 8 writer threads that write unpaced, the main thread
// takes a snapshot of every entry (one exclusive section over all N keys);
// the CPU time the writers use while it runs, against its wall time (the
// mean over the runs). Waiting writers should sleep, not use a core each.
//
// Last, writers beside snapshots taken back to back: one thread takes
// snapshots of every entry of a map of a tenth of the keys in a loop while
// 1, 2 and 4 writer threads write unpaced, each making a subtree under the
// root (an optimistic insert) and removing it (through the exclusive
// section); the changes per second, the longest change of each kind and
// the snapshots taken meanwhile, each the median of the runs. A writer that
// waits out a snapshot is owed its turn before the next one, on either
// road, so the longest changes stay within a few snapshots.
#include <absl/container/btree_map.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <time.h>
#include <type_traits>
#include <vector>

#include "sync.h"

namespace {

using std::uint64_t;
using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t keys = 1'000'000;
    uint64_t ms = 400;
    uint64_t writes = 200'000;
    uint64_t runs = 3;
};

// Releases the threads waiting on `start`, lets them run for opt.ms, stops
// them and joins them; the seconds between start and stop.
double timed_window(const Options& opt, std::atomic<bool>& start, std::atomic<bool>& stop,
                    std::vector<std::thread>& threads) {
    const auto t0 = Clock::now();
    start.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(opt.ms));
    stop.store(true);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& t : threads) t.join();
    return seconds;
}

// A container behind a reader/writer lock.
template <class Map>
struct Locked {
    Map map;
    std::shared_mutex lock;

    bool get(uint64_t key) {
        std::shared_lock<std::shared_mutex> guard(lock);
        return map.find(key) != map.end();
    }
    void insert(uint64_t key) {
        std::unique_lock<std::shared_mutex> guard(lock);
        map.emplace(key, key);
    }
    void remove(uint64_t key) {
        std::unique_lock<std::shared_mutex> guard(lock);
        map.erase(key);
    }
};

struct Engine {
    halvern::sync::SyncHalvernMap map;
};

// Reads per second with `readers` threads beside one paced writer.
template <class Get, class Insert, class Remove>
double measure_once(unsigned readers, const Options& opt, const std::vector<uint64_t>& keys, Get&& make_getter,
               Insert&& insert, Remove&& remove) {
    std::atomic<bool> start{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> hits{0};
    std::vector<std::thread> threads;
    for (unsigned r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            auto get = make_getter();
            std::mt19937_64 rng(r + 1);
            uint64_t n = 0;
            uint64_t found = 0;
            while (!start.load(std::memory_order_acquire)) {
            }
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 64; ++i) found += get(keys[rng() % keys.size()]);
                n += 64;
            }
            reads.fetch_add(n);
            hits.fetch_add(found);
        });
    }
    std::thread writer([&] {
        std::mt19937_64 rng(99);
        std::vector<uint64_t> mine;
        const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<uint64_t>(opt.writes, 1));
        auto next = Clock::now();
        while (!start.load(std::memory_order_acquire)) {
        }
        while (!stop.load(std::memory_order_relaxed)) {
            if (mine.size() < 1000 || rng() % 2) {
                const uint64_t k = rng() | 1;  // odd: never one of the read keys, which are even
                insert(k);
                mine.push_back(k);
            } else {
                const size_t i = rng() % mine.size();
                remove(mine[i]);
                mine[i] = mine.back();
                mine.pop_back();
            }
            next += period;
            while (Clock::now() < next && !stop.load(std::memory_order_relaxed)) {
            }
        }
        for (uint64_t k : mine) remove(k);
    });
    const double seconds = timed_window(opt, start, stop, threads);
    writer.join();
    if (hits.load() != reads.load()) {
        std::fprintf(stderr, "lookup missed a key that is always present\n");
        std::exit(1);
    }
    return static_cast<double>(reads.load()) / seconds;
}

// The best of opt.runs measurements.
template <class Get, class Insert, class Remove>
double measure(unsigned readers, const Options& opt, const std::vector<uint64_t>& keys, Get&& make_getter,
               Insert&& insert, Remove&& remove) {
    double best = 0;
    for (uint64_t i = 0; i < opt.runs; ++i) {
        best = std::max(best, measure_once(readers, opt, keys, make_getter, insert, remove));
    }
    return best;
}

// One writer's unpaced changes: inserts of new odd keys (never one of the
// read keys) and removals of the keys it inserted, about as many of each
// once it holds 1,000; undo() removes what it left.
class Churn {
  public:
    explicit Churn(uint64_t seed) : rng_(seed) {}

    void step(halvern::sync::SyncHalvernMap& map) {
        if (mine_.size() < 1000 || rng_() % 2) {
            const uint64_t k = rng_() | 1;
            map.insert(k, k);
            mine_.push_back(k);
        } else {
            const size_t j = rng_() % mine_.size();
            map.remove(mine_[j]);
            mine_[j] = mine_.back();
            mine_.pop_back();
        }
    }

    void undo(halvern::sync::SyncHalvernMap& map) {
        for (uint64_t k : mine_) map.remove(k);
    }

  private:
    std::mt19937_64 rng_;
    std::vector<uint64_t> mine_;
};

// Changes per second of `writers` unpaced writer threads on the engine.
double measure_writes_once(halvern::sync::SyncHalvernMap& map, unsigned writers, const Options& opt) {
    std::atomic<bool> start{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> changes{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            Churn churn(1000 + w);
            uint64_t n = 0;
            while (!start.load(std::memory_order_acquire)) {
            }
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 64; ++i) churn.step(map);
                n += 64;
            }
            changes.fetch_add(n);
            churn.undo(map);
        });
    }
    const double seconds = timed_window(opt, start, stop, threads);
    return static_cast<double>(changes.load()) / seconds;
}

// Changes per second to one node: one thread inserts and removes a key
// beside others in one leaf, below a branch that stays in place, so every
// change replaces the leaf's edge in that branch (one version advance of
// the branch each). Map or set, whichever is given.
template <class Container>
double measure_one_node_once(const Options& opt) {
    Container c;
    const auto put = [&c](uint64_t k) {
        if constexpr (std::is_same_v<Container, halvern::sync::SyncHalvernMap>) {
            c.insert(k, k);
        } else {
            c.insert(k);
        }
    };
    // Keys spread over the top byte, so that the root is a tree, and a few
    // sharing the top byte with the key that comes and goes.
    for (uint64_t i = 0; i < 256; ++i) put(i << 56);
    const uint64_t base = uint64_t{0x42} << 56 | 0x1234500;
    for (uint64_t i = 0; i < 4; ++i) put(base + 2 * i);
    const uint64_t key = base + 1;
    const uint64_t exclusive_before = c.shared().exclusive_writes();
    uint64_t n = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::milliseconds(opt.ms);
    while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            put(key);
            c.remove(key);
        }
        n += 512;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (c.shared().exclusive_writes() != exclusive_before) {
        std::fprintf(stderr, "a change of the one node left the optimistic path\n");
        std::exit(1);
    }
    return static_cast<double>(n) / seconds;
}

struct CountFigures {
    double lens_per_second;
    double fallbacks_per_second;  // lens answered by the exclusive section
    double counts_per_second;     // exact counts of the counting threads
};

// One thread reading len() in a loop beside `counters` threads that take
// exact counts back to back, for opt.ms. No writer runs, so every count
// must be the number of keys.
CountFigures measure_len_beside_counts_once(halvern::sync::SyncHalvernMap& map, unsigned counters, const Options& opt,
                                            uint64_t expected) {
    std::atomic<bool> start{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> lens{0};
    std::atomic<uint64_t> counts{0};
    std::vector<std::thread> threads;
    const auto check = [expected](uint64_t n) {
        if (n != expected) {
            std::fprintf(stderr, "a count of %llu keys, not %llu\n", static_cast<unsigned long long>(n),
                         static_cast<unsigned long long>(expected));
            std::exit(1);
        }
    };
    for (unsigned c = 0; c < counters; ++c) {
        threads.emplace_back([&] {
            uint64_t n = 0;
            while (!start.load(std::memory_order_acquire)) {
            }
            for (; !stop.load(std::memory_order_relaxed); ++n) check(halvern::sync::count_range(map, 0, ~uint64_t{0}));
            counts.fetch_add(n);
        });
    }
    threads.emplace_back([&] {
        uint64_t n = 0;
        while (!start.load(std::memory_order_acquire)) {
        }
        for (; !stop.load(std::memory_order_relaxed); ++n) check(map.len());
        lens.fetch_add(n);
    });
    const uint64_t fallbacks_before = map.shared().len_fallbacks();
    const double seconds = timed_window(opt, start, stop, threads);
    const auto fallbacks = static_cast<double>(map.shared().len_fallbacks() - fallbacks_before);
    return CountFigures{static_cast<double>(lens.load()) / seconds, fallbacks / seconds,
                        static_cast<double>(counts.load()) / seconds};
}

// Seconds of CPU time a thread has used so far.
double thread_cpu_seconds(pthread_t thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        std::fprintf(stderr, "no CPU clock for a writer thread\n");
        std::exit(1);
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct WaitFigures {
    double snapshot_seconds;  // wall time of the snapshot
    double writer_cpu;        // CPU seconds of all writers meanwhile
};

// `writers` unpaced writer threads, and one snapshot of the whole map taken
// while they run: the snapshot's wall time and the writers' CPU time during
// it.
WaitFigures measure_waiting_once(halvern::sync::SyncHalvernMap& map, unsigned writers, uint64_t expected) {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> running{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            Churn churn(2000 + w);
            running.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) churn.step(map);
            churn.undo(map);
        });
    }
    while (running.load() < writers) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> cpu0;
    for (auto& t : threads) cpu0.push_back(thread_cpu_seconds(t.native_handle()));
    const auto t0 = Clock::now();
    const std::vector<halvern::sync::Entry> all = halvern::sync::items(map);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = 0;
    for (size_t i = 0; i < threads.size(); ++i) cpu += thread_cpu_seconds(threads[i].native_handle()) - cpu0[i];
    stop.store(true);
    for (auto& t : threads) t.join();
    if (all.size() < expected) {
        std::fprintf(stderr, "the snapshot lost keys\n");
        std::exit(1);
    }
    return WaitFigures{seconds, cpu};
}

struct BesideFigures {
    double changes_per_second;
    double longest_insert_ms;   // the longest optimistic change
    double longest_removal_ms;  // the longest change through the exclusive section
    uint64_t snapshots;
};

// Raises `longest` to `ns` if that is more.
void keep_longest(std::atomic<uint64_t>& longest, uint64_t ns) {
    uint64_t seen = longest.load();
    while (ns > seen && !longest.compare_exchange_weak(seen, ns)) {
    }
}

// `writers` unpaced writer threads beside one thread that takes snapshots
// of every entry back to back, for opt.ms. Writer w makes a subtree under
// the root and removes it, over and over: the map's keys lie below 2^40, so
// the insert of a key with top byte w + 1 takes the optimistic road
// (falling back only when its attempts give up), and its removal always
// takes the exclusive section (the root loses a child).
BesideFigures measure_beside_snapshots_once(halvern::sync::SyncHalvernMap& map, unsigned writers, const Options& opt,
                                            uint64_t expected) {
    std::atomic<bool> start{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> changes{0};
    std::atomic<uint64_t> longest_insert_ns{0};
    std::atomic<uint64_t> longest_removal_ns{0};
    std::atomic<uint64_t> snapshots{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            uint64_t n = 0;
            uint64_t longest_insert = 0;
            uint64_t longest_removal = 0;
            while (!start.load(std::memory_order_acquire)) {
            }
            for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const uint64_t key = (uint64_t{w + 1} << 56) + ((i & 0xffff) << 16);
                const auto t0 = Clock::now();
                map.insert(key, key);
                const auto t1 = Clock::now();
                map.remove(key);
                const auto t2 = Clock::now();
                using std::chrono::nanoseconds;
                longest_insert = std::max(longest_insert, static_cast<uint64_t>(nanoseconds(t1 - t0).count()));
                longest_removal = std::max(longest_removal, static_cast<uint64_t>(nanoseconds(t2 - t1).count()));
                n += 2;
            }
            changes.fetch_add(n);
            keep_longest(longest_insert_ns, longest_insert);
            keep_longest(longest_removal_ns, longest_removal);
        });
    }
    threads.emplace_back([&] {
        while (!start.load(std::memory_order_acquire)) {
        }
        while (!stop.load(std::memory_order_relaxed)) {
            if (halvern::sync::keys(map).size() < expected) {
                std::fprintf(stderr, "the snapshot lost keys\n");
                std::exit(1);
            }
            snapshots.fetch_add(1);
        }
    });
    const double seconds = timed_window(opt, start, stop, threads);
    return BesideFigures{static_cast<double>(changes.load()) / seconds,
                         static_cast<double>(longest_insert_ns.load()) * 1e-6,
                         static_cast<double>(longest_removal_ns.load()) * 1e-6, snapshots.load()};
}

// The median of the figures that `figure` takes from each run.
template <class Figure>
double median_of(const std::vector<BesideFigures>& runs, Figure&& figure) {
    std::vector<double> values;
    for (const BesideFigures& f : runs) values.push_back(static_cast<double>(figure(f)));
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Options parse(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--keys=", 0) == 0) {
            opt.keys = std::strtoull(a.c_str() + 7, nullptr, 10);
        } else if (a.rfind("--ms=", 0) == 0) {
            opt.ms = std::strtoull(a.c_str() + 5, nullptr, 10);
        } else if (a.rfind("--writes=", 0) == 0) {
            opt.writes = std::strtoull(a.c_str() + 9, nullptr, 10);
        } else if (a.rfind("--runs=", 0) == 0) {
            opt.runs = std::max<uint64_t>(1, std::strtoull(a.c_str() + 7, nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: sync_bench [--keys=N] [--ms=M] [--writes=W] [--runs=R]\n");
            std::exit(2);
        }
    }
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::vector<uint64_t> keys;
    std::mt19937_64 rng(7);
    for (uint64_t i = 0; i < opt.keys; ++i) keys.push_back(rng() & ~uint64_t{1});
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::shuffle(keys.begin(), keys.end(), rng);

    Engine engine;
    Locked<std::map<uint64_t, uint64_t>> stdmap;
    Locked<absl::btree_map<uint64_t, uint64_t>> btree;
    for (uint64_t k : keys) {
        engine.map.insert(k, k);
        stdmap.map.emplace(k, k);
        btree.map.emplace(k, k);
    }

    std::printf("concurrent reads, %zu keys, one writer at %llu changes/s, best of %llu runs of %llu ms\n",
                keys.size(), static_cast<unsigned long long>(opt.writes), static_cast<unsigned long long>(opt.runs),
                static_cast<unsigned long long>(opt.ms));
    std::printf("%8s %16s %16s %16s %10s %10s\n", "readers", "engine reads/s", "std::map", "absl::btree",
                "vs map", "vs btree");
    const unsigned counts[] = {1, 2, 4, 8};
    double e[4], m[4], b[4];
    for (int i = 0; i < 4; ++i) {
        const unsigned r = counts[i];
        e[i] = measure(
            r, opt, keys,
            [&] {
                return [&, reader = engine.map.shared().register_reader()](uint64_t k) mutable {
                    return halvern::sync::map_get_with(engine.map.shared(), reader, k).has_value();
                };
            },
            [&](uint64_t k) { engine.map.insert(k, k); }, [&](uint64_t k) { engine.map.remove(k); });
        m[i] = measure(
            r, opt, keys, [&] { return [&](uint64_t k) { return stdmap.get(k); }; },
            [&](uint64_t k) { stdmap.insert(k); }, [&](uint64_t k) { stdmap.remove(k); });
        b[i] = measure(
            r, opt, keys, [&] { return [&](uint64_t k) { return btree.get(k); }; },
            [&](uint64_t k) { btree.insert(k); }, [&](uint64_t k) { btree.remove(k); });
        std::printf("%8u %16.0f %16.0f %16.0f %10.2f %10.2f\n", r, e[i], m[i], b[i], e[i] / m[i], e[i] / b[i]);
    }
    std::printf("scaling 1 -> 4 readers: engine %.2fx, std::map %.2fx, absl::btree %.2fx\n", e[2] / e[0],
                m[2] / m[0], b[2] / b[0]);

    std::printf("\nconcurrent writes, engine, unpaced, best of %llu runs of %llu ms\n",
                static_cast<unsigned long long>(opt.runs), static_cast<unsigned long long>(opt.ms));
    std::printf("%8s %16s %16s\n", "writers", "changes/s", "per writer");
    double w[4];
    for (int i = 0; i < 4; ++i) {
        w[i] = 0;
        for (uint64_t run = 0; run < opt.runs; ++run) w[i] = std::max(w[i], measure_writes_once(engine.map, counts[i], opt));
        std::printf("%8u %16.0f %16.0f\n", counts[i], w[i], w[i] / counts[i]);
    }
    std::printf("4 writers vs 2: %.2fx\n", w[2] / w[1]);

    double node_map = 0;
    double node_set = 0;
    for (uint64_t run = 0; run < opt.runs; ++run) {
        node_map = std::max(node_map, measure_one_node_once<halvern::sync::SyncHalvernMap>(opt));
        node_set = std::max(node_set, measure_one_node_once<halvern::sync::SyncHalvernSet>(opt));
    }
    std::printf("\nchanges of one node, one writer: map %.0f/s, set %.0f/s; at the faster rate the version "
                "counter comes round after %.0f s\n",
                node_map, node_set, static_cast<double>(uint64_t{1} << 30) / std::max(node_map, node_set));

    std::printf("\nlen beside exact counts of %zu keys taken back to back, median of %llu runs of %llu ms\n",
                keys.size(), static_cast<unsigned long long>(opt.runs), static_cast<unsigned long long>(opt.ms));
    std::printf("%8s %16s %14s %16s\n", "counters", "len/s", "fallbacks/s", "exact counts/s");
    for (const unsigned n : {0u, 1u, 2u}) {
        std::vector<CountFigures> runs;
        for (uint64_t run = 0; run < opt.runs; ++run) {
            runs.push_back(measure_len_beside_counts_once(engine.map, n, opt, keys.size()));
        }
        std::sort(runs.begin(), runs.end(),
                  [](const CountFigures& a, const CountFigures& b) { return a.lens_per_second < b.lens_per_second; });
        const CountFigures& median = runs[runs.size() / 2];
        std::printf("%8u %16.0f %14.0f %16.0f\n", n, median.lens_per_second, median.fallbacks_per_second,
                    median.counts_per_second);
    }

    std::printf("\nwriters waiting out a snapshot of %zu keys, mean of %llu runs\n", keys.size(),
                static_cast<unsigned long long>(opt.runs));
    std::printf("%8s %14s %18s %18s\n", "writers", "snapshot ms", "writers' CPU ms", "CPU per writer");
    for (const unsigned n : counts) {
        double snap = 0;
        double cpu = 0;
        for (uint64_t run = 0; run < opt.runs; ++run) {
            const WaitFigures f = measure_waiting_once(engine.map, n, keys.size());
            snap += f.snapshot_seconds;
            cpu += f.writer_cpu;
        }
        const auto runs = static_cast<double>(opt.runs);
        std::printf("%8u %14.1f %18.1f %17.1f%%\n", n, 1e3 * snap / runs, 1e3 * cpu / runs, 100.0 * cpu / snap / n);
    }

    // A tenth of the keys, below 2^40 (see measure_beside_snapshots_once):
    // a snapshot of milliseconds, so that a run holds many.
    halvern::sync::SyncHalvernMap beside;
    for (std::size_t i = 0; i < keys.size() / 10; ++i) beside.insert(keys[i] & ((uint64_t{1} << 40) - 2), i);
    const uint64_t beside_keys = beside.len();
    std::printf("\nwriters beside snapshots of %llu keys taken back to back, unpaced, median of %llu runs of %llu ms\n",
                static_cast<unsigned long long>(beside_keys), static_cast<unsigned long long>(opt.runs),
                static_cast<unsigned long long>(opt.ms));
    std::printf("%8s %16s %22s %22s %12s\n", "writers", "changes/s", "longest optimistic ms", "longest exclusive ms",
                "snapshots");
    for (const unsigned n : {1u, 2u, 4u}) {
        std::vector<BesideFigures> runs;
        for (uint64_t run = 0; run < opt.runs; ++run) {
            runs.push_back(measure_beside_snapshots_once(beside, n, opt, beside_keys));
        }
        std::printf("%8u %16.0f %22.1f %22.1f %12.0f\n", n,
                    median_of(runs, [](const BesideFigures& f) { return f.changes_per_second; }),
                    median_of(runs, [](const BesideFigures& f) { return f.longest_insert_ms; }),
                    median_of(runs, [](const BesideFigures& f) { return f.longest_removal_ms; }),
                    median_of(runs, [](const BesideFigures& f) { return f.snapshots; }));
    }
    std::printf("engine len %llu (expected %zu)\n", static_cast<unsigned long long>(engine.map.len()), keys.size());
    return 0;
}
