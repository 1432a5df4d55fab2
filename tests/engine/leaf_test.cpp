// Packed key arrays: lower bound, locate and search against a sorted
// vector on every key size and count across the strategy switch points,
// reads that never pass the area (exact heap blocks under AddressSanitizer,
// areas ending at a guard page), and the in-place editors and unpackers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "leaf.h"
#include "node.h"

namespace halvern::leaf {
namespace {

using node::BYTE_MASKS;
using node::cap;

// A heap block of exactly `size` bytes, 16-aligned as trie blocks are:
// AddressSanitizer reports any access past its end.
class ExactBlock {
public:
    // Allocates through the aligned operator new so the block has exactly `size` bytes and no
    // slack, 16-aligned. Copying is deleted, so each block is freed once, by the matching aligned
    // delete below.
    explicit ExactBlock(std::size_t size)
        : size_(size), data_(static_cast<unsigned char*>(::operator new(size, std::align_val_t{16}))) {}
    // The delete must name the same alignment as the new in the constructor; the plain delete
    // would not pair with the aligned allocation.
    ~ExactBlock() { ::operator delete(data_, std::align_val_t{16}); }
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;

    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // A full copy of the block, taken before and after an edit so the two can be compared byte for
    // byte past the keys.
    std::vector<unsigned char> bytes() const { return {data_, data_ + size_}; }

private:
    std::size_t size_;
    unsigned char* data_;
};

// Two pages, the second inaccessible: an area placed at the end of the
// first faults on any read past it.
class GuardPage {
public:
    // Maps two read-write pages, then makes the second one inaccessible. A failed mapping is
    // reported as std::bad_alloc, so a test without memory fails rather than touching a null base.
    GuardPage() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<unsigned char*>(p);
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    // Both pages are unmapped together, the inaccessible one included.
    ~GuardPage() { munmap(base_, 2 * page_); }
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;

    // An area of `size` bytes (a multiple of 8, so it starts 8-aligned)
    // that ends where the inaccessible page begins.
    unsigned char* at_end(std::size_t size) const { return base_ + page_ - size; }

private:
    std::size_t page_;
    unsigned char* base_;
};

// Copies the first k bytes of each key's in-memory word, which on a little-endian host are its k
// low bytes: with k = 3, key 0x123456 is stored as 56 34 12 at offset 3·i.
void pack(unsigned char* area, const std::vector<std::uint64_t>& keys, unsigned k) {
    for (std::size_t i = 0; i < keys.size(); ++i) std::memcpy(area + i * k, &keys[i], k);
}

// The result starts zeroed, so each key read back has its bytes above the k copied ones clear and
// compares equal to a k-byte suffix.
std::vector<std::uint64_t> unpack(const unsigned char* area, std::size_t n, unsigned k) {
    std::vector<std::uint64_t> keys(n, 0);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&keys[i], area + i * k, k);
    return keys;
}

// Sorted unique K-byte keys of three shapes: spread over the whole range
// (top bits set and clear, so unsigned lane compares are exercised), a
// dense run, and a set holding both extremes.
std::vector<std::uint64_t> make_keys(unsigned k, unsigned n, unsigned shape, std::mt19937_64& rng) {
    // All three shapes go through a std::set, so duplicates from the random draws are dropped and
    // the loops run until n distinct keys exist. For n = 0 the result is empty.
    const std::uint64_t max = BYTE_MASKS[k];
    std::set<std::uint64_t> keys;
    if (shape == 1) {
        // start ≤ max − n + 1, so the run's last key, start + n − 1, is at most max and the run
        // never wraps past the suffix range.
        const std::uint64_t start = (rng() & max) % (max - n + 2);
        for (std::uint64_t i = 0; i < n; ++i) keys.insert(start + i);
    } else {
        // The extremes are only forced when n leaves room for them; the rest of shape 2 is random
        // like shape 0.
        if (shape == 2 && n >= 1) keys.insert(0);
        if (shape == 2 && n >= 2) keys.insert(max);
        while (keys.size() < n) keys.insert(rng() & max);
    }
    // A std::set iterates in ascending order, so the returned keys are sorted and unique, as the
    // searches require.
    return {keys.begin(), keys.end()};
}

// Suffixes around every key and at both ends of the range.
std::vector<std::uint64_t> probes(const std::vector<std::uint64_t>& keys, unsigned k) {
    const std::uint64_t max = BYTE_MASKS[k];
    // Besides both ends, the probe with only the top bit of the suffix set: for k = 2 that is
    // 0x8000, which an unsigned compare must place above 0x7fff. Repeated probes are harmless,
    // since each is checked on its own.
    std::vector<std::uint64_t> out = {0, 1, max, max - 1, std::uint64_t{0x80} << (8 * (k - 1))};
    for (std::uint64_t key : keys) {
        out.push_back(key);
        // The guards keep probes inside the suffix range: key − 1 at 0, or key + 1 at max, would
        // leave it.
        if (key > 0) out.push_back(key - 1);
        if (key < max) out.push_back(key + 1);
    }
    return out;
}

// lower_bound_fixed<K>, lower_bound, locate and search on one area,
// against std::lower_bound.
template <unsigned K>
void check_searches(const unsigned char* area, const std::vector<std::uint64_t>& keys, std::mt19937_64& rng) {
    const auto n = static_cast<unsigned>(keys.size());
    for (std::uint64_t s : probes(keys, K)) {
        // expect is the index of the first key not below s; s is present only when that key equals
        // s. For keys {3, 7} and s = 5, expect is 1 and present is false.
        const auto expect = static_cast<unsigned>(std::lower_bound(keys.begin(), keys.end(), s) - keys.begin());
        const bool present = expect < n && keys[expect] == s;
        ASSERT_EQ(lower_bound_fixed<K>(area, n, s), expect) << "K " << K << " n " << n << " suffix " << s;
        ASSERT_EQ(lower_bound(area, n, K, s), expect);
        ASSERT_EQ(locate(area, n, K, s), (Position{present, expect})) << "K " << K << " n " << n << " suffix " << s;
        // search masks the key itself: high bytes are the caller's concern.
        const std::uint64_t high = rng() << (8 * K);
        const Position hit = search_fixed<K>(area, n, s | high);
        ASSERT_EQ(hit.found, present) << "K " << K << " n " << n << " suffix " << s;
        // The index is compared only on a hit; on a miss only the flag is checked.
        if (present) {
            ASSERT_EQ(hit.index, expect);
        }
        ASSERT_EQ(search(area, n, K, s | high).found, present);
    }
}

// For every count 0..32 and each key shape, the same keys are searched in an exact heap block and,
// when possible, in a copy ending at a guard page, so reads past the area show up either way.
template <unsigned K>
void check_key_size() {
    std::mt19937_64 rng(K);
    GuardPage guard;
    for (unsigned n = 0; n <= 32; ++n) {
        for (unsigned shape = 0; shape < 3; ++shape) {
            const std::vector<std::uint64_t> keys = make_keys(K, n, shape, rng);
            const std::size_t area_size = cap(n) * K;
            ExactBlock block(area_size);
            // The unused part of the area holds a nonzero pattern, so a search that took slack
            // bytes for keys would see values other than zero.
            std::memset(block.data(), 0x5a, area_size);
            pack(block.data(), keys, K);
            check_searches<K>(block.data(), keys, rng);
            // Only sizes that are a multiple of 8 are placed at the guard page, so at_end returns
            // an 8-aligned start.
            if (area_size % 8 == 0) {
                unsigned char* area = guard.at_end(area_size);
                std::memcpy(area, block.data(), area_size);
                check_searches<K>(area, keys, rng);
            }
        }
    }
}

// Each key size is a template argument here, so the fixed-size search paths are instantiated and
// checked for all of 1..7.
TEST(LeafSearch, EveryKeySizeAndCount) {
    check_key_size<1>();
    check_key_size<2>();
    check_key_size<3>();
    check_key_size<4>();
    check_key_size<5>();
    check_key_size<6>();
    check_key_size<7>();
}

TEST(LeafSearch, SmallCases) {
    // Two one-byte keys, 3 and 7; the remaining bytes are zero and lie beyond the count.
    alignas(16) unsigned char area[8] = {3, 7};
    EXPECT_EQ(locate(area, 0, 1, 5), (Position{false, 0}));
    // 5 lies between the keys: not found, and the index is where it would be inserted.
    EXPECT_EQ(locate(area, 2, 1, 5), (Position{false, 1}));
    EXPECT_EQ(locate(area, 2, 1, 7), (Position{true, 1}));
    // A suffix above every key gives index n, one past the last key.
    EXPECT_EQ(locate(area, 2, 1, 9), (Position{false, 2}));
    EXPECT_EQ(search(area, 0, 1, 3).found, false);
    // A key whose high bytes differ from the leaf's prefix still matches
    // on its low K bytes.
    EXPECT_EQ(search(area, 2, 1, 0xabcdef0000000707ULL), (Position{true, 1}));
}

// For every length 0..7 the block has exactly that many bytes (0x11, 0x22, ...). The expected word
// is those bytes in a zeroed word, so length 3 gives bytes 11 22 33 and zero above them.
TEST(TailLoad, ReadsExactlyTheGivenBytes) {
    for (unsigned length = 0; length < 8; ++length) {
        ExactBlock block(length);
        for (unsigned i = 0; i < length; ++i) block.data()[i] = static_cast<unsigned char>(0x11 * (i + 1));
        std::uint64_t expect = 0;
        std::memcpy(&expect, block.data(), length);
        EXPECT_EQ(shared_keys::tail_load(block.data(), length), expect) << length;
    }
}

// Sentinel bytes for the unused part of an area.
void fill_sentinel(unsigned char* p, std::size_t size) {
    // Byte i holds 0xa5 ^ i, so neighbouring bytes differ and any shifted or overwritten byte past
    // the keys changes the comparison.
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(0xa5 ^ i);
}

TEST(SharedKeys, InsertAtEveryIndex) {
    std::mt19937_64 rng(5);
    for (unsigned k = 1; k <= 7; ++k) {
        for (unsigned n = 1; n <= 31; ++n) {
            // Counts whose area has no free slot are skipped; insert_at needs room for one more
            // key.
            if (n >= cap(n)) continue;  // no room
            const std::vector<std::uint64_t> keys = make_keys(k, n, 0, rng);
            for (unsigned i = 0; i <= n; ++i) {
                const std::size_t area_size = cap(n) * k;
                ExactBlock block(area_size);
                fill_sentinel(block.data(), area_size);
                pack(block.data(), keys, k);
                const std::vector<unsigned char> before = block.bytes();
                const std::uint64_t suffix = rng() & BYTE_MASKS[k];
                // The key passed carries random bits above its k bytes; the expected list holds
                // only the masked suffix, so insert_at must store k bytes and drop the rest. The
                // suffix is placed at index i whatever its order.
                shared_keys::insert_at(block.data(), k, n, i, suffix | (rng() << (8 * k)));
                std::vector<std::uint64_t> expect = keys;
                expect.insert(expect.begin() + i, suffix);
                ASSERT_EQ(unpack(block.data(), n + 1, k), expect) << "K " << k << " n " << n << " i " << i;
                const std::vector<unsigned char> after = block.bytes();
                // Everything from the end of the new last key to the end of the block must equal
                // the copy taken before the edit: the insert writes nothing past its n + 1 keys.
                ASSERT_TRUE(std::equal(after.begin() + (n + 1) * k, after.end(), before.begin() + (n + 1) * k))
                    << "bytes past the new end changed: K " << k << " n " << n << " i " << i;
            }
        }
    }
}

// Five 3-byte keys fill bytes 0..14; after the insert six keys fill 0..17, and bytes 18..23 must
// keep their sentinel values.
TEST(SharedKeys, InsertAtFrontOfFiveThreeByteKeys) {
    alignas(16) unsigned char area[24];
    fill_sentinel(area, sizeof area);
    const std::vector<std::uint64_t> keys = {0x100, 0x200, 0x300, 0x400, 0x500};
    pack(area, keys, 3);
    unsigned char before[24];
    std::memcpy(before, area, sizeof area);
    shared_keys::insert_at(area, 3, 5, 0, 0x42);
    EXPECT_EQ(unpack(area, 6, 3), (std::vector<std::uint64_t>{0x42, 0x100, 0x200, 0x300, 0x400, 0x500}));
    EXPECT_EQ(std::memcmp(area + 18, before + 18, 6), 0);
}

// Every count up to 32 and every index; each case starts from a freshly packed block.
TEST(SharedKeys, RemoveAtEveryIndex) {
    std::mt19937_64 rng(6);
    for (unsigned k = 1; k <= 7; ++k) {
        for (unsigned n = 1; n <= 32; ++n) {
            const std::vector<std::uint64_t> keys = make_keys(k, n, 0, rng);
            for (unsigned i = 0; i < n; ++i) {
                const std::size_t area_size = cap(n) * k;
                ExactBlock block(area_size);
                fill_sentinel(block.data(), area_size);
                pack(block.data(), keys, k);
                const std::vector<unsigned char> before = block.bytes();
                shared_keys::remove_at(block.data(), k, n, i);
                std::vector<std::uint64_t> expect = keys;
                expect.erase(expect.begin() + i);
                ASSERT_EQ(unpack(block.data(), n - 1, k), expect) << "K " << k << " n " << n << " i " << i;
                // What lies past the new end is left as it was (removing the
                // last key changes nothing at all).
                const std::vector<unsigned char> after = block.bytes();
                // Bytes from (n − 1)·k on, including the old last key's bytes, must be unchanged
                // after removal.
                ASSERT_TRUE(std::equal(after.begin() + (n - 1) * k, after.end(), before.begin() + (n - 1) * k))
                    << "K " << k << " n " << n << " i " << i;
            }
        }
    }
}

// Editors on areas that end at a guard page: whole words in the middle,
// nothing past the end.
TEST(SharedKeys, EditsStayInsideTheArea) {
    // Insert at 0 moves every key and insert at n writes the slot that ends at the guard page; the
    // area is repacked after each insert, so each edit starts from the original keys.
    GuardPage guard;
    std::mt19937_64 rng(8);
    for (unsigned k = 1; k <= 7; ++k) {
        for (unsigned n = 1; n <= 32; ++n) {
            const std::size_t area_size = cap(n) * k;
            if (area_size % 8 != 0) continue;
            const std::vector<std::uint64_t> keys = make_keys(k, n, 0, rng);
            unsigned char* area = guard.at_end(area_size);
            pack(area, keys, k);
            // keys_vec reads the packed area back; the guard page would stop any read past it.
            ASSERT_EQ(shared_keys::keys_vec(area, k, n), keys);
            if (n < cap(n)) {
                for (unsigned i : {0u, n}) {  // moves every key; writes the last one
                    shared_keys::insert_at(area, k, n, i, 0);
                    std::vector<std::uint64_t> expect = keys;
                    expect.insert(expect.begin() + i, 0);
                    ASSERT_EQ(unpack(area, n + 1, k), expect) << "K " << k << " n " << n;
                    pack(area, keys, k);
                }
            }
            shared_keys::remove_at(area, k, n, 0);
            const std::vector<std::uint64_t> expect(keys.begin() + 1, keys.end());
            ASSERT_EQ(unpack(area, n - 1, k), expect) << "K " << k << " n " << n;
        }
    }
}

// Layout of a map leaf as the tests build it: cap(n) 8-byte value slots first, then the packed
// k-byte keys at byte 8·cap(n). With k = 1 and n = 5 (cap 8), values take bytes 0..39 and the keys
// start at byte 64.
struct MapLeaf {
    unsigned k;
    unsigned n;
    ExactBlock block;

    MapLeaf(unsigned key_size, unsigned count, const std::vector<std::uint64_t>& keys,
            const std::vector<std::uint64_t>& values)
        : k(key_size), n(count), block(cap(count) * (8 + key_size)) {
        fill_sentinel(block.data(), block.size());
        // Only the n given values are written; the remaining value slots keep their sentinel
        // bytes.
        std::memcpy(block.data(), values.data(), 8 * values.size());
        pack(block.data() + 8 * cap(n), keys, k);
    }
    std::vector<std::uint64_t> values(unsigned count) const {
        const auto* slots = reinterpret_cast<const std::uint64_t*>(block.data());
        return {slots, slots + count};
    }
    // The key offset uses the count the leaf was built with, since the in-place edits keep the key
    // area where it was.
    std::vector<std::uint64_t> keys(unsigned count) const { return unpack(block.data() + 8 * cap(n), count, k); }
};

std::vector<std::uint64_t> random_values(unsigned n, std::mt19937_64& rng) {
    std::vector<std::uint64_t> v(n);
    for (auto& x : v) x = rng();
    return v;
}

// For each index, a fresh leaf is edited and both its key list and value list must match the same
// erase or insert, so values move with their keys.
TEST(MapLeafEdits, InsertAndRemoveMoveValuesWithKeys) {
    std::mt19937_64 rng(9);
    for (unsigned k = 1; k <= 7; ++k) {
        for (unsigned n = 1; n <= 32; ++n) {
            const std::vector<std::uint64_t> keys = make_keys(k, n, 0, rng);
            const std::vector<std::uint64_t> values = random_values(n, rng);
            for (unsigned i = 0; i < n; ++i) {
                MapLeaf leaf(k, n, keys, values);
                shared_keys::map_remove_at(leaf.block.data(), k, n, i);
                std::vector<std::uint64_t> ek = keys, ev = values;
                ek.erase(ek.begin() + i);
                ev.erase(ev.begin() + i);
                ASSERT_EQ(leaf.keys(n - 1), ek) << "K " << k << " n " << n << " i " << i;
                ASSERT_EQ(leaf.values(n - 1), ev);
            }
            // The insert half needs a free slot; counts that fill their area stop after the
            // removals.
            if (n >= cap(n)) continue;
            for (unsigned i = 0; i <= n; ++i) {
                MapLeaf leaf(k, n, keys, values);
                const std::uint64_t suffix = rng() & BYTE_MASKS[k], value = rng();
                shared_keys::map_insert_at(leaf.block.data(), k, n, i, suffix, value);
                std::vector<std::uint64_t> ek = keys, ev = values;
                ek.insert(ek.begin() + i, suffix);
                ev.insert(ev.begin() + i, value);
                ASSERT_EQ(leaf.keys(n + 1), ek) << "K " << k << " n " << n << " i " << i;
                ASSERT_EQ(leaf.values(n + 1), ev);
            }
        }
    }
}

// Besides the keys themselves, the returned vector must have capacity for at least one more key.
// The bytes past the five keys are filled with 0xee.
TEST(SharedKeys, UnpacksWithRoomForOneMore) {
    const unsigned k = 3;
    const std::vector<std::uint64_t> keys = {0x000001, 0x00ff00, 0x123456, 0xfffffe, 0xffffff};
    std::vector<unsigned char> block(node::cap(keys.size()) * k, 0xee);
    for (std::size_t i = 0; i < keys.size(); ++i) std::memcpy(block.data() + i * k, &keys[i], k);
    const std::vector<std::uint64_t> got = shared_keys::keys_vec(block.data(), k, static_cast<unsigned>(keys.size()));
    EXPECT_EQ(got, keys);
    EXPECT_GE(got.capacity(), keys.size() + 1);
}

TEST(MapLeafEdits, UnpackKeysBehindTheValues) {
    std::mt19937_64 rng(10);
    for (unsigned k = 1; k <= 7; ++k) {
        for (unsigned n = 1; n <= 32; ++n) {
            const std::vector<std::uint64_t> keys = make_keys(k, n, 2, rng);
            const std::vector<std::uint64_t> values = random_values(n, rng);
            MapLeaf leaf(k, n, keys, values);
            // The keys are read from behind the cap(n) value slots.
            const auto unpacked = shared_keys::keys_vec(leaf.block.data() + 8 * cap(n), k, n);
            EXPECT_EQ(unpacked, keys);
            EXPECT_GE(unpacked.capacity(), n + 1u);
        }
    }
}

// map_realloc_remove copies every entry but index i from the old block into a block sized for n −
// 1 entries, so the keys land at 8·cap(n − 1) instead of 8·cap(n). The old block must be
// byte-identical after each call.
TEST(MapLeafEdits, ReallocRemoveRepacksIntoTheSmallerClass) {
    std::mt19937_64 rng(12);
    for (unsigned k = 1; k <= 7; ++k) {
        for (unsigned n = 2; n <= 32; ++n) {
            const std::vector<std::uint64_t> keys = make_keys(k, n, 0, rng);
            const std::vector<std::uint64_t> values = random_values(n, rng);
            const MapLeaf old_leaf(k, n, keys, values);
            const std::vector<unsigned char> old_bytes = old_leaf.block.bytes();
            for (unsigned i = 0; i < n; ++i) {
                ExactBlock fresh(cap(n - 1) * (8 + k));
                std::memset(fresh.data(), 0, fresh.size());
                map_realloc_remove(old_leaf.block.data(), fresh.data(), k, n, i);
                std::vector<std::uint64_t> ek = keys, ev = values;
                ek.erase(ek.begin() + i);
                ev.erase(ev.begin() + i);
                std::vector<std::uint64_t> got_values(n - 1);
                std::memcpy(got_values.data(), fresh.data(), 8 * (n - 1));
                ASSERT_EQ(got_values, ev);
                ASSERT_EQ(unpack(fresh.data() + 8 * cap(n - 1), n - 1, k), ek) << "K " << k << " n " << n;
                ASSERT_EQ(old_leaf.block.bytes(), old_bytes);  // the old block is only read
            }
        }
    }
    // Five entries (cap 8) to four (cap 4): the keys move from byte 64 of
    // the old block to byte 32 of the new one.
    const std::vector<std::uint64_t> keys = {10, 20, 30, 40, 50};
    const MapLeaf leaf(1, 5, keys, {1, 2, 3, 4, 5});
    ExactBlock fresh(4 * 9);
    std::memset(fresh.data(), 0, fresh.size());
    // Removing index 2 (key 30, value 3): the new block holds values 1, 2, 4, 5 and keys 10, 20,
    // 40, 50 at byte 32, while byte 64 of the old block still holds 10.
    map_realloc_remove(leaf.block.data(), fresh.data(), 1, 5, 2);
    EXPECT_EQ(leaf.block.data()[64], 10);
    const unsigned char expect[4] = {10, 20, 40, 50};
    EXPECT_EQ(std::memcmp(fresh.data() + 32, expect, 4), 0);
}

// Key sizes 0 and 8 must end the process with this message. EXPECT_DEATH reads the text as a
// regular expression, where each dot matches any character, so the message still matches itself.
TEST(SharedKeysDeath, KeySizeOutsideOneToSeven) {
    alignas(16) unsigned char area[64] = {};
    const char* text = "internal error: entered unreachable code: a packed leaf key is 1..=7 bytes";
    EXPECT_DEATH(shared_keys::insert_at(area, 8, 1, 0, 5), text);
    EXPECT_DEATH(shared_keys::remove_at(area, 0, 2, 0), text);
    EXPECT_DEATH(lower_bound(area, 2, 8, 0), text);
    EXPECT_DEATH(search(area, 2, 0, 0), text);
}

TEST(SharedKeysDeath, NoRoomStops) {
    alignas(16) unsigned char area[64] = {};
    // An empty pattern matches any output; only the process ending is checked.
    EXPECT_DEATH(shared_keys::insert_at(area, 2, 4, 0, 5), "");  // cap(4) = 4: full
    EXPECT_DEATH(shared_keys::remove_at(area, 2, 4, 4), "");     // index past the count
}

}  // namespace
}  // namespace halvern::leaf
