// Optimistic walks of a concurrent trie: point lookups and neighbour
// searches that take no lock and validate everything they read.
//
// A walk reads edges and nodes that writers may change or unlink under it.
// What keeps it sound:
//
//   - It runs while its reader is pinned on the tree's collector, so every
//     block it can reach stays allocated (unlinked blocks are retired, not
//     freed) and every pointer it reads is either null or such a block.
//   - Every word is read whole with an atomic load; words that lead to
//     another block (edge word 0, subarray and value-array pointers) with
//     acquire, pairing with the writers' release stores that published
//     them, so the block's contents are seen as published.
//   - Every read below an edge is covered by a guard: the tree word for the
//     root edge, else the version word of the branch node holding the edge.
//     A branch's version is read first (a locked word, bit 0 set, fails at
//     once), its fields and the child edge are read, and the version read
//     again; the child is followed only when it held. A leaf's answer
//     counts only once its guard has held after the search.
//   - Counts and sizes are checked before they index anything: a form level
//     outside 2..level, a linear branch over its capacity, a linear leaf
//     over its key limit or with keys longer than the level, a malformed
//     inline-key edge, a null subarray or value pointer where the bitmap
//     says there is a child all fail the attempt instead of being trusted.
//
// Edges are read word 0 first: a writer stores word 1 before word 0, so a
// new word 0 comes with its word 1.
//
// Neighbour searches record (version word, value) for every branch node
// they read from, at most 16; the caller checks every record and then the
// tree word before it trusts the answer. A walk that needs more records
// fails the attempt.
#pragma once

#include <atomic>
#include <cstdint>

#include "nav.h"
#include "node.h"
#include "occ.h"

namespace halvern::sync_nav {

using node::Edge;
using std::uint32_t;
using std::uint64_t;

enum class Step : std::uint8_t { Found, Absent, Retry };

inline uint64_t load_acquire(const uint64_t& word) noexcept {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(word)).load(std::memory_order_acquire);
}
// A pointer word that leads to another block.
template <class T>
inline T* load_pointer(T* const& word) noexcept {
    return std::atomic_ref<T*>(const_cast<T*&>(word)).load(std::memory_order_acquire);
}
inline uint32_t load_version(const uint32_t& word) noexcept {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}
// The two words of an edge slot, word 0 first.
inline Edge read_edge(const Edge& slot) noexcept {
    const uint64_t w0 = load_acquire(slot.word0);
    const uint64_t w1 = load_acquire(slot.word1);
    return Edge{w0, w1};
}

// What validates the reads below one edge.
class Guard {
public:
    static Guard tree(const std::atomic<uint64_t>& word, uint64_t value) noexcept {
        return Guard(&word, value, nullptr, 0);
    }
    static Guard node(const uint32_t& version, uint32_t value) noexcept { return Guard(nullptr, value, &version, value); }

    // The guarded word still holds the value read at the start. The acquire
    // fence keeps every read before it from moving past the check.
    bool holds() const noexcept {
        occ::acquire_fence();
        if (version_ != nullptr) {
            return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(*version_)).load(std::memory_order_relaxed) ==
                   node_value_;
        }
        return tree_->load(std::memory_order_relaxed) == tree_value_;
    }

private:
    Guard(const std::atomic<uint64_t>* t, uint64_t tv, const uint32_t* v, uint32_t nv) noexcept
        : tree_(t), tree_value_(tv), version_(v), node_value_(nv) {}
    const std::atomic<uint64_t>* tree_;
    uint64_t tree_value_;
    const uint32_t* version_;
    uint32_t node_value_;
};

// The branch versions a neighbour search read from.
class VersionRecords {
public:
    static constexpr unsigned CAPACITY = 16;

    // False when the array is full.
    bool add(const uint32_t& version, uint32_t value) noexcept {
        if (count_ == CAPACITY) return false;
        words_[count_] = &version;
        values_[count_] = value;
        ++count_;
        return true;
    }
    bool all_hold() const noexcept;
    void clear() noexcept { count_ = 0; }
    unsigned size() const noexcept { return count_; }

private:
    const uint32_t* words_[CAPACITY] = {};
    uint32_t values_[CAPACITY] = {};
    unsigned count_ = 0;
};

// A branch node opened for reading: its version word, the value seen
// there and its form level (the slot level for a BranchU).
struct Branch {
    const uint32_t* version;
    uint32_t value;
    unsigned form;

    bool holds() const noexcept { return Guard::node(*version, value).holds(); }
};

// Opens the branch an edge of slot level `level` with a branch tag points
// to: Retry when its version word is locked, its form level lies outside
// 2..level, or a linear branch counts more children than it has slots.
Step open_branch(const Edge& e, std::uint8_t tag, unsigned level, Branch& out) noexcept;

// The child of digit d of an opened branch: Found with the slot's address
// and its words read while the version held, Absent when the branch has no
// such child (version checked), Retry.
Step branch_child(const Edge& e, std::uint8_t tag, const Branch& br, unsigned d, const Edge*& slot,
                  Edge& child) noexcept;

// A point lookup below the root edge at level 8: Found (with the value in
// the map flavour), Absent, or Retry.
struct Lookup {
    Step step;
    uint64_t value;
};
template <bool IsMap>
Lookup lookup(const Edge& root, uint64_t key, const Guard& guard) noexcept;
extern template Lookup lookup<false>(const Edge&, uint64_t, const Guard&) noexcept;
extern template Lookup lookup<true>(const Edge&, uint64_t, const Guard&) noexcept;

// Neighbour searches of the map flavour below an edge whose words the
// caller read under `guard`: the smallest entry at or after the key
// (next_in) or the largest at or before it (prev_in). Found, Absent (no
// such entry below the edge) or Retry.
struct NavResult {
    Step step;
    nav::Entry entry;
};
NavResult next_in(const Edge& edge, uint64_t key, unsigned level, const Guard& guard,
                  VersionRecords& records) noexcept;
NavResult prev_in(const Edge& edge, uint64_t key, unsigned level, const Guard& guard,
                  VersionRecords& records) noexcept;

}  // namespace halvern::sync_nav
