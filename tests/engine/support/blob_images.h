// Helpers the blob map tests share: building and reading maps, their
// images as bytes, an independent reader of the image format, and the
// random workload's payloads and model.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "blobmap.h"

namespace halvern::test {

using blobmap::ArenaError;
using blobmap::ArenaErrorKind;
using blobmap::HalvernBlobMap;
using blobmap::PayloadView;
using std::uint32_t;
using std::uint64_t;

// Sizes of 4 KiB and 2 MiB, which sample_image passes to the map's constructor.
inline constexpr uint64_t KIB4 = 4096;
inline constexpr uint64_t MIB2 = 2097152;

// Takes the length from size() rather than a terminator, so payloads with embedded zero bytes pass
// through whole.
inline blobmap::Bytes as_bytes(const std::string& s) {
    return blobmap::Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Copies the view's bytes into a string, keeping any zero bytes, so payloads can be compared with
// ==.
inline std::string text_of(const PayloadView& v) {
    const blobmap::Bytes b = v.bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The stored payload and hot_meta of a key, or none.
inline std::optional<std::pair<std::string, uint32_t>> read(const HalvernBlobMap& m, uint64_t key) {
    const PayloadView v = m.get(key);
    // An absent key gives nullopt rather than an empty payload, so an empty stored payload stays
    // distinguishable.
    if (!v.present()) return std::nullopt;
    return std::make_pair(text_of(v), v.hot_meta());
}

inline void put(HalvernBlobMap& m, uint64_t key, const std::string& payload, uint32_t meta = 0) {
    const blobmap::Status s = m.insert(key, as_bytes(payload), meta);
    // A set Status means the insert failed; this fatal assertion only returns from this helper, so
    // the calling test keeps running unless it checks for fatal failures.
    ASSERT_FALSE(s.has_value()) << s->text();
}

inline ArenaErrorKind put_error(HalvernBlobMap& m, uint64_t key, const std::string& payload, uint32_t meta = 0) {
    const blobmap::Status s = m.insert(key, as_bytes(payload), meta);
    // A successful insert maps to 255, so a test can compare the result against the error kind it
    // expects.
    return s ? s->kind : static_cast<ArenaErrorKind>(255);
}

inline std::vector<unsigned char> image_of(const HalvernBlobMap& m) {
    blobmap::VectorSink sink;
    // The writer reports how many bytes it wrote, and the next check requires that count to match
    // what the sink actually holds.
    const std::optional<uint64_t> n = m.save_to_writer(sink);
    EXPECT_TRUE(n.has_value());
    EXPECT_EQ(*n, sink.bytes().size());
    return std::move(sink.bytes());
}

// ---------------------------------------------------------------------------
// An independent reader of the image format, field by field.

inline uint64_t le64(const std::vector<unsigned char>& b, uint64_t at) {
    uint64_t v = 0;
    // Builds the value from the highest byte down, so the byte at `at` ends up in the low bits;
    // bytes 01 02 then six zeros give 0x0201. at() throws on a short buffer instead of reading
    // past it.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}
inline uint32_t le32(const std::vector<unsigned char>& b, uint64_t at) {
    // The top byte is widened to uint32_t before shifting by 24, because shifting a promoted int
    // byte of 0x80 or more that far would overflow a signed int.
    return static_cast<uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t{b.at(at + 3)} << 24);
}
inline void set64(std::vector<unsigned char>& b, uint64_t at, uint64_t v) {
    // Writes little-endian, the inverse of le64, so tests can damage one field of an image in
    // place.
    for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}
inline void set32(std::vector<unsigned char>& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

struct ParsedRecord {
    uint64_t offset;  // in-chunk offset of the header
    uint32_t length;
    uint32_t generation;
};
struct ParsedChunk {
    uint64_t at;  // file position of the chunk record
    uint64_t capacity, used;
    uint32_t generation, reserved;
    std::vector<ParsedRecord> records;
};
struct ParsedImage {
    uint32_t version, reserved;
    uint64_t entry_count, entries_offset, chunks_offset, total_length, chunk_size, chunk_count;
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    std::vector<ParsedChunk> chunks;
};

// Parses a well-formed image and checks the layout rules as it goes.
inline ParsedImage parse_image(const std::vector<unsigned char>& b) {
    ParsedImage p{};
    EXPECT_GE(b.size(), 64u);
    // The image starts with an 8-byte magic, and the explicit zero is its eighth byte. Version,
    // reserved word and six 64-bit fields then fill the 64-byte header.
    EXPECT_EQ(std::memcmp(b.data(), "HALVERN\0", 8), 0);
    p.version = le32(b, 8);
    p.reserved = le32(b, 12);
    p.entry_count = le64(b, 16);
    p.entries_offset = le64(b, 24);
    p.chunks_offset = le64(b, 32);
    p.total_length = le64(b, 40);
    p.chunk_size = le64(b, 48);
    p.chunk_count = le64(b, 56);
    EXPECT_EQ(p.version, 2u);
    EXPECT_EQ(p.reserved, 0u);
    EXPECT_EQ(p.entries_offset, 64u);
    // Each entry is a 16-byte key/value pair, so with four entries the chunks start at 64 + 64 =
    // 128.
    EXPECT_EQ(p.chunks_offset, 64 + 16 * p.entry_count);
    EXPECT_EQ(p.total_length, b.size());
    for (uint64_t i = 0; i < p.entry_count; ++i) {
        const uint64_t at = p.entries_offset + 16 * i;
        p.entries.emplace_back(le64(b, at), le64(b, at + 8));
        // Strictly increasing keys rule out both disorder and duplicates.
        if (i > 0) { EXPECT_LT(p.entries[i - 1].first, p.entries[i].first) << "ascending keys, each once"; }
    }
    uint64_t at = p.chunks_offset;
    for (uint64_t i = 0; i < p.chunk_count; ++i) {
        ParsedChunk c{};
        c.at = at;
        c.capacity = le64(b, at);
        c.used = le64(b, at + 8);
        c.generation = le32(b, at + 16);
        c.reserved = le32(b, at + 20);
        EXPECT_EQ(c.capacity, p.chunk_size);
        EXPECT_EQ(c.used % 16, 0u);
        EXPECT_NE(c.generation, 0u);
        EXPECT_EQ(c.reserved, 0u);
        // The records, back to back on 16-byte boundaries.
        uint64_t r = 0;
        while (r < c.used) {
            // Each record starts with an 8-byte header, a 32-bit length and then a 32-bit
            // generation, after the chunk's own 24-byte header.
            ParsedRecord rec{r, le32(b, at + 24 + r), le32(b, at + 28 + r)};
            c.records.push_back(rec);
            // Advances by header plus payload, rounded up to 16; a 3000-byte payload takes (8 +
            // 3000 + 15) / 16 * 16 = 3008 bytes and a 5-byte one takes 16.
            r += (8 + rec.length + 15) / 16 * 16;
        }
        // Landing past used means the last record's length ran beyond the chunk's used bytes.
        EXPECT_EQ(r, c.used);
        at += 24 + (c.used + 15) / 16 * 16;
        p.chunks.push_back(c);
    }
    // Requires the last chunk to end exactly at the image's end, with no trailing bytes.
    EXPECT_EQ(at, b.size());
    return p;
}

struct Stored {
    std::string payload;
    uint32_t meta;
};

// Payloads of every form: inline, digits, alphabet, zero-ended, long.
inline std::string random_payload(std::mt19937_64& rng) {
    const unsigned kind = rng() % 6;
    // Kind 0 gives 0 to 7 bytes, kind 1 gives 8 to 15 digits, kind 5 gives 100 to 999 random
    // bytes, and the rest give 8 to 67.
    const std::size_t n = kind == 0 ? rng() % 8 : kind == 1 ? 8 + rng() % 8 : kind == 5 ? 100 + rng() % 900 : 8 + rng() % 60;
    std::string s(n, '\0');
    for (char& c : s) {
        c = kind == 1 ? static_cast<char>('0' + rng() % 10)
            : kind == 2 ? blobmap::ALPHABET[rng() % 64]
                        : static_cast<char>(rng());
    }
    // Kind 3 is always at least 8 long, so it is cut to exactly 8 bytes ending in a zero.
    if (kind == 3 && n >= 8) s.resize(8), s[7] = 0;
    return s;
}

inline uint64_t expected_live(const std::map<uint64_t, Stored>& model) {
    uint64_t live = 0;
    for (const auto& [k, v] : model) {
        if (blobmap::encode_slot(as_bytes(v.payload), v.meta).kind == blobmap::Encoding::Kind::ArenaNeeded) {
            // Only payloads that encode_slot sends to the arena count. Each counts its length plus
            // the 8-byte record header, unpadded, so 3000 bytes count as 3008.
            live += v.payload.size() + 8;
        }
    }
    return live;
}

inline void check_against(const HalvernBlobMap& m, const std::map<uint64_t, Stored>& model) {
    ASSERT_EQ(m.len(), model.size());
    EXPECT_EQ(m.arena().live_bytes(), expected_live(model));
    EXPECT_LE(m.arena().allocated_bytes(), m.arena().max_capacity());
    auto it = model.begin();
    bool in_step = true;
    m.scan_filtered(
        0, ~uint64_t{0}, [](uint64_t, uint32_t) { return true; },
        [&](uint64_t key, blobmap::Bytes payload, uint32_t meta) {
            if (it == model.end() || it->first != key ||
                std::string(reinterpret_cast<const char*>(payload.data()), payload.size()) != it->second.payload ||
                meta != (blobmap::is_arena_slot(*m.slot(key)) ? it->second.meta : 0)) {
                in_step = false;
                // Returning false stops the scan at the first mismatch.
                return false;
            }
            ++it;
            return true;
        });
    // Reaching the model's end also catches keys the scan never produced.
    EXPECT_TRUE(in_step && it == model.end());
}

// A valid image with two chunks and four entries to damage.
inline std::vector<unsigned char> sample_image() {
    HalvernBlobMap m(KIB4, MIB2);
    // Two 3000-byte payloads give two 3008-byte records, which together exceed 4096 bytes and so
    // cannot share one chunk of that size.
    put(m, 10, std::string(3000, 'a'), 1);
    put(m, 20, std::string(3000, 'b'), 2);
    put(m, 30, "inline");
    put(m, 40, "12345678");
    return image_of(m);
}

}  // namespace halvern::test
