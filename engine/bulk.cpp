#include "bulk.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace halvern::bulk {

namespace {

inline uint64_t key_of(uint64_t k) noexcept { return k; }
inline uint64_t key_of(const KeyValue& w) noexcept { return w.key; }

// Runs this short are finished by insertion sort.
constexpr size_t kInsertionRun = 24;
// The widest digit a partition takes, and the narrowest worth a pass.
constexpr unsigned kWideDigitBits = 12;
constexpr unsigned kNarrowDigitBits = 8;

template <class T>
void insertion_sort(T* items, size_t n) noexcept {
    for (size_t i = 1; i < n; ++i) {
        const T e = items[i];
        size_t j = i;
        for (; j > 0 && key_of(items[j - 1]) > key_of(e); --j) items[j] = items[j - 1];
        items[j] = e;
    }
}

// LSD radix sort, one byte a pass, a byte equal everywhere skipped; the
// sorted elements end in `items`. Serves runs too long for 32-bit counts.
template <class T>
void lsd_sort(T* items, T* scratch, size_t n) noexcept {
    std::array<std::array<size_t, 256>, 8> counts{};
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = key_of(items[i]);
        for (unsigned b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
    }
    T* from = items;
    T* to = scratch;
    for (unsigned b = 0; b < 8; ++b) {
        std::array<size_t, 256>& count = counts[b];
        if (count[(key_of(from[0]) >> (8 * b)) & 0xff] == n) continue;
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

template <class T, unsigned DigitBits>
void msd_sort(T* items, T* scratch, size_t n) noexcept;

// Most-significant-digit step: the digit is the top `bits` bits from the
// highest bit in which the run's keys differ, so a run of dense or
// clustered keys spends no pass on the bytes they share. Each bucket is
// sorted on its own below; every step is stable.
template <class T>
void sort_run(T* items, T* scratch, size_t n) noexcept {
    if (n <= kInsertionRun) {
        insertion_sort(items, n);
        return;
    }
    if (n > std::numeric_limits<uint32_t>::max()) {
        lsd_sort(items, scratch, n);
        return;
    }
    if (n > (size_t{1} << (kWideDigitBits + 2))) {
        msd_sort<T, kWideDigitBits>(items, scratch, n);
    } else {
        msd_sort<T, kNarrowDigitBits>(items, scratch, n);
    }
}

template <class T, unsigned DigitBits>
void msd_sort(T* items, T* scratch, size_t n) noexcept {
    const uint64_t first = key_of(items[0]);
    uint64_t differ = 0;
    for (size_t i = 1; i < n; ++i) differ |= key_of(items[i]) ^ first;
    if (differ == 0) return;  // one key throughout: already in order
    const unsigned width = static_cast<unsigned>(std::bit_width(differ));
    const unsigned shift = width > DigitBits ? width - DigitBits : 0;
    constexpr uint64_t mask = (uint64_t{1} << DigitBits) - 1;

    std::array<uint32_t, (size_t{1} << DigitBits) + 1> start{};
    for (size_t i = 0; i < n; ++i) ++start[((key_of(items[i]) >> shift) & mask) + 1];
    for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    std::array<uint32_t, size_t{1} << DigitBits> fill;
    std::memcpy(fill.data(), start.data(), sizeof(fill));
    for (size_t i = 0; i < n; ++i) {
        const T& e = items[i];
        scratch[fill[(key_of(e) >> shift) & mask]++] = e;
    }
    std::memcpy(items, scratch, n * sizeof(T));
    if (shift == 0) return;  // the digit held every differing bit
    for (size_t d = 0; d + 1 < start.size(); ++d) {
        const size_t m = start[d + 1] - start[d];
        if (m > 1) sort_run(items + start[d], scratch + start[d], m);
    }
}

}  // namespace

void sort_keys(uint64_t* keys, uint64_t* scratch, size_t n) noexcept { sort_run(keys, scratch, n); }

void sort_pairs(KeyValue* items, KeyValue* scratch, size_t n) noexcept { sort_run(items, scratch, n); }

}  // namespace halvern::bulk
