// Integer set: the engine's sparse, dynamic set of u64 keys.
//
// The same frame as the integer map's MapCore, with keys only:
//
//   empty       nothing allocated
//   root leaf   1..31 ascending keys in one block of cap(count) u64
//               slots, 16-aligned
//   tree        a set-flavour trie below a root edge at level 8, and the
//               exact population beside it
//
//   HalvernSet  word 0        root kind (word 1 padding)
//               bytes 16..31  root: count, then block pointer (root
//                             leaf; the map stores them the other way
//                             round) or the root edge (tree)
//               word 4        population (tree state only)
//               then the NodeAlloc and the InsertPath
//
// The 32nd key builds a tree in a private edge; a removal that leaves 30
// keys or fewer condenses it back into a root leaf. The set's trie is the
// only one that holds full-range edges: a level-1 bitmap leaf that fills
// up with all 256 keys becomes one, so a tree holding one never condenses.
//
// In the tree state a key whose upper seven bytes match the leaf cached in
// the path goes straight into that leaf: a bit set in a cached bitmap
// leaf, or a byte appended to a cached 1-byte linear leaf with a free
// slot. The ancestors' pop0 fields lag by the path's pending delta until
// a fold (counting, ranking, the self-check) adds it; removal, pop,
// condensing, clearing and every insertion that misses the fast path fold
// and forget the path first.
//
// insert_deferred and remove_deferred serve a set whose allocator was
// handed to a collector (they work in local mode too): collector-backed
// trie routines, versioned while the covered-root flag is non-zero, the
// tree build in batch mode on its private edge, and, with the flag at 1,
// removal's change of root kind away from the tree state bracketed by two
// increments of the tree word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "alloc.h"
#include "iter.h"
#include "map.h"
#include "mutate.h"
#include "node.h"

namespace halvern::set {

using std::uint64_t;
using map::ROOT_EMPTY;
using map::ROOT_LEAF;
using map::ROOT_TREE;

class HalvernSet {
public:
    HalvernSet() noexcept;
    HalvernSet(HalvernSet&& other) noexcept;
    HalvernSet& operator=(HalvernSet&& other) noexcept;
    HalvernSet(const HalvernSet&) = delete;
    HalvernSet& operator=(const HalvernSet&) = delete;
    ~HalvernSet();

    // --- the root, for readers that walk it themselves ------------------------
    // The root kind is loaded whole (a relaxed atomic load): a concurrent
    // container's readers load it while its one writer changes it.
    uint64_t root_kind() const noexcept { return node::load_relaxed(kind_); }
    // The root edge of the tree state (root-leaf words in the other states).
    const node::Edge& root_edge() const noexcept { return root_; }

    // --- size and membership -------------------------------------------------
    uint64_t len() const noexcept {
        return kind_ == ROOT_EMPTY ? 0 : kind_ == ROOT_LEAF ? leaf_count() : population_;
    }
    bool is_empty() const noexcept { return kind_ == ROOT_EMPTY; }
    bool contains(uint64_t key) const noexcept;
    // Membership of n keys at once: found[i] is set to 1 for every key
    // present; the caller has cleared found. A tree is searched by the
    // interleaved lookup, a root leaf key by key.
    void contains_batch(const uint64_t* keys, std::size_t n, std::uint8_t* found) const noexcept;

    // --- changes -------------------------------------------------------------
    // True when the key was new.
    bool insert(uint64_t key) noexcept;
    // Inserts n keys, the contents afterwards those of inserting them one
    // by one: sorts them in place (`scratch` holds n keys and is
    // clobbered), then inserts each distinct key once in ascending order;
    // an empty set is built bottom up into the same trie instead.
    // Returns the number of keys that were new. Local-mode allocator, as
    // insert.
    uint64_t insert_many(uint64_t* keys, uint64_t* scratch, std::size_t n) noexcept;
    // True when the key was present. Folds and forgets the path first.
    bool remove(uint64_t key) noexcept;
    // Removes and returns the smallest key; none when empty.
    std::optional<uint64_t> pop() noexcept;
    // The same operations for an allocator in deferred mode (any mode):
    // remove_deferred adds the tree-word brackets around a change of root
    // kind away from the tree state while the covered-root flag is 1.
    bool insert_deferred(uint64_t key) noexcept { return insert(key); }
    bool remove_deferred(uint64_t key) noexcept;

    // A tree of 1..30 keys becomes a root leaf. The local form assumes a
    // local-mode allocator; the deferred form serves either mode and gives
    // the tree back through the collector-backed release.
    void condense_to_root_leaf() noexcept;
    void condense_to_root_leaf_deferred() noexcept;

    // Every key gone, every block back to the allocator, root kind empty.
    void clear_entries() noexcept;

    // None when sound, else the first violation found (folds the path).
    std::optional<std::string> validate_defensive();

    // The concurrent containers' face (sync::SharedTree): fold and forget;
    // and, inside their exclusive section, the population word, set from
    // the shared counters, and the root edge whose branch pop0 fields the
    // population settle recounts.
    void clear_path() noexcept { path_.flush_and_forget(); }
    void set_population(uint64_t population) noexcept { population_ = population; }
    node::Edge& settle_root() noexcept { return root_; }

    // --- ordered queries (no fold) -------------------------------------------
    std::optional<uint64_t> first() const noexcept { return next_at_or_after(0); }
    std::optional<uint64_t> last() const noexcept;
    std::optional<uint64_t> next_at_or_after(uint64_t key) const noexcept;
    std::optional<uint64_t> next_after(uint64_t key) const noexcept;
    std::optional<uint64_t> prev_at_or_before(uint64_t key) const noexcept;
    std::optional<uint64_t> prev_before(uint64_t key) const noexcept;

    // --- counting and rank (fold the pending delta first) --------------------
    uint64_t count_below(uint64_t key) noexcept;
    uint64_t count_range(uint64_t start, uint64_t end) noexcept;
    std::optional<uint64_t> by_count(uint64_t rank) noexcept;

    // Forward walk from the smallest key.
    SetIter iter_fwd_raw() const noexcept;

    // The allocator, for its owner to hand it to a collector or bind it to
    // a tree word; the insertion path cache, read-only.
    alloc::NodeAlloc& allocator() noexcept { return alloc_; }
    const alloc::NodeAlloc& allocator() const noexcept { return alloc_; }
    const mutate::InsertPath& path() const noexcept { return path_; }

    // Memory accounting, passed through from the allocator.
    uint64_t mem_used() const noexcept { return static_cast<uint64_t>(alloc_.live_bytes()); }
    uint64_t mem_held() const noexcept { return alloc_.bytes_held(); }
    uint64_t shrink_to_fit() noexcept { return alloc_.release_free(); }
    uint64_t total_node_allocs() const noexcept { return alloc_.total_allocations(); }

private:
    friend struct test::StateAccess;

    enum class Fast { Declined, Present, Inserted };

    // --- root leaf -----------------------------------------------------------
    uint64_t leaf_count() const noexcept { return root_.word0; }
    uint64_t* leaf_keys() const noexcept { return reinterpret_cast<uint64_t*>(root_.word1); }

    // The root kind and root words are stored whole (relaxed atomic
    // stores): a concurrent container's readers load them while its one
    // writer changes them, and validate what they read afterwards.
    void set_kind(uint64_t k) noexcept { node::store_relaxed(kind_, k); }
    void set_root_leaf(const uint64_t* block, uint64_t count) noexcept {
        root_.store1(reinterpret_cast<uint64_t>(block));
        root_.store0(count);
    }
    void set_leaf_count(uint64_t count) noexcept { root_.store0(count); }

    // The fast path into the cached leaf (see the note atop).
    Fast fast_insert(uint64_t key) noexcept;
    // Insertion into an empty set or a root leaf, with the tree build at
    // the 32nd key; out of line so the tree state's path stays lean.
    [[gnu::noinline]] bool insert_root_leaf(uint64_t key) noexcept;
    template <bool Brackets>
    bool remove_impl(uint64_t key) noexcept;
    template <bool Deferred>
    void condense() noexcept;
    uint64_t count_below_folded(uint64_t key) const noexcept;

    uint64_t kind_ = ROOT_EMPTY;
    node::Edge root_{};  // root leaf: word0 = count, word1 = block; tree: root edge
    uint64_t population_ = 0;
    alloc::NodeAlloc alloc_;
    mutate::InsertPath path_;
};

}  // namespace halvern::set
