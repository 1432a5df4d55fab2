#include "nav.h"

#include <algorithm>
#include <bit>

#include "bits.h"
#include "leaf.h"
#include "codec.h"

namespace halvern::nav {

namespace {

using node::BYTE_MASKS;
using node::Edge;
using std::uint64_t;

[[noreturn]] void full_range_in_map() {
    fatal("internal error: entered unreachable code: full-halvern edges are set-flavor only");
}

// Where the subtree behind an edge lies relative to a key: every key of
// it greater (Before), every key smaller (After), or to be entered.
enum class Side { Before, Inside, After };

// The prefix comparison of an edge at slot level `level` with child level
// `child`: H = key >> 8C against the skipped bytes P at positions C..L-1.
// `skipped` receives those bytes in place (P << 8C), 0 when none.
Side compare(uint64_t word1, uint64_t key, unsigned child, unsigned level, uint64_t& skipped) {
    if (child >= level) {
        skipped = 0;
        return Side::Inside;
    }
    HALVERN_CHECK(level <= 7);
    const uint64_t mask = BYTE_MASKS[level] & ~BYTE_MASKS[child];
    skipped = word1 & mask;
    const uint64_t h = key & mask;
    if (h < skipped) return Side::Before;
    return h == skipped ? Side::Inside : Side::After;
}

// A key suffix below a branch that decodes level f: its digit there and
// the bytes below it, the suffix handed to the digit's child.
struct Split {
    unsigned digit;
    uint64_t rest;
};
Split split(uint64_t suffix, unsigned f) {
    return {static_cast<unsigned>(suffix >> (8 * (f - 1))), suffix & BYTE_MASKS[f - 1]};
}

// An answer from the child of digit d of a branch that decodes level f,
// as a suffix of the branch's slot level: the bytes the branch's edge
// skips (`skipped`), the digit, then the child's suffix.
Entry lift(const Entry& found, unsigned d, unsigned f, uint64_t skipped) {
    return Entry{skipped | (uint64_t{d} << (8 * (f - 1))) | found.key, found.value};
}

// Skipped bytes of an edge (no comparison), for by_count.
uint64_t skipped_bytes(uint64_t word1, unsigned child, unsigned level) {
    if (child >= level) return 0;
    HALVERN_CHECK(level <= 7);
    return word1 & BYTE_MASKS[level] & ~BYTE_MASKS[child];
}

// Group word g (u32) of a 256-bit set.
uint32_t group_word(const bits::Bitmap256& bm, unsigned d) {
    return static_cast<uint32_t>(bm.words[d / 64] >> (32 * ((d / 32) & 1)));
}

const Edge* linear_edges(const node::LinearBranch3* b) {
    return reinterpret_cast<const Edge*>(reinterpret_cast<const unsigned char*>(b) + 16);
}

// Child count of a linear branch; more than its form's 3 or 7 slots would
// read edges past the end of the block.
unsigned linear_count(const node::LinearBranch3* b, std::uint8_t tag) {
    const unsigned n = node::load_relaxed(b->count);
    HALVERN_CHECK(n <= (tag == node::TAG_LINEAR3 ? 3u : 7u));
    return n;
}

// A branch's form level F: 2..L in a sound trie (its children have slot
// level F - 1 >= 1). Anything else would index past the byte masks.
unsigned form_level(unsigned f, unsigned level) {
    HALVERN_CHECK(f >= 2 && f <= level);
    return f;
}

// The digit of a key at a BranchU of slot level L, which decodes level L.
// The key must fit the level, or the digit would index past the 256 edges.
unsigned branch_u_digit(uint64_t key, unsigned level) {
    HALVERN_CHECK(level >= 2 && level <= 8);
    const uint64_t digit = key >> (8 * (level - 1));
    HALVERN_CHECK(digit <= 255);
    return static_cast<unsigned>(digit);
}

std::uint8_t linear_digit(const node::LinearBranch3* b, unsigned i) { return node::load_relaxed(b->digits[i]); }

// First index below n whose digit is >= d.
unsigned linear_lower_bound(const node::LinearBranch3* b, unsigned n, unsigned d) {
    unsigned lo = 0;
    unsigned hi = n;
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (linear_digit(b, mid) < d) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Key i of a packed K-byte key area, byte by byte (keys are not aligned).
uint64_t read_key(const unsigned char* area, unsigned k, uint64_t i) {
    uint64_t v = 0;
    for (unsigned b = 0; b < k; ++b) v |= uint64_t{bits::load8(area + i * k + b)} << (8 * b);
    return v;
}

template <bool IsMap>
struct LeafView {
    const unsigned char* keys;
    const uint64_t* values;  // map flavour only
    unsigned n;
};

template <bool IsMap>
LeafView<IsMap> leaf_view(const Edge& e, uint64_t word1, unsigned k) {
    const unsigned n = static_cast<unsigned>((word1 & BYTE_MASKS[k]) + 1);
    const auto* block = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(e.load0()));
    if constexpr (IsMap) {
        return {block + 8 * node::cap(n), reinterpret_cast<const uint64_t*>(block), n};
    } else {
        return {block, nullptr, n};
    }
}

template <bool IsMap>
uint64_t leaf_value(const LeafView<IsMap>& leaf, uint64_t i) {
    if constexpr (IsMap) return bits::load64(leaf.values + i);
    else return 0;
}

unsigned lower_bound_k(const unsigned char* keys, unsigned n, unsigned k, uint64_t suffix) {
    return leaf::lower_bound(keys, n, k, suffix);
}

// Keys of an immediate, unpacked as the flavour packs them from a copy of
// the edge taken with word loads.
template <bool IsMap>
node::ImmedKeys immediate_keys(const Edge& e, uint64_t word1, const node::DecodedTag& t) {
    const Edge copy{e.load0(), word1};
    if constexpr (IsMap) return mutate::immed_map_keys(copy, t.key_size, t.count);
    else return mutate::immed_keys(copy, t.key_size, t.count);
}

// Number of unpacked keys below `key` (binary search).
unsigned immediate_lower_bound(const node::ImmedKeys& keys, uint64_t key) {
    unsigned lo = 0;
    unsigned hi = static_cast<unsigned>(keys.count);
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (keys.keys[mid] < key) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

template <bool IsMap>
uint64_t immediate_value(const Edge& e, unsigned count, unsigned i) {
    if constexpr (IsMap) {
        const uint64_t word0 = e.load0();
        if (count == 1) return word0;
        return bits::load64(reinterpret_cast<const uint64_t*>(static_cast<std::uintptr_t>(word0)) + i);
    } else {
        return 0;
    }
}

template <bool IsMap>
uint64_t bitmap_value(const Edge& e, const bits::Bitmap256& bm, unsigned b) {
    if constexpr (IsMap) {
        const auto* leaf = node_at<node::LeafBitmapL>(e);
        const uint64_t* values = node::load_relaxed(leaf->values[b / 32]);
        return bits::load64(values + mutate::rank_below(group_word(bm, b), b % 32));
    } else {
        return 0;
    }
}

bits::Bitmap256 bitmap_of(const Edge& e) { return bits::Bitmap256::load(node_at<void>(e)); }

// Direction of a nearest-key search: Up looks for the smallest key at or
// above a probe, down for the largest at or below it.
template <bool Up>
struct Toward {
    // The probe that stands for "anywhere" in a subtree of `bytes` key
    // bytes: its lowest key upward, its highest downward.
    static uint64_t far(unsigned bytes) { return Up ? 0 : BYTE_MASKS[bytes]; }

    // The probe within a subtree of `bytes` key bytes lying at `side` of
    // the key; none when the whole subtree lies on the side that cannot
    // answer.
    static std::optional<uint64_t> probe(Side side, uint64_t key, unsigned bytes) {
        if (side == Side::Inside) return mutate::low_bytes(key, bytes);
        if ((side == Side::Before) == Up) return far(bytes);
        return std::nullopt;
    }

    // The index after i among n in the direction; none past the end.
    static std::optional<unsigned> step(unsigned i, unsigned n) {
        if constexpr (Up) {
            if (i + 1 == n) return std::nullopt;
            return i + 1;
        } else {
            if (i == 0) return std::nullopt;
            return i - 1;
        }
    }

    // The nearest set bit at or beyond `from` in the direction.
    static std::optional<unsigned> set_bit(const bits::Bitmap256& bm, unsigned from) {
        const auto f = static_cast<std::uint8_t>(from);
        const std::optional<std::uint8_t> d = Up ? bm.next_set(f) : bm.prev_set(f);
        if (!d) return std::nullopt;
        return *d;
    }

    // The set bit after d in the direction.
    static std::optional<unsigned> next_set_bit(const bits::Bitmap256& bm, unsigned d) {
        const std::optional<unsigned> i = step(d, 256);
        if (!i) return std::nullopt;
        return set_bit(bm, *i);
    }
};

template <bool IsMap>
struct Walk {
    using Found = std::optional<Entry>;

    // ----------------------------------------------------------- next, prev
    //
    // One walk serves both: Up finds the smallest key >= the probe, down
    // the largest key <= it. A subtree wholly on the far side of the key
    // is searched from its near end (Toward<Up>::far), a digit other than
    // the key's own likewise; the walk leaves a branch at its first child
    // in the direction that answers.

    template <bool Up>
    static Found nearest(const Edge& e, uint64_t key, unsigned level) {
        using Dir = Toward<Up>;
        const uint64_t word1 = e.load1();
        const node::DecodedTag t = Edge::tag(static_cast<std::uint8_t>(word1 >> 56));
        if (t.is_invalid()) fatal("valid edge tag");
        if (t.is_immediate()) {
            const node::ImmedKeys keys = immediate_keys<IsMap>(e, word1, t);
            const std::optional<unsigned> i = nearest_index<Up>(t.count, key, ~uint64_t{0}, [&](uint64_t probe) {
                return immediate_lower_bound(keys, probe);
            });
            if (!i) return std::nullopt;
            return Entry{keys.keys[*i], immediate_value<IsMap>(e, t.count, *i)};
        }
        uint64_t skipped = 0;
        switch (t.tag) {
            case node::TAG_EMPTY:
                return std::nullopt;
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                const auto* b = node_at<node::LinearBranch3>(e);
                const unsigned f = form_level(node::load_relaxed(b->level), level);
                const std::optional<uint64_t> k = Dir::probe(compare(word1, key, f, level, skipped), key, f);
                if (!k) return std::nullopt;
                const auto [kd, kc] = split(*k, f);
                const unsigned n = linear_count(b, t.tag);
                const Edge* edges = linear_edges(b);
                const auto lower_bound = [&](uint64_t d) { return linear_lower_bound(b, n, static_cast<unsigned>(d)); };
                for (std::optional<unsigned> i = nearest_index<Up>(n, kd, 255, lower_bound); i; i = Dir::step(*i, n)) {
                    const unsigned d = linear_digit(b, *i);
                    if (Found r = nearest<Up>(edges[*i], d == kd ? kc : Dir::far(f - 1), f - 1)) {
                        return lift(*r, d, f, skipped);
                    }
                }
                return std::nullopt;
            }
            case node::TAG_BRANCH_B: {
                const auto* b = node_at<node::BranchB>(e);
                const unsigned f = form_level(node::load_relaxed(b->level), level);
                const std::optional<uint64_t> k = Dir::probe(compare(word1, key, f, level, skipped), key, f);
                if (!k) return std::nullopt;
                const auto [kd, kc] = split(*k, f);
                const bits::Bitmap256 bm = bits::Bitmap256::load(b->bitmap);
                for (std::optional<unsigned> d = Dir::set_bit(bm, kd); d; d = Dir::next_set_bit(bm, *d)) {
                    const Edge& child = *mutate::branch_b_slot(*b, group_word(bm, *d), *d);
                    if (Found r = nearest<Up>(child, *d == kd ? kc : Dir::far(f - 1), f - 1)) {
                        return lift(*r, *d, f, skipped);
                    }
                }
                return std::nullopt;
            }
            case node::TAG_BRANCH_U: {
                const auto* u = node_at<node::BranchU>(e);
                const unsigned kd = branch_u_digit(key, level);
                const uint64_t kc = key & BYTE_MASKS[level - 1];
                for (std::optional<unsigned> d = kd; d; d = Dir::step(*d, 256)) {
                    const Edge& child = u->edges[*d];
                    if (child.load1() >> 56 == node::TAG_EMPTY) continue;
                    if (Found r = nearest<Up>(child, *d == kd ? kc : Dir::far(level - 1), level - 1)) {
                        return lift(*r, *d, level, 0);
                    }
                }
                return std::nullopt;
            }
            case node::TAG_LEAF_BITMAP: {
                const std::optional<uint64_t> k = Dir::probe(compare(word1, key, 1, level, skipped), key, 1);
                if (!k) return std::nullopt;
                const bits::Bitmap256 bm = bitmap_of(e);
                const std::optional<unsigned> b = Dir::set_bit(bm, static_cast<unsigned>(*k));
                if (!b) return std::nullopt;
                return Entry{skipped | *b, bitmap_value<IsMap>(e, bm, *b)};
            }
            case node::TAG_FULL:
                if constexpr (IsMap) full_range_in_map();
                return Entry{key, 0};
            default: {
                const unsigned ks = node::leaf_key_size(t.tag);
                const std::optional<uint64_t> k = Dir::probe(compare(word1, key, ks, level, skipped), key, ks);
                if (!k) return std::nullopt;
                const LeafView<IsMap> leaf = leaf_view<IsMap>(e, word1, ks);
                const std::optional<unsigned> i = nearest_index<Up>(leaf.n, *k, BYTE_MASKS[ks], [&](uint64_t probe) {
                    return lower_bound_k(leaf.keys, leaf.n, ks, probe);
                });
                if (!i) return std::nullopt;
                return Entry{skipped | read_key(leaf.keys, ks, *i), leaf_value(leaf, *i)};
            }
        }
    }

    // --------------------------------------------------------- count_below
    //
    // A branch adds up the populations of the children on one side of the
    // key's digit and descends into the child of that digit. With the
    // branch's own population T known (its edge's pop0 + 1 below the root,
    // the owner's count at the root), the side after the digit serves as
    // well: below = T - (children after) - (the digit's child) + (its
    // count below). The walk takes the side with fewer children (in a
    // BranchU, nearly always full, the nearer half of the digits).
    //
    // A sibling's population sits in the low F bytes of its decode word,
    // F its form level, which a linear branch or BranchB keeps in its
    // node: learning it would cost one cache miss per sibling. sibling_pop
    // avoids that read when the decode word settles it (see there).

    static uint64_t count_below(const Edge& e, uint64_t key, unsigned level, uint64_t total) {
        const uint64_t word1 = e.load1();
        const node::DecodedTag t = Edge::tag(static_cast<std::uint8_t>(word1 >> 56));
        if (t.is_invalid()) fatal("valid edge tag");
        if (t.is_immediate()) return immediate_lower_bound(immediate_keys<IsMap>(e, word1, t), key);
        switch (t.tag) {
            case node::TAG_EMPTY:
                return 0;
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7:
                return count_in_linear_branch(e, word1, t.tag, key, level, total);
            case node::TAG_BRANCH_B:
                return count_in_branch_b(e, word1, key, level, total);
            case node::TAG_BRANCH_U:
                return count_in_branch_u(e, word1, key, level, total);
            case node::TAG_LEAF_BITMAP:
                return count_in_bitmap_leaf(e, word1, key, level);
            case node::TAG_FULL:
                if constexpr (IsMap) full_range_in_map();
                return key;
            default:
                return count_in_linear_leaf(e, word1, node::leaf_key_size(t.tag), key, level);
        }
    }

    // The count at an edge of child level `child` when the key lies outside
    // its skipped bytes: none of its keys (before) or all of them (after);
    // none when the key is inside.
    static std::optional<uint64_t> count_outside(uint64_t word1, uint64_t key, unsigned child, unsigned level) {
        uint64_t skipped = 0;
        switch (compare(word1, key, child, level, skipped)) {
            case Side::Before:
                return 0;
            case Side::After:
                return (word1 & BYTE_MASKS[child]) + 1;
            case Side::Inside:
                break;
        }
        return std::nullopt;
    }

    // A branch of form level f below a skipping edge: its own population,
    // which the owner gives for the root (level 8) and the edge's pop0
    // holds below it.
    static uint64_t branch_total(uint64_t word1, unsigned f, unsigned level, uint64_t total) {
        return level < 8 ? (word1 & BYTE_MASKS[f]) + 1 : total;
    }

    static uint64_t count_in_linear_branch(const Edge& e, uint64_t word1, std::uint8_t tag, uint64_t key,
                                           unsigned level, uint64_t total) {
        const auto* b = node_at<node::LinearBranch3>(e);
        const unsigned f = form_level(node::load_relaxed(b->level), level);
        if (const std::optional<uint64_t> c = count_outside(word1, key, f, level)) return *c;
        total = branch_total(word1, f, level, total);
        const Split k = split(mutate::low_bytes(key, f), f);
        const unsigned n = linear_count(b, tag);
        const Edge* edges = linear_edges(b);
        uint64_t sum = 0;
        for (unsigned i = 0; i < n; ++i) {
            const unsigned d = linear_digit(b, i);
            if (d < k.digit) {
                sum += sibling_pop(edges[i], f - 1, total);
            } else {
                if (d == k.digit) sum += count_below(edges[i], k.rest, f - 1, 0);
                break;
            }
        }
        return sum;
    }

    // Where a digit stands among a BranchB's children: its group g and the
    // group's bitmap word, its rank r in the group (the children of group
    // g sit in subarray g in digit order: those before the digit are the
    // first r, its own, when present, is entry r), the children before and
    // after it, and its own child's edge (null when absent).
    struct DigitPlace {
        unsigned group;
        uint32_t word;
        unsigned rank;
        unsigned before;
        unsigned after;
        const Edge* own;
    };

    static DigitPlace place_of(const node::BranchB* b, const bits::Bitmap256& bm, unsigned d) {
        DigitPlace p{};
        p.group = d / 32;
        p.word = group_word(bm, d);
        p.rank = mutate::rank_below(p.word, d % 32);
        const bool present = ((p.word >> (d % 32)) & 1) != 0;
        p.before = p.rank;
        p.after = bits::popcount32_swar(p.word) - p.rank - (present ? 1 : 0);
        for (unsigned h = 0; h < p.group; ++h) p.before += group_size(bm, h);
        for (unsigned h = p.group + 1; h < 8; ++h) p.after += group_size(bm, h);
        p.own = present ? node::load_relaxed(b->subarrays[p.group]) + p.rank : nullptr;
        return p;
    }

    static unsigned group_size(const bits::Bitmap256& bm, unsigned g) {
        return bits::popcount32_swar(group_word(bm, 32 * g));
    }

    // Populations of children from..to-1 of group g.
    static uint64_t group_pops(const node::BranchB* b, unsigned g, unsigned from, unsigned to, unsigned level,
                               uint64_t total) {
        if (from >= to) return 0;
        return sibling_pops(node::load_relaxed(b->subarrays[g]), from, to, level, total);
    }

    static uint64_t count_in_branch_b(const Edge& e, uint64_t word1, uint64_t key, unsigned level, uint64_t total) {
        const auto* b = node_at<node::BranchB>(e);
        const unsigned f = form_level(node::load_relaxed(b->level), level);
        if (const std::optional<uint64_t> c = count_outside(word1, key, f, level)) return *c;
        total = branch_total(word1, f, level, total);
        const Split k = split(mutate::low_bytes(key, f), f);
        const bits::Bitmap256 bm = bits::Bitmap256::load(b->bitmap);
        const DigitPlace p = place_of(b, bm, k.digit);
        const unsigned g = p.group;
        const bool from_above = total != 0 && p.after < p.before;
        // The subarrays to be summed are separate blocks: ask for all of
        // their lines (and the descent's next node) at once so that the
        // misses overlap instead of queueing.
        for (unsigned h = from_above ? g : 0; h <= (from_above ? 7u : g); ++h) {
            const unsigned m = group_size(bm, h);
            if (m != 0) prefetch_edges(node::load_relaxed(b->subarrays[h]), m);
        }
        if (p.own != nullptr) prefetch_node(*p.own);
        if (from_above) {
            uint64_t above = group_pops(b, g, p.rank + (p.own != nullptr ? 1 : 0), group_size(bm, g), f - 1, total);
            for (unsigned h = g + 1; h < 8; ++h) above += group_pops(b, h, 0, group_size(bm, h), f - 1, total);
            return from_top(total, above, p.own, k.rest, f - 1);
        }
        uint64_t sum = group_pops(b, g, 0, p.rank, f - 1, total);
        for (unsigned h = 0; h < g; ++h) sum += group_pops(b, h, 0, group_size(bm, h), f - 1, total);
        if (p.own != nullptr) sum += count_below(*p.own, k.rest, f - 1, 0);
        return sum;
    }

    static uint64_t count_in_branch_u(const Edge& e, uint64_t word1, uint64_t key, unsigned level, uint64_t total) {
        const auto* u = node_at<node::BranchU>(e);
        const unsigned kd = branch_u_digit(key, level);
        const uint64_t kc = key & BYTE_MASKS[level - 1];
        total = branch_total(word1, level, level, total);
        const auto occupied = [](const Edge& child) { return child.load1() >> 56 != node::TAG_EMPTY; };
        const Edge* own = occupied(u->edges[kd]) ? &u->edges[kd] : nullptr;
        if (own != nullptr) prefetch_node(*own);
        if (total != 0 && kd >= 128) {
            uint64_t above = 0;
            for (unsigned d = 255; d > kd; --d) {
                if (occupied(u->edges[d])) above += sibling_pop(u->edges[d], level - 1, total);
            }
            return from_top(total, above, own, kc, level - 1);
        }
        uint64_t sum = 0;
        for (unsigned d = 0; d < kd; ++d) {
            if (occupied(u->edges[d])) sum += sibling_pop(u->edges[d], level - 1, total);
        }
        if (own != nullptr) sum += count_below(*own, kc, level - 1, 0);
        return sum;
    }

    static uint64_t count_in_bitmap_leaf(const Edge& e, uint64_t word1, uint64_t key, unsigned level) {
        if (const std::optional<uint64_t> c = count_outside(word1, key, 1, level)) return *c;
        const bits::Bitmap256 bm = bitmap_of(e);
        const unsigned b = static_cast<unsigned>(key & 0xff);
        uint64_t sum = 0;
        for (unsigned w = 0; w < b / 64; ++w) sum += bits::popcount64_swar(bm.words[w]);
        return sum + bits::popcount64_swar(bm.words[b / 64] & ((uint64_t{1} << (b % 64)) - 1));
    }

    static uint64_t count_in_linear_leaf(const Edge& e, uint64_t word1, unsigned ks, uint64_t key, unsigned level) {
        if (const std::optional<uint64_t> c = count_outside(word1, key, ks, level)) return *c;
        const LeafView<IsMap> leaf = leaf_view<IsMap>(e, word1, ks);
        return lower_bound_k(leaf.keys, leaf.n, ks, key & BYTE_MASKS[ks]);
    }

    // Keys below kc in a branch of population `total` from the top: all of
    // them but the `above` keys of the children after the key's digit and
    // those of the digit's own child `own` (null when absent) at or above kc.
    static uint64_t from_top(uint64_t total, uint64_t above, const Edge* own, uint64_t kc, unsigned child_level) {
        uint64_t rest = total - above;
        if (own != nullptr) {
            const uint64_t own_pop = edge_pop(*own, child_level);
            rest = rest - own_pop + count_below(*own, kc, child_level, 0);
        }
        return rest;
    }

    // Population of a sibling edge at slot level `level` (1..7) of a branch
    // whose population is `total` (0: not known). For a child branch of
    // form level F (2..level) pop0 fills decode-word bytes 0..F-1 and the
    // skipped key bytes fill F..level-1; F is in the child's node. But
    // pop0 < total, so its bytes from w = the byte width of total - 1 on
    // are 0, and when the word's bytes 2..min(w, level)-1 are 0 as well,
    // every pop0 byte from 2 on is 0 whatever F is: pop0 is bytes 0 and 1.
    // Only when one of those bytes is set is the node read.
    static uint64_t sibling_pop(const Edge& child, unsigned level, uint64_t total) {
        const uint64_t word1 = child.load1();
        const auto tag = static_cast<std::uint8_t>(word1 >> 56);
        if (tag == node::TAG_LINEAR3 || tag == node::TAG_LINEAR7 || tag == node::TAG_BRANCH_B) {
            const unsigned width = total == 0 ? 8 : (static_cast<unsigned>(std::bit_width(total - 1)) + 7) / 8;
            const unsigned top = std::min(width, level);
            if (top <= 2 || (word1 & BYTE_MASKS[top] & ~BYTE_MASKS[2]) == 0) return (word1 & 0xffff) + 1;
        }
        return edge_pop(child, level);
    }

    // Hints for lines about to be read; they change nothing.
    static void prefetch_node(const Edge& e) {
        const auto tag = static_cast<std::uint8_t>(e.load1() >> 56);
        if (tag >= node::TAG_LINEAR3 && tag <= node::TAG_LEAF_BITMAP) __builtin_prefetch(node_at<void>(e));
    }
    static void prefetch_edges(const Edge* edges, unsigned count) {
        const auto* p = reinterpret_cast<const unsigned char*>(edges);
        for (unsigned off = 0; off < 16 * count; off += 64) __builtin_prefetch(p + off);
    }

    static uint64_t sibling_pops(const Edge* edges, unsigned from, unsigned to, unsigned level, uint64_t total) {
        uint64_t sum = 0;
        for (unsigned i = from; i < to; ++i) sum += sibling_pop(edges[i], level, total);
        return sum;
    }

    // ------------------------------------------------------------ by_count

    [[noreturn]] static void beyond_branch() {
        fatal("internal error: entered unreachable code: select beyond branch population");
    }

    // The key of rank `rank` when it lies behind `child`, the child of digit
    // d of a branch decoding level f (the digit put in place); otherwise
    // none, and the child's keys are taken off the rank.
    static Found select_child(const Edge& child, unsigned d, unsigned f, uint64_t& rank) {
        const uint64_t p = edge_pop(child, f - 1);
        if (rank >= p) {
            rank -= p;
            return std::nullopt;
        }
        return lift(by_count(child, rank, f - 1), d, f, 0);
    }

    static Entry by_count(const Edge& e, uint64_t rank, unsigned level) {
        const uint64_t word1 = e.load1();
        const node::DecodedTag t = Edge::tag(static_cast<std::uint8_t>(word1 >> 56));
        if (t.is_invalid()) fatal("valid edge tag");
        if (t.is_immediate()) {
            HALVERN_CHECK(rank < t.count);
            const node::ImmedKeys keys = immediate_keys<IsMap>(e, word1, t);
            const auto i = static_cast<unsigned>(rank);
            return Entry{keys.keys[i], immediate_value<IsMap>(e, t.count, i)};
        }
        switch (t.tag) {
            case node::TAG_EMPTY:
                fatal("internal error: entered unreachable code: select into empty subtree");
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                const auto* b = node_at<node::LinearBranch3>(e);
                const unsigned f = form_level(node::load_relaxed(b->level), level);
                const uint64_t skipped = skipped_bytes(word1, f, level);
                const unsigned n = linear_count(b, t.tag);
                const Edge* edges = linear_edges(b);
                for (unsigned i = 0; i < n; ++i) {
                    if (const Found r = select_child(edges[i], linear_digit(b, i), f, rank)) {
                        return Entry{skipped | r->key, r->value};
                    }
                }
                beyond_branch();
            }
            case node::TAG_BRANCH_B: {
                const auto* b = node_at<node::BranchB>(e);
                const unsigned f = form_level(node::load_relaxed(b->level), level);
                const uint64_t skipped = skipped_bytes(word1, f, level);
                const bits::Bitmap256 bm = bits::Bitmap256::load(b->bitmap);
                for (std::optional<unsigned> d = Toward<true>::set_bit(bm, 0); d;
                     d = Toward<true>::next_set_bit(bm, *d)) {
                    if (const Found r = select_child(*mutate::branch_b_slot(*b, group_word(bm, *d), *d), *d, f, rank)) {
                        return Entry{skipped | r->key, r->value};
                    }
                }
                beyond_branch();
            }
            case node::TAG_BRANCH_U: {
                const auto* u = node_at<node::BranchU>(e);
                HALVERN_CHECK(level >= 2 && level <= 8);
                for (unsigned d = 0; d < 256; ++d) {
                    const Edge& child = u->edges[d];
                    if (child.load1() >> 56 == node::TAG_EMPTY) continue;
                    if (const Found r = select_child(child, d, level, rank)) return *r;
                }
                beyond_branch();
            }
            case node::TAG_LEAF_BITMAP: {
                const bits::Bitmap256 bm = bitmap_of(e);
                const std::optional<std::uint8_t> b =
                    rank < 256 ? bm.select(static_cast<std::uint32_t>(rank)) : std::nullopt;
                if (!b) fatal("select within population");
                return Entry{skipped_bytes(word1, 1, level) | *b, bitmap_value<IsMap>(e, bm, *b)};
            }
            case node::TAG_FULL:
                if constexpr (IsMap) full_range_in_map();
                return Entry{rank, 0};
            default: {
                const unsigned ks = node::leaf_key_size(t.tag);
                const LeafView<IsMap> leaf = leaf_view<IsMap>(e, word1, ks);
                HALVERN_CHECK(rank < leaf.n);
                return Entry{skipped_bytes(word1, ks, level) | read_key(leaf.keys, ks, rank),
                             leaf_value(leaf, rank)};
            }
        }
    }
};

}  // namespace

template <bool IsMap>
std::optional<Entry> next(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept {
    return Walk<IsMap>::template nearest<true>(edge, key, level);
}

template <bool IsMap>
std::optional<Entry> prev(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept {
    return Walk<IsMap>::template nearest<false>(edge, key, level);
}

template <bool IsMap>
std::uint64_t count_below(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept {
    return Walk<IsMap>::count_below(edge, key, level, 0);
}

template <bool IsMap>
std::uint64_t count_below(const node::Edge& edge, std::uint64_t key, unsigned level,
                          std::uint64_t population) noexcept {
    return Walk<IsMap>::count_below(edge, key, level, population);
}

template <bool IsMap>
Entry by_count(const node::Edge& edge, std::uint64_t rank, unsigned level) noexcept {
    return Walk<IsMap>::by_count(edge, rank, level);
}

template std::optional<Entry> next<false>(const node::Edge&, std::uint64_t, unsigned) noexcept;
template std::optional<Entry> next<true>(const node::Edge&, std::uint64_t, unsigned) noexcept;
template std::optional<Entry> prev<false>(const node::Edge&, std::uint64_t, unsigned) noexcept;
template std::optional<Entry> prev<true>(const node::Edge&, std::uint64_t, unsigned) noexcept;
template std::uint64_t count_below<false>(const node::Edge&, std::uint64_t, unsigned) noexcept;
template std::uint64_t count_below<true>(const node::Edge&, std::uint64_t, unsigned) noexcept;
template std::uint64_t count_below<false>(const node::Edge&, std::uint64_t, unsigned, std::uint64_t) noexcept;
template std::uint64_t count_below<true>(const node::Edge&, std::uint64_t, unsigned, std::uint64_t) noexcept;
template Entry by_count<false>(const node::Edge&, std::uint64_t, unsigned) noexcept;
template Entry by_count<true>(const node::Edge&, std::uint64_t, unsigned) noexcept;

}  // namespace halvern::nav
