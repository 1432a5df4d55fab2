// Bit tools: population counts, the select table, select in both builds,
// next set bit, the digit search of linear branches and the processor
// probes.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "bits.h"

namespace halvern::bits {
namespace {

// Both features are required, and every call to select_bmi2 in these tests sits behind this check,
// so the PDEP build runs only on processors that report the instructions.
bool cpu_has_bmi2() { return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"); }

// Reference select: walks positions 0 to 255 and returns the position of the set bit with
// zero-based rank k, or nullopt once k reaches the population. For words {5, 0, 0, 0} (bits 0 and
// 2), k = 0 gives 0, k = 1 gives 2 and k = 2 gives nullopt.
std::optional<std::uint8_t> naive_select(const Bitmap256& b, std::uint32_t k) {
    for (unsigned pos = 0; pos < 256; ++pos) {
        if ((b.words[pos / 64] >> (pos % 64)) & 1) {
            if (k == 0) return static_cast<std::uint8_t>(pos);
            --k;
        }
    }
    return std::nullopt;
}

// Total set bits over the four words; the select test runs ranks up to this count plus one.
unsigned population(const Bitmap256& b) {
    unsigned n = 0;
    for (std::uint64_t w : b.words) n += static_cast<unsigned>(std::popcount(w));
    return n;
}

// Bitmaps of every density, plus the shapes at the word edges.
std::vector<Bitmap256> sample_bitmaps() {
    // The fixed shapes are empty, one bit at either end and full. They also include bits on both
    // sides of each word boundary (63/64 and 191/192) and a full middle word beside the two ends
    // of the last word.
    std::vector<Bitmap256> out = {
        Bitmap256{{0, 0, 0, 0}},
        Bitmap256{{0, 0, 0, std::uint64_t{1} << 63}},  // only bit 255
        Bitmap256{{1, 0, 0, 0}},                      // only bit 0
        Bitmap256{{~0ULL, ~0ULL, ~0ULL, ~0ULL}},
        Bitmap256{{std::uint64_t{1} << 63, 1, std::uint64_t{1} << 63, 1}},
        Bitmap256{{0, ~0ULL, 0, 0x8000000000000001ULL}},
    };
    // A fixed seed keeps the random bitmaps identical on every run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(3);
    // Densities 1, 4, ..., 61 give 21 bitmaps; each bit is set when a draw modulo 64 falls below
    // the density, so roughly density/64 of the bits are set.
    for (int density = 1; density < 64; density += 3) {
        Bitmap256 b{};
        for (unsigned pos = 0; pos < 256; ++pos) {
            if (rng() % 64 < static_cast<unsigned>(density)) b.words[pos / 64] |= std::uint64_t{1} << (pos % 64);
        }
        out.push_back(b);
    }
    return out;
}

// Each portable count is compared with std::popcount: the 8-bit form on all 256 bytes, and the
// 64-bit and 32-bit forms on edge patterns and random words.
TEST(Popcount, PortableCountsMatchTheInstruction) {
    for (unsigned b = 0; b < 256; ++b) {
        EXPECT_EQ(popcount8_mul(static_cast<std::uint8_t>(b)), static_cast<unsigned>(std::popcount(b))) << b;
    }
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> words = {0, ~0ULL, 0x8000000000000000ULL, 0x00000000ffffffffULL, 0x5555555555555555ULL};
    // The AND of two random words sets about a quarter of the bits, adding sparser inputs than
    // plain draws.
    for (int i = 0; i < 1000; ++i) words.push_back(rng() & rng());
    for (std::uint64_t w : words) {
        EXPECT_EQ(popcount64_swar(w), static_cast<unsigned>(std::popcount(w))) << w;
        // The 32-bit count is fed the low half of each word.
        const auto low = static_cast<std::uint32_t>(w);
        EXPECT_EQ(popcount32_swar(low), static_cast<unsigned>(std::popcount(low))) << low;
    }
}

// SELECT_LUT holds eight entries per byte: entry b * 8 + k is the position of the set bit of rank
// k in b, and entries past the byte's population are 0. For b = 5 (bits 0 and 2), entries 40 and
// 41 are 0 and 2, and entries 42 to 47 are 0.
TEST(SelectLut, EveryByteAndRank) {
    for (unsigned b = 0; b < 256; ++b) {
        unsigned k = 0;
        for (unsigned pos = 0; pos < 8; ++pos) {
            if ((b >> pos) & 1) {
                EXPECT_EQ(SELECT_LUT[b * 8 + k++], pos) << b;
            }
        }
        for (; k < 8; ++k) EXPECT_EQ(SELECT_LUT[b * 8 + k], 0) << b << " " << k;
    }
}

// Every rank of every sample, and the ranks just past the population, in
// the portable build, the PDEP build and the dispatcher.
TEST(Select, BothBuildsAgreeWithACount) {
    const bool bmi2 = cpu_has_bmi2();
    for (const Bitmap256& b : sample_bitmaps()) {
        const unsigned pop = population(b);
        // k runs to pop + 1, so both the first rank past the population and the one after it must
        // yield nullopt in every build.
        for (std::uint32_t k = 0; k <= pop + 1; ++k) {
            const auto expect = naive_select(b, k);
            EXPECT_EQ(select_portable(b, k), expect) << k;
            // The dispatching member is checked on every processor, whichever build it picks.
            EXPECT_EQ(b.select(k), expect) << k;
            if (bmi2) {
                EXPECT_EQ(select_bmi2(b, k), expect) << k;
            }
        }
        // These ranks lie far past any possible population: 1000 for the portable build and the
        // largest 32-bit value for PDEP.
        EXPECT_EQ(select_portable(b, 1000), std::nullopt);
        if (bmi2) {
            EXPECT_EQ(select_bmi2(b, ~std::uint32_t{0}), std::nullopt);
        }
    }
    // The skip comes after all checks, so portable and dispatcher results are still verified; it
    // only marks the run as missing the PDEP comparison.
    if (!bmi2) GTEST_SKIP() << "no BMI2: the PDEP build was not compared";
}

TEST(Select, Boundaries) {
    const Bitmap256 empty{{0, 0, 0, 0}};
    const Bitmap256 top{{0, 0, 0, std::uint64_t{1} << 63}};
    EXPECT_EQ(select_portable(empty, 0), std::nullopt);
    EXPECT_EQ(select_portable(top, 0), 255);
    EXPECT_EQ(select_portable(top, 1), std::nullopt);  // k equal to the population
    if (cpu_has_bmi2()) {
        EXPECT_EQ(select_bmi2(empty, 0), std::nullopt);
        EXPECT_EQ(select_bmi2(top, 0), 255);
        EXPECT_EQ(select_bmi2(top, 1), std::nullopt);
    }
}

// next_set is inclusive: the reference scans upward from from itself, so a set bit at from is
// returned unchanged, as 255 is for the top bitmap.
TEST(NextSet, MatchesAScanFromEveryPosition) {
    for (const Bitmap256& b : sample_bitmaps()) {
        for (unsigned from = 0; from < 256; ++from) {
            std::optional<std::uint8_t> expect;
            for (unsigned pos = from; pos < 256; ++pos) {
                if (b.test(static_cast<std::uint8_t>(pos))) {
                    expect = static_cast<std::uint8_t>(pos);
                    break;
                }
            }
            EXPECT_EQ(b.next_set(static_cast<std::uint8_t>(from)), expect) << from;
        }
    }
    const Bitmap256 top{{0, 0, 0, std::uint64_t{1} << 63}};
    EXPECT_EQ(top.next_set(255), 255);
    EXPECT_EQ((Bitmap256{{0, 0, 0, 0}}).next_set(0), std::nullopt);
    // Word 1 is empty; bit 2 of word 2 is position 2 * 64 + 2 = 130.
    EXPECT_EQ((Bitmap256{{~0ULL, 0, 4, 0}}).next_set(64), 130);  // word 0 skipped entirely
}

TEST(PrevSet, MatchesAScanFromEveryPosition) {
    for (const Bitmap256& b : sample_bitmaps()) {
        for (unsigned from = 0; from < 256; ++from) {
            std::optional<std::uint8_t> expect;
            // Starting pos at from + 1 and decrementing inside the test visits from down to 0
            // without the unsigned index wrapping before the check.
            for (unsigned pos = from + 1; pos-- > 0;) {
                if (b.test(static_cast<std::uint8_t>(pos))) {
                    expect = static_cast<std::uint8_t>(pos);
                    break;
                }
            }
            EXPECT_EQ(b.prev_set(static_cast<std::uint8_t>(from)), expect) << from;
        }
    }
    EXPECT_EQ((Bitmap256{{1, 0, 0, 0}}).prev_set(0), 0);
    EXPECT_EQ((Bitmap256{{0, 0, 0, 0}}).prev_set(255), std::nullopt);
    // Position 191 is the last bit of word 2. The set bits of word 3 lie above it and are ignored,
    // and value 2 in word 0 is bit 1.
    EXPECT_EQ((Bitmap256{{2, 0, 0, ~0ULL}}).prev_set(191), 1);  // words 2 and 1 skipped entirely
}

// The bitmaps of branch and leaf nodes are bytes (bit b at byte b / 8);
// loaded as four words they give the same bits.
TEST(Bitmap256Load, ReadsNodeBitmaps) {
    // Eight 32-bit words hold 256 bits, with bit b in words[b / 32] at b % 32, and load must
    // report the same positions through test. The chosen bits sit at both ends of 32-bit and
    // 64-bit words.
    alignas(64) std::uint32_t words[8] = {};
    const std::uint8_t set_bits[] = {0, 7, 31, 32, 63, 64, 100, 200, 255};
    for (std::uint8_t b : set_bits) words[b / 32] |= 1u << (b % 32);
    const Bitmap256 loaded = Bitmap256::load(words);
    for (unsigned pos = 0; pos < 256; ++pos) {
        bool expect = false;
        for (std::uint8_t b : set_bits) expect = expect || b == pos;
        EXPECT_EQ(loaded.test(static_cast<std::uint8_t>(pos)), expect) << pos;
    }
}

// find_byte_8 returns the index of the first byte equal to the probe among the first count bytes.
// The reference caps count at 8, so counts 9 and 10 must search all eight bytes and no more.
TEST(FindByte8, CountsAndPositions) {
    alignas(8) const std::uint8_t digits[8] = {3, 9, 20, 21, 40, 77, 77, 200};
    for (unsigned count = 0; count <= 10; ++count) {
        for (unsigned probe = 0; probe < 256; ++probe) {
            std::optional<unsigned> expect;
            for (unsigned i = 0; i < std::min(count, 8u); ++i) {
                if (digits[i] == probe) {
                    expect = i;
                    break;
                }
            }
            EXPECT_EQ(find_byte_8(digits, count, static_cast<std::uint8_t>(probe)), expect)
                << "count " << count << " byte " << probe;
        }
    }
    // With count 0 nothing is searched, even though 3 sits at index 0.
    EXPECT_EQ(find_byte_8(digits, 0, 3), std::nullopt);
    EXPECT_EQ(find_byte_8(digits, 5, 77), std::nullopt);  // present at index 5 only
    EXPECT_EQ(find_byte_8(digits, 7, 77), 5u);            // the first of two
    // Digit bytes past the count are 0 in a branch; a 0 digit is still
    // found only among the counted bytes.
    alignas(8) const std::uint8_t with_zero[8] = {0, 5, 6, 7, 0, 0, 0, 0};
    EXPECT_EQ(find_byte_8(with_zero, 4, 0), 0u);
    EXPECT_EQ(find_byte_8(with_zero, 3, 0), 0u);
}

// detect answers and caches: STATE reads 2 after a yes and 1 after a no, and later detect and
// enabled calls return the cached answer. The popcnt answer must match the compiler's processor
// query exactly.
TEST(Probes, AnswerOnceAndCache) {
    const bool popcnt = popcnt_rt::detect();
    EXPECT_EQ(popcnt, __builtin_cpu_supports("popcnt") != 0);
    EXPECT_EQ(popcnt_rt::STATE.load(), popcnt ? 2 : 1);
    EXPECT_EQ(popcnt_rt::detect(), popcnt);
    EXPECT_EQ(popcnt_rt::enabled(), popcnt);

    const bool pdep = bmi2_rt::detect();
    EXPECT_EQ(bmi2_rt::STATE.load(), pdep ? 2 : 1);
    EXPECT_EQ(bmi2_rt::enabled(), pdep);
    // Only one direction is checked for PDEP, because a processor reporting BMI2 can still be
    // refused by pdep_usable below.
    if (!__builtin_cpu_supports("bmi2")) {
        EXPECT_FALSE(pdep);
    }
}

// Family signatures: base family in bits 8..11, extended family in bits
// 20..27; AMD family 19h is base 15 + extended 10.
constexpr std::uint32_t signature(std::uint32_t base, std::uint32_t extended) { return (extended << 20) | (base << 8); }

// pdep_usable takes the highest leaf, a vendor flag, leaf 1 EAX and leaf 7 EBX; BMI2 is bit 8 of
// EBX and counts only when leaf 7 is within range. With the vendor flag set, the table needs base
// family 15 with extended family 10 or above; signature(15, 10) is (10 << 20) | (15 << 8) =
// 0xA00F00.
TEST(Probes, PdepRuleByVendorAndFamily) {
    const std::uint32_t bmi2 = 1u << 8;
    const struct {
        std::uint32_t max_leaf;
        bool amd;
        std::uint32_t leaf1_eax, leaf7_ebx;
        bool usable;
    } cases[] = {
        {6, false, signature(6, 0), bmi2, false},       // no leaf 7
        {7, false, signature(6, 0), 0, false},          // no BMI2
        {7, false, signature(6, 0), bmi2, true},        // Intel
        {0xd, true, signature(15, 8), bmi2, false},     // AMD 17h: microcoded PDEP
        {0xd, true, signature(15, 9), bmi2, false},     // AMD 18h
        {0xd, true, signature(15, 10), bmi2, true},     // AMD 19h
        {0xd, true, signature(15, 11), bmi2, true},     // AMD 1Ah
        {0xd, true, signature(15, 10), 0, false},
        {0xd, true, signature(6, 10), bmi2, false},     // base family must be 15
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bmi2_rt::pdep_usable(c.max_leaf, c.amd, c.leaf1_eax, c.leaf7_ebx), c.usable)
            << c.max_leaf << " " << c.amd << " " << std::hex << c.leaf1_eax;
    }
}

}  // namespace
}  // namespace halvern::bits
