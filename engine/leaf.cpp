#include "leaf.h"

#include <algorithm>
#include <cstring>

namespace halvern::leaf {

namespace {

constexpr unsigned MAX_BUFFER_WORDS = 32;

void check_key_size(unsigned key_size) noexcept {
    if (key_size < 1 || key_size > 7) fatal("internal error: entered unreachable code: a packed leaf key is 1..=7 bytes");
}

// Stores the low `length` (1..7) bytes of v at an 8-aligned position as
// 4-, 2- and 1-byte pieces, the mirror of tail_load.
void tail_store(unsigned char* p, unsigned length, std::uint64_t v) noexcept {
    unsigned at = 0;
    if (length & 4) {
        bits::store32(p, static_cast<std::uint32_t>(v));
        at = 4;
    }
    if (length & 2) {
        bits::store16(p + at, static_cast<std::uint16_t>(v >> (8 * at)));
        at += 2;
    }
    if (length & 1) bits::store8(p + at, static_cast<std::uint8_t>(v >> (8 * at)));
}

// The area words covering bytes [first, end) of an area of area_size
// bytes (first a multiple of 8, end at most area_size), copied into a
// private buffer and stored back whole once edited.
class WordWindow {
public:
    WordWindow(unsigned char* area, unsigned area_size, unsigned first, unsigned end) noexcept
        : area_(area), area_size_(area_size), first_(first), end_(end) {
        if ((end - first + 7) / 8 > MAX_BUFFER_WORDS) fatal("internal error: entered unreachable code: leaf word buffer");
        for (unsigned at = first_; at < end_; at += 8) {
            const std::uint64_t w = detail::area_word(area_, area_size_, at);
            std::memcpy(bytes_ + (at - first_), &w, 8);
        }
    }

    // Byte `at` of the area, as held in the buffer.
    unsigned char* byte(unsigned at) noexcept { return bytes_ + (at - first_); }

    void store_back() noexcept {
        for (unsigned at = first_; at < end_; at += 8) {
            std::uint64_t w;
            std::memcpy(&w, bytes_ + (at - first_), 8);
            if (at + 8 <= area_size_) {
                bits::store64(area_ + at, w);
            } else {
                tail_store(area_ + at, area_size_ - at, w);
            }
        }
    }

private:
    unsigned char* area_;
    unsigned area_size_;
    unsigned first_;
    unsigned end_;
    unsigned char bytes_[8 * MAX_BUFFER_WORDS];
};

unsigned round_up8(unsigned x) noexcept { return (x + 7) & ~7u; }

}  // namespace

namespace shared_keys {

void insert_at(void* area, unsigned key_size, unsigned n, unsigned i, std::uint64_t suffix) noexcept {
    check_key_size(key_size);
    const auto area_size = static_cast<unsigned>(node::cap(n)) * key_size;
    HALVERN_CHECK(i <= n && n < node::cap(n));
    const unsigned at = i * key_size;
    const unsigned end = std::min(round_up8((n + 1) * key_size), area_size);
    WordWindow window(static_cast<unsigned char*>(area), area_size, at & ~7u, end);
    std::memmove(window.byte(at + key_size), window.byte(at), (n - i) * key_size);
    std::memcpy(window.byte(at), &suffix, key_size);  // little-endian low bytes
    window.store_back();
}

void remove_at(void* area, unsigned key_size, unsigned n, unsigned i) noexcept {
    check_key_size(key_size);
    HALVERN_CHECK(i < n);
    if (i + 1 == n) return;
    const auto area_size = static_cast<unsigned>(node::cap(n)) * key_size;
    const unsigned at = i * key_size;
    const unsigned end = std::min(round_up8(n * key_size), area_size);
    WordWindow window(static_cast<unsigned char*>(area), area_size, at & ~7u, end);
    std::memmove(window.byte(at), window.byte(at + key_size), (n - 1 - i) * key_size);
    window.store_back();
}

void map_insert_at(void* block, unsigned key_size, unsigned n, unsigned i, std::uint64_t suffix,
                   std::uint64_t value) noexcept {
    HALVERN_CHECK(i <= n && n < node::cap(n));
    auto* values = static_cast<std::uint64_t*>(block);
    for (unsigned j = n; j > i; --j) bits::store64(values + j, bits::load64(values + j - 1));
    bits::store64(values + i, value);
    insert_at(map_key_area(block, n), key_size, n, i, suffix);
}

void map_remove_at(void* block, unsigned key_size, unsigned n, unsigned i) noexcept {
    HALVERN_CHECK(i < n);
    auto* values = static_cast<std::uint64_t*>(block);
    for (unsigned j = i; j + 1 < n; ++j) bits::store64(values + j, bits::load64(values + j + 1));
    remove_at(map_key_area(block, n), key_size, n, i);
}

std::vector<std::uint64_t> keys_vec(const void* area, unsigned key_size, unsigned n) {
    check_key_size(key_size);
    // The area of the leaf's capacity class: 32 x K bytes for the full
    // leaves (25 one-byte keys, 32 wider ones) this serves, and never more
    // than the block when asked about fewer keys.
    const auto area_size = static_cast<unsigned>(node::cap(n)) * key_size;
    const auto* bytes = static_cast<const unsigned char*>(area);
    std::vector<std::uint64_t> keys;
    keys.reserve(n + 1);
    for (unsigned i = 0; i < n; ++i) keys.push_back(detail::key_at(bytes, area_size, key_size, i));
    return keys;
}

}  // namespace shared_keys

void map_realloc_remove(const void* old_block, void* new_block, unsigned key_size, unsigned n, unsigned i) noexcept {
    check_key_size(key_size);
    HALVERN_CHECK(i < n);
    const auto* old_values = static_cast<const std::uint64_t*>(old_block);
    auto* new_values = static_cast<std::uint64_t*>(new_block);
    const unsigned char* old_area = map_key_area(old_block, n);
    unsigned char* new_area = map_key_area(new_block, n - 1);
    const auto old_area_size = static_cast<unsigned>(node::cap(n)) * key_size;
    unsigned to = 0;
    for (unsigned from = 0; from < n; ++from) {
        if (from == i) continue;
        new_values[to] = bits::load64(old_values + from);
        const std::uint64_t key = detail::key_at(old_area, old_area_size, key_size, from);
        std::memcpy(new_area + to * key_size, &key, key_size);  // the new block is private
        ++to;
    }
}

}  // namespace halvern::leaf
