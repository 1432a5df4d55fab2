// Map-flavour mutation: insertion and removal of keys that carry a 64-bit
// value each, and the builders of map leaves, bitmap leaves and map
// immediates.
//
// Map layouts (see node.h for the edge and the decode word):
//
//   map linear leaf   cap(n) x (8 + K) bytes, 16-aligned
//                     | value 0 .. value cap(n)-1 | key 0 | key 1 | ... |
//                     values from byte 0, the n packed K-byte keys from
//                     byte 8 cap(n); value i belongs to key i
//   LeafBitmapL       128 bytes, 64-aligned: eight u32 bitmap words over
//                     the last key byte, eight value-subarray pointers
//                     (group g: last bytes 32g..32g+31, null when empty);
//                     a value subarray holds cap(m) u64 values in key order
//   map immediate     no block of its own; keys in edge bytes 8..14, key i
//                     at byte 8 + iK (K x n <= 7); word 0 is the value of a
//                     single key, else the address of a value array of
//                     cap(n) u64 values
//
// A map leaf never changes kind in place: the surviving entries are
// gathered into a run of MapEntry records and a builder writes a fresh
// leaf or immediate into an edge; the caller then gives the old blocks
// back. Within one kind a block is edited in place while its capacity
// class stays the same.
//
// Two kinds of writer, as for the set flavour (mutate.h):
//
// - Single writer (map_insert_with_path_flat, map_remove, the builders
//   with Deferred = false): local-mode allocator, no readers; plain stores,
//   replaced blocks straight back to the allocator. The flat insertion
//   keeps the container's InsertPath: a key that lands in a 1-byte linear
//   leaf or a LeafBitmapL at slot level 1 leaves that leaf recorded for the
//   container's fast path.
//
// - Reader-safe writer (map_insert_with_path_occ, map_remove_occ, the
//   builders with Deferred = true): optimistic readers may walk the trie.
//   Every change follows the writer protocol of mutate.h: edges stored
//   decode word first, new blocks complete before they are published,
//   in-place edits in whole-word atomic stores inside an odd span of the
//   guarding version word, replaced blocks retired only after the store
//   that unlinks them. Versioned variants (Unversioned = false) bracket
//   every store into their top edge with their own guard (batch counter,
//   or the tree word of a covered tree) and hand each child call the
//   node's version word; unversioned ones keep every branch node on the
//   path locked while they work below it. Both test the allocator's mode
//   word at every allocation and release, so they also run on a
//   local-mode allocator. They fold and forget the path on entry and never
//   record one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "alloc.h"
#include "mutate.h"
#include "node.h"

namespace halvern::mutate_map {

using node::Edge;

// What every map insertion fills in. Callers zero it before the call.
struct MapInsertResult {
    std::uint64_t present = 0;      // 1: the key was already there; 0: this call added it
    std::uint64_t previous = 0;     // the key's value before the call; written only when present
    std::uint64_t* slot = nullptr;  // where the key's value lives now: a value-array entry, a leaf
                                    // value, a value-subarray entry or word 0 of a one-key
                                    // immediate's edge; valid until the trie next changes
};
static_assert(sizeof(MapInsertResult) == 24, "three 64-bit words");

// One record of a map entry run: runs are sorted by key, keys distinct.
struct MapEntry {
    std::uint64_t key;
    std::uint64_t value;

    friend bool operator==(const MapEntry&, const MapEntry&) = default;
};
static_assert(sizeof(MapEntry) == 16, "a map entry run is an array of 16-byte (key, value) records");

// Outcome of a removal: the value means something only when removed.
struct MapRemoveResult {
    bool removed;
    std::uint64_t value;

    // The shared branch steps of mutate.h test a removal's result this way.
    explicit operator bool() const noexcept { return removed; }
};

// ----- Builders -----
//
// Each writes the whole edge it is given (plain stores; a reader-safe
// caller builds into a private copy and publishes it) and never gives back
// what the edge held before. Skipped key bytes are not written: a caller
// whose slot level is above the leaf's child level writes them afterwards.
// Deferred = false allocates on a local-mode allocator (and refuses any
// other); Deferred = true in whatever mode the allocator is in. The
// layouts are identical.

// A map linear leaf of the low K (1..7) key bytes of n >= 1 entries:
// cap(n) x (8 + K) bytes, pop0 n - 1, tag K + 4, other decode bytes zero.
template <bool Deferred>
void build_map_leaf(alloc::NodeAlloc& alloc, Edge& edge, unsigned key_size, const MapEntry* run,
                    std::size_t n) noexcept;

// A map immediate of n entries (n x K <= 7): one value inline in word 0,
// or a new value array of cap(n) values. n = 0, K above 7 or n x K above
// 15 stop with "immediate capacity".
template <bool Deferred>
void write_map_immed(alloc::NodeAlloc& alloc, Edge& edge, unsigned key_size, const MapEntry* run,
                     std::size_t n) noexcept;

// A LeafBitmapL of n (1..256) entries whose keys are last key bytes, one
// value subarray per non-empty group; edge byte 8 = n - 1, tag 12.
template <bool Deferred>
void build_bitmap_leaf_map(alloc::NodeAlloc& alloc, Edge& edge, const MapEntry* run, std::size_t n) noexcept;

// The n entries of a map linear leaf (key suffixes of K bytes, without the
// skipped key bytes) in key order, with room for one more. Reads only,
// whole words with atomic loads, so it may read a published leaf that
// another writer edits. Allocation failure ends the process.
std::vector<MapEntry> read_map_leaf(const Edge& edge, unsigned key_size, std::size_t n) noexcept;

// (key & 0xff, value) for each entry, same order; capacity exactly the
// length. Allocation failure ends the process.
std::vector<MapEntry> low_byte_pairs(const std::vector<MapEntry>& run) noexcept;

// ----- Insertion -----
//
// SlotReturning = false (value-storing): a present key gets the value.
// SlotReturning = true: a present key keeps its value; only its slot comes
// back. A new key gets the value in both. On a new key every pop0 between
// the edge and the key's leaf grows by 1; the root edge (level 8) holds
// none, so its owner counts the population.

// Single writer, local-mode allocator. `level` is the edge's slot level (8
// for a root edge). The path must arrive with no pending delta (folded and
// forgotten, or fresh).
template <bool SlotReturning>
void map_insert_with_path_flat(MapInsertResult& result, alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key,
                               std::uint64_t value, unsigned level, mutate::InsertPath& path);

// Reader-safe. Versioned (Unversioned = false): the batch flag and counter
// select the top edge's guard as mutate::Guard::top does (batch counter;
// else the tree word while the covered-root flag is 1; else none).
// Unversioned: both ignored, the top edge unguarded.
template <bool SlotReturning, bool Unversioned>
void map_insert_with_path_occ(MapInsertResult& result, alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key,
                              std::uint64_t value, unsigned level, mutate::InsertPath& path, bool batch = false,
                              std::uint32_t* batch_counter = nullptr);

// ----- Removal -----
//
// Removes the key below the edge and returns its value; an absent key
// changes nothing (the unversioned reader-safe variant still advances the
// version words of the branch nodes it passed). On the way back every form
// limit is restored: leaves condense into immediates, a LeafBitmapL of 20
// becomes a 1-byte linear leaf, branches shrink, and an edge whose last
// key goes is left empty. The caller folds and forgets any path first.

// Single writer, local-mode allocator.
MapRemoveResult map_remove(alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key, unsigned level);

// Reader-safe, versioned or unversioned as map_insert_with_path_occ.
template <bool Unversioned>
MapRemoveResult map_remove_occ(alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key, unsigned level,
                               bool batch = false, std::uint32_t* batch_counter = nullptr);

extern template void build_map_leaf<false>(alloc::NodeAlloc&, Edge&, unsigned, const MapEntry*, std::size_t) noexcept;
extern template void build_map_leaf<true>(alloc::NodeAlloc&, Edge&, unsigned, const MapEntry*, std::size_t) noexcept;
extern template void write_map_immed<false>(alloc::NodeAlloc&, Edge&, unsigned, const MapEntry*, std::size_t) noexcept;
extern template void write_map_immed<true>(alloc::NodeAlloc&, Edge&, unsigned, const MapEntry*, std::size_t) noexcept;
extern template void build_bitmap_leaf_map<false>(alloc::NodeAlloc&, Edge&, const MapEntry*, std::size_t) noexcept;
extern template void build_bitmap_leaf_map<true>(alloc::NodeAlloc&, Edge&, const MapEntry*, std::size_t) noexcept;
extern template void map_insert_with_path_flat<false>(MapInsertResult&, alloc::NodeAlloc&, Edge&, std::uint64_t,
                                                      std::uint64_t, unsigned, mutate::InsertPath&);
extern template void map_insert_with_path_flat<true>(MapInsertResult&, alloc::NodeAlloc&, Edge&, std::uint64_t,
                                                     std::uint64_t, unsigned, mutate::InsertPath&);
extern template void map_insert_with_path_occ<false, false>(MapInsertResult&, alloc::NodeAlloc&, Edge&,
                                                            std::uint64_t, std::uint64_t, unsigned,
                                                            mutate::InsertPath&, bool, std::uint32_t*);
extern template void map_insert_with_path_occ<false, true>(MapInsertResult&, alloc::NodeAlloc&, Edge&, std::uint64_t,
                                                           std::uint64_t, unsigned, mutate::InsertPath&, bool,
                                                           std::uint32_t*);
extern template void map_insert_with_path_occ<true, false>(MapInsertResult&, alloc::NodeAlloc&, Edge&, std::uint64_t,
                                                           std::uint64_t, unsigned, mutate::InsertPath&, bool,
                                                           std::uint32_t*);
extern template void map_insert_with_path_occ<true, true>(MapInsertResult&, alloc::NodeAlloc&, Edge&, std::uint64_t,
                                                          std::uint64_t, unsigned, mutate::InsertPath&, bool,
                                                          std::uint32_t*);
extern template MapRemoveResult map_remove_occ<false>(alloc::NodeAlloc&, Edge&, std::uint64_t, unsigned, bool,
                                                      std::uint32_t*);
extern template MapRemoveResult map_remove_occ<true>(alloc::NodeAlloc&, Edge&, std::uint64_t, unsigned, bool,
                                                     std::uint32_t*);

}  // namespace halvern::mutate_map
