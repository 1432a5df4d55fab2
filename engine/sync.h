// Concurrent integer map and set: one shared block per container that any
// number of threads use at once.
//
// The block (Shared<Tree>) embeds an ordinary single-writer integer map or
// set (the embedded tree) on a collector-backed allocator and adds what lets
// many threads use it:
//
//   line group   fields
//   1            tree word (u64 sequence word), published root kind,
//                root word A, root word B, tree-word sleeper count
//   2            the embedded tree (map::HalvernMap or set::HalvernSet)
//   3            population shards (64 x i64, one line each), base and its
//                rewrite count (own line)
//   4            writer lock
//   5            collector handle
//   6            dirty top-byte bitmap (8 x u32, one line each)
//   7            gate id, exclusive flag, turn count
//   8            fallback mutex, owed writers' tickets and served count
//   9            writer slots (64 x {retire countdown, active writers},
//                one line each)
//   10           slot mask
//   11           exclusive-path counter, exclusive-write count, count
//                fallbacks
//
// Published root copy. Readers and optimistic writers never look at the
// embedded root, which exclusive writers change in place; they start from
// the copy: kind 0 empty (A = B = 0), kind 1 root leaf (A = block, B =
// count; the block holds cap(B) ascending keys and, in a map, cap(B)
// values after them), kind 2 tree (A, B = words 0 and 1 of the root edge).
//
// Tree word. Changed only by the holder of the writer lock, always by +1:
// twice in every exclusive write and twice around the republication in a
// population settle. It is odd exactly while the copy or the embedded root
// may be inconsistent. A reader of the copy reads the word (acquire), waits
// while it is odd, reads the copy, and reads the word again after an
// acquire fence; the copy holds when both reads agree. The writer makes the
// word odd, issues a release fence, stores the copy with release stores and
// makes the word even with a release store.
//
// Exclusive section. Fallback mutex (which a query first leaves to the
// writers owed it), then the writers' turn, then the exclusive flag with a
// drain of every claimed writer slot's active count, then the writer lock;
// always in that order. The flag/active-count handshake is a Dekker
// pattern: the section stores the flag and fences (sequentially consistent)
// before it reads the counts; an optimistic writer raises its count and
// fences before it reads the flag; one of the two always sees the other.
// Inside, the embedded tree is changed with the versioned, collector-backed
// routines while its allocator's covered-root flag is 2, so the routines
// leave the tree word to the section.
//
// Turns. Sections may follow one another closely (a thread looping over
// snapshots), a few microseconds apart, while a writer that has blocked on
// the flag needs tens of microseconds to be woken; were it merely to look
// at the flag again, it would find the next section's. So:
//
// - A writer that finds the flag raised spins and yields for up to
//   WAIT_YIELD_TIME (a wait stage, WaitStages), reading the flag all
//   along, and enters at any gap between sections it sees. Should the next
//   section raise the flag before the writer has raised its slot's active
//   count (it bounces), it leaves the slot and waits again in the same
//   stage: the stage is the write's, from the first time it found the flag
//   raised. Once the stage has run out with the flag raised, it counts
//   itself in the turn count before it blocks, and leaves the count only
//   once it has made its attempts (whatever their outcome) and left its
//   slot.
// - A section, once it holds the fallback mutex, waits for the turn count to
//   be 0 before it raises the flag: every writer counted then makes its
//   attempts with the flag down. Writers that come while the flag is down
//   are not counted, so the section waits only for those already blocked,
//   each for one round of attempts, however many keep coming; and a stream
//   of short sections that no writer blocks on costs no turns at all.
// - The same holds for the fallback mutex, which an exclusive write (a
//   write the optimistic road declined or gave up, or one that never had
//   it) waits for: a thread looping over sections takes it again before a
//   writer woken from it runs. A write takes the mutex whenever it finds it
//   free; once it has paused and yielded for WAIT_YIELD_TIME without
//   finding it so, it is owed: it takes a ticket, waits until the owed
//   writers before it have taken the mutex, then waits for the mutex and
//   counts itself served. A query section (exclusive_read, exclusive_query:
//   snapshots, counts, a reader's fallback) that finds, holding the mutex,
//   writers owed lets it go, waits until every writer owed at that moment
//   has taken it, and takes it again without looking a second time, so its
//   own wait ends once those few writers have had their sections. Writers
//   do not hand off among themselves: a write's section never waits for
//   owed writers.
// - Otherwise the fallback mutex goes to whoever finds it free. A strict
//   queue (a ticket lock) would make every section wait for its successor
//   to be scheduled, a time slice each where threads outnumber cores: two
//   threads in back-to-back exclusive writes beside four readers ran a
//   thousand times slower on two cores. Here a section waits for another
//   thread only where a query meets writers that have waited past
//   WAIT_YIELD_TIME.
//
// Bound. A writer waits out the section under way when it came and each
// section that begins before it is counted in the turn (optimistic road)
// or owed (exclusive road: its attempts gave up, or it never had them).
// After that, on the optimistic road, at most one more: the next one, when
// it read the turn count just before the writer counted itself. On the
// exclusive road, no query section that looks at the owed writers after
// it, so at most one query section per thread taking queries: the one
// under way, or one that had let earlier owed writers go and takes the
// mutex without looking again. Once counted or owed, a writer loses no
// section to its own pre-emption: the sections wait for it. It is counted
// or owed when its wait stage ends: WAIT_SPINS pauses, then yields until
// WAIT_YIELD_TIME has passed since the first, ended at its first look at
// the clock after that, so only once the writer is back on its core if it
// was off it then (pre-empted, or kept off by a yield). It looks at the
// clock only when it finds the flag raised (the mutex taken); finding it
// down, it goes on to its attempts (takes the mutex). A bounce keeps the
// stage. It comes as a section raises the flag, unless the writer was off
// its core between reading the flag down and raising its count; the writer
// then looks again at once, so that, its stage over, it is counted in the
// section it bounced on (unless that one has ended by then).
//
// So beside one thread taking queries back to back, each longer than a whole
// wait stage, a write that stays on its core until it is counted or owed
// waits out at most three of them on the optimistic road (the one under way
// when it came; one begun within its stage or, should the stage end in a gap
// between two, the next one, which it may bounce on; the one that read the
// turn count first) and three on the exclusive road (the one under way when
// it came to the mutex; one begun within its stage; and, should the stage
// end in a gap between two, the next one, which takes the mutex before the
// writer is owed and so finds none owed): six for a write whose attempts
// give up. Queries just over WAIT_YIELD_TIME, shorter than a whole stage
// (which lasts less than two of them), may have two begin within a stage,
// the second still under way when the stage ends: one more on each road,
// four, four and eight. A bounce adds none of its own: the section it
// bounces on is one of these. Each query that begins while the writer is off
// its core before it is counted or owed may add one, and so may its return
// to its core in a gap between two queries (the next one): a pre-emption
// across the start of a query makes the exclusive road's three four.
// Sections of other writes are not bounded: writers do not hand off among
// themselves, and an owed writer also waits for the owed writers before it.
//
// Waits. Every wait between the section and the other threads (a writer's
// on the flag, a reader's on the odd tree word, a section's on the
// writers' turn and on a slot's active count, an owed writer's on the
// owed writers before it, a query's on the owed writers) goes through
// wait_while: it pauses the processor for a short section or attempt, then
// yields for up to a millisecond (a pre-empted holder gets a core back, and
// the common short waits end without a sleep and a wake-up), then blocks on
// the word itself (std::atomic::wait), so that writers waiting out a long
// section, such as a snapshot of millions of keys, sleep instead of each
// spinning a core. atomic::wait blocks only while the word holds the value
// the waiter last read, and only a notify after a change of it wakes the
// waiter, so every change that can end a blocked wait must be followed by
// a notify, or by a check that proves no one is blocked on the old value:
//
// - The flag, changed at the end of a section, and the tree word, made
//   even when a section's change or its republication of the root is
//   done. Each has a sleeper count (the turn count for the flag, the
//   tree-word sleeper count): a thread about to block
//   on the word first counts itself there with a read-modify-write and
//   then reads the word again; the thread that changed the word then reads
//   the count with a read-modify-write (fetch_add 0) and notifies only
//   when it is not 0. All changes of a count are read-modify-writes, so
//   they are ordered one after the other: if the changer's comes first, it
//   synchronizes with the sleeper's, whose read of the word then sees what
//   the changer left there or a later value, never the one it changed (a
//   later change back, such as the next section's flag, finds the sleeper
//   counted); if the sleeper's comes first, the changer sees the count and
//   notifies. A writer stays in the turn count until its turn is over, so
//   every flag change meanwhile notifies. Readers blocked on the tree word
//   are woken as soon as it is even again, not when the section ends (a
//   settle makes it even before the snapshot that follows it runs).
// - The turn count. A section waits on it only for writers already
//   counted, and the writer that brings it to 0 always notifies (a writer
//   that blocked for a section pays that anyway).
// - The owed writers' served count, which only an owed writer changes, once
//   it holds the fallback mutex; it always notifies (it has waited past
//   WAIT_YIELD_TIME anyway).
// - A slot's active count, which drops to 0 at the end of every optimistic
//   write. There the flag tells whether the drain may be blocked: the
//   writer decrements with a sequentially consistent read-modify-write,
//   reads the flag with a sequentially consistent load and notifies only
//   when it is set (leave_slot); the section stores the flag and issues a
//   sequentially consistent fence before its first read of a count. A
//   writer that misses the flag is ordered before that fence, decrement
//   included, so every read of the count by the section sees that
//   decrement or a later change. Whenever the section blocks on a count
//   above 0, the decrement that next brings it to 0 is thus made by a
//   writer that sees the flag and notifies.
//
// Writer slots. A thread finds its slot of a tree through thread-local
// caches keyed by the tree's gate id (never reused in the process); a slot
// bit once claimed stays claimed; when all 64 are taken, threads share
// slot (token mod 64). Sharing is sound: counts and shards change by
// atomic read-modify-writes, and the retire countdown tolerates a lost
// update.
//
// Writes. While the published root is a tree, an insertion or removal
// first makes up to 64 optimistic attempts (sync_olc), each locking one
// node's version word, as an active writer of its slot and pinned on the
// collector; it falls back to an exclusive write when the root is not a
// tree, an attempt declines, the exclusive flag is seen or 64 attempts
// failed. Reads (sync_nav) take no lock at all and write only their own
// announced epoch.
//
// Populations. Optimistic writers count their keys in their slot's shard
// and leave the stored pop0 fields above the changed node alone, marking
// the key's top byte dirty instead. The settle, run inside the exclusive
// section before every exact-count query, recounts the dirty top-byte
// subtrees and folds the shards into the base. A count read beside the
// section (len) sums the base and 64 shards one by one; the section's
// changes of the base (an exclusive write's change, the fold of the shards
// into it) are bracketed by the base's rewrite count, odd while they run,
// and a sum that a rewrite overlapped is read again, so that it never mixes
// a folded base with shards not yet cleared (a count the map never had).
// A sum that finds a rewrite under way pauses for it (a fold of 65 words
// ends within WAIT_SPINS pauses unless its thread is pre-empted) before it
// counts a failed attempt, so that exact counts taken back to back do not
// spend len's 64 attempts inside one fold and send it to the section.
// The sum is still not one moment of the map: a shard loaded early misses
// the changes its writers make while the others are loaded, so beside
// writers len may lag or lead by more than the writes in flight.
// The shards' adds are release and the sum's loads acquire, so a sum that
// sees a writer's later change sees its earlier ones.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "map.h"
#include "nav.h"
#include "node.h"
#include "occ.h"
#include "set.h"

namespace halvern::sync {

using std::uint64_t;

// The face the integer map and set show the concurrent containers. The
// embedded tree is used through these operations (and its own reads and
// writes) only; clear_path folds the pending path-cache delta into the
// cached ancestor edges and forgets the path, and runs first and last in
// every exclusive section so that no cached pointer outlives a change made
// elsewhere; set_population and settle_root serve the population settle.
template <class T>
concept SharedTree = requires(T& tree, uint64_t n) {
    { tree.clear_path() } noexcept -> std::same_as<void>;
    { tree.clear_entries() } noexcept -> std::same_as<void>;
    { tree.len() } noexcept -> std::same_as<uint64_t>;
    { tree.allocator() } noexcept -> std::same_as<alloc::NodeAlloc&>;
    { tree.set_population(n) } noexcept -> std::same_as<void>;
    { tree.settle_root() } noexcept -> std::same_as<node::Edge&>;
};

inline constexpr unsigned MAX_ATTEMPTS = 64;         // optimistic attempts before the exclusive section
inline constexpr uint64_t RETIRE_COUNTDOWN = 31;      // a slot advances the epoch every 32 optimistic writes
inline constexpr uint64_t EXCLUSIVE_ADVANCE_AT = 31;  // ... and the tree every 32 exclusive writes
inline constexpr std::size_t SLOT_CACHE_MAX = 128;    // entries of a thread's writer-slot cache
inline constexpr std::size_t READER_CACHE_MAX = 16;   // readers a thread keeps for the trees it writes
inline constexpr unsigned BACKOFF_MAX = 64;           // pauses after a failed attempt, at most
inline constexpr unsigned WAIT_SPINS = 128;           // pauses of a wait before it yields
inline constexpr std::chrono::microseconds WAIT_YIELD_TIME{1000};  // a wait's yielding before it blocks
static_assert(occ::SLOT_COUNT == 64, "the slot mask of a tree is one u64");

// One processor pause in a spin wait.
inline void cpu_pause() noexcept { __builtin_ia32_pause(); }

// The two stages of a wait before it blocks: WAIT_SPINS processor pauses,
// which cover a section or an attempt that runs on, then yields until
// WAIT_YIELD_TIME has passed since the first yield, so that a holder that
// was pre-empted gets a core back and short waits end without a sleep and a
// wake-up.
class WaitStages {
public:
    // One pause or one yield; false, having done neither, once both stages
    // are over: the waiter blocks from then on.
    bool pause_or_yield() noexcept {
        if (spins_ < WAIT_SPINS) {
            ++spins_;
            cpu_pause();
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (!yield_end_) yield_end_ = now + WAIT_YIELD_TIME;
        if (now >= *yield_end_) return false;
        std::this_thread::yield();
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    unsigned spins_ = 0;
    std::optional<Clock::time_point> yield_end_;
};

// Waits while waiting(value) holds for the value of `word`, a word that
// another thread of the tree changes: the exclusive flag or the tree word
// the holder of the section keeps, or a slot's active count an optimistic
// writer keeps, or the count of owed writers served. It pauses and yields
// (WaitStages), then blocks until the word changes. `sleepers` is the count
// a blocked waiter is kept in when the changing thread notifies only if it
// finds one there (the flag and the tree word); none for the drain, which
// the flag covers, and for the writers' turn and the owed writers' count,
// whose changers always notify (see the design note). `stages` are the
// wait's stages, which a caller that waits again on the same word may
// carry from one wait to the next (a writer's bounces); a wait whose
// stages are over blocks at its first look at a waiting value. With
// `stays_counted` the waiter enters the count once, the first time it
// blocks, sets *stays_counted and leaves the count to its caller (a
// writer's turn); without it, it leaves the count as soon as it wakes. The
// value that ended the wait is returned, read with acquire order. Every
// such wait goes through here.
template <class T, class Waiting>
T wait_while(const std::atomic<T>& word, Waiting&& waiting, std::atomic<std::uint32_t>* sleepers,
             WaitStages& stages, bool* stays_counted) noexcept {
    T value = word.load(std::memory_order_acquire);
    for (; waiting(value); value = word.load(std::memory_order_acquire)) {
        if (stages.pause_or_yield()) {
            continue;
        } else if (sleepers == nullptr) {
            word.wait(value, std::memory_order_acquire);
        } else if (stays_counted != nullptr) {
            if (!*stays_counted) {
                sleepers->fetch_add(1, std::memory_order_acq_rel);
                *stays_counted = true;
            }
            value = word.load(std::memory_order_acquire);
            if (waiting(value)) word.wait(value, std::memory_order_acquire);
        } else {
            sleepers->fetch_add(1, std::memory_order_acq_rel);
            value = word.load(std::memory_order_acquire);
            if (waiting(value)) word.wait(value, std::memory_order_acquire);
            sleepers->fetch_sub(1, std::memory_order_relaxed);
        }
    }
    return value;
}
// A wait with stages of its own, begun afresh.
template <class T, class Waiting>
T wait_while(const std::atomic<T>& word, Waiting&& waiting, std::atomic<std::uint32_t>* sleepers) noexcept {
    WaitStages stages;
    return wait_while(word, std::forward<Waiting>(waiting), sleepers, stages, nullptr);
}

// The fatal stop for a reader handed to a tree whose collector it is not
// registered on.
[[noreturn]] void foreign_reader() noexcept;

// Occupied edges of a BranchU, counting stopped at `limit` (0: no limit).
uint64_t branch_u_digits_shared(const node::BranchU& node, uint64_t limit) noexcept;

// Keys below an edge at a level, rewriting on the way back up the stored
// population of every branch edge whose child level is 1..7.
uint64_t fold_branch_pop0(node::Edge& edge, unsigned level) noexcept;
// The same count, descending only into the top-byte subtrees marked in the
// dirty words; other subtrees give their stored populations.
uint64_t fold_branch_pop0_selective(node::Edge& edge, unsigned level, const std::uint32_t (&dirty)[8]) noexcept;

// ---------------------------------------------------------------------------
// Population counter split by writer slot
// ---------------------------------------------------------------------------

// The base is changed only inside the exclusive section (one changer at a
// time), each change bracketed by the rewrite count, odd while it runs;
// shards change at any time, by atomic adds of their writers.
class ShardedTreePop {
public:
    void add(uint64_t slot, std::int64_t delta) noexcept {
        shards_[slot].value.fetch_add(delta, std::memory_order_release);
    }
    // Only inside the exclusive section.
    void add_base(std::int64_t delta) noexcept;
    // Base plus every shard, saturating, clamped at 0. Only inside the
    // exclusive section, where the base holds still.
    uint64_t value() const noexcept { return sum(~uint64_t{0}); }
    // Base plus the shards of the set bits of `mask` (the claimed slots).
    // Likewise.
    uint64_t value_of(uint64_t mask) const noexcept { return sum(mask); }
    // The value from any thread, at one moment between changes of the base.
    // A change under way is waited for, up to WAIT_SPINS pauses (a fold of
    // the shards takes far less); none when it lasts longer or when one
    // overlapped the read (read again).
    std::optional<uint64_t> read() const noexcept;
    // Base := value, every shard := 0. Only inside the exclusive section,
    // while no optimistic writer is inside the tree.
    void flush_and_set(uint64_t value) noexcept;

    std::int64_t base() const noexcept { return base_.value.load(std::memory_order_relaxed); }
    std::int64_t shard(uint64_t slot) const noexcept { return shards_[slot].value.load(std::memory_order_relaxed); }

private:
    struct alignas(64) Line {
        std::atomic<std::int64_t> value{0};
    };
    struct alignas(64) BaseLine {
        std::atomic<std::int64_t> value{0};
        // Odd while the base is being changed; +2 per change.
        std::atomic<uint64_t> rewrites{0};
    };
    uint64_t sum(uint64_t mask) const noexcept;

    Line shards_[occ::SLOT_COUNT];
    BaseLine base_;
};

// ---------------------------------------------------------------------------
// The shared block
// ---------------------------------------------------------------------------

// The published root copy as one validated read.
struct RootCopy {
    uint64_t kind;
    uint64_t a;
    uint64_t b;
};

// What an optimistic attempt answers the writer frame.
enum class Attempt : std::uint8_t { Done, Retry, Decline };

// A tree word read with the root copy it validated.
struct RootSnapshot {
    RootCopy root;
    uint64_t word;
};

template <class Tree>
class alignas(64) Shared {
    static_assert(SharedTree<Tree>, "the embedded tree offers the shared-tree operations");

public:
    // A new, empty block with its own collector.
    Shared() noexcept;
    // Teardown: the collector is marked dead, every node retired and then
    // drained with everything pooled; the collector itself lives on while a
    // reader registered on it remains.
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // ----- operations needing no more than the block -----
    uint64_t len() noexcept;
    void clear() noexcept;
    uint64_t mem_held() noexcept;
    uint64_t mem_used() noexcept;
    uint64_t collector_held() const noexcept;
    uint64_t release_collector() noexcept { return collector_->release_free_lists(); }

    // ----- the root copy -----
    // One attempt at reading the copy: waits while the tree word is odd;
    // none when the word changed meanwhile.
    std::optional<RootSnapshot> read_root() const noexcept;
    // True when the tree word still holds `word`.
    bool tree_word_holds(uint64_t word) const noexcept {
        occ::acquire_fence();
        return tree_word_.load(std::memory_order_relaxed) == word;
    }
    const std::atomic<uint64_t>& tree_word_ref() const noexcept { return tree_word_; }
    uint64_t published_kind() const noexcept { return root_kind_.load(std::memory_order_acquire); }

    // ----- exclusive section -----
    // fn(tree) runs on the embedded tree with every writer out; its result
    // is returned.
    template <class F>
    auto exclusive_read(F&& fn) noexcept {
        Section section(*this, Purpose::Query);
        return fn(tree_);
    }
    // As exclusive_read, after the population settle: every stored
    // population exact, the shards folded into the base.
    template <class F>
    auto exclusive_query(F&& fn) noexcept {
        Section section(*this, Purpose::Query);
        settle_population();
        return fn(tree_);
    }
    // fn(tree) changes the embedded tree; the frame holds the tree word odd
    // around it, republishes the root and moves the population base by the
    // change in entry count. `refresh` first stores the population value
    // into the tree (removals and clear: the tree decides on its count).
    template <class F>
    auto exclusive_write(bool refresh, F&& fn) noexcept {
        Section section(*this, Purpose::Write);
        const uint64_t before = begin_write(refresh);
        if constexpr (std::is_void_v<decltype(fn(tree_))>) {
            fn(tree_);
            end_write(before);
        } else {
            auto result = fn(tree_);
            end_write(before);
            return result;
        }
    }

    // ----- optimistic writer frame -----
    // The calling thread's writer slot of this tree.
    uint64_t enter_writer() noexcept;
    // Runs up to 64 attempts as an optimistic writer, with the thread's
    // reader of the collector pinned. try_once(slot) answers Done (with the
    // shard change through its second argument), Retry or Decline; backoff(n)
    // runs after the n-th Retry. True when an attempt answered Done; false
    // when the caller must complete the operation as an exclusive write
    // (root not a tree, exclusive flag seen, 64 retries or a decline).
    template <class Try, class Backoff>
    bool optimistic_write(Try&& try_once, Backoff&& backoff) noexcept;

    // Marks the key's top byte in the dirty top-byte bitmap.
    void mark_dirty(uint64_t key) noexcept {
        const auto top = static_cast<unsigned>(key >> 56);
        std::atomic<std::uint32_t>& word = dirty_[top >> 5].bits;
        const std::uint32_t bit = std::uint32_t{1} << (top & 31);
        if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
    }

    // The embedded tree's allocator, for optimistic writers (deferred mode:
    // safe from any thread).
    alloc::NodeAlloc& node_alloc() noexcept;

    // ----- readers -----
    occ::Reader register_reader() const noexcept { return occ::Collector::register_reader(collector_); }
    occ::Collector* collector() const noexcept { return collector_.get(); }
    // Fatal unless the reader is registered on this tree's collector.
    void check_reader(const occ::Reader& reader) const noexcept {
        if (reader.collector() != collector_.get()) foreign_reader();
    }

    // ----- introspection for tests and the calling layer -----
    uint64_t gate_id() const noexcept { return gate_id_; }
    uint64_t slot_mask() const noexcept { return slot_mask_.load(std::memory_order_relaxed); }
    bool exclusive_flag() const noexcept { return exclusive_.load(std::memory_order_relaxed) != 0; }
    uint64_t tree_word() const noexcept { return tree_word_.load(std::memory_order_acquire); }
    ShardedTreePop& population() noexcept { return pop_; }
    uint64_t active_writers(uint64_t slot) const noexcept {
        return slots_[slot].active.load(std::memory_order_relaxed);
    }
    uint64_t exclusive_writes_since_advance() const noexcept { return exclusive_path_counter_; }
    // Exclusive writes since creation: insertions and removals that took
    // the exclusive section, and clears.
    uint64_t exclusive_writes() const noexcept { return exclusive_writes_.load(std::memory_order_relaxed); }
    // Writers owed the fallback mutex that have not taken it yet.
    uint64_t owed_writers() const noexcept {
        const uint64_t served = owed_served_.load(std::memory_order_acquire);
        return owed_tickets_.load(std::memory_order_acquire) - served;
    }
    // Counts (len) since creation that all their attempts failed and the
    // exclusive section answered.
    uint64_t len_fallbacks() const noexcept { return len_fallbacks_.load(std::memory_order_relaxed); }
    std::uint32_t dirty_word(unsigned w) const noexcept { return dirty_[w].bits.load(std::memory_order_relaxed); }

private:
    // What a section is taken for: a query (exclusive_read, exclusive_query)
    // lets writers owed the fallback mutex go first; a write does not.
    enum class Purpose : std::uint8_t { Query, Write };
    // The locks and the drain of an exclusive section, released in reverse.
    class Section {
    public:
        Section(Shared& s, Purpose purpose) noexcept;
        ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        Shared& s_;
    };
    // The fallback mutex, for a section of `purpose` (see the design note).
    void lock_fallback(Purpose purpose) noexcept;

    void publish_root() noexcept;
    // The tree word made even again, and the readers blocked on its odd
    // value woken.
    void close_tree_word() noexcept;
    uint64_t begin_write(bool refresh) noexcept;
    void end_write(uint64_t before) noexcept;
    void settle_population() noexcept;
    void finish_optimistic(uint64_t slot, std::int64_t shard_delta) noexcept;
    uint64_t enter_writer_slow() noexcept;
    // An optimistic writer leaves its slot; wakes the section's drain when
    // it was the last one inside and the flag is set.
    void leave_slot(uint64_t slot) noexcept {
        std::atomic<uint64_t>& active = slots_[slot].active;
        if (active.fetch_sub(1, std::memory_order_seq_cst) == 1 && exclusive_.load(std::memory_order_seq_cst) != 0) {
            active.notify_all();
        }
    }
    occ::Reader& writer_reader() noexcept;
    // A writer counted for a turn has made its attempts and left its slot;
    // the last one wakes the section waiting for the turn to end.
    void end_turn() noexcept {
        if (turns_.fetch_sub(1, std::memory_order_seq_cst) == 1) turns_.notify_all();
    }

    struct alignas(64) DirtyWord {
        std::atomic<std::uint32_t> bits{0};
    };
    struct alignas(64) WriterSlot {
        std::atomic<uint64_t> retire_countdown{RETIRE_COUNTDOWN};
        std::atomic<uint64_t> active{0};
    };

    // 1
    alignas(64) std::atomic<uint64_t> tree_word_{0};
    std::atomic<uint64_t> root_kind_{0};
    std::atomic<uint64_t> root_a_{0};
    std::atomic<uint64_t> root_b_{0};
    // Threads blocked (or about to block) on the odd tree word.
    mutable std::atomic<std::uint32_t> word_sleepers_{0};
    // 2
    alignas(64) Tree tree_;
    // 3
    ShardedTreePop pop_;
    // 4
    alignas(64) std::mutex writer_lock_;
    // 5
    alignas(64) std::shared_ptr<occ::Collector> collector_;
    // 6
    DirtyWord dirty_[8];
    // 7
    alignas(64) uint64_t gate_id_;
    std::atomic<std::uint8_t> exclusive_{0};
    // Writers that have blocked on the flag (and those about to), owed a
    // round of attempts before the next section raises it; also the flag's
    // sleeper count.
    std::atomic<std::uint32_t> turns_{0};
    // 8
    alignas(64) std::mutex fallback_;
    // Writers owed the fallback mutex: tickets handed out, and owed writers
    // that have taken the mutex, which they do in ticket order.
    std::atomic<uint64_t> owed_tickets_{0};
    std::atomic<uint64_t> owed_served_{0};
    // 9
    WriterSlot slots_[occ::SLOT_COUNT];
    // 10
    alignas(64) std::atomic<uint64_t> slot_mask_{0};
    // 11 (changed only under the writer lock; the counts are read without it)
    alignas(64) uint64_t exclusive_path_counter_ = 0;
    std::atomic<uint64_t> exclusive_writes_{0};
    std::atomic<uint64_t> len_fallbacks_{0};
};

using MapShared = Shared<map::HalvernMap>;
using SetShared = Shared<set::HalvernSet>;
extern template class Shared<map::HalvernMap>;
extern template class Shared<set::HalvernSet>;

// Process-wide counter of gate ids; the first tree gets 1.
extern std::atomic<uint64_t> NEXT_GATE_ID;

// ---------------------------------------------------------------------------
// Optimistic reads
// ---------------------------------------------------------------------------

// A found entry of a neighbour search.
using nav::Entry;

// The reader must be registered on the block's collector and used by one
// thread at a time; it is pinned only during each attempt.
std::optional<uint64_t> map_get_with(MapShared& shared, occ::Reader& reader, uint64_t key) noexcept;
// Smallest entry at or after the key / largest at or before it.
std::optional<Entry> map_next_with(MapShared& shared, occ::Reader& reader, uint64_t key) noexcept;
std::optional<Entry> map_prev_with(MapShared& shared, occ::Reader& reader, uint64_t key) noexcept;
bool set_contains_with(SetShared& shared, occ::Reader& reader, uint64_t key) noexcept;

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

// Owning handle of a concurrent map's block; dropping it tears the block
// down. Every operation may run on any thread at any time.
class SyncHalvernMap {
public:
    SyncHalvernMap() : shared_(new MapShared()) {}

    uint64_t len() noexcept { return shared_->len(); }
    void clear() noexcept { shared_->clear(); }
    uint64_t mem_held() noexcept { return shared_->mem_held(); }
    uint64_t mem_used() noexcept { return shared_->mem_used(); }

    // Inserts or replaces; the previous value of a present key. Optimistic
    // attempts while the root is a tree, else (or when they give up) an
    // exclusive write.
    std::optional<uint64_t> insert(uint64_t key, uint64_t value) noexcept;
    // Removes; the value the key held. Likewise.
    std::optional<uint64_t> remove(uint64_t key) noexcept;

    MapShared& shared() const noexcept { return *shared_; }

private:
    std::unique_ptr<MapShared> shared_;
};

class SyncHalvernSet {
public:
    SyncHalvernSet() : shared_(new SetShared()) {}

    uint64_t len() noexcept { return shared_->len(); }
    void clear() noexcept { shared_->clear(); }
    uint64_t mem_held() noexcept { return shared_->mem_held(); }

    // True when the key was new.
    bool insert(uint64_t key) noexcept;
    // True when the key was present.
    bool remove(uint64_t key) noexcept;

    SetShared& shared() const noexcept { return *shared_; }

private:
    std::unique_ptr<SetShared> shared_;
};

// A reader of one set registered for the length of one call.
class SetReader {
public:
    explicit SetReader(const SyncHalvernSet& set) noexcept
        : set_(set), reader_(set.shared().register_reader()) {}
    bool contains(uint64_t key) noexcept { return set_contains_with(set_.shared(), reader_, key); }

private:
    const SyncHalvernSet& set_;
    occ::Reader reader_;
};

// ---------------------------------------------------------------------------
// Optimistic writer frame (template body)
// ---------------------------------------------------------------------------

template <class Tree>
template <class Try, class Backoff>
bool Shared<Tree>::optimistic_write(Try&& try_once, Backoff&& backoff) noexcept {
    if (published_kind() != map::ROOT_TREE) return false;
    const auto held = [](std::uint8_t flag) { return flag != 0; };
    bool counted = false;  // in the turn count once blocked on the flag (see the design note)
    WaitStages stages;     // one wait stage for the write, kept across its bounces
    uint64_t slot;
    for (;;) {
        slot = enter_writer();
        wait_while(exclusive_, held, &turns_, stages, &counted);
        slots_[slot].active.fetch_add(1, std::memory_order_seq_cst);
        occ::full_fence();
        if (exclusive_.load(std::memory_order_acquire) == 0) break;
        leave_slot(slot);
    }
    bool done = false;
    {
        occ::Reader& reader = writer_reader();
        reader.pin();
        std::int64_t shard_delta = 0;
        unsigned failures = 0;
        while (failures < MAX_ATTEMPTS && exclusive_.load(std::memory_order_relaxed) == 0) {
            const Attempt a = try_once(slot, shard_delta);
            if (a == Attempt::Done) {
                done = true;
                break;
            }
            if (a == Attempt::Decline) break;
            ++failures;
            backoff(failures);
        }
        if (done) finish_optimistic(slot, shard_delta);
        reader.unpin();
    }
    leave_slot(slot);
    if (counted) end_turn();
    return done;
}

}  // namespace halvern::sync

// ===========================================================================
// Exclusive queries and snapshots
// ===========================================================================
//
// Counting, ranking, ordered and snapshot queries of the calling layer. Each
// runs inside the tree's exclusive section after the population settle, so
// it sees one consistent state of the container with exact subtree counts;
// it keeps every writer of the tree out while it runs (optimistic reads go
// on beside it) and registers no reader. A snapshot vector is empty without
// storage, or starts at 4 elements and doubles when full.

namespace halvern::sync {

// The first element of a walk at or above `start`, then the following ones
// while `admits(key)` holds, in ascending key order.
template <class Walk, class Admits>
auto collect_range(Walk walk, uint64_t start, Admits&& admits) noexcept {
    using Item = typename Walk::Item;
    std::vector<Item> out;
    bool skip = false;
    while (std::optional<Item> item = walk.skip_below(skip, start)) {
        uint64_t key;
        if constexpr (std::is_same_v<Item, Entry>) {
            key = item->key;
        } else {
            key = *item;
        }
        if (!admits(key)) break;
        if (out.empty()) out.reserve(4);
        out.push_back(*item);
    }
    return out;
}

// ----- map -----
uint64_t count_below(SyncHalvernMap& map, uint64_t key) noexcept;
// The entry with `index` keys below it; none when index >= the count.
std::optional<Entry> by_count(SyncHalvernMap& map, uint64_t index) noexcept;
// Keys k with start <= k <= end; 0 when end < start.
uint64_t count_range(SyncHalvernMap& map, uint64_t start, uint64_t end) noexcept;
std::vector<uint64_t> keys(SyncHalvernMap& map) noexcept;
std::vector<uint64_t> values(SyncHalvernMap& map) noexcept;
std::vector<Entry> items(SyncHalvernMap& map) noexcept;
template <class Admits>
std::vector<Entry> range(SyncHalvernMap& map, uint64_t start, Admits&& admits) noexcept {
    return map.shared().exclusive_query(
        [&](map::HalvernMap& t) { return collect_range(t.iter_fwd_raw(), start, admits); });
}

// ----- set -----
std::optional<uint64_t> first(SyncHalvernSet& set) noexcept;
std::optional<uint64_t> last(SyncHalvernSet& set) noexcept;
// The smallest key at or above `key` (inclusive) or above it.
std::optional<uint64_t> next(SyncHalvernSet& set, uint64_t key, bool inclusive) noexcept;
// The largest key at or below `key` (inclusive) or below it.
std::optional<uint64_t> prev(SyncHalvernSet& set, uint64_t key, bool inclusive) noexcept;
uint64_t count_below(SyncHalvernSet& set, uint64_t key) noexcept;
std::optional<uint64_t> by_count(SyncHalvernSet& set, uint64_t index) noexcept;
uint64_t count_range(SyncHalvernSet& set, uint64_t start, uint64_t end) noexcept;
std::vector<uint64_t> keys(SyncHalvernSet& set) noexcept;
template <class Admits>
std::vector<uint64_t> range(SyncHalvernSet& set, uint64_t start, Admits&& admits) noexcept {
    return set.shared().exclusive_query(
        [&](set::HalvernSet& t) { return collect_range(t.iter_fwd_raw(), start, admits); });
}

}  // namespace halvern::sync
