// Bulk paths of the integer containers: a whole run of keys known up front
// is put in key order before it meets the trie.
//
// Keys arriving in buffer order send every insertion down a different
// path, a cache miss per level per key. Sorted, consecutive keys
// share their upper levels: each descent finds the nodes the previous one
// touched still in cache, and insertion goes through the path cache.
//
// The sort is a radix sort from the most significant digit down. A run's
// digit is the 12 (or, for a short run, 8) bits below the highest bit in
// which its keys differ, so dense and clustered runs spend no pass on the
// bytes they share; each bucket is sorted on its own the same way, and
// runs of 24 or fewer by insertion. Every step is stable, so for a run of
// (key, value) pairs equal keys keep their buffer order and the last value
// given for a key is the one a bulk insertion keeps.
//
//   KeyValue    bytes 0..7   key
//               bytes 8..15  value
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::bulk {

using std::size_t;
using std::uint64_t;

struct KeyValue {
    uint64_t key;
    uint64_t value;
};
static_assert(sizeof(KeyValue) == 16, "a pair is moved as two words by each scatter");

// Sorts n keys ascending in place; `scratch` holds n keys and is clobbered.
void sort_keys(uint64_t* keys, uint64_t* scratch, size_t n) noexcept;

// Sorts n key-value pairs by key, stable, in place; `scratch` holds n of them.
void sort_pairs(KeyValue* items, KeyValue* scratch, size_t n) noexcept;

}  // namespace halvern::bulk
