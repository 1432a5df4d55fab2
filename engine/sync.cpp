#include "sync.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "sync_nav.h"
#include "sync_olc.h"

namespace halvern::sync {

static_assert(SharedTree<map::HalvernMap>, "the integer map offers the shared-tree operations");
static_assert(SharedTree<set::HalvernSet>, "the integer set offers the shared-tree operations");

using node::BYTE_MASKS;
using node::Edge;

std::atomic<uint64_t> NEXT_GATE_ID{1};

namespace {

// Process-wide source of thread tokens, which pick a shared writer slot
// once a tree's 64 slots are all claimed.
std::atomic<uint64_t> NEXT_THREAD_TOKEN{1};

// Per-thread caches of writer slots and of readers (see the header).
thread_local uint64_t WRITER_LAST_KEY = 0;
thread_local uint64_t WRITER_LAST_SLOT = occ::NO_SLOT;
thread_local std::vector<std::pair<uint64_t, uint64_t>> WRITER_CACHED_SLOTS;
thread_local uint64_t THREAD_TOKEN = 0;
thread_local std::vector<occ::ReaderEntry> WRITER_READERS;

uint64_t thread_token() noexcept {
    if (THREAD_TOKEN == 0) THREAD_TOKEN = NEXT_THREAD_TOKEN.fetch_add(1, std::memory_order_relaxed);
    return THREAD_TOKEN;
}

// The root of the embedded tree as the published copy lays it out, and
// its root kind: the map's root leaf keeps block address then count, the
// set's count then block address.
RootCopy root_copy(uint64_t kind, const Edge& root, bool leaf_block_first) noexcept {
    if (kind == map::ROOT_EMPTY) return {map::ROOT_EMPTY, 0, 0};
    if (kind == map::ROOT_LEAF && !leaf_block_first) return {kind, root.word1, root.word0};
    return {kind, root.word0, root.word1};
}
uint64_t root_kind(const map::HalvernMap& t) noexcept { return t.core().root_kind(); }
uint64_t root_kind(const set::HalvernSet& t) noexcept { return t.root_kind(); }
RootCopy root_copy(const map::HalvernMap& t) noexcept { return root_copy(root_kind(t), t.core().root_edge(), true); }
RootCopy root_copy(const set::HalvernSet& t) noexcept { return root_copy(root_kind(t), t.root_edge(), false); }

// A sequence word made odd before a change that readers validate with it;
// the release fence keeps every store of the change from being seen before
// it. Used for the tree word and the population base's rewrite count.
void open_sequence(std::atomic<uint64_t>& word) noexcept {
    word.store(word.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    occ::release_fence();
}
// The word made even again once the change is stored: a reader that saw
// any store of the change sees the word changed.
void close_sequence(std::atomic<uint64_t>& word) noexcept {
    word.store(word.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Saturating signed addition.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// ----- population fold -----

// Keys of an inline-key edge read from its tag: the count when the key
// size is non-zero and size x count is at most 15 below tag 128, else 0.
uint64_t inline_count(std::uint8_t tag) noexcept {
    if (tag >= 128) return 0;
    const unsigned size = tag >> 4;
    const unsigned count = (tag & 15u) + 1;
    return size != 0 && size * count <= 15 ? count : 0;
}

template <class T>
T* node_of(const Edge& e) noexcept {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(e.load0()));
}

// Sets the low `form` bytes of a branch edge's decode word to the count
// minus one (0 for an empty count); form 8 (a root edge) keeps its word.
void store_pop0(Edge& edge, unsigned form, uint64_t count) noexcept {
    if (form < 1 || form > 7) return;
    const uint64_t m = BYTE_MASKS[form];
    const uint64_t pop0 = count == 0 ? 0 : count - 1;
    edge.store1((edge.load1() & ~m) | (pop0 & m));
}

// Calls fn(child edge, digit) for every child slot of a branch node, in
// digit order; BranchB subarrays are walked by their rank cache.
template <class F>
void for_each_child(const Edge& e, std::uint8_t tag, F&& fn) noexcept {
    switch (tag) {
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: {
            auto* b = node_of<node::LinearBranch7>(e);
            const unsigned n = std::min<unsigned>(node::load_relaxed(b->count), tag == node::TAG_LINEAR3 ? 3 : 7);
            for (unsigned i = 0; i < n; ++i) fn(b->edges[i], node::load_relaxed(b->digits[i]));
            break;
        }
        case node::TAG_BRANCH_B: {
            auto* b = node_of<node::BranchB>(e);
            for (unsigned g = 0; g < 8; ++g) {
                Edge* sub = node::load_relaxed(b->subarrays[g]);
                if (sub == nullptr) continue;
                uint32_t word = node::load_relaxed(b->bitmap[g]);
                const unsigned n = node::load_relaxed(b->rank[g]);
                for (unsigned i = 0; i < n; ++i) {
                    const unsigned bit = word != 0 ? static_cast<unsigned>(std::countr_zero(word)) : 0;
                    word &= word - 1;
                    fn(sub[i], 32 * g + bit);
                }
            }
            break;
        }
        default: {
            auto* b = node_of<node::BranchU>(e);
            for (unsigned d = 0; d < 256; ++d) fn(b->edges[d], d);
            break;
        }
    }
}

// The form level of a branch edge: its node's level byte, the slot level
// for a BranchU.
unsigned branch_form(const Edge& e, std::uint8_t tag, unsigned level) noexcept {
    if (tag == node::TAG_LINEAR3 || tag == node::TAG_LINEAR7) {
        return node::load_relaxed(node_of<node::LinearBranch3>(e)->level);
    }
    if (tag == node::TAG_BRANCH_B) return node::load_relaxed(node_of<node::BranchB>(e)->level);
    return level;
}

bool is_branch(std::uint8_t tag) noexcept { return tag >= node::TAG_LINEAR3 && tag <= node::TAG_BRANCH_U; }

// Keys below a non-branch edge at a level, from what the edge records.
uint64_t leaf_count(const Edge& e, std::uint8_t tag, unsigned level) noexcept {
    if (tag == node::TAG_EMPTY) return 0;
    if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) return (e.load1() & BYTE_MASKS[tag - 4u]) + 1;
    if (tag == node::TAG_LEAF_BITMAP) return (e.load1() & 0xff) + 1;
    if (tag == node::TAG_FULL) return level >= 8 ? 0 : uint64_t{1} << (8 * level);
    return inline_count(tag);
}

// The population a level-7 child edge records, without descending unless
// its node's level byte cannot hold one.
uint64_t stored_pop(Edge& child) noexcept {
    const std::uint8_t tag = child.tag_byte();
    if (tag == node::TAG_LINEAR3 || tag == node::TAG_LINEAR7 || tag == node::TAG_BRANCH_B) {
        const unsigned f = branch_form(child, tag, 7);
        if (f >= 1 && f <= 7) return (child.load1() & BYTE_MASKS[f]) + 1;
        return fold_branch_pop0(child, 7);
    }
    if (tag == node::TAG_BRANCH_U) return (child.load1() & BYTE_MASKS[7]) + 1;
    return leaf_count(child, tag, 7);
}

bool dirty_bit(const std::uint32_t (&dirty)[8], unsigned top) noexcept { return ((dirty[top >> 5] >> (top & 31)) & 1) != 0; }

}  // namespace

[[noreturn]] void foreign_reader() noexcept {
    fatal(
        "reader was registered on a different collector than this map's or set's; use a reader only with the map or "
        "set that created it");
}

uint64_t branch_u_digits_shared(const node::BranchU& node, uint64_t limit) noexcept {
    uint64_t count = 0;
    for (const Edge& e : node.edges) {
        if ((e.load1() >> 56) != 0) {
            ++count;
            if (count == limit) return limit;
        }
    }
    return count;
}

uint64_t fold_branch_pop0(Edge& edge, unsigned level) noexcept {
    const std::uint8_t tag = edge.tag_byte();
    if (!is_branch(tag)) return leaf_count(edge, tag, level);
    if (edge.load0() == 0) return 0;
    const unsigned form = branch_form(edge, tag, level);
    if (form < 1) return 0;
    uint64_t sum = 0;
    for_each_child(edge, tag, [&](Edge& child, unsigned) {
        if (child.tag_byte() != node::TAG_EMPTY) sum += fold_branch_pop0(child, form - 1);
    });
    store_pop0(edge, form, sum);
    return sum;
}

uint64_t fold_branch_pop0_selective(Edge& edge, unsigned level, const std::uint32_t (&dirty)[8]) noexcept {
    const std::uint8_t tag = edge.tag_byte();
    if (!is_branch(tag) || edge.load0() == 0) return fold_branch_pop0(edge, level);
    const unsigned form = branch_form(edge, tag, level);
    if (form != 8) return fold_branch_pop0(edge, level);
    uint64_t sum = 0;
    for_each_child(edge, tag, [&](Edge& child, unsigned digit) {
        if (child.tag_byte() == node::TAG_EMPTY) return;
        sum += dirty_bit(dirty, digit) ? fold_branch_pop0(child, 7) : stored_pop(child);
    });
    return sum;
}

// ---------------------------------------------------------------------------
// ShardedTreePop
// ---------------------------------------------------------------------------

uint64_t ShardedTreePop::sum(uint64_t mask) const noexcept {
    std::int64_t total = base_.value.load(std::memory_order_acquire);
    for (uint64_t s = 0; s < occ::SLOT_COUNT; ++s) {
        if ((mask >> s) & 1) total = add_saturating(total, shards_[s].value.load(std::memory_order_acquire));
    }
    return total < 0 ? 0 : static_cast<uint64_t>(total);
}

// The rewrite count brackets a change of the base as the tree word brackets
// a change of the root.
void ShardedTreePop::add_base(std::int64_t delta) noexcept {
    open_sequence(base_.rewrites);
    base_.value.fetch_add(delta, std::memory_order_relaxed);
    close_sequence(base_.rewrites);
}

std::optional<uint64_t> ShardedTreePop::read() const noexcept {
    uint64_t before = base_.rewrites.load(std::memory_order_acquire);
    for (unsigned spins = 0; (before & 1) != 0; ++spins) {
        if (spins == WAIT_SPINS) return std::nullopt;
        cpu_pause();
        before = base_.rewrites.load(std::memory_order_acquire);
    }
    const uint64_t total = value();
    occ::acquire_fence();
    if (base_.rewrites.load(std::memory_order_relaxed) != before) return std::nullopt;
    return total;
}

// Runs inside the exclusive section, where no writer changes a shard: a
// word that already holds what the fold would store is left alone, and a
// fold that changes nothing writes nothing, so that counts summed beside
// exact counts taken back to back keep their lines.
void ShardedTreePop::flush_and_set(uint64_t value) noexcept {
    const auto base = static_cast<std::int64_t>(value);
    bool unchanged = base_.value.load(std::memory_order_relaxed) == base;
    for (const Line& shard : shards_) unchanged = unchanged && shard.value.load(std::memory_order_relaxed) == 0;
    if (unchanged) return;
    open_sequence(base_.rewrites);
    base_.value.store(base, std::memory_order_relaxed);
    for (Line& shard : shards_) {
        if (shard.value.load(std::memory_order_relaxed) != 0) shard.value.store(0, std::memory_order_relaxed);
    }
    close_sequence(base_.rewrites);
}

// ---------------------------------------------------------------------------
// Shared: construction and teardown
// ---------------------------------------------------------------------------

template <class Tree>
Shared<Tree>::Shared() noexcept {
    alloc::NodeAlloc& a = tree_.allocator();
    collector_ = occ::Collector::create();
    a.defer_to(collector_);
    gate_id_ = NEXT_GATE_ID.fetch_add(1, std::memory_order_relaxed);
    a.bind_tree_word(&tree_word_);
    publish_root();
    a.cover_root();
}

template <class Tree>
Shared<Tree>::~Shared() {
    collector_->mark_dead();
    tree_.clear_entries();
    tree_.allocator().drop();
    collector_->drain();
}

// ---------------------------------------------------------------------------
// Root copy and the exclusive section
// ---------------------------------------------------------------------------

template <class Tree>
std::optional<RootSnapshot> Shared<Tree>::read_root() const noexcept {
    const uint64_t word = wait_while(tree_word_, [](uint64_t w) { return (w & 1) != 0; }, &word_sleepers_);
    const RootCopy copy{root_kind_.load(std::memory_order_acquire), root_a_.load(std::memory_order_acquire),
                        root_b_.load(std::memory_order_acquire)};
    if (!tree_word_holds(word)) return std::nullopt;
    return RootSnapshot{copy, word};
}

// Only while the writer lock is held and the tree word is odd (or the
// block is not yet shared).
template <class Tree>
void Shared<Tree>::publish_root() noexcept {
    const RootCopy copy = root_copy(tree_);
    root_kind_.store(copy.kind, std::memory_order_release);
    root_a_.store(copy.a, std::memory_order_release);
    root_b_.store(copy.b, std::memory_order_release);
}

template <class Tree>
void Shared<Tree>::close_tree_word() noexcept {
    close_sequence(tree_word_);
    if (word_sleepers_.fetch_add(0, std::memory_order_acq_rel) != 0) tree_word_.notify_all();
}

// A write takes the fallback mutex whenever it finds it free; once it has
// paused and yielded for WAIT_YIELD_TIME without finding it so, it is owed:
// it takes a ticket, waits until the owed writers before it have taken the
// mutex, then blocks on the mutex and counts itself served. A query takes
// the mutex and, finding writers owed, leaves it to them: it lets it go and
// waits until every writer owed then has taken it, then takes it again,
// whoever is owed by then.
template <class Tree>
void Shared<Tree>::lock_fallback(Purpose purpose) noexcept {
    if (purpose == Purpose::Query) {
        fallback_.lock();
        const uint64_t owed = owed_tickets_.load(std::memory_order_acquire);
        if (owed_served_.load(std::memory_order_acquire) == owed) return;
        fallback_.unlock();
        wait_while(owed_served_, [owed](uint64_t served) { return served < owed; }, nullptr);
        fallback_.lock();
        return;
    }
    WaitStages stages;
    while (!fallback_.try_lock()) {
        if (stages.pause_or_yield()) continue;
        // Owed from here on.
        const uint64_t ticket = owed_tickets_.fetch_add(1, std::memory_order_acq_rel);
        wait_while(owed_served_, [ticket](uint64_t served) { return served != ticket; }, nullptr);
        fallback_.lock();
        owed_served_.store(ticket + 1, std::memory_order_release);
        owed_served_.notify_all();
        return;
    }
}

template <class Tree>
Shared<Tree>::Section::Section(Shared& s, Purpose purpose) noexcept : s_(s) {
    s.lock_fallback(purpose);
    wait_while(s.turns_, [](std::uint32_t owed) { return owed != 0; }, nullptr);
    s.exclusive_.store(1, std::memory_order_relaxed);
    occ::full_fence();
    uint64_t mask = s.slot_mask_.load(std::memory_order_acquire);
    while (mask != 0) {
        const auto slot = static_cast<unsigned>(std::countr_zero(mask));
        mask &= mask - 1;
        wait_while(s.slots_[slot].active, [](uint64_t active) { return active != 0; }, nullptr);
    }
    s.writer_lock_.lock();
    s.tree_.clear_path();
}

template <class Tree>
Shared<Tree>::Section::~Section() {
    s_.tree_.clear_path();
    s_.writer_lock_.unlock();
    s_.exclusive_.store(0, std::memory_order_release);
    if (s_.turns_.fetch_add(0, std::memory_order_acq_rel) != 0) s_.exclusive_.notify_all();
    s_.fallback_.unlock();
}

template <class Tree>
uint64_t Shared<Tree>::begin_write(bool refresh) noexcept {
    if (refresh) tree_.set_population(pop_.value_of(slot_mask_.load(std::memory_order_relaxed)));
    const uint64_t before = tree_.len();
    open_sequence(tree_word_);
    alloc::NodeAlloc& a = tree_.allocator();
    if (a.covered_root() == alloc::ROOT_COVERED) a.set_covered_root(alloc::ROOT_HELD_ODD);
    return before;
}

template <class Tree>
void Shared<Tree>::end_write(uint64_t before) noexcept {
    alloc::NodeAlloc& a = tree_.allocator();
    if (a.covered_root() == alloc::ROOT_HELD_ODD) a.set_covered_root(alloc::ROOT_COVERED);
    publish_root();
    close_tree_word();
    tree_.clear_path();
    const uint64_t after = tree_.len();
    if (after == 0 && before != 0) {
        pop_.flush_and_set(0);
    } else if (after != before) {
        pop_.add_base(static_cast<std::int64_t>(after - before));
    }
    exclusive_writes_.store(exclusive_writes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (++exclusive_path_counter_ > EXCLUSIVE_ADVANCE_AT) {
        exclusive_path_counter_ = 0;
        collector_->try_advance();
    }
}

template <class Tree>
void Shared<Tree>::settle_population() noexcept {
    std::uint32_t taken[8];
    bool any = false;
    for (unsigned w = 0; w < 8; ++w) {
        taken[w] = dirty_[w].bits.exchange(0, std::memory_order_acq_rel);
        any = any || taken[w] != 0;
    }
    if (any) {
        if (root_kind(tree_) != map::ROOT_TREE) return;
        const uint64_t pop = fold_branch_pop0_selective(tree_.settle_root(), 8, taken);
        tree_.set_population(pop);
        pop_.flush_and_set(pop);
        open_sequence(tree_word_);
        publish_root();
        close_tree_word();
        return;
    }
    const uint64_t pop = pop_.value();
    tree_.set_population(pop);
    pop_.flush_and_set(pop);
}

// ---------------------------------------------------------------------------
// Operations on the block
// ---------------------------------------------------------------------------

template <class Tree>
uint64_t Shared<Tree>::len() noexcept {
    for (unsigned attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const std::optional<RootSnapshot> s = read_root();
        if (!s) continue;
        if (s->root.kind == map::ROOT_EMPTY) return 0;
        if (s->root.kind == map::ROOT_LEAF) return s->root.b;
        if (const std::optional<uint64_t> pop = pop_.read()) return *pop;
    }
    return exclusive_read([this](Tree& t) -> uint64_t {
        len_fallbacks_.store(len_fallbacks_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        const uint64_t kind = root_kind(t);
        if (kind == map::ROOT_TREE) return pop_.value();
        return t.len();
    });
}

template <class Tree>
void Shared<Tree>::clear() noexcept {
    exclusive_write(true, [this](Tree& t) {
        t.clear_entries();
        pop_.flush_and_set(0);
    });
}

template <class Tree>
uint64_t Shared<Tree>::mem_held() noexcept {
    const uint64_t held = exclusive_read([](Tree& t) { return t.allocator().bytes_held(); });
    return held + collector_held();
}

template <class Tree>
uint64_t Shared<Tree>::mem_used() noexcept {
    return exclusive_read([](Tree& t) { return static_cast<uint64_t>(t.allocator().live_bytes()); });
}

template <class Tree>
uint64_t Shared<Tree>::collector_held() const noexcept {
    return collector_->free_list_bytes() + collector_->retired_bytes();
}

// ---------------------------------------------------------------------------
// Writer slots and readers
// ---------------------------------------------------------------------------

template <class Tree>
uint64_t Shared<Tree>::enter_writer() noexcept {
    if (WRITER_LAST_KEY == gate_id_ && WRITER_LAST_SLOT != occ::NO_SLOT) return WRITER_LAST_SLOT;
    return enter_writer_slow();
}

template <class Tree>
uint64_t Shared<Tree>::enter_writer_slow() noexcept {
    auto& cache = WRITER_CACHED_SLOTS;
    uint64_t slot = occ::NO_SLOT;
    for (const auto& [gate, cached] : cache) {
        if (gate == gate_id_) {
            slot = cached;
            break;
        }
    }
    if (slot == occ::NO_SLOT) {
        if (cache.size() >= SLOT_CACHE_MAX) cache.erase(cache.begin());
        uint64_t mask = slot_mask_.load(std::memory_order_relaxed);
        for (;;) {
            if (mask == ~uint64_t{0}) {
                slot = thread_token() % occ::SLOT_COUNT;
                break;
            }
            const auto s = static_cast<uint64_t>(std::countr_one(mask));
            if (slot_mask_.compare_exchange_weak(mask, mask | (uint64_t{1} << s), std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
                slot = s;
                break;
            }
        }
        cache.emplace_back(gate_id_, slot);
    }
    WRITER_LAST_KEY = gate_id_;
    WRITER_LAST_SLOT = slot;
    return slot;
}

template <class Tree>
occ::Reader& Shared<Tree>::writer_reader() noexcept {
    auto& cache = WRITER_READERS;
    const occ::Collector* mine = collector_.get();
    for (std::size_t i = 0; i < cache.size(); ++i) {
        if (cache[i].collector != mine) continue;
        if (i + 1 != cache.size()) std::rotate(cache.begin() + static_cast<std::ptrdiff_t>(i),
                                               cache.begin() + static_cast<std::ptrdiff_t>(i) + 1, cache.end());
        return cache.back().reader;
    }
    std::erase_if(cache, [](const occ::ReaderEntry& e) { return !e.reader.collector()->alive(); });
    if (cache.size() >= READER_CACHE_MAX) cache.erase(cache.begin());
    cache.push_back(occ::ReaderEntry{mine, occ::Collector::register_reader(collector_)});
    return cache.back().reader;
}

template <class Tree>
void Shared<Tree>::finish_optimistic(uint64_t slot, std::int64_t shard_delta) noexcept {
    if (shard_delta != 0) pop_.add(slot, shard_delta);
    std::atomic<uint64_t>& countdown = slots_[slot].retire_countdown;
    const uint64_t left = countdown.load(std::memory_order_relaxed);
    if (left == 0) {
        countdown.store(RETIRE_COUNTDOWN, std::memory_order_relaxed);
        collector_->try_advance();
    } else {
        countdown.store(left - 1, std::memory_order_relaxed);
    }
}

template <class Tree>
alloc::NodeAlloc& Shared<Tree>::node_alloc() noexcept {
    return tree_.allocator();
}

template class Shared<map::HalvernMap>;
template class Shared<set::HalvernSet>;

// ---------------------------------------------------------------------------
// Optimistic reads
// ---------------------------------------------------------------------------

namespace {

using sync_nav::Step;

// The attempt frame of every read: pin, read the root copy, walk; up to 64
// attempts, then the exclusive read. walk(snapshot) answers an optional
// result, none for a failed attempt.
template <class Tree, class Walk, class Fallback>
auto optimistic_read(Shared<Tree>& shared, occ::Reader& reader, Walk&& walk, Fallback&& fallback) noexcept {
    shared.check_reader(reader);
    for (unsigned attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        reader.pin();
        const std::optional<RootSnapshot> snapshot = shared.read_root();
        if (snapshot) {
            const auto answer = walk(*snapshot);
            if (answer) {
                reader.unpin();
                return *answer;
            }
        }
        reader.unpin();
    }
    return shared.exclusive_read(fallback);
}

// The root-leaf block of a copy, with its count checked; null when the
// count cannot be one.
inline const uint64_t* root_leaf_keys(const RootCopy& root) noexcept {
    if (root.b < 1 || root.b > map::ROOT_LEAF_MAX) return nullptr;
    return reinterpret_cast<const uint64_t*>(static_cast<std::uintptr_t>(root.a));
}

// A point lookup of either flavour: Found/Absent with the value, or none
// for a failed attempt.
template <bool IsMap, class Tree>
std::optional<sync_nav::Lookup> lookup_once(const Shared<Tree>& shared, const RootSnapshot& s, uint64_t key) noexcept {
    const sync_nav::Lookup absent{Step::Absent, 0};
    switch (s.root.kind) {
        case map::ROOT_EMPTY:
            return absent;
        case map::ROOT_LEAF: {
            const uint64_t* keys = root_leaf_keys(s.root);
            if (keys == nullptr) return std::nullopt;
            const uint64_t n = s.root.b;
            const uint64_t i = map::leaf_lower_bound(keys, n, key);
            const bool found = i < n && node::load_relaxed(keys[i]) == key;
            if (!shared.tree_word_holds(s.word)) return std::nullopt;
            if (!found) return absent;
            if constexpr (!IsMap) {
                return sync_nav::Lookup{Step::Found, 0};
            } else {
                const uint64_t v = node::load_relaxed(keys[node::cap(n) + i]);
                if (!shared.tree_word_holds(s.word)) return std::nullopt;
                return sync_nav::Lookup{Step::Found, v};
            }
        }
        case map::ROOT_TREE: {
            const sync_nav::Lookup r = sync_nav::lookup<IsMap>(
                Edge{s.root.a, s.root.b}, key, sync_nav::Guard::tree(shared.tree_word_ref(), s.word));
            if (r.step == Step::Retry) return std::nullopt;
            return r;
        }
        default:
            return std::nullopt;
    }
}

// A neighbour search of the map: Up the first entry at or after the key,
// down the last at or before it. The optional result is the answer (itself
// an optional entry); none for a failed attempt.
template <bool Up>
std::optional<std::optional<Entry>> nearest_once(const MapShared& shared, const RootSnapshot& s, uint64_t key) noexcept {
    switch (s.root.kind) {
        case map::ROOT_EMPTY:
            return std::optional<Entry>();
        case map::ROOT_LEAF: {
            const uint64_t* keys = root_leaf_keys(s.root);
            if (keys == nullptr) return std::nullopt;
            const uint64_t n = s.root.b;
            std::optional<Entry> answer;
            if constexpr (Up) {
                const uint64_t i = map::leaf_lower_bound(keys, n, key);
                if (i < n) answer = Entry{node::load_relaxed(keys[i]), node::load_relaxed(keys[node::cap(n) + i])};
            } else {
                const uint64_t j = map::leaf_upper_bound(keys, n, key);
                if (j > 0) answer = Entry{node::load_relaxed(keys[j - 1]), node::load_relaxed(keys[node::cap(n) + j - 1])};
            }
            if (!shared.tree_word_holds(s.word)) return std::nullopt;
            return answer;
        }
        case map::ROOT_TREE: {
            sync_nav::VersionRecords records;
            const sync_nav::Guard guard = sync_nav::Guard::tree(shared.tree_word_ref(), s.word);
            const Edge root{s.root.a, s.root.b};
            const sync_nav::NavResult r = Up ? sync_nav::next_in(root, key, 8, guard, records)
                                             : sync_nav::prev_in(root, key, 8, guard, records);
            if (r.step == Step::Retry || !records.all_hold() || !shared.tree_word_holds(s.word)) return std::nullopt;
            if (r.step == Step::Absent) return std::optional<Entry>();
            return std::optional<Entry>(r.entry);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<uint64_t> map_get_with(MapShared& shared, occ::Reader& reader, uint64_t key) noexcept {
    return optimistic_read(
        shared, reader,
        [&](const RootSnapshot& s) -> std::optional<std::optional<uint64_t>> {
            const std::optional<sync_nav::Lookup> r = lookup_once<true>(shared, s, key);
            if (!r) return std::nullopt;
            return r->step == Step::Found ? std::optional<uint64_t>(r->value) : std::nullopt;
        },
        [key](map::HalvernMap& t) { return t.get(key); });
}

std::optional<Entry> map_next_with(MapShared& shared, occ::Reader& reader, uint64_t key) noexcept {
    return optimistic_read(
        shared, reader, [&](const RootSnapshot& s) { return nearest_once<true>(shared, s, key); },
        [key](map::HalvernMap& t) { return t.next_at_or_after(key); });
}

std::optional<Entry> map_prev_with(MapShared& shared, occ::Reader& reader, uint64_t key) noexcept {
    return optimistic_read(
        shared, reader, [&](const RootSnapshot& s) { return nearest_once<false>(shared, s, key); },
        [key](map::HalvernMap& t) { return t.prev_at_or_before(key); });
}

bool set_contains_with(SetShared& shared, occ::Reader& reader, uint64_t key) noexcept {
    return optimistic_read(
        shared, reader,
        [&](const RootSnapshot& s) -> std::optional<bool> {
            const std::optional<sync_nav::Lookup> r = lookup_once<false>(shared, s, key);
            if (!r) return std::nullopt;
            return r->step == Step::Found;
        },
        [key](set::HalvernSet& t) { return t.contains(key); });
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

namespace {

// Pauses after the n-th failed insertion attempt: 1, 2, 4, ... 64, 64, ...
void insertion_backoff(unsigned failures) noexcept {
    const unsigned pauses = failures > 7 ? BACKOFF_MAX : std::min(BACKOFF_MAX, 1u << (failures - 1));
    for (unsigned i = 0; i < pauses; ++i) cpu_pause();
}
// One pause after every failed removal attempt.
void removal_backoff(unsigned) noexcept { cpu_pause(); }

// One optimistic attempt through an attempt routine of sync_olc, its
// outcome kept in `result`: the frame's answer, the shard change and the
// dirty mark.
template <class Tree, class Olc>
Attempt olc_attempt(Shared<Tree>& shared, uint64_t key, std::int64_t& delta, sync_olc::Result& result,
                    Olc&& olc) noexcept {
    const std::optional<RootSnapshot> s = shared.read_root();
    if (!s) return Attempt::Retry;
    if (s->root.kind != map::ROOT_TREE) return Attempt::Decline;
    result = olc(shared.node_alloc(), Edge{s->root.a, s->root.b});
    switch (result.outcome) {
        case sync_olc::Outcome::Inserted:
            delta = 1;
            shared.mark_dirty(key);
            return Attempt::Done;
        case sync_olc::Outcome::Removed:
            delta = -1;
            shared.mark_dirty(key);
            return Attempt::Done;
        case sync_olc::Outcome::Replaced:
        case sync_olc::Outcome::Present:
        case sync_olc::Outcome::Absent:
            return Attempt::Done;
        case sync_olc::Outcome::Retry:
            return Attempt::Retry;
        case sync_olc::Outcome::Fallback:
            break;
    }
    return Attempt::Decline;
}

}  // namespace

namespace {

// The two roads of a write: up to 64 optimistic attempts of `olc` while the
// published root is a tree, read back by `answer`; else, or when they give
// up, `exclusive` as an exclusive write (`refresh` for removals).
template <class Tree, class Olc, class Answer, class Exclusive>
auto write_roads(Shared<Tree>& shared, uint64_t key, void (*backoff)(unsigned) noexcept, Olc&& olc, Answer&& answer,
                 bool refresh, Exclusive&& exclusive) noexcept {
    sync_olc::Result r{};
    const auto attempt = [&](uint64_t, std::int64_t& delta) { return olc_attempt(shared, key, delta, r, olc); };
    if (shared.optimistic_write(attempt, backoff)) return answer(r);
    return shared.exclusive_write(refresh, exclusive);
}

}  // namespace

std::optional<uint64_t> SyncHalvernMap::insert(uint64_t key, uint64_t value) noexcept {
    return write_roads(
        *shared_, key, insertion_backoff,
        [&](alloc::NodeAlloc& a, const Edge& root) { return sync_olc::insert_map(a, root, key, value); },
        [](const sync_olc::Result& r) {
            return r.outcome == sync_olc::Outcome::Replaced ? std::optional<uint64_t>(r.value) : std::nullopt;
        },
        false, [&](map::HalvernMap& t) { return t.insert(key, value); });
}

std::optional<uint64_t> SyncHalvernMap::remove(uint64_t key) noexcept {
    return write_roads(
        *shared_, key, removal_backoff,
        [&](alloc::NodeAlloc& a, const Edge& root) { return sync_olc::remove_map(a, root, key); },
        [](const sync_olc::Result& r) {
            return r.outcome == sync_olc::Outcome::Removed ? std::optional<uint64_t>(r.value) : std::nullopt;
        },
        true, [&](map::HalvernMap& t) { return t.remove(key); });
}

bool SyncHalvernSet::insert(uint64_t key) noexcept {
    return write_roads(
        *shared_, key, insertion_backoff,
        [&](alloc::NodeAlloc& a, const Edge& root) { return sync_olc::insert_set(a, root, key); },
        [](const sync_olc::Result& r) { return r.outcome == sync_olc::Outcome::Inserted; }, false,
        [&](set::HalvernSet& t) { return t.insert_deferred(key); });
}

bool SyncHalvernSet::remove(uint64_t key) noexcept {
    return write_roads(
        *shared_, key, removal_backoff,
        [&](alloc::NodeAlloc& a, const Edge& root) { return sync_olc::remove_set(a, root, key); },
        [](const sync_olc::Result& r) { return r.outcome == sync_olc::Outcome::Removed; }, true,
        [&](set::HalvernSet& t) { return t.remove_deferred(key); });
}

}  // namespace halvern::sync

// ===========================================================================
// Exclusive queries and snapshots
// ===========================================================================

namespace halvern::sync {

uint64_t count_below(SyncHalvernMap& map, uint64_t key) noexcept {
    return map.shared().exclusive_query([key](map::HalvernMap& t) { return t.count_below(key); });
}

std::optional<Entry> by_count(SyncHalvernMap& map, uint64_t index) noexcept {
    return map.shared().exclusive_query([index](map::HalvernMap& t) { return t.by_count(index); });
}

uint64_t count_range(SyncHalvernMap& map, uint64_t start, uint64_t end) noexcept {
    return map.shared().exclusive_query([=](map::HalvernMap& t) { return t.count_range(start, end); });
}

std::vector<uint64_t> keys(SyncHalvernMap& map) noexcept {
    return map.shared().exclusive_query(
        [](map::HalvernMap& t) { return t.iter_fwd_raw().project(iter::ProjectForm::Keys).drain(); });
}

std::vector<uint64_t> values(SyncHalvernMap& map) noexcept {
    return map.shared().exclusive_query(
        [](map::HalvernMap& t) { return t.iter_fwd_raw().project(iter::ProjectForm::Values).drain(); });
}

std::vector<Entry> items(SyncHalvernMap& map) noexcept {
    return map.shared().exclusive_query([](map::HalvernMap& t) { return t.iter_fwd_raw().collect(); });
}

std::optional<uint64_t> first(SyncHalvernSet& set) noexcept {
    return set.shared().exclusive_query([](set::HalvernSet& t) { return t.first(); });
}

std::optional<uint64_t> last(SyncHalvernSet& set) noexcept {
    return set.shared().exclusive_query([](set::HalvernSet& t) { return t.last(); });
}

std::optional<uint64_t> next(SyncHalvernSet& set, uint64_t key, bool inclusive) noexcept {
    return set.shared().exclusive_query(
        [=](set::HalvernSet& t) { return inclusive ? t.next_at_or_after(key) : t.next_after(key); });
}

std::optional<uint64_t> prev(SyncHalvernSet& set, uint64_t key, bool inclusive) noexcept {
    return set.shared().exclusive_query(
        [=](set::HalvernSet& t) { return inclusive ? t.prev_at_or_before(key) : t.prev_before(key); });
}

uint64_t count_below(SyncHalvernSet& set, uint64_t key) noexcept {
    return set.shared().exclusive_query([key](set::HalvernSet& t) { return t.count_below(key); });
}

std::optional<uint64_t> by_count(SyncHalvernSet& set, uint64_t index) noexcept {
    return set.shared().exclusive_query([index](set::HalvernSet& t) { return t.by_count(index); });
}

uint64_t count_range(SyncHalvernSet& set, uint64_t start, uint64_t end) noexcept {
    return set.shared().exclusive_query([=](set::HalvernSet& t) { return t.count_range(start, end); });
}

std::vector<uint64_t> keys(SyncHalvernSet& set) noexcept {
    return set.shared().exclusive_query([](set::HalvernSet& t) { return t.iter_fwd_raw().collect(); });
}

}  // namespace halvern::sync
