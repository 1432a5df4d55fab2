/*
 * MapCore keeps a map from 64-bit keys to 64-bit values in one of three root kinds: empty, a root
 * leaf (one block of sorted key words followed by value words at the capacity class of the count,
 * up to ROOT_LEAF_MAX entries), or a trie reached through the root edge, whose words overlay the
 * root-leaf words. Every insertion goes through Writer::place. In the tree state it first tries
 * fast_insert into the level-1 leaf cached in the InsertPath, and otherwise flushes that path and
 * runs the trie routine chosen by the allocator's writer kind. In the root-leaf state it edits the
 * block in place or moves it to another class, and it builds a tree once a full leaf receives a
 * new key. Removals fold the tree back into a root leaf at CONDENSE_AT entries. The path cache
 * must be flushed before any step that moves or reshapes nodes, and its pending population delta
 * must be folded before validation.
 */
#include "map.h"

#include <bit>
#include <cstring>
#include <utility>

#include "bits.h"
#include "get.h"
#include "mutate_map.h"
#include "nav.h"
#include "validate.h"

namespace halvern::map {

using mutate::InsertPath;
using mutate_map::MapInsertResult;
using node::Edge;

namespace {

// Every root-leaf block and every value array here is allocated and freed with this same
// alignment, so a free always matches its allocation.
constexpr uint64_t LEAF_ALIGN = alloc::ALIGN_EXACT;

// Bytes of a root-leaf block holding `count` entries.
constexpr uint64_t leaf_block_bytes(uint64_t count) noexcept { return 16 * node::cap(count); }
// A block holds cap(count) key words and then cap(count) value words. For example, 31 entries fall
// in the 32-slot class: keys take words 0..31, values start at word 32, and the block is 512
// bytes.
static_assert(leaf_block_bytes(1) == 16 && leaf_block_bytes(4) == 64 && leaf_block_bytes(12) == 192 &&
                  leaf_block_bytes(24) == 384 && leaf_block_bytes(31) == 512,
              "root-leaf blocks: 16 bytes per slot at the capacity class of the count");

// Chooses at run time between the popcount-instruction variant and the SWAR variant of the tree
// lookup; both return the same result.
inline std::optional<uint64_t> tree_get(const Edge& root, uint64_t key) noexcept {
    return bits::popcnt_rt::enabled() ? get::get_map_popcnt(root, key, 8) : get::get_map_swar(root, key, 8);
}

// ----- trie routine choice -----

// SlotReturning: a present key keeps its value (only its slot comes back).
// A private build passes its batch counter to the versioned writer.
template <bool SlotReturning = false>
MapInsertResult trie_insert(alloc::NodeAlloc& a, Edge& edge, uint64_t key, uint64_t value, InsertPath& path,
                            std::uint32_t* batch_counter) noexcept {
    // Zero-initialised, so any field the chosen routine leaves unset reads as zero (no slot, not
    // present).
    MapInsertResult r{};
    switch (mutate::writer_for(a)) {
        case mutate::WriterKind::Single:
            mutate_map::map_insert_with_path_flat<SlotReturning>(r, a, edge, key, value, 8, path);
            break;
        // Batch mode is on exactly when a counter is given. Without one, the routine still gets a
        // valid counter to write, a local that is then dropped.
        case mutate::WriterKind::Versioned: {
            std::uint32_t unused = 0;
            mutate_map::map_insert_with_path_occ<SlotReturning, false>(
                r, a, edge, key, value, 8, path, batch_counter != nullptr,
                batch_counter != nullptr ? batch_counter : &unused);
            break;
        }
        case mutate::WriterKind::Unversioned:
            mutate_map::map_insert_with_path_occ<SlotReturning, true>(r, a, edge, key, value, 8, path);
            break;
    }
    return r;
}

// Removal uses the same writer selection as insertion, except that the versioned routine always
// runs with batch mode off.
mutate_map::MapRemoveResult trie_remove(alloc::NodeAlloc& a, Edge& edge, uint64_t key) noexcept {
    switch (mutate::writer_for(a)) {
        case mutate::WriterKind::Single:
            return mutate_map::map_remove(a, edge, key, 8);
        case mutate::WriterKind::Versioned:
            return mutate_map::map_remove_occ<false>(a, edge, key, 8, false);
        case mutate::WriterKind::Unversioned:
            // The unversioned kind leaves the switch and is handled by the call after it, which
            // also covers any value outside the enumeration.
            break;
    }
    return mutate_map::map_remove_occ<true>(a, edge, key, 8);
}

// Declined sends the caller to the general trie insertion. Full means a root leaf at ROOT_LEAF_MAX
// entries was handed a new key, and nothing has been written yet.
enum class Fast { Declined, Present, Inserted };
enum class LeafOutcome { Replaced, Inserted, Full };

// Entries of the tree below `edge` into a new root-leaf block of `n`
// entries.
uint64_t* gather(alloc::NodeAlloc& a, const Edge& edge, uint64_t n) noexcept {
    // The block is sized for the class of n; gather_tree checks that the tree really yields no
    // more than n entries.
    auto* block = static_cast<uint64_t*>(a.alloc_block(leaf_block_bytes(n), LEAF_ALIGN));
    gather_tree<true>(edge, block, n);
    return block;
}

// Where an insertion left the key: present or not, its previous value
// (when present) and the address of its value word.
struct Placed {
    // Stored as 0 or 1 and passed on unchanged as the present flag of Upsert.
    uint64_t present;
    uint64_t previous;
    uint64_t* slot;
};

}  // namespace

// The insertion and removal steps that change the root words.
struct MapCore::Writer {
    // Publishes a tree edge over the root-leaf words.
    static void publish_root(MapCore& core, const Edge& edge, uint64_t population) noexcept {
        // The population is written first, then the edge over the root words, and the kind
        // switches to the tree state last.
        core.population_ = population;
        mutate::publish_edge(core.root_, edge);
        core.set_kind(ROOT_TREE);
    }

    // ----- fast path -----


    // A key next to the last one placed goes straight into the cached level-1
    // leaf: one comparison with the cached prefix, one bit test or byte
    // comparison and a store. The ancestors' pop0 fields are not touched:
    // the key is counted in the path's pending delta. Anything that would
    // move or reshape the leaf declines.
    template <bool StoreValue>
    static Fast fast_insert(MapCore& core, alloc::NodeAlloc& a, InsertPath& path, uint64_t key, uint64_t value,
                            uint64_t& previous, uint64_t*& slot) noexcept {
        // Only keys that share every byte but the lowest with the cached leaf's prefix qualify.
        // For example, with prefix 0x1234, key 0x123456 reaches the leaf with b = 0x56.
        if (core.kind_ != ROOT_TREE || (key >> 8) != path.prefix) return Fast::Declined;
        const auto b = static_cast<unsigned>(key & 0xff);
        Edge& leaf_edge = *path.entries[0];
        // A bitmap leaf keeps eight 32-bit groups, each with its own value array. For b = 0x56 =
        // 86: g = 2, t = 22, and r counts the set bits below bit 22, which is the value's index in
        // group 2's array.
        if (path.cached_bitmap_leaf != nullptr) {
            auto* leaf = static_cast<node::LeafBitmapL*>(path.cached_bitmap_leaf);
            const unsigned g = b >> 5;
            const unsigned t = b & 31;
            const std::uint32_t word = leaf->bitmap[g];
            const unsigned r = mutate::rank_below(word, t);
            if ((word >> t) & 1) {
                // A present key keeps its value when StoreValue is false (ensure_slot); either way
                // the old value and the slot are returned.
                if (leaf->values[g] == nullptr) fatal("slot");
                slot = &leaf->values[g][r];
                previous = *slot;
                if (StoreValue) *slot = value;
                return Fast::Present;
            }
            const auto m = bits::popcount32_swar(word);
            uint64_t* values = leaf->values[g];
            // The first key of an empty group gets a one-value array. A group whose count crosses
            // a class boundary gets a new array of class cap(m + 1), filled with a gap at r, and
            // the old array is freed. Otherwise the values move up one in place.
            if (m == 0) {
                values = static_cast<uint64_t*>(a.alloc_block(8, LEAF_ALIGN));
                values[0] = value;
                leaf->values[g] = values;
            } else if (node::cap(m + 1) > node::cap(m)) {
                if (values == nullptr) fatal("values");
                auto* grown = static_cast<uint64_t*>(a.alloc_block(8 * node::cap(m + 1), LEAF_ALIGN));
                // Element loops: at most 24 values, too few for a string move.
                for (unsigned i = 0; i < r; ++i) grown[i] = values[i];
                grown[r] = value;
                for (unsigned i = r; i < m; ++i) grown[i + 1] = values[i];
                leaf->values[g] = grown;
                a.free_block(values, 8 * node::cap(m), LEAF_ALIGN);
                values = grown;
            } else {
                if (values == nullptr) fatal("values");
                for (unsigned i = m; i > r; --i) values[i] = values[i - 1];
                values[r] = value;
            }
            // The key's bit is set only after its value is in place. The edge's low byte receives
            // leaf_population before the increment below, so it holds the new count less one,
            // masked to 8 bits.
            leaf->bitmap[g] = word | (std::uint32_t{1} << t);
            slot = &values[r];
            leaf_edge.word1 = (leaf_edge.word1 & ~uint64_t{0xff}) | (path.leaf_population & 0xffu);
        } else if (path.cached_linear_leaf != nullptr) {
            // A linear leaf stores cap(n) value words followed by n one-byte keys. Only a key
            // equal to the last one, or a true append, is handled here: b must exceed the last
            // key, n must be at most 24, and the class must have a free slot. Anything else
            // declines, because it would move keys or regrow the block.
            auto* values = static_cast<uint64_t*>(path.cached_linear_leaf);
            const uint64_t n = path.leaf_population;
            auto* keys = reinterpret_cast<unsigned char*>(values + node::cap(n));
            const unsigned last = keys[n - 1];
            if (b == last) {
                slot = &values[n - 1];
                previous = *slot;
                if (StoreValue) *slot = value;
                return Fast::Present;
            }
            if (b < last || n > 24 || node::cap(n) <= n) return Fast::Declined;
            keys[n] = static_cast<unsigned char>(b);
            values[n] = value;
            slot = &values[n];
            // As in the bitmap case, the low byte gets n, the count before this key, which is the
            // new count less one.
            leaf_edge.word1 = (leaf_edge.word1 & ~uint64_t{0xff}) | n;
        } else {
            return Fast::Declined;
        }
        // The leaf's own count and the core's count change now; the ancestors learn of the key
        // only when pending_delta is folded.
        ++path.leaf_population;
        ++path.pending_delta;
        ++core.population_;
        return Fast::Inserted;
    }

    // ----- root leaf -----

    // Inserts at position p of a root leaf of c < 31 entries: in place while
    // the block has a free slot, else into a block of the next class.
    static void leaf_insert_at(MapCore& core, alloc::NodeAlloc& a, uint64_t c, uint64_t p, uint64_t key,
                               uint64_t value) noexcept {
        // In place only when one more entry stays in the same class. For example, c = 12 fills the
        // 12-slot class, so a 13th entry must go into a larger block.
        uint64_t* keys = core.leaf_keys();
        uint64_t* values = core.leaf_values();
        if (node::cap(c + 1) == node::cap(c)) {
            // In place: a concurrent container's readers may be searching
            // the block (they validate afterwards), so every word moves whole.
            node::move_words_relaxed(keys + p + 1, keys + p, c - p);
            node::move_words_relaxed(values + p + 1, values + p, c - p);
            node::store_relaxed(keys[p], key);
            node::store_relaxed(values[p], value);
            core.set_leaf_count(c + 1);
            return;
        }
        // In the new block the values start at word cap(c + 1), not at c + 1. The new block
        // becomes the root before the old block is freed under its old class size.
        const uint64_t cap = node::cap(c + 1);
        auto* block = static_cast<uint64_t*>(a.alloc_block(leaf_block_bytes(c + 1), LEAF_ALIGN));
        std::memcpy(block, keys, 8 * p);
        block[p] = key;
        std::memcpy(block + p + 1, keys + p, 8 * (c - p));
        std::memcpy(block + cap, values, 8 * p);
        block[cap + p] = value;
        std::memcpy(block + cap + p + 1, values + p, 8 * (c - p));
        core.set_root_leaf(block, c + 1);
        a.free_block(keys, leaf_block_bytes(c), LEAF_ALIGN);
    }

    // Removes position p of a root leaf of c >= 2 entries.
    static void leaf_remove_at(MapCore& core, alloc::NodeAlloc& a, uint64_t c, uint64_t p) noexcept {
        uint64_t* keys = core.leaf_keys();
        uint64_t* values = core.leaf_values();
        // Shrinks in place while c - 1 stays in the same class; otherwise copies everything except
        // p into a block of the smaller class, with values at word cap(c - 1).
        if (node::cap(c - 1) == node::cap(c)) {
            node::move_words_relaxed(keys + p, keys + p + 1, c - 1 - p);
            node::move_words_relaxed(values + p, values + p + 1, c - 1 - p);
            core.set_leaf_count(c - 1);
            return;
        }
        const uint64_t cap = node::cap(c - 1);
        auto* block = static_cast<uint64_t*>(a.alloc_block(leaf_block_bytes(c - 1), LEAF_ALIGN));
        std::memcpy(block, keys, 8 * p);
        std::memcpy(block + p, keys + p + 1, 8 * (c - 1 - p));
        std::memcpy(block + cap, values, 8 * p);
        std::memcpy(block + cap + p, values + p + 1, 8 * (c - 1 - p));
        core.set_root_leaf(block, c - 1);
        a.free_block(keys, leaf_block_bytes(c), LEAF_ALIGN);
    }


    // Insertion into an empty core or a root leaf; `slot` gets the address of
    // the key's value. Full: the root leaf holds 31 entries and the key is new
    // (position p); the caller builds a tree. StoreValue = false leaves a
    // present key's value as it is.
    template <bool StoreValue = true>
    static LeafOutcome leaf_upsert(MapCore& core, alloc::NodeAlloc& a, uint64_t key, uint64_t value,
                                   uint64_t& previous, uint64_t& position, uint64_t*& slot) noexcept {
        // The first entry gets a 16-byte block: the key in word 0 and the value in word 1, since
        // cap(1) = 1.
        if (core.kind_ == ROOT_EMPTY) {
            auto* block = static_cast<uint64_t*>(a.alloc_block(leaf_block_bytes(1), LEAF_ALIGN));
            block[0] = key;
            block[1] = value;
            core.set_root_leaf(block, 1);
            core.set_kind(ROOT_LEAF);
            slot = block + 1;
            return LeafOutcome::Inserted;
        }
        const uint64_t c = core.leaf_count();
        uint64_t* keys = core.leaf_keys();
        uint64_t p;
        if (key > keys[c - 1]) {
            p = c;  // ascending insertions append without a search
        } else if (key == keys[c - 1]) {
            p = c - 1;
        } else {
            p = leaf_lower_bound(keys, c, key);
        }
        // After the shortcuts p is the lower bound, so an equal key sits exactly at p.
        if (p < c && keys[p] == key) {
            slot = core.leaf_values() + p;
            previous = *slot;
            if (StoreValue) node::store_relaxed(*slot, value);
            return LeafOutcome::Replaced;
        }
        // The insertion position is recorded before the Full check, so a Full outcome still
        // reports where the key would go.
        position = p;
        if (c == ROOT_LEAF_MAX) return LeafOutcome::Full;
        leaf_insert_at(core, a, c, p, key, value);
        slot = core.leaf_values() + p;
        return LeafOutcome::Inserted;
    }

    // Removal from a root leaf; true with the value when the key was there.
    static bool leaf_remove(MapCore& core, alloc::NodeAlloc& a, uint64_t key, uint64_t& value) noexcept {
        const uint64_t c = core.leaf_count();
        uint64_t* keys = core.leaf_keys();
        // Removing the only key frees the block and empties the core, with no search; any other
        // count goes through the lower-bound search.
        if (c == 1) {
            if (keys[0] != key) return false;
            value = core.leaf_values()[0];
            core.set_kind(ROOT_EMPTY);
            a.free_block(keys, leaf_block_bytes(1), LEAF_ALIGN);
            return true;
        }
        const uint64_t p = leaf_lower_bound(keys, c, key);
        if (p == c || keys[p] != key) return false;
        value = core.leaf_values()[p];
        leaf_remove_at(core, a, c, p);
        return true;
    }

    // The 32nd entry: the 31 entries of the root leaf, in key order, and then
    // the new key go into a private edge, which is published as the root once
    // complete; only then is the root-leaf block given back. `insert_one`
    // (edge, key, value, last) inserts one pair into the private edge.
    template <class InsertOne>
    static void build_tree(MapCore& core, alloc::NodeAlloc& a, uint64_t key, uint64_t value,
                           InsertOne&& insert_one) noexcept {
        // Feeding the 31 old keys in order and then the new key keeps each insertion to a single,
        // predictable step. The root words change only in publish_root, after which the old block
        // is freed.
        uint64_t* keys = core.leaf_keys();
        const uint64_t* values = core.leaf_values();
        Edge local{};
        for (uint64_t i = 0; i < ROOT_LEAF_MAX; ++i) insert_one(local, keys[i], values[i], false);
        insert_one(local, key, value, true);
        publish_root(core, local, TREE_BUILD_AT);
        a.free_block(keys, leaf_block_bytes(ROOT_LEAF_MAX), LEAF_ALIGN);
    }

    // Insertion into an empty core or a root leaf, with the tree build at the
    // 32nd entry; kept out of line so the tree state's path stays lean.
    template <bool StoreValue>
    [[gnu::noinline]] static Placed place_in_root_leaf(MapCore& core, alloc::NodeAlloc& a, InsertPath& path,
                                                       uint64_t key, uint64_t value) noexcept {
        uint64_t previous = 0;
        uint64_t position = 0;
        uint64_t* slot = nullptr;
        switch (leaf_upsert<StoreValue>(core, a, key, value, previous, position, slot)) {
            case LeafOutcome::Replaced:
                return {1, previous, slot};
            case LeafOutcome::Inserted:
                return {0, 0, slot};
            case LeafOutcome::Full:
                break;
        }
        // A private build on a covered deferred allocator runs the versioned
        // routines in batch mode, so the tree word is never touched.
        std::uint32_t batch = 0;
        // A versioned writer during this private build counts into the local batch, so the shared
        // tree word is never incremented.
        const bool batched = mutate::writer_for(a) == mutate::WriterKind::Versioned;
        build_tree(core, a, key, value, [&](Edge& local, uint64_t k, uint64_t v, bool last) {
            if (!last) {
                // Each old entry uses a throwaway path, so only the new key's insertion fills the
                // caller's path.
                InsertPath fresh;
                trie_insert(a, local, k, v, fresh, batched ? &batch : nullptr);
                return;
            }
            // The new key's slot lies in a block below the private edge, so it
            // stays valid when the edge is published.
            slot = trie_insert(a, local, k, v, path, batched ? &batch : nullptr).slot;
            // The path was recorded against the local edge; it is re-aimed at the root words that
            // will hold the published copy.
            path.repoint(&local, &core.root_);
        });
        if (slot == nullptr) fatal("just-ensured key");
        return {0, 0, slot};
    }

    // The insertion of every root kind: in the tree state the fast path first,
    // then, folded and forgotten, the trie insertion from the root edge.
    template <bool StoreValue>
    static Placed place(MapCore& core, alloc::NodeAlloc& a, InsertPath& path, uint64_t key, uint64_t value) noexcept {
        // The root-leaf and build logic is out of line, so the tree-state path below contains only
        // the fast path and the trie call.
        if (core.kind_ != ROOT_TREE) return place_in_root_leaf<StoreValue>(core, a, path, key, value);
        uint64_t previous = 0;
        uint64_t* slot = nullptr;
        switch (fast_insert<StoreValue>(core, a, path, key, value, previous, slot)) {
            case Fast::Present:
                return {1, previous, slot};
            case Fast::Inserted:
                return {0, 0, slot};
            case Fast::Declined:
                break;
        }
        // The trie insertion may move or reshape the cached leaf, so the pending delta is folded
        // and the cache dropped first.
        path.flush_and_forget();
        // SlotReturning = !StoreValue: ensure_slot leaves a present value as it is, while upsert
        // overwrites it.
        const MapInsertResult r = trie_insert<!StoreValue>(a, core.root_, key, value, path, nullptr);
        if (!r.present) ++core.population_;
        return {r.present, r.present ? r.previous : 0, r.slot};
    }
};

// nav::next from 0, each search from the previous key + 1, stopping after
// the largest key.
template <bool IsMap>
void gather_tree(const Edge& root, uint64_t* block, uint64_t n) noexcept {
    // Walks keys in order. For keys 5 and 9: next(0) gives 5, next(6) gives 9, and next(10) finds
    // nothing. Values go at word cap(n) + i, after the key words.
    const uint64_t cap = node::cap(n);
    uint64_t i = 0;
    uint64_t k = 0;
    while (const std::optional<nav::Entry> e = nav::next<IsMap>(root, k, 8)) {
        HALVERN_CHECK(i < n);
        block[i] = e->key;
        if constexpr (IsMap) block[cap + i] = e->value;
        ++i;
        // Stopping at the all-ones key keeps k + 1 from wrapping to 0 and restarting the walk.
        if (e->key == node::ALL_ONES) break;
        k = e->key + 1;
    }
}

// Both forms are instantiated here for callers that see only the declaration.
template void gather_tree<false>(const Edge&, uint64_t*, uint64_t) noexcept;
template void gather_tree<true>(const Edge&, uint64_t*, uint64_t) noexcept;

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

Entry MapCore::leaf_entry(uint64_t index) const noexcept {
    // Pins the layout that the root-word overlay depends on: root kind first, root words at offset
    // 16, population at offset 32.
    static_assert(offsetof(MapCore, root_) == 16 && offsetof(MapCore, population_) == 32,
                  "root kind, then the 16-aligned root words, then the population");
    if (kind_ != ROOT_LEAF) fatal("internal error: entered unreachable code: leaf_entry outside root-leaf state");
    HALVERN_CHECK(index < leaf_count());
    return Entry{leaf_keys()[index], leaf_values()[index]};
}

std::optional<uint64_t> MapCore::get(uint64_t key) const noexcept {
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) {
        const uint64_t c = leaf_count();
        const uint64_t i = leaf_find(leaf_keys(), c, key);
        if (i == c) return std::nullopt;
        return leaf_values()[i];
    }
    return tree_get(root_, key);
}

// Outside the tree state, keys are looked up one by one. For an absent key, neither values[i] nor
// found[i] is written, so the caller must clear found beforehand.
void MapCore::get_batch(const uint64_t* keys, std::size_t n, uint64_t* values, std::uint8_t* found) const noexcept {
    if (kind_ == ROOT_TREE) {
        get::get_map_batch(root_, keys, n, values, found);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (const std::optional<uint64_t> v = get(keys[i])) {
            values[i] = *v;
            found[i] = 1;
        }
    }
}

std::optional<Entry> MapCore::last() const noexcept {
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) return leaf_entry(leaf_count() - 1);
    return nav::prev<true>(root_, node::ALL_ONES, 8);
}

std::optional<Entry> MapCore::next_at_or_after(uint64_t key) const noexcept {
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) {
        const uint64_t l = leaf_lower_bound(leaf_keys(), leaf_count(), key);
        if (l == leaf_count()) return std::nullopt;
        return leaf_entry(l);
    }
    return nav::next<true>(root_, key, 8);
}

std::optional<Entry> MapCore::next_after(uint64_t key) const noexcept {
    // Guards the all-ones key, because key + 1 would wrap to 0.
    if (key == node::ALL_ONES) return std::nullopt;
    return next_at_or_after(key + 1);
}

std::optional<Entry> MapCore::prev_at_or_before(uint64_t key) const noexcept {
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) {
        const uint64_t u = leaf_upper_bound(leaf_keys(), leaf_count(), key);
        if (u == 0) return std::nullopt;
        return leaf_entry(u - 1);
    }
    return nav::prev<true>(root_, key, 8);
}

std::optional<Entry> MapCore::prev_before(uint64_t key) const noexcept {
    // Guards key 0, because key - 1 would wrap to the all-ones key.
    if (key == 0) return std::nullopt;
    return prev_at_or_before(key - 1);
}

uint64_t MapCore::count_below(uint64_t key) const noexcept {
    if (kind_ == ROOT_EMPTY) return 0;
    if (kind_ == ROOT_LEAF) return leaf_lower_bound(leaf_keys(), leaf_count(), key);
    return nav::count_below<true>(root_, key, 8, population_);
}

// Counts keys in [start, end], end included. For keys 3, 5, 7 with start 4 and end 7: 2 keys below
// 7, plus 1 for 7 itself, minus 1 key below 4, gives 2.
uint64_t MapCore::count_range(uint64_t start, uint64_t end) const noexcept {
    if (end < start) return 0;
    const uint64_t below_end = count_below(end);
    const uint64_t end_present = contains_key(end) ? 1 : 0;
    return below_end + end_present - count_below(start);
}

std::optional<Entry> MapCore::by_count(uint64_t rank) const noexcept {
    // Ranks at or past len() return nothing; in the root-leaf state the rank is an array index.
    if (rank >= len()) return std::nullopt;
    if (kind_ == ROOT_LEAF) return leaf_entry(rank);
    return nav::by_count<true>(root_, rank, 8);
}

MapIter MapCore::iter_fwd_raw() const noexcept {
    if (kind_ == ROOT_EMPTY) return MapIter();
    if (kind_ == ROOT_LEAF) {
        return MapIter::over_root_leaf(leaf_keys(), leaf_values(), static_cast<std::uint32_t>(leaf_count()));
    }
    return MapIter::over_tree(root_);
}

MapIter MapCore::range_fwd_raw(uint64_t start) const noexcept {
    if (kind_ == ROOT_EMPTY) return MapIter();
    if (kind_ == ROOT_LEAF) {
        // The iterator starts at the first index whose key is not below start.
        const uint64_t below = leaf_lower_bound(leaf_keys(), leaf_count(), start);
        return MapIter::over_root_leaf(leaf_keys(), leaf_values(), static_cast<std::uint32_t>(leaf_count()),
                                       static_cast<std::uint32_t>(below));
    }
    return MapIter::from_tree_range(root_, start);
}

// ---------------------------------------------------------------------------
// Changing, with the owner's allocator and path cache
// ---------------------------------------------------------------------------


Upsert MapCore::upsert(alloc::NodeAlloc& a, InsertPath& path, uint64_t key, uint64_t value) noexcept {
    const Placed p = Writer::place<true>(*this, a, path, key, value);
    return {p.present, p.previous};
}

uint64_t* MapCore::ensure_slot(alloc::NodeAlloc& a, InsertPath& path, uint64_t key) noexcept {
    // A new key is inserted with value 0, a present key keeps its value, and the address of the
    // value word is returned either way.
    return Writer::place<false>(*this, a, path, key, 0).slot;
}

uint64_t MapCore::block_bytes() const {
    if (kind_ == ROOT_EMPTY) return 0;
    if (kind_ == ROOT_LEAF) return leaf_block_bytes(leaf_count());
    // The tree's byte count comes from a full validation walk, and an invalid tree is fatal.
    validate::TreeStats stats{};
    const validate::Result r = validate::halvern_validate_and_stats<true>(root_, 8, stats, 0);
    if (!r.ok()) fatal(r.error->c_str());
    return stats.value_array_bytes + stats.linear_leaf_bytes + stats.bitmap_leaf_bytes + stats.linear3_bytes +
           stats.linear7_bytes + stats.branch_b_bytes + stats.branch_u_bytes;
}

// A read-only lookup: the cached leaf answers directly, the linear case by scanning its n one-byte
// keys, and every other case goes through slot_at.
uint64_t* MapCore::value_slot(const InsertPath& path, uint64_t key) const noexcept {
    if (kind_ != ROOT_TREE) return slot_at(key);
    if ((key >> 8) == path.prefix) {
        // The cached leaf covers every key of this prefix.
        const auto b = static_cast<unsigned>(key & 0xff);
        if (path.cached_bitmap_leaf != nullptr) {
            auto* leaf = static_cast<node::LeafBitmapL*>(path.cached_bitmap_leaf);
            const std::uint32_t word = leaf->bitmap[b >> 5];
            if (((word >> (b & 31)) & 1) == 0) return nullptr;
            return &leaf->values[b >> 5][mutate::rank_below(word, b & 31)];
        }
        if (path.cached_linear_leaf != nullptr) {
            auto* values = static_cast<uint64_t*>(path.cached_linear_leaf);
            const uint64_t n = path.leaf_population;
            const auto* keys = reinterpret_cast<const unsigned char*>(values + node::cap(n));
            for (uint64_t i = 0; i < n; ++i) {
                if (keys[i] == b) return values + i;
            }
            return nullptr;
        }
    }
    return slot_at(key);
}

std::optional<uint64_t> MapCore::remove(alloc::NodeAlloc& a, InsertPath& path, uint64_t key) noexcept {
    // The removal may free or reshape the cached leaf, so the cache is dropped even if the key
    // turns out to be absent.
    path.flush_and_forget();
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) {
        uint64_t value = 0;
        if (!Writer::leaf_remove(*this, a, key, value)) return std::nullopt;
        return value;
    }
    const mutate_map::MapRemoveResult r = trie_remove(a, root_, key);
    if (!r.removed) return std::nullopt;
    --population_;
    if (population_ <= CONDENSE_AT) {
        // A change of root kind away from the tree state, bracketed by two
        // increments of the tree word while the root is covered (flag 1).
        mutate::Guard guard = mutate::Guard::top(a, false, nullptr);
        guard.open();
        if (population_ == 0) {
            set_kind(ROOT_EMPTY);
        } else {
            condense_to_root_leaf(a, path);
        }
        guard.close();
    }
    return r.value;
}

void MapCore::condense_to_root_leaf(alloc::NodeAlloc& a, InsertPath& path) noexcept {
    if (kind_ != ROOT_TREE) fatal("internal error: entered unreachable code: condense outside tree state");
    const uint64_t n = population_;
    uint64_t* block = gather(a, root_, n);
    path.flush_and_forget();
    // The root leaf replaces the tree before the tree is given back, so a
    // retired node is never reachable from the root.
    Edge tree = root_;
    set_root_leaf(block, n);
    set_kind(ROOT_LEAF);
    mutate::release_subtree<true>(a, tree);
}

void MapCore::clear(alloc::NodeAlloc& a, InsertPath& path) noexcept {
    path.flush_and_forget();
    // The kind becomes empty before the block or tree is given back.
    if (kind_ == ROOT_LEAF) {
        set_kind(ROOT_EMPTY);
        a.free_block(leaf_keys(), leaf_block_bytes(leaf_count()), LEAF_ALIGN);
    } else if (kind_ == ROOT_TREE) {
        set_kind(ROOT_EMPTY);
        Edge tree = root_;
        mutate::release_subtree<true>(a, tree);
    }
}

template <bool IsMap>
std::optional<std::string> validate_root(uint64_t kind, const Edge& root, const uint64_t* leaf_keys,
                                         uint64_t leaf_count, uint64_t population) {
    if (kind == ROOT_EMPTY) return std::nullopt;
    if (kind == ROOT_LEAF) {
        const uint64_t c = leaf_count;
        // The leaf check covers the count range and strictly ascending keys; values are not
        // examined.
        if (c < 1 || c > ROOT_LEAF_MAX) return "root leaf pop " + std::to_string(c) + " out of range";
        for (uint64_t i = 1; i < c; ++i) {
            if (leaf_keys[i - 1] >= leaf_keys[i]) return std::string("root leaf keys unsorted");
        }
        return std::nullopt;
    }
    // A tree-state root must carry a non-null tag.
    if (root.tag_byte() == 0) return std::string("tree root with null top");
    validate::TreeStats stats{};
    const validate::Result r = validate::halvern_validate_and_stats<IsMap>(root, 8, stats, 0);
    if (!r.ok()) return r.error;
    // The core's population must equal the tree's own count; this equality holds only after
    // pending deltas are folded.
    if (r.population != population) {
        return "total population " + std::to_string(population) + " disagrees with tree " +
               std::to_string(r.population);
    }
    return std::nullopt;
}

template std::optional<std::string> validate_root<false>(uint64_t, const Edge&, const uint64_t*, uint64_t, uint64_t);
template std::optional<std::string> validate_root<true>(uint64_t, const Edge&, const uint64_t*, uint64_t, uint64_t);

std::optional<std::string> MapCore::validate() const {
    return validate_root<true>(kind_, root_, leaf_keys(), leaf_count(), population_);
}

std::optional<std::string> MapCore::fold_and_validate(InsertPath& path) {
    // Fast insertions leave ancestor counts behind until fold_pending runs, so validating without
    // it would report a mismatch.
    path.fold_pending();
    return validate();
}

// ---------------------------------------------------------------------------
// A core on its owner's allocator
// ---------------------------------------------------------------------------

namespace {

// Always uses the unversioned trie routine with a throwaway path: the covered entry points keep no
// path cache.
MapInsertResult covered_insert(alloc::NodeAlloc& a, Edge& edge, uint64_t key, uint64_t value) noexcept {
    MapInsertResult r{};
    InsertPath fresh;
    mutate_map::map_insert_with_path_occ<false, true>(r, a, edge, key, value, 8, fresh);
    return r;
}

}  // namespace

// Like upsert, but with no fast path and no cached path; the result is the previous value, or
// nothing for a new key.
std::optional<uint64_t> MapCore::insert_covered_at(alloc::NodeAlloc& a, uint64_t key, uint64_t value) noexcept {
    uint64_t previous = 0;
    if (kind_ == ROOT_TREE) {
        const MapInsertResult r = covered_insert(a, root_, key, value);
        if (r.present) return r.previous;
        ++population_;
        return std::nullopt;
    }
    uint64_t position = 0;
    uint64_t* slot = nullptr;
    switch (Writer::leaf_upsert(*this, a, key, value, previous, position, slot)) {
        case LeafOutcome::Replaced:
            return previous;
        case LeafOutcome::Inserted:
            return std::nullopt;
        case LeafOutcome::Full:
            break;
    }
    // Each of the 32 pairs goes in through covered_insert; the last-key flag is ignored because no
    // path is kept.
    Writer::build_tree(*this, a, key, value,
               [&](Edge& local, uint64_t k, uint64_t v, bool) { covered_insert(a, local, k, v); });
    return std::nullopt;
}

std::optional<uint64_t> MapCore::remove_covered_at(alloc::NodeAlloc& a, uint64_t key) noexcept {
    if (kind_ == ROOT_EMPTY) return std::nullopt;
    if (kind_ == ROOT_LEAF) {
        uint64_t value = 0;
        if (!Writer::leaf_remove(*this, a, key, value)) return std::nullopt;
        return value;
    }
    // Unlike remove, this path opens no guard and frees the old tree with free_subtree rather than
    // release_subtree.
    const mutate_map::MapRemoveResult r = mutate_map::map_remove_occ<true>(a, root_, key, 8);
    if (!r.removed) return std::nullopt;
    --population_;
    if (population_ == 0) {
        set_kind(ROOT_EMPTY);
    } else if (population_ <= CONDENSE_AT) {
        // As in condense_to_root_leaf, the edge is copied before set_root_leaf overwrites the root
        // words.
        Edge tree = root_;
        uint64_t* block = gather(a, tree, population_);
        set_root_leaf(block, population_);
        set_kind(ROOT_LEAF);
        mutate::free_subtree<true, true>(a, tree);
    }
    return r.value;
}

// ---------------------------------------------------------------------------
// HalvernMap
// ---------------------------------------------------------------------------

HalvernMap::HalvernMap() noexcept = default;

// The source is reset to an empty core so that its destructor frees nothing that now belongs to
// this map.
HalvernMap::HalvernMap(HalvernMap&& other) noexcept : core_(other.core_), alloc_(std::move(other.alloc_)) {
    // The cached path may name the source's root edge: forget it.
    other.path_.flush_and_forget();
    other.core_ = MapCore{};
}

HalvernMap& HalvernMap::operator=(HalvernMap&& other) noexcept {
    if (this != &other) {
        // This map's own entries are freed with its own allocator before that allocator is
        // replaced by the source's.
        clear_entries();
        other.path_.flush_and_forget();
        core_ = other.core_;
        alloc_ = std::move(other.alloc_);
        other.core_ = MapCore{};
    }
    return *this;
}

HalvernMap::~HalvernMap() { clear_entries(); }

// The run must be in ascending order with no repeated keys: up to ROOT_LEAF_MAX pairs are copied
// straight into a root leaf, and larger runs are bulk-built into a tree that is published with
// population n.
void MapCore::build_from_run(alloc::NodeAlloc& a, const bulk::KeyValue* run, uint64_t n) noexcept {
    if (kind_ != ROOT_EMPTY) fatal("internal error: entered unreachable code: bulk build into a non-empty map");
    if (n <= ROOT_LEAF_MAX) {
        auto* block = static_cast<uint64_t*>(a.alloc_block(leaf_block_bytes(n), LEAF_ALIGN));
        for (uint64_t i = 0; i < n; ++i) {
            block[i] = run[i].key;
            block[node::cap(n) + i] = run[i].value;
        }
        set_root_leaf(block, n);
        set_kind(ROOT_LEAF);
        return;
    }
    Edge built{};
    bulk::build_map_tree(a, built, run, n);
    Writer::publish_root(*this, built, n);
}

void HalvernMap::build_ascending(const bulk::KeyValue* pairs, std::size_t n) noexcept {
    // The bulk build is allowed only with the single-writer kind.
    HALVERN_CHECK(mutate::writer_for(alloc_) == mutate::WriterKind::Single);
    if (n > 0) core_.build_from_run(alloc_, pairs, n);
}

// Sorts the pairs and reduces them to m, one per key. An empty single-writer map is bulk-built,
// and all m count as added; otherwise each pair is inserted, and a nullopt result, meaning a new
// key, counts as added.
uint64_t HalvernMap::insert_many(bulk::KeyValue* pairs, bulk::KeyValue* scratch, std::size_t n) noexcept {
    bulk::sort_pairs(pairs, scratch, n);
    const std::size_t m = bulk::last_of_each_key(pairs, n);
    if (core_.is_empty() && mutate::writer_for(alloc_) == mutate::WriterKind::Single) {
        build_ascending(pairs, m);
        return m;
    }
    uint64_t added = 0;
    for (std::size_t i = 0; i < m; ++i) {
        if (!insert(pairs[i].key, pairs[i].value)) ++added;
    }
    return added;
}

}  // namespace halvern::map
