// The branch steps both writers share, and the insertion path cache.
//
// What the set writers (mutate.cpp) and the map writers (mutate_map.cpp)
// do to branch nodes, edges and the insertion path is the same: only their
// leaves differ. The branch steps here are that common part; they take
// what lies below the branch, the flavour's own descent, as a callable.
// Deferred = false is the single writer of a trie no one reads (plain
// stores, replaced blocks back at once) and Deferred = true the
// reader-safe writer (release stores, a replaced block given back only
// after the store that unlinks it); see mutate_publish.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include "alloc.h"
#include "codec.h"
#include "mutate_convert.h"
#include "mutate_publish.h"
#include "node.h"

namespace halvern::mutate {

// Insertion path cache of an integer container: the edge of the leaf the
// last insertion reached (a 1-byte linear leaf or bitmap leaf at slot level
// 1) and the branch edges above it, so that the container can add the next
// keys of that leaf without a descent. Entry 0 is the leaf's edge; entries
// 1..length-1 are the branch edges between the root and the leaf in no
// particular order, each with its child level (8: the root edge, no pop0).
// Keys the container adds through the cache raise pending_delta instead of
// the pop0 of entries 1..; folding adds it there.
struct InsertPath {
    Edge* entries[8] = {};
    std::uint64_t prefix = ~std::uint64_t{0};  // key >> 8 of the cached leaf; all ones: none
    std::uint8_t widths[8] = {};
    std::uint64_t length = 0;
    void* cached_bitmap_leaf = nullptr;  // LeafBitmap1 (set) or LeafBitmapL (map) block
    void* cached_linear_leaf = nullptr;  // block of a 1-byte linear leaf
    std::uint64_t pending_delta = 0;
    std::uint16_t leaf_population = 0;

    bool cached() const noexcept { return length != 0; }

    // Adds the pending delta to the pop0 of entries 1..length-1 (width at
    // most 7; the skipped key bytes and the tag stay) and zeroes it. The
    // path stays cached.
    void fold_pending() noexcept;
    // The fold, then the empty state. Nothing at all when no path is cached.
    void flush_and_forget() noexcept;
    // After a private build is published at `to`, entries that named the
    // private edge `from` name `to` instead.
    void repoint(const Edge* from, Edge* to) noexcept {
        for (std::uint64_t i = 0; i < length && i < 8; ++i) {
            if (entries[i] == from) entries[i] = to;
        }
    }
};

// ----- Insertion path of the single writer -----

// Branch edges passed on the way down, root first, with their child level.
class DescentList {
public:
    void push(Edge* edge, unsigned width) noexcept {
        if (count_ == 8) fatal("descent list overflow");
        steps_[count_++] = {edge, static_cast<std::uint8_t>(width)};
    }
    // A new key went below every edge passed: raise each pop0 (the root
    // holds none) and append the edges to a recorded path. True, for the
    // caller to return.
    bool finish(InsertPath& path) const noexcept {
        for (unsigned i = 0; i < count_; ++i) {
            const Step& s = steps_[i];
            adjust_pop0(*s.edge, s.width, 1);
            if (path.length >= 1 && path.length <= 7) {
                path.entries[path.length] = s.edge;
                path.widths[path.length] = s.width;
                ++path.length;
            }
        }
        return true;
    }

private:
    struct Step {
        Edge* edge;
        std::uint8_t width;
    };
    Step steps_[8];
    unsigned count_ = 0;
};

// Records the path for a leaf of slot level 1 that now holds `key`.
inline void record_path(InsertPath& path, Edge* leaf_edge, std::uint64_t key, void* bitmap_leaf, void* linear_leaf,
                        std::uint64_t population) noexcept {
    path.prefix = key >> 8;
    path.cached_bitmap_leaf = bitmap_leaf;
    path.cached_linear_leaf = linear_leaf;
    path.leaf_population = static_cast<std::uint16_t>(population);
    path.entries[0] = leaf_edge;
    path.widths[0] = 1;
    path.length = 1;
    path.pending_delta = 0;
}

// ----- Branch steps -----
//
// The branch cases of the writers, one routine each for both flavours.
// The single-writer insertion walks down in a loop: its steps return the
// child edge to continue at. The others recurse through the caller's
// `below`, called for the child edge that holds or takes the key with the
// child's slot level and guard:
//
//   reader-safe insertion   below(Edge& child, unsigned child_level, Guard) -> bool: a key was added
//   removal (both writers)  below(Edge& child, unsigned child_level, Guard) -> R
//
// R is the flavour's removal result: R{} is "absent", and R converts to
// true when a key went. On the way back each step keeps the branch's
// population and form limits. The *_branch routines choose the step by
// the edge's tag (1..4: 3- and 7-slot linear, BranchB, BranchU).

// Single-writer insertion: the child edge to continue at (a missing digit
// gets a new empty child first), with `level` moved to its slot level and
// the branch's edge pushed on `descent`; or null after the edge was
// rewritten by a wrap or a conversion (the path forgotten), to choose again.
// These steps, and the child addition they make, are the single writer's
// descent loop itself: forced inline, they compile into it as one body.
template <int Slots>
[[gnu::always_inline]] inline Edge* insert_flat_linear(alloc::NodeAlloc& alloc, Edge& e, std::uint64_t key,
                                                       unsigned& level, InsertPath& path,
                                                       DescentList& descent) noexcept {
    auto* node = e.block<node::LinearBranch<Slots>>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        path.flush_and_forget();
        wrap_mismatch<false>(alloc, e, key, level, f);
        return nullptr;
    }
    const unsigned d = digit_at(key, f);
    int i = find_linear_slot(*node, d);
    if (i < 0) {
        const unsigned n = node->count;
        if (n == Slots) {
            path.flush_and_forget();
            upgrade_full_linear<false, Slots>(alloc, e);
            return nullptr;
        }
        i = static_cast<int>(open_linear_slot<false>(node, n, d));
    }
    descent.push(&e, f);
    level = f - 1;
    return &node->edges[i];
}

[[gnu::always_inline]] inline Edge* insert_flat_branch_b(alloc::NodeAlloc& alloc, Edge& e, std::uint64_t key,
                                                         unsigned& level, InsertPath& path,
                                                         DescentList& descent) noexcept {
    auto* node = e.block<node::BranchB>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        path.flush_and_forget();
        wrap_mismatch<false>(alloc, e, key, level, f);
        return nullptr;
    }
    const unsigned d = digit_at(key, f);
    Edge* child;
    if (has_digit(*node, d)) {
        child = branch_b_slot(*node, d);
    } else if (branch_b_children(*node) < node::UNCOMPRESSED_THRESHOLD) {
        child = add_branch_b_child<false>(alloc, node, d);
    } else {
        path.flush_and_forget();
        upgrade_full_branch_b<false>(alloc, e, level);
        return nullptr;
    }
    descent.push(&e, f);
    level = f - 1;
    return child;
}

[[gnu::always_inline]] inline Edge* insert_flat_branch_u(Edge& e, std::uint64_t key, unsigned& level,
                                                         DescentList& descent) noexcept {
    auto* node = e.block<node::BranchU>();
    descent.push(&e, level);
    Edge* child = &node->edges[digit_at(key, level)];
    --level;
    return child;
}

// Where the single-writer descent goes on from edge e: the child a step
// returned, or e again after the step rewrote it.
inline Edge* next_edge(Edge* e, Edge* child) noexcept { return child != nullptr ? child : e; }

// Reader-safe insertion: a wrap or a conversion of the step's own edge
// (one window of its guard; choose again), or the key placed below, found
// present, or added, whereupon the edge's pop0 grows in one window.
enum class BranchInsert : std::uint8_t { retry, present, added };

template <bool Unversioned, int Slots, class Below>
BranchInsert insert_occ_linear(alloc::NodeAlloc& alloc, Edge& e, std::uint64_t key, unsigned level, Guard& guard,
                               Below&& below) {
    auto* node = e.block<node::LinearBranch<Slots>>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        wrap_guarded(guard, alloc, e, key, level, f);
        return BranchInsert::retry;
    }
    const unsigned d = digit_at(key, f);
    const unsigned n = node->count;
    const int found = find_linear_slot(*node, d);
    bool added;
    if (found >= 0) {
        added = descend<Unversioned>(node->version, [&](Guard child_guard) {
            return below(node->edges[found], f - 1, child_guard);
        });
    } else if (n == Slots) {
        guard.open();
        upgrade_full_linear<true, Slots>(alloc, e);
        guard.close();
        return BranchInsert::retry;
    } else if constexpr (Unversioned) {
        lock_node(node->version);
        const unsigned slot = open_linear_slot<true>(node, n, d);
        added = below(node->edges[slot], f - 1, Guard::none());
        unlock_node(node->version);
    } else {
        lock_node(node->version);
        const unsigned slot = open_linear_slot<true>(node, n, d);
        unlock_node(node->version);
        added = below(node->edges[slot], f - 1, Guard::counter(&node->version));
    }
    if (!added) return BranchInsert::present;
    store_population<true>(guard, e, f, 1);
    return BranchInsert::added;
}

template <bool Unversioned, class Below>
BranchInsert insert_occ_branch_b(alloc::NodeAlloc& alloc, Edge& e, std::uint64_t key, unsigned level, Guard& guard,
                                 Below&& below) {
    auto* node = e.block<node::BranchB>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        wrap_guarded(guard, alloc, e, key, level, f);
        return BranchInsert::retry;
    }
    const unsigned d = digit_at(key, f);
    if (!has_digit(*node, d)) {
        if (branch_b_children(*node) >= node::UNCOMPRESSED_THRESHOLD) {
            guard.open();
            upgrade_full_branch_b<true>(alloc, e, level);
            guard.close();
            return BranchInsert::retry;
        }
        lock_node(node->version);
        add_branch_b_child<true>(alloc, node, d);
        unlock_node(node->version);
    }
    const bool added = descend<Unversioned>(
        node->version, [&](Guard child_guard) { return below(*branch_b_slot(*node, d), f - 1, child_guard); });
    if (!added) return BranchInsert::present;
    store_population<true>(guard, e, f, 1);
    return BranchInsert::added;
}

template <bool Unversioned, class Below>
BranchInsert insert_occ_branch_u(Edge& e, std::uint64_t key, unsigned level, Guard& guard, Below&& below) {
    auto* node = e.block<node::BranchU>();
    Edge& child = node->edges[digit_at(key, level)];
    const bool added =
        descend<Unversioned>(node->version, [&](Guard child_guard) { return below(child, level - 1, child_guard); });
    if (!added) return BranchInsert::present;
    store_population<true>(guard, e, level, 1);
    return BranchInsert::added;
}

template <bool Unversioned, class Below>
BranchInsert insert_occ_branch(alloc::NodeAlloc& alloc, Edge& e, std::uint8_t tag, std::uint64_t key, unsigned level,
                               Guard& guard, Below&& below) {
    switch (tag) {
        case node::TAG_LINEAR3:
            return insert_occ_linear<Unversioned, 3>(alloc, e, key, level, guard, below);
        case node::TAG_LINEAR7:
            return insert_occ_linear<Unversioned, 7>(alloc, e, key, level, guard, below);
        case node::TAG_BRANCH_B:
            return insert_occ_branch_b<Unversioned>(alloc, e, key, level, guard, below);
        default:
            return insert_occ_branch_u<Unversioned>(e, key, level, guard, below);
    }
}

// A branch node no edge reaches any more, queued to be given back: a
// published one is marked obsolete first (a linear branch through
// free_branch_node).
template <bool Deferred, int Slots>
inline void queue_node(alloc::NodeAlloc& alloc, node::LinearBranch<Slots>* node, RetireList& unlinked) noexcept {
    if constexpr (Deferred) {
        free_branch_node(alloc, node, Slots == 3, &unlinked);
    } else {
        unlinked.add(node, sizeof(node::LinearBranch<Slots>), alloc::ALIGN_NODE);
    }
}
template <bool Deferred, class Node>
inline void queue_node(alloc::NodeAlloc&, Node* node, RetireList& unlinked) noexcept {
    if constexpr (Deferred) mark_obsolete(node->version);
    unlinked.add(node, sizeof(Node), alloc::ALIGN_NODE);
}

// The end of a removal step whose branch node lost a child and has `left`
// children: with none the node goes and the edge becomes empty; else the
// edge's pop0 is one less and, when `demote` holds, the node moves a form
// down through shrink(edge, later). Deferred: all of it in one window of
// the guard, and the blocks unlinked given back after its close.
template <bool Deferred, class Node, class Shrink>
void settle_branch(alloc::NodeAlloc& alloc, Guard& guard, Edge& edge, Node* node, unsigned child_level,
                   unsigned left, bool demote, Shrink&& shrink) noexcept {
    RetireList unlinked;
    open_window<Deferred>(guard);
    if (left == 0) {
        queue_node<Deferred>(alloc, node, unlinked);
        set_edge<Deferred>(edge, node::EMPTY_EDGE);
    } else {
        Edge v = edge;
        adjust_pop0(v, child_level, MINUS_ONE);
        if (demote) shrink(v, &unlinked);
        set_edge<Deferred>(edge, v);
    }
    close_window<Deferred>(guard);
    unlinked.release(alloc);
}

// Removal, both writers. A child left empty leaves its branch node in
// place: plainly for the single writer, under the node's lock for the
// reader-safe one, after it walked below as descend does. settle_branch
// then ends the step.

template <bool Deferred, bool Unversioned, int Slots, class Below>
auto remove_linear(alloc::NodeAlloc& alloc, Edge& e, std::uint64_t key, unsigned level, Guard& guard, Below&& below)
    -> std::invoke_result_t<Below&, Edge&, unsigned, Guard> {
    using Result = std::invoke_result_t<Below&, Edge&, unsigned, Guard>;
    auto* node = e.block<node::LinearBranch<Slots>>();
    HALVERN_CHECK(node != nullptr);
    const int found = linear_child(e, *node, key, level);
    if (found < 0) return Result{};
    const auto i = static_cast<unsigned>(found);
    const unsigned f = node->level;
    const Result r = visit_child<Deferred, Unversioned>(
        node->version, [&](Guard child_guard) { return below(node->edges[i], f - 1, child_guard); });
    if (!r) return r;
    if (!node->edges[i].is_empty()) {
        store_population<Deferred>(guard, e, f, MINUS_ONE);
        return r;
    }
    const unsigned n = node->count;
    edit_node<Deferred>(node->version, [&] { close_linear_slot<Deferred>(node, n, i); });
    settle_branch<Deferred>(alloc, guard, e, node, f, n - 1, Slots == 7 && n - 1 <= node::LINEAR7_TO_LINEAR3,
                            [&alloc](Edge& v, RetireList* later) { downgrade_l7_to_l3<Deferred>(alloc, v, later); });
    return r;
}

template <bool Deferred, bool Unversioned, class Below>
auto remove_branch_b(alloc::NodeAlloc& alloc, Edge& e, std::uint64_t key, unsigned level, Guard& guard, Below&& below)
    -> std::invoke_result_t<Below&, Edge&, unsigned, Guard> {
    using Result = std::invoke_result_t<Below&, Edge&, unsigned, Guard>;
    auto* node = e.block<node::BranchB>();
    HALVERN_CHECK(node != nullptr);
    Edge* child = branch_b_child(e, *node, key, level);
    if (child == nullptr) return Result{};
    const unsigned f = node->level;
    const Result r = visit_child<Deferred, Unversioned>(
        node->version, [&](Guard child_guard) { return below(*child, f - 1, child_guard); });
    if (!r) return r;
    if (!child->is_empty()) {
        store_population<Deferred>(guard, e, f, MINUS_ONE);
        return r;
    }
    const unsigned d = digit_at(key, f);
    const auto slot = static_cast<unsigned>(child - node->subarrays[d >> 5]);
    edit_node<Deferred>(node->version, [&] { drop_branch_b_child<Deferred>(alloc, node, d, slot); });
    const unsigned total = branch_b_children(*node);
    settle_branch<Deferred>(alloc, guard, e, node, f, total, total <= node::DEMOTION_THRESHOLD_B,
                            [&alloc](Edge& v, RetireList* later) { downgrade_b_to_l7<Deferred>(alloc, v, later); });
    return r;
}

template <bool Deferred, bool Unversioned, class Below>
auto remove_branch_u(alloc::NodeAlloc& alloc, Edge& e, std::uint64_t key, unsigned level, Guard& guard, Below&& below)
    -> std::invoke_result_t<Below&, Edge&, unsigned, Guard> {
    using Result = std::invoke_result_t<Below&, Edge&, unsigned, Guard>;
    auto* node = e.block<node::BranchU>();
    HALVERN_CHECK(node != nullptr);
    Edge& child = node->edges[digit_at(key, level)];
    const Result r = visit_child<Deferred, Unversioned>(
        node->version, [&](Guard child_guard) { return below(child, level - 1, child_guard); });
    if (!r) return r;
    if (!child.is_empty()) {
        store_population<Deferred>(guard, e, level, MINUS_ONE);
        return r;
    }
    const unsigned total = branch_u_children_capped(*node);
    settle_branch<Deferred>(
        alloc, guard, e, node, level, total, total <= node::DEMOTION_THRESHOLD_U,
        [&alloc, level](Edge& v, RetireList* later) { downgrade_u_to_b<Deferred>(alloc, v, level, later); });
    return r;
}

// The removal step for a branch edge of tag 1..4. Deferred = false: the
// single writer (Unversioned unused, the guard none).
template <bool Deferred, bool Unversioned, class Below>
auto remove_branch(alloc::NodeAlloc& alloc, Edge& e, std::uint8_t tag, std::uint64_t key, unsigned level,
                   Guard& guard, Below&& below) -> std::invoke_result_t<Below&, Edge&, unsigned, Guard> {
    switch (tag) {
        case node::TAG_LINEAR3:
            return remove_linear<Deferred, Unversioned, 3>(alloc, e, key, level, guard, below);
        case node::TAG_LINEAR7:
            return remove_linear<Deferred, Unversioned, 7>(alloc, e, key, level, guard, below);
        case node::TAG_BRANCH_B:
            return remove_branch_b<Deferred, Unversioned>(alloc, e, key, level, guard, below);
        default:
            return remove_branch_u<Deferred, Unversioned>(alloc, e, key, level, guard, below);
    }
}


}  // namespace halvern::mutate
