#include "bytesmap.h"

#include <cstdlib>
#include <cstring>

#include "os_random.h"

namespace halvern::bytesmap {

namespace {

// The key address of every empty key: never read, compared or freed.
char empty_key_marker;

void* heap_alloc(uint64_t size) noexcept {
    void* block = std::malloc(size);
    if (block == nullptr) fatal("byte-key map: out of memory");
    return block;
}

BucketEntry* alloc_entries(uint64_t count) noexcept {
    return static_cast<BucketEntry*>(heap_alloc(count * ENTRY_BYTES));
}

Bucket* alloc_bucket(BucketEntry* entries, uint64_t count) noexcept {
    auto* b = static_cast<Bucket*>(heap_alloc(BUCKET_BYTES));
    b->capacity = count;
    b->entries = entries;
    b->length = count;
    return b;
}

// An entry owning a copy of the key.
BucketEntry entry_with_copy(std::string_view key, uint64_t value) noexcept {
    char* block = &empty_key_marker;
    if (!key.empty()) {
        block = static_cast<char*>(heap_alloc(key.size()));
        std::memcpy(block, key.data(), key.size());
    }
    return BucketEntry{block, key.size(), value};
}

void free_key(const BucketEntry& e) noexcept {
    if (e.length != 0) std::free(e.key);
}

// Frees a replaced bucket's entry array and header; its key blocks have
// moved to the new bucket.
void free_shell(Bucket* b) noexcept {
    if (b->capacity != 0) std::free(b->entries);
    std::free(b);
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
    ++t.k0;
    return keys;
}

Bucket* new_bucket(std::string_view key, uint64_t value) noexcept {
    BucketEntry* entries = alloc_entries(1);
    entries[0] = entry_with_copy(key, value);
    return alloc_bucket(entries, 1);
}

Bucket* bucket_appended(Bucket* old, std::string_view key, uint64_t value) noexcept {
    const uint64_t n = old->length;
    BucketEntry* entries = alloc_entries(n + 1);
    std::memcpy(entries, old->entries, n * ENTRY_BYTES);
    entries[n] = entry_with_copy(key, value);
    Bucket* b = alloc_bucket(entries, n + 1);
    free_shell(old);
    return b;
}

Bucket* bucket_without(Bucket* old, uint64_t index) noexcept {
    const uint64_t n = old->length;
    HALVERN_CHECK(n >= 2 && index < n);
    BucketEntry* entries = alloc_entries(n - 1);
    std::memcpy(entries, old->entries, index * ENTRY_BYTES);
    std::memcpy(entries + index, old->entries + index + 1, (n - 1 - index) * ENTRY_BYTES);
    Bucket* b = alloc_bucket(entries, n - 1);
    const BucketEntry removed = old->entries[index];
    free_shell(old);
    free_key(removed);
    return b;
}

void dispose_bucket(Bucket* b) noexcept {
    for (uint64_t i = 0; i < b->length; ++i) free_key(b->entries[i]);
    free_shell(b);
}

}  // namespace halvern::bytesmap
