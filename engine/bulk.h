// Bulk paths of the integer containers: a whole run of keys known up front
// is put in key order before it meets the trie.
//
// Keys arriving in buffer order send every insertion or lookup down a
// different path, a cache miss per level per key. Sorted, consecutive keys
// share their upper levels: each descent finds the nodes the previous one
// touched still in cache, and insertion goes through the path cache.
//
// The sort is a least-significant-digit radix sort over the eight key
// bytes, one counting pass for all eight histograms, then one scatter per
// byte; a byte that is the same in every key orders nothing and is
// skipped (dense and clustered runs skip their upper bytes). It is stable,
// so for a run of (key, value) pairs equal keys keep their buffer order
// and the last value given for a key is the one inserted last.
//
//   KeyedWord   bytes 0..7   key
//               bytes 8..15  payload (a map's value)
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::bulk {

using std::size_t;
using std::uint64_t;

struct KeyedWord {
    uint64_t key;
    uint64_t payload;
};
static_assert(sizeof(KeyedWord) == 16, "a keyed word is moved as two words by each scatter");

// Sorts n keys ascending in place; `scratch` holds n keys and is clobbered.
void sort_keys(uint64_t* keys, uint64_t* scratch, size_t n) noexcept;

// Sorts n keyed words by key, stable, in place; `scratch` holds n of them.
void sort_keyed(KeyedWord* items, KeyedWord* scratch, size_t n) noexcept;

}  // namespace halvern::bulk
