// Set-flavour mutation of the trie, and the edge codecs every writer uses.
//
// Edge codecs: read and write decode-word positions (each key byte at its
// own position p of word 1), pack and unpack the keys of immediates, and
// open and close slots of linear branches. They allocate nothing except
// the vector leaf_keys returns, and they stop the process on arguments
// their callers guarantee never occur.
//
// The codecs read and write edges and branch nodes only by whole aligned
// words with atomic accesses (relaxed: a plain mov on x86-64), so they
// stay well defined on a node or edge that optimistic readers can reach.
// A store into an edge writes word 1 (decode word and tag) before word 0.
// Making such a change safe for readers is the caller's part: it brackets
// it with the guard word of the edge or the lock of the node (see the
// writer protocol below); the slot codecs take the memory order of their
// stores as a template argument for callers that need release stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "alloc.h"
#include "node.h"

namespace halvern::mutate {

using node::BYTE_MASKS;
using node::Edge;
using node::ImmedKeys;

namespace detail {
using U64Alias [[gnu::may_alias]] = std::uint64_t;
using U32Alias [[gnu::may_alias]] = std::uint32_t;
using U16Alias [[gnu::may_alias]] = std::uint16_t;

// Atomic stores of naturally aligned words of any block, with the given
// memory order.
template <std::memory_order Order>
inline void store_u64(void* p, std::uint64_t v) noexcept {
    __atomic_store_n(static_cast<U64Alias*>(p), v, static_cast<int>(Order));
}
template <std::memory_order Order>
inline void store_u32(void* p, std::uint32_t v) noexcept {
    __atomic_store_n(static_cast<U32Alias*>(p), v, static_cast<int>(Order));
}
template <std::memory_order Order>
inline void store_u16(void* p, std::uint16_t v) noexcept {
    __atomic_store_n(static_cast<U16Alias*>(p), v, static_cast<int>(Order));
}
template <std::memory_order Order>
inline void store_u8(void* p, std::uint8_t v) noexcept {
    __atomic_store_n(static_cast<std::uint8_t*>(p), v, static_cast<int>(Order));
}
static_assert(static_cast<int>(std::memory_order_relaxed) == __ATOMIC_RELAXED &&
                  static_cast<int>(std::memory_order_release) == __ATOMIC_RELEASE,
              "memory orders pass straight to the atomic builtins");

// Stores an edge value into a slot: word 1 first, then word 0.
template <std::memory_order Order>
inline void store_edge(Edge& slot, std::uint64_t word0, std::uint64_t word1) noexcept {
    std::atomic_ref<std::uint64_t>(slot.word1).store(word1, Order);
    std::atomic_ref<std::uint64_t>(slot.word0).store(word0, Order);
}

// The eight digit bytes of a linear branch (node byte 8, 8-aligned).
inline std::uint64_t digit_word(const std::uint8_t* digits) noexcept {
    return __atomic_load_n(reinterpret_cast<const U64Alias*>(digits), __ATOMIC_RELAXED);
}
inline bool word_aligned(const void* p) noexcept { return (reinterpret_cast<std::uintptr_t>(p) & 7) == 0; }

// Little-endian read of `size` bytes (1..8) at `p`.
inline std::uint64_t load_le(const unsigned char* p, unsigned size) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, p, size);
    return v;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Edge codecs
// ---------------------------------------------------------------------------

// The integer formed by decode-word positions from..to-1, position `from`
// as its low byte. decode_value(e, f, f) is 0.
inline std::uint64_t decode_value(const Edge& edge, unsigned from, unsigned to) noexcept {
    HALVERN_CHECK(from <= to && to <= 7);
    return (edge.load1() >> (8 * from)) & BYTE_MASKS[to - from];
}

// Stores the key bytes of positions from..to-1 into the same positions of
// the decode word; the tag, pop0 and other positions stay.
inline void write_decode(Edge& edge, unsigned from, unsigned to, std::uint64_t key) noexcept {
    HALVERN_CHECK(from <= to && to <= 7);
    const std::uint64_t m = BYTE_MASKS[to] & ~BYTE_MASKS[from];
    const std::uint64_t w = edge.load1();
    edge.store1((w & ~m) | (key & m));
}

// Adds delta to the pop0 held in the low `child_level` bytes of word 1,
// wrapping within those bytes so nothing carries into the skipped key
// bytes or the tag.
inline void add_pop0(Edge& edge, unsigned child_level, std::uint64_t delta) noexcept {
    HALVERN_CHECK(child_level <= 7);
    const std::uint64_t m = BYTE_MASKS[child_level];
    const std::uint64_t w = edge.load1();
    edge.store1((w & ~m) | ((w + delta) & m));
}

// Keys of a set immediate: key i from edge bytes iK..iK+K-1 (byte 15, the
// tag, reads as 0).
inline ImmedKeys immed_keys(const Edge& edge, unsigned key_size, unsigned count) noexcept {
    HALVERN_CHECK(key_size <= 8 && count <= 16 && count * key_size <= 16);
    const std::uint64_t words[2] = {edge.load0(), edge.load1() & BYTE_MASKS[7]};
    unsigned char image[16];
    std::memcpy(image, words, 16);
    ImmedKeys out{};
    for (unsigned i = 0; i < count; ++i) {
        out.keys[i] = detail::load_le(image + i * key_size, key_size);
    }
    out.count = count;
    return out;
}

// Keys of a map immediate: key i from edge byte 8 + iK; at most 7 bytes.
inline ImmedKeys immed_map_keys(const Edge& edge, unsigned key_size, unsigned count) noexcept {
    HALVERN_CHECK(count * key_size <= 7);
    const std::uint64_t decode = edge.load1();
    unsigned char image[8];
    std::memcpy(image, &decode, 8);
    ImmedKeys out{};
    for (unsigned i = 0; i < count; ++i) {
        out.keys[i] = detail::load_le(image + i * key_size, key_size);
    }
    out.count = count;
    return out;
}

// Writes a set immediate of n ascending keys of K bytes. One key keeps all
// eight bytes of the key in word 0.
inline void write_immed(Edge& edge, unsigned key_size, const std::uint64_t* keys, unsigned count) noexcept {
    if (count == 1) {
        const auto tag = static_cast<std::uint8_t>(key_size << 4);
        detail::store_edge<std::memory_order_relaxed>(edge, keys[0], std::uint64_t{tag} << 56);
        return;
    }
    const auto bytes = static_cast<std::uint8_t>(key_size * count);
    if (key_size < 1 || key_size > 7 || count < 1 || bytes > 15) fatal("immediate capacity");
    unsigned char image[16] = {};
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(image + i * key_size, &keys[i], key_size);  // little-endian low bytes
    }
    image[15] = node::immed_tag(key_size, count);
    std::uint64_t words[2];
    std::memcpy(words, image, 16);
    detail::store_edge<std::memory_order_relaxed>(edge, words[0], words[1]);
}

// Opens a slot for `digit` in a linear branch of n children: the first
// index whose digit is greater (n if none) moves up with everything above
// it, and the slot gets the digit and an empty edge; returns the index.
// Stores in this order: the edges from the top down, the emptied slot,
// then the eight digit bytes as one word (digits: node byte 8). The caller
// then raises the count and ORs the digit into the nibble filter.
template <std::memory_order Order = std::memory_order_relaxed>
inline unsigned linear_insert_slot(std::uint8_t* digits, Edge* edges, unsigned slot_capacity, unsigned n,
                                   std::uint8_t digit) noexcept {
    HALVERN_CHECK(n <= 7 && n < slot_capacity && detail::word_aligned(digits));
    std::uint64_t word = detail::digit_word(digits);
    unsigned i = 0;
    while (i < n && ((word >> (8 * i)) & 0xff) <= digit) ++i;
    for (unsigned j = n; j > i; --j) detail::store_edge<Order>(edges[j], edges[j - 1].word0, edges[j - 1].word1);
    detail::store_edge<Order>(edges[i], 0, 0);
    const std::uint64_t below = BYTE_MASKS[i];  // digits 0..i-1 stay; i..n-1 move up one byte
    word = (word & below) | (std::uint64_t{digit} << (8 * i)) | ((word & ~below) << 8);
    detail::store_u64<Order>(digits, word);
    return i;
}

// Closes slot i of a linear branch of n children: later edges move down
// one place, the vacated top slot gets an empty edge and digit 0. Stores
// the edges from the bottom up, the emptied top slot, then the digit word.
// The caller updates the count and recomputes the filter.
template <std::memory_order Order = std::memory_order_relaxed>
inline void linear_remove_slot(std::uint8_t* digits, Edge* edges, unsigned slot_capacity, unsigned n,
                               unsigned i) noexcept {
    HALVERN_CHECK(n >= 1 && n <= 8 && n - 1 < slot_capacity && i < n && detail::word_aligned(digits));
    for (unsigned j = i; j + 1 < n; ++j) detail::store_edge<Order>(edges[j], edges[j + 1].word0, edges[j + 1].word1);
    detail::store_edge<Order>(edges[n - 1], 0, 0);
    const std::uint64_t word = detail::digit_word(digits);
    const std::uint64_t below = BYTE_MASKS[i];  // digits 0..i-1 stay; i+1..n-1 move down one byte
    const std::uint64_t above = (word >> 8) & ~below & BYTE_MASKS[n - 1];
    detail::store_u64<Order>(digits, (word & below) | above);
}

// Keys of a set linear leaf of n K-byte keys, with one spare slot of
// capacity for the caller's new key.
inline std::vector<std::uint64_t> leaf_keys(const Edge& edge, unsigned key_size, unsigned count) {
    HALVERN_CHECK(key_size >= 1 && key_size <= 7);
    const auto* block = edge.block<const unsigned char>();
    std::vector<std::uint64_t> keys;
    keys.reserve(count + 1);
    for (unsigned i = 0; i < count; ++i) keys.push_back(detail::load_le(block + i * key_size, key_size));
    return keys;
}

}  // namespace halvern::mutate

// ---------------------------------------------------------------------------
// Set mutation: insertion, removal, branch conversions, subtree release
// ---------------------------------------------------------------------------
//
// Insertion and removal of keys in set-flavour tries, and the routines both
// flavours share: the branch form ladder (3-child linear, 7-child linear,
// BranchB, BranchU), the wrap of a skipped prefix under a new one-child
// branch, and the release of whole subtrees.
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
//   a release store; a new block is filled before the edge that points at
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
};

// ----- Reader-safe stores -----

template <class T>
inline void store_release(T& word, T value) noexcept {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

// Stores an edge readers may be following: decode word first, then word 0,
// both with release so a reader that sees either also sees the block
// contents written before.
inline void publish_edge(Edge& slot, const Edge& value) noexcept {
    detail::store_edge<std::memory_order_release>(slot, value.word0, value.word1);
}

// One increment of a guard or version word (plain read, add, store). The
// opening increment may be relaxed: every store it guards is a release
// store, which orders it first. The closing one releases the guarded stores.
inline void bump_open(std::uint32_t& word) noexcept {
    std::atomic_ref<std::uint32_t> w(word);
    w.store(w.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline void bump_close(std::uint32_t& word) noexcept {
    std::atomic_ref<std::uint32_t> w(word);
    w.store(w.load(std::memory_order_relaxed) + 1, std::memory_order_release);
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

// ----- Leaf builder -----

// Writes a set linear leaf of n >= 1 ascending keys of K = 1..7 bytes into
// the whole edge: a new block of cap(n) x K bytes, pop0 n - 1, nothing
// skipped, tag K + 4. The edge is overwritten unread; the caller writes
// skipped key bytes afterwards. Deferred: allocates in the allocator's mode
// and stores the edge with release stores.
template <bool Deferred>
void build_leaf(alloc::NodeAlloc& alloc, Edge& edge, unsigned key_size, const std::uint64_t* keys,
                std::size_t n) noexcept;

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
// blocks to the local freelists. Deferred = true: the walk only reads the
// nodes (a reader inside keeps seeing them as they were), blocks are given
// back in the allocator's mode (retired in deferred mode), and only the
// given edge is written. IsMap: map leaves, LeafBitmapL value subarrays
// and immediate value arrays.
template <bool Deferred, bool IsMap>
void free_subtree(alloc::NodeAlloc& alloc, Edge& edge) noexcept;

// For a subtree no reader ever reached (an abandoned private build): every
// block becomes reusable at once (deferred mode: the collector's freelists,
// a BranchU back to the system). Empties the edge.
template <bool IsMap>
void free_subtree_unpublished(alloc::NodeAlloc& alloc, Edge& edge) noexcept;

}  // namespace halvern::mutate
