// Node allocator: the per-container allocator of every trie block
// (branch nodes, leaves, bitmap leaves, BranchB subarrays, value arrays,
// root-leaf blocks).
//
// Requests. A block is asked for by exact size with alignment 16 (leaves,
// subarrays, value arrays, root leaves), or as a 64-aligned node kind: 64
// bytes (class 1), 128 bytes (class 3) or a 4160-byte BranchU (no class).
// A 16-aligned size has the class SIZE_TO_CLASS[size] when the table has
// one; 64-aligned sizes use classes 0..5. Blocks carry no header: the
// caller passes the same size and alignment back when it gives one up.
// The accounted size, what the byte counters move by, is the size rounded
// up to 16 for exact sizes and the block size for the 64-aligned kinds
// (class size rounded up to its alignment; 4160 for a BranchU).
//
// Local mode (mode word non-zero; every plain container): one writer.
// Each of the 62 classes has an intrusive LIFO freelist (first 8 bytes of
// a free block = next free block). Classes whose size is at most 256 are
// carved from 4096-byte, 64-aligned slab pages:
//
//   SlabPage   bytes 0..7 next page, 8..15 class, 16..63 zero,
//              then 4032 / block size blocks from byte 64
//
// Everything else is a direct zeroed system allocation; freed classed
// blocks are pooled, blocks without a class go back to the system.
//
// Deferred mode (mode word 0, after defer_to; the concurrent containers):
// many writer threads. The allocator's own freelists and pages stay empty;
// blocks come from the collector's stripe freelists or the system, and a
// freed block is retired to the collector, which reclaims it two epochs
// later (retire only after the store that unlinks the block; see occ.h).
// Counters move to 64 shards, one cache line per global writer slot; a
// shard may go negative, only sums over all shards mean anything.
//
// The allocator also carries the concurrent tree's tree word and the
// covered-root flag that versioned writers read: 0 not covered, 1 covered
// (versioned writers bump the tree word around stores into their top
// edge), 2 covered while the caller holds the tree word odd itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "node.h"
#include "occ.h"

namespace halvern::alloc {

inline constexpr std::uint64_t ALIGN_EXACT = 16;  // exact-size blocks
inline constexpr std::uint64_t ALIGN_NODE = 64;   // 64-aligned node kinds
inline constexpr std::uint64_t NODE64_BYTES = 64;
inline constexpr std::uint64_t NODE128_BYTES = 128;
inline constexpr std::uint64_t BRANCH_U_BYTES = 4160;

inline constexpr std::uint64_t PAGE_BYTES = 4096;
inline constexpr std::uint64_t PAGE_HEADER_BYTES = 64;
inline constexpr std::uint64_t PAGE_PAYLOAD_BYTES = PAGE_BYTES - PAGE_HEADER_BYTES;
inline constexpr std::uint64_t SLAB_CLASS_MAX_SIZE = 256;

// Mode word values: callers only ever test for zero.
inline constexpr std::uint64_t MODE_LOCAL = 3;
inline constexpr std::uint64_t MODE_INSTALLING = 2;
inline constexpr std::uint64_t MODE_DEFERRED = 0;

// Covered-root flag values.
inline constexpr std::uint8_t ROOT_UNCOVERED = 0;
inline constexpr std::uint8_t ROOT_COVERED = 1;
inline constexpr std::uint8_t ROOT_HELD_ODD = 2;

static_assert(BRANCH_U_BYTES == sizeof(node::BranchU), "a BranchU block is the node itself");

// Block size of a class: the class size rounded up to its alignment.
inline constexpr std::uint64_t block_size(std::size_t cls) noexcept {
    const node::SizeClass c = node::NODE_SIZE_CLASSES[cls];
    return (c.size + c.align - 1) & ~(c.align - 1);
}
// Classes carved from slab pages: those whose size is at most 256 bytes.
inline constexpr bool slab_carved(std::size_t cls) noexcept {
    return node::NODE_SIZE_CLASSES[cls].size <= SLAB_CLASS_MAX_SIZE;
}
inline constexpr std::uint64_t blocks_per_page(std::size_t cls) noexcept {
    return PAGE_PAYLOAD_BYTES / block_size(cls);
}
static_assert(block_size(0) == 64 && block_size(15) == 32 && block_size(5) == 2048,
              "block sizes round the class size up to the class alignment");
static_assert(slab_carved(4) && slab_carved(56) && !slab_carved(5) && !slab_carved(57),
              "classes 0..4 and 6..56 are carved from pages");
static_assert(blocks_per_page(1) == 63 && blocks_per_page(3) == 31 && blocks_per_page(4) == 15 &&
                  blocks_per_page(6) == 252,
              "a page serves 15 to 252 blocks");

// A request resolved: its class (or NO_SIZE_CLASS) and accounted size.
struct BlockRequest {
    std::uint8_t cls;
    std::uint64_t accounted;
};

// Largest size a layout can have once rounded up to its alignment.
inline constexpr std::uint64_t MAX_LAYOUT_BYTES = std::numeric_limits<std::int64_t>::max();

// Resolves (size, alignment). Alignments other than 16 and 64, and sizes
// that overflow a signed size when rounded up to the alignment, have no
// layout and stop the process ("valid node layout").
inline BlockRequest classify(std::uint64_t size, std::uint64_t align) noexcept {
    if (align == ALIGN_EXACT && size <= MAX_LAYOUT_BYTES - (ALIGN_EXACT - 1)) {
        return {occ::block_class(size, align), (size + 15) & ~std::uint64_t{15}};
    }
    if (align == ALIGN_NODE && size <= MAX_LAYOUT_BYTES - (ALIGN_NODE - 1)) {
        const std::uint8_t cls = node::aligned64_class(size);
        return {cls, cls != node::NO_SIZE_CLASS ? block_size(cls) : (size + 63) & ~std::uint64_t{63}};
    }
    fatal("valid node layout");
}

// Header of a slab page; its blocks follow from byte 64.
struct alignas(64) SlabPage {
    SlabPage* next;
    std::uint64_t size_class;
    std::uint8_t unused[48];
};
static_assert(sizeof(SlabPage) == PAGE_HEADER_BYTES, "blocks start at page byte 64");

// Counters of one global writer slot, on its own cache line.
struct alignas(64) Shard {
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int64_t> nodes{0};
    std::atomic<std::uint64_t> allocations{0};
};
static_assert(sizeof(Shard) == 64, "one shard per cache line");

// The record of deferred mode: 64 shards and a handle on the collector.
struct alignas(64) Deferred {
    Shard shards[occ::SLOT_COUNT];
    std::shared_ptr<occ::Collector> collector;

    // A new record with zeroed shards holding its own collector handle.
    static Deferred* install(std::shared_ptr<occ::Collector> collector);
};

class NodeAlloc {
public:
    // Local mode, no freelists, pages, counters, tree word or cover.
    NodeAlloc() noexcept;
    // Takes over everything; the source is left as a new allocator. Not to
    // be used while any other thread works with either allocator.
    NodeAlloc(NodeAlloc&& other) noexcept;
    NodeAlloc& operator=(NodeAlloc&& other) noexcept;
    NodeAlloc(const NodeAlloc&) = delete;
    NodeAlloc& operator=(const NodeAlloc&) = delete;
    ~NodeAlloc() { drop(); }

    // A zeroed block of `size` bytes (alignment 16 or 64).
    void* alloc_block(std::uint64_t size, std::uint64_t align) noexcept;
    // Gives back a block with the size and alignment it was asked for with.
    // Deferred mode: counted down in the caller's shard and retired; the
    // caller has already unlinked it.
    void free_block(void* block, std::uint64_t size, std::uint64_t align) noexcept;
    // Gives back a block no reader can ever have seen (part of an abandoned
    // private build). Deferred mode: counted down and made reusable at once
    // through the collector's recycle; local mode: as free_block.
    void free_unpublished(void* block, std::uint64_t size, std::uint64_t align) noexcept;

    // Heap bytes held: every page, pooled blocks outside pages and live
    // blocks outside pages.
    std::uint64_t bytes_held() const noexcept;
    // Returns free memory to the system; the bytes released. 0 in deferred
    // mode (the collector's pools are released there).
    std::uint64_t release_free() noexcept;

    // Moves a fresh allocator to deferred mode for good, consuming the
    // handle. Refuses an allocator with pages or pooled blocks, or one
    // already deferred to another collector; again with the same collector
    // changes nothing.
    void defer_to(std::shared_ptr<occ::Collector> collector) noexcept;
    // Binds the concurrent tree's tree word; the same word again is fine.
    void bind_tree_word(std::atomic<std::uint64_t>* word) noexcept;
    // Sets the covered-root flag to 1; after defer_to and bind_tree_word.
    void cover_root() noexcept;
    // The bound tree word; versioned writers increment it around stores
    // into their top edge while the covered-root flag is exactly 1.
    std::atomic<std::uint64_t>& tree_version() const noexcept;

    // Live bytes (deferred mode: plus every shard, saturating), 0 if negative.
    std::int64_t live_bytes() const noexcept;
    // Live blocks, summed like live_bytes.
    std::int64_t live_nodes() const noexcept;
    // Allocations ever made (deferred mode: plus every shard, saturating).
    std::uint64_t total_allocations() const noexcept;

    // Teardown, after the owner gave back every live block: frees pages and
    // pooled blocks and releases the deferred record with its collector
    // handle. Leaves the allocator as new, so dropping twice is harmless.
    void drop() noexcept;

    std::uint64_t mode_word() const noexcept { return mode_.load(std::memory_order_acquire); }
    bool is_deferred() const noexcept { return mode_word() == MODE_DEFERRED; }
    // The collector of deferred mode; null in local mode.
    occ::Collector* collector() const noexcept;
    // Binding of the tree word; null when unbound.
    std::atomic<std::uint64_t>* tree_word() const noexcept { return tree_word_.load(std::memory_order_acquire); }

    std::uint8_t covered_root() const noexcept { return covered_root_.load(std::memory_order_relaxed); }
    // For the concurrent containers' exclusive section, which switches the
    // flag between 1 and 2 while it holds the tree's writer lock.
    void set_covered_root(std::uint8_t flag) noexcept { covered_root_.store(flag, std::memory_order_relaxed); }

private:
    void* alloc_local_slow(BlockRequest request, std::uint64_t size, std::uint64_t align) noexcept;
    void* alloc_deferred(BlockRequest request, std::uint64_t size, std::uint64_t align) noexcept;
    void count_down_shard(BlockRequest request) noexcept;
    void* carve_page(std::size_t cls) noexcept;
    void reset() noexcept;

    static void* next_of(void* block) noexcept {
        void* next;
        std::memcpy(&next, block, sizeof next);
        return next;
    }
    static void set_next(void* block, void* next) noexcept { std::memcpy(block, &next, sizeof next); }

    std::atomic<std::uint64_t> mode_;
    Deferred* deferred_;
    void* freelists_[node::NUM_SIZE_CLASSES];
    std::atomic<std::int64_t> live_bytes_;
    std::atomic<std::int64_t> live_nodes_;
    std::atomic<std::atomic<std::uint64_t>*> tree_word_;
    std::atomic<std::uint64_t> allocations_;
    SlabPage* pages_;
    std::atomic<std::uint8_t> covered_root_;
};

// ---------------------------------------------------------------------------
// Hot paths: local-mode freelist hits stay inline.
// ---------------------------------------------------------------------------

inline void* NodeAlloc::alloc_block(std::uint64_t size, std::uint64_t align) noexcept {
    const BlockRequest request = classify(size, align);
    if (mode_word() == MODE_DEFERRED) return alloc_deferred(request, size, align);
    live_bytes_.fetch_add(static_cast<std::int64_t>(request.accounted), std::memory_order_relaxed);
    live_nodes_.fetch_add(1, std::memory_order_relaxed);
    allocations_.fetch_add(1, std::memory_order_relaxed);
    if (request.cls != node::NO_SIZE_CLASS) {
        if (void* head = freelists_[request.cls]) {
            freelists_[request.cls] = next_of(head);
            std::memset(head, 0, size);
            return head;
        }
    }
    return alloc_local_slow(request, size, align);
}

inline void NodeAlloc::free_block(void* block, std::uint64_t size, std::uint64_t align) noexcept {
    const BlockRequest request = classify(size, align);
    if (mode_word() == MODE_DEFERRED) {
        count_down_shard(request);
        collector()->retire(block, size, align);
        return;
    }
    live_bytes_.fetch_sub(static_cast<std::int64_t>(request.accounted), std::memory_order_relaxed);
    live_nodes_.fetch_sub(1, std::memory_order_relaxed);
    if (request.cls != node::NO_SIZE_CLASS) {
        set_next(block, freelists_[request.cls]);
        freelists_[request.cls] = block;
    } else {
        occ::system_free(block);
    }
}

}  // namespace halvern::alloc
