// Key escaping: the code itself, its order, the three escaping paths of
// one operation, and every decoding error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "domain.h"

namespace halvern {
namespace {

using domain::Bytes;
using domain::ByteView;
using domain::EscapeDecodeError;
using Kind = EscapeDecodeError::Kind;

Bytes B(std::initializer_list<int> bytes) {
    Bytes out;
    for (const int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Each case goes through four paths: the encoder, the size of an EscapedKey view, and both
// decoders back to the plain bytes. 0x00 becomes 01 01, 0x01 becomes 01 02, and every other byte
// stays as it is.
TEST(Escape, Code) {
    const struct {
        Bytes plain;
        Bytes escaped;
    } cases[] = {
        {{}, {}},
        {B({0x00}), B({0x01, 0x01})},
        {B({0x01}), B({0x01, 0x02})},
        {B({0x02}), B({0x02})},
        {B({0x00, 0x01, 0xFF}), B({0x01, 0x01, 0x01, 0x02, 0xFF})},
        {B({'a', 'b'}), B({'a', 'b'})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domain::escape_encode(c.plain), c.escaped);
        // Only the size is compared here; OperationPathsAgree compares the EscapedKey bytes
        // themselves.
        EXPECT_EQ(domain::EscapedKey(c.plain).view().size(), c.escaped.size());
        Bytes back = c.escaped;
        EXPECT_EQ(domain::unescape_in_place(back), std::nullopt);
        EXPECT_EQ(back, c.plain);
        Bytes copy;
        EXPECT_EQ(domain::unescape_copy(c.escaped, copy), std::nullopt);
        EXPECT_EQ(copy, c.plain);
    }
    // Nothing to escape: an exact copy, no storage for the empty key.
    EXPECT_EQ(domain::escape_encode(Bytes{}).capacity(), 0u);
    EXPECT_EQ(domain::escape_encode(B({'x', 'y', 'z'})).capacity(), 3u);
    // Once a byte needs escaping, the capacity is the input length plus ENCODE_SLACK, not the
    // exact escaped size of 4.
    EXPECT_EQ(domain::escape_encode(B({0, 'y', 'z'})).capacity(), 3u + domain::ENCODE_SLACK);
}

TEST(Escape, OrderOfEscapedKeysIsTheOrderOfKeys) {
    // 00 FF sorts before 01 because they escape to 01 01 FF and 01 02, and 01 01 < 01 02. The
    // empty key is lowest both plain and escaped.
    const std::vector<Bytes> ascending = {
        {}, B({0x00}), B({0x00, 0x00}), B({0x00, 0xFF}), B({0x01}), B({0x01, 0x00}), B({0x02}),
    };
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        EXPECT_LT(domain::escape_encode(ascending[i - 1]), domain::escape_encode(ascending[i])) << i;
    }
    // Random keys over the bytes that matter: order and prefix relation
    // agree plain and escaped, and escaping is one-to-one.
    std::mt19937_64 rng(7);
    // The two escaped bytes, the byte just above them, and the top byte make most comparisons land
    // where escaping changes the bytes.
    const std::uint8_t alphabet[] = {0x00, 0x01, 0x02, 0xFF};
    auto random_key = [&] {
        Bytes k(rng() % 6);
        for (auto& b : k) b = alphabet[rng() % 4];
        return k;
    };
    auto is_prefix = [](const Bytes& a, const Bytes& b) {
        // This is a strict prefix only: equal keys do not count, so it agrees with the equality
        // check below.
        return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
    };
    for (int i = 0; i < 20000; ++i) {
        const Bytes a = random_key();
        const Bytes b = random_key();
        const Bytes ea = domain::escape_encode(a);
        const Bytes eb = domain::escape_encode(b);
        ASSERT_EQ(a < b, ea < eb);
        ASSERT_EQ(a == b, ea == eb);
        ASSERT_EQ(is_prefix(a, b), is_prefix(ea, eb));
        // Encoded output never holds a raw zero byte.
        ASSERT_EQ(std::count(ea.begin(), ea.end(), 0x00), 0);
    }
}

// One operation's escaping: as it is, on the stack up to 32 bytes, on the
// heap above; the same bytes every way.
TEST(Escape, OperationPathsAgree) {
    // The lengths straddle the 32-byte stack buffer. A 0x61 fill needs no escaping, while 0x00 and
    // 0x01 fills double the length.
    for (const std::size_t n : {31u, 32u, 33u, 100u}) {
        for (const int fill : {0x00, 0x01, 0x61}) {
            const Bytes key(n, static_cast<std::uint8_t>(fill));
            const domain::EscapedKey escaped(key);
            const Bytes want = domain::escape_encode(key);
            EXPECT_EQ(Bytes(escaped.view().begin(), escaped.view().end()), want) << n << " " << fill;
            if (fill == 0x61) {
                // With nothing to escape, the view points into the caller's own bytes rather than
                // a copy.
                EXPECT_EQ(escaped.view().data(), key.data()) << "handed on unchanged";
            }
        }
    }
    // 32 zero bytes fill the stack buffer exactly; 33 need the heap vector,
    // which grows past its first capacity of 37.
    EXPECT_EQ(domain::EscapedKey(Bytes(32, 0)).view().size(), domain::STACK_ESCAPED_BYTES);
    const Bytes heap = domain::escape_encode(Bytes(33, 0));
    // Each zero byte becomes two 0x01 bytes, so 33 zeros give 66.
    EXPECT_EQ(heap, Bytes(66, 0x01));
    EXPECT_GT(heap.capacity(), 37u);
}

TEST(Escape, DecodeErrors) {
    // Offsets count in the escaped input. In 01 01 00, the pair at 0-1 decodes cleanly and the raw
    // zero at offset 2 is the error.
    const struct {
        Bytes escaped;
        EscapeDecodeError error;
        const char* text;
    } cases[] = {
        {B({0x61, 0x01, 0x03}), {Kind::InvalidEscapeByte, 3, 2}, "InvalidEscapeByte { byte: 3, offset: 2 }"},
        {B({0x61, 0x01}), {Kind::TrailingEscape}, "TrailingEscape"},
        {B({0x61, 0x00}), {Kind::NulInEncoded, 0, 1}, "NulInEncoded { offset: 1 }"},
        {B({0x01}), {Kind::TrailingEscape}, "TrailingEscape"},
        {B({0x01, 0x01, 0x00}), {Kind::NulInEncoded, 0, 2}, "NulInEncoded { offset: 2 }"},
    };
    for (const auto& c : cases) {
        Bytes in_place = c.escaped;
        const auto e1 = domain::unescape_in_place(in_place);
        ASSERT_TRUE(e1.has_value());
        EXPECT_EQ(*e1, c.error);
        EXPECT_EQ(e1->debug_text(), c.text);
        Bytes copy;
        // Both decoders must report the identical error for the same input.
        EXPECT_EQ(domain::unescape_copy(c.escaped, copy), c.error);
    }
    // This error is built directly: its fourth and fifth fields print as required and provided.
    EXPECT_EQ((EscapeDecodeError{Kind::BufferTooSmall, 0, 0, 9, 4}).debug_text(),
              "BufferTooSmall { required: 9, provided: 4 }");
}

TEST(Escape, DecodeInPlaceKeepsCapacity) {
    Bytes key = B({0x01, 0x01, 0x01, 0x02, 0x61});
    key.reserve(40);
    const std::size_t cap = key.capacity();
    // Decoding in place shrinks the size from 5 to 3 but keeps the reserved capacity.
    ASSERT_EQ(domain::unescape_in_place(key), std::nullopt);
    EXPECT_EQ(key, B({0x00, 0x01, 0x61}));
    EXPECT_EQ(key.capacity(), cap);
    Bytes copy;
    ASSERT_EQ(domain::unescape_copy(B({0x01, 0x01, 0x61}), copy), std::nullopt);
    // Three escaped bytes decode to two, yet the copy is sized for all three.
    EXPECT_EQ(copy.capacity(), 3u);  // the escaped length
}

}  // namespace
}  // namespace halvern
