// Map-flavour mutation: builders, single-writer and reader-safe insertion
// and removal. See mutate_map.h for the layouts and mutate.h for the
// writer protocol.
#include "mutate_map.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>

#include "bits.h"
#include "get.h"
#include "leaf.h"

namespace halvern::mutate_map {

using alloc::NodeAlloc;
using mutate::Guard;
using mutate::InsertPath;
using mutate::lock_node;
using mutate::publish_edge;
using mutate::RetireList;
using mutate::store_release;
using mutate::unlock_node;
using node::BranchB;
using node::BranchU;
using node::BYTE_MASKS;
using node::cap;
using node::LeafBitmapL;
using node::LinearBranch;
using node::LinearBranch3;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

namespace {

constexpr const char* FULL_RANGE_IN_MAP =
    "internal error: entered unreachable code: full-halvern edges are set-flavor only";

constexpr uint64_t VALUE_BYTES = sizeof(uint64_t);
constexpr uint64_t SUBARRAY_SLOT_BYTES = sizeof(Edge);
constexpr uint64_t MINUS_ONE = ~uint64_t{0};  // added within a pop0 field: one less

// ---------------------------------------------------------------------------
// Edge and node helpers
// ---------------------------------------------------------------------------

inline uint64_t address(const void* p) noexcept { return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }
inline Edge make_edge(const void* block, uint64_t word1) noexcept { return Edge{address(block), word1}; }

inline uint64_t with_pop0(uint64_t word1, unsigned c, uint64_t pop0) noexcept {
    return (word1 & ~BYTE_MASKS[c]) | (pop0 & BYTE_MASKS[c]);
}
inline uint64_t add_to_pop0(uint64_t word1, unsigned c, uint64_t delta) noexcept {
    return (word1 & ~BYTE_MASKS[c]) | ((word1 + delta) & BYTE_MASKS[c]);
}
// pop0 + 1 of an edge whose pop0 is its low `child` bytes (a bitmap leaf:
// child 1, edge byte 8).
inline uint64_t population_of(const Edge& e, unsigned child) noexcept { return (e.word1 & BYTE_MASKS[child]) + 1; }

// The key agrees with the skipped key bytes of an edge of slot level L
// whose child level is C (nothing to compare when C = L).
inline bool below_prefix(uint64_t word1, uint64_t key, unsigned level, unsigned child) noexcept {
    if (child >= level) return true;
    return ((key ^ word1) & (BYTE_MASKS[level - child] << (8 * child))) == 0;
}

// Level just above the highest decode position in C..L-1 at which the key
// differs from the skipped bytes: the form level of the separating branch.
inline unsigned split_level(uint64_t word1, uint64_t key, unsigned level, unsigned child) noexcept {
    const uint64_t diff = (key ^ word1) & (BYTE_MASKS[level - child] << (8 * child));
    HALVERN_CHECK(diff != 0);
    return static_cast<unsigned>((63 - std::countl_zero(diff)) / 8) + 1;
}

inline unsigned digit_at(uint64_t key, unsigned level) noexcept {
    return static_cast<unsigned>((key >> (8 * (level - 1))) & 0xff);
}

inline unsigned popcount32(uint32_t w) noexcept { return static_cast<unsigned>(std::popcount(w)); }
inline unsigned rank_below(uint32_t word, unsigned bit) noexcept { return popcount32(word & ((uint32_t{1} << bit) - 1)); }

inline unsigned branch_b_children(const BranchB& b) noexcept {
    unsigned total = 0;
    for (uint32_t w : b.bitmap) total += popcount32(w);
    return total;
}

// Non-empty edges of a BranchU counted 16 at a time, stopping at the first
// block that takes the count above the demotion threshold.
unsigned branch_u_children_capped(const BranchU& node) noexcept {
    unsigned total = 0;
    for (unsigned block = 0; block < 16; ++block) {
        for (unsigned j = 0; j < 16; ++j) total += node.edges[block * 16 + j].tag_byte() != 0;
        if (total > node::DEMOTION_THRESHOLD_U) break;
    }
    return total;
}

// Stores the u32 at linear-branch bytes 4..7 (count, form level, nibble
// filter) with one release store.
inline void store_linear_header(void* node, unsigned count, unsigned level, unsigned filter) noexcept {
    mutate::detail::store_u32<std::memory_order_release>(static_cast<unsigned char*>(node) + 4,
                                                         static_cast<uint32_t>(count | (level << 8) | (filter << 16)));
}

inline uint16_t nibble_filter(const uint8_t* digits, unsigned n) noexcept {
    unsigned f = 0;
    for (unsigned i = 0; i < n; ++i) f |= 1u << (digits[i] & 15);
    return static_cast<uint16_t>(f);
}

// Slot of digit d in a linear branch, or -1. A 7-slot branch rejects by
// its nibble filter first and compares four or more digits at once; a
// 3-slot one compares its digits in order.
template <int Slots>
inline int find_linear_digit(const LinearBranch<Slots>& node, unsigned d) noexcept {
    const unsigned n = node.count;
    if constexpr (Slots == 7) {
        if (((node.filter >> (d & 15)) & 1) == 0) return -1;
        if (n >= 4) {
            const std::optional<unsigned> at = bits::find_byte_8(node.digits, n, static_cast<uint8_t>(d));
            return at ? static_cast<int>(*at) : -1;
        }
    }
    for (unsigned i = 0; i < n && i < 3; ++i) {
        if (node.digits[i] == d) return static_cast<int>(i);
    }
    return -1;
}

// The slot of the key's child in the linear branch below edge e (slot
// level L), or -1 when the branch cannot hold the key: its skipped key
// bytes differ, or its nibble filter or digits lack the key's digit.
template <int Slots>
int linear_child(const Edge& e, const LinearBranch<Slots>& node, uint64_t key, unsigned level) noexcept {
    if (!below_prefix(e.word1, key, level, node.level)) return -1;
    const unsigned d = digit_at(key, node.level);
    if (((node.filter >> (d & 15)) & 1) == 0) return -1;
    return find_linear_digit(node, d);
}

// The key's child edge in the BranchB below edge e (slot level L), or null
// when the branch cannot hold the key. A group with children and no
// subarray stops with "subarray".
Edge* branch_b_child(const Edge& e, const BranchB& node, uint64_t key, unsigned level) noexcept {
    if (!below_prefix(e.word1, key, level, node.level)) return nullptr;
    const unsigned d = digit_at(key, node.level);
    const uint32_t word = node.bitmap[d >> 5];
    if (((word >> (d & 31)) & 1) == 0) return nullptr;
    Edge* sub = node.subarrays[d >> 5];
    if (sub == nullptr) fatal("subarray");
    return sub + rank_below(word, d & 31);
}

// Opens a child slot for digit d in a published, locked linear branch:
// edges from the slot on move up one place (the last first, each as two
// stores), the slot is emptied, then the digit bytes and the count, level
// and filter word are stored. Returns the slot.
template <int Slots>
unsigned open_linear_slot(LinearBranch<Slots>* node, unsigned n, unsigned d) noexcept {
    const unsigned i = mutate::linear_insert_slot<std::memory_order_release>(node->digits, node->edges, Slots, n,
                                                                             static_cast<uint8_t>(d));
    store_linear_header(node, n + 1, node->level, node->filter | (1u << (d & 15)));
    return i;
}

// Closes slot i of a published, locked linear branch of n children: later
// edges move down one place, the vacated last slot is emptied, then the
// digit bytes and the count, level and filter word are stored.
template <int Slots>
void close_linear_slot(LinearBranch<Slots>* node, unsigned n, unsigned i) noexcept {
    mutate::linear_remove_slot<std::memory_order_release>(node->digits, node->edges, Slots, n, i);
    store_linear_header(node, n - 1, node->level, nibble_filter(node->digits, n - 1));
}

// The arrays sized by capacity class that grow and shrink one entry at a
// time: BranchB subarrays (edges), immediate value arrays and LeafBitmapL
// value subarrays (u64 values). Their blocks are cap(count) entries.
template <class T>
inline uint64_t array_bytes(uint64_t count) noexcept {
    static_assert(sizeof(T) == SUBARRAY_SLOT_BYTES || sizeof(T) == VALUE_BYTES, "an edge or a value");
    return cap(count) * sizeof(T);
}

// A new block for count + 1 entries holding the `count` entries of `old`
// around an empty (zero) entry at `gap`. Private until the caller
// publishes it; `old` is only read.
template <class T>
T* grown_array(NodeAlloc& alloc, const T* old, unsigned count, unsigned gap) noexcept {
    auto* grown = static_cast<T*>(alloc.alloc_block(array_bytes<T>(count + 1), alloc::ALIGN_EXACT));
    if (count > 0) {
        std::copy(old, old + gap, grown);
        std::copy(old + gap, old + count, grown + gap + 1);
    }
    return grown;
}

// A new block for count - 1 entries holding the entries of `old` but the
// one at `drop`.
template <class T>
T* shrunk_array(NodeAlloc& alloc, const T* old, unsigned count, unsigned drop) noexcept {
    auto* shrunk = static_cast<T*>(alloc.alloc_block(array_bytes<T>(count - 1), alloc::ALIGN_EXACT));
    std::copy(old, old + drop, shrunk);
    std::copy(old + drop + 1, old + count, shrunk + drop);
    return shrunk;
}

template <class T>
inline void free_array(NodeAlloc& alloc, T* block, unsigned count) noexcept {
    alloc.free_block(block, array_bytes<T>(count), alloc::ALIGN_EXACT);
}

// Adds digit d's (empty) child to a published, locked BranchB. A larger
// subarray is stored before the group count and the bitmap bit, so a
// reader that sees the new bit sees room for it; the old subarray is
// retired after its pointer is replaced.
void add_branch_b_child(NodeAlloc& alloc, BranchB* node, unsigned d) noexcept {
    const unsigned g = d >> 5;
    const unsigned r = rank_below(node->bitmap[g], d & 31);
    const unsigned c = node->rank[g];
    Edge* sub = node->subarrays[g];
    if (c > 0 && sub == nullptr) fatal("subarray");
    if (c > 0 && cap(c + 1) == cap(c)) {
        for (unsigned j = c; j > r; --j) publish_edge(sub[j], sub[j - 1]);
        publish_edge(sub[r], node::EMPTY_EDGE);
    } else {
        Edge* grown = grown_array(alloc, sub, c, r);
        store_release(node->subarrays[g], grown);
        if (c > 0) free_array(alloc, sub, c);
    }
    store_release(node->rank[g], static_cast<uint16_t>(c + 1));
    store_release(node->bitmap[g], node->bitmap[g] | (uint32_t{1} << (d & 31)));
}

// Takes digit d's (now empty) child, slot r, out of a published, locked
// BranchB. The bitmap bit and group count go first, so a reader never
// computes a slot past a shrunken subarray; blocks are retired after they
// are unlinked.
void drop_branch_b_child(NodeAlloc& alloc, BranchB* node, unsigned d, unsigned r) noexcept {
    const unsigned g = d >> 5;
    const unsigned m = node->rank[g];
    Edge* sub = node->subarrays[g];
    store_release(node->bitmap[g], node->bitmap[g] & ~(uint32_t{1} << (d & 31)));
    store_release(node->rank[g], static_cast<uint16_t>(m - 1));
    if (m == 1) {
        store_release(node->subarrays[g], static_cast<Edge*>(nullptr));
        free_array(alloc, sub, 1);
    } else if (cap(m - 1) == cap(m)) {
        for (unsigned j = r; j + 1 < m; ++j) publish_edge(sub[j], sub[j + 1]);
    } else {
        store_release(node->subarrays[g], shrunk_array(alloc, sub, m, r));
        free_array(alloc, sub, m);
    }
}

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

// The in-place leaf editors (leaf::shared_keys) store relaxed, where every
// other guarded store is a release store: this orders the increments that
// opened the edit's window (its own, or the locks of the nodes above it)
// before the editor's stores. ThreadSanitizer models no fences (GCC warns
// about them), so its builds leave it out; on x86-64 it emits nothing.
inline void order_before_leaf_edit() noexcept {
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

// Publishes a new value of an edge inside one window of its guard.
inline void store_guarded(Guard& guard, Edge& edge, const Edge& value) noexcept {
    guard.open();
    publish_edge(edge, value);
    guard.close();
}

// The edge with `delta` added to its pop0, stored in a window; at a child
// level of 8 (the root) the words are stored unchanged.
inline void store_population(Guard& guard, Edge& edge, unsigned child, uint64_t delta) noexcept {
    Edge v = edge;
    if (child <= 7) v.word1 = add_to_pop0(v.word1, child, delta);
    store_guarded(guard, edge, v);
}

// ---------------------------------------------------------------------------
// Map leaf helpers
// ---------------------------------------------------------------------------

inline uint64_t leaf_bytes(uint64_t n, unsigned key_size) noexcept { return cap(n) * (VALUE_BYTES + key_size); }

inline uint64_t load_key(const unsigned char* area, unsigned key_size, uint64_t i) noexcept {
    uint64_t v = 0;
    std::memcpy(&v, area + i * key_size, key_size);
    return v;
}
inline void put_key(unsigned char* area, unsigned key_size, uint64_t i, uint64_t key) noexcept {
    std::memcpy(area + i * key_size, &key, key_size);  // little-endian low bytes
}

// Where a K-byte suffix goes among the n keys of a map linear leaf: the
// last key is compared first, so ascending insertion needs no search.
leaf::Position leaf_position(const unsigned char* area, uint64_t n, unsigned key_size, uint64_t suffix) noexcept {
    const uint64_t last = load_key(area, key_size, n - 1);
    if (suffix > last) return {false, static_cast<unsigned>(n)};
    if (suffix == last) return {true, static_cast<unsigned>(n - 1)};
    return leaf::locate(area, static_cast<unsigned>(n), key_size, suffix);
}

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
    put_key(keys, key_size, i, suffix);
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
        if (j != i) out[m++] = {prefix | load_key(keys, key_size, j), values[j]};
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
        if (word != 0) out.add(leaf->values[g], array_bytes<uint64_t>(popcount32(word)), alloc::ALIGN_EXACT);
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
            leaf_position(leaf::map_key_area(block, static_cast<unsigned>(n)), n, key_size, suffix)};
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
    unsigned count() const noexcept { return popcount32(word); }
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

// Highest key byte position (0-based) at which the first and last of
// ascending keys differ within the slot level.
inline unsigned highest_diff_byte(const std::vector<MapEntry>& entries, unsigned level) noexcept {
    HALVERN_CHECK(level <= 7);
    const uint64_t diff = (entries.front().key ^ entries.back().key) & BYTE_MASKS[level];
    HALVERN_CHECK(diff != 0);
    return static_cast<unsigned>(63 - std::countl_zero(diff)) / 8;
}

// What a full map linear leaf `old` (25 one-byte or 32 wider keys) of slot
// level L becomes when it takes (key, value) at index i, written into
// `target`: a LeafBitmapL of the last key bytes, carrying key bytes 1..L-1
// as skipped bytes, when every key differs only in its last byte (always
// so for 1-byte keys); else an empty 3-slot linear branch at the highest
// differing byte, skipping the bytes above it, into which `reinsert`
// (target, entry) puts every entry in key order, and whose pop0 then
// counts them all. `old` is a copy: `target` may be the leaf's own edge.
template <bool Deferred, class Reinsert>
void split_full_leaf(NodeAlloc& alloc, const Edge old, Edge& target, uint64_t key, uint64_t value, unsigned level,
                     unsigned key_size, uint64_t n, unsigned i, Reinsert&& reinsert) noexcept {
    const std::vector<MapEntry> entries = split_entries(old, key_size, level, n, i, key, value);
    const unsigned h = highest_diff_byte(entries, level);
    if (h == 0) {
        const std::vector<MapEntry> low = low_byte_pairs(entries);
        Edge built{};
        build_bitmap_leaf_map<Deferred>(alloc, built, low.data(), low.size());
        mutate::write_decode(built, 1, level, entries.front().key);
        target = built;
        return;
    }
    const unsigned f = h + 1;
    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
    node->level = static_cast<uint8_t>(f);
    Edge built = make_edge(node, node::make_word1(node::TAG_LINEAR3, 0));
    if (f < level) mutate::write_decode(built, f, level, entries.front().key);
    target = built;
    for (const MapEntry& entry : entries) reinsert(target, entry);
    target.word1 = with_pop0(target.word1, f, n);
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
        put_key(keys, key_size, i, run[i].key);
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
    for (std::size_t i = 0; i < n; ++i) entries.push_back({load_key(keys, key_size, i), values[i]});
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
// Insertion, single writer
// ===========================================================================

namespace {

// Branch edges passed on the way down, root first, with their child level
// (8: the root edge, no pop0).
class Ancestors {
public:
    void push(Edge* edge, unsigned width) noexcept {
        HALVERN_CHECK(count_ < 8);
        steps_[count_++] = {edge, static_cast<uint8_t>(width)};
    }
    // A new key is stored below every edge passed: raise each pop0 and
    // append the edges to a path recorded for the key's leaf.
    void complete(InsertPath& path) const noexcept {
        for (unsigned i = 0; i < count_; ++i) {
            const Step& s = steps_[i];
            if (s.width <= 7) s.edge->word1 = add_to_pop0(s.edge->word1, s.width, 1);
            if (path.length >= 1 && path.length <= 7) {
                path.entries[path.length] = s.edge;
                path.widths[path.length] = s.width;
                ++path.length;
            }
        }
    }

private:
    struct Step {
        Edge* edge;
        uint8_t width;
    };
    Step steps_[8];
    unsigned count_ = 0;
};

// Records the path for a leaf of slot level 1 that now holds `key`.
void record_path(InsertPath& path, Edge* leaf_edge, uint64_t key, void* bitmap_leaf, void* linear_leaf,
                 uint64_t population) noexcept {
    path.prefix = key >> 8;
    path.cached_bitmap_leaf = bitmap_leaf;
    path.cached_linear_leaf = linear_leaf;
    path.leaf_population = static_cast<uint16_t>(population);
    path.entries[0] = leaf_edge;
    path.widths[0] = 1;
    path.length = 1;
    path.pending_delta = 0;
}

// A key the edge's skipped bytes do not cover: the path is forgotten and a
// one-child branch is put above the node at the highest differing level.
void wrap_flat(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, unsigned child, InsertPath& path) {
    path.flush_and_forget();
    mutate::wrap_skip_level<false>(alloc, e, split_level(e.word1, key, level, child), level,
                                   population_of(e, child));
}

// The linear-branch case of the single-writer descent: the child edge to
// continue at (a new empty slot when the digit was absent), with the level
// moved to its slot level and the branch's edge pushed; or null after a
// wrap or an upgrade, to choose again at the same edge.
template <int Slots>
Edge* flat_linear(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned& level, InsertPath& path,
                  Ancestors& ancestors) {
    auto* node = e.block<LinearBranch<Slots>>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        wrap_flat(alloc, e, key, level, f, path);
        return nullptr;
    }
    const unsigned d = digit_at(key, f);
    const unsigned n = node->count;
    const int found = find_linear_digit(*node, d);
    unsigned slot;
    if (found >= 0) {
        slot = static_cast<unsigned>(found);
    } else if (n == Slots) {
        path.flush_and_forget();
        if constexpr (Slots == 3) {
            mutate::upgrade_l3_to_l7<false>(alloc, e);
        } else {
            mutate::upgrade_l7_to_b<false>(alloc, e);
        }
        return nullptr;
    } else {
        slot = mutate::linear_insert_slot(node->digits, node->edges, Slots, n, static_cast<uint8_t>(d));
        node->count = static_cast<uint8_t>(n + 1);
        node->filter = static_cast<uint16_t>(node->filter | (1u << (d & 15)));
    }
    ancestors.push(&e, f);
    level = f - 1;
    return &node->edges[slot];
}

template <bool SlotReturning>
void flat_immediate(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                    const node::DecodedTag& t, InsertPath& path, const Ancestors& ancestors) {
    path.flush_and_forget();
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    const uint64_t s = key & BYTE_MASKS[k];
    if (n == 1) {
        if ((e.word1 & BYTE_MASKS[k]) == s) {
            result.present = 1;
            result.previous = e.word0;
            if (!SlotReturning) e.word0 = value;
            result.slot = &e.word0;
            return;
        }
        Edge built{};
        const unsigned j = with_second_key<false>(alloc, e, k, s, value, built);
        e = built;
        result.slot = e.block<uint64_t>() + j;
    } else {
        const leaf::Position at = immediate_position(e, k, n, s);
        auto* values = e.block<uint64_t>();
        if (values == nullptr) fatal("value array");
        const unsigned i = at.index;
        if (at.found) {
            result.present = 1;
            result.previous = values[i];
            if (!SlotReturning) values[i] = value;
            result.slot = values + i;
            return;
        }
        if (n >= node::IMMED_BYTES_MAP / k) {
            Edge built{};
            immediate_to_leaf<false>(alloc, e, k, n, i, s, value, built);
            e = built;
            free_array(alloc, values, n);
            result.slot = e.block<uint64_t>() + i;
        } else {
            const uint64_t word1 = immediate_word1_with(e, k, n, i, s);
            uint64_t* target = values;
            if (cap(n + 1) != cap(n)) {
                target = grown_array(alloc, values, n, i);
                free_array(alloc, values, n);
            } else {
                std::copy_backward(values + i, values + n, values + n + 1);
            }
            target[i] = value;
            e = Edge{address(target), word1};
            result.slot = target + i;
        }
    }
    result.present = 0;
    ancestors.complete(path);
}

// A full map linear leaf that must take one more, split in place: the
// re-insertions below a new branch run on the leaf's own edge with the
// caller's path, so the path the last one records names real edges.
template <bool SlotReturning>
void flat_split(NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level, unsigned key_size,
                uint64_t n, unsigned i, InsertPath& path) {
    auto* old_block = e.block<unsigned char>();
    split_full_leaf<false>(alloc, e, e, key, value, level, key_size, n, i, [&](Edge& target, const MapEntry& entry) {
        MapInsertResult scratch{};
        map_insert_with_path_flat<SlotReturning>(scratch, alloc, target, entry.key, entry.value, level, path);
    });
    alloc.free_block(old_block, leaf_bytes(n, key_size), alloc::ALIGN_EXACT);
}

template <bool SlotReturning>
void flat_bitmap(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level,
                 InsertPath& path, const Ancestors& ancestors) {
    const BitmapHit hit = find_in_bitmap_leaf(e, key);
    uint64_t* sub = hit.values;
    const unsigned r = hit.rank;
    if (hit.present()) {
        result.present = 1;
        result.previous = sub[r];
        if (!SlotReturning) sub[r] = value;
        result.slot = sub + r;
        return;
    }
    const unsigned c = hit.count();
    if (c > 0 && cap(c + 1) == cap(c)) {
        std::copy_backward(sub + r, sub + c, sub + c + 1);
    } else {
        uint64_t* grown = grown_array(alloc, sub, c, r);
        if (c > 0) free_array(alloc, sub, c);
        hit.leaf->values[hit.group] = grown;
        sub = grown;
    }
    sub[r] = value;
    hit.leaf->bitmap[hit.group] = hit.word | (uint32_t{1} << hit.bit);
    e.word1 = add_to_pop0(e.word1, 1, 1);
    if (level == 1) record_path(path, &e, key, hit.leaf, nullptr, (e.word1 & 0xff) + 1);
    result.present = 0;
    result.slot = sub + r;
    ancestors.complete(path);
}

template <bool SlotReturning>
void flat_leaf(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level,
               unsigned k, InsertPath& path, const Ancestors& ancestors) {
    const LeafHit hit = find_in_leaf(e, k, key, "leaf ptr");
    const uint64_t n = hit.n;
    const unsigned i = hit.at.index;
    if (hit.at.found) {
        result.present = 1;
        result.previous = hit.values[i];
        if (!SlotReturning) hit.values[i] = value;
        result.slot = hit.values + i;
        return;
    }
    result.present = 0;
    if (n >= node::linear_leaf_max(k)) {
        flat_split<SlotReturning>(alloc, e, key, value, level, k, n, i, path);
        ancestors.complete(path);
        result.slot = get::locate_slot(e, key, level);
        if (result.slot == nullptr) fatal("just-inserted key");
        return;
    }
    unsigned char* block = hit.block;
    if (cap(n + 1) == cap(n)) {
        leaf::shared_keys::map_insert_at(block, k, static_cast<unsigned>(n), i, hit.suffix, value);
    } else {
        block = grown_map_leaf(alloc, hit.block, k, n, i, hit.suffix, value);
        e.set_block(block);
        alloc.free_block(hit.block, leaf_bytes(n, k), alloc::ALIGN_EXACT);
    }
    e.word1 = with_pop0(e.word1, k, n);
    if (k == 1 && level == 1) record_path(path, &e, key, nullptr, block, n + 1);
    result.slot = reinterpret_cast<uint64_t*>(block) + i;
    ancestors.complete(path);
}

}  // namespace

template <bool SlotReturning>
void map_insert_with_path_flat(MapInsertResult& result, NodeAlloc& alloc, Edge& root, uint64_t key, uint64_t value,
                               unsigned level, InsertPath& path) {
    HALVERN_CHECK(level >= 1 && level <= 8);
    Ancestors ancestors;
    Edge* e = &root;
    unsigned L = level;
    for (;;) {
        const node::DecodedTag t = e->decoded_tag();
        if (t.is_invalid()) fatal("valid immediate tag");
        if (t.is_immediate()) {
            flat_immediate<SlotReturning>(result, alloc, *e, key, value, t, path, ancestors);
            return;
        }
        switch (t.tag) {
            case node::TAG_EMPTY: {
                path.flush_and_forget();
                if (L == 8) {
                    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
                    node->level = 8;
                    *e = make_edge(node, node::make_word1(node::TAG_LINEAR3, 0));
                    continue;
                }
                *e = Edge{value, node::make_word1(node::immed_tag(L, 1), key & BYTE_MASKS[L])};
                result.present = 0;
                result.slot = &e->word0;
                ancestors.complete(path);
                return;
            }
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                Edge* child = t.tag == node::TAG_LINEAR3 ? flat_linear<3>(alloc, *e, key, L, path, ancestors)
                                                         : flat_linear<7>(alloc, *e, key, L, path, ancestors);
                if (child != nullptr) e = child;
                continue;
            }
            case node::TAG_BRANCH_B: {
                auto* node = e->block<BranchB>();
                const unsigned f = node->level;
                if (!below_prefix(e->word1, key, L, f)) {
                    wrap_flat(alloc, *e, key, L, f, path);
                    continue;
                }
                const unsigned d = digit_at(key, f);
                const unsigned g = d >> 5;
                const unsigned r = rank_below(node->bitmap[g], d & 31);
                if (((node->bitmap[g] >> (d & 31)) & 1) == 0) {
                    if (branch_b_children(*node) >= node::UNCOMPRESSED_THRESHOLD) {
                        path.flush_and_forget();
                        if (f < L) {
                            mutate::wrap_skip_level<false>(alloc, *e, f + 1, L, population_of(*e, f));
                        } else {
                            mutate::upgrade_b_to_u<false>(alloc, *e);
                        }
                        continue;
                    }
                    const unsigned c = node->rank[g];
                    Edge* sub = node->subarrays[g];
                    if (c > 0 && sub == nullptr) fatal("subarray");
                    if (c > 0 && cap(c + 1) == cap(c)) {
                        std::copy_backward(sub + r, sub + c, sub + c + 1);
                        sub[r] = node::EMPTY_EDGE;
                    } else {
                        node->subarrays[g] = grown_array(alloc, sub, c, r);
                        if (c > 0) free_array(alloc, sub, c);
                    }
                    node->rank[g] = static_cast<uint16_t>(c + 1);
                    node->bitmap[g] |= uint32_t{1} << (d & 31);
                }
                if (node->subarrays[g] == nullptr) fatal("subarray");
                ancestors.push(e, f);
                e = &node->subarrays[g][r];
                L = f - 1;
                continue;
            }
            case node::TAG_BRANCH_U: {
                auto* node = e->block<BranchU>();
                ancestors.push(e, L);
                e = &node->edges[digit_at(key, L)];
                L = L - 1;
                continue;
            }
            case node::TAG_LEAF_BITMAP:
                if (L > 1 && !below_prefix(e->word1, key, L, 1)) {
                    wrap_flat(alloc, *e, key, L, 1, path);
                    continue;
                }
                flat_bitmap<SlotReturning>(result, alloc, *e, key, value, L, path, ancestors);
                return;
            case node::TAG_FULL:
                fatal(FULL_RANGE_IN_MAP);
            default: {  // map linear leaf, K = tag - 4
                path.flush_and_forget();
                const unsigned k = t.tag - 4u;
                if (!below_prefix(e->word1, key, L, k)) {
                    wrap_flat(alloc, *e, key, L, k, path);
                    continue;
                }
                flat_leaf<SlotReturning>(result, alloc, *e, key, value, L, k, path, ancestors);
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
// Removal, single writer
// ===========================================================================

namespace {

constexpr MapRemoveResult ABSENT{false, 0};

MapRemoveResult remove_flat(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level);

template <int Slots>
MapRemoveResult remove_flat_linear(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level) {
    auto* node = e.block<LinearBranch<Slots>>();
    HALVERN_CHECK(node != nullptr);
    const unsigned f = node->level;
    const int found = linear_child(e, *node, key, level);
    if (found < 0) return ABSENT;
    const auto i = static_cast<unsigned>(found);
    const MapRemoveResult r = remove_flat(alloc, node->edges[i], key, f - 1);
    if (!r.removed) return r;
    if (!node->edges[i].is_empty()) {
        if (f <= 7) e.word1 = add_to_pop0(e.word1, f, MINUS_ONE);
        return r;
    }
    const unsigned n = node->count;
    mutate::linear_remove_slot(node->digits, node->edges, Slots, n, i);
    node->count = static_cast<uint8_t>(n - 1);
    node->filter = nibble_filter(node->digits, n - 1);
    if (n == 1) {
        alloc.free_block(node, sizeof(LinearBranch<Slots>), alloc::ALIGN_NODE);
        e = node::EMPTY_EDGE;
        return r;
    }
    if (f <= 7) e.word1 = add_to_pop0(e.word1, f, MINUS_ONE);
    if (Slots == 7 && n - 1 <= node::LINEAR7_TO_LINEAR3) mutate::downgrade_l7_to_l3<false>(alloc, e);
    return r;
}

MapRemoveResult remove_flat_branch_b(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level) {
    auto* node = e.block<BranchB>();
    HALVERN_CHECK(node != nullptr);
    const unsigned f = node->level;
    Edge* child = branch_b_child(e, *node, key, level);
    if (child == nullptr) return ABSENT;
    const MapRemoveResult res = remove_flat(alloc, *child, key, f - 1);
    if (!res.removed) return res;
    if (!child->is_empty()) {
        if (f <= 7) e.word1 = add_to_pop0(e.word1, f, MINUS_ONE);
        return res;
    }
    const unsigned d = digit_at(key, f);
    const unsigned g = d >> 5;
    Edge* sub = node->subarrays[g];
    const auto r = static_cast<unsigned>(child - sub);
    const unsigned m = node->rank[g];
    if (m == 1) {
        node->subarrays[g] = nullptr;
    } else if (cap(m - 1) == cap(m)) {
        std::copy(sub + r + 1, sub + m, sub + r);
    } else {
        node->subarrays[g] = shrunk_array(alloc, sub, m, r);
    }
    if (cap(m - 1) != cap(m)) free_array(alloc, sub, m);
    node->rank[g] = static_cast<uint16_t>(m - 1);
    node->bitmap[g] &= ~(uint32_t{1} << (d & 31));
    const unsigned total = branch_b_children(*node);
    if (total == 0) {
        alloc.free_block(node, sizeof(BranchB), alloc::ALIGN_NODE);
        e = node::EMPTY_EDGE;
        return res;
    }
    if (f <= 7) e.word1 = add_to_pop0(e.word1, f, MINUS_ONE);
    if (total <= node::DEMOTION_THRESHOLD_B) mutate::downgrade_b_to_l7<false>(alloc, e);
    return res;
}

MapRemoveResult remove_flat_branch_u(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level) {
    auto* node = e.block<BranchU>();
    HALVERN_CHECK(node != nullptr);
    Edge& child = node->edges[digit_at(key, level)];
    const MapRemoveResult r = remove_flat(alloc, child, key, level - 1);
    if (!r.removed) return r;
    if (!child.is_empty()) {
        if (level <= 7) e.word1 = add_to_pop0(e.word1, level, MINUS_ONE);
        return r;
    }
    const unsigned total = branch_u_children_capped(*node);
    if (total == 0) {
        alloc.free_block(node, sizeof(BranchU), alloc::ALIGN_NODE);
        e = node::EMPTY_EDGE;
        return r;
    }
    if (level <= 7) e.word1 = add_to_pop0(e.word1, level, MINUS_ONE);
    if (total <= node::DEMOTION_THRESHOLD_U) mutate::downgrade_u_to_b<false>(alloc, e, level);
    return r;
}

MapRemoveResult remove_flat_leaf(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, unsigned k) {
    if (!below_prefix(e.word1, key, level, k)) return ABSENT;
    const LeafHit hit = find_in_leaf(e, k, key, "leaf");
    if (!hit.at.found) return ABSENT;
    const unsigned i = hit.at.index;
    const uint64_t n = hit.n;
    const MapRemoveResult r{true, hit.values[i]};
    if (n <= node::IMMED_BYTES_MAP / level) {
        e = condensed_leaf<false>(alloc, e, k, level, n, i);
        alloc.free_block(hit.block, leaf_bytes(n, k), alloc::ALIGN_EXACT);
        return r;
    }
    if (cap(n - 1) == cap(n)) {
        leaf::shared_keys::map_remove_at(hit.block, k, static_cast<unsigned>(n), i);
    } else {
        e.set_block(shrunk_map_leaf(alloc, hit.block, k, n, i));
        alloc.free_block(hit.block, leaf_bytes(n, k), alloc::ALIGN_EXACT);
    }
    e.word1 = with_pop0(e.word1, k, n - 2);
    return r;
}

MapRemoveResult remove_flat_bitmap(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level) {
    if (level > 1 && !below_prefix(e.word1, key, level, 1)) return ABSENT;
    const BitmapHit hit = find_in_bitmap_leaf(e, key);
    if (!hit.present()) return ABSENT;
    LeafBitmapL* leaf = hit.leaf;
    uint64_t* sub = hit.values;
    const unsigned g = hit.group;
    const unsigned r = hit.rank;
    const MapRemoveResult res{true, sub[r]};
    const uint64_t pop0 = e.word1 & 0xff;
    if (pop0 >= node::BITMAP_LEAF_FLOOR) {
        const unsigned c = hit.count();
        if (c == 1) {
            leaf->values[g] = nullptr;
        } else if (cap(c - 1) == cap(c)) {
            std::copy(sub + r + 1, sub + c, sub + r);
        } else {
            leaf->values[g] = shrunk_array(alloc, sub, c, r);
        }
        if (cap(c - 1) != cap(c)) free_array(alloc, sub, c);
        leaf->bitmap[g] = hit.word & ~(uint32_t{1} << hit.bit);
        e.word1 = with_pop0(e.word1, 1, pop0 - 1);
        return res;
    }
    // Below the hysteresis floor: a 1-byte linear leaf keeping the skipped
    // key bytes.
    MapEntry entries[node::LINEAR_LEAF_MAX];
    const std::size_t m = bitmap_entries_without(*leaf, static_cast<unsigned>(key & 0xff), entries);
    const uint64_t kept = bitmap_leaf_skipped(e, level);
    RetireList old;
    release_bitmap_leaf(leaf, old);
    old.release(alloc);
    build_map_leaf<false>(alloc, e, 1, entries, m);
    e.word1 |= kept;
    return res;
}

MapRemoveResult remove_flat_immediate(NodeAlloc& alloc, Edge& e, uint64_t key, const node::DecodedTag& t) {
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    const uint64_t s = key & BYTE_MASKS[k];
    if (n == 1) {
        if ((e.word1 & BYTE_MASKS[k]) != s) return ABSENT;
        const MapRemoveResult r{true, e.word0};
        e = node::EMPTY_EDGE;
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
        e = Edge{values[1 - i], word1};
    } else if (cap(n - 1) == cap(n)) {
        std::copy(values + i + 1, values + n, values + i);
        e.word1 = word1;
    } else {
        e = Edge{address(shrunk_array(alloc, values, n, i)), word1};
    }
    if (cap(n - 1) != cap(n)) free_array(alloc, values, n);
    return r;
}

MapRemoveResult remove_flat(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level) {
    const node::DecodedTag t = e.decoded_tag();
    if (t.is_invalid()) fatal("valid edge tag");
    if (t.is_immediate()) return remove_flat_immediate(alloc, e, key, t);
    switch (t.tag) {
        case node::TAG_EMPTY:
            return ABSENT;
        case node::TAG_LINEAR3:
            return remove_flat_linear<3>(alloc, e, key, level);
        case node::TAG_LINEAR7:
            return remove_flat_linear<7>(alloc, e, key, level);
        case node::TAG_BRANCH_B:
            return remove_flat_branch_b(alloc, e, key, level);
        case node::TAG_BRANCH_U:
            return remove_flat_branch_u(alloc, e, key, level);
        case node::TAG_LEAF_BITMAP:
            return remove_flat_bitmap(alloc, e, key, level);
        case node::TAG_FULL:
            fatal(FULL_RANGE_IN_MAP);
        default:
            return remove_flat_leaf(alloc, e, key, level, t.tag - 4u);
    }
}

}  // namespace

MapRemoveResult map_remove(NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level) {
    HALVERN_CHECK(level >= 1 && level <= 8);
    return remove_flat(alloc, edge, key, level);
}

// ===========================================================================
// Reader-safe insertion
// ===========================================================================

namespace {

// A call for a child edge of a branch node whose version word is `version`:
// the unversioned writer keeps the node locked across it, the versioned one
// hands the word down as the child's guard.
template <bool Unversioned, class Call>
inline auto descend(uint32_t& version, Call&& call) {
    if constexpr (Unversioned) {
        lock_node(version);
        auto r = call(Guard::none());
        unlock_node(version);
        return r;
    } else {
        return call(Guard::counter(&version));
    }
}

// A key the edge's skipped bytes do not cover: one window puts a one-child
// branch above the node at the highest differing level.
inline void wrap_occ(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, unsigned child, Guard& guard) noexcept {
    guard.open();
    mutate::wrap_skip_level<true>(alloc, e, split_level(e.word1, key, level, child), level, population_of(e, child));
    guard.close();
}

template <bool SlotReturning, bool Unversioned>
void insert_occ(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level,
                Guard guard);

// The outcome of a branch case: the key was placed (or found), or the
// edge was rewritten and the case is chosen again.
enum class Step : uint8_t { Done, Again };

template <bool SlotReturning, bool Unversioned, int Slots>
Step insert_occ_linear(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                       unsigned level, Guard& guard) {
    auto* node = e.block<LinearBranch<Slots>>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        wrap_occ(alloc, e, key, level, f, guard);
        return Step::Again;
    }
    const unsigned d = digit_at(key, f);
    const unsigned n = node->count;
    const int found = find_linear_digit(*node, d);
    if (found >= 0) {
        descend<Unversioned>(node->version, [&](Guard child_guard) {
            insert_occ<SlotReturning, Unversioned>(result, alloc, node->edges[found], key, value, f - 1, child_guard);
            return 0;
        });
        if (result.present) return Step::Done;
    } else if (n == Slots) {
        guard.open();
        if constexpr (Slots == 3) {
            mutate::upgrade_l3_to_l7<true>(alloc, e);
        } else {
            mutate::upgrade_l7_to_b<true>(alloc, e);
        }
        guard.close();
        return Step::Again;
    } else if constexpr (Unversioned) {
        lock_node(node->version);
        const unsigned slot = open_linear_slot(node, n, d);
        insert_occ<SlotReturning, true>(result, alloc, node->edges[slot], key, value, f - 1, Guard::none());
        unlock_node(node->version);
    } else {
        lock_node(node->version);
        const unsigned slot = open_linear_slot(node, n, d);
        unlock_node(node->version);
        insert_occ<SlotReturning, false>(result, alloc, node->edges[slot], key, value, f - 1,
                                         Guard::counter(&node->version));
    }
    store_population(guard, e, f, 1);
    return Step::Done;
}

template <bool SlotReturning, bool Unversioned>
Step insert_occ_branch_b(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                         unsigned level, Guard& guard) {
    auto* node = e.block<BranchB>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        wrap_occ(alloc, e, key, level, f, guard);
        return Step::Again;
    }
    const unsigned d = digit_at(key, f);
    const unsigned g = d >> 5;
    if (((node->bitmap[g] >> (d & 31)) & 1) == 0) {
        if (branch_b_children(*node) >= node::UNCOMPRESSED_THRESHOLD) {
            guard.open();
            if (f < level) {
                mutate::wrap_skip_level<true>(alloc, e, f + 1, level, population_of(e, f));
            } else {
                mutate::upgrade_b_to_u<true>(alloc, e);
            }
            guard.close();
            return Step::Again;
        }
        lock_node(node->version);
        add_branch_b_child(alloc, node, d);
        unlock_node(node->version);
    }
    if (node->subarrays[g] == nullptr) fatal("subarray");
    descend<Unversioned>(node->version, [&](Guard child_guard) {
        Edge& child = node->subarrays[g][rank_below(node->bitmap[g], d & 31)];
        insert_occ<SlotReturning, Unversioned>(result, alloc, child, key, value, f - 1, child_guard);
        return 0;
    });
    if (result.present) return Step::Done;
    store_population(guard, e, f, 1);
    return Step::Done;
}

// A present key's value replaced in place, in one window that also
// stores its edge again unchanged.
inline void replace_value(Guard& guard, Edge& e, uint64_t* slot, uint64_t value) noexcept {
    guard.open();
    store_release(*slot, value);
    publish_edge(e, e);
    guard.close();
}

template <bool SlotReturning>
void insert_occ_immediate(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                          const node::DecodedTag& t, Guard& guard) {
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    const uint64_t s = key & BYTE_MASKS[k];
    if (n == 1) {
        if ((e.word1 & BYTE_MASKS[k]) == s) {
            result.present = 1;
            result.previous = e.word0;
            result.slot = &e.word0;
            if (!SlotReturning) store_guarded(guard, e, Edge{value, e.word1});
            return;
        }
        Edge built{};
        const unsigned j = with_second_key<true>(alloc, e, k, s, value, built);
        store_guarded(guard, e, built);
        result.present = 0;
        result.slot = built.block<uint64_t>() + j;
        return;
    }
    const leaf::Position at = immediate_position(e, k, n, s);
    auto* values = e.block<uint64_t>();
    if (values == nullptr) fatal("value array");
    const unsigned i = at.index;
    if (at.found) {
        result.present = 1;
        result.previous = values[i];
        result.slot = values + i;
        if (!SlotReturning) replace_value(guard, e, values + i, value);
        return;
    }
    result.present = 0;
    if (n >= node::IMMED_BYTES_MAP / k) {
        Edge built{};
        immediate_to_leaf<true>(alloc, e, k, n, i, s, value, built);
        store_guarded(guard, e, built);
        free_array(alloc, values, n);
        result.slot = built.block<uint64_t>() + i;
        return;
    }
    const uint64_t word1 = immediate_word1_with(e, k, n, i, s);
    if (cap(n + 1) == cap(n)) {
        guard.open();
        for (unsigned j = n; j > i; --j) store_release(values[j], values[j - 1]);
        store_release(values[i], value);
        publish_edge(e, Edge{e.word0, word1});
        guard.close();
        result.slot = values + i;
        return;
    }
    uint64_t* grown = grown_array(alloc, values, n, i);
    grown[i] = value;
    store_guarded(guard, e, Edge{address(grown), word1});
    free_array(alloc, values, n);
    result.slot = grown + i;
}

// A full leaf split: the new structure is built below a private edge (the
// versioned writer's re-insertions count in a counter of their own) and
// published whole in one window; the old leaf is retired after it.
template <bool SlotReturning, bool Unversioned>
void insert_occ_split(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                      unsigned level, unsigned key_size, uint64_t n, unsigned i, Guard& guard) {
    auto* old_block = e.block<unsigned char>();
    Edge built{};
    uint32_t batch = 0;
    split_full_leaf<true>(alloc, e, built, key, value, level, key_size, n, i, [&](Edge& target, const MapEntry& entry) {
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
        result.present = 1;
        result.previous = hit.values[i];
        result.slot = hit.values + i;
        if (!SlotReturning) replace_value(guard, e, hit.values + i, value);
        return;
    }
    if (full) {
        insert_occ_split<SlotReturning, Unversioned>(result, alloc, e, key, value, level, k, n, i, guard);
        return;
    }
    result.present = 0;
    if (cap(n + 1) == cap(n)) {
        guard.open();
        order_before_leaf_edit();
        leaf::shared_keys::map_insert_at(hit.block, k, static_cast<unsigned>(n), i, hit.suffix, value);
        publish_edge(e, Edge{e.word0, with_pop0(e.word1, k, n)});
        guard.close();
        result.slot = hit.values + i;
        return;
    }
    unsigned char* grown = grown_map_leaf(alloc, hit.block, k, n, i, hit.suffix, value);
    store_guarded(guard, e, make_edge(grown, with_pop0(e.word1, k, n)));
    alloc.free_block(hit.block, leaf_bytes(n, k), alloc::ALIGN_EXACT);
    result.slot = reinterpret_cast<uint64_t*>(grown) + i;
}

template <bool SlotReturning>
void insert_occ_bitmap(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value,
                       Guard& guard) {
    const BitmapHit hit = find_in_bitmap_leaf(e, key);
    uint64_t* sub = hit.values;
    const unsigned r = hit.rank;
    if (hit.present()) {
        result.present = 1;
        result.previous = sub[r];
        result.slot = sub + r;
        if (!SlotReturning) replace_value(guard, e, sub + r, value);
        return;
    }
    const unsigned c = hit.count();
    uint64_t* grown = nullptr;
    if (c == 0 || cap(c + 1) != cap(c)) {
        grown = grown_array(alloc, sub, c, r);
        grown[r] = value;
    }
    guard.open();
    if (grown == nullptr) {
        for (unsigned j = c; j > r; --j) store_release(sub[j], sub[j - 1]);
        store_release(sub[r], value);
    } else {
        store_release(hit.leaf->values[hit.group], grown);
    }
    store_release(hit.leaf->bitmap[hit.group], hit.word | (uint32_t{1} << hit.bit));
    publish_edge(e, Edge{e.word0, add_to_pop0(e.word1, 1, 1)});
    guard.close();
    if (grown != nullptr && c > 0) free_array(alloc, sub, c);
    result.present = 0;
    result.slot = (grown != nullptr ? grown : sub) + r;
}

template <bool SlotReturning, bool Unversioned>
void insert_occ(MapInsertResult& result, NodeAlloc& alloc, Edge& e, uint64_t key, uint64_t value, unsigned level,
                Guard guard) {
    const unsigned L = level;
    for (;;) {
        const node::DecodedTag t = e.decoded_tag();
        if (t.is_invalid()) fatal("valid edge tag");
        if (t.is_immediate()) {
            insert_occ_immediate<SlotReturning>(result, alloc, e, key, value, t, guard);
            return;
        }
        switch (t.tag) {
            case node::TAG_EMPTY: {
                if (L == 8) {
                    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
                    node->level = 8;
                    store_guarded(guard, e, make_edge(node, node::make_word1(node::TAG_LINEAR3, 0)));
                    continue;
                }
                if (L < 1 || L > 8) fatal("immediate 1 key");
                store_guarded(guard, e, Edge{value, node::make_word1(node::immed_tag(L, 1), key & BYTE_MASKS[L])});
                result.present = 0;
                result.slot = &e.word0;
                return;
            }
            case node::TAG_LINEAR3:
                if (insert_occ_linear<SlotReturning, Unversioned, 3>(result, alloc, e, key, value, L, guard) ==
                    Step::Done) {
                    return;
                }
                continue;
            case node::TAG_LINEAR7:
                if (insert_occ_linear<SlotReturning, Unversioned, 7>(result, alloc, e, key, value, L, guard) ==
                    Step::Done) {
                    return;
                }
                continue;
            case node::TAG_BRANCH_B:
                if (insert_occ_branch_b<SlotReturning, Unversioned>(result, alloc, e, key, value, L, guard) ==
                    Step::Done) {
                    return;
                }
                continue;
            case node::TAG_BRANCH_U: {
                auto* node = e.block<BranchU>();
                Edge& child = node->edges[digit_at(key, L)];
                descend<Unversioned>(node->version, [&](Guard child_guard) {
                    insert_occ<SlotReturning, Unversioned>(result, alloc, child, key, value, L - 1, child_guard);
                    return 0;
                });
                if (!result.present) store_population(guard, e, L, 1);
                return;
            }
            case node::TAG_LEAF_BITMAP:
                if (L > 1 && !below_prefix(e.word1, key, L, 1)) {
                    wrap_occ(alloc, e, key, L, 1, guard);
                    continue;
                }
                insert_occ_bitmap<SlotReturning>(result, alloc, e, key, value, guard);
                return;
            case node::TAG_FULL:
                fatal(FULL_RANGE_IN_MAP);
            default: {  // map linear leaf, K = tag - 4
                const unsigned k = t.tag - 4u;
                if (!below_prefix(e.word1, key, L, k)) {
                    wrap_occ(alloc, e, key, L, k, guard);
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
// Reader-safe removal
// ===========================================================================

namespace {

template <bool Unversioned>
MapRemoveResult remove_occ(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard);

// The publishing step of a branch level after a removal below it: `value`
// (the edge with its new population, a converted node, or empty) stored in
// one window, then the blocks it unlinked retired.
inline void publish_then_retire(NodeAlloc& alloc, Guard& guard, Edge& e, const Edge& value,
                                RetireList& unlinked) noexcept {
    store_guarded(guard, e, value);
    unlinked.release(alloc);
}

template <bool Unversioned, int Slots>
MapRemoveResult remove_occ_linear(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
    auto* node = e.block<LinearBranch<Slots>>();
    HALVERN_CHECK(node != nullptr);
    const unsigned f = node->level;
    const int found = linear_child(e, *node, key, level);
    if (found < 0) return ABSENT;
    const auto i = static_cast<unsigned>(found);
    const MapRemoveResult r = descend<Unversioned>(
        node->version, [&](Guard child_guard) { return remove_occ<Unversioned>(alloc, node->edges[i], key, f - 1, child_guard); });
    if (!r.removed) return r;
    if (!node->edges[i].is_empty()) {
        store_population(guard, e, f, MINUS_ONE);
        return r;
    }
    const unsigned n = node->count;
    lock_node(node->version);
    close_linear_slot(node, n, i);
    unlock_node(node->version);
    RetireList unlinked;
    Edge v = e;
    if (n == 1) {
        mutate::free_branch_node(alloc, node, Slots == 3, &unlinked);
        v = node::EMPTY_EDGE;
    } else {
        if (f <= 7) v.word1 = add_to_pop0(v.word1, f, MINUS_ONE);
        if (Slots == 7 && n - 1 <= node::LINEAR7_TO_LINEAR3) mutate::downgrade_l7_to_l3<true>(alloc, v, &unlinked);
    }
    publish_then_retire(alloc, guard, e, v, unlinked);
    return r;
}

template <bool Unversioned>
MapRemoveResult remove_occ_branch_b(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
    auto* node = e.block<BranchB>();
    HALVERN_CHECK(node != nullptr);
    const unsigned f = node->level;
    Edge* child = branch_b_child(e, *node, key, level);
    if (child == nullptr) return ABSENT;
    const MapRemoveResult res = descend<Unversioned>(
        node->version, [&](Guard child_guard) { return remove_occ<Unversioned>(alloc, *child, key, f - 1, child_guard); });
    if (!res.removed) return res;
    if (!child->is_empty()) {
        store_population(guard, e, f, MINUS_ONE);
        return res;
    }
    const unsigned d = digit_at(key, f);
    lock_node(node->version);
    drop_branch_b_child(alloc, node, d, static_cast<unsigned>(child - node->subarrays[d >> 5]));
    unlock_node(node->version);
    const unsigned total = branch_b_children(*node);
    RetireList unlinked;
    Edge v = e;
    if (total == 0) {
        mutate::mark_obsolete(node->version);
        unlinked.add(node, sizeof(BranchB), alloc::ALIGN_NODE);
        v = node::EMPTY_EDGE;
    } else {
        if (f <= 7) v.word1 = add_to_pop0(v.word1, f, MINUS_ONE);
        if (total <= node::DEMOTION_THRESHOLD_B) mutate::downgrade_b_to_l7<true>(alloc, v, &unlinked);
    }
    publish_then_retire(alloc, guard, e, v, unlinked);
    return res;
}

template <bool Unversioned>
MapRemoveResult remove_occ_branch_u(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
    auto* node = e.block<BranchU>();
    HALVERN_CHECK(node != nullptr);
    Edge& child = node->edges[digit_at(key, level)];
    const MapRemoveResult r = descend<Unversioned>(
        node->version, [&](Guard child_guard) { return remove_occ<Unversioned>(alloc, child, key, level - 1, child_guard); });
    if (!r.removed) return r;
    if (!child.is_empty()) {
        store_population(guard, e, level, MINUS_ONE);
        return r;
    }
    const unsigned total = branch_u_children_capped(*node);
    RetireList unlinked;
    Edge v = e;
    if (total == 0) {
        mutate::mark_obsolete(node->version);
        unlinked.add(node, sizeof(BranchU), alloc::ALIGN_NODE);
        v = node::EMPTY_EDGE;
    } else {
        if (level <= 7) v.word1 = add_to_pop0(v.word1, level, MINUS_ONE);
        if (total <= node::DEMOTION_THRESHOLD_U) mutate::downgrade_u_to_b<true>(alloc, v, level, &unlinked);
    }
    publish_then_retire(alloc, guard, e, v, unlinked);
    return r;
}

MapRemoveResult remove_occ_leaf(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, unsigned k, Guard& guard) {
    if (!below_prefix(e.word1, key, level, k)) return ABSENT;
    const LeafHit hit = find_in_leaf(e, k, key, "leaf");
    if (!hit.at.found) return ABSENT;
    const unsigned i = hit.at.index;
    const uint64_t n = hit.n;
    const MapRemoveResult r{true, hit.values[i]};
    if (n <= node::IMMED_BYTES_MAP / level) {
        store_guarded(guard, e, condensed_leaf<true>(alloc, e, k, level, n, i));
        alloc.free_block(hit.block, leaf_bytes(n, k), alloc::ALIGN_EXACT);
        return r;
    }
    if (cap(n - 1) == cap(n)) {
        guard.open();
        order_before_leaf_edit();
        leaf::shared_keys::map_remove_at(hit.block, k, static_cast<unsigned>(n), i);
        publish_edge(e, Edge{e.word0, with_pop0(e.word1, k, n - 2)});
        guard.close();
        return r;
    }
    void* shrunk = shrunk_map_leaf(alloc, hit.block, k, n, i);
    store_guarded(guard, e, make_edge(shrunk, with_pop0(e.word1, k, n - 2)));
    alloc.free_block(hit.block, leaf_bytes(n, k), alloc::ALIGN_EXACT);
    return r;
}

MapRemoveResult remove_occ_bitmap(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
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
        // Below the hysteresis floor: a 1-byte linear leaf keeping the
        // skipped key bytes, built straight from the value subarrays and
        // published whole; the bitmap leaf and its value subarrays are
        // retired once it is unlinked.
        MapEntry entries[node::LINEAR_LEAF_MAX];
        const std::size_t m = bitmap_entries_without(*leaf, static_cast<unsigned>(key & 0xff), entries);
        Edge v{};
        build_map_leaf<true>(alloc, v, 1, entries, m);
        v.word1 |= bitmap_leaf_skipped(e, level);
        RetireList unlinked;
        release_bitmap_leaf(leaf, unlinked);
        publish_then_retire(alloc, guard, e, v, unlinked);
        return res;
    }
    // The bit goes first, so a reader never ranks past a shrunken subarray.
    const unsigned c = hit.count();
    uint64_t* shrunk = c > 1 && cap(c - 1) != cap(c) ? shrunk_array(alloc, sub, c, r) : nullptr;
    guard.open();
    store_release(leaf->bitmap[g], hit.word & ~(uint32_t{1} << hit.bit));
    if (c == 1 || shrunk != nullptr) {
        store_release(leaf->values[g], shrunk);
    } else {
        for (unsigned j = r; j + 1 < c; ++j) store_release(sub[j], sub[j + 1]);
    }
    publish_edge(e, Edge{e.word0, with_pop0(e.word1, 1, pop0 - 1)});
    guard.close();
    if (cap(c - 1) != cap(c)) free_array(alloc, sub, c);
    return res;
}

MapRemoveResult remove_occ_immediate(NodeAlloc& alloc, Edge& e, uint64_t key, const node::DecodedTag& t,
                                     Guard& guard) {
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    const uint64_t s = key & BYTE_MASKS[k];
    if (n == 1) {
        if ((e.word1 & BYTE_MASKS[k]) != s) return ABSENT;
        const MapRemoveResult r{true, e.word0};
        store_guarded(guard, e, node::EMPTY_EDGE);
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
        store_guarded(guard, e, Edge{values[1 - i], word1});
    } else if (cap(n - 1) == cap(n)) {
        guard.open();
        for (unsigned j = i; j + 1 < n; ++j) store_release(values[j], values[j + 1]);
        publish_edge(e, Edge{e.word0, word1});
        guard.close();
    } else {
        store_guarded(guard, e, Edge{address(shrunk_array(alloc, values, n, i)), word1});
    }
    if (cap(n - 1) != cap(n)) free_array(alloc, values, n);
    return r;
}

template <bool Unversioned>
MapRemoveResult remove_occ(NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard) {
    const node::DecodedTag t = e.decoded_tag();
    if (t.is_invalid()) fatal("valid edge tag");
    if (t.is_immediate()) return remove_occ_immediate(alloc, e, key, t, guard);
    switch (t.tag) {
        case node::TAG_EMPTY:
            return ABSENT;
        case node::TAG_LINEAR3:
            return remove_occ_linear<Unversioned, 3>(alloc, e, key, level, guard);
        case node::TAG_LINEAR7:
            return remove_occ_linear<Unversioned, 7>(alloc, e, key, level, guard);
        case node::TAG_BRANCH_B:
            return remove_occ_branch_b<Unversioned>(alloc, e, key, level, guard);
        case node::TAG_BRANCH_U:
            return remove_occ_branch_u<Unversioned>(alloc, e, key, level, guard);
        case node::TAG_LEAF_BITMAP:
            return remove_occ_bitmap(alloc, e, key, level, guard);
        case node::TAG_FULL:
            fatal(FULL_RANGE_IN_MAP);
        default:
            return remove_occ_leaf(alloc, e, key, level, t.tag - 4u, guard);
    }
}

}  // namespace

template <bool Unversioned>
MapRemoveResult map_remove_occ(NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level, bool batch,
                               uint32_t* batch_counter) {
    HALVERN_CHECK(level >= 1 && level <= 8);
    return remove_occ<Unversioned>(alloc, edge, key, level, top_guard<Unversioned>(alloc, batch, batch_counter));
}

template MapRemoveResult map_remove_occ<false>(NodeAlloc&, Edge&, uint64_t, unsigned, bool, uint32_t*);
template MapRemoveResult map_remove_occ<true>(NodeAlloc&, Edge&, uint64_t, unsigned, bool, uint32_t*);

}  // namespace halvern::mutate_map
