// Map-flavour mutation: builders, single-writer and reader-safe insertion
// and removal. See mutate_map.h for the layouts, and mutate.h for the
// writer protocol and the branch steps both flavours share: this file
// holds what the map leaves need.
#include "mutate_map.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "get.h"
#include "leaf.h"

namespace halvern::mutate_map {

using alloc::NodeAlloc;
using mutate::add_to_pop0;
using mutate::address;
using mutate::array_bytes;
using mutate::below_prefix;
using mutate::BranchInsert;
using mutate::DescentList;
using mutate::free_array;
using mutate::grown_array;
using mutate::Guard;
using mutate::InsertPath;
using mutate::make_edge;
using mutate::population_of;
using mutate::publish_edge;
using mutate::rank_below;
using mutate::RetireList;
using mutate::shrunk_array;
using mutate::store_guarded;
using mutate::with_pop0;
using node::BYTE_MASKS;
using node::cap;
using node::LeafBitmapL;
using std::uint32_t;
using std::uint64_t;

namespace {

constexpr const char* FULL_RANGE_IN_MAP =
    "internal error: entered unreachable code: full-halvern edges are set-flavor only";

constexpr uint64_t VALUE_BYTES = sizeof(uint64_t);

// ---------------------------------------------------------------------------
// Guards
// ---------------------------------------------------------------------------

// The own guard of a call on its top edge. A versioned call on a covered
// tree checks the tree word's binding before it changes anything, so that
// a missing binding stops the process on a trie still intact.
template <bool Unversioned>
Guard top_guard(NodeAlloc& alloc, bool batch, uint32_t* batch_counter) noexcept {
    if constexpr (Unversioned) {
        return Guard::none();
    } else {
        if (!batch && alloc.covered_root() == alloc::ROOT_COVERED) (void)alloc.tree_version();
        return Guard::top(alloc, batch, batch_counter);
    }
}

// ---------------------------------------------------------------------------
// Map leaf helpers
// ---------------------------------------------------------------------------

inline uint64_t leaf_bytes(uint64_t n, unsigned key_size) noexcept { return cap(n) * (VALUE_BYTES + key_size); }

// A map linear leaf of n + 1 entries in a new block of cap(n + 1): the old
// n entries with (suffix, value) at index i.
unsigned char* grown_map_leaf(NodeAlloc& alloc, const unsigned char* old, unsigned key_size, uint64_t n, uint64_t i,
                              uint64_t suffix, uint64_t value) noexcept {
    auto* block = static_cast<unsigned char*>(alloc.alloc_block(leaf_bytes(n + 1, key_size), alloc::ALIGN_EXACT));
    const auto* old_values = reinterpret_cast<const uint64_t*>(old);
    auto* values = reinterpret_cast<uint64_t*>(block);
    std::copy(old_values, old_values + i, values);
    values[i] = value;
    std::copy(old_values + i, old_values + n, values + i + 1);
    const unsigned char* old_keys = old + VALUE_BYTES * cap(n);
    unsigned char* keys = block + VALUE_BYTES * cap(n + 1);
    std::memcpy(keys, old_keys, i * key_size);
    mutate::store_le(keys + i * key_size, key_size, suffix);
    std::memcpy(keys + (i + 1) * key_size, old_keys + i * key_size, (n - i) * key_size);
    return block;
}

// Where a K-byte suffix is, or goes, among the n (2..7) keys of a map
// immediate: the edge is copied whole so that its keys (edge bytes 8..14)
// sit 8-aligned for leaf::locate, whose reads stay within the copy.
leaf::Position immediate_position(const Edge& e, unsigned key_size, unsigned n, uint64_t suffix) noexcept {
    HALVERN_CHECK(n * key_size <= node::IMMED_BYTES_MAP);
    alignas(16) unsigned char image[16];
    std::memcpy(image, &e, 16);
    return leaf::locate(image + 8, n, key_size, suffix);
}

// Decode word of a map immediate of n + 1 keys: the n keys of `e` with
// `suffix` placed at index i.
uint64_t immediate_word1_with(const Edge& e, unsigned key_size, unsigned n, unsigned i, uint64_t suffix) noexcept {
    if ((n + 1) * key_size >= 16) fatal("immediate capacity");
    HALVERN_CHECK((n + 1) * key_size <= node::IMMED_BYTES_MAP);
    unsigned char bytes[8] = {};
    std::memcpy(bytes, reinterpret_cast<const unsigned char*>(&e) + 8, 7);
    std::memmove(bytes + (i + 1) * key_size, bytes + i * key_size, (n - i) * key_size);
    std::memcpy(bytes + i * key_size, &suffix, key_size);
    std::memset(bytes + (n + 1) * key_size, 0, 8 - (n + 1) * key_size);
    uint64_t decode;
    std::memcpy(&decode, bytes, 8);
    return node::make_word1(node::immed_tag(key_size, n + 1), decode);
}

// Decode word of a map immediate of n - 1 keys: the n keys of `e` without
// key i.
uint64_t immediate_word1_without(const Edge& e, unsigned key_size, unsigned n, unsigned i) noexcept {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, reinterpret_cast<const unsigned char*>(&e) + 8, 7);
    std::memmove(bytes + i * key_size, bytes + (i + 1) * key_size, (n - 1 - i) * key_size);
    std::memset(bytes + (n - 1) * key_size, 0, 8 - (n - 1) * key_size);
    uint64_t decode;
    std::memcpy(&decode, bytes, 8);
    return node::make_word1(node::immed_tag(key_size, n - 1), decode);
}

// The form a one-key map immediate `e` takes with a second key: a two-key
// immediate with a 16-byte value array while both keys fit in 7 bytes
// (K <= 3), else a 2-entry linear leaf; built into `built`. Returns the
// new key's index.
template <bool Deferred>
unsigned with_second_key(NodeAlloc& alloc, const Edge& e, unsigned key_size, uint64_t suffix, uint64_t value,
                         Edge& built) noexcept {
    const MapEntry added{suffix, value};
    const MapEntry held{e.word1 & BYTE_MASKS[key_size], e.word0};
    const unsigned j = added.key > held.key ? 1 : 0;
    const MapEntry pairs[2] = {j ? held : added, j ? added : held};
    if (2 * key_size <= node::IMMED_BYTES_MAP) {
        write_map_immed<Deferred>(alloc, built, key_size, pairs, 2);
    } else {
        build_map_leaf<Deferred>(alloc, built, key_size, pairs, 2);
    }
    return j;
}

// The linear leaf a full map immediate of n keys becomes with (suffix,
// value) at index i, built into `built`; the value array is left to the
// caller.
template <bool Deferred>
void immediate_to_leaf(NodeAlloc& alloc, const Edge& e, unsigned key_size, unsigned n, unsigned i, uint64_t suffix,
                       uint64_t value, Edge& built) noexcept {
    const node::ImmedKeys keys = mutate::immed_map_keys(e, key_size, n);
    const auto* values = e.block<const uint64_t>();
    MapEntry entries[node::IMMED_BYTES_MAP + 1];
    std::size_t m = 0;
    for (unsigned j = 0; j < n; ++j) {
        if (j == i) entries[m++] = {suffix, value};
        entries[m++] = {keys.keys[j], values[j]};
    }
    if (i == n) entries[m++] = {suffix, value};
    build_map_leaf<Deferred>(alloc, built, key_size, entries, m);
}

// The entries left in a map linear leaf of n entries without entry i, as
// whole slot-level suffixes (the skipped key bytes above each K-byte key),
// for the immediate a condensing leaf becomes.
std::size_t leaf_entries_without(const Edge& e, unsigned key_size, unsigned level, uint64_t n, uint64_t i,
                                 MapEntry* out) noexcept {
    HALVERN_CHECK(n <= node::IMMED_BYTES_MAP + 1);
    const auto* block = e.block<const unsigned char>();
    const auto* values = reinterpret_cast<const uint64_t*>(block);
    const unsigned char* keys = leaf::map_key_area(block, static_cast<unsigned>(n));
    const uint64_t prefix = mutate::decode_value(e, key_size, level) << (8 * key_size);
    std::size_t m = 0;
    for (uint64_t j = 0; j < n; ++j) {
        if (j != i) out[m++] = {prefix | mutate::load_le(keys + j * key_size, key_size), values[j]};
    }
    return m;
}

// The entries left in a LeafBitmapL without last byte `b`, ascending, as
// (last byte, value); stops with "values" at a group with bits and no
// value subarray.
std::size_t bitmap_entries_without(const LeafBitmapL& leaf, unsigned b, MapEntry* out) noexcept {
    std::size_t m = 0;
    for (unsigned g = 0; g < 8; ++g) {
        const uint32_t word = leaf.bitmap[g];
        if (word == 0) continue;
        const uint64_t* sub = leaf.values[g];
        if (sub == nullptr) fatal("values");
        unsigned r = 0;
        for (uint32_t bits = word; bits != 0; bits &= bits - 1, ++r) {
            const unsigned byte = 32 * g + static_cast<unsigned>(std::countr_zero(bits));
            if (byte != b) {
                HALVERN_CHECK(m < node::LINEAR_LEAF_MAX);
                out[m++] = {byte, sub[r]};
            }
        }
    }
    return m;
}

// Gives back (queues) every value subarray of a LeafBitmapL and the node.
void release_bitmap_leaf(LeafBitmapL* leaf, RetireList& out) noexcept {
    for (unsigned g = 0; g < 8; ++g) {
        const uint32_t word = leaf->bitmap[g];
        if (word != 0) out.add(leaf->values[g], array_bytes<uint64_t>(std::popcount(word)), alloc::ALIGN_EXACT);
    }
    out.add(leaf, sizeof(LeafBitmapL), alloc::ALIGN_NODE);
}

// Decode bytes 1..L-1 of a bitmap leaf's edge at slot level L: the skipped
// key bytes, which a builder leaves zero and the caller copies over.
inline uint64_t bitmap_leaf_skipped(const Edge& e, unsigned level) noexcept {
    return e.word1 & BYTE_MASKS[level] & ~BYTE_MASKS[1];
}

// A key's place in a map linear leaf of K-byte keys: its block, entry
// count and suffix, and where the suffix is or goes. The last key is
// compared first, so ascending insertion needs no search. `missing` is the
// stop for a leaf edge without a block.
struct LeafHit {
    unsigned char* block;
    uint64_t* values;
    uint64_t n;
    uint64_t suffix;
    leaf::Position at;
};
LeafHit find_in_leaf(const Edge& e, unsigned key_size, uint64_t key, const char* missing) noexcept {
    auto* block = e.block<unsigned char>();
    if (block == nullptr) fatal(missing);
    const uint64_t n = population_of(e, key_size);
    const uint64_t suffix = key & BYTE_MASKS[key_size];
    return {block, reinterpret_cast<uint64_t*>(block), n, suffix,
            leaf::locate_for_insert(leaf::map_key_area(block, static_cast<unsigned>(n)), static_cast<unsigned>(n),
                                    key_size, suffix)};
}

// A key's place in a LeafBitmapL: the group of its last byte, the group's
// bitmap word and value subarray, and its rank there. A group with keys
// and no value subarray stops with "values".
struct BitmapHit {
    LeafBitmapL* leaf;
    unsigned group;
    unsigned bit;  // last byte & 31
    uint32_t word;
    uint64_t* values;
    unsigned rank;

    bool present() const noexcept { return ((word >> bit) & 1) != 0; }
    unsigned count() const noexcept { return static_cast<unsigned>(std::popcount(word)); }
};
BitmapHit find_in_bitmap_leaf(const Edge& e, uint64_t key) noexcept {
    auto* leaf = e.block<LeafBitmapL>();
    HALVERN_CHECK(leaf != nullptr);
    const auto b = static_cast<unsigned>(key & 0xff);
    const unsigned g = b >> 5;
    const uint32_t word = leaf->bitmap[g];
    uint64_t* values = leaf->values[g];
    if (word != 0 && values == nullptr) fatal("values");
    return {leaf, g, b & 31, word, values, rank_below(word, b & 31)};
}

// What a map linear leaf of n <= 7 / L entries becomes without entry i: a
// map immediate of key size L holding the others as whole slot-level
// suffixes, or an empty edge.
template <bool Deferred>
Edge condensed_leaf(NodeAlloc& alloc, const Edge& e, unsigned key_size, unsigned level, uint64_t n,
                    unsigned i) noexcept {
    MapEntry entries[node::IMMED_BYTES_MAP + 1];
    const std::size_t m = leaf_entries_without(e, key_size, level, n, i, entries);
    Edge out = node::EMPTY_EDGE;
    if (m > 0) write_map_immed<Deferred>(alloc, out, level, entries, m);
    return out;
}

// A map linear leaf of n entries copied into a new block of cap(n - 1)
// without entry i.
inline void* shrunk_map_leaf(NodeAlloc& alloc, const unsigned char* block, unsigned key_size, uint64_t n,
                             unsigned i) noexcept {
    void* shrunk = alloc.alloc_block(leaf_bytes(n - 1, key_size), alloc::ALIGN_EXACT);
    leaf::map_realloc_remove(block, shrunk, key_size, static_cast<unsigned>(n), i);
    return shrunk;
}

// The entries of a full linear leaf plus the new one at index i, each key
// holding the key's own bytes above the slot level and its low L bytes
// from the leaf (skipped key bytes and suffix), so that the keys
// re-inserted below a split are the real keys and whatever a re-insertion
// records in a path describes them.
std::vector<MapEntry> split_entries(const Edge& leaf_edge, unsigned key_size, unsigned level, uint64_t n, unsigned i,
                                    uint64_t key, uint64_t value) noexcept {
    std::vector<MapEntry> entries = read_map_leaf(leaf_edge, key_size, n);
    entries.insert(entries.begin() + i, MapEntry{key & BYTE_MASKS[key_size], value});  // within the room reserved
    uint64_t high = key & ~BYTE_MASKS[level];
    if (level > key_size) high |= mutate::decode_value(leaf_edge, key_size, level) << (8 * key_size);
    for (MapEntry& entry : entries) entry.key |= high;
    return entries;
}

// What a full map linear leaf `old` (25 one-byte or 32 wider keys) of slot
// level L becomes when it takes (key, value) at index i, written into
// `target` as mutate::split_full_leaf splits: a LeafBitmapL of the last key
// bytes, or an empty 3-slot linear branch into which reinsert(target,
// entry) puts every entry. `old` is a copy: `target` may be the leaf's own
// edge.
template <bool Deferred, class Reinsert>
void split_map_leaf(NodeAlloc& alloc, const Edge old, Edge& target, uint64_t key, uint64_t value, unsigned level,
                    unsigned key_size, uint64_t n, unsigned i, Reinsert&& reinsert) noexcept {
    const std::vector<MapEntry> entries = split_entries(old, key_size, level, n, i, key, value);
    mutate::split_full_leaf(
        alloc, target, level, entries, [](const MapEntry& entry) { return entry.key; },
        [&alloc](const std::vector<MapEntry>& run) {
            const std::vector<MapEntry> low = low_byte_pairs(run);
            Edge built{};
            build_bitmap_leaf_map<Deferred>(alloc, built, low.data(), low.size());
            return built;
        },
        reinsert);
}

}  // namespace

// ===========================================================================
// Builders
// ===========================================================================

namespace {

// The single-writer builders serve local-mode allocators only.
template <bool Deferred>
inline void check_builder_mode(const NodeAlloc& alloc) noexcept {
    if constexpr (!Deferred) HALVERN_CHECK(!alloc.is_deferred());
}

}  // namespace

template <bool Deferred>
void build_map_leaf(NodeAlloc& alloc, Edge& edge, unsigned key_size, const MapEntry* run, std::size_t n) noexcept {
    check_builder_mode<Deferred>(alloc);
    HALVERN_CHECK(key_size >= 1 && key_size <= 7 && n >= 1);
    const uint64_t c = cap(n);
    auto* block = static_cast<unsigned char*>(alloc.alloc_block(leaf_bytes(n, key_size), alloc::ALIGN_EXACT));
    auto* values = reinterpret_cast<uint64_t*>(block);
    unsigned char* keys = block + VALUE_BYTES * c;
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = run[i].value;
        mutate::store_le(keys + i * key_size, key_size, run[i].key);
    }
    edge = make_edge(block, node::make_word1(node::leaf_tag(key_size), (n - 1) & BYTE_MASKS[key_size]));
}

template <bool Deferred>
void write_map_immed(NodeAlloc& alloc, Edge& edge, unsigned key_size, const MapEntry* run, std::size_t n) noexcept {
    check_builder_mode<Deferred>(alloc);
    if (n < 1 || key_size > 7 || n * key_size > 15) fatal("immediate capacity");
    HALVERN_CHECK(key_size >= 1 && n * key_size <= node::IMMED_BYTES_MAP);
    uint64_t decode = 0;
    for (std::size_t i = 0; i < n; ++i) decode |= (run[i].key & BYTE_MASKS[key_size]) << (8 * key_size * i);
    uint64_t word0 = run[0].value;
    if (n >= 2) {
        auto* values = static_cast<uint64_t*>(alloc.alloc_block(array_bytes<uint64_t>(n), alloc::ALIGN_EXACT));
        for (std::size_t i = 0; i < n; ++i) values[i] = run[i].value;
        word0 = address(values);
    }
    edge = Edge{word0, node::make_word1(node::immed_tag(key_size, static_cast<unsigned>(n)), decode)};
}

template <bool Deferred>
void build_bitmap_leaf_map(NodeAlloc& alloc, Edge& edge, const MapEntry* run, std::size_t n) noexcept {
    check_builder_mode<Deferred>(alloc);
    HALVERN_CHECK(n >= 1 && n <= 256);
    auto* leaf = static_cast<LeafBitmapL*>(alloc.alloc_block(sizeof(LeafBitmapL), alloc::ALIGN_NODE));
    for (std::size_t i = 0; i < n; ++i) {
        HALVERN_CHECK(run[i].key < 256);
        leaf->bitmap[run[i].key >> 5] |= uint32_t{1} << (run[i].key & 31);
    }
    for (std::size_t i = 0; i < n;) {
        const uint64_t g = run[i].key >> 5;
        std::size_t j = i;
        while (j < n && run[j].key >> 5 == g) ++j;
        auto* values = static_cast<uint64_t*>(alloc.alloc_block(array_bytes<uint64_t>(j - i), alloc::ALIGN_EXACT));
        for (std::size_t k = i; k < j; ++k) values[k - i] = run[k].value;
        leaf->values[g] = values;
        i = j;
    }
    edge = make_edge(leaf, node::make_word1(node::TAG_LEAF_BITMAP, (n - 1) & 0xff));
}

std::vector<MapEntry> read_map_leaf(const Edge& edge, unsigned key_size, std::size_t n) noexcept {
    HALVERN_CHECK(key_size >= 1 && key_size <= 7);
    const auto* block = edge.block<const unsigned char>();
    const auto* values = reinterpret_cast<const uint64_t*>(block);
    const unsigned char* keys = block + VALUE_BYTES * cap(n);
    std::vector<MapEntry> entries;
    entries.reserve(n + 1);
    // Whole-word atomic loads: an optimistic writer reads a published leaf
    // that another writer may be editing (it validates before it uses them).
    const auto area_size = static_cast<unsigned>(cap(n)) * key_size;
    for (std::size_t i = 0; i < n; ++i) {
        entries.push_back({leaf::detail::key_at(keys, area_size, key_size, static_cast<unsigned>(i)),
                           node::load_relaxed(values[i])});
    }
    return entries;
}

std::vector<MapEntry> low_byte_pairs(const std::vector<MapEntry>& run) noexcept {
    std::vector<MapEntry> low;
    low.reserve(run.size());
    for (const MapEntry& entry : run) low.push_back({entry.key & 0xff, entry.value});
    return low;
}

template void build_map_leaf<false>(NodeAlloc&, Edge&, unsigned, const MapEntry*, std::size_t) noexcept;
template void build_map_leaf<true>(NodeAlloc&, Edge&, unsigned, const MapEntry*, std::size_t) noexcept;
template void write_map_immed<false>(NodeAlloc&, Edge&, unsigned, const MapEntry*, std::size_t) noexcept;
template void write_map_immed<true>(NodeAlloc&, Edge&, unsigned, const MapEntry*, std::size_t) noexcept;
template void build_bitmap_leaf_map<false>(NodeAlloc&, Edge&, const MapEntry*, std::size_t) noexcept;
template void build_bitmap_leaf_map<true>(NodeAlloc&, Edge&, const MapEntry*, std::size_t) noexcept;

// ===========================================================================
// Insertion into the leaf kinds, both writers
// ===========================================================================
//
// Deferred = false: the single writer (plain stores, the guard unused);
// true: the reader-safe writer (each change in one window of the guard, a
// replaced block given back after it).

namespace {

// A present key: its value before the call and its slot are reported; the
// value-storing insertion stores the new value there, the reader-safe
// writer in a window that also stores the edge again unchanged.
template <bool SlotReturning, bool Deferred>
void report_present(MapInsertResult& result, Guard& guard, Edge& e, uint64_t* slot, uint64_t value) noexcept {
    result.present = 1;
    result.previous = *slot;
    result.slot = slot;
    if constexpr (!SlotReturning) {
        mutate::open_window<Deferred>(guard);
        mutate::store_word<Deferred>(*slot, value);
        if constexpr (Deferred) publish_edge(e, e);
        mutate::close_window<Deferred>(guard);
    }
}

template <bool SlotReturning, bool Deferred>
void insert_into_immediate(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                           const node::DecodedTag& t, Guard& guard) noexcept {
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    const uint64_t s = key & BYTE_MASKS[k];
    if (n == 1) {
        if ((e.word1 & BYTE_MASKS[k]) == s) {
            report_present<SlotReturning, Deferred>(result, guard, e, &e.word0, value);
            return;
        }
        Edge built{};
        const unsigned j = with_second_key<Deferred>(alloc, e, k, s, value, built);
        mutate::replace_edge<Deferred>(guard, e, built);
        result.present = 0;
        result.slot = built.block<uint64_t>() + j;
        return;
    }
    const leaf::Position at = immediate_position(e, k, n, s);
    auto* values = e.block<uint64_t>();
    if (values == nullptr) fatal("value array");
    const unsigned i = at.index;
    if (at.found) {
        report_present<SlotReturning, Deferred>(result, guard, e, values + i, value);
        return;
    }
    result.present = 0;
    if (n >= node::IMMED_BYTES_MAP / k) {
        Edge built{};
        immediate_to_leaf<Deferred>(alloc, e, k, n, i, s, value, built);
        mutate::replace_edge<Deferred>(guard, e, built);
        free_array(alloc, values, n);
        result.slot = built.block<uint64_t>() + i;
        return;
    }
    const uint64_t word1 = immediate_word1_with(e, k, n, i, s);
    if (cap(n + 1) == cap(n)) {
        mutate::open_window<Deferred>(guard);
        for (unsigned j = n; j > i; --j) mutate::store_word<Deferred>(values[j], values[j - 1]);
        mutate::store_word<Deferred>(values[i], value);
        mutate::set_edge<Deferred>(e, Edge{e.word0, word1});
        mutate::close_window<Deferred>(guard);
        result.slot = values + i;
        return;
    }
    uint64_t* grown = grown_array(alloc, values, n, i);
    grown[i] = value;
    mutate::replace_edge<Deferred>(guard, e, Edge{address(grown), word1});
    free_array(alloc, values, n);
    result.slot = grown + i;
}

// The bit goes in last, so a reader that sees it finds the value.
template <bool SlotReturning, bool Deferred>
void insert_into_bitmap(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                        Guard& guard) noexcept {
    const BitmapHit hit = find_in_bitmap_leaf(e, key);
    uint64_t* sub = hit.values;
    const unsigned r = hit.rank;
    if (hit.present()) {
        report_present<SlotReturning, Deferred>(result, guard, e, sub + r, value);
        return;
    }
    const unsigned c = hit.count();
    uint64_t* grown = nullptr;
    if (c == 0 || cap(c + 1) != cap(c)) {
        grown = grown_array(alloc, sub, c, r);
        grown[r] = value;
    }
    mutate::open_window<Deferred>(guard);
    if (grown == nullptr) {
        for (unsigned j = c; j > r; --j) mutate::store_word<Deferred>(sub[j], sub[j - 1]);
        mutate::store_word<Deferred>(sub[r], value);
    } else {
        mutate::store_word<Deferred>(hit.leaf->values[hit.group], grown);
    }
    mutate::store_word<Deferred>(hit.leaf->bitmap[hit.group], hit.word | (uint32_t{1} << hit.bit));
    mutate::set_edge<Deferred>(e, Edge{e.word0, add_to_pop0(e.word1, 1, 1)});
    mutate::close_window<Deferred>(guard);
    if (grown != nullptr && c > 0) free_array(alloc, sub, c);
    result.present = 0;
    result.slot = (grown != nullptr ? grown : sub) + r;
}

// A new entry at index i of a map linear leaf with room for one more: in
// place while the capacity class holds, else in a larger block. Returns
// the leaf's block.
template <bool Deferred>
unsigned char* insert_into_leaf(NodeAlloc& alloc, Edge& e, const LeafHit& hit, unsigned key_size, unsigned i,
                                uint64_t value, Guard& guard) noexcept {
    const unsigned k = key_size;
    const uint64_t n = hit.n;
    if (cap(n + 1) == cap(n)) {
        mutate::open_window<Deferred>(guard);
        mutate::edit_leaf<Deferred>(
            [&] { leaf::shared_keys::map_insert_at(hit.block, k, static_cast<unsigned>(n), i, hit.suffix, value); });
        mutate::set_edge<Deferred>(e, Edge{e.word0, with_pop0(e.word1, k, n)});
        mutate::close_window<Deferred>(guard);
        return hit.block;
    }
    unsigned char* grown = grown_map_leaf(alloc, hit.block, k, n, i, hit.suffix, value);
    mutate::replace_edge<Deferred>(guard, e, make_edge(grown, with_pop0(e.word1, k, n)));
    alloc.free_block(hit.block, leaf_bytes(n, k), alloc::ALIGN_EXACT);
    return grown;
}

}  // namespace

// ===========================================================================
// Insertion, single writer
// ===========================================================================

namespace {

// A full map linear leaf that must take one more, split in place: the
// re-insertions below a new branch run on the leaf's own edge with the
// caller's path, so the path the last one records names real edges.
template <bool SlotReturning>
void flat_split(NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level, unsigned key_size,
                uint64_t n, unsigned i, InsertPath& path) {
    auto* old_block = e.block<unsigned char>();
    split_map_leaf<false>(alloc, e, e, key, value, level, key_size, n, i, [&](Edge& target, const MapEntry& entry) {
        MapInsertResult scratch{};
        map_insert_with_path_flat<SlotReturning>(scratch, alloc, target, entry.key, entry.value, level, path);
    });
    alloc.free_block(old_block, leaf_bytes(n, key_size), alloc::ALIGN_EXACT);
}

template <bool SlotReturning>
void flat_leaf(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level,
               unsigned k, InsertPath& path, const DescentList& descent) {
    const LeafHit hit = find_in_leaf(e, k, key, "leaf ptr");
    const uint64_t n = hit.n;
    const unsigned i = hit.at.index;
    Guard none = Guard::none();
    if (hit.at.found) {
        report_present<SlotReturning, false>(result, none, e, hit.values + i, value);
        return;
    }
    result.present = 0;
    if (n >= node::linear_leaf_max(k)) {
        flat_split<SlotReturning>(alloc, e, key, value, level, k, n, i, path);
        descent.finish(path);
        result.slot = get::locate_slot(e, key, level);
        if (result.slot == nullptr) fatal("just-inserted key");
        return;
    }
    unsigned char* block = insert_into_leaf<false>(alloc, e, hit, k, i, value, none);
    if (k == 1 && level == 1) mutate::record_path(path, &e, key, nullptr, block, n + 1);
    result.slot = reinterpret_cast<uint64_t*>(block) + i;
    descent.finish(path);
}

}  // namespace

template <bool SlotReturning>
void map_insert_with_path_flat(MapInsertResult& result, NodeAlloc& alloc, Edge& root, uint64_t key, uint64_t value,
                               unsigned level, InsertPath& path) {
    HALVERN_CHECK(level >= 1 && level <= 8);
    DescentList descent;
    Guard none = Guard::none();  // the single writer's leaf edits take no window
    Edge* e = &root;
    unsigned L = level;
    for (;;) {
        const node::DecodedTag t = e->decoded_tag();
        if (t.is_invalid()) fatal("valid immediate tag");
        if (t.is_immediate()) {
            path.flush_and_forget();
            insert_into_immediate<SlotReturning, false>(result, alloc, *e, key, value, t, none);
            if (!result.present) descent.finish(path);
            return;
        }
        switch (t.tag) {
            case node::TAG_EMPTY: {
                path.flush_and_forget();
                if (L == 8) {
                    *e = mutate::new_linear_branch(alloc, 8);
                    continue;
                }
                *e = Edge{value, node::make_word1(node::immed_tag(L, 1), key & BYTE_MASKS[L])};
                result.present = 0;
                result.slot = &e->word0;
                descent.finish(path);
                return;
            }
            case node::TAG_LINEAR3:
                e = mutate::next_edge(e, mutate::insert_flat_linear<3>(alloc, *e, key, L, path, descent));
                continue;
            case node::TAG_LINEAR7:
                e = mutate::next_edge(e, mutate::insert_flat_linear<7>(alloc, *e, key, L, path, descent));
                continue;
            case node::TAG_BRANCH_B:
                e = mutate::next_edge(e, mutate::insert_flat_branch_b(alloc, *e, key, L, path, descent));
                continue;
            case node::TAG_BRANCH_U:
                e = mutate::insert_flat_branch_u(*e, key, L, descent);
                continue;
            case node::TAG_LEAF_BITMAP:
                if (L > 1 && !below_prefix(e->word1, key, L, 1)) {
                    path.flush_and_forget();
                    mutate::wrap_mismatch<false>(alloc, *e, key, L, 1);
                    continue;
                }
                insert_into_bitmap<SlotReturning, false>(result, alloc, *e, key, value, none);
                if (result.present) return;
                if (L == 1) mutate::record_path(path, e, key, e->block<LeafBitmapL>(), nullptr, population_of(*e, 1));
                descent.finish(path);
                return;
            case node::TAG_FULL:
                fatal(FULL_RANGE_IN_MAP);
            default: {  // map linear leaf, K = tag - 4
                path.flush_and_forget();
                const unsigned k = node::leaf_key_size(t.tag);
                if (!below_prefix(e->word1, key, L, k)) {
                    mutate::wrap_mismatch<false>(alloc, *e, key, L, k);
                    continue;
                }
                flat_leaf<SlotReturning>(result, alloc, *e, key, value, L, k, path, descent);
                return;
            }
        }
    }
}

template void map_insert_with_path_flat<false>(MapInsertResult&, NodeAlloc&, Edge&, uint64_t, uint64_t, unsigned,
                                               InsertPath&);
template void map_insert_with_path_flat<true>(MapInsertResult&, NodeAlloc&, Edge&, uint64_t, uint64_t, unsigned,
                                              InsertPath&);

// ===========================================================================
// Reader-safe insertion
// ===========================================================================

namespace {

template <bool SlotReturning, bool Unversioned>
void insert_occ(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level,
                Guard guard);

// A full leaf split: the new structure is built below a private edge (the
// versioned writer's re-insertions count in a counter of their own) and
// published whole in one window; the old leaf is retired after it.
template <bool SlotReturning, bool Unversioned>
void insert_occ_split(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                      unsigned level, unsigned key_size, uint64_t n, unsigned i, Guard& guard) {
    auto* old_block = e.block<unsigned char>();
    Edge built{};
    uint32_t batch = 0;
    split_map_leaf<true>(alloc, e, built, key, value, level, key_size, n, i, [&](Edge& target, const MapEntry& entry) {
        MapInsertResult scratch{};
        insert_occ<SlotReturning, Unversioned>(scratch, alloc, target, entry.key, entry.value, level,
                                               Unversioned ? Guard::none() : Guard::counter(&batch));
    });
    store_guarded(guard, e, built);
    alloc.free_block(old_block, leaf_bytes(n, key_size), alloc::ALIGN_EXACT);
    result.present = 0;
    result.slot = get::locate_slot(e, key, level);
    if (result.slot == nullptr) fatal("just-inserted key");
}

template <bool SlotReturning, bool Unversioned>
void insert_occ_leaf(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                     unsigned level, unsigned k, Guard& guard) {
    // A leaf without its block: "leaf" where a split would replace it,
    // "leaf ptr" where it would grow.
    const bool full = population_of(e, k) >= node::linear_leaf_max(k);
    const LeafHit hit = find_in_leaf(e, k, key, full ? "leaf" : "leaf ptr");
    const uint64_t n = hit.n;
    const unsigned i = hit.at.index;
    if (hit.at.found) {
        report_present<SlotReturning, true>(result, guard, e, hit.values + i, value);
        return;
    }
    if (full) {
        insert_occ_split<SlotReturning, Unversioned>(result, alloc, e, key, value, level, k, n, i, guard);
        return;
    }
    result.present = 0;
    result.slot = reinterpret_cast<uint64_t*>(insert_into_leaf<true>(alloc, e, hit, k, i, value, guard)) + i;
}

template <bool SlotReturning, bool Unversioned>
void insert_occ(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level,
                Guard guard) {
    const unsigned L = level;
    for (;;) {
        const node::DecodedTag t = e.decoded_tag();
        if (t.is_invalid()) fatal("valid edge tag");
        if (t.is_immediate()) {
            insert_into_immediate<SlotReturning, true>(result, alloc, e, key, value, t, guard);
            return;
        }
        switch (t.tag) {
            case node::TAG_EMPTY: {
                if (L == 8) {
                    store_guarded(guard, e, mutate::new_linear_branch(alloc, 8));
                    continue;
                }
                if (L < 1 || L > 8) fatal("immediate 1 key");
                store_guarded(guard, e, Edge{value, node::make_word1(node::immed_tag(L, 1), key & BYTE_MASKS[L])});
                result.present = 0;
                result.slot = &e.word0;
                return;
            }
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7:
            case node::TAG_BRANCH_B:
            case node::TAG_BRANCH_U: {
                const BranchInsert r = mutate::insert_occ_branch<Unversioned>(
                    alloc, e, t.tag, key, L, guard, [&](Edge& child, unsigned child_level, Guard child_guard) {
                        insert_occ<SlotReturning, Unversioned>(result, alloc, child, key, value, child_level,
                                                               child_guard);
                        return result.present == 0;
                    });
                if (r == BranchInsert::retry) continue;
                return;
            }
            case node::TAG_LEAF_BITMAP:
                if (L > 1 && !below_prefix(e.word1, key, L, 1)) {
                    mutate::wrap_guarded(guard, alloc, e, key, L, 1);
                    continue;
                }
                insert_into_bitmap<SlotReturning, true>(result, alloc, e, key, value, guard);
                return;
            case node::TAG_FULL:
                fatal(FULL_RANGE_IN_MAP);
            default: {  // map linear leaf, K = tag - 4
                const unsigned k = node::leaf_key_size(t.tag);
                if (!below_prefix(e.word1, key, L, k)) {
                    mutate::wrap_guarded(guard, alloc, e, key, L, k);
                    continue;
                }
                insert_occ_leaf<SlotReturning, Unversioned>(result, alloc, e, key, value, L, k, guard);
                return;
            }
        }
    }
}

}  // namespace

template <bool SlotReturning, bool Unversioned>
void map_insert_with_path_occ(MapInsertResult& result, NodeAlloc& alloc, Edge& edge, uint64_t key, uint64_t value,
                              unsigned level, InsertPath& path, bool batch, uint32_t* batch_counter) {
    Guard guard = top_guard<Unversioned>(alloc, batch, batch_counter);
    path.flush_and_forget();
    insert_occ<SlotReturning, Unversioned>(result, alloc, edge, key, value, level, guard);
}

template void map_insert_with_path_occ<false, false>(MapInsertResult&, NodeAlloc&, Edge&, uint64_t, uint64_t,
                                                     unsigned, InsertPath&, bool, uint32_t*);
template void map_insert_with_path_occ<false, true>(MapInsertResult&, NodeAlloc&, Edge&, uint64_t, uint64_t, unsigned,
                                                    InsertPath&, bool, uint32_t*);
template void map_insert_with_path_occ<true, false>(MapInsertResult&, NodeAlloc&, Edge&, uint64_t, uint64_t, unsigned,
                                                    InsertPath&, bool, uint32_t*);
template void map_insert_with_path_occ<true, true>(MapInsertResult&, NodeAlloc&, Edge&, uint64_t, uint64_t, unsigned,
                                                   InsertPath&, bool, uint32_t*);

// ===========================================================================
// Removal
// ===========================================================================

namespace {

constexpr MapRemoveResult ABSENT{false, 0};

// Removal from the three leaf kinds, by the single writer (Deferred =
// false: plain stores, the guard unused) or the reader-safe one (each
// change in one window of the guard, replaced blocks given back after).

// A map linear leaf of n <= 7 / L entries condenses into an immediate (or
// the empty edge); a larger one closes up in place while its capacity
// class holds, else moves to a smaller block.
template <bool Deferred>
MapRemoveResult remove_from_leaf(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, unsigned k,
                                 Guard& guard) noexcept {
    if (!below_prefix(e.word1, key, level, k)) return ABSENT;
    const LeafHit hit = find_in_leaf(e, k, key, "leaf");
    if (!hit.at.found) return ABSENT;
    const unsigned i = hit.at.index;
    const uint64_t n = hit.n;
    const MapRemoveResult r{true, hit.values[i]};
    if (n <= node::IMMED_BYTES_MAP / level) {
        mutate::replace_edge<Deferred>(guard, e, condensed_leaf<Deferred>(alloc, e, k, level, n, i));
    } else if (cap(n - 1) == cap(n)) {
        mutate::open_window<Deferred>(guard);
        mutate::edit_leaf<Deferred>(
            [&] { leaf::shared_keys::map_remove_at(hit.block, k, static_cast<unsigned>(n), i); });
        mutate::set_edge<Deferred>(e, Edge{e.word0, with_pop0(e.word1, k, n - 2)});
        mutate::close_window<Deferred>(guard);
        return r;
    } else {
        void* shrunk = shrunk_map_leaf(alloc, hit.block, k, n, i);
        mutate::replace_edge<Deferred>(guard, e, make_edge(shrunk, with_pop0(e.word1, k, n - 2)));
    }
    alloc.free_block(hit.block, leaf_bytes(n, k), alloc::ALIGN_EXACT);
    return r;
}

// Below its floor a LeafBitmapL becomes a 1-byte linear leaf.
template <bool Deferred>
MapRemoveResult remove_from_bitmap(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) noexcept {
    if (level > 1 && !below_prefix(e.word1, key, level, 1)) return ABSENT;
    const BitmapHit hit = find_in_bitmap_leaf(e, key);
    if (!hit.present()) return ABSENT;
    LeafBitmapL* leaf = hit.leaf;
    uint64_t* sub = hit.values;
    const unsigned g = hit.group;
    const unsigned r = hit.rank;
    const MapRemoveResult res{true, sub[r]};
    const uint64_t pop0 = e.word1 & 0xff;
    if (pop0 < node::BITMAP_LEAF_FLOOR) {
        // A 1-byte linear leaf keeping the skipped key bytes, built straight
        // from the value subarrays and stored whole; the bitmap leaf and its
        // value subarrays are given back once it is unlinked.
        MapEntry entries[node::LINEAR_LEAF_MAX];
        const std::size_t m = bitmap_entries_without(*leaf, static_cast<unsigned>(key & 0xff), entries);
        Edge v{};
        build_map_leaf<Deferred>(alloc, v, 1, entries, m);
        v.word1 |= bitmap_leaf_skipped(e, level);
        RetireList unlinked;
        release_bitmap_leaf(leaf, unlinked);
        mutate::replace_edge<Deferred>(guard, e, v);
        unlinked.release(alloc);
        return res;
    }
    // The bit goes first, so a reader never ranks past a shrunken subarray.
    const unsigned c = hit.count();
    uint64_t* shrunk = c > 1 && cap(c - 1) != cap(c) ? shrunk_array(alloc, sub, c, r) : nullptr;
    mutate::open_window<Deferred>(guard);
    mutate::store_word<Deferred>(leaf->bitmap[g], hit.word & ~(uint32_t{1} << hit.bit));
    if (c == 1 || shrunk != nullptr) {
        mutate::store_word<Deferred>(leaf->values[g], shrunk);
    } else {
        for (unsigned j = r; j + 1 < c; ++j) mutate::store_word<Deferred>(sub[j], sub[j + 1]);
    }
    mutate::set_edge<Deferred>(e, Edge{e.word0, with_pop0(e.word1, 1, pop0 - 1)});
    mutate::close_window<Deferred>(guard);
    if (cap(c - 1) != cap(c)) free_array(alloc, sub, c);
    return res;
}

template <bool Deferred>
MapRemoveResult remove_from_immediate(NodeAlloc& alloc, Edge& e, uint64_t key, const node::DecodedTag& t,
                                      Guard& guard) noexcept {
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    const uint64_t s = key & BYTE_MASKS[k];
    if (n == 1) {
        if ((e.word1 & BYTE_MASKS[k]) != s) return ABSENT;
        const MapRemoveResult r{true, e.word0};
        mutate::replace_edge<Deferred>(guard, e, node::EMPTY_EDGE);
        return r;
    }
    const leaf::Position at = immediate_position(e, k, n, s);
    if (!at.found) return ABSENT;
    auto* values = e.block<uint64_t>();
    if (values == nullptr) fatal("value array");
    const unsigned i = at.index;
    const MapRemoveResult r{true, values[i]};
    const uint64_t word1 = immediate_word1_without(e, k, n, i);
    if (n == 2) {
        mutate::replace_edge<Deferred>(guard, e, Edge{values[1 - i], word1});
    } else if (cap(n - 1) == cap(n)) {
        mutate::open_window<Deferred>(guard);
        for (unsigned j = i; j + 1 < n; ++j) mutate::store_word<Deferred>(values[j], values[j + 1]);
        mutate::set_edge<Deferred>(e, Edge{e.word0, word1});
        mutate::close_window<Deferred>(guard);
    } else {
        mutate::replace_edge<Deferred>(guard, e, Edge{address(shrunk_array(alloc, values, n, i)), word1});
    }
    if (cap(n - 1) != cap(n)) free_array(alloc, values, n);
    return r;
}

// Removal below an edge, by the single writer (Deferred = false, the
// guard none) or the reader-safe one.
template <bool Deferred, bool Unversioned>
MapRemoveResult remove_at(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard) {
    const node::DecodedTag t = e.decoded_tag();
    if (t.is_invalid()) fatal("valid edge tag");
    if (t.is_immediate()) return remove_from_immediate<Deferred>(alloc, e, key, t, guard);
    switch (t.tag) {
        case node::TAG_EMPTY:
            return ABSENT;
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7:
        case node::TAG_BRANCH_B:
        case node::TAG_BRANCH_U:
            return mutate::remove_branch<Deferred, Unversioned>(
                alloc, e, t.tag, key, level, guard,
                [&alloc, key](Edge& child, unsigned child_level, Guard child_guard) {
                    return remove_at<Deferred, Unversioned>(alloc, child, key, child_level, child_guard);
                });
        case node::TAG_LEAF_BITMAP:
            return remove_from_bitmap<Deferred>(alloc, e, key, level, guard);
        case node::TAG_FULL:
            fatal(FULL_RANGE_IN_MAP);
        default:
            return remove_from_leaf<Deferred>(alloc, e, key, level, node::leaf_key_size(t.tag), guard);
    }
}

}  // namespace

MapRemoveResult map_remove(NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level) {
    HALVERN_CHECK(level >= 1 && level <= 8);
    return remove_at<false, false>(alloc, edge, key, level, Guard::none());
}

template <bool Unversioned>
MapRemoveResult map_remove_occ(NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level, bool batch,
                               uint32_t* batch_counter) {
    HALVERN_CHECK(level >= 1 && level <= 8);
    return remove_at<true, Unversioned>(alloc, edge, key, level, top_guard<Unversioned>(alloc, batch, batch_counter));
}

template MapRemoveResult map_remove_occ<false>(NodeAlloc&, Edge&, uint64_t, unsigned, bool, uint32_t*);
template MapRemoveResult map_remove_occ<true>(NodeAlloc&, Edge&, uint64_t, unsigned, bool, uint32_t*);

}  // namespace halvern::mutate_map
