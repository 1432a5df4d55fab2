// Optimistic writers of a concurrent trie: one attempt at inserting or
// removing a key, for the map and the set flavour.
//
// An attempt descends from the published root edge without taking a lock,
// keeping a record per branch passed (at most 8): the node, its version
// word and the value seen there. At the slot where the key belongs it makes
// at most one change while holding the version-word lock of the one node
// that holds the slot: the parent branch for a change of a leaf, immediate
// or empty edge, the branch itself when a branch gains a child. Everything
// one such lock cannot carry (a change of the root edge, a branch changing
// form, a skipped prefix to split, a full-range edge) it declines, and the
// caller completes the operation in the exclusive section.
//
// Node version word, as the writers use it: lock only from a value seen
// with bits 0 (locked) and 31 (obsolete) clear, by a compare-and-swap of v
// to v | 1; a lost swap means the node changed since it was seen. Unlock
// after a change stores v + 2 (the counter in bits 1..30 wrapping to 0, so
// that it never runs into bit 31), a back-out stores v, both only while
// bit 31 is clear. Stores under the lock follow a release fence, so a reader that
// sees one of them and then checks the version word sees the lock.
//
// Blocks. New blocks (leaves, value arrays and subarrays, BranchB
// subarrays, private subtrees) are complete before the one release store
// that links them; an edge is stored decode word first, then word 0. A
// block taken before the lock that is not published is given back as never
// seen (the collector's freelist at once); a replaced block is retired
// after the unlock, so readers still inside it keep valid memory.
//
// The attempts never touch the stored populations above the changed slot
// nor the container's population: the caller counts the key in its writer
// slot's shard and marks the key's top byte dirty.
#pragma once

#include <cstdint>

#include "alloc.h"
#include "node.h"

namespace halvern::sync_olc {

enum class Outcome : std::uint8_t {
    Inserted,  // the key was new and is now in the trie
    Replaced,  // map: the key was there; its value is replaced (value: the old one)
    Present,   // set: the key was there; nothing written
    Removed,   // the key was there and is gone (map: value holds its value)
    Absent,    // removal: the key is not in the trie; nothing written
    Retry,     // something the attempt relied on moved; nothing written
    Fallback,  // the change needs the exclusive section; nothing written
};

struct Result {
    Outcome outcome;
    std::uint64_t value;
};

// One attempt each, from the published root edge (its two words). The
// caller is an active writer of the tree, pinned on its collector.
Result insert_map(alloc::NodeAlloc& alloc, const node::Edge& root, std::uint64_t key, std::uint64_t value) noexcept;
Result insert_set(alloc::NodeAlloc& alloc, const node::Edge& root, std::uint64_t key) noexcept;
Result remove_map(alloc::NodeAlloc& alloc, const node::Edge& root, std::uint64_t key) noexcept;
Result remove_set(alloc::NodeAlloc& alloc, const node::Edge& root, std::uint64_t key) noexcept;

// The most occupied edges a BranchU keeps after an optimistic removal
// empties one: fewer and the exclusive removal demotes it.
inline constexpr std::uint64_t BRANCH_U_KEEP = 162;

}  // namespace halvern::sync_olc
