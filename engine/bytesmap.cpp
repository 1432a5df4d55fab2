/*
 * Builds and frees the byte-key map's bucket blocks and hands out per-thread hash keys. A bucket
 * is one malloc block (header count, entries, then key bytes), and every change that adds or drops
 * an entry allocates a new block of exactly the new size, copies the kept entries and key bytes
 * around the changed one, then frees the old. Sizes go through checked arithmetic, so an
 * overflowing size stops the process like a failed allocation. for_new_map draws 16 random bytes
 * once per thread, then returns the pair and bumps k0 for the next map.
 */
#include "bytesmap.h"

#include <cstdlib>
#include <cstring>

#include "os_random.h"

namespace halvern::bytesmap {

namespace {

// The largest block malloc can hand out (object sizes fit ptrdiff_t).
constexpr uint64_t MAX_BLOCK = PTRDIFF_MAX;

[[noreturn]] void out_of_memory() noexcept { fatal("byte-key map: out of memory"); }

// a + b for block sizes: a size past the largest block is out of memory,
// like a failed allocation.
uint64_t block_add(uint64_t a, uint64_t b) noexcept {
    // Testing a first keeps MAX_BLOCK - a from wrapping; a = MAX_BLOCK with b = 1 stops here.
    if (a > MAX_BLOCK || b > MAX_BLOCK - a) out_of_memory();
    return a + b;
}

// An uninitialised bucket block of `count` entries and `key_bytes` key
// bytes, its count set.
Bucket* alloc_bucket(uint64_t count, uint64_t key_bytes) noexcept {
    // Bounding count first means count * 16 cannot wrap; the key bytes are then added through
    // block_add.
    if (count > (MAX_BLOCK - sizeof(Bucket)) / sizeof(BucketEntry)) out_of_memory();
    const uint64_t size = block_add(sizeof(Bucket) + count * sizeof(BucketEntry), key_bytes);
    auto* b = static_cast<Bucket*>(std::malloc(size));
    if (b == nullptr) out_of_memory();
    b->count = count;
    return b;
}

// Key bytes of the first `n` entries.
uint64_t key_bytes(const Bucket& b, uint64_t n) noexcept {
    uint64_t total = 0;
    // The key bytes of entry i start at the sum of the lengths before it, so this also gives that
    // offset.
    for (uint64_t i = 0; i < n; ++i) total += b.entries()[i].length;
    return total;
}

void copy_bytes(void* to, const void* from, uint64_t size) noexcept {
    // memcpy needs valid pointers even for zero bytes, and an empty key's data pointer may be
    // null, so a zero-length copy is skipped.
    if (size != 0) std::memcpy(to, from, size);
}

struct ThreadKeys {
    bool drawn = false;
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

thread_local ThreadKeys thread_keys;

}  // namespace

SipKeyHash SipKeyHash::for_new_map() noexcept {
    ThreadKeys& t = thread_keys;
    if (!t.drawn) {
        unsigned char bytes[16];
        os_random::fill(bytes, sizeof bytes);
        std::memcpy(&t.k0, bytes, 8);
        std::memcpy(&t.k1, bytes + 8, 8);
        t.drawn = true;
    }
    const SipKeyHash keys{t.k0, t.k1};
    // Unsigned, so k0 wraps at its maximum instead of overflowing.
    ++t.k0;
    return keys;
}

Bucket* new_bucket(std::string_view key, uint64_t value) noexcept {
    Bucket* b = alloc_bucket(1, key.size());
    b->entries()[0] = BucketEntry{key.size(), value};
    copy_bytes(b->keys(), key.data(), key.size());
    return b;
}

Bucket* bucket_appended(Bucket* old, std::string_view key, uint64_t value) noexcept {
    const uint64_t n = old->count;
    const uint64_t held = key_bytes(*old, n);
    Bucket* b = alloc_bucket(n + 1, block_add(held, key.size()));
    // b->count is already n + 1, so b->keys() sits one entry further than old->keys(); entries and
    // key bytes are copied separately.
    std::memcpy(b->entries(), old->entries(), n * sizeof(BucketEntry));
    b->entries()[n] = BucketEntry{key.size(), value};
    copy_bytes(b->keys(), old->keys(), held);
    copy_bytes(b->keys() + held, key.data(), key.size());
    std::free(old);
    return b;
}

Bucket* bucket_without(Bucket* old, uint64_t index) noexcept {
    const uint64_t n = old->count;
    HALVERN_CHECK(n >= 2 && index < n);
    const uint64_t before = key_bytes(*old, index);
    const uint64_t removed = old->entries()[index].length;
    // Key lengths 3, 5 and 2 with index 1 give before 3, removed 5 and after 10 - 3 - 5 = 2.
    const uint64_t after = key_bytes(*old, n) - before - removed;
    Bucket* b = alloc_bucket(n - 1, before + after);
    std::memcpy(b->entries(), old->entries(), index * sizeof(BucketEntry));
    std::memcpy(b->entries() + index, old->entries() + index + 1, (n - 1 - index) * sizeof(BucketEntry));
    copy_bytes(b->keys(), old->keys(), before);
    copy_bytes(b->keys() + before, old->keys() + before + removed, after);
    std::free(old);
    return b;
}

void dispose_bucket(Bucket* b) noexcept { std::free(b); }

}  // namespace halvern::bytesmap
