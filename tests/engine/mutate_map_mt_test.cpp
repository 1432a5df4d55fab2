// One writer changes a map-flavour trie on a collector-backed allocator
// while readers look keys up without locks, by the reader protocol: read
// the guard of an edge (the tree word at the root, else the version word
// of the branch node holding it), restart while it is odd, read what it
// guards, and restart unless the guard still holds the value first read;
// pin the collector's epoch around each lookup.
//
// Stable keys are inserted before the readers start and never touched
// again; every lookup of one must return its exact value. Volatile keys,
// interleaved with them so that leaves split, condense and convert and
// branches grow and shrink around the stable ones, are inserted, replaced
// and removed by the writer; a lookup of one may find it or not, but a
// value found must be one the writer stored for that key.
//
// Four writers: the versioned one on a covered tree, bumping the tree
// word around its own root stores; the versioned and unversioned ones
// inside an exclusive section that holds the tree word odd (the
// covered-root flag at 2), as the concurrent map's fallback does; and the
// unversioned one below a root branch whose version word the writer holds
// odd across each call, as the routine itself does for a child edge: there
// readers pass the root and meet the unversioned writer's own node locks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "alloc.h"
#include "get.h"
#include "mutate.h"
#include "mutate_map.h"
#include "nav.h"
#include "occ.h"
#include "support/fixture.h"
#include "validate.h"

namespace halvern {
namespace {

using mutate_map::MapInsertResult;
using node::BYTE_MASKS;
using node::Edge;
using std::uint32_t;
using std::uint64_t;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int WRITER_OPS = 20000;
#else
constexpr int WRITER_OPS = 100000;
#endif
constexpr int READERS = 3;

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}
uint64_t stable_value(uint64_t key) { return mix(key); }
// A volatile key's values keep the key's mark in their upper half.
uint64_t volatile_value(uint64_t key, uint64_t generation) {
    return (mix(key) & ~uint64_t{0xffffffff}) | (generation & 0xffffffff);
}
bool is_value_of(uint64_t key, uint64_t value) { return ((value ^ mix(key)) >> 32) == 0; }

// ---------------------------------------------------------------------------
// Optimistic reader
// ---------------------------------------------------------------------------

// Every read of the trie is an acquire load: a read that sees a writer's
// store then also sees the increment that opened its window, and the
// guard's second read stays after all of them (no fences: ThreadSanitizer
// does not model them).
template <class T>
T load_acquire(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}

// The guard of the edge a reader follows and the value it read there.
struct Seen {
    const std::atomic<uint64_t>* tree;
    const uint32_t* version;
    uint64_t value;

    // True while nothing the guard covers has changed since it was read.
    bool still() const {
        return tree != nullptr ? tree->load(std::memory_order_acquire) == value : load_acquire(*version) == value;
    }
};

enum class Read : uint8_t { Found, Absent, Retry, Broken };
struct Lookup {
    Read read;
    uint64_t value;
};

Edge load_edge(const Edge& e) { return Edge{load_acquire(e.word0), load_acquire(e.word1)}; }

inline bool below_prefix(uint64_t word1, uint64_t key, unsigned level, unsigned child) {
    return child >= level || ((key ^ word1) & (BYTE_MASKS[level - child] << (8 * child))) == 0;
}
inline unsigned digit_at(uint64_t key, unsigned level) { return (key >> (8 * (level - 1))) & 0xff; }
inline unsigned rank_below(uint32_t word, unsigned bit) { return __builtin_popcount(word & ((1u << bit) - 1)); }

// A branch node's version word, or none while it is locked.
bool read_version(const uint32_t& word, uint64_t& out) {
    const uint32_t v = load_acquire(word);
    out = v;
    return (v & 1) == 0;
}

// One attempt at a lookup; Retry when a guard moved under it.
Lookup try_lookup(const std::atomic<uint64_t>& tree, const Edge& root, uint64_t key) {
    const uint64_t t = tree.load(std::memory_order_acquire);
    if (t & 1) return {Read::Retry, 0};
    Seen guard{&tree, nullptr, t};
    Edge e = load_edge(root);
    if (!guard.still()) return {Read::Retry, 0};
    unsigned level = 8;
    auto settle = [&guard](Read r, uint64_t value = 0) {
        return guard.still() ? Lookup{r, value} : Lookup{Read::Retry, 0};
    };
    for (;;) {
        const uint8_t tag = e.tag_byte();
        const node::DecodedTag d = Edge::tag(tag);
        if (d.is_immediate()) {
            const unsigned k = d.key_size;
            for (unsigned i = 0; i < d.count; ++i) {
                if (((e.word1 >> (8 * k * i)) & BYTE_MASKS[k]) != (key & BYTE_MASKS[k])) continue;
                if (d.count == 1) return {Read::Found, e.word0};
                return settle(Read::Found, load_acquire(e.block<const uint64_t>()[i]));
            }
            return {Read::Absent, 0};
        }
        switch (tag) {
            case node::TAG_EMPTY:
                return {Read::Absent, 0};
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                const auto* n = e.block<const node::LinearBranch3>();
                uint64_t v;
                if (!read_version(n->version, v)) return {Read::Retry, 0};
                const Seen here{nullptr, &n->version, v};
                const unsigned f = load_acquire(n->level);
                const unsigned count = load_acquire(n->count);
                if (f < 1 || f > level || count > (tag == node::TAG_LINEAR3 ? 3u : 7u)) {
                    return here.still() ? Lookup{Read::Broken, 0} : Lookup{Read::Retry, 0};
                }
                if (!below_prefix(e.word1, key, level, f)) return {Read::Absent, 0};
                const unsigned digit = digit_at(key, f);
                unsigned slot = count;
                for (unsigned i = 0; i < count; ++i) {
                    if (load_acquire(n->digits[i]) == digit) slot = i;
                }
                if (slot == count) return here.still() ? Lookup{Read::Absent, 0} : Lookup{Read::Retry, 0};
                const Edge* edges = reinterpret_cast<const Edge*>(reinterpret_cast<const unsigned char*>(n) + 16);
                const Edge child = load_edge(edges[slot]);
                if (!here.still()) return {Read::Retry, 0};
                guard = here;
                e = child;
                level = f - 1;
                continue;
            }
            case node::TAG_BRANCH_B: {
                const auto* n = e.block<const node::BranchB>();
                uint64_t v;
                if (!read_version(n->version, v)) return {Read::Retry, 0};
                const Seen here{nullptr, &n->version, v};
                const unsigned f = load_acquire(n->level);
                if (f < 1 || f > level) return here.still() ? Lookup{Read::Broken, 0} : Lookup{Read::Retry, 0};
                if (!below_prefix(e.word1, key, level, f)) return {Read::Absent, 0};
                const unsigned digit = digit_at(key, f);
                const uint32_t word = load_acquire(n->bitmap[digit >> 5]);
                if (((word >> (digit & 31)) & 1) == 0) {
                    return here.still() ? Lookup{Read::Absent, 0} : Lookup{Read::Retry, 0};
                }
                const Edge* sub = load_acquire(n->subarrays[digit >> 5]);
                if (!here.still()) return {Read::Retry, 0};  // bitmap word and subarray agree
                const Edge child = load_edge(sub[rank_below(word, digit & 31)]);
                if (!here.still()) return {Read::Retry, 0};
                guard = here;
                e = child;
                level = f - 1;
                continue;
            }
            case node::TAG_BRANCH_U: {
                const auto* n = e.block<const node::BranchU>();
                uint64_t v;
                if (!read_version(n->version, v)) return {Read::Retry, 0};
                const Seen here{nullptr, &n->version, v};
                const Edge child = load_edge(n->edges[digit_at(key, level)]);
                if (!here.still()) return {Read::Retry, 0};
                guard = here;
                e = child;
                level = level - 1;
                continue;
            }
            case node::TAG_LEAF_BITMAP: {
                if (level > 1 && !below_prefix(e.word1, key, level, 1)) return {Read::Absent, 0};
                const auto* leaf = e.block<const node::LeafBitmapL>();
                const unsigned b = key & 0xff;
                const uint32_t word = load_acquire(leaf->bitmap[b >> 5]);
                if (((word >> (b & 31)) & 1) == 0) return settle(Read::Absent);
                const uint64_t* sub = load_acquire(leaf->values[b >> 5]);
                if (!guard.still()) return {Read::Retry, 0};  // bitmap word and subarray agree
                return settle(Read::Found, load_acquire(sub[rank_below(word, b & 31)]));
            }
            default: {
                if (tag < node::TAG_LEAF_K1 || tag > node::TAG_LEAF_K7) return settle(Read::Broken);
                const unsigned k = tag - 4u;
                if (!below_prefix(e.word1, key, level, k)) return {Read::Absent, 0};
                const uint64_t n = (e.word1 & BYTE_MASKS[k]) + 1;
                const auto* block = e.block<const unsigned char>();
                const unsigned char* keys = block + 8 * node::cap(n);
                const uint64_t want = key & BYTE_MASKS[k];
                for (uint64_t i = 0; i < n; ++i) {
                    uint64_t stored = 0;
                    for (unsigned j = 0; j < k; ++j) stored |= uint64_t{load_acquire(keys[i * k + j])} << (8 * j);
                    if (stored == want) {
                        return settle(Read::Found, load_acquire(reinterpret_cast<const uint64_t*>(block)[i]));
                    }
                }
                return settle(Read::Absent);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The race
// ---------------------------------------------------------------------------

enum class Mode { CoveredVersioned, ExclusiveVersioned, ExclusiveUnversioned, NodeLockedUnversioned };

// Every key of the node-locked mode shares this top byte, so the root
// branch keeps one child (slot 0), which the stable keys never let empty.
constexpr uint64_t LOCKED_TOP = 0x5aULL << 56;

struct Shared {
    std::shared_ptr<occ::Collector> collector = occ::Collector::create();
    alloc::NodeAlloc alloc;
    std::atomic<uint64_t> tree{0};
    Edge root{};
    mutate::InsertPath path;
    std::atomic<bool> done{false};

    Shared() {
        alloc.defer_to(collector);
        alloc.bind_tree_word(&tree);
        alloc.cover_root();
    }
    ~Shared() {
        mutate::free_subtree<true, true>(alloc, root);
        alloc.drop();
        collector->drain();
    }
};

class MapReaders : public ::testing::TestWithParam<Mode> {
protected:
    // One change by the writer of the mode: inside an exclusive section the
    // tree word is odd for the whole change and the covered-root flag 2.
    template <class Change>
    void write(Change&& change) {
        const Mode mode = GetParam();
        if (mode == Mode::CoveredVersioned || mode == Mode::NodeLockedUnversioned) {
            change();
            return;
        }
        const uint64_t t = s.tree.load(std::memory_order_relaxed);
        s.tree.store(t + 1, std::memory_order_relaxed);  // ordered first by the change's release stores
        s.alloc.set_covered_root(alloc::ROOT_HELD_ODD);
        change();
        s.alloc.set_covered_root(alloc::ROOT_COVERED);
        s.tree.store(t + 2, std::memory_order_release);
    }
    MapInsertResult insert(uint64_t key, uint64_t value) {
        MapInsertResult r{};
        if (GetParam() == Mode::NodeLockedUnversioned && !s.root.is_empty()) {
            below_root([&](Edge& child) {
                mutate_map::map_insert_with_path_occ<false, true>(r, s.alloc, child, key, value, 7, s.path);
            });
            return r;
        }
        write([&] {
            if (GetParam() == Mode::ExclusiveUnversioned) {
                mutate_map::map_insert_with_path_occ<false, true>(r, s.alloc, s.root, key, value, 8, s.path);
            } else {
                mutate_map::map_insert_with_path_occ<false, false>(r, s.alloc, s.root, key, value, 8, s.path);
            }
        });
        return r;
    }
    mutate_map::MapRemoveResult remove(uint64_t key) {
        mutate_map::MapRemoveResult r{};
        if (GetParam() == Mode::NodeLockedUnversioned) {
            below_root([&](Edge& child) { r = mutate_map::map_remove_occ<true>(s.alloc, child, key, 7); });
            return r;
        }
        write([&] {
            if (GetParam() == Mode::ExclusiveUnversioned) {
                r = mutate_map::map_remove_occ<true>(s.alloc, s.root, key, 8);
            } else {
                r = mutate_map::map_remove_occ<false>(s.alloc, s.root, key, 8);
            }
        });
        return r;
    }
    // A change on the root branch's only child edge while the root branch
    // is locked (the first key, through the covered writer, made it).
    template <class Change>
    void below_root(Change&& change) {
        auto* root_node = s.root.block<node::LinearBranch3>();
        ASSERT_EQ(root_node->count, 1);
        mutate::lock_node(root_node->version);
        change(root_node->edges[0]);
        mutate::unlock_node(root_node->version);
    }

    Shared s;
};

TEST_P(MapReaders, StableKeysAlwaysReadTheirValue) {
    // Interleaved stable and volatile keys from dense and sparse clusters,
    // few enough that the writer keeps changing the leaves readers read.
    std::set<uint64_t> all;
    for (unsigned span : {1u, 2u, 4u}) {
        const std::vector<uint64_t> keys = fixture::clustered_keys(0x77 + span, 400, span);
        for (uint64_t k : keys) {
            all.insert(GetParam() == Mode::NodeLockedUnversioned ? LOCKED_TOP | (k & BYTE_MASKS[7]) : k);
        }
    }
    std::vector<uint64_t> stable, unstable;
    for (uint64_t k : all) (stable.size() > unstable.size() ? unstable : stable).push_back(k);
    for (uint64_t k : stable) ASSERT_EQ(insert(k, stable_value(k)).present, 0u);

    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> found_total{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&, r] {
            occ::Reader reader = occ::Collector::register_reader(s.collector);
            std::mt19937_64 rng(1000 + r);
            uint64_t found = 0;
            while (!s.done.load(std::memory_order_acquire)) {
                const bool want_stable = rng() & 1;
                const uint64_t key = want_stable ? stable[rng() % stable.size()] : unstable[rng() % unstable.size()];
                reader.pin();
                Lookup l;
                for (unsigned attempt = 1;; ++attempt) {
                    l = try_lookup(s.tree, s.root, key);
                    if (l.read != Read::Retry) break;
                    if (attempt % 4 == 0) std::this_thread::yield();  // let a preempted writer finish
                }
                reader.unpin();
                const bool ok = l.read == Read::Broken ? false
                                : want_stable         ? l.read == Read::Found && l.value == stable_value(key)
                                                      : l.read == Read::Absent || is_value_of(key, l.value);
                if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
                if (l.read == Read::Found) ++found;
            }
            found_total.fetch_add(found, std::memory_order_relaxed);
        });
    }

    std::map<uint64_t, uint64_t> model;
    for (uint64_t k : stable) model[k] = stable_value(k);
    std::mt19937_64 rng(42);
    for (int op = 0; op < WRITER_OPS; ++op) {
        // Grow the volatile keys to about half, then keep churning.
        const uint64_t key = unstable[rng() % unstable.size()];
        if (rng() % 100 < 55) {
            const uint64_t value = volatile_value(key, static_cast<uint64_t>(op));
            insert(key, value);
            model[key] = value;
        } else {
            remove(key);
            model.erase(key);
        }
        if (op % 32 == 31) s.collector->try_advance();
    }
    s.done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();

    EXPECT_EQ(failures.load(), 0u) << "a reader returned a wrong value";
    EXPECT_GT(found_total.load(), 0u);
    EXPECT_EQ(s.tree.load() % 2, 0u);
    validate::TreeStats stats{};
    const validate::Result v = validate::halvern_validate_and_stats<true>(s.root, 8, stats, 0);
    ASSERT_TRUE(v.ok()) << *v.error;
    EXPECT_EQ(v.population, model.size());
    for (const auto& [k, value] : model) ASSERT_EQ(get::get_map_swar(s.root, k, 8), value) << k;
}

INSTANTIATE_TEST_SUITE_P(Writers, MapReaders,
                         ::testing::Values(Mode::CoveredVersioned, Mode::ExclusiveVersioned,
                                           Mode::ExclusiveUnversioned, Mode::NodeLockedUnversioned),
                         [](const ::testing::TestParamInfo<Mode>& param) {
                             switch (param.param) {
                                 case Mode::CoveredVersioned: return std::string("CoveredVersioned");
                                 case Mode::ExclusiveVersioned: return std::string("ExclusiveVersioned");
                                 case Mode::ExclusiveUnversioned: return std::string("ExclusiveUnversioned");
                                 case Mode::NodeLockedUnversioned: return std::string("NodeLockedUnversioned");
                             }
                             return std::string("?");
                         });

}  // namespace
}  // namespace halvern
