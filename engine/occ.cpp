/*
 * Supplies zeroed system blocks, per-thread writer slots, and an epoch collector that puts off
 * freeing retired blocks until no pinned reader can still hold them. A writer claims its slot
 * once, and the slot is cached in SLOT. retire files a block in the bin of the current epoch's row
 * and the caller's stripe. try_advance moves the epoch on only when every registered reader is
 * unpinned or announces the current epoch. It then empties the row two epochs back into per-stripe
 * free lists, or into system_free for sizes without a class. pop_freelist hands recycled blocks
 * out zeroed, and drain and release_free_lists return everything to the system.
 */
#include "occ.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvern::occ {

// ---------------------------------------------------------------------------
// System memory
// ---------------------------------------------------------------------------

namespace {

// The text holds at most 34 fixed characters plus 20 digits, so the 64-byte buffer never truncates
// it.
[[noreturn]] void out_of_memory(std::uint64_t size) noexcept {
    char text[64];
    std::snprintf(text, sizeof text, "memory allocation of %llu bytes failed",
                  static_cast<unsigned long long>(size));
    fatal(text);
}

}  // namespace

void* system_alloc_zeroed(std::uint64_t size, std::uint64_t align) noexcept {
    // A zero size is raised to 1, so both allocators are asked for a real block and a null result
    // always means failure.
    if (size == 0) size = 1;
    void* block;
    if (align <= alignof(std::max_align_t)) {
        block = std::calloc(1, size);
    } else {
        // aligned_alloc wants a size that is a multiple of the alignment, and the mask assumes
        // align is a power of two; size 100 at align 64 asks for 128 bytes, all of them zeroed.
        const std::uint64_t rounded = (size + align - 1) & ~(align - 1);
        block = std::aligned_alloc(align, rounded);
        if (block != nullptr) std::memset(block, 0, rounded);
    }
    // Failure stops the process, so callers never receive null.
    if (block == nullptr) out_of_memory(size);
    return block;
}

void system_free(void* block) noexcept { std::free(block); }

// ---------------------------------------------------------------------------
// Global writer slots
// ---------------------------------------------------------------------------

std::atomic<std::uint64_t> ALLOC_SLOTS_MASK{0};
// Spreads threads round-robin over shared slots once every mask bit is held.
std::atomic<std::uint64_t> OVERFLOW_COUNTER{0};
// Only grows: it is the largest slot % STRIPES + 1 any claim has seen, and it is the number of
// stripes try_advance scans.
std::atomic<std::uint64_t> STRIPE_BOUND{0};

// The bit a thread holds, released by the thread-exit destructor. Threads
// on a shared overflow slot hold no bit and release nothing.
struct Registration {
    // Set only by a thread that won a mask bit; threads on an overflow slot never call
    // registration().
    std::uint8_t holds_bit = 0;
    std::uint8_t slot = 0;
    ~Registration();
};

// Clears the thread's bit so a later thread can claim that slot; holds_bit makes a second call do
// nothing.
void destroy_registration(Registration& registration) noexcept {
    if (registration.holds_bit == 0) return;
    ALLOC_SLOTS_MASK.fetch_and(~(std::uint64_t{1} << registration.slot), std::memory_order_acq_rel);
    registration.holds_bit = 0;
    // SLOT keeps its value: should this thread still allocate while its
    // other thread-local state is torn down, it merely shares the slot.
}

Registration::~Registration() { destroy_registration(*this); }

namespace {

// The thread's REGISTRATION, constructed on its first claim of a bit,
// which also registers the destructor that runs at thread exit.
Registration& registration() noexcept {
    // A function-local thread_local is built on the first call only, so threads sharing an
    // overflow slot never construct it or run its destructor.
    thread_local Registration REGISTRATION;
    return REGISTRATION;
}

}  // namespace

std::uint64_t claim_writer_slot() noexcept {
    // A thread keeps its slot for life; claiming again would strand a bit.
    if (SLOT < SLOT_COUNT) return SLOT;
    std::uint64_t slot;
    std::uint64_t mask = ALLOC_SLOTS_MASK.load(std::memory_order_relaxed);
    for (;;) {
        // With every bit taken, the thread shares a slot; the counter's remainder spreads such
        // threads over all SLOT_COUNT slots, and no bit is claimed.
        if (mask == ~std::uint64_t{0}) {
            slot = OVERFLOW_COUNTER.fetch_add(1, std::memory_order_relaxed) % SLOT_COUNT;
            break;
        }
        // countr_one finds the lowest clear bit: mask 0b1011 gives slot 2.
        const auto s = static_cast<std::uint64_t>(std::countr_one(mask));
        // A failed exchange reloads mask with the current bits and the loop picks again, so two
        // threads never win one bit.
        if (ALLOC_SLOTS_MASK.compare_exchange_weak(mask, mask | (std::uint64_t{1} << s),
                                                   std::memory_order_acq_rel, std::memory_order_relaxed)) {
            // The record is written only after the bit is won, so its destructor releases exactly
            // the bit this thread set.
            Registration& record = registration();
            record.holds_bit = 1;
            record.slot = static_cast<std::uint8_t>(s);
            slot = s;
            break;
        }
    }
    // Monotonic maximum: a failed exchange refreshes seen, and the loop ends once seen is at least
    // this bound.
    const std::uint64_t bound = slot % STRIPES + 1;
    std::uint64_t seen = STRIPE_BOUND.load(std::memory_order_relaxed);
    while (seen < bound &&
           !STRIPE_BOUND.compare_exchange_weak(seen, bound, std::memory_order_release, std::memory_order_relaxed)) {
    }
    SLOT = slot;
    return slot;
}

// ---------------------------------------------------------------------------
// BinList
// ---------------------------------------------------------------------------

BinList::~BinList() { std::free(data_); }

void BinList::push(const Garbage& g) noexcept {
    if (len_ == cap_) {
        // Capacity doubles from 8; the check stops the process if doubling the 32-bit capacity
        // wraps to 0.
        const std::uint32_t grown = cap_ == 0 ? 8 : cap_ * 2;
        HALVERN_CHECK(grown > cap_);
        // realloc keeps the existing entries; on failure the process stops before data_ is
        // touched.
        auto* data = static_cast<Garbage*>(std::realloc(data_, std::size_t{grown} * sizeof(Garbage)));
        if (data == nullptr) out_of_memory(std::uint64_t{grown} * sizeof(Garbage));
        data_ = data;
        cap_ = grown;
    }
    data_[len_++] = g;
}

// ---------------------------------------------------------------------------
// Collector
// ---------------------------------------------------------------------------

std::shared_ptr<Collector> Collector::create() { return std::make_shared<Collector>(Passkey{}); }

// Every retired and free-listed block goes back to the system before the registry is cleared.
Collector::~Collector() {
    drain();
    std::lock_guard<std::mutex> lock(registry_mutex_);
    registry_.clear();
    registry_.shrink_to_fit();
}

Reader Collector::register_reader(const std::shared_ptr<Collector>& collector) noexcept {
    HALVERN_CHECK(collector != nullptr);
    // The EpochWord is shared by the registry and the returned Reader, so it stays readable under
    // registry_mutex_ until unregister erases it.
    auto word = std::make_shared<EpochWord>();
    {
        std::lock_guard<std::mutex> lock(collector->registry_mutex_);
        collector->registry_.push_back(word);
    }
    return Reader(collector, std::move(word));
}

void Collector::unregister(const EpochWord* word) noexcept {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    // Matches by address; a word not in the registry leaves the registry unchanged.
    std::erase_if(registry_, [word](const std::shared_ptr<EpochWord>& entry) { return entry.get() == word; });
}

std::size_t Collector::registered_readers() noexcept {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    return registry_.size();
}

void Collector::retire(void* block, std::uint64_t size, std::uint64_t align) noexcept {
    // The stripe is read once, so the byte counter and the bin agree.
    const std::size_t stripe = current_stripe();
    // The caller's unlinking store precedes this fence; a reader that
    // announces a later epoch read it before its own fence and so sees the
    // unlink.
    full_fence();
    // The block joins row e % EPOCH_ROWS, which try_advance empties only at the second advance
    // after e.
    const std::uint64_t e = epoch_.load(std::memory_order_relaxed);
    Bin& bin = bins_[e % EPOCH_ROWS][stripe];
    std::lock_guard<std::mutex> lock(bin.mutex);
    retired_[stripe].bytes.fetch_add(size, std::memory_order_relaxed);
    bin.list.push({block, size, align});
    // Lets try_advance skip bins that retire never filled without taking their mutex.
    bin.nonempty.store(1, std::memory_order_relaxed);
}

void Collector::push_free(std::size_t stripe, std::size_t cls, void* block) noexcept {
    FreeList& list = freelists_[stripe].lists[cls];
    std::lock_guard<std::mutex> lock(list.mutex);
    // Intrusive list: the block's first word stores the old head, which is why the smallest class
    // is 8 bytes.
    std::memcpy(block, &list.head, sizeof(void*));
    list.head = block;
}

void* Collector::take_free_list(FreeList& list) noexcept {
    std::lock_guard<std::mutex> lock(list.mutex);
    void* head = list.head;
    list.head = nullptr;
    return head;
}

// A block never published can have no reader, so it skips the epoch wait and goes straight to a
// free list, or back to the system when no class fits.
void Collector::recycle_unpublished(void* block, std::uint64_t size, std::uint64_t align) noexcept {
    const std::uint8_t cls = block_class(size, align);
    if (cls == node::NO_SIZE_CLASS) {
        system_free(block);
        return;
    }
    push_free(current_stripe(), cls, block);
}

void* Collector::pop_freelist(std::size_t cls) noexcept {
    HALVERN_CHECK(cls < node::NUM_SIZE_CLASSES);
    FreeList& list = freelists_[current_stripe()].lists[cls];
    void* block;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        block = list.head;
        // An empty list returns null, with nothing allocated.
        if (block == nullptr) return nullptr;
        std::memcpy(&list.head, block, sizeof(void*));
    }
    // Zeroing the whole class size also wipes the link word, so the block comes back zeroed like
    // one from system_alloc_zeroed.
    std::memset(block, 0, node::NODE_SIZE_CLASSES[cls].size);
    return block;
}

BinList Collector::take_bin(Bin& bin) noexcept {
    std::lock_guard<std::mutex> lock(bin.mutex);
    // The flag is cleared and the list detached under the lock, so reclaiming runs without holding
    // the bin.
    bin.nonempty.store(0, std::memory_order_relaxed);
    return BinList(std::move(bin.list));
}

void Collector::try_advance() noexcept {
    std::uint8_t idle = 0;
    // advancing_ works as a try-lock: one thread advances at a time, and the others return at once
    // instead of waiting.
    if (!advancing_.compare_exchange_strong(idle, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;

    std::uint64_t g = epoch_.load(std::memory_order_relaxed);
    full_fence();
    bool reader_behind = false;
    {
        std::lock_guard<std::mutex> lock(registry_mutex_);
        for (const auto& word : registry_) {
            // Acquire: a reader's reads before its unpin (or re-pin)
            // happen before anything this advance reclaims.
            const std::uint64_t announced = word->announced.load(std::memory_order_acquire);
            // A reader pinned at an older epoch may still hold blocks from the row about to be
            // freed; with g = 5, a reader announcing 4 stops the advance.
            if (announced != NOT_PINNED && announced != g) {
                reader_behind = true;
                break;
            }
        }
    }
    if (reader_behind) {
        // Every exit resets advancing_; a path that left it set would block all later advances.
        advancing_.store(0, std::memory_order_release);
        return;
    }
    // Sequentially consistent: retire's fence-then-read of the epoch and a
    // pin's store-fence-reread rely on this change being ordered with
    // their fences in one total order.
    if (!epoch_.compare_exchange_strong(g, g + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        advancing_.store(0, std::memory_order_release);
        return;
    }

    // Row (g + 2) mod 3 holds what was retired while the epoch was g - 1.
    const std::size_t row = (g + 2) % EPOCH_ROWS;
    // With g = 5 the row is 1, which retire filled while the epoch was 4; min keeps the scan
    // inside bins_ whatever STRIPE_BOUND holds.
    const std::uint64_t bound = std::min<std::uint64_t>(STRIPE_BOUND.load(std::memory_order_acquire), STRIPES);
    for (std::size_t stripe = 0; stripe < bound; ++stripe) {
        Bin& bin = bins_[row][stripe];
        if (bin.nonempty.load(std::memory_order_relaxed) == 0) continue;
        const BinList taken = take_bin(bin);
        std::uint64_t reclaimed = 0;
        for (const Garbage& g_rec : taken) {
            const std::uint8_t cls = block_class(g_rec.size, g_rec.align);
            if (cls == node::NO_SIZE_CLASS) {
                system_free(g_rec.block);
            } else {
                // Reclaimed blocks feed the free list of the stripe they were retired in.
                push_free(stripe, cls, g_rec.block);
            }
            reclaimed += g_rec.size;
        }
        // Subtracts requested sizes, matching what retire added.
        retired_[stripe].bytes.fetch_sub(reclaimed, std::memory_order_relaxed);
    }
    advancing_.store(0, std::memory_order_release);
}

std::uint64_t Collector::free_list_bytes() noexcept {
    std::uint64_t total = 0;
    for (auto& stripe : freelists_) {
        for (std::size_t cls = 0; cls < node::NUM_SIZE_CLASSES; ++cls) {
            FreeList& list = stripe.lists[cls];
            std::uint64_t count = 0;
            {
                std::lock_guard<std::mutex> lock(list.mutex);
                for (void* block = list.head; block != nullptr;) {
                    ++count;
                    std::memcpy(&block, block, sizeof(void*));
                }
            }
            // Counts class sizes, not requested sizes: three blocks on class 24 (36 bytes) add
            // 108.
            total += count * node::NODE_SIZE_CLASSES[cls].size;
        }
    }
    return total;
}

std::uint64_t Collector::release_free_lists() noexcept {
    std::uint64_t released = 0;
    for (auto& stripe : freelists_) {
        for (std::size_t cls = 0; cls < node::NUM_SIZE_CLASSES; ++cls) {
            // Each list is detached whole under its mutex and freed outside it; the link is read
            // before system_free releases the block.
            void* block = take_free_list(stripe.lists[cls]);
            while (block != nullptr) {
                void* next;
                std::memcpy(&next, block, sizeof(void*));
                system_free(block);
                released += node::NODE_SIZE_CLASSES[cls].size;
                block = next;
            }
        }
    }
    return released;
}

void Collector::drain() noexcept {
    for (auto& row : bins_) {
        for (std::size_t stripe = 0; stripe < STRIPES; ++stripe) {
            const BinList taken = take_bin(row[stripe]);
            std::uint64_t freed = 0;
            for (const Garbage& g : taken) {
                // Every retired block goes straight to the system, whatever its epoch or class;
                // the free lists are emptied afterwards.
                system_free(g.block);
                freed += g.size;
            }
            retired_[stripe].bytes.fetch_sub(freed, std::memory_order_relaxed);
        }
    }
    release_free_lists();
}

std::uint64_t Collector::retired_bytes() const noexcept {
    std::uint64_t total = 0;
    // Relaxed per-stripe sums; while writers run, the total mixes counters read at different
    // moments.
    for (const auto& counter : retired_) total += counter.bytes.load(std::memory_order_relaxed);
    return total;
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

void Reader::drop() noexcept {
    // A dropped Reader has a null collector_, so a second drop does nothing.
    if (collector_ == nullptr) return;
    // Unregistering comes before collector_ is reset, because this reference may be the last one
    // keeping the collector alive.
    collector_->unregister(word_.get());
    word_.reset();
    collector_.reset();
}

void drop_reader_entry(ReaderEntry& entry) noexcept { entry.reader.drop(); }

}  // namespace halvern::occ
