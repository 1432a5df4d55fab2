/*
 * Provides a per-structure node allocator. It starts in a local mode, where blocks come from
 * per-size-class freelists, some of which are fed by slab pages carved into equal blocks. It can
 * be switched once to a deferred mode: allocation counts then go to per-slot shards in a record
 * that holds a shared collector, and blocks come from that collector's freelists. The accounting
 * methods add the local counters to every shard counter using saturating sums. defer_to needs an
 * allocator with no pages and empty freelists, and cover_root needs both defer_to and
 * bind_tree_word to have run first.
 */
#include "alloc.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <thread>
#include <vector>

namespace halvern::alloc {

namespace {

// On overflow the result is clamped toward the sign of b, so max + 1 yields max and min + (-1)
// yields min. Shard counters can be negative, so both directions occur.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Unsigned overflow can only go upward, so the result clamps at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

}  // namespace

// Heap-allocates the record and moves the collector handle into it. The caller keeps the raw
// pointer in deferred_, and drop deletes it.
Deferred* Deferred::install(std::shared_ptr<occ::Collector> collector) {
    auto* record = new Deferred;
    record->collector = std::move(collector);
    return record;
}

// ---------------------------------------------------------------------------
// Construction and teardown
// ---------------------------------------------------------------------------

NodeAlloc::NodeAlloc() noexcept { reset(); }

// Only overwrites fields and frees nothing. Callers must either have freed everything already
// (drop) or have handed ownership to another object (move).
void NodeAlloc::reset() noexcept {
    mode_.store(MODE_LOCAL, std::memory_order_relaxed);
    deferred_ = nullptr;
    std::fill(std::begin(freelists_), std::end(freelists_), nullptr);
    live_bytes_.store(0, std::memory_order_relaxed);
    live_nodes_.store(0, std::memory_order_relaxed);
    tree_word_.store(nullptr, std::memory_order_relaxed);
    allocations_.store(0, std::memory_order_relaxed);
    pages_ = nullptr;
    covered_root_.store(ROOT_UNCOVERED, std::memory_order_relaxed);
}

// reset runs first so that drop, called inside operator=, walks null lists instead of
// uninitialised pointers.
NodeAlloc::NodeAlloc(NodeAlloc&& other) noexcept {
    reset();
    *this = std::move(other);
}

// Self-move is rejected because drop would free the very pages and blocks that are about to be
// copied back.
NodeAlloc& NodeAlloc::operator=(NodeAlloc&& other) noexcept {
    if (this == &other) return *this;
    drop();
    mode_.store(other.mode_.load(std::memory_order_acquire), std::memory_order_release);
    deferred_ = other.deferred_;
    std::copy(std::begin(other.freelists_), std::end(other.freelists_), std::begin(freelists_));
    live_bytes_.store(other.live_bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    live_nodes_.store(other.live_nodes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    tree_word_.store(other.tree_word_.load(std::memory_order_acquire), std::memory_order_release);
    allocations_.store(other.allocations_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    pages_ = other.pages_;
    covered_root_.store(other.covered_root_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Clearing other means its later drop cannot free pages or blocks this object now owns.
    other.reset();
    return *this;
}

// Pages are freed first. In local mode, freelists of carved classes point into those pages and are
// skipped. In deferred mode no class is skipped, so every pooled block is freed one by one.
void NodeAlloc::drop() noexcept {
    for (SlabPage* page = pages_; page != nullptr;) {
        SlabPage* next = page->next;
        occ::system_free(page);
        page = next;
    }
    const bool local = mode_word() != MODE_DEFERRED;
    for (std::size_t cls = 0; cls < node::NUM_SIZE_CLASSES; ++cls) {
        // Pooled blocks of carved classes lay inside the freed pages.
        if (local && slab_carved(cls)) continue;
        for (void* block = freelists_[cls]; block != nullptr;) {
            void* next = next_of(block);
            occ::system_free(block);
            block = next;
        }
    }
    delete deferred_;  // drops the collector handle, possibly the last one
    // Clears pages_, freelists_ and deferred_, which now point at freed memory.
    reset();
}

// ---------------------------------------------------------------------------
// Allocation and release
// ---------------------------------------------------------------------------

void* NodeAlloc::carve_page(std::size_t cls) noexcept {
    // The page is zeroed, and a SlabPage header is built in place at its start and pushed onto
    // pages_. Blocks begin after PAGE_HEADER_BYTES.
    auto* bytes = static_cast<unsigned char*>(occ::system_alloc_zeroed(PAGE_BYTES, PAGE_HEADER_BYTES));
    pages_ = ::new (bytes) SlabPage{pages_, cls, {}};
    const std::uint64_t size = block_size(cls);
    unsigned char* first = bytes + PAGE_HEADER_BYTES;
    // Blocks n-1 .. 1 pushed in that order: block 1 becomes the head and
    // the page is handed out in ascending address order.
    for (std::uint64_t i = blocks_per_page(cls) - 1; i >= 1; --i) {
        void* block = first + i * size;
        set_next(block, freelists_[cls]);
        freelists_[cls] = block;
    }
    // Block 0 is never pooled; it goes straight to the caller. With 4 blocks per page the freelist
    // becomes 1, 2, 3, followed by whatever it held before.
    return first;
}

// Unclassed requests get exactly size bytes. Carved classes take the first block of a new page.
// Other classes get a full block_size allocation so the block can later be pooled for its class.
void* NodeAlloc::alloc_local_slow(BlockRequest request, std::uint64_t size, std::uint64_t align) noexcept {
    if (request.cls == node::NO_SIZE_CLASS) return occ::system_alloc_zeroed(size, align);
    if (slab_carved(request.cls)) return carve_page(request.cls);
    return occ::system_alloc_zeroed(block_size(request.cls), align);
}

// The request is counted on the current slot's shard before allocating, and the local counters are
// left alone. The collector's freelist for the class is tried first, then a zeroed system
// allocation.
void* NodeAlloc::alloc_deferred(BlockRequest request, std::uint64_t size, std::uint64_t align) noexcept {
    Shard& shard = deferred_->shards[occ::current_slot()];
    shard.bytes.fetch_add(static_cast<std::int64_t>(request.accounted), std::memory_order_relaxed);
    shard.nodes.fetch_add(1, std::memory_order_relaxed);
    shard.allocations.fetch_add(1, std::memory_order_relaxed);
    if (request.cls == node::NO_SIZE_CLASS) return occ::system_alloc_zeroed(size, align);
    if (void* block = deferred_->collector->pop_freelist(request.cls)) return block;
    return occ::system_alloc_zeroed(block_size(request.cls), align);
}

// Reverses only bytes and nodes, so total_allocations stays cumulative. A block freed on a
// different slot than the one that allocated it leaves that slot's shard negative; the sums and
// the clamp in the accounting methods absorb this.
void NodeAlloc::count_down_shard(BlockRequest request) noexcept {
    Shard& shard = deferred_->shards[occ::current_slot()];
    shard.bytes.fetch_sub(static_cast<std::int64_t>(request.accounted), std::memory_order_relaxed);
    shard.nodes.fetch_sub(1, std::memory_order_relaxed);
}

// In deferred mode the block is classified again from size and align to recover the accounted
// amount before it goes to the collector.
void NodeAlloc::free_unpublished(void* block, std::uint64_t size, std::uint64_t align) noexcept {
    if (mode_word() != MODE_DEFERRED) {
        free_block(block, size, align);
        return;
    }
    count_down_shard(classify(size, align));
    deferred_->collector->recycle_unpublished(block, size, align);
}

// ---------------------------------------------------------------------------
// Accounting
// ---------------------------------------------------------------------------

std::int64_t NodeAlloc::live_bytes() const noexcept {
    std::int64_t total = live_bytes_.load(std::memory_order_relaxed);
    if (mode_word() == MODE_DEFERRED) {
        for (const Shard& shard : deferred_->shards) {
            total = saturating_add(total, shard.bytes.load(std::memory_order_relaxed));
        }
    }
    // Clamped at zero because shards can be negative on their own, and relaxed loads of several
    // counters can observe a negative sum.
    return std::max<std::int64_t>(total, 0);
}

std::int64_t NodeAlloc::live_nodes() const noexcept {
    std::int64_t total = live_nodes_.load(std::memory_order_relaxed);
    if (mode_word() == MODE_DEFERRED) {
        for (const Shard& shard : deferred_->shards) {
            total = saturating_add(total, shard.nodes.load(std::memory_order_relaxed));
        }
    }
    return std::max<std::int64_t>(total, 0);
}

std::uint64_t NodeAlloc::total_allocations() const noexcept {
    std::uint64_t total = allocations_.load(std::memory_order_relaxed);
    if (mode_word() == MODE_DEFERRED) {
        for (const Shard& shard : deferred_->shards) {
            total = saturating_add(total, shard.allocations.load(std::memory_order_relaxed));
        }
    }
    // No clamp is needed: allocations only ever grow, and the sum saturates.
    return total;
}

// Example: a carved class with 2 pages of 10 blocks of 64 bytes and 5 pooled blocks adds 2 *
// PAGE_BYTES, with carved_in_use = 15 * 64 = 960. If live bytes are 1000, the final 40 stands for
// live memory outside the pages.
std::uint64_t NodeAlloc::bytes_held() const noexcept {
    std::uint64_t pages_of_class[node::NUM_SIZE_CLASSES] = {};
    for (const SlabPage* page = pages_; page != nullptr; page = page->next) {
        // A corrupt class index would write past pages_of_class.
        if (page->size_class >= node::NUM_SIZE_CLASSES) fatal("slab page class out of range");
        ++pages_of_class[page->size_class];
    }
    std::uint64_t held = 0;
    std::uint64_t carved_in_use = 0;
    for (std::size_t cls = 0; cls < node::NUM_SIZE_CLASSES; ++cls) {
        std::uint64_t pooled = 0;
        for (void* block = freelists_[cls]; block != nullptr; block = next_of(block)) ++pooled;
        const std::uint64_t size = block_size(cls);
        if (slab_carved(cls)) {
            held += pages_of_class[cls] * PAGE_BYTES;
            const std::uint64_t capacity = pages_of_class[cls] * blocks_per_page(cls);
            carved_in_use += (capacity > pooled ? capacity - pooled : 0) * size;
        } else {
            held += pooled * size;
        }
    }
    const auto live = static_cast<std::uint64_t>(live_bytes());
    return held + (live > carved_in_use ? live - carved_in_use : 0);
}

std::uint64_t NodeAlloc::release_free() noexcept {
    // Deferred mode releases nothing and reports 0.
    if (mode_word() == MODE_DEFERRED) return 0;
    std::uint64_t released = 0;

    // Pooled blocks of the classes not carved from pages go back one by one.
    for (std::size_t cls = 0; cls < node::NUM_SIZE_CLASSES; ++cls) {
        if (slab_carved(cls)) continue;
        for (void* block = freelists_[cls]; block != nullptr;) {
            void* next = next_of(block);
            occ::system_free(block);
            released += block_size(cls);
            block = next;
        }
        freelists_[cls] = nullptr;
    }
    if (pages_ == nullptr) return released;

    // Reads only the local counter, which in local mode is the whole count. Zero means no block is
    // handed out, so every page is fully pooled.
    if (live_bytes_.load(std::memory_order_relaxed) == 0) {
        // Nothing in use: every page goes, and the carved lists with them.
        for (SlabPage* page = pages_; page != nullptr;) {
            SlabPage* next = page->next;
            occ::system_free(page);
            released += PAGE_BYTES;
            page = next;
        }
        pages_ = nullptr;
        for (std::size_t cls = 0; cls < node::NUM_SIZE_CLASSES; ++cls) freelists_[cls] = nullptr;
        return released;
    }

    // Count the free blocks of every page; pages with all blocks free go.
    // Pages are separate allocations, so they are ordered by address value.
    struct Row {
        std::uintptr_t address;
        // Number of pooled blocks found inside this page; the page is empty when it equals
        // capacity.
        std::uint64_t free;
        std::uint64_t capacity;
        SlabPage* page;
    };
    std::vector<Row> rows;
    for (SlabPage* page = pages_; page != nullptr; page = page->next) {
        if (page->size_class >= node::NUM_SIZE_CLASSES) fatal("slab page class out of range");
        rows.push_back({reinterpret_cast<std::uintptr_t>(page), 0, blocks_per_page(page->size_class), page});
    }
    // Sorting by address lets row_of use binary search.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.address < b.address; });
    // upper_bound returns the first page above the block, and prev gives the last page at or below
    // it. A block at B + 100 maps to page B only if 100 < PAGE_BYTES.
    const auto row_of = [&rows](void* block) -> Row& {
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        auto it = std::upper_bound(rows.begin(), rows.end(), address,
                                   [](std::uintptr_t a, const Row& row) { return a < row.address; });
        if (it == rows.begin() || address - std::prev(it)->address >= PAGE_BYTES) {
            fatal("pooled block outside every slab page");
        }
        return *std::prev(it);
    };
    for (std::size_t cls = 0; cls < node::NUM_SIZE_CLASSES; ++cls) {
        if (!slab_carved(cls)) continue;
        for (void* block = freelists_[cls]; block != nullptr; block = next_of(block)) ++row_of(block).free;
    }
    const auto page_empty = [](const Row& row) { return row.free == row.capacity; };
    // If no page is entirely pooled, the carved freelists and the page list stay untouched.
    if (std::none_of(rows.begin(), rows.end(), page_empty)) return released;

    // Keep, in their order, only the pooled blocks of pages that stay.
    for (std::size_t cls = 0; cls < node::NUM_SIZE_CLASSES; ++cls) {
        if (!slab_carved(cls)) continue;
        void* head = nullptr;
        void* tail = nullptr;
        for (void* block = freelists_[cls]; block != nullptr;) {
            void* next = next_of(block);
            if (!page_empty(row_of(block))) {
                if (tail == nullptr) {
                    head = block;
                } else {
                    set_next(tail, block);
                }
                tail = block;
            }
            block = next;
        }
        // The last kept block may still link to a block in a page about to be freed.
        if (tail != nullptr) set_next(tail, nullptr);
        freelists_[cls] = head;
    }
    // Relink the pages that stay in ascending address order, lowest first.
    SlabPage* head = nullptr;
    // Walking from the highest address and pushing each kept page onto head leaves the list
    // ascending.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (page_empty(*it)) {
            occ::system_free(it->page);
            released += PAGE_BYTES;
        } else {
            it->page->next = head;
            head = it->page;
        }
    }
    pages_ = head;
    return released;
}

// ---------------------------------------------------------------------------
// Hand-over to a collector and the tree-word binding
// ---------------------------------------------------------------------------

void NodeAlloc::defer_to(std::shared_ptr<occ::Collector> collector) noexcept {
    // The checks below run before the mode switch, so a failing allocator stays in local mode.
    HALVERN_CHECK(collector != nullptr);
    if (pages_ != nullptr) {
        fatal("defer_to on an allocator that already slab-carved memory: retired slab-carved blocks would later "
              "be dealloc'ed individually (heap corruption). Rebuild the structure through a pre-deferred "
              "allocator instead.");
    }
    for (void* head : freelists_) {
        if (head != nullptr) {
            fatal("defer_to on an allocator with active freelists: per-tree freelist pop is unsynchronized "
                  "across concurrent writers");
        }
    }
    // Once-guard on the mode word: 3 not installed, 2 installing, 0 done.
    std::uint64_t state = mode_.load(std::memory_order_acquire);
    // compare_exchange_weak may fail spuriously; on failure state holds the fresh value and the
    // loop retries. Threads that see the installing state yield until the release store below.
    while (state != MODE_DEFERRED) {
        if (state == MODE_LOCAL) {
            if (mode_.compare_exchange_weak(state, MODE_INSTALLING, std::memory_order_acquire,
                                            std::memory_order_acquire)) {
                deferred_ = Deferred::install(collector);
                // The release store publishes deferred_ to any thread that acquire-loads
                // MODE_DEFERRED.
                mode_.store(MODE_DEFERRED, std::memory_order_release);
                break;
            }
        } else {
            std::this_thread::yield();
            state = mode_.load(std::memory_order_acquire);
        }
    }
    // A repeat call with the same collector passes, so the call is idempotent. shared_ptr
    // comparison compares the pointers, not the collectors.
    if (deferred_->collector != collector) fatal("NodeAlloc already deferred to a different collector");
    // The given handle is released on return; the record keeps its own.
}

// The pointer does not own the collector and stays valid only while the record lives, that is,
// until drop.
occ::Collector* NodeAlloc::collector() const noexcept {
    return mode_word() == MODE_DEFERRED ? deferred_->collector.get() : nullptr;
}

void NodeAlloc::bind_tree_word(std::atomic<std::uint64_t>* word) noexcept {
    std::atomic<std::uint64_t>* previous = tree_word_.exchange(word, std::memory_order_acq_rel);
    // Binding the same word again is accepted; binding a different word is fatal.
    if (previous != nullptr && previous != word) fatal("NodeAlloc already bound to a different tree word");
}

void NodeAlloc::cover_root() noexcept {
    // Covering the root needs both the collector handover and the tree word, in either order.
    if (mode_word() != MODE_DEFERRED) fatal("cover_root before defer_to");
    if (tree_word() == nullptr) fatal("cover_root before bind_tree_word");
    covered_root_.store(ROOT_COVERED, std::memory_order_relaxed);
}

// Unlike tree_word, an unbound word is fatal here instead of null.
std::atomic<std::uint64_t>& NodeAlloc::tree_version() const noexcept {
    std::atomic<std::uint64_t>* word = tree_word();
    if (word == nullptr) fatal("tree_version on a tree with no tree word bound");
    return *word;
}

}  // namespace halvern::alloc
