// Integer map: the engine's sparse, dynamic map from u64 keys to u64
// values, and MapCore, the root every integer map is built on.
//
// A MapCore has three root kinds:
//
//   empty       nothing allocated
//   root leaf   1..31 entries in one block: cap(count) ascending keys,
//               then cap(count) values (value i belongs to key i);
//               16 x cap(count) bytes, 16-aligned
//   tree        a map-flavour trie below a root edge at level 8, and the
//               exact population beside it (a level-8 edge has no pop0)
//
//   MapCore     word 0        root kind (word 1 padding: edges are
//                             16-aligned)
//               bytes 16..31  root: leaf block pointer, then count
//                             (root leaf) or the root edge (tree)
//               word 4        population (tree state only)
//
// The 32nd entry turns a root leaf into a tree, built in a private edge
// and published at once; a removal that leaves a tree with 30 or fewer
// entries condenses it back. The hysteresis keeps a map hovering at 31
// from rebuilding on every change.
//
// HalvernMap owns a MapCore, its NodeAlloc and an InsertPath. In the tree
// state a key whose upper seven bytes match the leaf cached in the path
// goes straight into that leaf (the fast path); the ancestors' pop0
// fields then lag behind by the path's pending delta until a fold adds it
// (before counting, ranking or self-checking), and every operation that
// may restructure the trie or free a node folds and forgets the path
// first, so no cached pointer outlives a change made elsewhere.
//
// Trie routines are chosen from the allocator: local mode (mode word
// non-zero) uses the single-writer routines; deferred mode uses the
// collector-backed routines, versioned while the covered-root flag is
// non-zero. With the flag at 1, a removal brackets a change of root kind
// away from the tree state with two increments of the tree word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "alloc.h"
#include "bulk.h"
#include "get.h"
#include "iter.h"
#include "mutate.h"
#include "node.h"

namespace halvern::test {
struct StateAccess;  // the engine tests' way to corrupt a container's state
}  // namespace halvern::test

namespace halvern::map {

using std::uint64_t;

// Root kinds of a MapCore (and of the integer set).
enum : uint64_t {
    ROOT_EMPTY = 0,
    ROOT_LEAF = 1,
    ROOT_TREE = 2,
};

inline constexpr uint64_t ROOT_LEAF_MAX = 31;  // most entries of a root leaf
inline constexpr uint64_t TREE_BUILD_AT = 32;  // the entry that builds a tree
inline constexpr uint64_t CONDENSE_AT = 30;    // a tree at or below this condenses
static_assert(CONDENSE_AT < ROOT_LEAF_MAX && TREE_BUILD_AT == ROOT_LEAF_MAX + 1,
              "hysteresis: a tree of 31 entries stays a tree");

// Searches over the sorted keys of a root leaf (shared with the set and
// the concurrent readers, hence the atomic loads).
// lower_bound: the number of keys < key; upper_bound: the number <= key.
// Both halve the remaining length at every probe.
inline uint64_t leaf_lower_bound(const uint64_t* keys, uint64_t count, uint64_t key) noexcept {
    uint64_t lo = 0;
    uint64_t len = count;
    while (len > 1) {
        const uint64_t half = len / 2;
        if (node::load_relaxed(keys[lo + half - 1]) < key) lo += half;
        len -= half;
    }
    return lo + (len == 1 && node::load_relaxed(keys[lo]) < key ? 1 : 0);
}
inline uint64_t leaf_upper_bound(const uint64_t* keys, uint64_t count, uint64_t key) noexcept {
    uint64_t lo = 0;
    uint64_t len = count;
    while (len > 1) {
        const uint64_t half = len / 2;
        if (node::load_relaxed(keys[lo + half - 1]) <= key) lo += half;
        len -= half;
    }
    return lo + (len == 1 && node::load_relaxed(keys[lo]) <= key ? 1 : 0);
}
// Index of the key, or `count` when absent: direct compares for up to 8
// keys, a binary search above.
inline uint64_t leaf_find(const uint64_t* keys, uint64_t count, uint64_t key) noexcept {
    if (count <= 8) {
        for (uint64_t i = 0; i < count; ++i) {
            if (keys[i] == key) return i;
        }
        return count;
    }
    const uint64_t p = leaf_lower_bound(keys, count, key);
    return p < count && keys[p] == key ? p : count;
}

// Index of the key among `count` keys, or `count` when absent, by one
// compare and select per key: no branch on the keys, for small counts.
inline uint64_t leaf_select(const uint64_t* keys, uint64_t count, uint64_t key) noexcept {
    uint64_t at = count;
    for (uint64_t i = 0; i < count; ++i) at = keys[i] == key ? i : at;
    return at;
}

// Copies the entries of the tree below a root edge, in key order, into a
// root-leaf block of `n` slots, n the tree's population: the keys from
// slot 0 and, in the map flavour, their values from slot cap(n) on (the
// set's root leaf holds keys only).
template <bool IsMap>
void gather_tree(const node::Edge& root, uint64_t* block, uint64_t n) noexcept;
extern template void gather_tree<false>(const node::Edge&, uint64_t*, uint64_t) noexcept;
extern template void gather_tree<true>(const node::Edge&, uint64_t*, uint64_t) noexcept;

// The checks behind validate: a root leaf's count and key order, or the
// whole tree and its agreement with `population`; none when all hold,
// else the first fault. The tree's pending deltas must be folded first.
// The root-leaf words are passed as the flavour lays them out.
template <bool IsMap>
std::optional<std::string> validate_root(uint64_t kind, const node::Edge& root, const uint64_t* leaf_keys,
                                         uint64_t leaf_count, uint64_t population);
extern template std::optional<std::string> validate_root<false>(uint64_t, const node::Edge&, const uint64_t*,
                                                                uint64_t, uint64_t);
extern template std::optional<std::string> validate_root<true>(uint64_t, const node::Edge&, const uint64_t*,
                                                               uint64_t, uint64_t);

// What an insertion reports: whether the key was present and, if so, its
// previous value; two whole words, so callers get it in registers.
struct Upsert {
    uint64_t present;
    uint64_t previous;

    std::optional<uint64_t> as_optional() const noexcept {
        return present ? std::optional<uint64_t>(previous) : std::nullopt;
    }
};

class MapCore {
public:
    // --- the root, for readers that walk it themselves ----------------------
    // The root kind is loaded whole (a relaxed atomic load): a concurrent
    // container's readers load it while its one writer changes it.
    uint64_t root_kind() const noexcept { return node::load_relaxed(kind_); }
    // The root edge of the tree state (root-leaf words in the other states).
    const node::Edge& root_edge() const noexcept { return root_; }

    // --- reading -----------------------------------------------------------
    uint64_t len() const noexcept {
        return kind_ == ROOT_EMPTY ? 0 : kind_ == ROOT_LEAF ? leaf_count() : population_;
    }
    bool is_empty() const noexcept { return kind_ == ROOT_EMPTY; }
    std::optional<uint64_t> get(uint64_t key) const noexcept;
    bool contains_key(uint64_t key) const noexcept { return get(key).has_value(); }
    // Values of n keys at once: for each key present found[i] is set to 1
    // and values[i] to its value; the caller has cleared found. A tree is
    // searched by the interleaved lookup, a root leaf key by key.
    void get_batch(const uint64_t* keys, std::size_t n, uint64_t* values, std::uint8_t* found) const noexcept;

    // Entry `index` of a root leaf, in key order.
    Entry leaf_entry(uint64_t index) const noexcept;

    std::optional<Entry> first() const noexcept { return next_at_or_after(0); }
    std::optional<Entry> last() const noexcept;
    std::optional<Entry> next_at_or_after(uint64_t key) const noexcept;
    std::optional<Entry> next_after(uint64_t key) const noexcept;
    std::optional<Entry> prev_at_or_before(uint64_t key) const noexcept;
    std::optional<Entry> prev_before(uint64_t key) const noexcept;

    // Counting and rank read the trie's pop0 fields: the owner of a path
    // cache folds it first (HalvernMap does).
    uint64_t count_below(uint64_t key) const noexcept;
    uint64_t count_range(uint64_t start, uint64_t end) const noexcept;
    std::optional<Entry> by_count(uint64_t rank) const noexcept;

    // Forward walks: from the smallest key, or from the first key at or
    // above `start` by a seek that visits no smaller key.
    MapIter iter_fwd_raw() const noexcept;
    MapIter range_fwd_raw(uint64_t start) const noexcept;

    // --- changing, with the owner's allocator and path cache ---------------
    // The previous value of a present key (now replaced), none for a new key.
    Upsert upsert(alloc::NodeAlloc& a, mutate::InsertPath& path, uint64_t key, uint64_t value) noexcept;
    std::optional<uint64_t> insert(alloc::NodeAlloc& a, mutate::InsertPath& path, uint64_t key,
                                   uint64_t value) noexcept {
        return upsert(a, path, key, value).as_optional();
    }
    // The address of the key's value word, inserting the key with value 0
    // first when it is absent (a present key keeps its value). Valid until
    // the next change of the map.
    uint64_t* ensure_slot(alloc::NodeAlloc& a, mutate::InsertPath& path, uint64_t key) noexcept;
    // The address of the key's value word, or null when the key is absent;
    // through the cached leaf when the key falls in it. Changes nothing.
    uint64_t* value_slot(const mutate::InsertPath& path, uint64_t key) const noexcept;
    // The removed key's value, none when it was absent. Folds and forgets
    // the path first in every case.
    std::optional<uint64_t> remove(alloc::NodeAlloc& a, mutate::InsertPath& path, uint64_t key) noexcept;
    // Every entry gone, every block back to the allocator, root kind empty.
    void clear(alloc::NodeAlloc& a, mutate::InsertPath& path) noexcept;
    // Checks the root leaf or the trie; none when sound. The trie's pop0
    // fields must be exact: a core with a path cache validates through
    // fold_and_validate.
    std::optional<std::string> validate() const;
    // Folds the path's pending delta into the trie's pop0 fields (a write
    // through the path), then validates.
    std::optional<std::string> fold_and_validate(mutate::InsertPath& path);

    // --- a core on its owner's allocator, with no path cache ---------------
    // Collector-backed trie routines (unversioned) whatever the allocator's
    // mode; no fast path, no tree word. For string-map levels.
    std::optional<uint64_t> insert_covered_at(alloc::NodeAlloc& a, uint64_t key, uint64_t value) noexcept;
    std::optional<uint64_t> remove_covered_at(alloc::NodeAlloc& a, uint64_t key) noexcept;
    // The address of the key's value word, or null when it is absent;
    // valid until the next change. Changes nothing. Compiled into the
    // caller (the string map asks one core per 8 key bytes): the root kind
    // dispatched in line, a root leaf of up to 8 keys searched without a
    // branch on the keys.
    [[gnu::always_inline]] uint64_t* slot_at(uint64_t key) const noexcept {
        if (kind_ == ROOT_LEAF) {
            const uint64_t n = leaf_count();
            const uint64_t i = n <= 8 ? leaf_select(leaf_keys(), n, key) : leaf_find(leaf_keys(), n, key);
            return i == n ? nullptr : leaf_values() + i;
        }
        if (kind_ != ROOT_TREE) return nullptr;
        return get::locate_slot(const_cast<node::Edge&>(root_), key, 8);
    }
    bool is_tree() const noexcept { return kind_ == ROOT_TREE; }
    // Bytes of the blocks the core holds (its root-leaf block, or every
    // node of its trie), recounted by the validator's walk; for accounting
    // checks. Fatal on a broken trie.
    uint64_t block_bytes() const;

    // The tree condensed into a root leaf of `population` entries. Fatal
    // outside the tree state.
    void condense_to_root_leaf(alloc::NodeAlloc& a, mutate::InsertPath& path) noexcept;

    // --- for the concurrent map's exclusive section --------------------------
    // The population word, set from the shared counters; and the root edge,
    // whose branch pop0 fields the population settle recounts.
    void set_population(uint64_t population) noexcept { population_ = population; }
    node::Edge& settle_root() noexcept { return root_; }

    // An empty core takes n >= 1 pairs of distinct ascending keys: a root
    // leaf, or a tree built bottom up, as inserting them in ascending order
    // leaves it. Local-mode allocator.
    void build_from_run(alloc::NodeAlloc& a, const bulk::KeyValue* run, uint64_t n) noexcept;

private:
    friend struct test::StateAccess;
    // The insertion and removal steps over the root words (map.cpp).
    struct Writer;

    // --- root leaf ---------------------------------------------------------
    uint64_t* leaf_keys() const noexcept { return reinterpret_cast<uint64_t*>(root_.word0); }
    uint64_t leaf_count() const noexcept { return root_.word1; }
    uint64_t* leaf_values() const noexcept { return leaf_keys() + node::cap(leaf_count()); }

    // The root kind and root words are stored whole (relaxed atomic
    // stores): a concurrent container's readers load them while its one
    // writer changes them, and validate what they read afterwards.
    void set_kind(uint64_t k) noexcept { node::store_relaxed(kind_, k); }
    void set_root_leaf(const uint64_t* block, uint64_t count) noexcept {
        root_.store1(count);
        root_.store0(reinterpret_cast<uint64_t>(block));
    }
    void set_leaf_count(uint64_t count) noexcept { root_.store1(count); }

    // Word 0: the root kind (word 1 padding); bytes 16..31: the root words;
    // word 4: the population of the tree state.
    uint64_t kind_ = ROOT_EMPTY;
    node::Edge root_{};  // root leaf: word0 = block, word1 = count; tree: root edge
    uint64_t population_ = 0;
};

class HalvernMap {
public:
    HalvernMap() noexcept;
    HalvernMap(HalvernMap&& other) noexcept;
    HalvernMap& operator=(HalvernMap&& other) noexcept;
    HalvernMap(const HalvernMap&) = delete;
    HalvernMap& operator=(const HalvernMap&) = delete;
    ~HalvernMap();

    uint64_t len() const noexcept { return core_.len(); }
    bool is_empty() const noexcept { return core_.is_empty(); }

    std::optional<uint64_t> insert(uint64_t key, uint64_t value) noexcept {
        return core_.upsert(alloc_, path_, key, value).as_optional();
    }
    std::optional<uint64_t> remove(uint64_t key) noexcept { return core_.remove(alloc_, path_, key); }
    // Value words for callers that keep their own data in them (the
    // byte-key map's bucket handles, the blob map's value slots).
    uint64_t* ensure_slot(uint64_t key) noexcept { return core_.ensure_slot(alloc_, path_, key); }
    uint64_t* value_slot(uint64_t key) const noexcept { return core_.value_slot(path_, key); }
    std::optional<uint64_t> get(uint64_t key) const noexcept { return core_.get(key); }
    bool contains_key(uint64_t key) const noexcept { return core_.contains_key(key); }
    // See MapCore::get_batch.
    void get_batch(const uint64_t* keys, std::size_t n, uint64_t* values, std::uint8_t* found) const noexcept {
        core_.get_batch(keys, n, values, found);
    }
    // Inserts n (key, value) pairs, the contents afterwards those of
    // inserting them one by one in the given order (the last value of a
    // repeated key wins): sorts them in place, stable (`scratch` holds n
    // pairs and is clobbered), then inserts each distinct key once, in
    // ascending order, with its last value; an empty map is built bottom
    // up into the same trie instead. Returns the number of keys that were
    // new.
    uint64_t insert_many(bulk::KeyValue* pairs, bulk::KeyValue* scratch, std::size_t n) noexcept;
    // An empty map takes n pairs of strictly ascending keys, built bottom up
    // into the trie that inserting them in this order makes.
    void build_ascending(const bulk::KeyValue* pairs, std::size_t n) noexcept;

    std::optional<Entry> first() const noexcept { return core_.first(); }
    std::optional<Entry> last() const noexcept { return core_.last(); }
    std::optional<Entry> next_at_or_after(uint64_t key) const noexcept { return core_.next_at_or_after(key); }
    std::optional<Entry> next_after(uint64_t key) const noexcept { return core_.next_after(key); }
    std::optional<Entry> prev_at_or_before(uint64_t key) const noexcept { return core_.prev_at_or_before(key); }
    std::optional<Entry> prev_before(uint64_t key) const noexcept { return core_.prev_before(key); }

    // Counting queries fold the pending delta first; the path stays cached.
    uint64_t count_below(uint64_t key) noexcept {
        path_.fold_pending();
        return core_.count_below(key);
    }
    uint64_t count_range(uint64_t start, uint64_t end) noexcept {
        if (end < start) return 0;
        path_.fold_pending();
        return core_.count_range(start, end);
    }
    std::optional<Entry> by_count(uint64_t rank) noexcept {
        if (rank >= core_.len()) return std::nullopt;
        path_.fold_pending();
        return core_.by_count(rank);
    }

    void clear_entries() noexcept { core_.clear(alloc_, path_); }
    std::optional<std::string> validate_defensive() { return core_.fold_and_validate(path_); }
    void condense_to_root_leaf() noexcept { core_.condense_to_root_leaf(alloc_, path_); }

    // The concurrent containers' face (sync::SharedTree): fold and forget;
    // and, inside their exclusive section, the population word and the root
    // edge the population settle recounts (MapCore::set_population,
    // MapCore::settle_root).
    void clear_path() noexcept { path_.flush_and_forget(); }
    void set_population(uint64_t population) noexcept { core_.set_population(population); }
    node::Edge& settle_root() noexcept { return core_.settle_root(); }

    MapIter iter_fwd_raw() const noexcept { return core_.iter_fwd_raw(); }
    MapIter range_fwd_raw(uint64_t start) const noexcept { return core_.range_fwd_raw(start); }

    // The root for readers that walk it themselves (MapCore::root_kind,
    // MapCore::root_edge), and the allocator, for its owner to hand it to
    // a collector or bind it to a tree word.
    const MapCore& core() const noexcept { return core_; }
    alloc::NodeAlloc& allocator() noexcept { return alloc_; }
    const alloc::NodeAlloc& allocator() const noexcept { return alloc_; }
    // The insertion path cache, read-only.
    const mutate::InsertPath& path() const noexcept { return path_; }

    // Memory accounting, passed through from the allocator.
    uint64_t mem_used() const noexcept { return static_cast<uint64_t>(alloc_.live_bytes()); }
    uint64_t mem_held() const noexcept { return alloc_.bytes_held(); }
    uint64_t shrink_to_fit() noexcept { return alloc_.release_free(); }
    uint64_t total_node_allocs() const noexcept { return alloc_.total_allocations(); }

private:
    friend struct test::StateAccess;
    MapCore core_;
    alloc::NodeAlloc alloc_;
    mutate::InsertPath path_;
};

}  // namespace halvern::map
