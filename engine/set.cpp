/*
 * Keeps a set of u64 keys in one of three root forms: empty, a sorted root-leaf array of at most
 * ROOT_LEAF_MAX keys in one block, or a trie under root_. Insertion grows the leaf in place while
 * its capacity class holds, copies it to a larger block otherwise, and builds a tree once the leaf
 * is full. Removal shrinks it the same way and condenses a tree whose population falls to
 * CONDENSE_AT back into a leaf or the empty root. A cached insert path lets keys that share the
 * last leaf's upper seven bytes skip the trie walk, counting them in a pending delta that count
 * and rank queries fold in first. Trie changes go through the single, versioned or unversioned
 * routine that the allocator's writer kind selects.
 */
#include "set.h"

#include <cstring>
#include <utility>

#include "bits.h"
#include "bulk.h"
#include "get.h"
#include "nav.h"

namespace halvern::set {

using map::leaf_find;
using map::leaf_lower_bound;
using map::leaf_upper_bound;
using map::ROOT_LEAF_MAX;
using mutate::InsertPath;
using node::Edge;

namespace {

// Every root-leaf block is allocated and freed with this one alignment, so each free_block call
// matches its alloc_block.
constexpr uint64_t LEAF_ALIGN = alloc::ALIGN_EXACT;

// Bytes of a root-leaf block holding `count` keys.
constexpr uint64_t leaf_block_bytes(uint64_t count) noexcept { return 8 * node::cap(count); }
// cap rounds a count up to its capacity class: 24 keys take 192 bytes, and 31 keys take 256 bytes,
// the same as a 32-slot block.
static_assert(leaf_block_bytes(1) == 8 && leaf_block_bytes(2) == 16 && leaf_block_bytes(16) == 128 &&
                  leaf_block_bytes(24) == 192 && leaf_block_bytes(31) == 256,
              "root-leaf blocks: 8 bytes per slot at the capacity class of the count");

// A full-range edge at level 1: every one of the 256 keys of its range.
constexpr uint64_t FULL_RANGE_WORD1 = (uint64_t{node::TAG_FULL} << 56) | 0xff;

// ----- trie routine choice -----

bool trie_insert(alloc::NodeAlloc& a, Edge& edge, uint64_t key, InsertPath& path,
                 std::uint32_t* batch_counter) noexcept {
    // Single uses the flat insert; Versioned runs the versioned routine in batch mode only when a
    // counter is passed; Unversioned falls through to the call after the switch. Every call passes
    // key width 8.
    switch (mutate::writer_for(a)) {
        case mutate::WriterKind::Single:
            return mutate::insert_with_path_flat(a, edge, key, 8, path);
        case mutate::WriterKind::Versioned:
            return mutate::insert_with_path_occ<false>(a, edge, key, 8, path, batch_counter != nullptr,
                                                       batch_counter);
        case mutate::WriterKind::Unversioned:
            break;
    }
    return mutate::insert_with_path_occ<true>(a, edge, key, 8, path);
}

// Same routing as trie_insert, but with no path or batch counter.
bool trie_remove(alloc::NodeAlloc& a, Edge& edge, uint64_t key) noexcept {
    switch (mutate::writer_for(a)) {
        case mutate::WriterKind::Single:
            return mutate::remove(a, edge, key, 8);
        case mutate::WriterKind::Versioned:
            return mutate::remove_occ<false>(a, edge, key, 8, false);
        case mutate::WriterKind::Unversioned:
            break;
    }
    return mutate::remove_occ<true>(a, edge, key, 8);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

HalvernSet::HalvernSet() noexcept = default;

HalvernSet::HalvernSet(HalvernSet&& other) noexcept
    : kind_(other.kind_), root_(other.root_), population_(other.population_), alloc_(std::move(other.alloc_)) {
    // The cached path may name the source's root edge: forget it.
    other.path_.flush_and_forget();
    // The source becomes ROOT_EMPTY so that its destructor frees nothing; its blocks now belong to
    // this set.
    other.kind_ = ROOT_EMPTY;
}

HalvernSet& HalvernSet::operator=(HalvernSet&& other) noexcept {
    if (this != &other) {
        // Frees this set's own entries through its current allocator before that allocator is
        // replaced by the source's.
        clear_entries();
        other.path_.flush_and_forget();
        kind_ = other.kind_;
        root_ = other.root_;
        population_ = other.population_;
        alloc_ = std::move(other.alloc_);
        other.kind_ = ROOT_EMPTY;
    }
    return *this;
}

// Frees the root leaf, or releases the whole tree, through the set's own allocator.
HalvernSet::~HalvernSet() { clear_entries(); }

// ---------------------------------------------------------------------------
// Insertion
// ---------------------------------------------------------------------------

// The fast path: a key that shares the cached leaf's upper seven bytes goes
// straight into that leaf, counted in the pending delta instead of the
// ancestors' pop0 fields. Never allocates and never changes the root
// kind; a bitmap leaf that receives its 256th key becomes a full-range
// edge (its block freed, the path folded and forgotten).
[[gnu::always_inline]] inline HalvernSet::Fast HalvernSet::fast_insert(uint64_t key) noexcept {
    InsertPath& path = path_;
    // Applies only to a tree root whose cached leaf has the same key >> 8; for example, keys
    // 0x1234 and 0x12ff both have prefix 0x12.
    if (kind_ != ROOT_TREE || (key >> 8) != path.prefix) return Fast::Declined;
    const auto b = static_cast<unsigned>(key & 0xff);
    // entries[0] is the leaf's own edge; the low byte of its word1 holds the leaf population minus
    // one.
    Edge& leaf_edge = *path.entries[0];
    if (path.cached_bitmap_leaf != nullptr) {
        auto* leaf = static_cast<node::LeafBitmap1*>(path.cached_bitmap_leaf);
        // b picks word b/64 and bit b%64 of the 256-bit bitmap; for b = 200 that is word 3, bit 8.
        const uint64_t bit = uint64_t{1} << (b % 64);
        if (leaf->bits[b / 64] & bit) return Fast::Present;
        leaf->bits[b / 64] |= bit;
        ++path.pending_delta;
        ++path.leaf_population;
        leaf_edge.word1 = (leaf_edge.word1 & ~uint64_t{0xff}) | ((path.leaf_population - 1u) & 0xffu);
        ++population_;
        // fold_pending runs while the path still describes the leaf's ancestors, before the edge
        // becomes full-range and the path is forgotten.
        if (path.leaf_population == 256) {
            path.fold_pending();
            leaf_edge.word0 = 0;
            leaf_edge.word1 = FULL_RANGE_WORD1;
            alloc_.free_block(leaf, sizeof(node::LeafBitmap1), alloc::ALIGN_NODE);
            path.flush_and_forget();
        }
        return Fast::Inserted;
    }
    if (path.cached_linear_leaf != nullptr) {
        auto* keys = static_cast<unsigned char*>(path.cached_linear_leaf);
        const uint64_t c = path.leaf_population;
        // Linear-leaf bytes are sorted, so only a byte above the last one can be appended, and a
        // byte equal to it is already present.
        const unsigned last = keys[c - 1];
        if (b == last) return Fast::Present;
        // Declines a smaller byte, which would need a shift, a leaf already holding 24 keys, and a
        // count whose next key crosses a capacity class. For c = 16, cap(16) is 16 and cap(17) is
        // larger, so the 17th key is declined.
        if (b < last || c > 23 || node::cap(c + 1) != node::cap(c)) return Fast::Declined;
        keys[c] = static_cast<unsigned char>(b);
        // The low byte takes c, which is the new count minus one.
        leaf_edge.word1 = (leaf_edge.word1 & ~uint64_t{0xff}) | c;
        ++path.leaf_population;
        ++path.pending_delta;
        ++population_;
        return Fast::Inserted;
    }
    return Fast::Declined;
}

bool HalvernSet::insert(uint64_t key) noexcept {
    if (kind_ == ROOT_TREE) {
        switch (fast_insert(key)) {
            case Fast::Present:
                return false;
            case Fast::Inserted:
                return true;
            case Fast::Declined:
                break;
        }
        // The cached path is dropped before trie_insert walks from the root and records a fresh
        // path in path_ for this key.
        path_.flush_and_forget();
        const bool added = trie_insert(alloc_, root_, key, path_, nullptr);
        if (added) ++population_;
        return added;
    }
    return insert_root_leaf(key);
}

// Sorts keys in place, using scratch as working space, and moves the m distinct keys to the front
// of the array.
uint64_t HalvernSet::insert_many(uint64_t* keys, uint64_t* scratch, std::size_t n) noexcept {
    bulk::sort_keys(keys, scratch, n);
    const std::size_t m = bulk::distinct_keys(keys, n);
    // An empty set under a single writer is built in one pass: a root leaf for up to ROOT_LEAF_MAX
    // keys, otherwise a bulk-built tree. Any other state inserts the distinct keys one at a time
    // and counts the new ones.
    if (kind_ == ROOT_EMPTY && mutate::writer_for(alloc_) == mutate::WriterKind::Single) {
        if (m == 0) return 0;
        if (m <= ROOT_LEAF_MAX) {
            auto* block = static_cast<uint64_t*>(alloc_.alloc_block(leaf_block_bytes(m), LEAF_ALIGN));
            std::memcpy(block, keys, 8 * m);
            set_root_leaf(block, m);
            set_kind(ROOT_LEAF);
        } else {
            Edge built{};
            bulk::build_set_tree(alloc_, built, keys, m);
            population_ = m;
            // The tree is built in a local edge and only then published, so the root never names a
            // half-built tree.
            mutate::publish_edge(root_, built);
            set_kind(ROOT_TREE);
        }
        return m;
    }
    uint64_t added = 0;
    for (std::size_t i = 0; i < m; ++i) {
        if (insert(keys[i])) ++added;
    }
    return added;
}

bool HalvernSet::insert_root_leaf(uint64_t key) noexcept {
    if (kind_ == ROOT_EMPTY) {
        auto* block = static_cast<uint64_t*>(alloc_.alloc_block(leaf_block_bytes(1), LEAF_ALIGN));
        block[0] = key;
        set_root_leaf(block, 1);
        set_kind(ROOT_LEAF);
        return true;
    }
    const uint64_t c = leaf_count();
    uint64_t* keys = leaf_keys();
    uint64_t p;
    if (key > keys[c - 1]) {
        p = c;  // ascending insertions append without a search
    } else if (key == keys[c - 1]) {
        return false;
    } else {
        // Here key < keys[c-1], so p < c and keys[p] is in range.
        p = leaf_lower_bound(keys, c, key);
        if (keys[p] == key) return false;
    }
    if (c == ROOT_LEAF_MAX) {
        // The 32nd key: the 31 keys and then the new one go into a private
        // edge, published as the root once complete. On a covered deferred
        // allocator every insertion runs versioned in batch mode, so the
        // tree word is never touched.
        std::uint32_t batch = 0;
        std::uint32_t* counter = mutate::writer_for(alloc_) == mutate::WriterKind::Versioned ? &batch : nullptr;
        Edge local{};
        // Each old key goes in with a throwaway path; only the new key's insertion fills path_, so
        // the fast path can follow that key.
        for (uint64_t i = 0; i < ROOT_LEAF_MAX; ++i) {
            InsertPath fresh;
            trie_insert(alloc_, local, keys[i], fresh, counter);
        }
        trie_insert(alloc_, local, key, path_, counter);
        // path_ was recorded against the local edge; repoint moves it to root_, where the edge
        // lives once it is published.
        path_.repoint(&local, &root_);
        population_ = map::TREE_BUILD_AT;
        mutate::publish_edge(root_, local);
        set_kind(ROOT_TREE);
        // The old leaf is freed only after the root names the new tree.
        alloc_.free_block(keys, leaf_block_bytes(ROOT_LEAF_MAX), LEAF_ALIGN);
        return true;
    }
    // A class with spare slots takes the key in place. With c = 16 the block holds exactly 16
    // slots, so the 17th key moves to a new block instead.
    if (node::cap(c + 1) == node::cap(c)) {
        // In place: a concurrent container's readers may be searching the
        // block (they validate afterwards), so every word moves whole.
        node::move_words_relaxed(keys + p + 1, keys + p, c - p);
        node::store_relaxed(keys[p], key);
        set_leaf_count(c + 1);
        return true;
    }
    // Copies the keys below p, then the new key, then the rest; the new block is installed before
    // the old one is freed.
    auto* block = static_cast<uint64_t*>(alloc_.alloc_block(leaf_block_bytes(c + 1), LEAF_ALIGN));
    std::memcpy(block, keys, 8 * p);
    block[p] = key;
    std::memcpy(block + p + 1, keys + p, 8 * (c - p));
    set_root_leaf(block, c + 1);
    alloc_.free_block(keys, leaf_block_bytes(c), LEAF_ALIGN);
    return true;
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

bool HalvernSet::remove(uint64_t key) noexcept { return remove_impl<false>(key); }

bool HalvernSet::remove_deferred(uint64_t key) noexcept { return remove_impl<true>(key); }

template <bool Brackets>
bool HalvernSet::remove_impl(uint64_t key) noexcept {
    // The cached insert path is dropped first, since removal can change or free the leaf it names.
    path_.flush_and_forget();
    if (kind_ == ROOT_EMPTY) return false;
    if (kind_ == ROOT_LEAF) {
        const uint64_t c = leaf_count();
        uint64_t* keys = leaf_keys();
        // A one-key leaf goes straight to empty; the kind changes before its block is freed.
        if (c == 1) {
            if (keys[0] != key) return false;
            set_kind(ROOT_EMPTY);
            alloc_.free_block(keys, leaf_block_bytes(1), LEAF_ALIGN);
            return true;
        }
        const uint64_t p = leaf_lower_bound(keys, c, key);
        // p == c means the key exceeds every stored key.
        if (p == c || keys[p] != key) return false;
        // In the same class the tail shifts left one word in place; otherwise the keys are copied
        // to a smaller block. For example, c = 17 to 16 needs a 16-slot block, since cap(17) > 16.
        if (node::cap(c - 1) == node::cap(c)) {
            node::move_words_relaxed(keys + p, keys + p + 1, c - 1 - p);
            set_leaf_count(c - 1);
            return true;
        }
        auto* block = static_cast<uint64_t*>(alloc_.alloc_block(leaf_block_bytes(c - 1), LEAF_ALIGN));
        std::memcpy(block, keys, 8 * p);
        std::memcpy(block + p, keys + p + 1, 8 * (c - 1 - p));
        set_root_leaf(block, c - 1);
        alloc_.free_block(keys, leaf_block_bytes(c), LEAF_ALIGN);
        return true;
    }
    if (!trie_remove(alloc_, root_, key)) return false;
    --population_;
    // Population at or below CONDENSE_AT turns the tree back into a root leaf, or into the empty
    // root when it reaches zero.
    if (population_ <= map::CONDENSE_AT) {
        // Brackets (remove_deferred): two increments of the tree word around
        // the change of root kind while the root is covered (flag 1).
        mutate::Guard guard = Brackets ? mutate::Guard::top(alloc_, false, nullptr) : mutate::Guard::none();
        guard.open();
        if (population_ == 0) {
            set_kind(ROOT_EMPTY);
        } else if (alloc_.mode_word() != alloc::MODE_DEFERRED) {
            condense_to_root_leaf();
        } else {
            condense_to_root_leaf_deferred();
        }
        guard.close();
    }
    return true;
}

std::optional<uint64_t> HalvernSet::pop() noexcept {
    uint64_t key;
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) {
        key = leaf_keys()[0];
    } else {
        // The smallest key is leaf slot 0, or the first trie entry at or after key 0.
        const std::optional<nav::Entry> e = nav::next<false>(root_, 0, 8);
        if (!e) return std::nullopt;
        key = e->key;
    }
    remove(key);
    return key;
}

void HalvernSet::condense_to_root_leaf() noexcept { condense<false>(); }

void HalvernSet::condense_to_root_leaf_deferred() noexcept { condense<true>(); }

template <bool Deferred>
void HalvernSet::condense() noexcept {
    path_.flush_and_forget();
    if (kind_ != ROOT_TREE) fatal("internal error: entered unreachable code: condense outside tree state");
    const uint64_t n = population_;
    auto* block = static_cast<uint64_t*>(alloc_.alloc_block(leaf_block_bytes(n), LEAF_ALIGN));
    // gather_tree copies the tree's n keys in order into the new block.
    map::gather_tree<false>(root_, block, n);
    // The root leaf replaces the tree before the tree is given back, so a
    // retired node is never reachable from the root.
    Edge tree = root_;
    set_root_leaf(block, n);
    set_kind(ROOT_LEAF);
    mutate::free_subtree<Deferred, false>(alloc_, tree);
}

void HalvernSet::clear_entries() noexcept {
    path_.flush_and_forget();
    // The kind becomes ROOT_EMPTY before any block is given back; the tree is released through a
    // copy of its edge.
    if (kind_ == ROOT_LEAF) {
        set_kind(ROOT_EMPTY);
        alloc_.free_block(leaf_keys(), leaf_block_bytes(leaf_count()), LEAF_ALIGN);
    } else if (kind_ == ROOT_TREE) {
        set_kind(ROOT_EMPTY);
        Edge tree = root_;
        mutate::release_subtree<false>(alloc_, tree);
    }
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

void HalvernSet::contains_batch(const uint64_t* keys, std::size_t n, std::uint8_t* found) const noexcept {
    // Outside a tree only hits are written, as 1; misses leave found[i] as the caller set it.
    if (kind_ == ROOT_TREE) {
        get::test_set_batch(root_, keys, n, found);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (contains(keys[i])) found[i] = 1;
    }
}

bool HalvernSet::contains(uint64_t key) const noexcept {
    if (kind_ == ROOT_EMPTY) return false;
    if (kind_ == ROOT_LEAF) return leaf_find(leaf_keys(), leaf_count(), key) != leaf_count();
    // Uses the popcount search when the processor reports support at run time, and the SWAR search
    // otherwise.
    return bits::popcnt_rt::enabled() ? get::test_set_popcnt(root_, key, 8) : get::test_set_swar(root_, key, 8);
}

std::optional<uint64_t> HalvernSet::last() const noexcept {
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) return leaf_keys()[leaf_count() - 1];
    const std::optional<nav::Entry> e = nav::prev<false>(root_, node::ALL_ONES, 8);
    if (!e) return std::nullopt;
    return e->key;
}

std::optional<uint64_t> HalvernSet::next_at_or_after(uint64_t key) const noexcept {
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) {
        const uint64_t l = leaf_lower_bound(leaf_keys(), leaf_count(), key);
        if (l == leaf_count()) return std::nullopt;
        return leaf_keys()[l];
    }
    const std::optional<nav::Entry> e = nav::next<false>(root_, key, 8);
    if (!e) return std::nullopt;
    return e->key;
}

std::optional<uint64_t> HalvernSet::next_after(uint64_t key) const noexcept {
    // ALL_ONES has no successor, and key + 1 would wrap to 0.
    if (key == node::ALL_ONES) return std::nullopt;
    return next_at_or_after(key + 1);
}

std::optional<uint64_t> HalvernSet::prev_at_or_before(uint64_t key) const noexcept {
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) {
        const uint64_t u = leaf_upper_bound(leaf_keys(), leaf_count(), key);
        if (u == 0) return std::nullopt;
        return leaf_keys()[u - 1];
    }
    const std::optional<nav::Entry> e = nav::prev<false>(root_, key, 8);
    if (!e) return std::nullopt;
    return e->key;
}

std::optional<uint64_t> HalvernSet::prev_before(uint64_t key) const noexcept {
    // 0 has no predecessor, and key - 1 would wrap to ALL_ONES.
    if (key == 0) return std::nullopt;
    return prev_at_or_before(key - 1);
}

// The caller must fold the pending delta first: tree counts come from population fields that miss
// fast-path insertions until folded.
inline uint64_t HalvernSet::count_below_folded(uint64_t key) const noexcept {
    if (kind_ == ROOT_EMPTY) return 0;
    if (kind_ == ROOT_LEAF) return leaf_lower_bound(leaf_keys(), leaf_count(), key);
    return nav::count_below<false>(root_, key, 8, population_);
}

uint64_t HalvernSet::count_below(uint64_t key) noexcept {
    path_.fold_pending();
    return count_below_folded(key);
}

uint64_t HalvernSet::count_range(uint64_t start, uint64_t end) noexcept {
    // Counts the keys in [start, end] as below(end) + [end present] - below(start). With keys {3,
    // 5, 9}, start 4 and end 9, that is 2 + 1 - 1 = 2.
    if (end < start) return 0;
    path_.fold_pending();
    const uint64_t below_end = count_below_folded(end);
    const uint64_t end_present = contains(end) ? 1 : 0;
    return below_end + end_present - count_below_folded(start);
}

// Rank 0 is the smallest key; folding first makes the tree's counts include fast-path insertions.
std::optional<uint64_t> HalvernSet::by_count(uint64_t rank) noexcept {
    if (rank >= len()) return std::nullopt;
    path_.fold_pending();
    if (kind_ == ROOT_LEAF) return leaf_keys()[rank];
    return nav::by_count<false>(root_, rank, 8).key;
}

SetIter HalvernSet::iter_fwd_raw() const noexcept {
    if (kind_ == ROOT_EMPTY) return SetIter();
    if (kind_ == ROOT_LEAF) {
        return SetIter::over_root_leaf(leaf_keys(), nullptr, static_cast<std::uint32_t>(leaf_count()));
    }
    return SetIter::over_tree(root_);
}

std::optional<std::string> HalvernSet::validate_defensive() {
    // Only a tree has a pending delta to fold before its population fields are checked against
    // population_.
    if (kind_ == ROOT_TREE) path_.fold_pending();
    return map::validate_root<false>(kind_, root_, leaf_keys(), leaf_count(), population_);
}

}  // namespace halvern::set
