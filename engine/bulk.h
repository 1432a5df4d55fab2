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
// Into an empty container a sorted run is built bottom up: each node is
// made once, at its final form and capacity, and the trie is node for
// node the one that inserting the run's keys one by one in ascending
// order makes. That trie keeps traces of its history, and the builder
// reproduces them:
//
//   - a fresh edge of slot level L takes its run as an immediate, then as
//     a linear leaf of L-byte keys; at level 1 a bitmap leaf from 26 keys
//     and, for the set, a full-range edge at 256;
//   - above a full linear leaf (33 keys) the first 33 keys fix the node
//     below the edge: a branch at the highest level where they differ (a
//     bitmap leaf when that is level 1), skipping the bytes above it;
//   - each later key that leaves those skipped bytes wraps what the edge
//     holds in a branch at the level where it differs, so the edge ends
//     with a chain of branches, each older node the first child of the
//     next, every level where some key first differs from the run's first
//     key a link of the chain;
//   - a branch that skips bytes and gets its 193rd child goes under a
//     one-child branch one level up before it becomes a BranchU;
//   - a branch takes the form its final number of children calls for.
//
//   KeyValue    bytes 0..7   key
//               bytes 8..15  value
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc.h"
#include "mutate_map.h"
#include "node.h"

namespace halvern::bulk {

using std::size_t;
using std::uint64_t;

using KeyValue = mutate_map::MapEntry;
static_assert(sizeof(KeyValue) == 16, "a pair is moved as two words by each scatter");

// Sorts n keys ascending in place; `scratch` holds n keys and is clobbered.
void sort_keys(uint64_t* keys, uint64_t* scratch, size_t n) noexcept;

// Sorts n key-value pairs by key, stable, in place; `scratch` holds n of them.
void sort_pairs(KeyValue* items, KeyValue* scratch, size_t n) noexcept;

// Drops repeated keys of a sorted run, the first of each kept; returns
// the number of distinct keys, now at the front.
size_t distinct_keys(uint64_t* keys, size_t n) noexcept;

// Drops repeated keys of a stably sorted run of pairs, the last pair given
// for each key kept; returns the number of distinct keys, now at the front.
size_t last_of_each_key(KeyValue* items, size_t n) noexcept;

// Builds into an empty root edge (slot level 8) the set-flavour trie of n
// >= 32 distinct ascending keys that ascending insertion makes. Local-mode
// allocator.
void build_set_tree(alloc::NodeAlloc& alloc, node::Edge& root, const uint64_t* keys, size_t n) noexcept;

// The same for a map-flavour trie of n >= 32 pairs with distinct
// ascending keys.
void build_map_tree(alloc::NodeAlloc& alloc, node::Edge& root, const KeyValue* items, size_t n) noexcept;

}  // namespace halvern::bulk
