// The blob map: slot forms checked bit for bit through saved images, the
// arena's placement, reclaim and compaction rules, a random workload
// against std::map, the image format read by an independent parser, and a
// table of damaged images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "blobmap.h"
#include "support/blob_images.h"

namespace halvern {
namespace {

using namespace test;

// The slot a saved image holds for a key.
uint64_t saved_slot(const HalvernBlobMap& m, uint64_t key) {
    // This goes through a saved image read by the test parser rather than m.slot, so the checks
    // cover the saved form. A missing key records a failure and yields 0, so the test can
    // continue.
    const ParsedImage p = parse_image(image_of(m));
    for (const auto& [k, slot] : p.entries) {
        if (k == key) return slot;
    }
    ADD_FAILURE() << "key " << key << " not in the image";
    return 0;
}

// ---------------------------------------------------------------------------
// Slot forms, bit for bit

struct SlotCase {
    const char* name;
    std::string payload;
    // Meta handed to put; the last check of the test expects it back only for arena slots, while
    // inline forms read back 0.
    uint32_t meta;
    uint64_t slot;  // 0x10-tagged: only the tag and meta are compared
};

TEST(BlobSlots, EveryFormIsBitExactInTheImage) {
    using namespace std::string_literals;
    // Inline forms keep a tag in the low byte. Tags 0 to 7 give the byte length with the bytes
    // above it, so "abc" puts 0x63, 0x62, 0x61 over tag 3, giving 0x63626103. Tag 0x20 holds seven
    // bytes of a payload ending in zero, and tags 0x28 to 0x2e hold 8 to 14 decimal digits, one
    // per nibble from the lowest. Other payloads go to the arena with tag 0x10 and meta in bits 40
    // to 63.
    const SlotCase cases[] = {
        {"empty", "", 0, 0},
        {"three bytes, meta ignored", "abc", 5, 0x63626103},
        {"seven bytes, meta above 24 bits ignored", "ABCDEFG", 0x1000000, 0x47464544434241'07},
        {"zero-ended", "1234567\0"s, 0, 0x37363534333231'20},
        {"zero-ended, any bytes", "\xff\x00\x80\x01\x02\x03\x04\x00"s, 0, 0x040302018000ff20},
        {"eight digits", "12345678", 0, 0x8765432128},
        {"fourteen digits", "01234567890123", 0, 0x32109876543210'2e},
        {"eight letters", "abcdefgh", 0, 0},
        {"nine with underscore", "abcdefgh_", 0, 0},
        {"fifteen digits", "012345678901234", 0, blobmap::TAG_ARENA},
        {"ten letters", "abcdefghij", 0, blobmap::TAG_ARENA},
        {"a dot among letters", "abc.defg", 0, blobmap::TAG_ARENA},
        {"packable with meta", "12345678", 1, blobmap::TAG_ARENA | (uint64_t{1} << 40)},
        {"largest meta", "xxxxxxxxxxxxxxxxxxxxx", 0xFFFFFF, blobmap::TAG_ARENA | (uint64_t{0xFFFFFF} << 40)},
    };
    // Alphabet slots: index i in bits 8 + 6i.
    auto alphabet = [](const std::string& s, uint64_t tag) {
        // Each character becomes its 6-bit index in ALPHABET at bit 8 + 6i above the tag; nine
        // characters end at bit 61.
        uint64_t v = tag;
        for (std::size_t i = 0; i < s.size(); ++i) {
            v |= static_cast<uint64_t>(std::strchr(blobmap::ALPHABET, s[i]) - blobmap::ALPHABET) << (8 + 6 * i);
        }
        return v;
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        HalvernBlobMap m(KIB4, MIB2);
        put(m, 9, c.payload, c.meta);
        const uint64_t slot = saved_slot(m, 9);
        uint64_t expected = c.slot;
        // The letter cases carry 0 in the table; their expected slot is computed here, with tag
        // 0x22 for eight characters and 0x23 for nine.
        if (c.payload == "abcdefgh") expected = alphabet(c.payload, 0x22);
        if (c.payload == "abcdefgh_") expected = alphabet(c.payload, 0x23);
        // Arena slots are compared only on the tag byte and meta bits 40 to 63. The mask
        // 0xFFFFFF00000000FF leaves out the handle in bits 8 to 39, which is checked next.
        if ((expected & 0xff) == blobmap::TAG_ARENA) {
            EXPECT_EQ(slot & 0xFFFFFF00000000FFull, expected);
            EXPECT_EQ((slot >> 8) & 0xFFFFFFFF, 0u) << "first record: arena offset 0";
            // Live bytes are the payload plus an 8-byte record header, for example 10 + 8 = 18 for
            // ten letters.
            EXPECT_EQ(m.arena().live_bytes(), c.payload.size() + 8);
        } else {
            EXPECT_EQ(slot, expected) << std::hex << slot;
            EXPECT_EQ(m.arena().chunk_count(), 0u) << "packed payloads never touch the arena";
        }
        const auto back = read(m, 9);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, c.payload);
        EXPECT_EQ(back->second, (expected & 0xff) == blobmap::TAG_ARENA ? c.meta : 0u);
    }
}

// A digit payload with meta needs an arena slot, so meta 2^24, one past the 24 meta bits, is
// refused as MetaOverflow. The existing 25-byte record stays, with live bytes 33.
TEST(BlobSlots, MetaOverflowAndTheArenaSlotStep) {
    HalvernBlobMap m(KIB4, MIB2);
    put(m, 1, "keep me, I am long enough");
    EXPECT_EQ(put_error(m, 1, "12345678", 0x1000000), ArenaErrorKind::MetaOverflow);
    EXPECT_EQ(read(m, 1)->first, "keep me, I am long enough");
    EXPECT_EQ(m.arena().live_bytes(), 25u + 8);

    // arena_slot takes a byte offset and meta, and the handle is offset / 16 in 32 bits, so 2^36
    // is out of range. Offset 32 with meta 7 gives handle 2, meta at bit 40 and tag 0x10. Offset
    // 2^36 - 16 gives the largest handle, 0xFFFFFFFF, and offset 8 is refused as CapRefused.
    EXPECT_FALSE(blobmap::arena_slot(uint64_t{1} << 36, 0).ok());
    EXPECT_EQ(blobmap::arena_slot(8, 0).error().kind, ArenaErrorKind::CapRefused);
    EXPECT_EQ(blobmap::arena_slot(32, 7).value(), (uint64_t{2} << 8) | (uint64_t{7} << 40) | 0x10);
    EXPECT_EQ(blobmap::arena_slot((uint64_t{1} << 36) - 16, 0).value(), 0xFFFFFFFF10ull);
}

TEST(BlobSlots, InvalidTagsDecodeAsAbsent) {
    // Valid tags are 0 to 7, 0x10, 0x20, 0x22, 0x23 and 0x28 to 0x2e. A valid tag must decode to
    // either no PayloadView or a present one, and every other tag must decode to a PayloadView
    // that is not present.
    for (uint64_t tag = 0; tag < 256; ++tag) {
        const bool valid = tag <= 7 || tag == 0x10 || tag == 0x20 || tag == 0x22 || tag == 0x23 ||
                           (tag >= 0x28 && tag <= 0x2e);
        const uint64_t slot = tag | 0x3100000000000000ull;
        const auto d = blobmap::decode_slot(slot);
        const auto* view = std::get_if<PayloadView>(&d);
        EXPECT_EQ(valid, view == nullptr || view->present()) << "tag " << tag;
    }
}

// ---------------------------------------------------------------------------
// Arena placement and accounting

TEST(BlobArena, PlacementOffsetsAndAccounting) {
    HalvernBlobMap m(KIB4, MIB2);
    const std::string a(100, 'a');
    put(m, 1, a);
    // The first arena record starts at offset 0, so its handle is 0.
    EXPECT_EQ(blobmap::slot_handle(*m.slot(1)), 0u);
    put(m, 2, std::string(20, 'b'));
    EXPECT_EQ(blobmap::slot_handle(*m.slot(2)) * 16, 112u) << "round_up(100 + 8, 16)";
    put(m, 1, a);  // the first record is now dead
    // Rewriting appends a new 108-byte record, and live bytes count it plus key 2's 20 + 8. The
    // dead record stays allocated in the single 4 KiB chunk.
    EXPECT_EQ(m.arena().live_bytes(), 108u + 28);
    EXPECT_EQ(m.arena().allocated_bytes(), KIB4);
    put(m, 1, "abc");  // arena payload replaced by an inline one
    // Replacing the payload with an inline one subtracts the 108-byte record, leaving key 2's 28.
    EXPECT_EQ(m.arena().live_bytes(), 28u);
    put(m, 3, "xyz");
    EXPECT_TRUE(m.remove(3));  // inline: nothing to subtract
    EXPECT_EQ(m.arena().live_bytes(), 28u);
    // A second remove of the same key reports false.
    EXPECT_FALSE(m.remove(3));
    EXPECT_TRUE(m.remove(2));
    EXPECT_EQ(m.arena().live_bytes(), 0u);
    // With every record dead the chunk stays allocated; removal alone does not free it.
    EXPECT_EQ(m.arena().allocated_bytes(), KIB4);
    EXPECT_GT(m.mem_used(), KIB4) << "node bytes plus the chunk";
}

// The cap equals one chunk, and reclaim is off so that refusals cannot trigger a compaction.
TEST(BlobArena, PayloadSizeLimitAndCap) {
    HalvernBlobMap m(KIB4, KIB4);
    m.set_reclaim_at_cap(false);
    // 4088 payload bytes plus the 8-byte header fill the chunk exactly.
    put(m, 1, std::string(KIB4 - 8, 'x'));
    EXPECT_EQ(m.arena().chunk(0).used(), KIB4);
    // One byte more makes a 4097-byte record, larger than any chunk: AllocationFailed, and no
    // second chunk is opened.
    EXPECT_EQ(put_error(m, 2, std::string(KIB4 - 7, 'y')), ArenaErrorKind::AllocationFailed);
    EXPECT_EQ(m.arena().chunk_count(), 1u);
    // A 100-byte record would need a second chunk past the cap: CapRefused, and key 2 is not
    // stored.
    EXPECT_EQ(put_error(m, 2, std::string(100, 'y')), ArenaErrorKind::CapRefused);
    EXPECT_FALSE(m.contains_key(2));
    EXPECT_EQ(m.arena().live_bytes(), KIB4);
}

TEST(BlobArena, LiveArenaRefusesWithoutCompactingOrMovingMarks) {
    // Two live records per chunk: never more than half dead.
    HalvernBlobMap m(KIB4, 4 * KIB4);
    // Each record is 2040 + 8 = 2048 bytes, two per chunk, so eight keys fill the four chunks the
    // cap allows.
    const std::string half(KIB4 / 2 - 8, 'h');
    for (uint64_t k = 0; k < 8; ++k) put(m, k, half);
    EXPECT_EQ(m.arena().allocated_bytes(), 4 * KIB4);
    EXPECT_EQ(put_error(m, 100, half), ArenaErrorKind::CapRefused);
    // Generation 1 and zero marks show that no compaction was tried for the refused put.
    EXPECT_EQ(m.arena().generation(), 1u);
    EXPECT_EQ(m.arena().mark_allocated(), 0u);
    EXPECT_EQ(m.arena().mark_live(), 0u);
}

TEST(BlobArena, ChurnAtTheCapCompactsAutomatically) {
    HalvernBlobMap m(KIB4, 4 * KIB4);
    std::map<uint64_t, std::string> model;
    bool compacted = false;
    // Five keys are rewritten with payloads growing by a byte each round, so each rewrite leaves a
    // dead record behind. This goes on until the cap is hit and reclaim compacts, which shows as
    // generation 2.
    for (int round = 0; round < 40 && !compacted; ++round) {
        for (uint64_t k = 0; k < 5; ++k) {
            const uint64_t before = m.arena().allocated_bytes();
            const std::string p(150 + round, static_cast<char>('a' + k));
            put(m, k, p);
            model[k] = p;
            if (m.arena().generation() == 2) {
                compacted = true;
                EXPECT_LT(m.arena().allocated_bytes(), before);
                break;
            }
        }
    }
    ASSERT_TRUE(compacted);
    // The model holds each key's latest payload, and all of them must survive the compaction.
    for (const auto& [k, p] : model) EXPECT_EQ(read(m, k)->first, p);
    EXPECT_GT(m.arena().mark_allocated(), 0u) << "marks set by the compaction";
    EXPECT_LE(m.arena().mark_allocated(), m.arena().allocated_bytes());
}

TEST(BlobArena, CapRefusalTurnsIntoArenaFullAfterCompactingThenChurnGuards) {
    HalvernBlobMap m(KIB4, KIB4);
    // The loop rewrites key 1 with 108-byte records (112 after rounding) until chunk 0 has no room
    // for another; all but the last are dead.
    const std::string small(100, 's');
    while (m.arena().chunk_count() == 0 || m.arena().chunk(0).has_room(100)) put(m, 1, small);
    // Four bytes fit an inline slot, so this key adds nothing to the arena.
    put(m, 2, "keep");
    const std::string big(KIB4 - 8, 'B');
    // More than half dead and everything changed since the (absent) last
    // compaction: the arena compacts, and the big record still finds no room.
    EXPECT_EQ(put_error(m, 3, big), ArenaErrorKind::ArenaFull);
    EXPECT_EQ(m.arena().generation(), 2u);
    EXPECT_EQ(m.arena().allocated_bytes(), KIB4);
    // Compaction left key 1's single 108-byte record, which the marks record along with the one
    // chunk, yet a 4096-byte record still cannot join it.
    EXPECT_EQ(m.arena().live_bytes(), 108u);
    EXPECT_EQ(m.arena().mark_allocated(), KIB4);
    EXPECT_EQ(m.arena().mark_live(), 108u);
    EXPECT_EQ(read(m, 1)->first, small);
    EXPECT_FALSE(m.contains_key(3));
    // Nothing changed since: the churn test refuses without compacting.
    EXPECT_EQ(put_error(m, 3, big), ArenaErrorKind::CapRefused);
    EXPECT_EQ(m.arena().generation(), 2u);
    // With reclaim off the same refusal never compacts either.
    m.set_reclaim_at_cap(false);
    EXPECT_EQ(put_error(m, 3, big), ArenaErrorKind::CapRefused);
}

TEST(BlobArena, CompactionPacksLiveRecordsInKeyOrder) {
    HalvernBlobMap m(KIB4, MIB2);
    // Inserting keys 50 down to 1 lays the arena out in reverse key order, with 100 + k bytes and
    // meta k for key k. Removing the odd keys then leaves 25 live records.
    for (uint64_t k = 50; k > 0; --k) put(m, k, std::string(100 + k, static_cast<char>('0' + k % 40)), uint32_t(k));
    for (uint64_t k = 1; k <= 50; k += 2) EXPECT_TRUE(m.remove(k));
    // An inline entry must keep its slot bit for bit through compaction.
    put(m, 1000, "inline");
    const uint64_t inline_slot = *m.slot(1000);
    const uint64_t live = m.arena().live_bytes();
    const blobmap::Result<blobmap::CompactionResult> r = m.compact();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().live_before, live);
    EXPECT_EQ(r.value().live_after, live);
    EXPECT_EQ(r.value().moved, 25u);
    EXPECT_EQ(r.value().chunks_before, 2u);
    EXPECT_EQ(r.value().allocated_after, m.arena().allocated_bytes());
    EXPECT_EQ(m.arena().generation(), 2u);
    EXPECT_EQ(*m.slot(1000), inline_slot);
    uint64_t previous_offset = 0;
    uint64_t expected_offset = 0;
    for (uint64_t k = 2; k <= 50; k += 2) {
        const uint64_t slot = *m.slot(k);
        const uint64_t offset = uint64_t{blobmap::slot_handle(slot)} * 16;
        if (k > 2) { EXPECT_GT(offset, previous_offset); }
        // Expected layout: records packed in ascending key order, each 8 + 100 + k bytes rounded
        // up to 16, and a record that would cross a 4 KiB boundary starts at the next chunk. Key 2
        // sits at 0 and takes 110 bytes, rounded to 112, so key 4 sits at 112.
        if (expected_offset / KIB4 != (expected_offset + 8 + 100 + k - 1) / KIB4) expected_offset = (expected_offset / KIB4 + 1) * KIB4;
        EXPECT_EQ(offset, expected_offset) << "key " << k;
        expected_offset = blobmap::round_up16(expected_offset + 8 + 100 + k);
        previous_offset = offset;
        // Meta k stays in the slot's meta bits after the move.
        EXPECT_EQ(blobmap::slot_hot_meta(slot), k);
        EXPECT_EQ(read(m, k)->first, std::string(100 + k, static_cast<char>('0' + k % 40)));
    }
}

TEST(BlobArena, CompactingNothingAndGenerationWrap) {
    HalvernBlobMap m(KIB4, MIB2);
    put(m, 1, std::string(40, 'x'));
    m.remove(1);
    // Compacting a map with no live record frees every chunk but still advances the generation to
    // 2.
    ASSERT_TRUE(m.compact().ok());
    EXPECT_EQ(m.arena().chunk_count(), 0u);
    EXPECT_EQ(m.arena().allocated_bytes(), 0u);
    EXPECT_EQ(m.arena().live_bytes(), 0u);
    EXPECT_EQ(m.arena().generation(), 2u);

    // An image whose chunk carries generation 2^32 - 1.
    put(m, 7, std::string(40, 'y'));
    std::vector<unsigned char> img = image_of(m);
    const ParsedImage p = parse_image(img);
    // The chunk header's generation at +16 and the record's own copy at +24 + 4 must agree, so
    // both are patched.
    set32(img, p.chunks[0].at + 16, 0xFFFFFFFF);
    set32(img, p.chunks[0].at + 24 + 4, 0xFFFFFFFF);  // the record's header copy
    auto loaded = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().arena().generation(), 0xFFFFFFFFu);
    ASSERT_TRUE(loaded.value().compact().ok());
    // The generation wraps past 2^32 - 1 to 1, skipping 0, which the loader refuses for a chunk.
    EXPECT_EQ(loaded.value().arena().generation(), 1u);
    EXPECT_EQ(read(loaded.value(), 7)->first, std::string(40, 'y'));
}

// clear keeps the arena's generation and the reclaim setting. The next record starts again at
// handle 0, in a chunk stamped with the current generation 2.
TEST(BlobArena, ClearStartsTheArenaAgainAtOffsetZero) {
    HalvernBlobMap m(KIB4, MIB2);
    for (uint64_t k = 0; k < 100; ++k) put(m, k, std::string(60, 'q'));
    ASSERT_TRUE(m.compact().ok());
    m.set_reclaim_at_cap(false);
    m.clear();
    EXPECT_EQ(m.len(), 0u);
    EXPECT_EQ(m.mem_used(), 0u);
    EXPECT_EQ(m.arena().generation(), 2u);
    EXPECT_FALSE(m.reclaim_at_cap());
    put(m, 5, std::string(60, 'r'));
    EXPECT_EQ(blobmap::slot_handle(*m.slot(5)), 0u);
    EXPECT_EQ(m.arena().chunk(0).generation(), 2u);
}

// ---------------------------------------------------------------------------
// Random workload against std::map

TEST(BlobDifferential, RandomOperationsAgainstStdMap) {
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        // A small cap, so refusals, reclaims and arena-full outcomes happen.
        HalvernBlobMap m(KIB4, 24 * KIB4);
        std::map<uint64_t, Stored> model;
        int refusals = 0;
        for (int step = 0; step < 6000; ++step) {
            // One key in three is any 64-bit value, and the rest fall in 0 to 399 so that removes,
            // reads and rewrites hit existing keys.
            const uint64_t key = rng() % 3 == 0 ? rng() : rng() % 400;
            // The operation mix is 60% insert, 25% remove, 12% read, 2% compact and 1% save and
            // reload.
            const unsigned op = rng() % 100;
            if (op < 60) {
                const std::string p = random_payload(rng);
                // One insert in four carries meta below 0x1200000, some of it above 24 bits, so
                // MetaOverflow occurs.
                const uint32_t meta = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 0x1200000) : 0;
                const blobmap::Status s = m.insert(key, as_bytes(p), meta);
                // A set Status means the insert was refused, and the model keeps its old value.
                if (s) {
                    ++refusals;
                    EXPECT_TRUE(s->kind == ArenaErrorKind::MetaOverflow || s->kind == ArenaErrorKind::CapRefused ||
                                s->kind == ArenaErrorKind::ArenaFull)
                        << s->text();
                } else {
                    model[key] = Stored{p, meta};
                }
            } else if (op < 85) {
                EXPECT_EQ(m.remove(key), model.erase(key) == 1);
            } else if (op < 97) {
                const auto got = read(m, key);
                const auto want = model.find(key);
                ASSERT_EQ(got.has_value(), want != model.end());
                if (got) { EXPECT_EQ(got->first, want->second.payload); }
            } else if (op < 99) {
                // Packing in key order may need a chunk more than the cap
                // allows; the refusal changes nothing.
                const uint64_t generation = m.arena().generation();
                const auto r = m.compact();
                if (r.ok()) {
                    // A successful compaction records the live total in mark_live.
                    EXPECT_EQ(m.arena().live_bytes(), m.arena().mark_live());
                } else {
                    EXPECT_EQ(r.error().kind, ArenaErrorKind::CapRefused) << r.error().text();
                    EXPECT_EQ(m.arena().generation(), generation);
                    check_against(m, model);
                }
            } else {
                // The reload replaces the map, so every later step runs on a loaded image with the
                // same cap.
                auto loaded = HalvernBlobMap::from_bytes_slice_with_max_capacity(image_of(m), 24 * KIB4);
                ASSERT_TRUE(loaded.ok()) << loaded.error().text();
                m = std::move(loaded.value());
            }
            if (step % 500 == 0) check_against(m, model);
        }
        check_against(m, model);
        // The small cap must have forced at least one refusal across the run.
        EXPECT_GT(refusals, 0);
    }
}

// ---------------------------------------------------------------------------
// Images

TEST(BlobImage, EmptyMapImage) {
    // An empty map saves only the 64-byte header, with chunks_offset and total_length both 64. It
    // loads with generation 1 and the saved chunk size.
    HalvernBlobMap m(8192, MIB2);
    const std::vector<unsigned char> img = image_of(m);
    ASSERT_EQ(img.size(), 64u);
    const ParsedImage p = parse_image(img);
    EXPECT_EQ(p.entry_count, 0u);
    EXPECT_EQ(p.chunks_offset, 64u);
    EXPECT_EQ(p.total_length, 64u);
    EXPECT_EQ(p.chunk_size, 8192u);
    EXPECT_EQ(p.chunk_count, 0u);
    auto loaded = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, uint64_t{1} << 30);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().len(), 0u);
    EXPECT_EQ(loaded.value().arena().chunk_size(), 8192u);
    EXPECT_EQ(loaded.value().arena().generation(), 1u);
}

TEST(BlobImage, ChunksAndRecordsAreSavedByteForByteAndReload) {
    HalvernBlobMap m(KIB4, MIB2);
    // Keys k * 977 get payloads of 30 + 7k bytes and meta k. Key 5 then gets an inline digit
    // payload, and key 977 is replaced, leaving a dead record for compaction to drop.
    for (uint64_t k = 0; k < 40; ++k) put(m, k * 977, std::string(30 + 7 * k, static_cast<char>('a' + k % 26)), uint32_t(k));
    put(m, 5, "12345678");
    put(m, 977, "replaced, so its first record is dead");
    ASSERT_TRUE(m.compact().ok());
    put(m, 2 * 977, std::string(200, 'z'), 3);  // dead record in generation 2
    const std::vector<unsigned char> img = image_of(m);
    const ParsedImage p = parse_image(img);
    ASSERT_EQ(p.entries.size(), m.len());
    for (const auto& [key, slot] : p.entries) EXPECT_EQ(slot, *m.slot(key));
    ASSERT_EQ(p.chunk_count, m.arena().chunk_count());
    for (uint64_t i = 0; i < p.chunk_count; ++i) {
        const blobmap::ArenaChunk& c = m.arena().chunk(i);
        EXPECT_EQ(p.chunks[i].used, c.used());
        EXPECT_EQ(p.chunks[i].generation, c.generation());
        // Each chunk record is a 24-byte header (capacity, used, generation) followed by the used
        // data bytes, saved unchanged.
        EXPECT_EQ(std::memcmp(img.data() + p.chunks[i].at + 24, c.used_bytes().data(), c.used()), 0);
        for (const ParsedRecord& r : p.chunks[i].records) EXPECT_EQ(r.generation, c.generation());
    }
    // Every arena slot's handle points at a parsed record of its length.
    for (const auto& [key, slot] : p.entries) {
        if (!blobmap::is_arena_slot(slot)) continue;
        const uint64_t offset = uint64_t{blobmap::slot_handle(slot)} * 16;
        // A handle times 16 is a global offset: its chunk is offset / chunk_size, and its record
        // offset within that chunk is offset % chunk_size.
        const ParsedChunk& c = p.chunks.at(offset / p.chunk_size);
        bool found = false;
        for (const ParsedRecord& r : c.records) found |= r.offset == offset % p.chunk_size && r.length == read(m, key)->first.size();
        EXPECT_TRUE(found) << "key " << key;
    }
    auto loaded = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, uint64_t{1} << 30);
    ASSERT_TRUE(loaded.ok());
    HalvernBlobMap& n = loaded.value();
    EXPECT_EQ(n.arena().allocated_bytes(), m.arena().allocated_bytes());
    EXPECT_EQ(n.arena().live_bytes(), m.arena().live_bytes());
    EXPECT_EQ(n.arena().generation(), m.arena().generation());
    // The loaded map takes its cap from the load call, with reclaim on and zeroed marks, and
    // saving it again must reproduce the image byte for byte.
    EXPECT_EQ(n.arena().max_capacity(), uint64_t{1} << 30);
    EXPECT_TRUE(n.reclaim_at_cap());
    EXPECT_EQ(n.arena().mark_allocated(), 0u);
    for (const auto& [key, slot] : p.entries) EXPECT_EQ(read(n, key), read(m, key));
    EXPECT_EQ(image_of(n), img);
    // New records go after the last chunk's used bytes.
    put(n, 999999, std::string(50, 'n'));
    const uint64_t last = n.arena().chunk_count() - 1;
    // The new record sits right after the used bytes of the last loaded chunk.
    EXPECT_EQ(uint64_t{blobmap::slot_handle(*n.slot(999999))} * 16, last * KIB4 + m.arena().chunk(last).used());
}

struct Damage {
    const char* name;
    std::function<void(std::vector<unsigned char>&, const ParsedImage&)> apply;
    std::optional<ArenaError> error;  // none: loads
};

TEST(BlobImage, DamagedImagesGetTheirErrors) {
    const ArenaError corrupted{ArenaErrorKind::CorruptedHeader};
    const uint64_t e0 = 64;  // first entry
    // The rows patch these header offsets: version at 8, a reserved word at 12, entry_count at 16,
    // entries_offset at 24, chunks_offset at 32, total_length at 40, chunk_size at 48 and
    // chunk_count at 56. Entries run from 64 as 16-byte key and slot pairs. Each chunk record has
    // capacity at +0, used at +8, generation at +16, a reserved word at +20 and data at +24. Each
    // arena record there opens with a 32-bit length and a 32-bit generation.
    const Damage table[] = {
        {"bad magic", [](auto& b, auto&) { b[6] = 'X'; }, corrupted},
        {"version 3", [](auto& b, auto&) { set32(b, 8, 3); }, ArenaError{ArenaErrorKind::UnsupportedVersion, 3, 2}},
        {"version 0", [](auto& b, auto&) { set32(b, 8, 0); }, ArenaError{ArenaErrorKind::UnsupportedVersion, 0, 2}},
        {"total_length past the end", [](auto& b, auto&) { set64(b, 40, b.size() + 1); }, corrupted},
        {"total_length below 64", [](auto& b, auto&) { set64(b, 40, 63); }, corrupted},
        {"chunk_size 4095", [](auto& b, auto&) { set64(b, 48, 4095); }, corrupted},
        {"chunk_size 2^30 + 16", [](auto& b, auto&) { set64(b, 48, (uint64_t{1} << 30) + 16); }, corrupted},
        {"chunk_size 4100", [](auto& b, auto&) { set64(b, 48, 4100); }, corrupted},
        {"chunk_count 65537", [](auto& b, auto&) { set64(b, 56, 65537); }, corrupted},
        {"chunks beyond 2^36", [](auto& b, auto&) { set64(b, 48, uint64_t{1} << 30), set64(b, 56, 65); }, corrupted},
        {"chunk_count above length / 24", [](auto& b, auto&) { set64(b, 56, b.size() / 24 + 1); }, corrupted},
        {"entry_count above length / 16", [](auto& b, auto&) { set64(b, 16, b.size() / 16 + 1); }, corrupted},
        {"entries_offset past the end", [](auto& b, auto&) { set64(b, 24, b.size() + 1); }, corrupted},
        {"chunks_offset past the end", [](auto& b, auto&) { set64(b, 32, b.size() + 1); }, corrupted},
        {"entry runs past the end", [](auto& b, auto&) { set64(b, 24, b.size() - 8); }, corrupted},
        {"entries run past the end", [](auto& b, auto&) { set64(b, 24, b.size() - 40); }, corrupted},
        {"chunk record header past the end", [](auto& b, auto& p) { set64(b, 32, b.size() - 8), (void)p; }, corrupted},
        {"chunk capacity differs", [](auto& b, auto& p) { set64(b, p.chunks[1].at, 8192); }, corrupted},
        {"chunk generation 0", [](auto& b, auto& p) { set32(b, p.chunks[0].at + 16, 0); }, corrupted},
        {"used above capacity", [](auto& b, auto& p) { set64(b, p.chunks[0].at + 8, 4112); }, corrupted},
        {"used not a multiple of 16", [](auto& b, auto& p) { set64(b, p.chunks[1].at + 8, 3009); }, corrupted},
        {"chunk data past the end", [](auto& b, auto& p) { set64(b, p.chunks[1].at + 8, 4096); }, corrupted},
        {"arena handle beyond the chunks", [=](auto& b, auto&) { set64(b, e0 + 8, (uint64_t{1000} << 8) | 0x10); }, corrupted},
        {"arena handle inside a record", [=](auto& b, auto&) { set64(b, e0 + 8, (uint64_t{3} << 8) | 0x10); }, corrupted},
        {"record generation mismatch", [](auto& b, auto& p) { set32(b, p.chunks[1].at + 24 + 4, 9); }, corrupted},
        {"record longer than used", [](auto& b, auto& p) { set32(b, p.chunks[1].at + 24, 5000); }, corrupted},
        {"a chunk record missing", [](auto& b, auto&) { set64(b, 56, 3); }, corrupted},
        {"trailing bytes", [](auto& b, auto&) { b.insert(b.end(), 100, 0xEE); }, std::nullopt},
        {"reserved words set", [](auto& b, auto& p) { set32(b, 12, 7), set32(b, p.chunks[0].at + 20, 7); }, std::nullopt},
        {"invalid slot tag", [=](auto& b, auto&) { set64(b, e0 + 16 * 2 + 8, 0x21); }, std::nullopt},
        {"key twice", [=](auto& b, auto&) { set64(b, e0 + 16, 10); }, std::nullopt},
        {"records past total_length", [](auto& b, auto&) { set64(b, 40, 64); }, corrupted},
        {"last chunk's data past total_length", [](auto& b, auto&) { set64(b, 40, b.size() - 16); }, corrupted},
        // 2 chunk records of 24 + 4096 bytes and 4 entries hold at most 8368.
        {"total_length as long as the counts hold", [](auto& b, auto&) { b.resize(8368), set64(b, 40, 8368); }, std::nullopt},
        {"total_length past what the counts hold", [](auto& b, auto&) { b.resize(8369), set64(b, 40, 8369); }, corrupted},
    };
    for (const Damage& d : table) {
        SCOPED_TRACE(d.name);
        std::vector<unsigned char> img = sample_image();
        const ParsedImage p = parse_image(img);
        d.apply(img, p);
        auto r = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2);
        // The error must match in full, including for versions the found value and the supported
        // version 2.
        if (d.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *d.error) << r.error().text();
        } else {
            ASSERT_TRUE(r.ok()) << r.error().text();
        }
    }
}

TEST(BlobImage, WhatLoadsFromUnusualButSoundImages) {
    std::vector<unsigned char> img = sample_image();
    // Key 20 given twice: the second entry's slot holds, counted once.
    const uint64_t slot_b = le64(img, 64 + 16 + 8);
    set64(img, 64 + 8, slot_b);
    set64(img, 64, 20);
    auto r = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().len(), 3u);
    EXPECT_EQ(r.value().arena().live_bytes(), 3008u);
    EXPECT_EQ(read(r.value(), 20)->first, std::string(3000, 'b'));

    // A slot with an invalid tag: present, but reads as absent.
    img = sample_image();
    // The third entry's slot gets tag 0x21, which no form uses.
    set64(img, 64 + 16 * 2 + 8, 0x21);
    r = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().contains_key(30));
    EXPECT_FALSE(r.value().get(30).present());
    int visited = 0;
    r.value().scan_filtered(
        0, 100, [](uint64_t, uint32_t) { return true; },
        [&](uint64_t key, blobmap::Bytes, uint32_t) { return ++visited, key != 30; });
    EXPECT_EQ(visited, 3);
}

TEST(BlobImage, CapOnLoad) {
    const std::vector<unsigned char> img = sample_image();
    // The sample's two 4 KiB chunks exceed a 4 KiB cap and fit within an 8 KiB one.
    auto r = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, KIB4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ArenaErrorKind::CapRefused);
    r = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, 2 * KIB4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().arena().max_capacity(), 2 * KIB4);
    // A cap below chunk_size is raised to it.
    HalvernBlobMap empty(8192, 8192);
    r = HalvernBlobMap::from_bytes_slice_with_max_capacity(image_of(empty), 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().arena().max_capacity(), 8192u);
}

// An image of 4 KiB chunks with the given used bytes and no entries; each
// chunk starts with one record of the rest of its used bytes.
std::vector<unsigned char> chunks_image(const std::vector<uint64_t>& used) {
    // Header: version 2, with entries and chunks both at offset 64 since there are no entries, and
    // a 4 KiB chunk size. Each chunk record is a 24-byte header followed by u data bytes holding
    // one record of length u - 8, with generation 1 in both places.
    std::vector<unsigned char> b(64, 0);
    std::memcpy(b.data(), "HALVERN", 8);
    set32(b, 8, 2);
    set64(b, 24, 64);
    set64(b, 32, 64);
    set64(b, 48, KIB4);
    set64(b, 56, used.size());
    for (const uint64_t u : used) {
        const std::size_t at = b.size();
        b.resize(at + 24 + u, 0);
        set64(b, at, KIB4);
        set64(b, at + 8, u);
        set32(b, at + 16, 1);
        set32(b, at + 24, static_cast<uint32_t>(u - 8));
        set32(b, at + 28, 1);
    }
    // total_length is written last, once the full size is known.
    set64(b, 40, b.size());
    return b;
}

TEST(BlobImage, NeighbourChunksThatCouldNotHaveBeenOpenedAreRefused) {
    // A chunk is opened only for a record that does not fit the one before,
    // so neighbours hold more than a chunk together; a file of sparse chunks
    // would otherwise claim chunk_size bytes per 40 bytes of file.
    const struct {
        std::vector<uint64_t> used;
        bool loads;
    } table[] = {
        {{16}, true},
        {{16, 16}, false},
        {{2048, 2048}, false},
        {{2048, 2064}, true},
        {{4096, 16, 4096, 16}, true},
        {{4096, 16, 4080}, false},
    };
    // The table follows one rule: each pair of neighbouring chunks must use more than 4096 bytes
    // together. So 2048 + 2048 is refused, 2048 + 2064 loads, and 16 + 4080 after a full chunk is
    // refused.
    for (const auto& c : table) {
        SCOPED_TRACE(testing::PrintToString(c.used));
        auto r = HalvernBlobMap::from_bytes_slice_with_max_capacity(chunks_image(c.used), MIB2);
        if (c.loads) {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r.value().arena().chunk_count(), c.used.size());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ArenaErrorKind::CorruptedHeader);
        }
    }
    // Sixty-four sparse chunks in 2.6 KB, refused before the second block.
    std::vector<unsigned char> many = chunks_image(std::vector<uint64_t>(64, 16));
    // The header and every chunk claim 1 MiB chunks. Each chunk record is 24 + 16 = 40 bytes from
    // offset 64, so 64 chunks fit in 64 + 64 * 40 = 2624 bytes.
    set64(many, 48, uint64_t{1} << 20);
    for (uint64_t i = 0, at = 64; i < 64; ++i, at += 40) set64(many, at, uint64_t{1} << 20);
    // A 2^36 cap keeps the cap from being the reason for the refusal.
    auto r = HalvernBlobMap::from_bytes_slice_with_max_capacity(many, uint64_t{1} << 36);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ArenaErrorKind::CorruptedHeader);
}

TEST(BlobImage, EveryTruncationIsRefused) {
    // Every proper prefix of the sample must be refused as corrupted. From 64 bytes on,
    // total_length is rewritten to the prefix length, so only the counts and offsets disagree with
    // the size.
    const std::vector<unsigned char> full = sample_image();
    for (std::size_t n = 0; n < full.size(); ++n) {
        std::vector<unsigned char> img(full.begin(), full.begin() + n);
        auto r = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().kind, ArenaErrorKind::CorruptedHeader) << n;
        if (n >= 64) {
            // Even when the header claims only what is there.
            set64(img, 40, n);
            r = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2);
            ASSERT_FALSE(r.ok()) << n;
            EXPECT_EQ(r.error().kind, ArenaErrorKind::CorruptedHeader) << n;
        }
    }
}

TEST(BlobImage, AnImageWhoseHeaderIsZerosIsRefusedByEveryLoad) {
    // An in-place save writes zeros over the header first and the header
    // last, so a file it leaves part-way holds a zeroed header before the
    // bytes of an image: every load over memory refuses it, whatever cap.
    HalvernBlobMap wide(8192, MIB2);
    for (uint64_t k = 0; k < 300; ++k) {
        put(wide, k * 31, std::string(40 + k % 90, static_cast<char>('a' + k % 26)), uint32_t(k));
    }
    const struct {
        const char* name;
        std::vector<unsigned char> image;
    } table[] = {
        {"an empty map's image, the header alone", image_of(HalvernBlobMap(KIB4, MIB2))},
        {"two chunks and four entries", sample_image()},
        {"8 KiB chunks and 300 entries", image_of(wide)},
    };
    const ArenaError corrupted{ArenaErrorKind::CorruptedHeader};
    for (const auto& c : table) {
        std::vector<unsigned char> img = c.image;
        // Each image loads intact first, so the refusal below comes from the zeroed header alone.
        ASSERT_TRUE(HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2).ok());
        std::fill(img.begin(), img.begin() + blobmap::IMAGE_HEADER_BYTES, 0);
        // Three caps are tried on three load paths: the slice load, a MemorySource load and a read
        // plan built from either 64 bytes or the whole image.
        for (const uint64_t cap : {KIB4, MIB2, uint64_t{1} << 36}) {
            SCOPED_TRACE(testing::Message() << c.name << ", cap " << cap);
            const auto sliced = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, cap);
            ASSERT_FALSE(sliced.ok());
            EXPECT_EQ(sliced.error(), corrupted);
            blobmap::MemorySource source(img);
            const auto sourced = HalvernBlobMap::from_source_with_max_capacity(source, cap);
            ASSERT_FALSE(sourced.ok());
            EXPECT_EQ(sourced.error(), corrupted);
            // A stream's load plans its reads from the header alone.
            for (const std::size_t given : {std::size_t{64}, img.size()}) {
                const auto planned = blobmap::plan_image_read(blobmap::Bytes(img.data(), given), cap);
                ASSERT_FALSE(planned.ok()) << given << " bytes";
                EXPECT_EQ(planned.error(), corrupted) << given << " bytes";
            }
        }
    }
}

TEST(BlobImage, RandomDamageNeverBreaksTheLoaderOrALoadedMap) {
    const std::vector<unsigned char> base = sample_image();
    std::mt19937_64 rng(7);
    int loaded = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<unsigned char> img = base;
        // One to four bytes are each XORed with a nonzero value, so every chosen byte changes.
        for (int f = 0, flips = 1 + int(rng() % 4); f < flips; ++f) img[rng() % img.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
        auto r = HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2);
        // Refused images are skipped. Any image that loads must compact with live bytes and reads
        // unchanged, take a new record, and save to an image that loads again.
        if (!r.ok()) continue;
        ++loaded;
        HalvernBlobMap& m = r.value();
        const uint64_t live = m.arena().live_bytes();
        std::vector<std::pair<uint64_t, std::optional<std::pair<std::string, uint32_t>>>> before;
        // The whole key range is scanned to snapshot each key's read before compaction.
        m.scan_filtered(0, ~uint64_t{0}, [](uint64_t, uint32_t) { return true; },
                        [&](uint64_t k, blobmap::Bytes, uint32_t) { return before.emplace_back(k, read(m, k)), true; });
        ASSERT_TRUE(m.compact().ok());
        EXPECT_EQ(m.arena().live_bytes(), live);
        for (const auto& [k, v] : before) EXPECT_EQ(read(m, k), v);
        put(m, 12345, std::string(500, 'w'));
        auto again = HalvernBlobMap::from_bytes_slice_with_max_capacity(image_of(m), MIB2);
        ASSERT_TRUE(again.ok());
    }
    // At least one damaged image must load, or the checks after loading never run.
    EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace halvern
