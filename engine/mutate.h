// Set-flavour mutation: insertion and removal of keys in set-flavour
// tries by both kinds of writer, the set leaf builder, and the release of
// whole subtrees (both flavours).
//
// The mutation module (namespace mutate) spans these headers: codec.h
// (the node format's codecs, which the read-only modules include too),
// mutate_publish.h (the reader-safe writer protocol),
// mutate_convert.h (branch conversions and child edits), mutate_branch.h
// (the branch steps and the insertion path) and mutate_map.h (the map
// flavour's leaves).
//
// Single writer: insert_with_path_flat, remove, free_subtree<false, _>.
// Reader-safe writer: insert_with_path_occ, remove_occ,
// free_subtree<true, _>.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc.h"
#include "codec.h"
#include "mutate_branch.h"
#include "mutate_convert.h"
#include "mutate_publish.h"
#include "node.h"

namespace halvern::mutate {

// ----- Leaf builder -----

// Writes a set linear leaf of n >= 1 ascending keys of K = 1..7 bytes into
// the whole edge: a new block of cap(n) x K bytes, pop0 n - 1, nothing
// skipped, tag K + 4. The edge is overwritten unread; the caller writes
// skipped key bytes afterwards. Deferred: allocates in the allocator's mode
// and stores the edge with release stores.
template <bool Deferred>
void build_leaf(alloc::NodeAlloc& alloc, Edge& edge, unsigned key_size, const std::uint64_t* keys,
                std::size_t n) noexcept;

// A new LeafBitmap1 holding the last byte of each of n keys (local mode).
node::LeafBitmap1* bitmap_leaf_of(alloc::NodeAlloc& alloc, const std::uint64_t* keys, std::size_t n) noexcept;

// ----- Set insertion -----

// Single writer, local-mode allocator. Adds key below edge (slot level
// `level`, 8 for a root edge); true when it was absent. Every pop0 on the
// way grows by 1 (the root edge holds none). The path must arrive with a
// pending delta of 0 (folded and forgotten, or fresh); when the key lands
// in a 1-byte linear leaf or a LeafBitmap1 at slot level 1 the path is
// left recorded for the container's fast path, otherwise empty.
bool insert_with_path_flat(alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key, unsigned level,
                           InsertPath& path);

// Reader-safe insertion on a collector-backed (or any) allocator. Folds and
// forgets the path on entry and records none. Versioned (Unversioned =
// false): batch flag and counter select the top edge's guard (Guard::top);
// unversioned: both ignored, the top edge unguarded.
template <bool Unversioned>
bool insert_with_path_occ(alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key, unsigned level,
                          InsertPath& path, bool batch = false, std::uint32_t* batch_counter = nullptr);

// ----- Set removal -----

// Single writer, local-mode allocator. Removes key below edge; true when it
// was present. Restores every form limit on the way back up; the edge is
// left empty when its last key goes. An absent key changes nothing.
bool remove(alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key, unsigned level);

// Reader-safe removal, versioned or unversioned as insert_with_path_occ.
template <bool Unversioned>
bool remove_occ(alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key, unsigned level, bool batch = false,
                std::uint32_t* batch_counter = nullptr);

// ----- Subtree release -----

// Gives every block below edge back and empties the edge (an edge with an
// invalid tag is left alone). Deferred = false: children cleared in place,
// blocks to the local freelists. Deferred = true: the edge is emptied
// first (a release store) and a copy of it walked; the walk only reads the
// nodes (a reader inside keeps seeing them as they were), blocks are given
// back in the allocator's mode (retired in deferred mode) after that
// store, and only the given edge is written. IsMap: map leaves, LeafBitmapL value subarrays
// and immediate value arrays.
template <bool Deferred, bool IsMap>
void free_subtree(alloc::NodeAlloc& alloc, Edge& edge) noexcept;

// free_subtree in the allocator's mode: deferred for a collector-backed
// allocator, else local.
template <bool IsMap>
inline void release_subtree(alloc::NodeAlloc& alloc, Edge& edge) noexcept {
    if (alloc.mode_word() == alloc::MODE_DEFERRED) {
        free_subtree<true, IsMap>(alloc, edge);
    } else {
        free_subtree<false, IsMap>(alloc, edge);
    }
}

// For a subtree no reader ever reached (an abandoned private build): every
// block becomes reusable at once (deferred mode: the collector's freelists,
// a BranchU back to the system). Empties the edge.
template <bool IsMap>
void free_subtree_unpublished(alloc::NodeAlloc& alloc, Edge& edge) noexcept;

}  // namespace halvern::mutate
