// Edge codecs of the node format: tag classification, pop0 updates, the
// capacity class, decode-word positions, immediates and linear-branch
// slots.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec.h"
#include "node.h"

namespace halvern {
namespace {

using node::BYTE_MASKS;
using node::DecodedTag;
using node::Edge;

// Copies the edge's 16 bytes so tests can check its memory layout directly. The tests address
// word1's byte p as index 8 + p and the tag as byte 15, so they expect word0 first and word1's low
// byte at the lower address.
std::uint8_t edge_byte(const Edge& e, unsigned i) {
    unsigned char bytes[16];
    std::memcpy(bytes, &e, 16);
    return bytes[i];
}

TEST(EdgeTag, ClassifiesEveryTagByte) {
    // Valid immediate tags, as ranges: K x n <= 15 with K = tag >> 4.
    const struct {
        unsigned first, last, key_size;
    } immediates[] = {{16, 30, 1}, {32, 38, 2}, {48, 52, 3}, {64, 66, 4}, {80, 82, 5}, {96, 97, 6}, {112, 113, 7}};
    // Walks all 256 tag bytes. 0..12 and 127 must be plain, tags inside the immediate ranges must
    // be immediate, and every other tag must be invalid. For example, tag 35 falls in {32, 38, 2},
    // giving key size 2 and count 35 - 32 + 1 = 4.
    for (unsigned t = 0; t < 256; ++t) {
        const DecodedTag d = Edge::tag(static_cast<std::uint8_t>(t));
        EXPECT_EQ(d.tag, t);
        if (t <= 12 || t == 127) {
            EXPECT_TRUE(d.is_plain()) << t;
            continue;
        }
        bool immediate = false;
        for (const auto& r : immediates) {
            if (t >= r.first && t <= r.last) {
                immediate = true;
                EXPECT_TRUE(d.is_immediate()) << t;
                EXPECT_EQ(d.key_size, r.key_size) << t;
                EXPECT_EQ(d.count, t - r.first + 1) << t;
            }
        }
        if (!immediate) {
            EXPECT_TRUE(d.is_invalid()) << t;
        }
    }
}

TEST(EdgeTag, BoundariesOfTheImmediateRule) {
    // Spot checks at each side of a range edge. Tag 31 would mean sixteen 1-byte keys, one byte
    // more than 15. Tag 113 is seven bytes times two keys, 14 bytes, while 114 would need 21.
    const struct {
        std::uint8_t tag;
        DecodedTag::Kind kind;
        unsigned key_size, count;
    } cases[] = {
        {12, DecodedTag::Kind::Plain, 0, 0},      {13, DecodedTag::Kind::Invalid, 0, 0},
        {15, DecodedTag::Kind::Invalid, 0, 0},    {16, DecodedTag::Kind::Immediate, 1, 1},
        {30, DecodedTag::Kind::Immediate, 1, 15}, {31, DecodedTag::Kind::Invalid, 0, 0},  // 16 bytes
        {38, DecodedTag::Kind::Immediate, 2, 7},  {39, DecodedTag::Kind::Invalid, 0, 0},
        {113, DecodedTag::Kind::Immediate, 7, 2}, {114, DecodedTag::Kind::Invalid, 0, 0},
        {126, DecodedTag::Kind::Invalid, 0, 0},   {127, DecodedTag::Kind::Plain, 0, 0},
        {128, DecodedTag::Kind::Invalid, 0, 0},   {255, DecodedTag::Kind::Invalid, 0, 0},
    };
    for (const auto& c : cases) {
        const DecodedTag d = Edge::tag(c.tag);
        EXPECT_EQ(d.kind, c.kind) << int(c.tag);
        if (c.kind == DecodedTag::Kind::Immediate) {
            EXPECT_EQ(d.key_size, c.key_size) << int(c.tag);
            EXPECT_EQ(d.count, c.count) << int(c.tag);
        }
    }
}

TEST(CapacityClass, Boundaries) {
    const struct {
        std::uint64_t n, cap;
    } cases[] = {{0, 0},   {1, 1},   {2, 2},   {3, 4},   {4, 4},   {5, 8},   {8, 8},   {9, 12},  {12, 12},
                 {13, 16}, {16, 16}, {17, 24}, {24, 24}, {25, 32}, {32, 32}, {33, 36}, {36, 36}, {37, 40},
                 {256, 256}};
    // Each expected capacity is the smallest step at or above n from 0, 1, 2, 4, 8, 12, 16, 24,
    // 32, 36, 40 and so on. For example, 9 rounds to 12 and 17 rounds to 24.
    for (const auto& c : cases) EXPECT_EQ(node::cap(c.n), c.cap) << c.n;
    // Between the fixed cases, the capacity must cover n and never shrink as n grows.
    for (std::uint64_t n = 1; n <= 300; ++n) {
        EXPECT_GE(node::cap(n), n);
        EXPECT_LE(node::cap(n), node::cap(n + 1)) << n;
    }
}

// Adding to pop0 wraps within the child level's bytes: the skipped key
// bytes above it and the tag never see a carry or a borrow.
TEST(DecodeWord, Pop0UpdatesNeverCarryIntoSkippedBytes) {
    // Each skipped byte differs from its neighbours, so any carry or borrow into them would change
    // a byte that the second check compares.
    const std::uint64_t skipped = 0x00a1b2c3d4e5f607ULL;
    const struct {
        unsigned child_level;
        std::uint64_t pop0, delta, expect;
    } cases[] = {
        {1, 0xfe, 1, 0xff},
        {1, 0xff, 1, 0x00},                        // wraps, byte 1 untouched
        {1, 0x00, ~std::uint64_t{0}, 0xff},        // minus one borrows nothing
        {3, 0xffffff, 1, 0},
        {3, 0x010000, ~std::uint64_t{0}, 0x00ffff},
        {7, 0xffffffffffffffULL, 1, 0},            // the tag byte stays
        {0, 0, 5, 0},                              // nothing to update
    };
    for (const auto& c : cases) {
        // BYTE_MASKS[l] selects the low l bytes of a word: one byte at level 1, seven at level 7,
        // and none at level 0, which is why the level-0 case expects no change.
        const std::uint64_t m = BYTE_MASKS[c.child_level];
        // The tag sits in word1's top byte. The skipped bytes fill the positions above the pop0
        // bytes.
        Edge e{0x1234, node::make_word1(node::TAG_LEAF_K1 + 2, (skipped & ~m) | c.pop0)};
        node::Edge before = e;
        // A delta of ~0 is minus one modulo 2^64. For example, pop0 0x010000 at level 3 becomes
        // 0x00ffff.
        mutate::adjust_pop0(e, c.child_level, c.delta);
        EXPECT_EQ(e.word1 & m, c.expect) << c.child_level;
        EXPECT_EQ(e.word1 & ~m, before.word1 & ~m) << c.child_level;
        EXPECT_EQ(e.word0, before.word0);
    }
}

TEST(DecodeWord, PositionsRoundTrip) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t key = rng();
        const std::uint64_t old1 = rng();
        const unsigned from = static_cast<unsigned>(rng() % 8);
        // to is drawn from [from, 7], so the written range is positions from..to-1, and it is
        // empty when to equals from.
        const unsigned to = from + static_cast<unsigned>(rng() % (8 - from));
        Edge e{42, old1};
        mutate::write_decode(e, from, to, key);
        // For example, from 2 and to 5 give a mask over bytes 2, 3 and 4 of word1.
        const std::uint64_t m = BYTE_MASKS[to] & ~BYTE_MASKS[from];
        EXPECT_EQ(e.word1 & m, key & m);
        EXPECT_EQ(e.word1 & ~m, old1 & ~m);  // pop0, unused positions and tag stay
        EXPECT_EQ(e.word0, 42u);
        // decode_value returns the range shifted down to bit 0, so it is shifted back up before
        // comparing with the key's bytes.
        EXPECT_EQ(mutate::decode_value(e, from, to) << (8 * from), key & m);
    }
    Edge e{1, 0x0b00aabbccddeeffULL};
    // An empty range reads as zero, and a write into it must leave word1 as it was, even when the
    // value is all ones.
    EXPECT_EQ(mutate::decode_value(e, 3, 3), 0u);
    mutate::write_decode(e, 3, 3, ~std::uint64_t{0});
    EXPECT_EQ(e.word1, 0x0b00aabbccddeeffULL);
}

// A linear leaf of twelve 3-byte keys at slot level 5: pop0 = 11 in
// positions 0..2, the key bytes of levels 4 and 5 in positions 3 and 4.
TEST(DecodeWord, EdgeToALeafBelowSkippedBytes) {
    // The key's bytes from low to high are 56, 34, 12, cd, ab. Positions 3 and 4 therefore receive
    // 0xcd and 0xab.
    const std::uint64_t key = 0x0000'00ab'cd12'3456ULL;
    Edge e{0, node::make_word1(node::leaf_tag(3), 11)};
    mutate::write_decode(e, 3, 5, key);
    EXPECT_EQ(e.word1 & BYTE_MASKS[3], 11u);
    EXPECT_EQ(edge_byte(e, 8 + 3), 0xcd);
    EXPECT_EQ(edge_byte(e, 8 + 4), 0xab);
    EXPECT_EQ(mutate::decode_value(e, 3, 5), 0xabcdu);
    EXPECT_EQ(e.tag_byte(), node::leaf_tag(3));
    // Twelve 3-byte keys fit a capacity of 12, which is 36 key bytes, and the test expects size
    // class 24 for that size.
    EXPECT_EQ(node::cap(12) * 3, 36u);
    EXPECT_EQ(node::SIZE_TO_CLASS[36], 24);
    // Twelve slots of 8 + 3 bytes is 132 bytes, for which the table has no size class.
    EXPECT_EQ(node::SIZE_TO_CLASS[node::cap(12) * (8 + 3)], node::NO_SIZE_CLASS);  // 132 bytes
}

TEST(DecodeWordDeath, PositionsPastSevenStop) {
    Edge e{};
    // Ranges whose end passes position 7, or whose end comes before their start, must abort.
    EXPECT_DEATH(mutate::decode_value(e, 0, 8), "");
    EXPECT_DEATH(mutate::decode_value(e, 4, 3), "");
    EXPECT_DEATH(mutate::write_decode(e, 2, 8, 0), "");
}

TEST(Immediate, OneKeyKeepsTheWholeKey) {
    Edge e{};
    const std::uint64_t key = 0x1122334455667788ULL;
    // Writes a single 3-byte immediate key.
    mutate::write_immed(e, 3, &key, 1);
    // With one key, the full 64-bit key stays in word0, and word1 holds only tag 0x30, the first
    // tag of the 3-byte range.
    EXPECT_EQ(e.word0, key);
    EXPECT_EQ(e.word1, std::uint64_t{0x30} << 56);
    const node::ImmedKeys k = mutate::immed_keys(e, 3, 1);
    EXPECT_EQ(k.count, 1u);
    // Reading masks the key to its 3 bytes.
    EXPECT_EQ(k.keys[0], 0x667788u);
}

TEST(Immediate, PackedLayouts) {
    {
        // Five 3-byte keys fill bytes 0..14 exactly.
        Edge e{};
        const std::uint64_t keys[] = {0x010203, 0x040506, 0x070809, 0x0a0b0c, 0x0d0e0f};
        mutate::write_immed(e, 3, keys, 5);
        // Each key is stored low byte first at offset 3 * i.
        const std::uint8_t expect[15] = {3, 2, 1, 6, 5, 4, 9, 8, 7, 0xc, 0xb, 0xa, 0xf, 0xe, 0xd};
        for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(edge_byte(e, i), expect[i]) << i;
        EXPECT_EQ(e.tag_byte(), node::immed_tag(3, 5));
    }
    {
        // Three 2-byte keys leave bytes 6..14 zero, whatever was there.
        Edge e{~std::uint64_t{0}, ~std::uint64_t{0}};
        const std::uint64_t keys[] = {0xff0001, 0xff0203, 0xff0405};  // only the low 2 bytes count
        mutate::write_immed(e, 2, keys, 3);
        // The unused bytes after the 6 key bytes are cleared, even though the edge started as all
        // ones.
        for (unsigned i = 6; i < 15; ++i) EXPECT_EQ(edge_byte(e, i), 0) << i;
        EXPECT_EQ(edge_byte(e, 0), 0x01);
        EXPECT_EQ(edge_byte(e, 5), 0x04);
        // Tag 0x22 is 32 + 3 - 1, which is key size 2 and count 3.
        EXPECT_EQ(e.tag_byte(), 0x22);
    }
}

TEST(Immediate, SetAndMapKeysRoundTrip) {
    std::mt19937_64 rng(11);
    for (unsigned k = 1; k <= 7; ++k) {
        // n starts at 2 because a single set key takes the whole-word0 layout checked above.
        for (unsigned n = 2; n * k <= 15; ++n) {
            std::vector<std::uint64_t> keys(n);
            for (auto& key : keys) key = rng() & BYTE_MASKS[k];
            Edge e{};
            mutate::write_immed(e, k, keys.data(), n);
            const DecodedTag d = e.decoded_tag();
            ASSERT_TRUE(d.is_immediate());
            EXPECT_EQ(d.key_size, k);
            EXPECT_EQ(d.count, n);
            const node::ImmedKeys got = mutate::immed_keys(e, k, n);
            EXPECT_EQ(got.count, n);
            for (unsigned i = 0; i < n; ++i) EXPECT_EQ(got.keys[i], keys[i]) << k << " " << n << " " << i;
            // Key slots past the count must read as zero.
            for (unsigned i = n; i < 16; ++i) EXPECT_EQ(got.keys[i], 0u);
        }
        // Map immediates: keys packed from edge byte 8, at most 7 bytes.
        for (unsigned n = 1; n * k <= 7; ++n) {
            // A nonzero word0 checks that map immediates read only word1.
            Edge e{0xdeadbeef, 0};
            std::vector<std::uint64_t> keys(n);
            for (unsigned i = 0; i < n; ++i) {
                keys[i] = rng() & BYTE_MASKS[k];
                e.word1 |= keys[i] << (8 * i * k);
            }
            e.word1 |= std::uint64_t{node::immed_tag(k, n)} << 56;
            const node::ImmedKeys got = mutate::immed_map_keys(e, k, n);
            EXPECT_EQ(got.count, n);
            for (unsigned i = 0; i < n; ++i) EXPECT_EQ(got.keys[i], keys[i]);
        }
    }
    // A count of zero returns no keys, whatever the edge holds.
    EXPECT_EQ(mutate::immed_keys(Edge{5, 5}, 3, 0).count, 0u);
    // A 16-byte read of 8-byte keys sees byte 15 (the tag) as zero.
    const node::ImmedKeys whole = mutate::immed_keys(Edge{1, 0xff00000000000002ULL}, 8, 2);
    EXPECT_EQ(whole.keys[1], 2u);
}

TEST(ImmediateDeath, KeysThatDoNotFitStop) {
    Edge e{};
    const std::uint64_t keys[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 2 * 8 and 8 * 2 are both 16 bytes, past the 15 available, and key size 0 is also rejected.
    EXPECT_DEATH(mutate::write_immed(e, 2, keys, 8), "immediate capacity");  // 16 bytes
    EXPECT_DEATH(mutate::write_immed(e, 8, keys, 2), "immediate capacity");
    EXPECT_DEATH(mutate::write_immed(e, 0, keys, 2), "immediate capacity");
    // Map immediates allow at most 7 bytes, so 4 * 2 aborts. Set immediates allow 15, so 3 * 6 =
    // 18 aborts.
    EXPECT_DEATH(mutate::immed_map_keys(e, 4, 2), "");
    EXPECT_DEATH(mutate::immed_keys(e, 3, 6), "");
}

// A linear branch fixture with 8 digit bytes and 7 edges. Each filled edge's word0 is 0x1000 + its
// digit, so a moved edge can be matched to its digit, and unfilled slots stay zero.
struct Slots {
    std::uint8_t digits[8] = {};
    Edge edges[7] = {};

    explicit Slots(const std::vector<std::uint8_t>& ds) {
        for (std::size_t i = 0; i < ds.size(); ++i) {
            digits[i] = ds[i];
            edges[i] = Edge{0x1000u + ds[i], ds[i]};
        }
    }
};

TEST(LinearSlots, InsertKeepsDigitsAndEdgesTogether) {
    const struct {
        std::vector<std::uint8_t> before;
        std::uint8_t digit;
        unsigned index;
    } cases[] = {
        {{10, 20, 30}, 40, 3},        // above every digit: appended
        {{10, 20, 30}, 5, 0},         // below every digit: all shift
        {{10, 20, 30}, 25, 2},
        {{}, 7, 0},
        {{0, 1, 2, 3, 4, 5}, 255, 6},  // fills the 7th slot
    };
    for (const auto& c : cases) {
        Slots s(c.before);
        const auto n = static_cast<unsigned>(c.before.size());
        // The returned index is the slot that keeps the digits sorted. For example, with {10, 20,
        // 30} and 25 the index is 2, and 30 moves with its edge to slot 3.
        EXPECT_EQ(mutate::linear_insert_slot(s.digits, s.edges, 7, n, c.digit), c.index);
        std::vector<std::uint8_t> expect = c.before;
        expect.insert(expect.begin() + c.index, c.digit);
        for (unsigned i = 0; i <= n; ++i) {
            EXPECT_EQ(s.digits[i], expect[i]) << i;
            if (i == c.index) {
                // The inserted slot's edge is left empty for the caller to fill.
                EXPECT_TRUE(s.edges[i].is_empty());
            } else {
                EXPECT_EQ(s.edges[i].word0, 0x1000u + expect[i]);
            }
        }
    }
}

TEST(LinearSlots, RemoveClosesTheGap) {
    {
        Slots s({10, 20, 30});
        // Removing the last of three slots shifts nothing; it zeroes the digit and empties the
        // edge.
        mutate::linear_remove_slot(s.digits, s.edges, 3, 3, 2);  // the last slot only clears
        EXPECT_EQ(s.digits[0], 10);
        EXPECT_EQ(s.digits[1], 20);
        EXPECT_EQ(s.digits[2], 0);
        EXPECT_EQ(s.edges[1].word0, 0x1000u + 20);
        EXPECT_TRUE(s.edges[2].is_empty());
    }
    {
        Slots s({1, 2, 3, 4, 5, 6, 7});
        // Removing slot 0 of a full branch moves the other six down one slot, each edge with its
        // digit, and clears slot 6.
        mutate::linear_remove_slot(s.digits, s.edges, 7, 7, 0);
        for (unsigned i = 0; i < 6; ++i) {
            EXPECT_EQ(s.digits[i], i + 2);
            EXPECT_EQ(s.edges[i].word0, 0x1000u + i + 2);
        }
        EXPECT_EQ(s.digits[6], 0);
        EXPECT_TRUE(s.edges[6].is_empty());
    }
}

TEST(LinearSlotsDeath, FullBranchStops) {
    Slots s({1, 2, 3});
    // A count already equal to the capacity of 3 leaves no room, so the insert aborts.
    EXPECT_DEATH(mutate::linear_insert_slot(s.digits, s.edges, 3, 3, 9), "");
}

}  // namespace
}  // namespace halvern
