/*
 * Defines the two processor probes declared in bits.h and the two out-of-line select routines.
 * Each probe reads CPUID, stores 2 or 1 in its STATE byte with a relaxed store and returns the
 * same answer; the header's enabled() calls detect only while STATE is still 0. Both select
 * routines walk the four words and subtract each word's population from k until they reach the
 * word that holds the k-th set bit, then find the bit inside that word. Both return none once k
 * reaches past the fourth word.
 */
#include "bits.h"

#include <cpuid.h>
#include <immintrin.h>

namespace halvern::bits {

namespace popcnt_rt {
std::atomic<std::uint8_t> STATE{0};

bool detect() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when leaf 1 is above the processor's highest basic leaf; the probe
    // then answers no without looking at ECX.
    const bool has = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && ((ecx >> 23) & 1) != 0;
    STATE.store(has ? 2 : 1, std::memory_order_relaxed);
    return has;
}
}  // namespace popcnt_rt

namespace bmi2_rt {
std::atomic<std::uint8_t> STATE{0};

// A pure function of the CPUID words, so a decision can be checked with hand-made words. Example:
// base family 0xF plus extended family 0x0A is family 19h and passes; extended family 8 (17h) is
// refused.
bool pdep_usable(std::uint32_t max_leaf, bool is_amd, std::uint32_t leaf1_eax, std::uint32_t leaf7_ebx) noexcept {
    if (max_leaf < 7) return false;
    if (((leaf7_ebx >> 8) & 1) == 0) return false;
    if (!is_amd) return true;
    const std::uint32_t base_family = (leaf1_eax >> 8) & 0xf;
    const std::uint32_t extended_family = (leaf1_eax >> 20) & 0xff;
    return base_family == 15 && extended_family >= 10;
}

bool detect() noexcept {
    unsigned max_leaf = 0, vendor_b = 0, vendor_c = 0, vendor_d = 0;
    __cpuid(0, max_leaf, vendor_b, vendor_c, vendor_d);
    bool usable = false;
    // Leaf 7 is read only when the processor reports it; otherwise usable stays false and STATE
    // becomes 1.
    if (max_leaf >= 7) {
        // "Auth" "enti" "cAMD" in EBX, EDX, ECX.
        const bool is_amd = vendor_b == 0x68747541u && vendor_d == 0x69746e65u && vendor_c == 0x444d4163u;
        unsigned leaf1_eax = 0, b = 0, c = 0, d = 0;
        __cpuid(1, leaf1_eax, b, c, d);
        unsigned a7 = 0, leaf7_ebx = 0, c7 = 0, d7 = 0;
        __cpuid_count(7, 0, a7, leaf7_ebx, c7, d7);
        usable = pdep_usable(max_leaf, is_amd, leaf1_eax, leaf7_ebx);
    }
    STATE.store(usable ? 2 : 1, std::memory_order_relaxed);
    return usable;
}
}  // namespace bmi2_rt

// Example: words[0] = 0b1011 and k = 2. Word 0 holds 3 bits, which is more than 2, so the search
// stays in it. Byte 0 (0x0B) holds 3, and SELECT_LUT[0x0B * 8 + 2] gives 3, the third set bit.
std::optional<std::uint8_t> select_portable(const Bitmap256& bitmap, std::uint32_t k) noexcept {
    unsigned w = 0;
    for (;; ++w) {
        if (w == 4) return std::nullopt;
        const unsigned count = popcount64_swar(bitmap.words[w]);
        if (k < count) break;
        k -= count;
    }
    const std::uint64_t word = bitmap.words[w];
    unsigned byte_index = 0;
    // This loop needs no bound: the chosen word holds more than k set bits, so one of its 8 bytes
    // does too.
    for (;; ++byte_index) {
        const unsigned count = popcount8_mul(static_cast<std::uint8_t>(word >> (8 * byte_index)));
        if (k < count) break;
        k -= count;
    }
    const unsigned byte_value = static_cast<std::uint8_t>(word >> (8 * byte_index));
    return static_cast<std::uint8_t>(64 * w + 8 * byte_index + SELECT_LUT[byte_value * 8 + k]);
}

// The target attribute lets these intrinsics build in a baseline library; the routine may run only
// after bmi2_rt::enabled() has answered yes.
__attribute__((target("bmi2,popcnt"))) std::optional<std::uint8_t> select_bmi2(const Bitmap256& bitmap,
                                                                              std::uint32_t k) noexcept {
    for (unsigned w = 0; w < 4; ++w) {
        const std::uint64_t word = bitmap.words[w];
        const auto count = static_cast<std::uint32_t>(_mm_popcnt_u64(word));
        if (k >= count) {
            k -= count;
            continue;
        }
        // PDEP deposits the single bit 1 << k onto the k-th set bit of word. With word 0b1011 and
        // k 2 the result is 0b1000, and ctz gives 3. The result is never zero, because k is below
        // count here.
        const std::uint64_t bit = _pdep_u64(std::uint64_t{1} << k, word);
        return static_cast<std::uint8_t>(64 * w + static_cast<unsigned>(__builtin_ctzll(bit)));
    }
    return std::nullopt;
}

}  // namespace halvern::bits
