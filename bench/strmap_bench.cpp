// String-key benchmark: the string map and the ordered byte-key map
// against std::map<std::string, u64>, absl::btree_map<std::string, u64>
// and a sorted vector of (string, u64), side by side in one run.
//
//   strmap_bench [--keys=N] [--prefix=BYTES] [--shapes=url,random,int]
//
// (default: 1M keys, every shape; the long-prefix insertion uses 1 MiB).
//
// Key shapes: URL-like keys with long shared prefixes, random keys of 8 to
// 24 bytes (no 0x00), and 8-byte big-endian random integers (these hold
// 0x00 bytes, so the string map sits that shape out). Per container: bytes
// per key (the engine's mem_used; for the peers every byte their allocator
// handed out, key buffers included), insert ns per key (random order; the
// sorted vector: append all, then sort), hit and miss lookups, ordered
// neighbour search (first key after a random absent key), and a full
// ordered listing; then the engine's ratios against each peer (above 1:
// the engine is better). The string map also lists by one search per key
// (what a listing without the walk would cost) next to its walk, and looks
// its hits up once more through the NUL-checking lookup the Python class
// uses. Per engine, the time of one mem_used call with all keys in, and
// with the first 1,000.
//
// Last, two keys sharing a long prefix are inserted into an empty string
// map: the time is linear in the prefix.
#include <absl/container/btree_map.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ordered_bytesmap.h"
#include "peer_alloc.h"
#include "strmap.h"

namespace {

using std::uint64_t;
using Clock = std::chrono::steady_clock;
using PeerString = std::basic_string<char, std::char_traits<char>, CountingAllocator<char>>;

// Values come from the insertion index, so every container gets the same value for the same key.
inline uint64_t value_of(std::size_t i) { return i * 0x9e3779b97f4a7c15ULL + 1; }

// Views the string's bytes without copying them; the view is valid only while s lives and stays
// unchanged.
halvern::strmap::ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------------------
// Key shapes
// ---------------------------------------------------------------------------

struct Workload {
    std::string shape;
    bool has_nul = false;
    std::vector<std::string> keys;    // distinct, in insertion order
    std::vector<std::string> hits;    // present keys, random order
    std::vector<std::string> misses;  // absent keys, random order
};

// Every key starts with the same scheme and host stem, followed by one of 20 host numbers, a
// section and a category, so keys share long prefixes. Repeats are possible; make_workload drops
// them.
std::string url_key(std::mt19937_64& rng) {
    static const char* const sections[] = {"news", "sport", "products", "docs", "blog", "users"};
    std::string k = "https://www.example-site-" + std::to_string(rng() % 20) + ".com/";
    k += sections[rng() % 6];
    k += "/category-" + std::to_string(rng() % 50) + "/item-" + std::to_string(rng() % 100000000) + ".html";
    return k;
}

std::string random_key(std::mt19937_64& rng) {
    // The length is 8 + 0..16, so 8..24 bytes, and each byte is 1..255, so no key holds 0x00.
    std::string k(8 + rng() % 17, ' ');
    for (char& c : k) c = static_cast<char>(1 + rng() % 255);
    return k;
}

std::string int_key(std::mt19937_64& rng) {
    const uint64_t v = rng();
    std::string k(8, ' ');
    // Writing the most significant byte first makes byte-by-byte order match numeric order; any
    // byte may be zero.
    for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(v >> (56 - 8 * i));
    return k;
}

Workload make_workload(const std::string& shape, std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Any shape other than url or random selects int_key.
    const auto gen = shape == "url" ? url_key : shape == "random" ? random_key : int_key;
    Workload w;
    w.shape = shape;
    // One seen set covers both keys and misses, so no miss equals a key and neither list repeats.
    // It ends holding 2n strings, hence the reserve.
    std::unordered_set<std::string> seen;
    seen.reserve(2 * n);
    while (w.keys.size() < n) {
        std::string k = gen(rng);
        if (seen.insert(k).second) w.keys.push_back(std::move(k));
    }
    while (w.misses.size() < n) {
        std::string k = gen(rng);
        if (seen.insert(k).second) w.misses.push_back(std::move(k));
    }
    // Hits are every key exactly once, shuffled, so a hit loop performs n lookups and should find
    // all n.
    w.hits = w.keys;
    std::shuffle(w.hits.begin(), w.hits.end(), rng);
    // Set if any key contains a zero byte; run_shape then leaves the string map out.
    for (const std::string& k : w.keys) w.has_nul |= k.find('\0') != std::string::npos;
    return w;
}

// ---------------------------------------------------------------------------
// Uniform adapters
// ---------------------------------------------------------------------------

struct Figures {
    double bytes_per_key = 0;
    double insert_ns = 0, hit_ns = 0, miss_ns = 0, next_ns = 0, list_ns = 0;
    // -1 marks figures that only some adapters produce; print_row leaves them out.
    double list_by_search_ns = -1;
    double checked_hit_ns = -1;
    double mem_used_ns = -1, mem_used_1k_ns = -1;
};

struct EngineStr {
    static constexpr const char* name = "halvern strmap";
    halvern::strmap::HalvernStrMap m;
    void insert(const std::string& k, uint64_t v) { m.insert(view(k), v); }
    bool find(const std::string& k) const { return m.get(view(k)).has_value(); }
    // Times the NUL-checking lookup; on a hit, the value field of its result is set.
    bool find_checked(const std::string& k) const { return m.lookup(view(k)).value.has_value(); }
    // Returns the value of the first key after k, or 0 when there is none; measure sums it into
    // g_sink.
    uint64_t next_after(const std::string& k) const {
        const auto f = m.next_after(view(k));
        return f ? *f->value : 0;
    }
    // Walks the map in order; adding value and key length reads both parts of each entry.
    uint64_t list() const {
        uint64_t sum = 0;
        halvern::strmap::Walk w(m);
        while (const auto s = w.next()) sum += *s->value + s->key.size();
        return sum;
    }
    // Starts at first() and searches next_after of each returned key, one search per entry, until
    // next_after returns nothing.
    uint64_t list_by_search() const {
        uint64_t sum = 0;
        for (auto f = m.first(); f; f = m.next_after(f->key)) sum += *f->value + f->key.size();
        return sum;
    }
    int64_t bytes() const { return static_cast<int64_t>(m.mem_used()); }
};

struct EngineOrdered {
    static constexpr const char* name = "halvern ordered bytes";
    halvern::ordered_bytesmap::HalvernOrderedBytesMap m;
    void insert(const std::string& k, uint64_t v) { m.insert(view(k), v); }
    bool find(const std::string& k) const { return m.get(view(k)).has_value(); }
    uint64_t next_after(const std::string& k) const {
        const auto f = m.next_after(view(k));
        return f ? *f->value : 0;
    }
    uint64_t list() const {
        uint64_t sum = 0;
        halvern::ordered_bytesmap::OrderedBytesCursor c(m);
        while (const auto e = c.next_owned()) sum += e->second + e->first.size();
        return sum;
    }
    int64_t bytes() const { return static_cast<int64_t>(m.mem_used()); }
};

template <class C>
struct TreePeer {
    C c;
    // Keys are copied into PeerString, so their heap buffers are counted in g_peer_bytes along
    // with the nodes.
    void insert(const std::string& k, uint64_t v) { c.emplace(PeerString(k.data(), k.size()), v); }
    // Probing with a string_view through the transparent KeyLess avoids building a PeerString per
    // lookup, which would allocate and be counted.
    bool find(const std::string& k) const { return c.find(std::string_view(k)) != c.end(); }
    uint64_t next_after(const std::string& k) const {
        // upper_bound gives the first key strictly greater than k, matching the engines'
        // next_after.
        const auto it = c.upper_bound(std::string_view(k));
        return it == c.end() ? 0 : it->second;
    }
    uint64_t list() const {
        uint64_t sum = 0;
        for (const auto& [k, v] : c) sum += v + k.size();
        return sum;
    }
    int64_t bytes() const { return g_peer_bytes; }
};

// Ordering of peer keys against plain probes without a conversion.
struct KeyLess {
    using is_transparent = void;
    // PeerString converts to string_view, so this one comparator orders both stored keys and plain
    // probes; is_transparent allows find and upper_bound with a string_view.
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
};

using PeerPair = std::pair<const PeerString, uint64_t>;

struct StdMap : TreePeer<std::map<PeerString, uint64_t, KeyLess, CountingAllocator<PeerPair>>> {
    static constexpr const char* name = "std::map";
};
struct AbslBtreeMap : TreePeer<absl::btree_map<PeerString, uint64_t, KeyLess, CountingAllocator<PeerPair>>> {
    static constexpr const char* name = "absl::btree_map";
};

struct SortedVector {
    static constexpr const char* name = "sorted vector";
    using Item = std::pair<PeerString, uint64_t>;
    // Both the vector's slots and its strings use the counting allocator, so key buffers are
    // counted as well.
    std::vector<Item, CountingAllocator<Item>> v;
    // Insert only appends; the vector stays unsorted until finish runs.
    void insert(const std::string& k, uint64_t value) { v.emplace_back(PeerString(k.data(), k.size()), value); }
    // measure calls finish inside the timed insert phase, so insert_ns includes the sort.
    // shrink_to_fit requests release of spare capacity before bytes() is read.
    void finish() {
        std::sort(v.begin(), v.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
        v.shrink_to_fit();
    }
    // Binary search, so lower, find and next_after need finish to have sorted the vector.
    auto lower(std::string_view k) const {
        return std::lower_bound(v.begin(), v.end(), k,
                                [](const Item& a, std::string_view b) { return std::string_view(a.first) < b; });
    }
    bool find(const std::string& k) const {
        const auto it = lower(k);
        return it != v.end() && std::string_view(it->first) == k;
    }
    uint64_t next_after(const std::string& k) const {
        // With the probe on the left, upper_bound returns the first stored key greater than k.
        const auto it = std::upper_bound(v.begin(), v.end(), std::string_view(k),
                                         [](std::string_view a, const Item& b) { return a < std::string_view(b.first); });
        return it == v.end() ? 0 : it->second;
    }
    uint64_t list() const {
        uint64_t sum = 0;
        for (const auto& [k, value] : v) sum += value + k.size();
        return sum;
    }
    int64_t bytes() const { return g_peer_bytes; }
};

// Collects results of the timed calls; main reads it to choose its exit status.
uint64_t g_sink = 0;

// Nanoseconds of one mem_used call, the best of 200.
template <class M>
double mem_used_time(const M& m) {
    // Taking the minimum over 200 calls filters out interruptions; the start value is above any
    // real time.
    double best = 1e30;
    for (int i = 0; i < 200; ++i) {
        const auto t0 = Clock::now();
        g_sink += m.mem_used();
        best = std::min(best, seconds_since(t0) * 1e9);
    }
    return best;
}

template <class C>
Figures measure(const Workload& w) {
    Figures f;
    const std::size_t n = w.keys.size();
    g_peer_bytes = 0;
    auto c = std::make_unique<C>();
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) c->insert(w.keys[i], value_of(i));
    // Only SortedVector has finish; the requires expression chooses the call at compile time.
    if constexpr (requires { c->finish(); }) c->finish();
    // Like every figure here, this is total time divided by n, in nanoseconds per key.
    f.insert_ns = seconds_since(t0) * 1e9 / n;
    f.bytes_per_key = static_cast<double>(c->bytes()) / n;

    uint64_t found = 0;
    t0 = Clock::now();
    for (const std::string& k : w.hits) found += c->find(k);
    f.hit_ns = seconds_since(t0) * 1e9 / n;
    // A shortfall is only reported on stderr; the run goes on.
    if (found != n) std::fprintf(stderr, "%s: %zu of %zu hits found\n", C::name, static_cast<std::size_t>(found), n);
    t0 = Clock::now();
    // Misses keep adding to found, which stands at n after the hits, so any miss that is found
    // pushes it above n.
    for (const std::string& k : w.misses) found += c->find(k);
    f.miss_ns = seconds_since(t0) * 1e9 / n;
    if (found != n) std::fprintf(stderr, "%s: a miss was found\n", C::name);
    t0 = Clock::now();
    // Every miss is absent, so each neighbour search answers with the key just past a gap.
    for (const std::string& k : w.misses) g_sink += c->next_after(k);
    f.next_ns = seconds_since(t0) * 1e9 / n;
    t0 = Clock::now();
    g_sink += c->list();
    f.list_ns = seconds_since(t0) * 1e9 / n;
    if constexpr (requires { c->list_by_search(); }) {
        t0 = Clock::now();
        g_sink += c->list_by_search();
        f.list_by_search_ns = seconds_since(t0) * 1e9 / n;
    }
    // Only EngineStr has find_checked; it repeats the hit lookups through that path.
    if constexpr (requires { c->find_checked(w.hits[0]); }) {
        found = 0;
        t0 = Clock::now();
        for (const std::string& k : w.hits) found += c->find_checked(k);
        f.checked_hit_ns = seconds_since(t0) * 1e9 / n;
        if (found != n) std::fprintf(stderr, "%s: a checked hit was missed\n", C::name);
    }
    // Only the engine adapters have a member m with mem_used. It is timed with all n keys, then on
    // a second map built from the first min(n, 1000) keys.
    if constexpr (requires { c->m.mem_used(); }) {
        f.mem_used_ns = mem_used_time(c->m);
        auto small = std::make_unique<C>();
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 1000); ++i) small->insert(w.keys[i], value_of(i));
        f.mem_used_1k_ns = mem_used_time(small->m);
    }
    return f;
}

void print_row(const char* name, const Figures& f) {
    std::printf("  %-22s %9.1f %9.0f %9.0f %9.0f %9.0f %9.1f", name, f.bytes_per_key, f.insert_ns, f.hit_ns, f.miss_ns,
                f.next_ns, f.list_ns);
    if (f.list_by_search_ns >= 0) std::printf("   (listing by one search per key: %.0f ns/key)", f.list_by_search_ns);
    if (f.checked_hit_ns >= 0) std::printf("   (NUL-checking hit: %.0f ns)", f.checked_hit_ns);
    if (f.mem_used_ns >= 0) {
        std::printf("   (mem_used: %.0f ns, %.0f ns at 1,000 keys)", f.mem_used_ns, f.mem_used_1k_ns);
    }
    std::printf("\n");
}

void print_ratios(const char* engine, const Figures& e, const char* peer, const Figures& p) {
    std::printf("  %-22s vs %-16s memory %5.2fx  insert %5.2fx  hit %5.2fx  miss %5.2fx  next %5.2fx  list %5.2fx\n",
                engine, peer, p.bytes_per_key / e.bytes_per_key, p.insert_ns / e.insert_ns, p.hit_ns / e.hit_ns,
                p.miss_ns / e.miss_ns, p.next_ns / e.next_ns, p.list_ns / e.list_ns);
}

// Builds the workload with seed 42, measures engines then peers one after another, each container
// freed when its measure returns, then prints every row and every engine-against-peer ratio.
void run_shape(const std::string& shape, std::size_t n) {
    const Workload w = make_workload(shape, n, 42);
    std::printf("\n== %s keys, %zu keys\n", shape.c_str(), n);
    std::printf("  %-22s %9s %9s %9s %9s %9s %9s\n", "container", "B/key", "insert", "hit", "miss", "next",
                "list");
    std::vector<std::pair<const char*, Figures>> engines;
    // For shapes whose keys hold a zero byte, the string map is skipped and only the ordered map
    // is compared.
    if (!w.has_nul) engines.emplace_back(EngineStr::name, measure<EngineStr>(w));
    engines.emplace_back(EngineOrdered::name, measure<EngineOrdered>(w));
    // Peers are measured in array order, after the engines.
    const std::pair<const char*, Figures> peers[] = {
        {StdMap::name, measure<StdMap>(w)},
        {AbslBtreeMap::name, measure<AbslBtreeMap>(w)},
        {SortedVector::name, measure<SortedVector>(w)},
    };
    for (const auto& [name, f] : engines) print_row(name, f);
    for (const auto& [name, f] : peers) print_row(name, f);
    std::printf("  ratios (peer / engine; above 1: the engine is better)\n");
    for (const auto& [ename, e] : engines) {
        for (const auto& [pname, p] : peers) print_ratios(ename, e, pname, p);
    }
}

// Inserts prefix + "x" untimed, then times only prefix + "y", which shares the whole prefix; a 1
// MiB prefix taking 0.002 s prints about 1.91 ns per byte.
void long_prefix(std::size_t prefix_bytes) {
    const std::string prefix(prefix_bytes, 'q');
    halvern::strmap::HalvernStrMap m;
    m.insert(view(prefix + "x"), 1);
    const auto t0 = Clock::now();
    m.insert(view(prefix + "y"), 2);
    const double s = seconds_since(t0);
    std::printf("\n== two keys sharing a %zu-byte prefix: second insertion %.3f s (%.2f ns per prefix byte)\n",
                prefix_bytes, s, s * 1e9 / static_cast<double>(prefix_bytes));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 1'000'000;
    std::size_t prefix = std::size_t{1} << 20;
    std::string shapes = "url,random,int";
    for (int i = 1; i < argc; ++i) {
        // strtoull parses digits after the option prefix; "--prefix=" and "--shapes=" are both 9
        // characters.
        if (std::strncmp(argv[i], "--keys=", 7) == 0) n = std::strtoull(argv[i] + 7, nullptr, 10);
        else if (std::strncmp(argv[i], "--prefix=", 9) == 0) prefix = std::strtoull(argv[i] + 9, nullptr, 10);
        else if (std::strncmp(argv[i], "--shapes=", 9) == 0) shapes = argv[i] + 9;
        else {
            std::fprintf(stderr, "usage: strmap_bench [--keys=N] [--prefix=BYTES] [--shapes=url,random,int]\n");
            return 2;
        }
    }
    std::printf("ns per key; B/key = bytes in use per key\n");
    for (const char* shape : {"url", "random", "int"}) {
        // Wrapping both the list and the name in commas matches whole items only; shapes always
        // run in the order url, random, int, whatever order the list gives.
        if (("," + shapes + ",").find("," + std::string(shape) + ",") != std::string::npos) run_shape(shape, n);
    }
    // The long-prefix test runs even when no shape was selected.
    long_prefix(prefix);
    // Reading g_sink keeps the summed results live; the status is 1 only if the sum happens to
    // equal 42.
    return g_sink == 42 ? 1 : 0;
}
