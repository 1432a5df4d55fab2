// Point lookup: is a key present below an edge (set flavour), what is its
// value, or where is its value slot (map flavour).
//
// Every routine takes the edge to start from, the full 64-bit key and the
// edge's slot level (a container's root edge and 8). A lookup is two
// per-node steps, the same for the single and the batch lookups: through a
// branch (tags 1..4) to the child the key selects, and the answer at an
// edge that is no branch. A skipped-prefix check is one XOR and one mask;
// a 7-child linear branch rejects most absent digits by its nibble filter;
// a BranchB child and a LeafBitmapL value are found by one population
// count of a 32-bit bitmap word; linear leaves are searched by
// leaf::search. Every count, form level, block and array a node names is
// checked before it is used: a malformed node answers absent (or, where
// its level could index past the format, stops). Invalid tags answer
// absent; a map-flavour walk that meets a full-range edge stops the
// process.
//
// Each operation exists in two builds with identical answers: _swar
// counts bits in registers and runs anywhere; _popcnt is compiled for the
// POPCNT instruction and may run only where bits::popcnt_rt answered yes.
// Callers read bits::popcnt_rt::STATE (or call bits::popcnt_rt::enabled())
// to choose; locate_slot does that itself.
//
// The lookups never change the trie and take no lock; callers keep
// writers out for the duration of a call. Every word is read with a
// relaxed atomic load, so reads next to a writer's atomic stores are
// well defined all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "node.h"

namespace halvern::get {

bool test_set_swar(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;
bool test_set_popcnt(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

std::optional<std::uint64_t> get_map_swar(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;
std::optional<std::uint64_t> get_map_popcnt(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// Address of the key's u64 value slot (a map linear leaf's value slot, a
// LeafBitmapL value subarray entry, word 0 of a one-key immediate's edge,
// or a map immediate's value array entry), or null when absent. Writing
// through it changes that key's value only; it stays valid until the trie
// is next changed.
std::uint64_t* locate_slot_swar(node::Edge& edge, std::uint64_t key, unsigned level) noexcept;
std::uint64_t* locate_slot_popcnt(node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// locate_slot_popcnt or locate_slot_swar, as the cached POPCNT probe says.
std::uint64_t* locate_slot(node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// ---------------------------------------------------------------------------
// Interleaved batch lookup: many keys searched at once so that the cache
// misses of different keys overlap.
//
// Up to 8 lookups are in flight, one per lane. A lane holds the edge it
// stands on, its key, its slot level and the index of its key in the
// batch. A sweep moves every active lane one step: through a branch to the
// child edge (prefetching the child's block into all cache levels), or, on
// a leaf, immediate, empty or full-range edge, to its answer; a lane whose
// lookup ended takes the next key of the batch. The answers do not depend
// on the order in which the lookups end.
//
// A lane's step is the single lookup's own per-node step (one routine
// serves both, checks and all), so a batch answers exactly as key-by-key
// lookups would. Both use POPCNT where the cached probe allows it.
// ---------------------------------------------------------------------------

// Membership of each of n keys in the set-flavour trie below `root` (slot
// level `level`, 8 for a container's root edge): found[i] is set to 1 for
// every key present; the caller has cleared it.
void test_set_batch(const node::Edge& root, const std::uint64_t* keys, std::size_t n, std::uint8_t* found,
                    unsigned level = 8) noexcept;

// Values of each of n keys in the map-flavour trie below `root`: for a key
// present, found[i] is set to 1 and values[i] to its value; the caller has
// cleared found.
void get_map_batch(const node::Edge& root, const std::uint64_t* keys, std::size_t n, std::uint64_t* values,
                   std::uint8_t* found, unsigned level = 8) noexcept;

}  // namespace halvern::get
