// Point lookup: is a key present below an edge (set flavour), what is its
// value, or where is its value slot (map flavour).
//
// Every routine takes the edge to start from, the full 64-bit key and the
// edge's slot level (a container's root edge and 8). One loop walks down
// by edge tag: a skipped-prefix check is one XOR and one mask; a 7-child
// linear branch rejects most absent digits by its nibble filter; a chain
// of BranchU nodes is walked without returning to the tag dispatch; a
// BranchB child and a LeafBitmapL value are found by one population count
// of a 32-bit bitmap word; linear leaves are searched by leaf::search.
// Invalid tags answer absent; a map-flavour walk that meets a full-range
// edge stops the process.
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

}  // namespace halvern::get
