// The node format's codecs: reading and writing the words of edges and
// branch nodes. Every module that walks the trie (lookup, navigation,
// iteration, validation) and every writer use these, and only these, to
// take the format apart and put it together. They belong to the mutation
// module's namespace (mutate::decode_value, mutate::write_immed, ...) but
// live apart from the writers, so that a reader includes them without the
// allocator and the collector.
//
// Edge words: the pop0 of an edge is the low C bytes of word 1 (C the
// child level), the skipped key bytes sit at decode positions C..L-1, each
// key byte p at position p; a key lies below the edge when it agrees with
// them (below_prefix). The digit of a branch of form level F is key byte
// F - 1 (digit_at).
//
// Immediates: a set immediate packs its keys from edge byte 0 over both
// words (byte 15, the tag, reads as 0); a map immediate packs them into
// edge bytes 8..14 and keeps its value (one key) or a value array (more)
// in word 0.
//
// The codecs read and write edges and branch nodes only by whole aligned
// words with atomic accesses (relaxed: a plain mov on x86-64), so they
// stay well defined on a node or edge that optimistic readers can reach.
// A store into an edge writes word 1 (decode word and tag) before word 0.
// Making such a change safe for readers is the caller's part (see
// mutate_publish.h); the slot codecs take the memory order of their
// stores as a template argument for callers that need release stores.
// They allocate nothing and stop the process on arguments their callers
// guarantee never occur.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "bits.h"
#include "node.h"

namespace halvern::mutate {

using node::BYTE_MASKS;
using node::Edge;
using node::ImmedKeys;

// ---------------------------------------------------------------------------
// Words and key bytes
// ---------------------------------------------------------------------------

// Stores an edge value into a slot: word 1 first, then word 0.
template <std::memory_order Order>
inline void store_edge(Edge& slot, std::uint64_t word0, std::uint64_t word1) noexcept {
    std::atomic_ref<std::uint64_t>(slot.word1).store(word1, Order);
    std::atomic_ref<std::uint64_t>(slot.word0).store(word0, Order);
}

inline bool word_aligned(const void* p) noexcept { return (reinterpret_cast<std::uintptr_t>(p) & 7) == 0; }

// The low `bytes` bytes of a word (all of it from 8 on).
inline std::uint64_t low_bytes(std::uint64_t word, unsigned bytes) noexcept {
    return bytes >= 8 ? word : word & BYTE_MASKS[bytes];
}

// Little-endian read of `size` bytes (1..8) at `p`: the key of a packed
// array, the K-byte key i at p + iK.
inline std::uint64_t load_le(const unsigned char* p, unsigned size) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, p, size);
    return v;
}
// Its inverse: the low `size` bytes of v at p.
inline void store_le(unsigned char* p, unsigned size, std::uint64_t v) noexcept { std::memcpy(p, &v, size); }

// ----- Edge words -----

inline constexpr std::uint64_t MINUS_ONE = ~std::uint64_t{0};  // a pop0 delta that takes one away

inline std::uint64_t address(const void* p) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
inline Edge make_edge(const void* block, std::uint64_t word1) noexcept { return Edge{address(block), word1}; }

// The pop0 held in the low `child` bytes of word 1, replaced or adjusted
// in place: the addition wraps within those bytes, so nothing carries into
// the skipped key bytes or the tag (MINUS_ONE subtracts 1).
inline std::uint64_t with_pop0(std::uint64_t word1, unsigned child, std::uint64_t pop0) noexcept {
    return (word1 & ~BYTE_MASKS[child]) | (pop0 & BYTE_MASKS[child]);
}
inline std::uint64_t add_to_pop0(std::uint64_t word1, unsigned child, std::uint64_t delta) noexcept {
    return (word1 & ~BYTE_MASKS[child]) | ((word1 + delta) & BYTE_MASKS[child]);
}
// The keys below an edge whose pop0 is its low `child` bytes.
inline std::uint64_t population_of(const Edge& edge, unsigned child) noexcept {
    return (edge.word1 & BYTE_MASKS[child]) + 1;
}
// The pop0 of a branch edge moved by delta; a child level of 8 (the root
// edge) holds none.
inline void adjust_pop0(Edge& edge, unsigned child, std::uint64_t delta) noexcept {
    if (child <= 7) edge.word1 = add_to_pop0(edge.word1, child, delta);
}

// A key lies below an edge of slot level L whose child level is C when it
// agrees with the skipped key bytes at positions C..L-1. skipped_match is
// the test itself, for an edge that skips (C < L, L - C <= 7).
inline bool skipped_match(std::uint64_t word1, std::uint64_t key, unsigned level, unsigned child) noexcept {
    return ((key ^ word1) & (BYTE_MASKS[level - child] << (8 * child))) == 0;
}
inline bool below_prefix(std::uint64_t word1, std::uint64_t key, unsigned level, unsigned child) noexcept {
    return child >= level || skipped_match(word1, key, level, child);
}

// Level (1-based) just above the highest decode position in C..L-1 at
// which the key differs from the skipped bytes: the form level of the
// one-child branch that separates them.
inline unsigned split_level(std::uint64_t word1, std::uint64_t key, unsigned level, unsigned child) noexcept {
    const std::uint64_t diff = (key ^ word1) & (BYTE_MASKS[level - child] << (8 * child));
    HALVERN_CHECK(diff != 0);
    return static_cast<unsigned>((63 - std::countl_zero(diff)) / 8) + 1;
}

// The key's digit at a branch of form level F: key byte F - 1.
inline unsigned digit_at(std::uint64_t key, unsigned level) noexcept {
    return static_cast<unsigned>((key >> (8 * (level - 1))) & 0xff);
}

// ----- Branch lookups -----

// Set bits of a bitmap word below `bit`: the slot of that bit's entry in
// its group's array (BranchB subarrays, LeafBitmapL value subarrays).
inline unsigned rank_below(std::uint32_t word, unsigned bit) noexcept {
    return bits::popcount32_swar(word & ((std::uint32_t{1} << bit) - 1));
}

inline unsigned branch_b_children(const node::BranchB& node) noexcept {
    unsigned total = 0;
    for (const std::uint32_t w : node.bitmap) total += bits::popcount32_swar(w);
    return total;
}

inline bool has_digit(const node::BranchB& node, unsigned d) noexcept {
    return ((node.bitmap[d >> 5] >> (d & 31)) & 1) != 0;
}

// The child edge of digit d, which the BranchB holds, given the bitmap
// word of d's group as the caller read it: entry rank_below(word, d % 32)
// of subarray d / 32. A group with children and no subarray stops with
// "subarray". Relaxed loads: readers call it next to a writer.
inline Edge* branch_b_slot(const node::BranchB& node, std::uint32_t group_word, unsigned d) noexcept {
    Edge* sub = node::load_relaxed(node.subarrays[d >> 5]);
    if (sub == nullptr) fatal("subarray");
    return sub + rank_below(group_word, d & 31);
}
inline Edge* branch_b_slot(const node::BranchB& node, unsigned d) noexcept {
    return branch_b_slot(node, node::load_relaxed(node.bitmap[d >> 5]), d);
}

// Non-empty edges of a BranchU, counted 16 at a time; the count stops at
// the first block that brings it above the demotion threshold.
unsigned branch_u_children_capped(const node::BranchU& node) noexcept;

inline std::uint16_t nibble_filter(const std::uint8_t* digits, unsigned n) noexcept {
    unsigned f = 0;
    for (unsigned i = 0; i < n; ++i) f |= 1u << (digits[i] & 15);
    return static_cast<std::uint16_t>(f);
}

// Index of digit d among the first n digits of a linear branch, or -1: all
// eight digit bytes compared at once from four children on.
inline int find_digit(const std::uint8_t* digits, unsigned n, unsigned d) noexcept {
    const std::optional<unsigned> at = bits::find_byte_8(digits, n, static_cast<std::uint8_t>(d));
    return at ? static_cast<int>(*at) : -1;
}

// The slot of digit d in a linear branch, or -1; the nibble filter
// rejects most absent digits before any is compared.
template <int Slots>
inline int find_linear_slot(const node::LinearBranch<Slots>& node, unsigned d) noexcept {
    if (((node.filter >> (d & 15)) & 1) == 0) return -1;
    HALVERN_CHECK(node.count <= Slots);
    return find_digit(node.digits, node.count, d);
}

// The key's child below an edge e of slot level L: its slot in the linear
// branch, or -1; its edge in the BranchB, or null. Absent when the key
// leaves the edge's skipped bytes or its digit has no child.
template <int Slots>
inline int linear_child(const Edge& e, const node::LinearBranch<Slots>& node, std::uint64_t key,
                        unsigned level) noexcept {
    if (!below_prefix(e.word1, key, level, node.level)) return -1;
    return find_linear_slot(node, digit_at(key, node.level));
}
inline Edge* branch_b_child(const Edge& e, const node::BranchB& node, std::uint64_t key, unsigned level) noexcept {
    if (!below_prefix(e.word1, key, level, node.level)) return nullptr;
    const unsigned d = digit_at(key, node.level);
    return has_digit(node, d) ? branch_b_slot(node, d) : nullptr;
}

// ---------------------------------------------------------------------------
// Edge codecs
// ---------------------------------------------------------------------------

// The integer formed by decode-word positions from..to-1, position `from`
// as its low byte. decode_value(e, f, f) is 0.
inline std::uint64_t decode_value(const Edge& edge, unsigned from, unsigned to) noexcept {
    HALVERN_CHECK(from <= to && to <= 7);
    return (edge.load1() >> (8 * from)) & BYTE_MASKS[to - from];
}

// Stores the key bytes of positions from..to-1 into the same positions of
// the decode word; the tag, pop0 and other positions stay.
inline void write_decode(Edge& edge, unsigned from, unsigned to, std::uint64_t key) noexcept {
    HALVERN_CHECK(from <= to && to <= 7);
    const std::uint64_t m = BYTE_MASKS[to] & ~BYTE_MASKS[from];
    const std::uint64_t w = edge.load1();
    edge.store1((w & ~m) | (key & m));
}

// Keys of a set immediate: key i from edge bytes iK..iK+K-1 (byte 15, the
// tag, reads as 0).
inline ImmedKeys immed_keys(const Edge& edge, unsigned key_size, unsigned count) noexcept {
    HALVERN_CHECK(key_size <= 8 && count <= 16 && count * key_size <= 16);
    const std::uint64_t words[2] = {edge.load0(), edge.load1() & BYTE_MASKS[7]};
    unsigned char image[16];
    std::memcpy(image, words, 16);
    ImmedKeys out{};
    for (unsigned i = 0; i < count; ++i) {
        out.keys[i] = load_le(image + i * key_size, key_size);
    }
    out.count = count;
    return out;
}

// Keys of a map immediate: key i from edge byte 8 + iK; at most 7 bytes.
inline ImmedKeys immed_map_keys(const Edge& edge, unsigned key_size, unsigned count) noexcept {
    HALVERN_CHECK(count * key_size <= 7);
    const std::uint64_t decode = edge.load1();
    unsigned char image[8];
    std::memcpy(image, &decode, 8);
    ImmedKeys out{};
    for (unsigned i = 0; i < count; ++i) {
        out.keys[i] = load_le(image + i * key_size, key_size);
    }
    out.count = count;
    return out;
}

// Writes a set immediate of n ascending keys of K bytes. One key keeps all
// eight bytes of the key in word 0.
inline void write_immed(Edge& edge, unsigned key_size, const std::uint64_t* keys, unsigned count) noexcept {
    if (count == 1) {
        const auto tag = static_cast<std::uint8_t>(key_size << 4);
        store_edge<std::memory_order_relaxed>(edge, keys[0], std::uint64_t{tag} << 56);
        return;
    }
    const auto bytes = static_cast<std::uint8_t>(key_size * count);
    if (key_size < 1 || key_size > 7 || count < 1 || bytes > 15) fatal("immediate capacity");
    unsigned char image[16] = {};
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(image + i * key_size, &keys[i], key_size);  // little-endian low bytes
    }
    image[15] = node::immed_tag(key_size, count);
    std::uint64_t words[2];
    std::memcpy(words, image, 16);
    store_edge<std::memory_order_relaxed>(edge, words[0], words[1]);
}

// Opens a slot for `digit` in a linear branch of n children: the first
// index whose digit is greater (n if none) moves up with everything above
// it, and the slot gets the digit and an empty edge; returns the index.
// Stores in this order: the edges from the top down, the emptied slot,
// then the eight digit bytes as one word (digits: node byte 8). The caller
// then raises the count and ORs the digit into the nibble filter.
template <std::memory_order Order = std::memory_order_relaxed>
inline unsigned linear_insert_slot(std::uint8_t* digits, Edge* edges, unsigned slot_capacity, unsigned n,
                                   std::uint8_t digit) noexcept {
    HALVERN_CHECK(n <= 7 && n < slot_capacity && word_aligned(digits));
    std::uint64_t word = bits::load64(digits);
    unsigned i = 0;
    while (i < n && ((word >> (8 * i)) & 0xff) <= digit) ++i;
    for (unsigned j = n; j > i; --j) store_edge<Order>(edges[j], edges[j - 1].word0, edges[j - 1].word1);
    store_edge<Order>(edges[i], 0, 0);
    const std::uint64_t below = BYTE_MASKS[i];  // digits 0..i-1 stay; i..n-1 move up one byte
    word = (word & below) | (std::uint64_t{digit} << (8 * i)) | ((word & ~below) << 8);
    bits::store64<Order>(digits, word);
    return i;
}

// Closes slot i of a linear branch of n children: later edges move down
// one place, the vacated top slot gets an empty edge and digit 0. Stores
// the edges from the bottom up, the emptied top slot, then the digit word.
// The caller updates the count and recomputes the filter.
template <std::memory_order Order = std::memory_order_relaxed>
inline void linear_remove_slot(std::uint8_t* digits, Edge* edges, unsigned slot_capacity, unsigned n,
                               unsigned i) noexcept {
    HALVERN_CHECK(n >= 1 && n <= 8 && n - 1 < slot_capacity && i < n && word_aligned(digits));
    for (unsigned j = i; j + 1 < n; ++j) store_edge<Order>(edges[j], edges[j + 1].word0, edges[j + 1].word1);
    store_edge<Order>(edges[n - 1], 0, 0);
    const std::uint64_t word = bits::load64(digits);
    const std::uint64_t below = BYTE_MASKS[i];  // digits 0..i-1 stay; i+1..n-1 move down one byte
    const std::uint64_t above = (word >> 8) & ~below & BYTE_MASKS[n - 1];
    bits::store64<Order>(digits, (word & below) | above);
}

}  // namespace halvern::mutate
