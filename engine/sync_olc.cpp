/*
 * Runs one optimistic attempt to insert or remove a 64-bit key in a byte-wise radix tree, in
 * either a map flavour (keys with 64-bit values) or a set flavour. Each attempt walks down from a
 * copy of the root edge and records the version word seen at every branch it passes. At the slot
 * where the walk stops, it either changes that slot's leaf in place or builds a private
 * replacement edge. Every change is made under the lock of the slot's parent, taken from the
 * version seen, and re-checks that the slot still holds the words read. Replaced blocks are freed
 * only after the new edge is published and the parent unlocked. An attempt returns Retry when a
 * version moved or a lock failed, and Fallback for the cases it declines.
 */
#include "sync_olc.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <vector>

#include "bits.h"
#include "leaf.h"
#include "mutate.h"
#include "mutate_map.h"
#include "occ.h"
#include "sync.h"
#include "sync_nav.h"

namespace halvern::sync_olc {

namespace {

using mutate_map::MapEntry;
using node::BYTE_MASKS;
using node::Edge;
using std::uint32_t;
using std::uint64_t;

// Outcomes with no value. Retry means the attempt saw a change and returned without changing any
// edge or leaf. Fallback means this path declines the case, also leaving the tree as it was.
constexpr Result RETRY{Outcome::Retry, 0};
constexpr Result FALLBACK{Outcome::Fallback, 0};
constexpr Result INSERTED{Outcome::Inserted, 0};

// Reads an edge's word0 as a block address. This is meaningful only for forms whose word0 points
// to a block; a one-key immediate keeps the value or the key there instead.
template <class T>
T* block_at(uint64_t word0) noexcept {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(word0));
}

// ----- version words -----

// The optimistic lock of one node's version word, taken from the value an
// attempt saw there. Every lock, unlock and back-out of an attempt goes
// through it; the unlock advances the word by node::version_advanced.
class VersionLock {
public:
    VersionLock() noexcept = default;
    // `seen` must be the value read from `word` during the descent; every later check and store
    // compares against it.
    VersionLock(uint32_t* word, uint32_t seen) noexcept : word_(word), seen_(seen) {}

    // Locks, by a swap from the value seen to it with bit 0 set; false when
    // that value was locked or obsolete, or the word changed since.
    bool lock() const noexcept {
        // A version seen locked or obsolete cannot be locked from, so the word is not even
        // touched.
        if (seen_ & (node::VERSION_LOCKED | node::VERSION_OBSOLETE)) return false;
        uint32_t expected = seen_;
        // The swap succeeds only if nobody stored to the word since it was seen. A failed swap
        // reads nothing, so relaxed ordering is enough for the failure case.
        if (!std::atomic_ref<uint32_t>(*word_).compare_exchange_strong(expected, seen_ | node::VERSION_LOCKED,
                                                                       std::memory_order_acq_rel,
                                                                       std::memory_order_relaxed)) {
            return false;
        }
        occ::release_fence();
        return true;
    }
    // Unlocks after a change: the next version.
    void unlock() const noexcept { release(node::version_advanced(seen_, 2)); }
    // Unlocks after nothing was changed: the value seen.
    void back_out() const noexcept { release(seen_); }
    // The word still holds the value seen.
    bool holds() const noexcept { return sync_nav::Guard::node(*word_, seen_).holds(); }

private:
    // Nothing is stored into an obsolete word.
    void release(uint32_t value) const noexcept {
        std::atomic_ref<uint32_t> w(*word_);
        // The word is not overwritten when it has been marked obsolete meanwhile. Otherwise
        // unlocking would wipe the mark, and readers would take a retired node as live.
        if (w.load(std::memory_order_relaxed) & node::VERSION_OBSOLETE) return;
        // The release store orders every change made under the lock before the new version, so a
        // reader that validates against it also sees those changes.
        w.store(value, std::memory_order_release);
    }

    // Null only in a default-constructed lock, such as Descent::missing before a Missing stop
    // fills it.
    uint32_t* word_ = nullptr;
    uint32_t seen_ = 0;
};

// ----- descent -----

struct Record {
    // The branch block, taken from the edge's word0.
    void* node;
    // Locks and validates against the branch's version word as it was when the branch was opened.
    VersionLock version;
    std::uint8_t tag;
    // The level of this branch's child edges, one below the branch's form.
    std::uint8_t child_level;
    // The key byte this branch was indexed by.
    std::uint8_t digit;

    bool holds() const noexcept { return version.holds(); }
};

enum class Stop : std::uint8_t {
    Slot,      // the edge in hand is no branch
    Missing,   // the branch in `missing` has no child for the key's digit
    Mismatch,  // the key leaves an edge's skipped bytes
    // A branch could not be read consistently.
    Retry,
};

// The path of one descent. records[depth-1] is the branch that holds `slot`, so parent() and
// everything built on it need depth > 0.
struct Descent {
    // Eight entries, one for each byte of a 64-bit key; descend stops fatally rather than overrun
    // them.
    Record records[8];
    unsigned depth = 0;
    Edge* slot = nullptr;  // where the edge in hand lives; null for the root copy
    Edge edge{};           // its words as read
    // The number of low key bytes still to resolve at the edge in hand: 8 at the root, then the
    // form minus one after each branch.
    unsigned level = 8;
    // Filled only when descend returns Stop::Missing.
    Record missing{};

    const Record& parent() const noexcept { return records[depth - 1]; }

    // Locks the parent from the version seen and checks that the slot
    // still holds the words read; backs out when it does not.
    bool lock_parent() const noexcept {
        // A successful lock is held on return. On a false return nothing stays locked.
        const VersionLock& v = parent().version;
        if (!v.lock()) return false;
        // The slot is re-read under the lock, so that the words the attempt built on are still
        // what is there. A change to the slot that bypassed this version is also caught.
        const Edge now = sync_nav::read_edge(*slot);
        if (now.word0 != edge.word0 || now.word1 != edge.word1) {
            v.back_out();
            return false;
        }
        return true;
    }
    // Unlocks the parent after a change / after nothing was changed.
    void unlock_parent() const noexcept { parent().version.unlock(); }
    void back_out_parent() const noexcept { parent().version.back_out(); }
    // The parent unchanged since it was seen.
    bool parent_holds() const noexcept { return parent().holds(); }
};

// True when the key agrees with the prefix bytes `word1` records for the positions between `child`
// and `level`. When it does not, the key cannot be below this edge.
bool skipped_match(uint64_t word1, uint64_t key, unsigned level, unsigned child) noexcept {
    return mutate::below_prefix(word1, key, level, child);
}

// Walks the branches from the root copy. It returns the stop reason and leaves in `d` the path,
// the last slot and edge read, and the level there.
Stop descend(Descent& d, const Edge& root, uint64_t key) noexcept {
    d.edge = root;
    d.level = 8;
    for (;;) {
        const std::uint8_t tag = d.edge.tag_byte();
        // Tags from LINEAR3 to BRANCH_U are the branch forms; any other tag ends the walk at this
        // edge.
        if (tag < node::TAG_LINEAR3 || tag > node::TAG_BRANCH_U) return Stop::Slot;
        sync_nav::Branch br{};
        // open_branch reads the branch's version and its form, the level its digit is taken from.
        if (sync_nav::open_branch(d.edge, tag, d.level, br) == sync_nav::Step::Retry) return Stop::Retry;
        if (!skipped_match(d.edge.word1, key, d.level, br.form)) return Stop::Mismatch;
        // The digit is key byte form-1, counted from the low end. For form 3 it is (key >> 16) &
        // 0xff.
        const unsigned digit = static_cast<unsigned>(key >> (8 * (br.form - 1))) & 0xff;
        // The record is made before the child lookup, so a Missing stop can hand it to
        // branch_gains_child. The const_cast is there because the lock writes to the version word.
        const Record r{block_at<void>(d.edge.word0), VersionLock(const_cast<uint32_t*>(br.version), br.value), tag,
                       static_cast<std::uint8_t>(br.form - 1), static_cast<std::uint8_t>(digit)};
        const Edge* slot = nullptr;
        Edge child{};
        switch (sync_nav::branch_child(d.edge, tag, br, digit, slot, child)) {
            case sync_nav::Step::Retry:
                return Stop::Retry;
            // Only a branch missing the digit, not its parent, is kept; the insertion locks that
            // branch itself.
            case sync_nav::Step::Absent:
                d.missing = r;
                return Stop::Missing;
            case sync_nav::Step::Found:
                break;
        }
        // More than eight branches would mean more than eight key bytes, and records would
        // overflow.
        if (d.depth == 8) fatal("descent deeper than 8 branches");
        d.records[d.depth++] = r;
        d.slot = const_cast<Edge*>(slot);
        d.edge = child;
        // The child edge lives one byte below the branch's form.
        d.level = br.form - 1;
    }
}

// The key bytes a leaf of K-byte keys skips (positions K..L-1), kept
// when the leaf is replaced: the new decode word's other bytes come from
// `word1`.
uint64_t with_skipped(uint64_t word1, const Edge& old, unsigned level, unsigned child) noexcept {
    // There are no skipped bytes when the leaf's keys are as wide as its level.
    if (child >= level) return word1;
    // Assuming BYTE_MASKS[n] covers the low n bytes, as its use elsewhere implies, level 4 and
    // child 2 give 0xFFFF0000. Those two bytes come from the old edge and the rest from the new
    // one.
    const uint64_t m = BYTE_MASKS[level] & ~BYTE_MASKS[child];
    return (word1 & ~m) | (old.word1 & m);
}

// Publishes a replacement edge under the parent's lock, unlocks, and
// retires the replaced block (if any).
void publish_and_retire(alloc::NodeAlloc& alloc, const Descent& d, const Edge& built, void* old, uint64_t size,
                        uint64_t align) noexcept {
    // The edge is published before the unlock, so any reader that validates the new version finds
    // the new edge.
    mutate::publish_edge(*d.slot, built);
    d.unlock_parent();
    // The old block was reachable by readers, so it goes through free_block rather than
    // free_unpublished. A null `old`, as for set immediates, frees nothing.
    if (old != nullptr) alloc.free_block(old, size, align);
}

// A private edge that could not be published: every block below it goes
// back as never seen.
template <bool IsMap>
Result give_back(alloc::NodeAlloc& alloc, Edge& built) noexcept {
    // Used when lock_parent fails after a replacement was built; the caller is told to retry.
    mutate::free_subtree_unpublished<IsMap>(alloc, built);
    return RETRY;
}

// ----- a branch gains a child -----

// A branch that lacks the key's digit takes a one-key immediate for it,
// under the branch's own lock.
Result branch_gains_child(alloc::NodeAlloc& alloc, const Record& r, const Edge& child) noexcept {
    // Linear branches hold 3 or 7 children, listed in count order.
    if (r.tag == node::TAG_LINEAR3 || r.tag == node::TAG_LINEAR7) {
        auto* b = static_cast<node::LinearBranch7*>(r.node);
        const unsigned capacity = r.tag == node::TAG_LINEAR3 ? 3 : 7;
        // The count read next is only meaningful if the version seen still holds.
        if (!r.holds()) return RETRY;
        // A full linear branch would have to change form, so that case falls back.
        if (node::load_relaxed(b->count) >= capacity) return FALLBACK;
        if (!r.version.lock()) return RETRY;
        const unsigned n = b->count;
        // The count is checked again under the lock. A count that has grown since the first check
        // means the node moved, so the attempt retries.
        if (n >= capacity) {
            r.version.back_out();
            return RETRY;
        }
        // open_linear_slot makes room at the digit's place among the n children and returns the
        // index to fill.
        const unsigned i = r.tag == node::TAG_LINEAR3
                               ? mutate::open_linear_slot<true, 3>(static_cast<node::LinearBranch3*>(r.node), n, r.digit)
                               : mutate::open_linear_slot<true, 7>(b, n, r.digit);
        // The child is published before the unlock, as with every edge store here.
        mutate::publish_edge(b->edges[i], child);
        r.version.unlock();
        return INSERTED;
    }
    // A BranchU has a slot for every digit, so it is never missing one.
    if (r.tag != node::TAG_BRANCH_B) return FALLBACK;  // a BranchU has every child slot
    auto* b = static_cast<node::BranchB*>(r.node);
    // Counts the children by summing the popcounts of all bitmap words, read relaxed.
    const auto children = [b] {
        unsigned total = 0;
        for (const uint32_t& w : b->bitmap) total += static_cast<unsigned>(std::popcount(node::load_relaxed(w)));
        return total;
    };
    // At the threshold, adding a child is declined, since the node would need a different form.
    if (children() >= node::UNCOMPRESSED_THRESHOLD) return FALLBACK;
    // Digits fall into 32-wide groups. Digit 70 gives g = 2 and bit 70 & 31 = 6.
    const unsigned g = r.digit >> 5;
    const unsigned c = node::load_relaxed(b->rank[g]);
    // A rank above 32 is treated as a read that raced a change, so the attempt retries.
    if (c > 32) return RETRY;
    if (!r.version.lock()) return RETRY;
    // Under the lock the digit's bit and the group's rank are read again.
    const bool taken = (b->bitmap[g] >> (r.digit & 31)) & 1;
    // A bit now set or a moved rank means the node changed, so the attempt backs out and retries.
    // If only the threshold is now reached, it backs out and falls back.
    if (taken || b->rank[g] != c || children() >= node::UNCOMPRESSED_THRESHOLD) {
        r.version.back_out();
        return taken || b->rank[g] != c ? RETRY : FALLBACK;
    }
    // add_branch_b_child returns the slot opened for the digit, and the new child is published
    // into it.
    Edge* slot = mutate::add_branch_b_child<true>(alloc, b, r.digit);
    mutate::publish_edge(*slot, child);
    r.version.unlock();
    return INSERTED;
}

// ----- the emptied edge of a removal -----

// Empties the slot: only below a BranchU that keeps 162 occupied edges or
// more (counting this one); else the exclusive removal, which may demote
// the branch, does it.
Result empty_edge(alloc::NodeAlloc& alloc, const Descent& d, void* block, uint64_t size, uint64_t align,
                  uint64_t value) noexcept {
    // Precondition: depth > 0; callers reach this only after a descent passed at least one branch.
    const Record& p = d.parent();
    if (p.tag != node::TAG_BRANCH_U) return FALLBACK;
    // branch_u_digits_shared counts the occupied digits, capped at BRANCH_U_KEEP. If fewer than
    // that remain, the slot is left to the exclusive path.
    if (sync::branch_u_digits_shared(*static_cast<node::BranchU*>(p.node), BRANCH_U_KEEP) < BRANCH_U_KEEP) {
        return FALLBACK;
    }
    if (!d.lock_parent()) return RETRY;
    // EMPTY_EDGE replaces the last entry, and the emptied leaf block, if any, is retired.
    publish_and_retire(alloc, d, node::EMPTY_EDGE, block, size, align);
    // The value reported is the one removed, read before the lock.
    return {Outcome::Removed, value};
}

// ---------------------------------------------------------------------------
// Map insertion
// ---------------------------------------------------------------------------

Edge map_immediate_one(unsigned level, uint64_t key, uint64_t value) noexcept {
    // A one-key map immediate keeps the value in word0 and the low `level` bytes of the key in
    // word1. For level 3 and key 0x12345678, 0x345678 is stored.
    return Edge{value, node::make_word1(node::immed_tag(level, 1), key & BYTE_MASKS[level])};
}

// Values of a published array or leaf, read whole.
uint64_t value_at(const uint64_t* values, unsigned i) noexcept { return node::load_relaxed(values[i]); }

// The entries of a map immediate of n >= 2 keys, read from the edge and
// its value array.
std::vector<MapEntry> immediate_entries(const Edge& e, unsigned k, unsigned n) {
    // From two keys on, the keys sit in word1 and the values in a separate array at word0, in the
    // same order.
    const node::ImmedKeys keys = mutate::immed_map_keys(e, k, n);
    const auto* values = block_at<const uint64_t>(e.word0);
    std::vector<MapEntry> run(n);
    for (unsigned i = 0; i < n; ++i) run[i] = {keys.keys[i], value_at(values, i)};
    return run;
}

// A bitmap leaf of 1-byte keys with eight 32-bit groups. Each group has its own value subarray,
// one value per set bit, in rank order. The low byte of word1 holds the key count minus one.
Result map_at_bitmap_leaf(alloc::NodeAlloc& alloc, const Descent& d, uint64_t key, uint64_t value) noexcept {
    if (!skipped_match(d.edge.word1, key, d.level, 1)) return FALLBACK;
    auto* leaf = block_at<node::LeafBitmapL>(d.edge.word0);
    // b is the key's last byte, g its group, and r the number of set bits below it in the group.
    // Byte 70 gives g = 2, and r counts bits 0 to 5 of bitmap[2].
    const unsigned b = key & 0xff;
    const unsigned g = b >> 5;
    const uint32_t word = node::load_relaxed(leaf->bitmap[g]);
    const unsigned r = mutate::rank_below(word, b & 31);
    uint64_t* values = sync_nav::load_pointer(leaf->values[g]);
    // The bitmap word and the value subarray must belong together before a
    // rank or count from the one indexes the other.
    if (!d.parent_holds()) return RETRY;
    // A key already present has its value replaced in place under the parent's lock, and the old
    // value is returned.
    if ((word >> (b & 31)) & 1) {
        // A set bit with no subarray is a torn read.
        if (values == nullptr) return RETRY;
        if (!d.lock_parent()) return RETRY;
        const uint64_t old = value_at(values, r);
        node::store_relaxed(values[r], value);
        d.unlock_parent();
        return {Outcome::Replaced, old};
    }
    // At 254 the leaf holds 255 keys. Adding the 256th is declined.
    if ((d.edge.word1 & 0xff) >= 254) return FALLBACK;
    const unsigned c = static_cast<unsigned>(std::popcount(word));
    uint64_t* grown = nullptr;
    // A growing capacity needs a new subarray, copied before the lock with a gap left at r. With c
    // = 3 and r = 1 the old values go to 0, 2 and 3, and the new value to 1. The copy is valid
    // because the lock only succeeds from the version it was read under.
    if (node::cap(c + 1) > node::cap(c)) {
        grown = mutate::new_array<uint64_t>(alloc, c + 1);
        for (unsigned i = 0, j = 0; i < c; ++i, ++j) {
            if (i == r) ++j;
            grown[j] = values != nullptr ? value_at(values, i) : 0;
        }
        grown[r] = value;
    }
    // A group with keys but no subarray means the read raced a change. The unpublished array is
    // freed and the attempt retries.
    if ((c > 0 && values == nullptr) || !d.lock_parent()) {
        if (grown != nullptr) alloc.free_unpublished(grown, mutate::array_bytes<uint64_t>(c + 1), alloc::ALIGN_EXACT);
        return RETRY;
    }
    // The new subarray is stored before the bitmap bit that makes its extra entry count.
    if (grown != nullptr) {
        mutate::store_word<true>(leaf->values[g], grown);
    } else {
        // The subarray has room, so the values from r up shift one place toward the end and the
        // new value goes in at r.
        for (unsigned i = c; i > r; --i) node::store_relaxed(values[i], value_at(values, i - 1));
        node::store_relaxed(values[r], value);
    }
    mutate::store_word<true>(leaf->bitmap[g], word | (uint32_t{1} << (b & 31)));
    // The key count in word1's low byte goes up by one; the other bytes of word1 are kept.
    d.slot->store1((d.edge.word1 & ~uint64_t{0xff}) | ((d.edge.word1 + 1) & 0xff));
    d.unlock_parent();
    // The old subarray is freed only after the unlock, and only when it was replaced. With c = 0
    // there was none.
    if (grown != nullptr && c > 0) mutate::free_array(alloc, values, c);
    return INSERTED;
}

Result map_at_immediate(alloc::NodeAlloc& alloc, const Descent& d, const node::DecodedTag& t, uint64_t key,
                        uint64_t value) noexcept {
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    // A tag claiming more key bytes than a map immediate holds is treated as corruption.
    if (k * n > node::IMMED_BYTES_MAP) fatal("valid edge tag");
    if (!skipped_match(d.edge.word1, key, d.level, k)) return FALLBACK;
    const uint64_t s = key & BYTE_MASKS[k];
    std::vector<MapEntry> run;
    unsigned i = 0;
    // A one-key immediate keeps its value in word0. Replacing it rewrites word0 alone, and the old
    // word0 is the old value.
    if (n == 1) {
        const uint64_t stored = d.edge.word1 & BYTE_MASKS[k];
        if (stored == s) {
            if (!d.lock_parent()) return RETRY;
            d.slot->store0(value);
            d.unlock_parent();
            return {Outcome::Replaced, d.edge.word0};
        }
        run = {{stored, d.edge.word0}};
        // The single stored key and the new key form a sorted pair.
        i = s < stored ? 0 : 1;
    } else {
        run = immediate_entries(d.edge, k, n);
        while (i < n && run[i].key < s) ++i;
        if (i < n && run[i].key == s) {
            auto* values = block_at<uint64_t>(d.edge.word0);
            if (!d.lock_parent()) return RETRY;
            const uint64_t old = value_at(values, i);
            node::store_relaxed(values[i], value);
            d.unlock_parent();
            return {Outcome::Replaced, old};
        }
    }
    run.insert(run.begin() + i, MapEntry{s, value});
    auto* old_values = n >= 2 ? block_at<uint64_t>(d.edge.word0) : nullptr;
    // The in-place path needs three things: n+1 keys still fit in word1, there is an existing
    // array (n >= 2), and its capacity does not change.
    if ((n + 1) * k <= node::IMMED_BYTES_MAP && n >= 2 && node::cap(n + 1) == node::cap(n)) {
        // The value array has room: both words change in place.
        Edge grown{};
        std::uint64_t image = 0;
        // Key j occupies bytes k*j onward. With k = 2 and keys 0x0102 and 0x0304, the image is
        // 0x03040102.
        for (unsigned j = 0; j <= n; ++j) image |= run[j].key << (8 * k * j);
        grown.word1 = node::make_word1(node::immed_tag(k, n + 1), image);
        if (!d.lock_parent()) return RETRY;
        // The values shift before word1 is stored, all under the lock, so a reader that validates
        // sees both words agree.
        for (unsigned j = n; j > i; --j) node::store_relaxed(old_values[j], value_at(old_values, j - 1));
        node::store_relaxed(old_values[i], value);
        d.slot->store1(grown.word1);
        d.unlock_parent();
        return INSERTED;
    }
    Edge built{};
    if ((n + 1) * k <= node::IMMED_BYTES_MAP) {
        // n+1 keys still fit in an immediate but need a bigger value array, so a new immediate is
        // built.
        mutate_map::write_map_immed<true>(alloc, built, k, run.data(), n + 1);
    } else {
        // The keys no longer fit in an immediate, so they become a linear leaf of k-byte keys.
        // That leaf keeps the prefix bytes of the old edge.
        mutate_map::build_map_leaf<true>(alloc, built, k, run.data(), n + 1);
        built.word1 = with_skipped(built.word1, d.edge, d.level, k);
    }
    if (!d.lock_parent()) return give_back<true>(alloc, built);
    // When n == 1 old_values is null and nothing is retired.
    publish_and_retire(alloc, d, built, old_values, mutate::array_bytes<uint64_t>(n), alloc::ALIGN_EXACT);
    return INSERTED;
}

Result map_at_linear_leaf(alloc::NodeAlloc& alloc, const Descent& d, unsigned k, uint64_t key,
                          uint64_t value) noexcept {
    if (!skipped_match(d.edge.word1, key, d.level, k)) return FALLBACK;
    // The low k bytes of word1 hold the entry count minus one.
    const uint64_t n64 = (d.edge.word1 & BYTE_MASKS[k]) + 1;
    // A count beyond what the leaf's form allows means a torn read.
    if (n64 > node::linear_leaf_max(k)) return RETRY;
    const auto n = static_cast<unsigned>(n64);
    auto* block = block_at<uint64_t>(d.edge.word0);
    const uint64_t s = key & BYTE_MASKS[k];
    // Values come first in the block, so the key area sits after them; at.index is the key's place
    // or the place it would take.
    const leaf::Position at = leaf::locate(leaf::map_key_area(block, n), n, k, s);
    if (at.found) {
        if (!d.lock_parent()) return RETRY;
        const uint64_t old = value_at(block, at.index);
        node::store_relaxed(block[at.index], value);
        d.unlock_parent();
        return {Outcome::Replaced, old};
    }
    // Each entry takes k key bytes and 8 value bytes, times the leaf's capacity for n entries.
    const uint64_t leaf_bytes = node::cap(n) * (k + 8);
    // The block has room for one more entry, so the entry is inserted under the lock and the count
    // is updated.
    if (n < node::linear_leaf_max(k) && node::cap(n + 1) == node::cap(n)) {
        if (!d.lock_parent()) return RETRY;
        leaf::shared_keys::map_insert_at(block, k, n, at.index, s, value);
        // with_pop0(…, n) stores n as the count minus one, which records n+1 entries.
        d.slot->store1(mutate::with_pop0(d.edge.word1, k, n));
        d.unlock_parent();
        return INSERTED;
    }
    // The copy is bracketed by two validations, so it reflects one consistent state of the leaf.
    if (!d.parent_holds()) return RETRY;
    std::vector<MapEntry> run = mutate_map::read_map_leaf(d.edge, k, n);
    if (!d.parent_holds()) return RETRY;
    run.insert(run.begin() + at.index, MapEntry{s, value});
    Edge built{};
    if (n < node::linear_leaf_max(k)) {
        mutate_map::build_map_leaf<true>(alloc, built, k, run.data(), n + 1);
        built.word1 = with_skipped(built.word1, d.edge, d.level, k);
    } else {
        // A full leaf splits into a private subtree: a bitmap leaf when the
        // keys differ only in their last byte, else a linear branch at the
        // highest differing byte with every entry inserted below it.
        const unsigned level = d.level;
        // Split keys need their full `level` bytes, so the skipped bytes above k are taken from
        // the edge and put back on top.
        const uint64_t high = level > k ? mutate::decode_value(d.edge, k, level) << (8 * k) : 0;
        for (MapEntry& e : run) e.key |= high;
        // The counter is shared by every insertion into the private subtree.
        std::uint32_t counter = 0;
        mutate::split_full_leaf(
            alloc, built, level, run, [](const MapEntry& e) { return e.key; },
            [&](const std::vector<MapEntry>& entries) {
                Edge bitmap{};
                const std::vector<MapEntry> low = mutate_map::low_byte_pairs(entries);
                mutate_map::build_bitmap_leaf_map<true>(alloc, bitmap, low.data(), low.size());
                return bitmap;
            },
            [&](Edge& target, const MapEntry& e) {
                mutate_map::MapInsertResult ignored{};
                mutate::InsertPath fresh;
                mutate_map::map_insert_with_path_occ<true, false>(ignored, alloc, target, e.key, e.value, level, fresh,
                                                                   true, &counter);
            });
    }
    if (!d.lock_parent()) return give_back<true>(alloc, built);
    publish_and_retire(alloc, d, built, block, leaf_bytes, alloc::ALIGN_EXACT);
    return INSERTED;
}

// ---------------------------------------------------------------------------
// Set insertion
// ---------------------------------------------------------------------------

Edge set_immediate_one(unsigned level, uint64_t key) noexcept {
    // Unlike the map form, a one-key set immediate keeps the key in word0, and word1 carries only
    // the tag.
    return Edge{key & BYTE_MASKS[level], node::make_word1(node::immed_tag(level, 1), 0)};
}

// A 256-bit leaf of last bytes, held in four 64-bit words. The low byte of word1 holds the key
// count minus one.
Result set_at_bitmap_leaf(const Descent& d, uint64_t key) noexcept {
    if (!skipped_match(d.edge.word1, key, d.level, 1)) return FALLBACK;
    auto* leaf = block_at<node::LeafBitmap1>(d.edge.word0);
    const unsigned b = key & 0xff;
    const uint64_t bit = uint64_t{1} << (b & 63);
    // A set bit means the key is present, but only once the parent is seen unchanged.
    if (node::load_relaxed(leaf->bits[b >> 6]) & bit) return d.parent_holds() ? Result{Outcome::Present, 0} : RETRY;
    if ((d.edge.word1 & 0xff) >= 254) return FALLBACK;
    if (!d.lock_parent()) return RETRY;
    // Under the lock the word is read plainly. A bit set since the first read means another
    // insertion won, so the attempt backs out unchanged.
    const uint64_t word = leaf->bits[b >> 6];
    if (word & bit) {
        d.back_out_parent();
        return {Outcome::Present, 0};
    }
    // The bit is stored first, then the count; both happen before the unlock.
    mutate::store_word<true>(leaf->bits[b >> 6], word | bit);
    d.slot->store1((d.edge.word1 & ~uint64_t{0xff}) | ((d.edge.word1 + 1) & 0xff));
    d.unlock_parent();
    return INSERTED;
}

Result set_at_immediate(alloc::NodeAlloc& alloc, const Descent& d, const node::DecodedTag& t, uint64_t key) noexcept {
    const unsigned k = t.key_size;
    const unsigned c = t.count;
    if (!skipped_match(d.edge.word1, key, d.level, k)) return FALLBACK;
    const uint64_t s = key & BYTE_MASKS[k];
    const node::ImmedKeys stored = mutate::immed_keys(d.edge, k, c);
    std::vector<uint64_t> keys(stored.keys, stored.keys + c);
    const auto at = std::lower_bound(keys.begin(), keys.end(), s);
    if (at != keys.end() && *at == s) return d.parent_holds() ? Result{Outcome::Present, 0} : RETRY;
    keys.insert(at, s);
    Edge built{};
    // c+1 keys of k bytes still fit in a set immediate.
    if (c < node::IMMED_BYTES_SET / k) {
        mutate::write_immed(built, k, keys.data(), c + 1);
    } else {
        mutate::build_leaf<true>(alloc, built, k, keys.data(), c + 1);
        // The new leaf keeps the old edge's prefix bytes.
        built.word1 = with_skipped(built.word1, d.edge, d.level, k);
    }
    if (!d.lock_parent()) return give_back<false>(alloc, built);
    // Set immediates own no block, so nothing is retired.
    publish_and_retire(alloc, d, built, nullptr, 0, 0);
    return INSERTED;
}

Result set_at_linear_leaf(alloc::NodeAlloc& alloc, const Descent& d, unsigned k, uint64_t key) noexcept {
    if (!skipped_match(d.edge.word1, key, d.level, k)) return FALLBACK;
    const uint64_t n64 = (d.edge.word1 & BYTE_MASKS[k]) + 1;
    if (n64 > node::linear_leaf_max(k)) return RETRY;
    const auto n = static_cast<unsigned>(n64);
    auto* block = block_at<unsigned char>(d.edge.word0);
    const uint64_t s = key & BYTE_MASKS[k];
    const leaf::Position at = leaf::locate(block, n, k, s);
    if (at.found) return d.parent_holds() ? Result{Outcome::Present, 0} : RETRY;
    // A set leaf holds only keys, k bytes each, times the capacity.
    const uint64_t leaf_bytes = node::cap(n) * k;
    if (n < node::linear_leaf_max(k) && node::cap(n + 1) == node::cap(n)) {
        if (!d.lock_parent()) return RETRY;
        leaf::shared_keys::insert_at(block, k, n, at.index, s);
        d.slot->store1(mutate::with_pop0(d.edge.word1, k, n));
        d.unlock_parent();
        return INSERTED;
    }
    if (!d.parent_holds()) return RETRY;
    std::vector<uint64_t> keys = leaf::shared_keys::keys_vec(block, k, n);
    if (!d.parent_holds()) return RETRY;
    keys.insert(keys.begin() + at.index, s);
    Edge built{};
    if (n < node::linear_leaf_max(k)) {
        mutate::build_leaf<true>(alloc, built, k, keys.data(), n + 1);
        built.word1 = with_skipped(built.word1, d.edge, d.level, k);
    } else {
        const unsigned level = d.level;
        const uint64_t high = level > k ? mutate::decode_value(d.edge, k, level) << (8 * k) : 0;
        for (uint64_t& key_i : keys) key_i |= high;
        std::uint32_t counter = 0;
        mutate::split_full_leaf(
            alloc, built, level, keys, [](uint64_t x) { return x; },
            [&](const std::vector<uint64_t>& all) {
                // The bitmap block is filled privately and is only published through the parent's
                // lock.
                auto* bitmap = static_cast<node::LeafBitmap1*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
                for (uint64_t x : all) bitmap->bits[(x & 0xff) >> 6] |= uint64_t{1} << (x & 63);
                // The low byte of word1 is the key count minus one.
                return Edge{mutate::address(bitmap), node::make_word1(node::TAG_LEAF_BITMAP, all.size() - 1)};
            },
            [&](Edge& target, uint64_t x) {
                mutate::InsertPath fresh;
                mutate::insert_with_path_occ<false>(alloc, target, x, level, fresh, true, &counter);
            });
    }
    if (!d.lock_parent()) return give_back<false>(alloc, built);
    publish_and_retire(alloc, d, built, block, leaf_bytes, alloc::ALIGN_EXACT);
    return INSERTED;
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

// Absent, once the parent is seen unchanged.
Result absent(const Descent& d) noexcept { return d.parent_holds() ? Result{Outcome::Absent, 0} : RETRY; }

Result map_remove_at_linear_leaf(alloc::NodeAlloc& alloc, const Descent& d, unsigned k, uint64_t key) noexcept {
    const uint64_t n64 = (d.edge.word1 & BYTE_MASKS[k]) + 1;
    if (n64 > node::linear_leaf_max(k)) return RETRY;
    const auto n = static_cast<unsigned>(n64);
    auto* block = block_at<uint64_t>(d.edge.word0);
    const leaf::Position at = leaf::locate(leaf::map_key_area(block, n), n, k, key & BYTE_MASKS[k]);
    if (!at.found) return absent(d);
    const uint64_t old = value_at(block, at.index);
    const uint64_t leaf_bytes = node::cap(n) * (k + 8);
    const unsigned level = d.level;
    // Removing the only entry empties the edge, and empty_edge decides whether this path may do
    // that.
    if (n == 1) return empty_edge(alloc, d, block, leaf_bytes, alloc::ALIGN_EXACT, old);
    Edge built{};
    // The remaining entries fit in an immediate of `level`-byte keys. Their keys are widened with
    // the skipped bytes, because the immediate replaces the leaf at the same level.
    if (n <= node::IMMED_BYTES_MAP / level) {
        // The other entries fit an immediate of level-byte keys.
        std::vector<MapEntry> run = mutate_map::read_map_leaf(d.edge, k, n);
        run.erase(run.begin() + at.index);
        const uint64_t high = level > k ? mutate::decode_value(d.edge, k, level) << (8 * k) : 0;
        for (MapEntry& e : run) e.key |= high;
        mutate_map::write_map_immed<true>(alloc, built, level, run.data(), run.size());
    } else if (node::cap(n - 1) == node::cap(n)) {
        if (!d.lock_parent()) return RETRY;
        leaf::shared_keys::map_remove_at(block, k, n, at.index);
        d.slot->store1(mutate::with_pop0(d.edge.word1, k, n - 2));
        d.unlock_parent();
        return {Outcome::Removed, old};
    } else {
        // The smaller block is allocated before the lock but filled after it, once the old block
        // can no longer change.
        auto* shrunk = static_cast<uint64_t*>(alloc.alloc_block(node::cap(n - 1) * (k + 8), alloc::ALIGN_EXACT));
        built = Edge{mutate::address(shrunk), mutate::with_pop0(d.edge.word1, k, n - 2)};
        if (!d.lock_parent()) {
            alloc.free_unpublished(shrunk, node::cap(n - 1) * (k + 8), alloc::ALIGN_EXACT);
            return RETRY;
        }
        leaf::map_realloc_remove(block, shrunk, k, n, at.index);
        publish_and_retire(alloc, d, built, block, leaf_bytes, alloc::ALIGN_EXACT);
        return {Outcome::Removed, old};
    }
    // The immediate built from the other entries replaces the leaf.
    if (!d.lock_parent()) return give_back<true>(alloc, built);
    publish_and_retire(alloc, d, built, block, leaf_bytes, alloc::ALIGN_EXACT);
    return {Outcome::Removed, old};
}

Result map_remove_at_bitmap_leaf(alloc::NodeAlloc& alloc, const Descent& d, uint64_t key) noexcept {
    auto* leaf = block_at<node::LeafBitmapL>(d.edge.word0);
    const unsigned b = key & 0xff;
    const unsigned g = b >> 5;
    const uint32_t word = node::load_relaxed(leaf->bitmap[g]);
    if (((word >> (b & 31)) & 1) == 0) return absent(d);
    const unsigned r = mutate::rank_below(word, b & 31);
    uint64_t* values = sync_nav::load_pointer(leaf->values[g]);
    if (values == nullptr || !d.parent_holds()) return RETRY;  // word and subarray belong together
    const uint64_t old = value_at(values, r);
    // pop0 is the leaf's key count minus one.
    const uint64_t pop0 = d.edge.word1 & 0xff;
    const unsigned c = static_cast<unsigned>(std::popcount(word));
    if (pop0 < node::BITMAP_LEAF_FLOOR) {
        // At most 21 keys: the others go into a linear leaf of 1-byte keys.
        std::vector<MapEntry> run;
        std::vector<std::pair<uint64_t*, unsigned>> subarrays;
        // Every occupied group is gathered. Each subarray pointer must be non-null and must follow
        // a successful parent check to belong to the bitmap word read.
        for (unsigned gi = 0; gi < 8; ++gi) {
            uint32_t w = node::load_relaxed(leaf->bitmap[gi]);
            if (w == 0) continue;
            uint64_t* vs = sync_nav::load_pointer(leaf->values[gi]);
            if (vs == nullptr || !d.parent_holds()) return RETRY;
            subarrays.emplace_back(vs, static_cast<unsigned>(std::popcount(w)));
            // j steps through the group's values in rank order while w clears its lowest set bit
            // each time.
            for (unsigned j = 0; w != 0; ++j, w &= w - 1) {
                const unsigned low = 32 * gi + static_cast<unsigned>(std::countr_zero(w));
                if (low != b) run.push_back({low, value_at(vs, j)});
            }
        }
        Edge built{};
        mutate_map::build_map_leaf<true>(alloc, built, 1, run.data(), run.size());
        built.word1 = with_skipped(built.word1, d.edge, d.level, 1);
        if (!d.lock_parent()) return give_back<true>(alloc, built);
        // The bitmap leaf's block and then each of its subarrays are retired after publishing.
        publish_and_retire(alloc, d, built, leaf, alloc::NODE128_BYTES, alloc::ALIGN_NODE);
        for (const auto& [vs, count] : subarrays) mutate::free_array(alloc, vs, count);
        return {Outcome::Removed, old};
    }
    uint64_t* shrunk = nullptr;
    // A smaller capacity means the remaining values are copied before the lock into a shrunk array
    // that omits index r.
    if (c > 1 && node::cap(c - 1) != node::cap(c)) {
        shrunk = mutate::new_array<uint64_t>(alloc, c - 1);
        for (unsigned i = 0, j = 0; i < c; ++i) {
            if (i != r) shrunk[j++] = value_at(values, i);
        }
    }
    if (!d.lock_parent()) {
        if (shrunk != nullptr) alloc.free_unpublished(shrunk, mutate::array_bytes<uint64_t>(c - 1), alloc::ALIGN_EXACT);
        return RETRY;
    }
    if (c == 1) {
        // The group's last key goes, so its subarray is cleared and later freed.
        mutate::store_word<true>(leaf->values[g], static_cast<uint64_t*>(nullptr));
    } else if (shrunk != nullptr) {
        mutate::store_word<true>(leaf->values[g], shrunk);
    } else {
        // The capacity is unchanged, so the values above r shift down one place.
        for (unsigned i = r; i + 1 < c; ++i) node::store_relaxed(values[i], value_at(values, i + 1));
    }
    mutate::store_word<true>(leaf->bitmap[g], word & ~(uint32_t{1} << (b & 31)));
    // The count in word1's low byte goes down by one.
    d.slot->store1((d.edge.word1 & ~uint64_t{0xff}) | (pop0 - 1));
    d.unlock_parent();
    if (c == 1 || shrunk != nullptr) mutate::free_array(alloc, values, c);
    return {Outcome::Removed, old};
}

Result map_remove_at_immediate(alloc::NodeAlloc& alloc, const Descent& d, const node::DecodedTag& t,
                               uint64_t key) noexcept {
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    if (k * n > node::IMMED_BYTES_MAP) fatal("valid edge tag");
    const uint64_t s = key & BYTE_MASKS[k];
    // In the one-key form word0 is the value, which is returned if the key matches.
    if (n == 1) {
        if ((d.edge.word1 & BYTE_MASKS[k]) != s) return absent(d);
        return empty_edge(alloc, d, nullptr, 0, 0, d.edge.word0);
    }
    std::vector<MapEntry> run = immediate_entries(d.edge, k, n);
    unsigned i = 0;
    while (i < n && run[i].key < s) ++i;
    if (i == n || run[i].key != s) return absent(d);
    const uint64_t old = run[i].value;
    run.erase(run.begin() + i);
    auto* values = block_at<uint64_t>(d.edge.word0);
    // With two keys, the one left needs the one-key form, which keeps its value in word0. So only
    // n >= 3 with an unchanged capacity is edited in place.
    if (n >= 3 && node::cap(n - 1) == node::cap(n)) {
        uint64_t image = 0;
        for (unsigned j = 0; j < n - 1; ++j) image |= run[j].key << (8 * k * j);
        if (!d.lock_parent()) return RETRY;
        for (unsigned j = i; j + 1 < n; ++j) node::store_relaxed(values[j], value_at(values, j + 1));
        d.slot->store1(node::make_word1(node::immed_tag(k, n - 1), image));
        d.unlock_parent();
        return {Outcome::Removed, old};
    }
    Edge built{};
    mutate_map::write_map_immed<true>(alloc, built, k, run.data(), run.size());
    if (!d.lock_parent()) return give_back<true>(alloc, built);
    // The old value array is retired after the new immediate is published.
    publish_and_retire(alloc, d, built, values, mutate::array_bytes<uint64_t>(n), alloc::ALIGN_EXACT);
    return {Outcome::Removed, old};
}

Result set_remove_at_linear_leaf(alloc::NodeAlloc& alloc, const Descent& d, unsigned k, uint64_t key) noexcept {
    const uint64_t n64 = (d.edge.word1 & BYTE_MASKS[k]) + 1;
    if (n64 > node::linear_leaf_max(k)) return RETRY;
    const auto n = static_cast<unsigned>(n64);
    auto* block = block_at<unsigned char>(d.edge.word0);
    const leaf::Position at = leaf::locate(block, n, k, key & BYTE_MASKS[k]);
    // Before returning Absent, absent() confirms the parent version held.
    if (!at.found) return absent(d);
    const uint64_t leaf_bytes = node::cap(n) * k;
    const unsigned level = d.level;
    const unsigned m = n - 1;
    // Removing the last key empties the edge; there is no value to report for a set.
    if (m == 0) return empty_edge(alloc, d, block, leaf_bytes, alloc::ALIGN_EXACT, 0);
    Edge built{};
    // A rebuild is needed when the remaining keys fit an immediate or the capacity would shrink;
    // otherwise the key is removed in place below.
    if (m <= node::IMMED_BYTES_SET / level || node::cap(m) != node::cap(n)) {
        if (!d.parent_holds()) return RETRY;
        std::vector<uint64_t> keys = leaf::shared_keys::keys_vec(block, k, n);
        keys.erase(keys.begin() + at.index);
        if (m <= node::IMMED_BYTES_SET / level) {
            const uint64_t high = level > k ? mutate::decode_value(d.edge, k, level) << (8 * k) : 0;
            // Immediate keys carry all `level` bytes, so the skipped bytes are put back on top.
            for (uint64_t& x : keys) x |= high;
            mutate::write_immed(built, level, keys.data(), m);
        } else {
            mutate::build_leaf<true>(alloc, built, k, keys.data(), m);
            built.word1 = with_skipped(built.word1, d.edge, level, k);
        }
        if (!d.lock_parent()) return give_back<false>(alloc, built);
        publish_and_retire(alloc, d, built, block, leaf_bytes, alloc::ALIGN_EXACT);
        return {Outcome::Removed, 0};
    }
    if (!d.lock_parent()) return RETRY;
    leaf::shared_keys::remove_at(block, k, n, at.index);
    // with_pop0(…, n-2) records n-1 keys.
    d.slot->store1(mutate::with_pop0(d.edge.word1, k, n - 2));
    d.unlock_parent();
    return {Outcome::Removed, 0};
}

Result set_remove_at_bitmap_leaf(alloc::NodeAlloc& alloc, const Descent& d, uint64_t key) noexcept {
    auto* leaf = block_at<node::LeafBitmap1>(d.edge.word0);
    const unsigned b = key & 0xff;
    const uint64_t bit = uint64_t{1} << (b & 63);
    if ((node::load_relaxed(leaf->bits[b >> 6]) & bit) == 0) return absent(d);
    const uint64_t pop0 = d.edge.word1 & 0xff;
    // A leaf that falls below the floor is rebuilt as a linear leaf of 1-byte keys.
    if (pop0 < node::BITMAP_LEAF_FLOOR) {
        std::vector<uint64_t> keys;
        for (unsigned w = 0; w < 4; ++w) {
            for (uint64_t bits = node::load_relaxed(leaf->bits[w]); bits != 0; bits &= bits - 1) {
                // Word w covers the bytes 64*w to 64*w+63; the lowest set bit gives the next key
                // in order.
                const uint64_t low = 64 * w + static_cast<unsigned>(std::countr_zero(bits));
                if (low != b) keys.push_back(low);
            }
        }
        Edge built{};
        mutate::build_leaf<true>(alloc, built, 1, keys.data(), keys.size());
        built.word1 = with_skipped(built.word1, d.edge, d.level, 1);
        if (!d.lock_parent()) return give_back<false>(alloc, built);
        publish_and_retire(alloc, d, built, leaf, alloc::NODE64_BYTES, alloc::ALIGN_NODE);
        return {Outcome::Removed, 0};
    }
    // Otherwise the bit is cleared in place and the count lowered, under the lock.
    if (!d.lock_parent()) return RETRY;
    mutate::store_word<true>(leaf->bits[b >> 6], leaf->bits[b >> 6] & ~bit);
    d.slot->store1((d.edge.word1 & ~uint64_t{0xff}) | (pop0 - 1));
    d.unlock_parent();
    return {Outcome::Removed, 0};
}

Result set_remove_at_immediate(alloc::NodeAlloc& alloc, const Descent& d, const node::DecodedTag& t,
                               uint64_t key) noexcept {
    const unsigned k = t.key_size;
    const unsigned c = t.count;
    const uint64_t s = key & BYTE_MASKS[k];
    const node::ImmedKeys stored = mutate::immed_keys(d.edge, k, c);
    std::vector<uint64_t> keys(stored.keys, stored.keys + c);
    // A plain search finds the key; the order of the keys is not used.
    const auto at = std::find(keys.begin(), keys.end(), s);
    if (at == keys.end()) return absent(d);
    if (c == 1) return empty_edge(alloc, d, nullptr, 0, 0, 0);
    keys.erase(at);
    Edge built{};
    mutate::write_immed(built, k, keys.data(), c - 1);
    // write_immed allocates nothing, so a failed lock has nothing to give back.
    if (!d.lock_parent()) return RETRY;
    publish_and_retire(alloc, d, built, nullptr, 0, 0);
    return {Outcome::Removed, 0};
}

// The slot a descent ended at, checked for what no attempt changes.
enum class SlotKind : std::uint8_t { Empty, Full, Linear, Bitmap, Immediate };

SlotKind slot_kind(const Edge& e) noexcept {
    const node::DecodedTag t = e.decoded_tag();
    // An invalid tag at a slot is treated as corruption.
    if (t.is_invalid()) fatal("valid edge tag");
    if (t.is_immediate()) return SlotKind::Immediate;
    if (t.tag == node::TAG_EMPTY) return SlotKind::Empty;
    if (t.tag == node::TAG_FULL) return SlotKind::Full;
    // The remaining leaf tags are the linear leaves.
    return t.tag == node::TAG_LEAF_BITMAP ? SlotKind::Bitmap : SlotKind::Linear;
}

// One insertion attempt of either flavour: the descent, then the change
// at the slot it ends on.
template <bool IsMap>
Result insert_attempt(alloc::NodeAlloc& alloc, const Edge& root, uint64_t key, uint64_t value) noexcept {
    Descent d;
    switch (descend(d, root, key)) {
        case Stop::Retry:
            return RETRY;
        case Stop::Mismatch:
            // The key leaves a branch's prefix, and that case is declined.
            return FALLBACK;
        case Stop::Missing: {
            // The missing child becomes a one-key immediate at the branch's child level.
            const unsigned level = d.missing.child_level;
            return branch_gains_child(alloc, d.missing,
                                      IsMap ? map_immediate_one(level, key, value) : set_immediate_one(level, key));
        }
        case Stop::Slot:
            break;
    }
    const SlotKind kind = slot_kind(d.edge);
    // At a Full slot a set already holds the key; a map declines.
    if (kind == SlotKind::Full) return IsMap ? FALLBACK : Result{Outcome::Present, 0};
    if (kind == SlotKind::Empty) {
        // An empty slot is filled here only under a BranchU. The root, with no parent to lock,
        // falls back.
        if (d.depth == 0 || d.parent().tag != node::TAG_BRANCH_U) return FALLBACK;
        if (!d.lock_parent()) return RETRY;
        mutate::publish_edge(*d.slot, IsMap ? map_immediate_one(d.level, key, value) : set_immediate_one(d.level, key));
        d.unlock_parent();
        return INSERTED;
    }
    // A leaf at the root has no parent version to lock.
    if (d.depth == 0) return FALLBACK;
    const node::DecodedTag t = d.edge.decoded_tag();
    if constexpr (IsMap) {
        if (kind == SlotKind::Bitmap) return map_at_bitmap_leaf(alloc, d, key, value);
        if (kind == SlotKind::Immediate) return map_at_immediate(alloc, d, t, key, value);
        // The linear leaf's key size is taken as its tag minus 4, as remove_attempt does.
        return map_at_linear_leaf(alloc, d, t.tag - 4u, key, value);
    } else {
        if (kind == SlotKind::Bitmap) return set_at_bitmap_leaf(d, key);
        if (kind == SlotKind::Immediate) return set_at_immediate(alloc, d, t, key);
        return set_at_linear_leaf(alloc, d, t.tag - 4u, key);
    }
}

// One removal attempt of either flavour: the descent to the leaf, then the
// change the leaf's form calls for.
template <bool IsMap>
Result remove_attempt(alloc::NodeAlloc& alloc, const Edge& root, uint64_t key) noexcept {
    Descent d;
    switch (descend(d, root, key)) {
        case Stop::Retry:
            return RETRY;
        case Stop::Mismatch:
            // The key leaves a branch's prefix, so it is not stored.
            return {Outcome::Absent, 0};
        case Stop::Missing:
            // The branch lacking the digit must still hold its version for Absent to stand.
            return d.missing.holds() ? Result{Outcome::Absent, 0} : RETRY;
        case Stop::Slot:
            break;
    }
    const SlotKind kind = slot_kind(d.edge);
    if (kind == SlotKind::Full) return FALLBACK;
    // An empty root has no version to check.
    if (kind == SlotKind::Empty) return d.depth == 0 ? Result{Outcome::Absent, 0} : absent(d);
    if (d.depth == 0) return FALLBACK;
    const node::DecodedTag t = d.edge.decoded_tag();
    // Bitmap leaves use 1-byte keys, immediates take the size from their tag, and linear leaves
    // use their tag minus 4.
    const unsigned k = kind == SlotKind::Bitmap ? 1 : kind == SlotKind::Immediate ? t.key_size : t.tag - 4u;
    // A key that disagrees with the leaf's skipped bytes falls back here, unlike a branch mismatch
    // during the descent.
    if (!skipped_match(d.edge.word1, key, d.level, k)) return FALLBACK;
    if constexpr (IsMap) {
        if (kind == SlotKind::Bitmap) return map_remove_at_bitmap_leaf(alloc, d, key);
        if (kind == SlotKind::Immediate) return map_remove_at_immediate(alloc, d, t, key);
        return map_remove_at_linear_leaf(alloc, d, k, key);
    } else {
        if (kind == SlotKind::Bitmap) return set_remove_at_bitmap_leaf(alloc, d, key);
        if (kind == SlotKind::Immediate) return set_remove_at_immediate(alloc, d, t, key);
        return set_remove_at_linear_leaf(alloc, d, k, key);
    }
}

}  // namespace

// One attempt. A Retry or Fallback result leaves the insertion undone.
Result insert_map(alloc::NodeAlloc& alloc, const Edge& root, uint64_t key, uint64_t value) noexcept {
    return insert_attempt<true>(alloc, root, key, value);
}
// A set carries no value, so 0 is passed through.
Result insert_set(alloc::NodeAlloc& alloc, const Edge& root, uint64_t key) noexcept {
    return insert_attempt<false>(alloc, root, key, 0);
}
// One attempt. A Removed result carries the removed value.
Result remove_map(alloc::NodeAlloc& alloc, const Edge& root, uint64_t key) noexcept {
    return remove_attempt<true>(alloc, root, key);
}
// A Removed result from a set carries 0.
Result remove_set(alloc::NodeAlloc& alloc, const Edge& root, uint64_t key) noexcept {
    return remove_attempt<false>(alloc, root, key);
}

}  // namespace halvern::sync_olc
