// Branch conversions: the form ladder of branch nodes (3-child linear,
// 7-child linear, BranchB, BranchU) and the wrap of a skipped prefix under
// a new one-child branch, the arrays sized by capacity class that BranchB
// subarrays and map value arrays use, and the edits of a branch's child
// slots in place. Child edges move as opaque 16-byte values, so both
// flavours use these.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "alloc.h"
#include "codec.h"
#include "mutate_publish.h"
#include "node.h"

namespace halvern::mutate {

// ----- Branch growth and shrinking -----
//
// Each conversion moves one branch node a step along the form ladder; child
// edges move as opaque 16-byte values, so both flavours use them. Digits,
// child order and populations never change; the decode word stays (the
// child level is the same before and after). Deferred = false: local-mode
// allocator, no readers. Deferred = true: allocates in whatever mode the
// allocator is in, marks the replaced node obsolete, stores the new node
// into `edge` (decode word, then word 0) and then gives the old blocks back
// (retired in deferred mode). When `edge` is a private copy that the
// caller publishes later, pass `later`: the old blocks go there and the
// caller releases them after its own store.

// edge becomes a 3-child linear branch of form level a (1..7) with one
// child, the old node or leaf, under the digit the edge skipped at level a.
// b is the edge's slot level (a <= b, b <= 7 when a < b), p the population
// behind it. Gives nothing back.
template <bool Deferred>
void wrap_skip_level(alloc::NodeAlloc& alloc, Edge& edge, unsigned a, unsigned b, std::uint64_t p) noexcept;

template <bool Deferred>
void upgrade_l3_to_l7(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later = nullptr) noexcept;
template <bool Deferred>
void upgrade_l7_to_b(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later = nullptr) noexcept;
// The BranchB's form level must equal the edge's slot level.
template <bool Deferred>
void upgrade_b_to_u(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later = nullptr) noexcept;
// level: the edge's slot level, the new BranchB's form level.
template <bool Deferred>
void downgrade_u_to_b(alloc::NodeAlloc& alloc, Edge& edge, unsigned level, RetireList* later = nullptr) noexcept;
template <bool Deferred>
void downgrade_b_to_l7(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later = nullptr) noexcept;
template <bool Deferred>
void downgrade_l7_to_l3(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later = nullptr) noexcept;

// A linear branch no edge will reach again: marked obsolete, then given
// back (64 bytes when small, else 128), or queued on `later`.
void free_branch_node(alloc::NodeAlloc& alloc, void* node, bool small, RetireList* later = nullptr) noexcept;

// ----- Arrays sized by capacity class -----
//
// BranchB subarrays (edges), map immediate value arrays and LeafBitmapL
// value subarrays (u64 values) grow and shrink one entry at a time; a block
// for `count` entries has cap(count) of them.

template <class T>
inline std::uint64_t array_bytes(std::uint64_t count) noexcept {
    static_assert(sizeof(T) == sizeof(Edge) || sizeof(T) == sizeof(std::uint64_t), "an edge or a value");
    return node::cap(count) * sizeof(T);
}

// A zeroed block for `count` entries.
template <class T>
inline T* new_array(alloc::NodeAlloc& alloc, std::uint64_t count) noexcept {
    return static_cast<T*>(alloc.alloc_block(array_bytes<T>(count), alloc::ALIGN_EXACT));
}

// A new block for count + 1 entries holding the `count` entries of `old`
// around an empty (zero) entry at `gap`. Private until the caller
// publishes it; `old` is only read.
template <class T>
inline T* grown_array(alloc::NodeAlloc& alloc, const T* old, unsigned count, unsigned gap) noexcept {
    T* grown = new_array<T>(alloc, count + 1);
    if (count > 0) {
        std::copy(old, old + gap, grown);
        std::copy(old + gap, old + count, grown + gap + 1);
    }
    return grown;
}

// A new block for count - 1 entries holding the entries of `old` but the
// one at `drop`.
template <class T>
inline T* shrunk_array(alloc::NodeAlloc& alloc, const T* old, unsigned count, unsigned drop) noexcept {
    T* shrunk = new_array<T>(alloc, count - 1);
    std::copy(old, old + drop, shrunk);
    std::copy(old + drop + 1, old + count, shrunk + drop);
    return shrunk;
}

template <class T>
inline void free_array(alloc::NodeAlloc& alloc, T* block, unsigned count) noexcept {
    alloc.free_block(block, array_bytes<T>(count), alloc::ALIGN_EXACT);
}

// Fills a new BranchB with the children `each` yields in ascending digit
// order (each(visit) calls visit(d, edge) once a child): group counts and
// bits first, then one subarray per group that has children.
template <class Each>
inline void fill_branch_b(alloc::NodeAlloc& alloc, node::BranchB* node, const Each& each) noexcept {
    each([node](unsigned d, const Edge&) {
        ++node->rank[d >> 5];
        node->bitmap[d >> 5] |= std::uint32_t{1} << (d & 31);
    });
    for (unsigned g = 0; g < 8; ++g) {
        if (node->rank[g] != 0) node->subarrays[g] = new_array<Edge>(alloc, node->rank[g]);
    }
    unsigned fill[8] = {};
    each([node, &fill](unsigned d, const Edge& child) { node->subarrays[d >> 5][fill[d >> 5]++] = child; });
}

// ----- Child edits of a branch in place -----
//
// On a published node (Deferred) the caller holds the node's lock; every
// word is stored whole with release, in an order that never lets a reader
// index past an array.

// Opens a child slot for digit d in a linear branch of n < Slots
// children: edges from the slot on move up one place (the last first,
// each as two stores), the slot is emptied, then the digit bytes and the
// count, level and filter word are stored. Returns the slot.
template <bool Deferred, int Slots>
inline unsigned open_linear_slot(node::LinearBranch<Slots>* node, unsigned n, unsigned d) noexcept {
    constexpr std::memory_order order = Deferred ? std::memory_order_release : std::memory_order_relaxed;
    const unsigned i = linear_insert_slot<order>(node->digits, node->edges, Slots, n, static_cast<std::uint8_t>(d));
    store_linear_header<order>(node, n + 1, node->level, node->filter | (1u << (d & 15)));
    return i;
}

// Closes slot i of a linear branch of n children: later edges move down
// one place, the vacated last slot and digit are zeroed, then the digit
// bytes and the count, level and filter word are stored.
template <bool Deferred, int Slots>
inline void close_linear_slot(node::LinearBranch<Slots>* node, unsigned n, unsigned i) noexcept {
    constexpr std::memory_order order = Deferred ? std::memory_order_release : std::memory_order_relaxed;
    linear_remove_slot<order>(node->digits, node->edges, Slots, n, i);
    store_linear_header<order>(node, n - 1, node->level, nibble_filter(node->digits, n - 1));
}

// Adds digit d's (empty) child to a BranchB whose group has room or gets a
// larger subarray, and returns its edge. The new subarray is stored before
// the group count and bitmap bit, so a reader never indexes past a
// subarray; the old one is given back after its pointer is replaced. A
// group with children and no subarray stops with "subarray".
template <bool Deferred>
[[gnu::always_inline]] inline Edge* add_branch_b_child(alloc::NodeAlloc& alloc, node::BranchB* node,
                                                        unsigned d) noexcept {
    const unsigned g = d >> 5;
    const unsigned r = rank_below(node->bitmap[g], d & 31);
    const unsigned c = node->rank[g];
    Edge* sub = node->subarrays[g];
    if (c > 0 && sub == nullptr) fatal("subarray");
    if (node::cap(c + 1) == node::cap(c)) {  // never for an empty group: cap(1) > cap(0)
        if constexpr (Deferred) {
            for (unsigned j = c; j > r; --j) publish_edge(sub[j], sub[j - 1]);
            publish_edge(sub[r], node::EMPTY_EDGE);
        } else {
            std::memmove(static_cast<void*>(sub + r + 1), sub + r, (c - r) * sizeof(Edge));
            sub[r] = node::EMPTY_EDGE;
        }
    } else {
        store_word<Deferred>(node->subarrays[g], grown_array(alloc, sub, c, r));
        if (c > 0) free_array(alloc, sub, c);
    }
    store_word<Deferred>(node->rank[g], static_cast<std::uint16_t>(c + 1));
    store_word<Deferred>(node->bitmap[g], node->bitmap[g] | (std::uint32_t{1} << (d & 31)));
    return node->subarrays[g] + r;
}

// Takes digit d's (now empty) child, slot r of its group, out of a
// BranchB. The bitmap bit and group count go first, so a reader never
// computes a slot past a shrunken subarray; blocks are given back after
// they are unlinked.
template <bool Deferred>
void drop_branch_b_child(alloc::NodeAlloc& alloc, node::BranchB* node, unsigned d, unsigned r) noexcept;

extern template void drop_branch_b_child<false>(alloc::NodeAlloc&, node::BranchB*, unsigned, unsigned) noexcept;
extern template void drop_branch_b_child<true>(alloc::NodeAlloc&, node::BranchB*, unsigned, unsigned) noexcept;

// ----- Branches that must change form before they take a key -----

// A new, empty 3-slot linear branch of form level F (8: a new root).
inline Edge new_linear_branch(alloc::NodeAlloc& alloc, unsigned level) noexcept {
    auto* node = static_cast<node::LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
    node->level = static_cast<std::uint8_t>(level);
    return make_edge(node, node::make_word1(node::TAG_LINEAR3, 0));
}

// A node whose skipped bytes the key leaves goes under a one-child branch
// at the highest differing level. The caller opens the guard window or
// forgets its path around it.
template <bool Deferred>
inline void wrap_mismatch(alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key, unsigned level,
                          unsigned child) noexcept {
    wrap_skip_level<Deferred>(alloc, edge, split_level(edge.word1, key, level, child), level,
                              population_of(edge, child));
}
inline void wrap_guarded(Guard& guard, alloc::NodeAlloc& alloc, Edge& edge, std::uint64_t key, unsigned level,
                         unsigned child) noexcept {
    guard.open();
    wrap_mismatch<true>(alloc, edge, key, level, child);
    guard.close();
}

// A full linear branch grows a form: 3 slots to 7, 7 slots to a BranchB.
template <bool Deferred, int Slots>
inline void upgrade_full_linear(alloc::NodeAlloc& alloc, Edge& edge) noexcept {
    if constexpr (Slots == 3) {
        upgrade_l3_to_l7<Deferred>(alloc, edge);
    } else {
        upgrade_l7_to_b<Deferred>(alloc, edge);
    }
}

// A BranchB at its most children at slot level L: one that skips key
// bytes first goes under a one-child branch at its form level + 1 (a
// BranchU skips nothing); one that does not becomes a BranchU.
template <bool Deferred>
inline void upgrade_full_branch_b(alloc::NodeAlloc& alloc, Edge& edge, unsigned level) noexcept {
    const unsigned f = edge.block<node::BranchB>()->level;
    if (f < level) {
        wrap_skip_level<Deferred>(alloc, edge, f + 1, level, population_of(edge, f));
    } else {
        upgrade_b_to_u<Deferred>(alloc, edge);
    }
}

// A full linear leaf of slot level L split to take one more key. `run`
// holds its entries and the new one in key order, each key whole (its low
// L bytes from the leaf, the bytes above them from the new key), and
// key(entry) reads an entry's key. When all keys differ only in their last
// byte, target becomes bitmap_leaf(run), carrying key bytes 1..L-1 as
// skipped bytes; else an empty 3-slot linear branch at the highest byte
// where they differ, skipping the key bytes above it, into which
// reinsert(target, entry) puts every entry, and whose pop0 then counts
// them. Nothing is read from target: it may be the leaf's own edge.
template <class Run, class Key, class BitmapLeaf, class Reinsert>
void split_full_leaf(alloc::NodeAlloc& alloc, Edge& target, unsigned level, const Run& run, Key&& key,
                     BitmapLeaf&& bitmap_leaf, Reinsert&& reinsert) {
    const std::uint64_t first = key(run.front());
    const std::uint64_t diff = (first ^ key(run.back())) & BYTE_MASKS[level];
    HALVERN_CHECK(level <= 7 && diff != 0);
    const unsigned f = static_cast<unsigned>(63 - std::countl_zero(diff)) / 8 + 1;
    Edge built = f == 1 ? bitmap_leaf(run) : new_linear_branch(alloc, f);
    write_decode(built, f, level, first);
    target = built;
    if (f == 1) return;
    for (const auto& entry : run) reinsert(target, entry);
    target.word1 = with_pop0(target.word1, f, run.size() - 1);
}

}  // namespace halvern::mutate
