// Packed key arrays of linear leaves: search, lower bound, and the
// in-place editors and unpackers that mutation uses.
//
// A packed key array holds n keys of K bytes (K = 1..7) back to back: key
// i is at byte iK, the key's low K bytes little-endian, unique and strictly
// ascending. Its area is cap(n) x K bytes: the whole block of a set linear
// leaf, or the part of a map linear leaf behind its cap(n) u64 value slots
// (from block byte 8 cap(n)). Areas start 8-aligned. A key given as a
// suffix is the key's low K bytes (key & BYTE_MASKS[K]).
//
//   set leaf   | key 0 | key 1 | ... | key n-1 | unused ... |  cap(n) x K
//   map leaf   | value 0 .. value cap(n)-1 | key area as above |
//
// Reading never passes the area: keys are taken from 8-byte words at
// offsets that are multiples of 8 from the area start, and a last word
// that would cross the area's end is assembled from 4-, 2- and 1-byte
// pieces (tail_load). Every load is a relaxed atomic word load, so
// optimistic readers may search a leaf while the single writer edits it;
// the editors rewrite whole words (smaller pieces only at the area's end)
// with relaxed atomic stores and never touch a byte outside the area.
//
// Search strategies by K and n (a vector count is one 16-byte lane compare
// of the keys against the suffix, counting the lanes below it):
//
//   K      unrolled   vector count                  binary search
//   1      1..4       5..8 (8 bytes), 13..16 (16)   9..12, 17 and more
//   2      1..4       5..8 (16 bytes)               9 and more
//   3      1..4       -                             5 and more
//   4      1..2       3..4 (16 bytes)               5 and more
//   5..7   1..4       -                             5 and more
//
// Each vector load covers exactly the capacity-class area (8 or 16 bytes).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include "bits.h"
#include "node.h"

namespace halvern::leaf {

// Result of a membership search: found with the key's index, or absent
// with (for locate) the index where the key would be inserted.
struct Position {
    bool found;
    unsigned index;

    friend bool operator==(const Position&, const Position&) = default;
};

// Start of the key area of a map linear leaf holding n entries.
inline const unsigned char* map_key_area(const void* block, unsigned n) noexcept {
    return static_cast<const unsigned char*>(block) + 8 * node::cap(n);
}
inline unsigned char* map_key_area(void* block, unsigned n) noexcept {
    return static_cast<unsigned char*>(block) + 8 * node::cap(n);
}

namespace shared_keys {

// Little-endian value of exactly `length` (0..7) bytes at `bytes` (an
// 8-aligned position), read as a 4-byte piece when bit 2 of the length is
// set, then a 2-byte piece, then a 1-byte piece: nothing past the last
// byte is read.
inline std::uint64_t tail_load(const void* bytes, unsigned length) noexcept {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::uint64_t v = 0;
    unsigned at = 0;
    if (length & 4) {
        v = bits::load32(p);
        at = 4;
    }
    if (length & 2) {
        v |= static_cast<std::uint64_t>(bits::load16(p + at)) << (8 * at);
        at += 2;
    }
    if (length & 1) v |= static_cast<std::uint64_t>(bits::load8(p + at)) << (8 * at);
    return v;
}

// Inserts a K-byte key at index i of an area holding n keys, moving keys
// i..n-1 up by K bytes. The area (cap(n) x K bytes) must have room:
// n < cap(n).
void insert_at(void* area, unsigned key_size, unsigned n, unsigned i, std::uint64_t suffix) noexcept;

// Removes key i of n, moving keys i+1..n-1 down by K bytes. Removing the
// last key writes nothing; bytes past the new end keep what they held.
void remove_at(void* area, unsigned key_size, unsigned n, unsigned i) noexcept;

// In a map linear leaf with room (n < cap(n)): value slots i..n-1 move up
// one (from the top down), the value goes to slot i, then the key is
// inserted into the key area at byte 8 cap(n).
void map_insert_at(void* block, unsigned key_size, unsigned n, unsigned i, std::uint64_t suffix,
                   std::uint64_t value) noexcept;

// In a map linear leaf: value slots i+1..n-1 move down one (from the
// bottom up), then key i is removed from the key area.
void map_remove_at(void* block, unsigned key_size, unsigned n, unsigned i) noexcept;

// The n key suffixes of a key area in order; capacity n + 1. Used on full
// leaves before they are split.
std::vector<std::uint64_t> keys_vec(const void* area, unsigned key_size, unsigned n);

}  // namespace shared_keys

// Copies a map linear leaf of n entries into a new block laid out for
// n - 1 entries (cap(n - 1) value slots, then the key area), leaving out
// entry i. The caller allocates the new block and disposes of the old.
void map_realloc_remove(const void* old_block, void* new_block, unsigned key_size, unsigned n,
                        unsigned i) noexcept;

namespace detail {

// Word of the area at `offset` (a multiple of 8 below area_size), or the
// area's partial last word.
inline std::uint64_t area_word(const unsigned char* area, unsigned area_size, unsigned offset) noexcept {
    return offset + 8 <= area_size ? bits::load64(area + offset)
                                   : shared_keys::tail_load(area + offset, area_size - offset);
}

// Key i of an area of area_size bytes, from the word holding its first
// byte and, when it crosses a word boundary, the next one.
inline std::uint64_t key_at(const unsigned char* area, unsigned area_size, unsigned key_size, unsigned i) noexcept {
    const unsigned at = i * key_size;
    const unsigned shift = at & 7;
    const unsigned base = at - shift;
    std::uint64_t v = area_word(area, area_size, base) >> (8 * shift);
    if (shift + key_size > 8) v |= area_word(area, area_size, base + 8) << (64 - 8 * shift);
    return v & node::BYTE_MASKS[key_size];
}

// The first N keys of an area holding N keys (N = 1..4), each read from
// the words loaded once: no loop or branch per key after unrolling.
template <unsigned K, unsigned N>
struct SmallKeys {
    static constexpr unsigned AREA = static_cast<unsigned>(node::cap(N)) * K;
    static constexpr unsigned WORDS = (N * K + 7) / 8;
    std::uint64_t keys[N];

    explicit SmallKeys(const unsigned char* area) noexcept {
        std::uint64_t words[WORDS + 1];
        for (unsigned w = 0; w < WORDS; ++w) words[w] = area_word(area, AREA, 8 * w);
        words[WORDS] = 0;
        for (unsigned i = 0; i < N; ++i) {
            const unsigned at = i * K;
            const unsigned shift = at & 7;
            std::uint64_t v = words[at / 8] >> (8 * shift);
            if (shift + K > 8) v |= words[at / 8 + 1] << (64 - 8 * shift);
            keys[i] = v & node::BYTE_MASKS[K];
        }
    }
};

template <unsigned K, unsigned N>
inline unsigned count_below_unrolled(const unsigned char* area, std::uint64_t suffix) noexcept {
    const SmallKeys<K, N> small(area);
    unsigned below = 0;
    for (unsigned i = 0; i < N; ++i) below += small.keys[i] < suffix ? 1u : 0u;
    return below;
}

template <unsigned K>
inline unsigned lower_bound_unrolled(const unsigned char* area, unsigned n, std::uint64_t suffix) noexcept {
    switch (n) {
        case 1:
            return count_below_unrolled<K, 1>(area, suffix);
        case 2:
            return count_below_unrolled<K, 2>(area, suffix);
        case 3:
            if constexpr (K != 4) return count_below_unrolled<K, 3>(area, suffix);
            break;
        case 4:
            if constexpr (K != 4) return count_below_unrolled<K, 4>(area, suffix);
            break;
        default:
            break;
    }
    __builtin_unreachable();
}

template <unsigned K>
inline Position search_unrolled(const unsigned char* area, unsigned n, std::uint64_t masked) noexcept {
    auto scan = [masked](const auto& small, unsigned count) -> Position {
        for (unsigned i = 0; i < count; ++i) {
            if (small.keys[i] == masked) return {true, i};
        }
        return {false, count};
    };
    switch (n) {
        case 1:
            return scan(SmallKeys<K, 1>(area), 1);
        case 2:
            return scan(SmallKeys<K, 2>(area), 2);
        case 3:
            return scan(SmallKeys<K, 3>(area), 3);
        default:
            return scan(SmallKeys<K, 4>(area), 4);
    }
}

inline unsigned binary_lower_bound(const unsigned char* area, unsigned area_size, unsigned key_size, unsigned n,
                                   std::uint64_t suffix) noexcept {
    unsigned lo = 0, hi = n;
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (key_at(area, area_size, key_size, mid) < suffix) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Vector loads of the whole capacity-class area.
inline __m128i load_vector8(const unsigned char* area) noexcept {
    return _mm_cvtsi64_si128(static_cast<long long>(bits::load64(area)));
}
inline __m128i load_vector16(const unsigned char* area) noexcept {
    return _mm_set_epi64x(static_cast<long long>(bits::load64(area + 8)), static_cast<long long>(bits::load64(area)));
}

// Lanes below the suffix among the first n, by signed compares after
// flipping the top bit of both sides.
inline unsigned count_below_u8(__m128i keys, std::uint64_t suffix, unsigned n) noexcept {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i s = _mm_xor_si128(_mm_set1_epi8(static_cast<char>(suffix)), flip);
    const __m128i below = _mm_cmpgt_epi8(s, _mm_xor_si128(keys, flip));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(below)) & ((1u << n) - 1);
    return bits::popcount32_swar(mask);
}
inline unsigned count_below_u16(__m128i keys, std::uint64_t suffix, unsigned n) noexcept {
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i s = _mm_xor_si128(_mm_set1_epi16(static_cast<short>(suffix)), flip);
    const __m128i below = _mm_cmpgt_epi16(s, _mm_xor_si128(keys, flip));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(below)) & ((1u << (2 * n)) - 1);
    return bits::popcount32_swar(mask) / 2;
}
inline unsigned count_below_u32(__m128i keys, std::uint64_t suffix, unsigned n) noexcept {
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i s = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(suffix))), flip);
    const __m128i below = _mm_cmpgt_epi32(s, _mm_xor_si128(keys, flip));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(below)) & ((1u << (4 * n)) - 1);
    return bits::popcount32_swar(mask) / 4;
}

// First lane equal to the key among `lanes` lanes of `lane_bytes` bytes.
inline Position first_equal(__m128i eq, unsigned lanes, unsigned lane_bytes) noexcept {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq)) & ((1u << (lanes * lane_bytes)) - 1);
    if (mask == 0) return {false, lanes};
    return {true, static_cast<unsigned>(__builtin_ctz(mask)) / lane_bytes};
}

}  // namespace detail

// Number of keys below the suffix (masked to K bytes): the first index
// whose key is >= the suffix, n when none.
template <unsigned K>
inline unsigned lower_bound_fixed(const void* keys, unsigned n, std::uint64_t suffix) noexcept {
    static_assert(K >= 1 && K <= 7, "a packed leaf key is 1..7 bytes");
    const auto* area = static_cast<const unsigned char*>(keys);
    if (n == 0) return 0;
    if (n <= (K == 4 ? 2u : 4u)) return detail::lower_bound_unrolled<K>(area, n, suffix);
    if constexpr (K == 1) {
        if (n <= 8) return detail::count_below_u8(detail::load_vector8(area), suffix, n);
        if (n >= 13 && n <= 16) return detail::count_below_u8(detail::load_vector16(area), suffix, n);
    } else if constexpr (K == 2) {
        if (n <= 8) return detail::count_below_u16(detail::load_vector16(area), suffix, n);
    } else if constexpr (K == 4) {
        if (n <= 4) return detail::count_below_u32(detail::load_vector16(area), suffix, n);
    }
    return detail::binary_lower_bound(area, static_cast<unsigned>(node::cap(n)) * K, K, n, suffix);
}

// lower_bound_fixed with the key size chosen at run time.
inline unsigned lower_bound(const void* keys, unsigned n, unsigned key_size, std::uint64_t suffix) noexcept {
    switch (key_size) {
        case 1: return lower_bound_fixed<1>(keys, n, suffix);
        case 2: return lower_bound_fixed<2>(keys, n, suffix);
        case 3: return lower_bound_fixed<3>(keys, n, suffix);
        case 4: return lower_bound_fixed<4>(keys, n, suffix);
        case 5: return lower_bound_fixed<5>(keys, n, suffix);
        case 6: return lower_bound_fixed<6>(keys, n, suffix);
        case 7: return lower_bound_fixed<7>(keys, n, suffix);
        default: fatal("internal error: entered unreachable code: a packed leaf key is 1..=7 bytes");
    }
}

// Present with the key's index, or absent with its insertion index (0 for
// n = 0). The suffix must already be masked to K bytes.
inline Position locate(const void* keys, unsigned n, unsigned key_size, std::uint64_t suffix) noexcept {
    const unsigned i = lower_bound(keys, n, key_size, suffix);
    const bool found =
        i < n && detail::key_at(static_cast<const unsigned char*>(keys), static_cast<unsigned>(node::cap(n)) * key_size,
                                key_size, i) == suffix;
    return {found, i};
}

// locate for an insertion into n >= 1 keys: the last key is compared
// first, so that ascending insertions append without a search.
inline Position locate_for_insert(const void* keys, unsigned n, unsigned key_size, std::uint64_t suffix) noexcept {
    const std::uint64_t last = detail::key_at(static_cast<const unsigned char*>(keys),
                                              static_cast<unsigned>(node::cap(n)) * key_size, key_size, n - 1);
    if (suffix > last) return {false, n};
    if (suffix == last) return {true, n - 1};
    return locate(keys, n, key_size, suffix);
}

// Membership of the key's low K bytes (the key is masked here; prefix
// checks are the caller's). The index is meaningful only when found.
template <unsigned K>
[[gnu::always_inline]] inline Position search_fixed(const void* keys, unsigned n, std::uint64_t key) noexcept {
    static_assert(K >= 1 && K <= 7, "a packed leaf key is 1..7 bytes");
    const auto* area = static_cast<const unsigned char*>(keys);
    const std::uint64_t masked = key & node::BYTE_MASKS[K];
    if constexpr (K == 1) {
        if (n == 8 || n == 16) {
            const __m128i lanes = n == 8 ? detail::load_vector8(area) : detail::load_vector16(area);
            return detail::first_equal(_mm_cmpeq_epi8(lanes, _mm_set1_epi8(static_cast<char>(masked))), n, 1);
        }
    } else if constexpr (K == 2) {
        if (n == 8) {
            const __m128i eq = _mm_cmpeq_epi16(detail::load_vector16(area), _mm_set1_epi16(static_cast<short>(masked)));
            return detail::first_equal(eq, 8, 2);
        }
    } else if constexpr (K == 4) {
        if (n == 4) {
            const __m128i eq = _mm_cmpeq_epi32(detail::load_vector16(area),
                                               _mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(masked))));
            return detail::first_equal(eq, 4, 4);
        }
    }
    if (n == 0) return {false, 0};
    if (n <= 4) return detail::search_unrolled<K>(area, n, masked);
    const unsigned i = lower_bound_fixed<K>(keys, n, masked);
    const bool found = i < n && detail::key_at(area, static_cast<unsigned>(node::cap(n)) * K, K, i) == masked;
    return {found, i};
}

inline Position search(const void* keys, unsigned n, unsigned key_size, std::uint64_t key) noexcept {
    switch (key_size) {
        case 1: return search_fixed<1>(keys, n, key);
        case 2: return search_fixed<2>(keys, n, key);
        case 3: return search_fixed<3>(keys, n, key);
        case 4: return search_fixed<4>(keys, n, key);
        case 5: return search_fixed<5>(keys, n, key);
        case 6: return search_fixed<6>(keys, n, key);
        case 7: return search_fixed<7>(keys, n, key);
        default: fatal("internal error: entered unreachable code: a packed leaf key is 1..=7 bytes");
    }
}

}  // namespace halvern::leaf
