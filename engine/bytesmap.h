// Byte-key map: an unordered map from byte strings of any length (the
// empty string and strings holding NUL bytes included) to u64 values.
//
// Every key is reduced to its key hash, SipHash-1-3 under the map's own
// 128-bit key (k0, k1) of the message
//
//   bytes 0..7    the key length, u64 little-endian
//   bytes 8..     the key bytes
//
// An integer map (map::HalvernMap, with its own node allocator and path
// cache) maps each hash present to the address of its bucket, one block
// from the general heap:
//
//   bytes 0..7              count: entries in the bucket (>= 1 while the
//                           bucket is reachable)
//   then count entries      16 bytes each: key length, value
//   then the key bytes      every entry's key, back to back in entry order
//                           (the empty key takes no byte)
//
// so a lookup that finds the bucket reads its entry and key bytes from the
// same block, side by side. Entries stay in the order in which they were
// added. A bucket is never grown or shrunk in place: adding or removing an
// entry builds a new block of exactly the new contents and frees the old
// one. A replaced value is written in place.
//
// The byte count `bucket_bytes` is a figure of its own, not the block
// sizes: 24 per bucket, 24 plus the key length per entry (the sizes of the
// three-block layout this map had before: a three-word header, three-word
// entries and one block per key). `mem_used` adds it to the integer map's
// live bytes.
//
// The hash is a template parameter, so tests can force collisions; the
// map itself is `HalvernBytesMap`, whose keys are drawn once per thread from
// the kernel's random source and never chosen by the caller: two maps made
// on one thread differ in k0, so their hashes, and the order in which they
// list their entries, differ from map to map and from run to run.
//
// One owner, one operation at a time: nothing here is thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iter.h"
#include "map.h"

namespace halvern::bytesmap {

using std::uint64_t;

// ---------------------------------------------------------------------------
// SipHash

static_assert(std::endian::native == std::endian::little, "message words are read little-endian");

// The SipHash state with C compression and D finalisation rounds.
template <int C, int D>
class SipHash {
public:
    SipHash(uint64_t k0, uint64_t k1) noexcept
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    // One 8-byte message word.
    void absorb(uint64_t m) noexcept {
        v3_ ^= m;
        for (int i = 0; i < C; ++i) round();
        v0_ ^= m;
    }

    // Absorbs the last `size` bytes of a message of `total` bytes (whole
    // words, then the tail with the length byte) and returns the hash.
    uint64_t finish(const unsigned char* p, std::size_t size, uint64_t total) noexcept {
        for (; size >= 8; p += 8, size -= 8) {
            uint64_t m;
            std::memcpy(&m, p, 8);
            absorb(m);
        }
        uint64_t last = 0;
        if (size > 0) std::memcpy(&last, p, size);
        absorb(last | (total << 56));
        v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() noexcept {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    uint64_t v0_, v1_, v2_, v3_;
};

// SipHash-C-D of a message.
template <int C, int D>
inline uint64_t siphash(uint64_t k0, uint64_t k1, const void* data, std::size_t size) noexcept {
    return SipHash<C, D>(k0, k1).finish(static_cast<const unsigned char*>(data), size, size);
}

// The key hash: SipHash-1-3 of the key length (8 bytes) and the key.
inline uint64_t key_hash(uint64_t k0, uint64_t k1, std::string_view key) noexcept {
    SipHash<1, 3> s(k0, k1);
    s.absorb(key.size());
    return s.finish(reinterpret_cast<const unsigned char*>(key.data()), key.size(), key.size() + 8);
}

// The keyed hash of HalvernBytesMap.
struct SipKeyHash {
    uint64_t k0;
    uint64_t k1;

    uint64_t operator()(std::string_view key) const noexcept { return key_hash(k0, k1, key); }

    // The calling thread's key pair, drawn from the kernel's random source
    // (16 bytes, each half little-endian) the first time a thread asks; k0
    // then grows by one, so the next map made on the thread gets another.
    static SipKeyHash for_new_map() noexcept;
};

// ---------------------------------------------------------------------------
// Buckets

struct BucketEntry {
    uint64_t length;  // of the key, in bytes
    uint64_t value;
};

// The header of a bucket block; its entries and key bytes follow it.
struct Bucket {
    uint64_t count;  // entries

    BucketEntry* entries() noexcept { return reinterpret_cast<BucketEntry*>(this + 1); }
    const BucketEntry* entries() const noexcept { return reinterpret_cast<const BucketEntry*>(this + 1); }
    // The key bytes of every entry, back to back.
    char* keys() noexcept { return reinterpret_cast<char*>(entries() + count); }
    const char* keys() const noexcept { return reinterpret_cast<const char*>(entries() + count); }

    // Calls visit(key, entry) per entry in order until it returns true;
    // the index of the entry it stopped at, or `count`.
    template <class Visit>
    uint64_t find_if(Visit&& visit) const {
        const char* key = keys();
        const BucketEntry* const first = entries();
        for (uint64_t i = 0; i < count; key += first[i].length, ++i) {
            if (visit(std::string_view(key, first[i].length), first[i])) return i;
        }
        return count;
    }
};

static_assert(sizeof(Bucket) == 8 && sizeof(BucketEntry) == 16, "the block layout drawn above");
static_assert(sizeof(Bucket) % alignof(BucketEntry) == 0,
              "the entries start right after the header, aligned; the key bytes after them need none");
static_assert(alignof(Bucket) <= alignof(std::max_align_t) && alignof(BucketEntry) <= alignof(std::max_align_t),
              "malloc's blocks are aligned enough for the header and the entries");

// The byte count's charges, kept from the three-block layout (a three-word
// header and three-word entries): they are the map's published figures.
inline constexpr uint64_t BUCKET_BYTES = 24;
inline constexpr uint64_t ENTRY_BYTES = 24;

// The index of the entry holding `key`, or `b.count`: lengths compared
// before bytes.
inline uint64_t find_entry(const Bucket& b, std::string_view key) noexcept {
    return b.find_if([key](std::string_view k, const BucketEntry& e) {
        return e.length == key.size() && (key.empty() || std::memcmp(k.data(), key.data(), key.size()) == 0);
    });
}

// A bucket of one entry, with a copy of the key.
Bucket* new_bucket(std::string_view key, uint64_t value) noexcept;
// A bucket of `old`'s entries followed by a new one (a copy of the key);
// `old` is freed.
Bucket* bucket_appended(Bucket* old, std::string_view key, uint64_t value) noexcept;
// A bucket of `old`'s entries except entry `index`, in order; `old` is
// freed. `old` holds at least two entries.
Bucket* bucket_without(Bucket* old, uint64_t index) noexcept;
// Frees a bucket that is no longer reachable.
void dispose_bucket(Bucket* b) noexcept;

// Bucket addresses as the integer map stores them.
inline uint64_t bucket_word(const Bucket* b) noexcept { return reinterpret_cast<uint64_t>(b); }
inline Bucket* as_bucket(uint64_t word) noexcept { return reinterpret_cast<Bucket*>(word); }

// A counter lowered by `n`, stopping at 0.
inline uint64_t saturating_sub(uint64_t counter, uint64_t n) noexcept { return counter > n ? counter - n : 0; }

// ---------------------------------------------------------------------------
// The map

template <class KeyHash>
class BasicHalvernBytesMap {
public:
    explicit BasicHalvernBytesMap(KeyHash hash) noexcept : hash_(hash) {}
    BasicHalvernBytesMap(const BasicHalvernBytesMap&) = delete;
    BasicHalvernBytesMap& operator=(const BasicHalvernBytesMap&) = delete;
    // Teardown: every bucket freed, then (in the integer map's destructor)
    // the node allocator's pages and pooled blocks.
    ~BasicHalvernBytesMap() { clear_entries(); }

    // Entries over all buckets.
    uint64_t len() const noexcept { return len_; }
    bool is_empty() const noexcept { return len_ == 0; }
    // Bytes charged for buckets, entries and keys (see above).
    uint64_t bucket_bytes() const noexcept { return bucket_bytes_; }
    // Bytes in use: the integer map's live blocks and the bucket bytes.
    uint64_t mem_used() const noexcept { return index_.mem_used() + bucket_bytes_; }

    // The key's value, or none. Allocates nothing.
    std::optional<uint64_t> get(std::string_view key) const noexcept {
        const std::optional<uint64_t> word = index_.get(hash_(key));
        if (!word) return std::nullopt;
        const Bucket& b = *as_bucket(*word);
        const uint64_t i = find_entry(b, key);
        return i != b.count ? std::optional<uint64_t>(b.entries()[i].value) : std::nullopt;
    }

    // Stores the pair; the previous value of a present key (replaced in
    // place), none for a new key.
    std::optional<uint64_t> insert(std::string_view key, uint64_t value) noexcept {
        uint64_t* word = index_.ensure_slot(hash_(key));
        if (*word == 0) {
            *word = bucket_word(new_bucket(key, value));
            ++len_;
            bucket_bytes_ += key.size() + BUCKET_BYTES + ENTRY_BYTES;
            return std::nullopt;
        }
        Bucket* b = as_bucket(*word);
        if (const uint64_t i = find_entry(*b, key); i != b->count) {
            return std::exchange(b->entries()[i].value, value);
        }
        *word = bucket_word(bucket_appended(b, key, value));
        ++len_;
        bucket_bytes_ += key.size() + ENTRY_BYTES;
        return std::nullopt;
    }

    // Removes the key; its value, or none (nothing changes, not even the
    // integer map's path cache).
    std::optional<uint64_t> remove(std::string_view key) noexcept {
        const uint64_t h = hash_(key);
        const std::optional<uint64_t> word = index_.get(h);
        if (!word) return std::nullopt;
        Bucket* b = as_bucket(*word);
        const uint64_t i = find_entry(*b, key);
        if (i == b->count) return std::nullopt;
        const auto [length, value] = b->entries()[i];
        if (b->count > 1) {
            index_.insert(h, bucket_word(bucket_without(b, i)));
        } else {
            index_.remove(h);
            dispose_bucket(b);
            bucket_bytes_ = saturating_sub(bucket_bytes_, BUCKET_BYTES);
        }
        bucket_bytes_ = saturating_sub(bucket_bytes_, length + ENTRY_BYTES);
        len_ = saturating_sub(len_, 1);
        return value;
    }

    // Removes every entry. The hash keys stay; the integer map's freed
    // blocks stay pooled in its allocator until release_free.
    void clear_entries() noexcept {
        const std::vector<uint64_t> buckets = index_.iter_fwd_raw().project(iter::ProjectForm::Values).drain();
        index_.clear_entries();
        for (const uint64_t word : buckets) dispose_bucket(as_bucket(word));
        len_ = 0;
        bucket_bytes_ = 0;
    }

    // Returns the integer map's pooled blocks and pages to the system; the
    // bytes released.
    uint64_t release_free() noexcept { return index_.shrink_to_fit(); }

    // Calls visit(key, value) for every entry: buckets in ascending hash
    // order, the entries of a bucket in the order they were added. The key
    // view lives for the call. The map must not change during the walk. An
    // unwind out of visit passes through (the walk is not noexcept).
    template <class Visit>
    void for_each(Visit&& visit) const {
        map::MapIter walk = index_.iter_fwd_raw();
        uint64_t hash;
        uint64_t word;
        while (walk.step(hash, word)) {
            as_bucket(word)->find_if([&visit](std::string_view key, const BucketEntry& e) {
                visit(key, e.value);
                return false;
            });
        }
    }

    // Checks the integer map and, per bucket, that it holds at least one
    // entry, that every key hashes to the bucket's hash and appears once,
    // and that `len` and `bucket_bytes` agree with the buckets; a
    // description of the first fault found, or none.
    std::optional<std::string> validate() {
        if (std::optional<std::string> fault = index_.validate_defensive()) return "integer map: " + *fault;
        map::MapIter walk = index_.iter_fwd_raw();
        uint64_t hash;
        uint64_t word;
        uint64_t entries = 0;
        uint64_t bytes = 0;
        std::optional<std::string> fault;
        while (!fault && walk.step(hash, word)) {
            const Bucket& b = *as_bucket(word);
            if (b.count == 0) return "an empty bucket is reachable";
            bytes += BUCKET_BYTES;
            b.find_if([&](std::string_view key, const BucketEntry& e) {
                if (hash_(key) != hash) {
                    fault = "a key in the bucket of another hash";
                } else if (&b.entries()[find_entry(b, key)] != &e) {
                    fault = "a key twice in one bucket";
                }
                ++entries;
                bytes += ENTRY_BYTES + e.length;
                return fault.has_value();
            });
        }
        if (fault) return fault;
        if (entries != len_) return "len differs from the entries in the buckets";
        if (bytes != bucket_bytes_) return "bucket_bytes differs from the buckets' charges";
        return std::nullopt;
    }

private:
    map::HalvernMap index_;
    KeyHash hash_;
    uint64_t len_ = 0;
    uint64_t bucket_bytes_ = 0;
};

using HalvernBytesMap = BasicHalvernBytesMap<SipKeyHash>;

}  // namespace halvern::bytesmap
