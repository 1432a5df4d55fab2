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

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "alloc.h"
#include "bits.h"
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
// branch, the release of whole subtrees and, at the end of this header,
// everything else the writers do to branches (child slots, the descent
// through them, their form limits on the way back).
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

// ---------------------------------------------------------------------------
// Pieces shared by the writers of both flavours
// ---------------------------------------------------------------------------
//
// What the set writers (mutate.cpp) and the map writers (mutate_map.cpp)
// do to branch nodes, edges and the insertion path is the same: only their
// leaves differ. These pieces are that common part; the branch steps at the
// end take what lies below the branch, the flavour's own descent, as a
// callable. As for the conversions, Deferred = false is the single writer
// of a trie no one reads (plain stores, replaced blocks back at once) and
// Deferred = true the reader-safe writer (release stores, a replaced block
// given back only after the store that unlinks it).

// ----- Edge words -----

inline constexpr std::uint64_t MINUS_ONE = ~std::uint64_t{0};  // a pop0 delta that takes one away

inline std::uint64_t address(const void* p) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
inline Edge make_edge(const void* block, std::uint64_t word1) noexcept { return Edge{address(block), word1}; }

// The pop0 held in the low `child` bytes of word 1, replaced or adjusted
// in place: the addition wraps within those bytes, so nothing carries into
// the skipped key bytes or the tag (MINUS_ONE subtracts 1).
inline std::uint64_t with_pop0(std::uint64_t word1, unsigned child, std::uint64_t pop0) noexcept {
    return (word1 & ~BYTE_MASKS[child]) | (pop0 & BYTE_MASKS[child]);
}
inline std::uint64_t add_to_pop0(std::uint64_t word1, unsigned child, std::uint64_t delta) noexcept {
    return (word1 & ~BYTE_MASKS[child]) | ((word1 + delta) & BYTE_MASKS[child]);
}
// The keys below an edge whose pop0 is its low `child` bytes.
inline std::uint64_t population_of(const Edge& edge, unsigned child) noexcept {
    return (edge.word1 & BYTE_MASKS[child]) + 1;
}
// The pop0 of a branch edge moved by delta; a child level of 8 (the root
// edge) holds none.
inline void adjust_pop0(Edge& edge, unsigned child, std::uint64_t delta) noexcept {
    if (child <= 7) edge.word1 = add_to_pop0(edge.word1, child, delta);
}

// A key lies below an edge of slot level L whose child level is C when it
// agrees with the skipped key bytes at positions C..L-1.
inline bool below_prefix(std::uint64_t word1, std::uint64_t key, unsigned level, unsigned child) noexcept {
    if (child >= level) return true;
    return ((key ^ word1) & (BYTE_MASKS[level - child] << (8 * child))) == 0;
}

// Level (1-based) just above the highest decode position in C..L-1 at
// which the key differs from the skipped bytes: the form level of the
// one-child branch that separates them.
inline unsigned split_level(std::uint64_t word1, std::uint64_t key, unsigned level, unsigned child) noexcept {
    const std::uint64_t diff = (key ^ word1) & (BYTE_MASKS[level - child] << (8 * child));
    HALVERN_CHECK(diff != 0);
    return static_cast<unsigned>((63 - std::countl_zero(diff)) / 8) + 1;
}

// The key's digit at a branch of form level F: key byte F - 1.
inline unsigned digit_at(std::uint64_t key, unsigned level) noexcept {
    return static_cast<unsigned>((key >> (8 * (level - 1))) & 0xff);
}

// ----- Branch lookups -----

// Set bits of a bitmap word below `bit`: the slot of that bit's entry in
// its group's array (BranchB subarrays, LeafBitmapL value subarrays).
inline unsigned rank_below(std::uint32_t word, unsigned bit) noexcept {
    return static_cast<unsigned>(std::popcount(word & ((std::uint32_t{1} << bit) - 1)));
}

inline unsigned branch_b_children(const node::BranchB& node) noexcept {
    unsigned total = 0;
    for (const std::uint32_t w : node.bitmap) total += static_cast<unsigned>(std::popcount(w));
    return total;
}

inline bool has_digit(const node::BranchB& node, unsigned d) noexcept {
    return ((node.bitmap[d >> 5] >> (d & 31)) & 1) != 0;
}

// The child edge of digit d, which the BranchB holds. A group with
// children and no subarray stops with "subarray".
inline Edge* branch_b_slot(const node::BranchB& node, unsigned d) noexcept {
    Edge* sub = node.subarrays[d >> 5];
    if (sub == nullptr) fatal("subarray");
    return sub + rank_below(node.bitmap[d >> 5], d & 31);
}

// Non-empty edges of a BranchU, counted 16 at a time; the count stops at
// the first block that brings it above the demotion threshold.
unsigned branch_u_children_capped(const node::BranchU& node) noexcept;

inline std::uint16_t nibble_filter(const std::uint8_t* digits, unsigned n) noexcept {
    unsigned f = 0;
    for (unsigned i = 0; i < n; ++i) f |= 1u << (digits[i] & 15);
    return static_cast<std::uint16_t>(f);
}

// Index of digit d among the first n digits of a linear branch, or -1: all
// eight digit bytes compared at once from four children on.
inline int find_digit(const std::uint8_t* digits, unsigned n, unsigned d) noexcept {
    const std::optional<unsigned> at = bits::find_byte_8(digits, n, static_cast<std::uint8_t>(d));
    return at ? static_cast<int>(*at) : -1;
}

// The slot of digit d in a linear branch, or -1; the nibble filter
// rejects most absent digits before any is compared.
template <int Slots>
inline int find_linear_slot(const node::LinearBranch<Slots>& node, unsigned d) noexcept {
    if (((node.filter >> (d & 15)) & 1) == 0) return -1;
    HALVERN_CHECK(node.count <= Slots);
    return find_digit(node.digits, node.count, d);
}

// The key's child below an edge e of slot level L: its slot in the linear
// branch, or -1; its edge in the BranchB, or null. Absent when the key
// leaves the edge's skipped bytes or its digit has no child.
template <int Slots>
inline int linear_child(const Edge& e, const node::LinearBranch<Slots>& node, std::uint64_t key,
                        unsigned level) noexcept {
    if (!below_prefix(e.word1, key, level, node.level)) return -1;
    return find_linear_slot(node, digit_at(key, node.level));
}
inline Edge* branch_b_child(const Edge& e, const node::BranchB& node, std::uint64_t key, unsigned level) noexcept {
    if (!below_prefix(e.word1, key, level, node.level)) return nullptr;
    const unsigned d = digit_at(key, node.level);
    return has_digit(node, d) ? branch_b_slot(node, d) : nullptr;
}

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
    detail::store_u32<Order>(static_cast<unsigned char*>(node) + 4,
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

// An edit of a node in place, under the node's lock for the reader-safe
// writer.
template <bool Deferred, class Edit>
inline void edit_node(std::uint32_t& version, Edit&& edit) {
    if constexpr (Deferred) lock_node(version);
    edit();
    if constexpr (Deferred) unlock_node(version);
}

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
