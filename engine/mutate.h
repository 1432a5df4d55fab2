// Set-flavour mutation of the trie, and the edge codecs every writer uses.
//
// Edge codecs: read and write decode-word positions (each key byte at its
// own position p of word 1), pack and unpack the keys of immediates, and
// open and close slots of linear branches. They allocate nothing except
// the vector leaf_keys returns, and they stop the process on arguments
// their callers guarantee never occur.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "node.h"

namespace halvern::mutate {

using node::BYTE_MASKS;
using node::Edge;
using node::ImmedKeys;

// ---------------------------------------------------------------------------
// Edge codecs
// ---------------------------------------------------------------------------

// The integer formed by decode-word positions from..to-1, position `from`
// as its low byte. decode_value(e, f, f) is 0.
inline std::uint64_t decode_value(const Edge& edge, unsigned from, unsigned to) noexcept {
    HALVERN_CHECK(from <= to && to <= 7);
    return (edge.word1 >> (8 * from)) & BYTE_MASKS[to - from];
}

// Stores the key bytes of positions from..to-1 into the same positions of
// the decode word; the tag, pop0 and other positions stay.
inline void write_decode(Edge& edge, unsigned from, unsigned to, std::uint64_t key) noexcept {
    HALVERN_CHECK(from <= to && to <= 7);
    const std::uint64_t m = BYTE_MASKS[to] & ~BYTE_MASKS[from];
    edge.word1 = (edge.word1 & ~m) | (key & m);
}

// Adds delta to the pop0 held in the low `child_level` bytes of word 1,
// wrapping within those bytes so nothing carries into the skipped key
// bytes or the tag.
inline void add_pop0(Edge& edge, unsigned child_level, std::uint64_t delta) noexcept {
    HALVERN_CHECK(child_level <= 7);
    const std::uint64_t m = BYTE_MASKS[child_level];
    edge.word1 = (edge.word1 & ~m) | ((edge.word1 + delta) & m);
}

namespace detail {
// Little-endian read of `size` bytes (1..8) at `p`.
inline std::uint64_t load_le(const unsigned char* p, unsigned size) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, p, size);
    return v;
}
}  // namespace detail

// Keys of a set immediate: key i from edge bytes iK..iK+K-1 (byte 15, the
// tag, reads as 0).
inline ImmedKeys immed_keys(const Edge& edge, unsigned key_size, unsigned count) noexcept {
    HALVERN_CHECK(key_size <= 8 && count <= 16 && count * key_size <= 16);
    unsigned char image[16];
    std::memcpy(image, &edge, 16);
    image[15] = 0;
    ImmedKeys out{};
    for (unsigned i = 0; i < count; ++i) {
        out.keys[i] = detail::load_le(image + i * key_size, key_size);
    }
    out.count = count;
    return out;
}

// Keys of a map immediate: key i from edge byte 8 + iK; at most 7 bytes.
inline ImmedKeys immed_map_keys(const Edge& edge, unsigned key_size, unsigned count) noexcept {
    HALVERN_CHECK(count * key_size <= 7);
    unsigned char image[16];
    std::memcpy(image, &edge, 16);
    ImmedKeys out{};
    for (unsigned i = 0; i < count; ++i) {
        out.keys[i] = detail::load_le(image + 8 + i * key_size, key_size);
    }
    out.count = count;
    return out;
}

// Writes a set immediate of n ascending keys of K bytes. One key keeps all
// eight bytes of the key in word 0.
inline void write_immed(Edge& edge, unsigned key_size, const std::uint64_t* keys, unsigned count) noexcept {
    if (count == 1) {
        edge.word0 = keys[0];
        edge.word1 = static_cast<std::uint64_t>(static_cast<std::uint8_t>(key_size << 4)) << 56;
        return;
    }
    const auto bytes = static_cast<std::uint8_t>(key_size * count);
    if (key_size < 1 || key_size > 7 || count < 1 || bytes > 15) fatal("immediate capacity");
    unsigned char image[16] = {};
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(image + i * key_size, &keys[i], key_size);  // little-endian low bytes
    }
    image[15] = node::immed_tag(key_size, count);
    std::memcpy(&edge, image, 16);
}

// Opens a slot for `digit` in a linear branch of n children: the first
// index whose digit is greater (n if none) moves up with everything above
// it. The caller bumps the count and ORs the digit into the nibble filter.
inline unsigned linear_insert_slot(std::uint8_t* digits, Edge* edges, unsigned slot_capacity, unsigned n,
                                   std::uint8_t digit) noexcept {
    HALVERN_CHECK(n <= 7 && n < slot_capacity);
    unsigned i = 0;
    while (i < n && digits[i] <= digit) ++i;
    for (unsigned j = n; j > i; --j) {
        digits[j] = digits[j - 1];
        edges[j] = edges[j - 1];
    }
    digits[i] = digit;
    edges[i] = node::EMPTY_EDGE;
    return i;
}

// Closes slot i of a linear branch of n children; the vacated top slot
// gets digit 0 and an empty edge. The caller updates count and filter.
inline void linear_remove_slot(std::uint8_t* digits, Edge* edges, unsigned slot_capacity, unsigned n,
                               unsigned i) noexcept {
    HALVERN_CHECK(n >= 1 && n - 1 < slot_capacity && i < n);
    for (unsigned j = i; j + 1 < n; ++j) {
        digits[j] = digits[j + 1];
        edges[j] = edges[j + 1];
    }
    digits[n - 1] = 0;
    edges[n - 1] = node::EMPTY_EDGE;
}

// Keys of a set linear leaf of n K-byte keys, with one spare slot of
// capacity for the caller's new key.
inline std::vector<std::uint64_t> leaf_keys(const Edge& edge, unsigned key_size, unsigned count) {
    HALVERN_CHECK(key_size >= 1 && key_size <= 7);
    const auto* block = edge.block<const unsigned char>();
    std::vector<std::uint64_t> keys;
    keys.reserve(count + 1);
    for (unsigned i = 0; i < count; ++i) keys.push_back(detail::load_le(block + i * key_size, key_size));
    return keys;
}

}  // namespace halvern::mutate
