// Bit tools of the trie's hot paths: 256-bit sets (select, next and
// previous set bit),
// the digit search of linear branches, portable population counts, relaxed
// word access to byte areas, and the processor probes that pick between
// instruction variants.
//
// Bitmap256: four u64 words; bit i is bit i % 64 of word i / 64. These are
// the same bytes as the bitmaps of BranchB, LeafBitmap1 and LeafBitmapL
// read as eight u32 words, so any of them loads with Bitmap256::load.
//
// Processor probes: popcnt_rt::STATE and bmi2_rt::STATE are process-wide
// bytes, 0 not yet probed, 1 the instruction is not used, 2 it is used.
// The first caller that needs one probes CPUID and stores the answer; a
// race between two first callers stores the same value twice. PDEP is
// used only where BMI2 is present and the processor is not an AMD part
// before family 19h (whose PDEP is microcoded and slow).
//
// Builds that use POPCNT or BMI2 are compiled with target attributes, so
// the library itself stays baseline x86-64; they may run only where the
// matching probe answered yes.
//
// Relaxed word access: trie leaves and nodes are read by optimistic
// readers while the single writer of a collector-backed trie edits them
// in place. Every read of such memory is a relaxed atomic load of a
// naturally aligned 1-, 2-, 4- or 8-byte word (a plain mov on x86-64), so
// concurrent reads and writes are well defined and a torn value is only
// ever a stale one that the reader's validation rejects.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include <emmintrin.h>

#include "node.h"

#if !defined(__x86_64__)
#error "the trie engine targets x86-64"
#endif

namespace halvern::bits {

// ---------------------------------------------------------------------------
// Relaxed access to words of byte areas
// ---------------------------------------------------------------------------

namespace detail {
using U64Alias [[gnu::may_alias]] = std::uint64_t;
using U32Alias [[gnu::may_alias]] = std::uint32_t;
using U16Alias [[gnu::may_alias]] = std::uint16_t;
}  // namespace detail

// Loads and stores of naturally aligned words at p (p must be aligned to
// the word size).
inline std::uint64_t load64(const void* p) noexcept {
    return __atomic_load_n(static_cast<const detail::U64Alias*>(p), __ATOMIC_RELAXED);
}
inline std::uint32_t load32(const void* p) noexcept {
    return __atomic_load_n(static_cast<const detail::U32Alias*>(p), __ATOMIC_RELAXED);
}
inline std::uint16_t load16(const void* p) noexcept {
    return __atomic_load_n(static_cast<const detail::U16Alias*>(p), __ATOMIC_RELAXED);
}
inline std::uint8_t load8(const void* p) noexcept {
    return __atomic_load_n(static_cast<const std::uint8_t*>(p), __ATOMIC_RELAXED);
}
// Stores are relaxed unless the caller asks for another order (a writer
// whose readers must see the block contents stored before uses release).
template <std::memory_order Order = std::memory_order_relaxed>
inline void store64(void* p, std::uint64_t v) noexcept {
    __atomic_store_n(static_cast<detail::U64Alias*>(p), v, static_cast<int>(Order));
}
template <std::memory_order Order = std::memory_order_relaxed>
inline void store32(void* p, std::uint32_t v) noexcept {
    __atomic_store_n(static_cast<detail::U32Alias*>(p), v, static_cast<int>(Order));
}
template <std::memory_order Order = std::memory_order_relaxed>
inline void store16(void* p, std::uint16_t v) noexcept {
    __atomic_store_n(static_cast<detail::U16Alias*>(p), v, static_cast<int>(Order));
}
template <std::memory_order Order = std::memory_order_relaxed>
inline void store8(void* p, std::uint8_t v) noexcept {
    __atomic_store_n(static_cast<std::uint8_t*>(p), v, static_cast<int>(Order));
}
static_assert(static_cast<int>(std::memory_order_relaxed) == __ATOMIC_RELAXED &&
                  static_cast<int>(std::memory_order_release) == __ATOMIC_RELEASE,
              "memory orders pass straight to the atomic builtins");

// ---------------------------------------------------------------------------
// Portable population counts (pairwise sums in registers)
// ---------------------------------------------------------------------------

inline constexpr unsigned popcount32_swar(std::uint32_t x) noexcept {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    return static_cast<unsigned>((((x + (x >> 4)) & 0x0f0f0f0fu) * 0x01010101u) >> 24);
}

inline constexpr unsigned popcount64_swar(std::uint64_t x) noexcept {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// Population count of one byte by two multiplications: spread the byte's
// bits into nibbles, keep one bit per nibble, sum the nibbles.
inline constexpr unsigned popcount8_mul(std::uint8_t b) noexcept {
    const std::uint64_t spread = ((static_cast<std::uint64_t>(b) * 0x08040201ULL) >> 3) & 0x11111111ULL;
    return static_cast<unsigned>(((spread * 0x11111111ULL) >> 28) & 0xf);
}

// ---------------------------------------------------------------------------
// Processor probes
// ---------------------------------------------------------------------------

namespace popcnt_rt {
// 0 not probed, 1 POPCNT not used, 2 POPCNT used.
extern std::atomic<std::uint8_t> STATE;

// CPUID leaf 1, ECX bit 23: stores 2 when set, else 1; returns the bit.
bool detect() noexcept;

// The cached answer, probing first while STATE is 0.
inline bool enabled() noexcept {
    const std::uint8_t s = STATE.load(std::memory_order_relaxed);
    return s == 0 ? detect() : s == 2;
}
}  // namespace popcnt_rt

namespace bmi2_rt {
// 0 not probed, 1 PDEP not used, 2 PDEP used.
extern std::atomic<std::uint8_t> STATE;

// The probe's decision from the CPUID words it reads: the highest basic
// leaf (leaf 0 EAX), whether the vendor string is "AuthenticAMD", the
// family signature (leaf 1 EAX) and the structured feature flags (leaf 7
// subleaf 0 EBX). BMI2 is EBX bit 8; an AMD processor qualifies only from
// family 19h (base family 15, extended family at least 10).
bool pdep_usable(std::uint32_t max_leaf, bool is_amd, std::uint32_t leaf1_eax, std::uint32_t leaf7_ebx) noexcept;

// Probes the processor once and stores 2 (use PDEP) or 1 in STATE.
bool detect() noexcept;

inline bool enabled() noexcept {
    const std::uint8_t s = STATE.load(std::memory_order_relaxed);
    return s == 0 ? detect() : s == 2;
}
}  // namespace bmi2_rt

// ---------------------------------------------------------------------------
// 256-bit sets
// ---------------------------------------------------------------------------

// Entry b * 8 + k: position (0..7) of the k-th set bit (from 0, lowest
// first) of byte value b; 0 where k >= popcount(b).
inline constexpr std::array<std::uint8_t, 2048> SELECT_LUT = [] {
    std::array<std::uint8_t, 2048> lut{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned k = 0;
        for (unsigned pos = 0; pos < 8; ++pos) {
            if ((b >> pos) & 1) lut[b * 8 + k++] = static_cast<std::uint8_t>(pos);
        }
    }
    return lut;
}();
static_assert(SELECT_LUT[0xff * 8 + 7] == 7 && SELECT_LUT[0x80 * 8] == 7 && SELECT_LUT[0x80 * 8 + 1] == 0,
              "select table: k-th set bit of a byte, 0 past its population");

struct Bitmap256 {
    std::uint64_t words[4];

    // Reads a bitmap of 32 bytes at p (8-aligned) with relaxed word loads.
    static Bitmap256 load(const void* p) noexcept {
        const auto* b = static_cast<const unsigned char*>(p);
        return {{load64(b), load64(b + 8), load64(b + 16), load64(b + 24)}};
    }

    bool test(std::uint8_t pos) const noexcept { return (words[pos >> 6] >> (pos & 63)) & 1; }

    // Position of the k-th set bit (from 0), or none when k is at least
    // the population. PDEP where the probe allows it, else portable.
    std::optional<std::uint8_t> select(std::uint32_t k) const noexcept;

    // Smallest set bit at position >= from, or none.
    std::optional<std::uint8_t> next_set(std::uint8_t from) const noexcept {
        unsigned w = from >> 6;
        std::uint64_t rest = words[w] & (~std::uint64_t{0} << (from & 63));
        for (;;) {
            if (rest != 0) return static_cast<std::uint8_t>(64 * w + static_cast<unsigned>(__builtin_ctzll(rest)));
            if (++w == 4) return std::nullopt;
            rest = words[w];
        }
    }

    // Largest set bit at position <= from, or none.
    std::optional<std::uint8_t> prev_set(std::uint8_t from) const noexcept {
        int w = from >> 6;
        std::uint64_t rest = words[w] & (~std::uint64_t{0} >> (63 - (from & 63)));
        for (;;) {
            if (rest != 0) {
                return static_cast<std::uint8_t>(64 * w + 63 - __builtin_clzll(rest));
            }
            if (--w < 0) return std::nullopt;
            rest = words[w];
        }
    }

    friend bool operator==(const Bitmap256&, const Bitmap256&) = default;
};

// The portable select: whole words by register popcounts, then bytes by
// multiplication popcounts, then one SELECT_LUT lookup.
std::optional<std::uint8_t> select_portable(const Bitmap256& bitmap, std::uint32_t k) noexcept;

// The same by hardware popcounts and PDEP. Only where bmi2_rt answered
// yes (it needs BMI2 and POPCNT).
std::optional<std::uint8_t> select_bmi2(const Bitmap256& bitmap, std::uint32_t k) noexcept;

inline std::optional<std::uint8_t> Bitmap256::select(std::uint32_t k) const noexcept {
    return bmi2_rt::enabled() ? select_bmi2(*this, k) : select_portable(*this, k);
}

// ---------------------------------------------------------------------------
// Digit search of a linear branch
// ---------------------------------------------------------------------------

// Index of the first of the first min(count, 8) bytes equal to `byte`, or
// none. Counts below 4 compare bytes 0..2 one by one; larger counts load
// all 8 bytes (so `bytes` must be 8-aligned with 8 readable bytes: the
// digits of a linear branch) and compare them in one vector compare.
inline std::optional<unsigned> find_byte_8(const std::uint8_t* bytes, unsigned count, std::uint8_t byte) noexcept {
    if (count < 4) {
        for (unsigned i = 0; i < count; ++i) {
            if (load8(bytes + i) == byte) return i;
        }
        return std::nullopt;
    }
    const __m128i lanes = _mm_cvtsi64_si128(static_cast<long long>(load64(bytes)));
    const __m128i eq = _mm_cmpeq_epi8(lanes, _mm_set1_epi8(static_cast<char>(byte)));
    const unsigned keep = count >= 8 ? 0xffu : (1u << count) - 1;
    const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(eq)) & keep;
    if (hits == 0) return std::nullopt;
    return static_cast<unsigned>(__builtin_ctz(hits));
}

}  // namespace halvern::bits
