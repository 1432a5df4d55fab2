// Epoch collector: deferred reclamation of trie blocks for one concurrent
// container, and the global writer slots that spread per-thread state.
//
// Optimistic readers walk a trie without locks while a writer replaces
// nodes, so a replaced block cannot be freed at once. The writer retires
// it into the collector; the collector reuses or frees it only when no
// reader that could have reached it is still pinned.
//
// Epochs. The epoch starts at 0 and only grows by one. A reader pins by
// announcing the epoch it read, issuing a sequentially consistent fence
// and reading the epoch again (announcing anew while it moved). A block
// retired while the epoch is g goes into garbage bin row g mod 3 and is
// reclaimed by the advance from g + 1 to g + 2, which happens only once
// every pinned reader has announced g + 1. Reclaimed blocks of a node
// size class are pooled on the freelist of their class in the stripe
// they were retired from; other blocks are freed.
//
// Retirement contract: retire a block only AFTER the store that unlinks
// it from everything a reader can reach. Retirement fences and then reads
// the epoch e; a reader that announced e + 1 read that value before its
// own fence, so the two fences order the unlink before every read that
// reader makes, and it cannot reach the block. Retiring before the unlink
// would let a reader pinned at e + 1 pick up the block, and the advance to
// e + 2, which such a reader does not hold back, would recycle it under
// its feet.
//
// Memory order: pinning stores the announced epoch with release and
// unpinning stores all ones with release; the advancer loads every word
// with acquire, so everything a reader read while pinned happens before
// the advance that reclaims (and the thread that reuses) what it read.
// Bins, freelists and the registry hand blocks over under their mutexes.
//
// Layout (one 64-aligned block, shared by reference counting between the
// container, its allocator's deferred record and every Reader):
//
//   bins          3 rows (epoch mod 3) x 16 stripes, one 64-byte line each:
//                 mutex, BinList of Garbage {block, size, alignment},
//                 non-empty flag
//   epoch         u64, own line; the advancing and alive flags on the next
//   registry      mutex + announced-epoch words of the registered Readers
//   retired bytes 16 counters, one line each
//   freelists     16 stripes x 62 size classes, each stripe's table on its
//                 own lines: mutex + intrusive list head per class (the
//                 first 8 bytes of a pooled block hold the next block)
//
// Global writer slots: every thread that allocates, retires or pops in a
// deferred trie claims a slot 0..63, the lowest bit clear in
// ALLOC_SLOTS_MASK, released at thread exit. Once all 64 are held, further
// threads share slot OVERFLOW_COUNTER++ mod 64 (sharing is always correct:
// shards are changed by atomic adds, stripes are guarded by mutexes). A
// thread's collector stripe is its slot mod 16.
//
// Locking: every collector mutex is a leaf; no routine holds two at once,
// so callers may hold their own tree locks while calling in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "node.h"

namespace halvern::occ {

inline constexpr std::size_t STRIPES = 16;
inline constexpr std::size_t EPOCH_ROWS = 3;
inline constexpr std::size_t SLOT_COUNT = 64;
inline constexpr std::uint64_t NOT_PINNED = ~std::uint64_t{0};
inline constexpr std::uint64_t NO_SLOT = ~std::uint64_t{0};

static_assert(SLOT_COUNT == 64, "the slot mask is one u64");
static_assert(SLOT_COUNT % STRIPES == 0, "slots 16 apart share a stripe");

#if defined(__SANITIZE_THREAD__)
#define HALVERN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVERN_TSAN 1
#endif
#endif

// Full (sequentially consistent) fence: orders a thread's earlier stores
// before its later loads, as pinning, retiring and advancing need.
// ThreadSanitizer does not model standalone fences; there the fence is a
// sequentially consistent read-modify-write of a word no other thread
// touches, a full barrier on the processor that adds no synchronisation
// the sanitizer could mistake for a real one.
inline void full_fence() noexcept {
#if defined(HALVERN_TSAN)
    thread_local std::atomic<std::uint64_t> barrier{0};
    barrier.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Acquire and release fences of the seqlock-style protocols (a reader's
// fence before it checks a guard word again, a writer's fence after it
// makes a guard word odd). ThreadSanitizer models no standalone fences
// (GCC warns about them), so its builds leave them out; on x86-64 they
// emit no instruction.
inline void acquire_fence() noexcept {
#if !defined(HALVERN_TSAN)
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}
inline void release_fence() noexcept {
#if !defined(HALVERN_TSAN)
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

// ---------------------------------------------------------------------------
// System memory. Every trie block, pooled or not, comes from and returns to
// this one pair, so any holder (allocator or collector) may free it.
// ---------------------------------------------------------------------------

// A zeroed block of at least `size` bytes aligned to `align` (a power of
// two). Running out of memory ends the process.
void* system_alloc_zeroed(std::uint64_t size, std::uint64_t align) noexcept;
void system_free(void* block) noexcept;

// Class rule for retired and recycled blocks: alignment 64 with a size of
// one of classes 0..5, or alignment 16 with an exact size of the table;
// NO_SIZE_CLASS for anything else (freed, never pooled).
inline constexpr std::uint8_t block_class(std::uint64_t size, std::uint64_t align) noexcept {
    if (align == 64) return node::aligned64_class(size);
    if (align == 16 && size < node::SIZE_TO_CLASS_LEN) return node::SIZE_TO_CLASS[size];
    return node::NO_SIZE_CLASS;
}
static_assert(block_class(64, 64) == 1 && block_class(4160, 64) == node::NO_SIZE_CLASS &&
                  block_class(64, 16) == 32 && block_class(17, 16) == node::NO_SIZE_CLASS,
              "64- and 16-aligned blocks of one size pool in different classes");

// ---------------------------------------------------------------------------
// Global writer slots
// ---------------------------------------------------------------------------

// Bit s set while slot s is held by a live thread.
extern std::atomic<std::uint64_t> ALLOC_SLOTS_MASK;
// Hands out shared slots once all 64 bits are held.
extern std::atomic<std::uint64_t> OVERFLOW_COUNTER;
// Stripes that may hold garbage: the largest (slot mod 16) + 1 ever
// claimed. Never decreases.
extern std::atomic<std::uint64_t> STRIPE_BOUND;

// The calling thread's global writer slot; NO_SLOT until it claims one.
inline thread_local constinit std::uint64_t SLOT = NO_SLOT;

// Claims a slot for the calling thread (lowest free bit, else a shared
// overflow slot), records it in SLOT and returns it; a thread that already
// has one gets it back. The bit is released when the thread exits.
std::uint64_t claim_writer_slot() noexcept;

inline std::uint64_t current_slot() noexcept {
    const std::uint64_t s = SLOT;
    return s < SLOT_COUNT ? s : claim_writer_slot();
}
inline std::size_t current_stripe() noexcept { return current_slot() % STRIPES; }

// ---------------------------------------------------------------------------
// Collector
// ---------------------------------------------------------------------------

// A retired block as the writer described it.
struct Garbage {
    void* block;
    std::uint64_t size;
    std::uint64_t align;
};

// Growable array of Garbage in retirement order. Kept to 16 bytes so a bin
// with its mutex and flag fits one cache line.
class BinList {
public:
    BinList() noexcept = default;
    BinList(BinList&& other) noexcept : data_(other.data_), len_(other.len_), cap_(other.cap_) {
        other.data_ = nullptr;
        other.len_ = other.cap_ = 0;
    }
    BinList(const BinList&) = delete;
    BinList& operator=(const BinList&) = delete;
    BinList& operator=(BinList&&) = delete;
    ~BinList();

    void push(const Garbage& g) noexcept;
    std::size_t size() const noexcept { return len_; }
    const Garbage* begin() const noexcept { return data_; }
    const Garbage* end() const noexcept { return data_ + len_; }

private:
    Garbage* data_ = nullptr;
    std::uint32_t len_ = 0;
    std::uint32_t cap_ = 0;
};
static_assert(sizeof(BinList) == 16, "a bin (mutex, list, flag) fits one cache line");

// A reader's announced epoch, on its own line: readers store it at every
// pin and unpin, the advancer reads all of them.
struct alignas(64) EpochWord {
    std::atomic<std::uint64_t> announced{NOT_PINNED};
};

class Reader;

class alignas(64) Collector {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // Use create(); the key keeps construction inside the shared handle.
    explicit Collector(Passkey) noexcept {}
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    // Last handle gone: drain, then release the registry's epoch words.
    ~Collector();

    // A new collector: alive, epoch 0, nothing retired or pooled.
    static std::shared_ptr<Collector> create();

    // Registers a new Reader (announced epoch all ones) holding its own
    // handle on the collector. Running out of memory ends the process.
    static Reader register_reader(const std::shared_ptr<Collector>& collector) noexcept;

    // Hands over a block replaced in a published trie, after the store that
    // unlinked it (see the retirement contract above). The block stays
    // intact until reclaimed two epoch advances later.
    void retire(void* block, std::uint64_t size, std::uint64_t align) noexcept;

    // A block no reader can ever have seen: pooled at once on the caller's
    // stripe, or freed when it has no class.
    void recycle_unpublished(void* block, std::uint64_t size, std::uint64_t align) noexcept;

    // A pooled block of class `cls` from the caller's stripe, zeroed over
    // the class size; null when that list is empty. Other stripes are not
    // searched.
    void* pop_freelist(std::size_t cls) noexcept;

    // Advances the epoch by one when every pinned reader has announced the
    // current one, and reclaims the bins of two epochs back. One advancer
    // at a time; a caller that finds another at work returns at once.
    void try_advance() noexcept;

    // Pooled bytes (count x class size over every stripe and class).
    std::uint64_t free_list_bytes() noexcept;
    // Frees every pooled block; returns their class sizes summed.
    std::uint64_t release_free_lists() noexcept;
    // Frees everything retired or pooled. For the owner's teardown, when no
    // operation on its trie can run any more.
    void drain() noexcept;

    std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_relaxed); }

    // Alive from creation until the owning container's teardown.
    bool alive() const noexcept { return alive_.load(std::memory_order_relaxed) != 0; }
    void mark_dead() noexcept { alive_.store(0, std::memory_order_relaxed); }

    // Bytes retired into a stripe's bins and not yet reclaimed.
    std::uint64_t retired_bytes(std::size_t stripe) const noexcept {
        return retired_[stripe].bytes.load(std::memory_order_relaxed);
    }
    // The 16 stripe counters summed, without locks.
    std::uint64_t retired_bytes() const noexcept;

    // Number of registered readers (diagnostics).
    std::size_t registered_readers() noexcept;

private:
    friend class Reader;

    struct alignas(64) Bin {
        std::mutex mutex;
        BinList list;
        std::atomic<std::uint8_t> nonempty{0};
    };
    static_assert(sizeof(Bin) == 64, "each garbage bin on its own cache line");
    struct FreeList {
        std::mutex mutex;
        void* head = nullptr;
    };
    struct alignas(64) StripeFreelists {
        FreeList lists[node::NUM_SIZE_CLASSES];
    };
    struct alignas(64) RetiredCounter {
        std::atomic<std::uint64_t> bytes{0};
    };

    void unregister(const EpochWord* word) noexcept;
    BinList take_bin(Bin& bin) noexcept;
    void push_free(std::size_t stripe, std::size_t cls, void* block) noexcept;
    static void* take_free_list(FreeList& list) noexcept;

    Bin bins_[EPOCH_ROWS][STRIPES];
    alignas(64) std::atomic<std::uint64_t> epoch_{0};
    alignas(64) std::atomic<std::uint8_t> advancing_{0};
    std::atomic<std::uint8_t> alive_{1};
    alignas(64) std::mutex registry_mutex_;
    std::vector<std::shared_ptr<EpochWord>> registry_;
    RetiredCounter retired_[STRIPES];
    StripeFreelists freelists_[STRIPES];
};
// A registration on a collector: one handle on the collector and one on
// the announced-epoch word (the registry holds another). Move-only; the
// destructor drops it.
class Reader {
public:
    Reader() noexcept = default;
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&& other) noexcept {
        if (this != &other) {
            drop();
            collector_ = std::move(other.collector_);
            word_ = std::move(other.word_);
        }
        return *this;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { drop(); }

    // Unregisters the word from the collector, then releases both handles;
    // releasing the collector handle may destroy the collector. Dropping an
    // empty Reader does nothing.
    void drop() noexcept;

    // Pins: announces the current epoch, fences, re-reads the epoch and
    // announces again until the two agree. Returns the pinned epoch.
    std::uint64_t pin() noexcept {
        const std::atomic<std::uint64_t>& epoch = collector_->epoch_;
        std::atomic<std::uint64_t>& word = word_->announced;
        std::uint64_t e = epoch.load(std::memory_order_relaxed);
        for (;;) {
            // Release: an advancer that reads this value also sees every
            // read this reader made before it (its earlier pinned section).
            word.store(e, std::memory_order_release);
            full_fence();
            const std::uint64_t now = epoch.load(std::memory_order_relaxed);
            if (now == e) return e;
            e = now;
        }
    }
    // Unpins: announces all ones. Release orders every read made while
    // pinned before the advancer that sees it reclaims anything.
    void unpin() noexcept { word_->announced.store(NOT_PINNED, std::memory_order_release); }

    std::uint64_t announced() const noexcept { return word_->announced.load(std::memory_order_relaxed); }
    bool registered() const noexcept { return collector_ != nullptr; }
    Collector* collector() const noexcept { return collector_.get(); }

private:
    friend class Collector;
    Reader(std::shared_ptr<Collector> collector, std::shared_ptr<EpochWord> word) noexcept
        : collector_(std::move(collector)), word_(std::move(word)) {}

    std::shared_ptr<Collector> collector_;
    std::shared_ptr<EpochWord> word_;
};

// One entry of a thread's cache of readers, keyed by collector address.
struct ReaderEntry {
    const Collector* collector;
    Reader reader;
};

// Drops the reader of one cached entry (unregisters it, releases its
// handles); the entry keeps its key and an empty reader.
void drop_reader_entry(ReaderEntry& entry) noexcept;

}  // namespace halvern::occ
