#include "bulk.h"

#include <array>
#include <cstring>
#include <utility>

namespace halvern::bulk {

namespace {

inline uint64_t key_of(uint64_t k) noexcept { return k; }
inline uint64_t key_of(const KeyedWord& w) noexcept { return w.key; }

// LSD radix sort of n elements by key_of(); ends with the sorted elements
// in `items` whatever the number of passes made.
template <class T>
void radix_sort(T* items, T* scratch, size_t n) noexcept {
    if (n < 2) return;
    std::array<std::array<size_t, 256>, 8> counts{};
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = key_of(items[i]);
        for (unsigned b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
    }
    T* from = items;
    T* to = scratch;
    for (unsigned b = 0; b < 8; ++b) {
        std::array<size_t, 256>& count = counts[b];
        if (count[(key_of(from[0]) >> (8 * b)) & 0xff] == n) continue;  // same byte everywhere
        size_t sum = 0;
        for (size_t& c : count) sum += std::exchange(c, sum);  // counts become bucket starts
        for (size_t i = 0; i < n; ++i) {
            const T& e = from[i];
            to[count[(key_of(e) >> (8 * b)) & 0xff]++] = e;
        }
        std::swap(from, to);
    }
    if (from != items) std::memcpy(items, from, n * sizeof(T));
}

}  // namespace

void sort_keys(uint64_t* keys, uint64_t* scratch, size_t n) noexcept { radix_sort(keys, scratch, n); }

void sort_keyed(KeyedWord* items, KeyedWord* scratch, size_t n) noexcept { radix_sort(items, scratch, n); }

KeyOrder order_by_key(const uint64_t* keys, size_t n) {
    std::vector<KeyedWord> items(n);
    std::vector<KeyedWord> scratch(n);
    for (size_t i = 0; i < n; ++i) items[i] = {keys[i], i};
    sort_keyed(items.data(), scratch.data(), n);
    scratch.clear();
    scratch.shrink_to_fit();
    KeyOrder order;
    order.keys.resize(n);
    order.positions.resize(n);
    for (size_t i = 0; i < n; ++i) {
        order.keys[i] = items[i].key;
        order.positions[i] = items[i].payload;
    }
    return order;
}

}  // namespace halvern::bulk
