// The reader-safe writer protocol: how a writer changes a trie that
// optimistic readers may be walking, and the stores both kinds of writer
// make through one routine each.
//
// Two kinds of writer:
//
// - Single writer (insert_with_path_flat, remove, the Deferred = false
//   conversions, free_subtree<false, _>): the trie's allocator is in local
//   mode and nothing else reads the trie. Plain stores; replaced blocks go
//   back to the allocator's freelists at once.
//
// - Reader-safe writer (insert_with_path_occ, remove_occ, the
//   Deferred = true conversions and releases): optimistic readers may walk
//   the trie meanwhile. Every word a reader can reach is written whole with
//   a release store (an in-place leaf edit: relaxed stores after a release
//   fence, edit_leaf); a new block is filled before the edge that points at
//   it is stored; an edge is stored decode word (word 1) first, word 0
//   second. Branch nodes carry a 32-bit version word (bit 0 locked, bit 31
//   obsolete): a writer that edits a node in place adds 1 before and 1
//   after; a node that leaves the trie gets 0x80000001 ORed in and is never
//   unlocked again. A store into the routine's own top edge is bracketed
//   by its guard word (a Guard window: +1, the change, +1): the version
//   word of the node holding the edge, a batch counter, or the tree word of
//   a covered concurrent tree. Replaced blocks are retired to the epoch
//   collector, always after the store that unlinks them, and so stay
//   readable until no pinned reader can hold them.
//
//   Versioned variants (Unversioned = false) guard their top edge and pass
//   each child call the node's version word as its guard; unversioned ones
//   leave the top edge to their caller and keep each branch node on the
//   path locked while they work below it.
//
// Readers that follow the protocol read a guard word (acquire), wait or
// restart while it is odd, read what it guards, then check the word again;
// a node's child edge is read and validated before it is followed.
#pragma once

#include <atomic>
#include <cstdint>

#include "alloc.h"
#include "codec.h"
#include "node.h"
#include "occ.h"

namespace halvern::mutate {

// ----- Reader-safe stores -----

template <class T>
inline void store_release(T& word, T value) noexcept {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

// Stores an edge readers may be following: decode word first, then word 0,
// both with release so a reader that sees either also sees the block
// contents written before.
inline void publish_edge(Edge& slot, const Edge& value) noexcept {
    store_edge<std::memory_order_release>(slot, value.word0, value.word1);
}

// One increment of a guard or version word (plain read, add, store),
// wrapping as node::version_advanced does. The opening increment may be
// relaxed: every store it guards is a release store, which orders it
// first. The closing one releases the guarded stores.
inline void bump_open(std::uint32_t& word) noexcept {
    std::atomic_ref<std::uint32_t> w(word);
    w.store(node::version_advanced(w.load(std::memory_order_relaxed), 1), std::memory_order_relaxed);
}
inline void bump_close(std::uint32_t& word) noexcept {
    std::atomic_ref<std::uint32_t> w(word);
    w.store(node::version_advanced(w.load(std::memory_order_relaxed), 1), std::memory_order_release);
}
inline void lock_node(std::uint32_t& version) noexcept { bump_open(version); }
inline void unlock_node(std::uint32_t& version) noexcept { bump_close(version); }
// Locked and obsolete for good: the node is about to leave the trie.
inline void mark_obsolete(std::uint32_t& version) noexcept {
    std::atomic_ref<std::uint32_t> w(version);
    w.store(w.load(std::memory_order_relaxed) | node::VERSION_OBSOLETE | node::VERSION_LOCKED,
            std::memory_order_release);
}

// The guard word of an edge: the version word of the node that holds it or
// a batch counter (counter), the tree word of a covered tree (top), or
// nothing (none: a private edge, or one the caller guards).
class Guard {
public:
    static Guard none() noexcept { return Guard(nullptr, nullptr); }
    static Guard counter(std::uint32_t* word) noexcept { return Guard(word, nullptr); }
    // The own guard of a versioned routine's top edge: the batch counter
    // when the batch flag is set; else the bound tree word while the
    // covered-root flag is exactly 1; else none.
    static Guard top(alloc::NodeAlloc& alloc, bool batch, std::uint32_t* batch_counter) noexcept {
        if (batch) {
            HALVERN_CHECK(batch_counter != nullptr);
            return counter(batch_counter);
        }
        if (alloc.covered_root() == alloc::ROOT_COVERED) return Guard(nullptr, &alloc);
        return none();
    }

    void open() noexcept {
        if (counter_ != nullptr) {
            bump_open(*counter_);
        } else if (tree_ != nullptr) {
            std::atomic<std::uint64_t>& w = tree_->tree_version();
            w.store(w.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }
    void close() noexcept {
        if (counter_ != nullptr) {
            bump_close(*counter_);
        } else if (tree_ != nullptr) {
            std::atomic<std::uint64_t>& w = tree_->tree_version();
            w.store(w.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
    }

private:
    Guard(std::uint32_t* c, alloc::NodeAlloc* t) noexcept : counter_(c), tree_(t) {}
    std::uint32_t* counter_;
    alloc::NodeAlloc* tree_;
};

// Blocks unlinked in a private copy of an edge, to be given back after the
// store that publishes the copy (a retired block must already be
// unreachable). Holds what one conversion or removal step replaces.
class RetireList {
public:
    RetireList() noexcept = default;
    RetireList(const RetireList&) = delete;
    RetireList& operator=(const RetireList&) = delete;
    ~RetireList() { HALVERN_CHECK(count_ == 0); }

    void add(void* block, std::uint64_t size, std::uint64_t align) noexcept {
        HALVERN_CHECK(count_ < CAPACITY);
        items_[count_++] = {block, size, align};
    }
    // Gives every block back through the allocator (retired in deferred
    // mode), in the order added, and empties the list.
    void release(alloc::NodeAlloc& alloc) noexcept {
        for (unsigned i = 0; i < count_; ++i) alloc.free_block(items_[i].block, items_[i].size, items_[i].align);
        count_ = 0;
    }
    unsigned size() const noexcept { return count_; }

private:
    static constexpr unsigned CAPACITY = 16;  // a BranchB's 8 subarrays and its node, with room
    occ::Garbage items_[CAPACITY];
    unsigned count_ = 0;
};

// ----- Stores -----

// A word of a node or an array: a release store where readers may see it.
template <bool Deferred, class T>
inline void store_word(T& word, T value) noexcept {
    if constexpr (Deferred) {
        store_release(word, value);
    } else {
        word = value;
    }
}

// Stores the u32 at linear-branch bytes 4..7 (count, form level, nibble
// filter) as one word.
template <std::memory_order Order>
inline void store_linear_header(void* node, unsigned count, unsigned level, unsigned filter) noexcept {
    bits::store32<Order>(static_cast<unsigned char*>(node) + 4,
                             static_cast<std::uint32_t>(count | (level << 8) | (filter << 16)));
}

// Publishes a new value of an edge inside one window of its guard.
inline void store_guarded(Guard& guard, Edge& edge, const Edge& value) noexcept {
    guard.open();
    publish_edge(edge, value);
    guard.close();
}

// An edge value stored whole: plainly by the single writer, by
// publish_edge (set_edge) or store_guarded (replace_edge) by the
// reader-safe one.
template <bool Deferred>
inline void set_edge(Edge& slot, const Edge& value) noexcept {
    if constexpr (Deferred) {
        publish_edge(slot, value);
    } else {
        slot = value;
    }
}
template <bool Deferred>
inline void replace_edge(Guard& guard, Edge& edge, const Edge& value) noexcept {
    if constexpr (Deferred) {
        store_guarded(guard, edge, value);
    } else {
        edge = value;
    }
}

// The edge with delta added to its pop0, stored as replace_edge stores;
// at a child level of 8 (the root) the words are stored unchanged.
template <bool Deferred>
inline void store_population(Guard& guard, Edge& edge, unsigned child, std::uint64_t delta) noexcept {
    Edge v = edge;
    adjust_pop0(v, child, delta);
    replace_edge<Deferred>(guard, edge, v);
}

// The guard window around an edit in place: the reader-safe writer's only.
template <bool Deferred>
inline void open_window(Guard& guard) noexcept {
    if constexpr (Deferred) guard.open();
}
template <bool Deferred>
inline void close_window(Guard& guard) noexcept {
    if constexpr (Deferred) guard.close();
}

// A call for a child edge of a branch node whose version word is
// `version`: the unversioned writer keeps the node locked across it, the
// versioned one hands the word down as the child's guard.
template <bool Unversioned, class Call>
inline auto descend(std::uint32_t& version, Call&& call) {
    if constexpr (Unversioned) {
        lock_node(version);
        auto r = call(Guard::none());
        unlock_node(version);
        return r;
    } else {
        return call(Guard::counter(&version));
    }
}

// A call for the child edge of a branch node whose version word is
// `version`: the single writer's plain call, or descend's.
template <bool Deferred, bool Unversioned, class Call>
inline auto visit_child(std::uint32_t& version, Call&& call) {
    if constexpr (Deferred) {
        return descend<Unversioned>(version, call);
    } else {
        return call(Guard::none());
    }
}

// The writer a trie on this allocator gets: the single writer in local
// mode; in deferred mode the reader-safe writer, versioned while the
// covered-root flag is non-zero, unversioned otherwise.
enum class WriterKind : std::uint8_t { Single, Unversioned, Versioned };

inline WriterKind writer_for(const alloc::NodeAlloc& alloc) noexcept {
    if (alloc.mode_word() != alloc::MODE_DEFERRED) return WriterKind::Single;
    return alloc.covered_root() != alloc::ROOT_UNCOVERED ? WriterKind::Versioned : WriterKind::Unversioned;
}

// An edit of a leaf block in place by the leaf editors (leaf::shared_keys),
// inside a window the caller opened. The editors store relaxed, where every
// other guarded store is a release store: for the reader-safe writer a
// release fence first orders the increments that opened the edit's window
// (its own, or the locks of the nodes above it) before the editor's
// stores. ThreadSanitizer models no fences (GCC warns about them), so its
// builds leave it out; on x86-64 it emits nothing.
template <bool Deferred, class Edit>
inline void edit_leaf(Edit&& edit) {
#if !defined(__SANITIZE_THREAD__)
    if constexpr (Deferred) std::atomic_thread_fence(std::memory_order_release);
#endif
    edit();
}

// An edit of a node in place, under the node's lock for the reader-safe
// writer.
template <bool Deferred, class Edit>
inline void edit_node(std::uint32_t& version, Edit&& edit) {
    if constexpr (Deferred) lock_node(version);
    edit();
    if constexpr (Deferred) unlock_node(version);
}

}  // namespace halvern::mutate
