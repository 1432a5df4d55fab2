// Engine benchmark: the integer set and map against std::set / std::map,
// std::unordered_set / std::unordered_map and absl::btree_set /
// absl::btree_map, side by side in one run.
//
//   engine_bench [--keys=N[,N...]] [--only=set|map] [--dist=sparse|dense|clustered]
//
// (default: 1M and 16M keys, every distribution, both flavours).
//
// For each key count and key distribution (random sparse 64-bit keys,
// dense sequential keys, clustered keys: runs of 100..1000 consecutive
// keys at random places) it reports, per container: bytes per key (the
// engine's mem_used; for the peers every byte their allocator handed out),
// insert ns per key, random hit and miss lookup ns per key, in-order
// iteration ns per key and, for the engine, count_below ns; then the
// engine's ratios against each peer (above 1: the engine is better).
//
// Sparse keys are inserted in random order, dense keys ascending, and the
// runs of clustered keys ascending each, runs in random order.
#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "map.h"
#include "peer_alloc.h"
#include "set.h"

namespace {

using std::uint64_t;
using Clock = std::chrono::steady_clock;

using Pair = std::pair<const uint64_t, uint64_t>;

// Values are a fixed function of the key, so each map adapter stores the same pairs for a workload
// and no value list has to be kept beside the keys.
inline uint64_t value_of(uint64_t key) { return key * 0x9e3779b97f4a7c15ULL + 1; }

// ---------------------------------------------------------------------------
// Uniform adapters
// ---------------------------------------------------------------------------

struct EngineSet {
    static constexpr const char* name = "halvern set";
    // measure checks this flag at compile time and times count_below only for adapters where it is
    // true.
    static constexpr bool engine = true;
    halvern::set::HalvernSet s;
    void insert(uint64_t k) { s.insert(k); }
    bool find(uint64_t k) const { return s.contains(k); }
    // The raw forward iterator's step fills k and v and returns false at the end; summing the keys
    // gives the walk a result that measure stores.
    uint64_t iterate() const {
        uint64_t sum = 0;
        halvern::set::SetIter it = s.iter_fwd_raw();
        uint64_t k;
        uint64_t v;
        while (it.step(k, v)) sum += k;
        return sum;
    }
    uint64_t count_below(uint64_t k) { return s.count_below(k); }
    // The engine reports its own byte count; it is converted to the signed type that the peers'
    // allocator counter uses.
    int64_t bytes() const { return static_cast<int64_t>(s.mem_used()); }
};

// Same shape as EngineSet, but each key is stored with value_of(k), and a lookup counts as found
// when get returns a value.
struct EngineMap {
    static constexpr const char* name = "halvern map";
    static constexpr bool engine = true;
    halvern::map::HalvernMap m;
    void insert(uint64_t k) { m.insert(k, value_of(k)); }
    bool find(uint64_t k) const { return m.get(k).has_value(); }
    // Sums key XOR value over the walk, so both halves of every pair are read.
    uint64_t iterate() const {
        uint64_t sum = 0;
        halvern::map::MapIter it = m.iter_fwd_raw();
        uint64_t k;
        uint64_t v;
        while (it.step(k, v)) sum += k ^ v;
        return sum;
    }
    uint64_t count_below(uint64_t k) { return m.count_below(k); }
    int64_t bytes() const { return static_cast<int64_t>(m.mem_used()); }
};

// Wraps a standard or absl container; Map chooses at compile time between emplacing a (key, value)
// pair and a plain insert, and iterate mirrors the engine adapters' sums.
template <class C, bool Map>
struct Peer {
    static constexpr bool engine = false;
    C c;
    void insert(uint64_t k) {
        if constexpr (Map) {
            c.emplace(k, value_of(k));
        } else {
            c.insert(k);
        }
    }
    bool find(uint64_t k) const { return c.find(k) != c.end(); }
    uint64_t iterate() const {
        uint64_t sum = 0;
        for (const auto& e : c) {
            if constexpr (Map) {
                sum += e.first ^ e.second;
            } else {
                sum += e;
            }
        }
        return sum;
    }
    // Never timed: measure calls count_below only for engine adapters, so peers keep the -1 that
    // print_row shows as n/a.
    uint64_t count_below(uint64_t) { return 0; }
    // Reads the counting allocator's global, which measure zeroes before building the container;
    // since each container is destroyed when its measure returns, it holds what this one container
    // has allocated and not yet freed.
    int64_t bytes() const { return g_peer_bytes; }
};

// The counting allocator routes every node, bucket and array allocation of the peer through
// g_peer_bytes.
struct StdSet : Peer<std::set<uint64_t, std::less<>, CountingAllocator<uint64_t>>, false> {
    static constexpr const char* name = "std::set";
};
struct StdUnorderedSet
    : Peer<std::unordered_set<uint64_t, std::hash<uint64_t>, std::equal_to<>, CountingAllocator<uint64_t>>, false> {
    static constexpr const char* name = "std::unordered_set";
};
struct AbslBtreeSet : Peer<absl::btree_set<uint64_t, std::less<>, CountingAllocator<uint64_t>>, false> {
    static constexpr const char* name = "absl::btree_set";
};
struct StdMap : Peer<std::map<uint64_t, uint64_t, std::less<>, CountingAllocator<Pair>>, true> {
    static constexpr const char* name = "std::map";
};
struct StdUnorderedMap
    : Peer<std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<>, CountingAllocator<Pair>>,
           true> {
    static constexpr const char* name = "std::unordered_map";
};
struct AbslBtreeMap : Peer<absl::btree_map<uint64_t, uint64_t, std::less<>, CountingAllocator<Pair>>, true> {
    static constexpr const char* name = "absl::btree_map";
};

// ---------------------------------------------------------------------------
// Workloads
// ---------------------------------------------------------------------------

struct Workload {
    std::string dist;
    std::vector<uint64_t> insert_order;  // distinct keys in insertion order
    std::vector<uint64_t> hits;          // present keys, random order
    std::vector<uint64_t> misses;        // absent keys, random order
    std::vector<uint64_t> bounds;        // count_below arguments
};

// Cap on hit and miss probes per workload; smaller key counts use n probes each instead.
constexpr std::size_t PROBES = 2'000'000;

// Builds every key list from one seeded generator, so a given seed always yields the same
// workload. Any dist other than sparse or dense gets the clustered layout.
Workload make_workload(const std::string& dist, std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Workload w;
    w.dist = dist;
    std::vector<uint64_t>& keys = w.insert_order;
    keys.reserve(n);
    if (dist == "sparse") {
        // rng() can repeat a value; the seen set drops repeats, so insert_order ends with exactly
        // n distinct keys.
        std::unordered_set<uint64_t> seen;
        seen.reserve(n);
        while (keys.size() < n) {
            const uint64_t k = rng();
            if (seen.insert(k).second) keys.push_back(k);
        }
    } else if (dist == "dense") {
        for (uint64_t i = 0; i < n; ++i) keys.push_back(i);
    } else {
        // Runs of 100..1000 consecutive keys at random places.
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        std::size_t total = 0;
        while (total < n) {
            // Run lengths lie in 100..1000, and the last run is cut to fill exactly n: with total
            // = 999,950 and n = 1,000,000 it gets 50.
            const uint64_t len = std::min<uint64_t>(100 + rng() % 901, n - total);
            // Clearing the low 12 bits puts each start on a multiple of 4096, and clearing the top
            // bit keeps it below 2^63, so start + len cannot wrap.
            runs.emplace_back(rng() & ~uint64_t{0xfff} & (~uint64_t{0} >> 1), len);
            total += len;
        }
        // Once runs are sorted by start, the overlap pass only has to compare each run with its
        // predecessor.
        std::sort(runs.begin(), runs.end());
        for (std::size_t i = 1; i < runs.size(); ++i) {  // no overlap
            // A run that begins inside its predecessor is moved past it, leaving a gap of 1..5000
            // keys. For example, a predecessor (8192, 500) ends at 8691, so a start of 8192
            // becomes 8693 plus the random gap. The moved start is then what the next run is
            // compared against.
            if (runs[i].first < runs[i - 1].first + runs[i - 1].second) {
                runs[i].first = runs[i - 1].first + runs[i - 1].second + 1 + (rng() % 5000);
            }
        }
        // Shuffling the runs inserts them in random order while each run stays ascending.
        std::shuffle(runs.begin(), runs.end(), rng);
        for (const auto& [start, len] : runs) {
            for (uint64_t i = 0; i < len; ++i) keys.push_back(start + i);
        }
    }
    // The sorted copy is the absence test for misses and the pool from which count_below bounds
    // are drawn.
    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t probes = std::min(PROBES, n);
    // Hits are drawn with replacement, so one key may be probed several times and another never.
    for (std::size_t i = 0; i < probes; ++i) w.hits.push_back(keys[rng() % n]);
    while (w.misses.size() < probes) {
        uint64_t k;
        if (dist == "dense") {
            // Dense keys are 0..n-1, so every draw from [n, 5n) is absent.
            k = n + rng() % (4 * n);
        } else if (dist == "clustered" && (rng() & 1)) {
            // Half the clustered misses land 1..2000 past a present key, close to a run; any that
            // hit another key are dropped by the binary search below.
            k = sorted[rng() % n] + 1 + rng() % 2000;  // near a run
        } else {
            k = rng();
        }
        // Only absent keys are kept, and drawing goes on until there are as many misses as probes.
        if (!std::binary_search(sorted.begin(), sorted.end(), k)) w.misses.push_back(k);
    }
    // A fixed 200,000 bounds, each a present key plus 0..3, so counts are asked at or just after
    // real keys.
    for (std::size_t i = 0; i < 200'000; ++i) w.bounds.push_back(sorted[rng() % n] + (rng() & 3));
    return w;
}

// ---------------------------------------------------------------------------
// Measurement
// ---------------------------------------------------------------------------

struct Figures {
    std::string name;
    double bytes_per_key = 0;
    double insert_ns = 0;
    double hit_ns = 0;
    double miss_ns = 0;
    double iter_ns = 0;
    // -1 means count_below was not measured; print_row prints n/a for it.
    double count_below_ns = -1;
};

// Runs f once and divides the elapsed steady-clock nanoseconds by n, the number of operations f
// performs.
template <class F>
double ns_per(std::size_t n, F&& f) {
    const auto t0 = Clock::now();
    f();
    const auto t1 = Clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

// Storing the sums into a volatile keeps the results of the timed loops observable.
volatile uint64_t g_sink = 0;

template <class C>
Figures measure(const Workload& w) {
    // Zeroing before construction makes the allocator counter reflect only this container.
    g_peer_bytes = 0;
    auto c = std::make_unique<C>();
    Figures f;
    f.name = C::name;
    const std::size_t n = w.insert_order.size();
    f.insert_ns = ns_per(n, [&] {
        for (const uint64_t k : w.insert_order) c->insert(k);
    });
    // Bytes are read straight after the inserts, before any lookup runs.
    f.bytes_per_key = static_cast<double>(c->bytes()) / static_cast<double>(n);
    uint64_t found = 0;
    f.hit_ns = ns_per(w.hits.size(), [&] {
        for (const uint64_t k : w.hits) found += c->find(k);
    });
    // A present key that is not found ends the program with status 1 instead of reporting timings.
    if (found != w.hits.size()) {
        std::fprintf(stderr, "%s: %llu of %zu hits found\n", C::name, static_cast<unsigned long long>(found),
                     w.hits.size());
        std::exit(1);
    }
    found = 0;
    f.miss_ns = ns_per(w.misses.size(), [&] {
        for (const uint64_t k : w.misses) found += c->find(k);
    });
    if (found != 0) {
        std::fprintf(stderr, "%s: a miss was found\n", C::name);
        std::exit(1);
    }
    uint64_t sum = 0;
    // One full walk divided by n gives the time per element.
    f.iter_ns = ns_per(n, [&] { sum += c->iterate(); });
    if constexpr (C::engine) {
        f.count_below_ns = ns_per(w.bounds.size(), [&] {
            for (const uint64_t k : w.bounds) sum += c->count_below(k);
        });
    }
    // Written as a plain assignment because g_sink is volatile.
    g_sink = g_sink + sum;
    return f;
}

void print_header(const char* flavour, const Workload& w) {
    std::printf("\n== %s, %s keys, n = %zu ==\n", flavour, w.dist.c_str(), w.insert_order.size());
    std::printf("%-20s %10s %10s %10s %10s %10s %12s\n", "container", "bytes/key", "insert ns", "hit ns", "miss ns",
                "iter ns", "count_below");
}

void print_row(const Figures& f) {
    std::printf("%-20s %10.2f %10.1f %10.1f %10.1f %10.2f", f.name.c_str(), f.bytes_per_key, f.insert_ns, f.hit_ns,
                f.miss_ns, f.iter_ns);
    if (f.count_below_ns >= 0) {
        std::printf(" %10.1f ns\n", f.count_below_ns);
    } else {
        std::printf(" %12s\n", "n/a");
    }
}

void print_ratios(const Figures& e, const std::vector<Figures>& peers) {
    for (const Figures& p : peers) {
        // Each ratio is peer over engine, so above 1 means the engine uses fewer bytes or less
        // time; 40 bytes per key against 16 prints 2.50x.
        std::printf("  vs %-18s  bytes %5.2fx  insert %5.2fx  hit %5.2fx  miss %5.2fx  iter %5.2fx\n", p.name.c_str(),
                    p.bytes_per_key / e.bytes_per_key, p.insert_ns / e.insert_ns, p.hit_ns / e.hit_ns,
                    p.miss_ns / e.miss_ns, p.iter_ns / e.iter_ns);
    }
    // insert_ns is nanoseconds per insert, so 1e3 divided by it gives millions per second: 50 ns
    // gives 20 M/s.
    std::printf("  engine: %.2f M inserts/s\n", 1e3 / e.insert_ns);
}

// The engine is measured first, then the peers in template-argument order. Each container is freed
// before the next one is built, and all of them use the same workload.
template <class Engine, class... Peers>
void run_flavour(const char* flavour, const Workload& w) {
    print_header(flavour, w);
    const Figures e = measure<Engine>(w);
    print_row(e);
    std::vector<Figures> peers;
    (peers.push_back(measure<Peers>(w)), ...);
    for (const Figures& p : peers) print_row(p);
    print_ratios(e, peers);
    std::fflush(stdout);
}

// "1M,16M", "500k", "1000000".
std::vector<std::size_t> parse_counts(const std::string& list) {
    std::vector<std::size_t> out;
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(pos, comma - pos);
        double v = std::strtod(item.c_str(), nullptr);
        if (!item.empty() && (item.back() == 'M' || item.back() == 'm')) v *= 1e6;
        if (!item.empty() && (item.back() == 'K' || item.back() == 'k')) v *= 1e3;
        // The cast drops any fractional part of the scaled value.
        out.push_back(static_cast<std::size_t>(v));
        pos = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts = {1'000'000, 16'000'000};
    std::string only;
    std::vector<std::string> dists = {"sparse", "dense", "clustered"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // rfind(prefix, 0) == 0 tests for a prefix; each of the three option prefixes is 7
        // characters long, hence substr(7).
        if (a.rfind("--keys=", 0) == 0) {
            counts = parse_counts(a.substr(7));
        } else if (a.rfind("--only=", 0) == 0) {
            only = a.substr(7);
        } else if (a.rfind("--dist=", 0) == 0) {
            // --dist replaces the list with a single distribution; when an option is repeated, the
            // last one wins.
            dists = {a.substr(7)};
        } else {
            std::fprintf(stderr, "usage: %s [--keys=N[,N...]] [--only=set|map] [--dist=sparse|dense|clustered]\n",
                         argv[0]);
            return 2;
        }
    }
    for (const std::size_t n : counts) {
        for (const std::string& dist : dists) {
            // Seed 42 gives the same workload on every run of the program, shared by the set and
            // map flavours.
            const Workload w = make_workload(dist, n, 42);
            if (only.empty() || only == "set") {
                run_flavour<EngineSet, StdSet, StdUnorderedSet, AbslBtreeSet>("set", w);
            }
            if (only.empty() || only == "map") {
                run_flavour<EngineMap, StdMap, StdUnorderedMap, AbslBtreeMap>("map", w);
            }
        }
    }
    return 0;
}
