// The byte-key map: its keyed hash against the published SipHash vectors
// and an independent implementation, bucket order and byte accounting
// under forced hash collisions, keys of the lengths around the block's word
// boundaries in one bucket block, the byte figures of known contents, the
// refusal of key lengths no block can hold, the integer index across its
// root-leaf / tree switch, and random workloads against a plain model with
// the validator and a full check of the map after every batch of
// operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bytesmap.h"
#include "map.h"
#include "node.h"

namespace halvern {
namespace {

using bytesmap::BasicHalvernBytesMap;
using bytesmap::HalvernBytesMap;
using bytesmap::SipKeyHash;
using std::uint64_t;

// ---------------------------------------------------------------------------
// SipHash

// The 64 published SipHash-2-4 vectors: key 00 01 .. 0f, message i the
// bytes 00 01 .. (i - 1), output read little-endian.
constexpr uint64_t SIPHASH24_VECTORS[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
    0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
    0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
    0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
    0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
    0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
    0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
    0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
    0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
    0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

TEST(SipHash, PublishedVectorsAtTwoFourRounds) {
    const uint64_t k0 = 0x0706050403020100ULL;
    const uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    unsigned char message[64];
    for (unsigned i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
    for (unsigned i = 0; i < 64; ++i) {
        EXPECT_EQ((bytesmap::siphash<2, 4>(k0, k1, message, i)), SIPHASH24_VECTORS[i]) << "message length " << i;
    }
}

// SipHash-1-3 written out from the paper, byte by byte: the message padded
// with zeros to 7 mod 8 bytes and closed by its length mod 256.
uint64_t reference_key_hash(uint64_t k0, uint64_t k1, const std::string& key) {
    std::vector<unsigned char> m;
    const uint64_t n = key.size();
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<unsigned char>(n >> (8 * i)));
    m.insert(m.end(), key.begin(), key.end());
    const auto total = static_cast<unsigned char>(m.size());
    while (m.size() % 8 != 7) m.push_back(0);
    m.push_back(total);
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                     k1 ^ 0x7465646279746573ULL};
    auto sipround = [&] {
        v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
        v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
        v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
        v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
    };
    for (std::size_t at = 0; at < m.size(); at += 8) {
        uint64_t w = 0;
        for (int i = 7; i >= 0; --i) w = (w << 8) | m[at + i];
        v[3] ^= w;
        sipround();
        v[0] ^= w;
    }
    v[2] ^= 0xff;
    for (int i = 0; i < 3; ++i) sipround();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(SipHash, KeyHashMatchesStraightforwardOneThree) {
    std::mt19937_64 rng(7);
    for (unsigned len = 0; len <= 80; ++len) {
        for (int round = 0; round < 4; ++round) {
            const uint64_t k0 = rng(), k1 = rng();
            std::string key(len, '\0');
            for (char& c : key) c = static_cast<char>(rng());
            EXPECT_EQ(bytesmap::key_hash(k0, k1, key), reference_key_hash(k0, k1, key)) << "length " << len;
        }
    }
    // A key and the same key with a trailing NUL hash apart.
    EXPECT_NE(bytesmap::key_hash(1, 2, std::string_view("ab")), bytesmap::key_hash(1, 2, std::string_view("ab\0", 3)));
}

TEST(SipHash, ThreadKeysAdvancePerMapAndDifferPerThread) {
    const SipKeyHash a = SipKeyHash::for_new_map();
    const SipKeyHash b = SipKeyHash::for_new_map();
    EXPECT_EQ(b.k0, a.k0 + 1);
    EXPECT_EQ(b.k1, a.k1);
    SipKeyHash other{};
    std::thread([&] { other = SipKeyHash::for_new_map(); }).join();
    EXPECT_FALSE(other.k0 == a.k0 && other.k1 == a.k1);
}

// ---------------------------------------------------------------------------
// A full check of a map from outside: every entry listed once, buckets in
// ascending hash order, each bucket's entries in the order given by the
// model, and both counters and mem_used agreeing with the listing.

// Per hash, the keys of its bucket in insertion order, with their values.
struct OrderModel {
    std::map<uint64_t, std::vector<std::pair<std::string, uint64_t>>> buckets;
    uint64_t len = 0;

    std::optional<uint64_t> insert(uint64_t h, const std::string& key, uint64_t value) {
        auto& b = buckets[h];
        for (auto& [k, v] : b) {
            if (k == key) return std::exchange(v, value);
        }
        b.emplace_back(key, value);
        ++len;
        return std::nullopt;
    }
    std::optional<uint64_t> remove(uint64_t h, const std::string& key) {
        auto it = buckets.find(h);
        if (it == buckets.end()) return std::nullopt;
        auto& b = it->second;
        for (auto e = b.begin(); e != b.end(); ++e) {
            if (e->first == key) {
                const uint64_t v = e->second;
                b.erase(e);
                if (b.empty()) buckets.erase(it);
                --len;
                return v;
            }
        }
        return std::nullopt;
    }
    std::optional<uint64_t> get(uint64_t h, const std::string& key) const {
        auto it = buckets.find(h);
        if (it == buckets.end()) return std::nullopt;
        for (const auto& [k, v] : it->second) {
            if (k == key) return v;
        }
        return std::nullopt;
    }
    uint64_t bucket_bytes() const {
        uint64_t total = 0;
        for (const auto& [h, b] : buckets) {
            total += 24;
            for (const auto& e : b) total += 24 + e.first.size();
        }
        return total;
    }
};

template <class Map>
void expect_matches(Map& m, const OrderModel& model) {
    EXPECT_EQ(m.validate(), std::nullopt);
    std::vector<std::pair<std::string, uint64_t>> listed;
    m.for_each([&](std::string_view k, uint64_t v) { listed.emplace_back(std::string(k), v); });
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (const auto& [h, b] : model.buckets) expected.insert(expected.end(), b.begin(), b.end());
    ASSERT_EQ(listed, expected);
    EXPECT_EQ(m.len(), model.len);
    EXPECT_EQ(m.bucket_bytes(), model.bucket_bytes());
}

// ---------------------------------------------------------------------------
// Forced collisions

// Keys collide by their first byte; the empty key takes hash 0.
struct FirstByteHash {
    uint64_t operator()(std::string_view key) const noexcept {
        return key.empty() ? 0 : static_cast<unsigned char>(key[0]);
    }
};

TEST(BytesMapBuckets, OrderAndCountersUnderCollisions) {
    BasicHalvernBytesMap<FirstByteHash> m{FirstByteHash{}};
    OrderModel model;
    const FirstByteHash h;
    struct Step {
        bool insert;
        std::string key;
        uint64_t value;
        std::optional<uint64_t> result;
        int64_t bytes_delta;  // change of bucket_bytes
    };
    const std::string nul1("\0", 1), nul2("\0\0", 2), nul_x("\0x", 2);
    const std::vector<Step> steps = {
        {true, "a1", 1, std::nullopt, 2 + 48},       // new hash
        {true, "a22", 2, std::nullopt, 3 + 24},      // same hash: one entry more
        {true, "a3", 3, std::nullopt, 2 + 24},
        {true, "a22", 20, 2, 0},                     // replaced in place
        {false, "a22", 0, 20, -(3 + 24)},            // one of several
        {false, "a22", 0, std::nullopt, 0},          // absent
        {false, "a4", 0, std::nullopt, 0},           // absent in a present bucket
        {true, "a22", 5, std::nullopt, 3 + 24},      // back at the bucket's end
        {true, "", 7, std::nullopt, 0 + 48},         // the empty key: no key bytes
        {true, nul1, 8, std::nullopt, 1 + 24},       // shares hash 0 with the empty key
        {true, nul2, 9, std::nullopt, 2 + 24},
        {true, nul_x, 10, std::nullopt, 2 + 24},
        {true, "", 11, 7, 0},
        {false, nul1, 0, 8, -(1 + 24)},
        {false, "", 0, 11, -24},
        {false, "b", 0, std::nullopt, 0},            // absent hash
        {true, "b", 12, std::nullopt, 1 + 48},
        {false, "b", 0, 12, -(1 + 48)},              // the bucket's only entry
    };
    for (const Step& s : steps) {
        SCOPED_TRACE((s.insert ? "insert " : "remove ") + s.key);
        const uint64_t before = m.bucket_bytes();
        const std::optional<uint64_t> r = s.insert ? m.insert(s.key, s.value) : m.remove(s.key);
        const std::optional<uint64_t> expected = s.insert ? model.insert(h(s.key), s.key, s.value)
                                                          : model.remove(h(s.key), s.key);
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(r, expected);
        EXPECT_EQ(static_cast<int64_t>(m.bucket_bytes() - before), s.bytes_delta);
        expect_matches(m, model);
    }
    // The bucket of 'a' lists a1, a3, a22: the re-inserted key went last.
    std::vector<std::string> a_bucket;
    m.for_each([&](std::string_view k, uint64_t) {
        if (!k.empty() && k[0] == 'a') a_bucket.emplace_back(k);
    });
    EXPECT_EQ(a_bucket, (std::vector<std::string>{"a1", "a3", "a22"}));
    EXPECT_EQ(m.get(nul2), 9u);
    EXPECT_EQ(m.get(""), std::nullopt);
    EXPECT_EQ(m.get(std::string_view("\0\0\0", 3)), std::nullopt);
}

// Every key in one bucket.
struct OneHash {
    uint64_t operator()(std::string_view) const noexcept { return 42; }
};

// A key of `length` bytes whose bytes depend on their place and the seed,
// so that a key read from a wrong offset shows.
std::string patterned_key(uint64_t length, unsigned seed) {
    std::string key(length, '\0');
    for (uint64_t i = 0; i < length; ++i) key[i] = static_cast<char>((i * 131 + seed * 7) % 251);
    return key;
}

constexpr uint64_t KEY_LENGTHS[] = {0, 1, 7, 8, 9, 64, 65536};

TEST(BytesMapBuckets, KeysOfEveryLengthInOneBlock) {
    BasicHalvernBytesMap<OneHash> m{OneHash{}};
    OrderModel model;
    std::vector<std::string> keys;
    for (const uint64_t length : KEY_LENGTHS) {
        keys.push_back(patterned_key(length, 1));
        if (length > 0) {  // the same length, the last byte apart
            keys.push_back(keys.back());
            keys.back().back() = static_cast<char>(keys.back().back() ^ 1);
        }
    }
    uint64_t value = 1;
    for (const std::string& k : keys) {
        SCOPED_TRACE("insert of length " + std::to_string(k.size()));
        ASSERT_EQ(m.insert(k, value), model.insert(42, k, value));
        ++value;
        expect_matches(m, model);
        for (const std::string& other : keys) ASSERT_EQ(m.get(other), model.get(42, other));
    }
    for (const std::string& k : keys) ASSERT_EQ(m.insert(k, value), model.insert(42, k, value));  // in place
    expect_matches(m, model);
    // A stored key with a byte more at its end or one less at its front,
    // or with its first byte changed, is absent.
    for (const uint64_t length : KEY_LENGTHS) {
        const std::string k = patterned_key(length, 1);
        EXPECT_EQ(m.get(k + '\0'), std::nullopt);
        if (length > 1) {
            EXPECT_EQ(m.get(k.substr(1)), std::nullopt);
        }
        if (length > 0) {
            std::string changed = k;
            changed[0] = static_cast<char>(changed[0] ^ 0x40);
            EXPECT_EQ(m.get(changed), std::nullopt);
        }
    }
    // Removed from the middle, the front and the back, the keys behind the
    // removed one move up in the block.
    const std::vector<std::size_t> order = {5, 0, keys.size() - 1, 3, 7, 1, 2, 4, 6, 8, 9, 10, 11};
    ASSERT_EQ(order.size(), keys.size());
    for (const std::size_t i : order) {
        SCOPED_TRACE("remove of length " + std::to_string(keys[i].size()));
        ASSERT_EQ(m.remove(keys[i]), model.remove(42, keys[i]));
        expect_matches(m, model);
        for (const std::string& other : keys) ASSERT_EQ(m.get(other), model.get(42, other));
    }
    EXPECT_EQ(m.mem_used(), 0u);
}

// bucket_bytes and mem_used of known contents, as the three-block bucket
// layout counted them: the figures users see do not follow the block sizes.
TEST(BytesMapBuckets, ByteFiguresOfKnownContents) {
    struct Figures {
        uint64_t len, bucket_bytes, mem_used;
    };
    auto figures = [](const auto& m) { return Figures{m.len(), m.bucket_bytes(), m.mem_used()}; };
    auto expect = [](const Figures& got, const Figures& want) {
        EXPECT_EQ(got.len, want.len);
        EXPECT_EQ(got.bucket_bytes, want.bucket_bytes);
        EXPECT_EQ(got.mem_used, want.mem_used);
    };

    HalvernBytesMap m{SipKeyHash{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
    for (const uint64_t length : KEY_LENGTHS) m.insert(patterned_key(length, 1), length);
    expect(figures(m), {7, 65961, 66089});
    for (int i = 0; i < 1000; ++i) m.insert("key-" + std::to_string(i), i);
    expect(figures(m), {1007, 120851, 145171});
    for (int i = 0; i < 1000; i += 2) m.remove("key-" + std::to_string(i));
    expect(figures(m), {507, 93406, 106574});
    m.remove(patterned_key(65536, 1));
    expect(figures(m), {506, 27822, 40926});
    EXPECT_EQ(m.validate(), std::nullopt);

    BasicHalvernBytesMap<FirstByteHash> c{FirstByteHash{}};
    for (const uint64_t length : KEY_LENGTHS) c.insert(patterned_key(length, 1), length);
    for (const uint64_t length : KEY_LENGTHS) c.insert(patterned_key(length, 2), length);
    expect(figures(c), {13, 131634, 131698});
    c.remove(patterned_key(9, 2));
    c.remove(patterned_key(0, 1));
    expect(figures(c), {11, 131553, 131585});
    EXPECT_EQ(c.validate(), std::nullopt);
}

// A key length no block can hold (a view that lies about its size) stops
// the process as out of memory before a byte is copied, also when only
// its sum with the keys already in the bucket passes the limit.
TEST(BytesMapBucketsDeathTest, KeyLengthsNoBlockCanHoldStopTheProcess) {
    const char byte = 'a';
    const uint64_t huge[] = {SIZE_MAX, SIZE_MAX - 8, PTRDIFF_MAX, uint64_t{PTRDIFF_MAX} - 20};
    for (const uint64_t length : huge) {
        EXPECT_DEATH(
            {
                BasicHalvernBytesMap<OneHash> m{OneHash{}};
                m.insert(std::string_view(&byte, length), 1);
            },
            "byte-key map: out of memory");
        EXPECT_DEATH(
            {
                BasicHalvernBytesMap<OneHash> m{OneHash{}};
                m.insert(std::string(100, 'b'), 1);
                m.insert(std::string_view(&byte, length), 1);
            },
            "byte-key map: out of memory");
    }
}

// ---------------------------------------------------------------------------
// The index across its root-leaf / tree switch

// The key's decimal number is its hash.
struct NumberHash {
    uint64_t operator()(std::string_view key) const noexcept { return std::stoull(std::string(key)); }
};

TEST(BytesMapIndex, MemUsedAcrossTheRootLeafTreeSwitch) {
    BasicHalvernBytesMap<NumberHash> m{NumberHash{}};
    EXPECT_EQ(m.mem_used(), 0u);
    ASSERT_EQ(m.insert("7", 1), std::nullopt);
    EXPECT_EQ(m.mem_used(), 1u + 64);  // 16-byte root leaf, header, entry, key
    m.remove("7");
    EXPECT_EQ(m.mem_used(), 0u);

    // Hashes spread over the key space, so the trie has several levels.
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < 40; ++i) keys.push_back(std::to_string(i * 0x0123456789abcdULL + 5));
    map::HalvernMap reference;  // the same hashes through the integer map alone
    uint64_t bytes = 0;
    for (uint64_t n = 1; n <= 33; ++n) {
        const std::string& k = keys[n - 1];
        m.insert(k, n);
        reference.insert(NumberHash{}(k), 0);
        bytes += 48 + k.size();
        ASSERT_EQ(m.bucket_bytes(), bytes);
        if (n <= 31) {
            ASSERT_EQ(m.mem_used(), 16 * node::cap(n) + bytes) << n;
        }
        ASSERT_EQ(m.mem_used(), reference.mem_used() + bytes) << n;
    }
    // Back down: a tree while 31 hashes remain, a root leaf of 30.
    for (uint64_t n = 33; n-- > 29;) {
        const std::string& k = keys[n];
        ASSERT_EQ(m.remove(k), n + 1);
        reference.remove(NumberHash{}(k));
        bytes -= 48 + k.size();
        ASSERT_EQ(m.mem_used(), reference.mem_used() + bytes) << n;
        if (n == 31) {
            EXPECT_NE(m.mem_used(), 16 * node::cap(31) + bytes);  // still a tree
        } else if (n <= 30) {
            EXPECT_EQ(m.mem_used(), 16 * node::cap(n) + bytes);
        }
    }
    for (uint64_t n = 0; n < 29; ++n) ASSERT_EQ(m.get(keys[n]), n + 1);
    m.clear_entries();
    EXPECT_EQ(m.len(), 0u);
    EXPECT_EQ(m.mem_used(), 0u);
    m.release_free();
    EXPECT_EQ(m.get(keys[0]), std::nullopt);
}

// ---------------------------------------------------------------------------
// Random workloads against the model

std::string random_key(std::mt19937_64& rng, const std::vector<std::string>& pool) {
    if (rng() % 4 != 0) return pool[rng() % pool.size()];
    const std::size_t len = rng() % 8 == 0 ? 64 + rng() % 300 : rng() % 12;
    std::string key(len, '\0');
    for (char& c : key) c = static_cast<char>(rng() % 3 == 0 ? 0 : rng());
    return key;
}

// A weak hash: few distinct values, so buckets grow long and the index
// hovers around 31 hashes.
struct FewBucketsHash {
    uint64_t operator()(std::string_view key) const noexcept {
        uint64_t h = 1469598103934665603ULL;
        for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        return (h % 37) * 0x0101010101010101ULL;
    }
};

template <class Hash>
void run_workload(Hash hash, uint64_t seed) {
    BasicHalvernBytesMap<Hash> m{hash};
    OrderModel model;
    std::mt19937_64 rng(seed);
    std::vector<std::string> pool = {"", std::string("\0", 1), std::string("a\0b", 3), std::string("a\0c", 3),
                                     "a", std::string("a\0", 2), std::string(500, 'x')};
    for (int i = 0; i < 200; ++i) pool.push_back(random_key(rng, {""}));
    for (const uint64_t length : KEY_LENGTHS) pool.push_back(patterned_key(length, 3));
    for (int step = 0; step < 6000; ++step) {
        const std::string key = random_key(rng, pool);
        const uint64_t h = hash(key);
        const unsigned op = rng() % 100;
        if (op < 50) {
            const uint64_t value = rng() % 4 == 0 ? ~uint64_t{0} : rng();
            ASSERT_EQ(m.insert(key, value), model.insert(h, key, value));
        } else if (op < 80) {
            ASSERT_EQ(m.remove(key), model.remove(h, key));
        } else if (op < 99) {
            ASSERT_EQ(m.get(key), model.get(h, key));
        } else {
            m.clear_entries();
            model = OrderModel{};
            ASSERT_EQ(m.mem_used(), 0u);
        }
        if (step % 97 == 0) {
            expect_matches(m, model);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    expect_matches(m, model);
}

TEST(BytesMapWorkload, SipHashKeys) {
    const SipKeyHash keys = SipKeyHash::for_new_map();
    run_workload(keys, 1);
}

TEST(BytesMapWorkload, FewHashes) { run_workload(FewBucketsHash{}, 2); }

TEST(BytesMapWorkload, FirstByteHash) { run_workload(FirstByteHash{}, 3); }

TEST(BytesMapWorkload, SameKeysListInAnotherOrderInAnotherMap) {
    HalvernBytesMap a{SipKeyHash::for_new_map()};
    HalvernBytesMap b{SipKeyHash::for_new_map()};
    std::vector<std::string> la, lb;
    for (int i = 0; i < 200; ++i) {
        a.insert(std::to_string(i), i);
        b.insert(std::to_string(i), i);
    }
    a.for_each([&](std::string_view k, uint64_t) { la.emplace_back(k); });
    b.for_each([&](std::string_view k, uint64_t) { lb.emplace_back(k); });
    EXPECT_NE(la, lb);
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    EXPECT_EQ(la, lb);
    // After a clear the same keys take the same hashes: the order returns.
    std::vector<std::string> again;
    std::vector<std::string> first;
    b.for_each([&](std::string_view k, uint64_t) { first.emplace_back(k); });
    b.clear_entries();
    for (int i = 199; i >= 0; --i) b.insert(std::to_string(i), i);
    b.for_each([&](std::string_view k, uint64_t) { again.emplace_back(k); });
    EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace halvern
