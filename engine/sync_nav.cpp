/*
 * Answers point lookups and neighbour searches by walking the trie edge by edge, reading each
 * edge's tag to tell inline keys, branch nodes, bitmap leaves, full edges and linear leaves apart.
 * lookup_walk loops down the tree: at each branch it calls open_branch and branch_child, then
 * replaces its guard with that branch's version and lowers the level to the branch's form minus
 * one. nearest and nearest_in_branch recurse into each other, with Toward<Up> supplying the
 * direction-specific bound arithmetic. Every branch version the neighbour search reads is appended
 * to the shared VersionRecords. An Absent from one child makes the search try the next child in
 * the direction.
 */
#include "sync_nav.h"

#include <bit>

#include "bits.h"
#include "leaf.h"
#include "mutate.h"

namespace halvern::sync_nav {

namespace {

using node::BYTE_MASKS;

// The low `bytes` bytes (0..8) of a word.
constexpr uint64_t low_mask(unsigned bytes) noexcept { return bytes >= 8 ? ~uint64_t{0} : BYTE_MASKS[bytes]; }

// The digit of `level` (1..8) is key byte level-1; for key 0x1234 at level 2 this gives 0x12.
// Level 0 is outside the range.
inline unsigned digit_at(uint64_t key, unsigned level) noexcept {
    return static_cast<unsigned>(key >> (8 * (level - 1))) & 0xffu;
}

template <class T>
inline const T* block_at(uint64_t word0) noexcept {
    // Word 0 of a pointer edge holds the block's address as an integer.
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(word0));
}

// Key positions child..level-1 of the key compared with the skipped bytes
// an edge keeps there: negative when the key's are smaller.
inline int compare_skipped(uint64_t word1, uint64_t key, unsigned level, unsigned child) noexcept {
    // With no skipped positions there is nothing to compare, so the key matches.
    if (child >= level) return 0;
    // For level 5 and child 3 this masks bytes 3 and 4. Comparing the masked words compares those
    // bytes as one number, high byte first.
    const uint64_t m = BYTE_MASKS[level - child] << (8 * child);
    const uint64_t k = key & m;
    const uint64_t e = word1 & m;
    return k < e ? -1 : k > e ? 1 : 0;
}

// A linear leaf's key count, or 0 when the decode word cannot hold one.
inline unsigned linear_leaf_count(uint64_t word1, unsigned key_size) noexcept {
    // The low key_size bytes hold the count minus one, so a stored 0 means one key. A count over
    // the leaf's limit yields 0, which callers turn into Retry.
    const uint64_t n = (word1 & BYTE_MASKS[key_size]) + 1;
    return n <= node::linear_leaf_max(key_size) ? static_cast<unsigned>(n) : 0;
}

// An inline-key edge usable at `level`: key size equal to the level and
// key size x count within the flavour's bound.
template <bool IsMap>
inline bool immediate_fits(const node::DecodedTag& t, unsigned level) noexcept {
    // The key size must equal the level because inline keys carry every remaining byte of the key.
    return t.key_size == level && t.key_size * t.count <= (IsMap ? node::IMMED_BYTES_MAP : node::IMMED_BYTES_SET);
}

template <bool IsMap>
inline node::ImmedKeys immediate_keys(const Edge& e, const node::DecodedTag& t) noexcept {
    // Map and set edges pack their inline keys differently, so each flavour has its own decoder.
    return IsMap ? mutate::immed_map_keys(e, t.key_size, t.count) : mutate::immed_keys(e, t.key_size, t.count);
}

// The value of entry i of a map immediate: word 0 itself for one key, else
// entry i of the value array word 0 points to.
inline uint64_t immediate_value(const Edge& e, unsigned count, unsigned i) noexcept {
    if (count == 1) return e.word0;
    // With several keys, word 0 is a pointer, and entry i of the array pairs with key i.
    return node::load_relaxed(block_at<uint64_t>(e.word0)[i]);
}

// ---------------------------------------------------------------------------
// Point lookup
// ---------------------------------------------------------------------------

template <bool IsMap>
Lookup lookup_walk(Edge e, uint64_t key, Guard guard) noexcept {
    // The root edge covers all eight key bytes.
    unsigned level = 8;
    const Lookup retry{Step::Retry, 0};
    // Absent may only be reported while the current guard holds; otherwise the missing key may
    // come from a torn read.
    const auto absent = [&guard]() { return guard.holds() ? Lookup{Step::Absent, 0} : Lookup{Step::Retry, 0}; };
    for (;;) {
        const node::DecodedTag t = e.decoded_tag();
        if (t.is_immediate()) {
            if (!immediate_fits<IsMap>(t, level)) return retry;
            const node::ImmedKeys keys = immediate_keys<IsMap>(e, t);
            // Inline keys are stored at the level's width, so only the key's low `level` bytes are
            // compared.
            const uint64_t want = key & BYTE_MASKS[level];
            unsigned i = 0;
            while (i < keys.count && keys.keys[i] != want) ++i;
            // The scan may have read keys a writer was changing, so neither outcome counts until
            // the guard is checked.
            if (!guard.holds()) return retry;
            if (i == keys.count) return {Step::Absent, 0};
            if constexpr (!IsMap) {
                return {Step::Found, 0};
            } else {
                const uint64_t v = immediate_value(e, t.count, i);
                // The value array is read after the first check, so it needs its own check.
                if (!guard.holds()) return retry;
                return {Step::Found, v};
            }
        }
        if (t.is_invalid()) return retry;
        switch (t.tag) {
            case node::TAG_EMPTY:
                return absent();
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7:
            case node::TAG_BRANCH_B:
            case node::TAG_BRANCH_U: {
                Branch br{};
                if (open_branch(e, t.tag, level, br) == Step::Retry) return retry;
                // A mismatch in the skipped bytes means the key cannot lie below this branch. That
                // answer is trusted only if the branch version held.
                if (compare_skipped(e.word1, key, level, br.form) != 0) {
                    return br.holds() ? Lookup{Step::Absent, 0} : retry;
                }
                Edge child{};
                const Edge* slot = nullptr;
                switch (branch_child(e, t.tag, br, digit_at(key, br.form), slot, child)) {
                    case Step::Retry:
                        return retry;
                    case Step::Absent:
                        return {Step::Absent, 0};
                    case Step::Found:
                        break;
                }
                // Reads below the child are validated against this branch's version as it was read
                // in open_branch. The child's slot covers the bytes below the form digit, hence
                // form - 1.
                guard = Guard::node(*br.version, br.value);
                level = br.form - 1;
                e = child;
                continue;
            }
            case node::TAG_LEAF_BITMAP: {
                // A bitmap leaf resolves only the last byte, so positions 1..level-1 are skipped
                // bytes.
                if (compare_skipped(e.word1, key, level, 1) != 0) return absent();
                const unsigned b = static_cast<unsigned>(key & 0xff);
                if constexpr (IsMap) {
                    const auto* leaf = block_at<node::LeafBitmapL>(e.word0);
                    // 256 bits in eight 32-bit words. For b = 37, word 1 bit 5 is tested, and the
                    // value rank is the popcount of bits 0..4 of that word.
                    const uint32_t word = node::load_relaxed(leaf->bitmap[b >> 5]);
                    if (((word >> (b & 31)) & 1) == 0) return absent();
                    const auto* values = load_pointer(leaf->values[b >> 5]);
                    // A set bit with a null value array comes from an inconsistent read, so the
                    // walk retries.
                    if (values == nullptr || !guard.holds()) return retry;
                    const uint64_t v = node::load_relaxed(values[std::popcount(word & ((uint32_t{1} << (b & 31)) - 1))]);
                    if (!guard.holds()) return retry;
                    return {Step::Found, v};
                } else {
                    const auto* leaf = block_at<node::LeafBitmap1>(e.word0);
                    const bool present = ((node::load_relaxed(leaf->bits[b >> 6]) >> (b & 63)) & 1) != 0;
                    if (!guard.holds()) return retry;
                    return {present ? Step::Found : Step::Absent, 0};
                }
            }
            case node::TAG_FULL:
                // A full edge means every key below is present, which carries no values, so the
                // map flavour retries.
                if constexpr (IsMap) {
                    return retry;
                } else {
                    if (!guard.holds()) return retry;
                    return {Step::Found, 0};
                }
            default: {  // linear leaf of K-byte keys
                // The tag carries the key size: tag 7 means 3-byte keys.
                const unsigned k = t.tag - 4u;
                // Keys wider than the level cannot fit under this slot.
                if (k > level) return retry;
                if (compare_skipped(e.word1, key, level, k) != 0) return absent();
                const unsigned n = linear_leaf_count(e.word1, k);
                if (n == 0) return retry;
                const void* block = block_at<void>(e.word0);
                // Map blocks begin with the values; map_key_area finds the keys that follow them.
                const void* keys = IsMap ? leaf::map_key_area(block, n) : block;
                const leaf::Position p = leaf::search(keys, n, k, key);
                if (!guard.holds()) return retry;
                if (!p.found) return {Step::Absent, 0};
                if constexpr (!IsMap) {
                    return {Step::Found, 0};
                } else {
                    // Value p.index sits at word p.index of the block.
                    const uint64_t v = node::load_relaxed(static_cast<const uint64_t*>(block)[p.index]);
                    if (!guard.holds()) return retry;
                    return {Step::Found, v};
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Neighbour searches (map flavour)
// ---------------------------------------------------------------------------

// Up: the smallest entry at or after the key; down: the largest at or
// before it. The key is the bound itself, carrying the path's bytes above
// the current level; moving to a subtree wholly on the answering side
// resets the bytes below it to the subtree's near end.
template <bool Up>
struct Toward {
    // The bound for a subtree reached through `digit` at `form`, wholly on
    // the answering side: its near end.
    static uint64_t enter(uint64_t key, unsigned form, unsigned digit) noexcept {
        // Keeps the key bytes above the form and puts `digit` at form-1. The bytes below become 0
        // (up) or 0xff (down). For key 0xAABBCCDD, form 3 and digit 0x40, up gives 0xAA400000 and
        // down gives 0xAA40FFFF.
        const uint64_t above = ~low_mask(form);
        const uint64_t d = uint64_t{digit} << (8 * (form - 1));
        return (key & above) | d | (Up ? 0 : BYTE_MASKS[form - 1]);
    }
    // The bound once an edge's skipped bytes (positions child..level-1) lie
    // wholly on the answering side.
    static uint64_t skip(uint64_t key, uint64_t word1, unsigned level, unsigned child) noexcept {
        const uint64_t m = BYTE_MASKS[level - child] << (8 * child);
        // Bytes from `level` upward come from the key and the skipped bytes from the edge. The low
        // child bytes are set to the near end.
        return (key & ~low_mask(level)) | (word1 & m) | (Up ? 0 : BYTE_MASKS[child]);
    }
    // An edge whose skipped bytes compare `cmp` (key against edge): the
    // bound to search it with, or none when nothing below can answer.
    static std::optional<uint64_t> through(int cmp, uint64_t key, uint64_t word1, unsigned level,
                                           unsigned child) noexcept {
        // Equal skipped bytes leave the key's own position inside the subtree.
        if (cmp == 0) return key;
        // A key below the edge's bytes puts the whole subtree above it, which answers an up search
        // from its low end. A key above them likewise answers a down search from the high end. The
        // other two combinations answer nothing.
        if ((cmp < 0) == Up) return skip(key, word1, level, child);
        return std::nullopt;
    }
    // Index of the answer among n ascending entries given lower_bound(x),
    // the number of entries below x; `top` is the largest possible entry.
    template <class LowerBound>
    static std::optional<unsigned> index(unsigned n, uint64_t x, uint64_t top, const LowerBound& lower_bound) {
        if constexpr (Up) {
            // Up: the first entry not below x; i == n means there is none.
            const unsigned i = lower_bound(x);
            if (i == n) return std::nullopt;
            return i;
        } else {
            // Down: entries at or below x number lower_bound(x + 1). For x == top, all n qualify,
            // and x + 1 is never formed outside the key range.
            const unsigned c = x == top ? n : lower_bound(x + 1);
            if (c == 0) return std::nullopt;
            return c - 1;
        }
    }
    // The nearest set bit of a 32-bit word at or beyond bit `from`.
    static int bit_from(uint32_t word, unsigned from) noexcept {
        if constexpr (Up) {
            // Clears the bits below `from`; countr_zero then gives the lowest bit remaining.
            const uint32_t m = word & (~uint32_t{0} << from);
            return m == 0 ? -1 : std::countr_zero(m);
        } else {
            // Keeps bits 0..from, so from = 4 keeps 0x1F; from 31 takes the whole word.
            // countl_zero then gives the highest bit.
            const uint32_t m = from == 31 ? word : word & ((uint32_t{2} << from) - 1);
            return m == 0 ? -1 : 31 - std::countl_zero(m);
        }
    }
};

// Declared ahead because nearest and nearest_in_branch call each other.
template <bool Up>
NavResult nearest(const Edge& e, uint64_t key, unsigned level, const Guard& guard, VersionRecords& records) noexcept;

// The children of an opened branch in the direction, from the key's digit
// on: each read and checked against the branch version before the walk
// goes down into it.
template <bool Up>
NavResult nearest_in_branch(const Edge& e, std::uint8_t tag, const Branch& br, uint64_t key,
                            VersionRecords& records) noexcept {
    using Dir = Toward<Up>;
    const NavResult retry{Step::Retry, {}};
    const NavResult none{Step::Absent, {}};
    const unsigned form = br.form;
    // Children on the key's own digit are searched with the key itself. Later ones lie wholly on
    // the answering side and are entered at their near end.
    const unsigned own = digit_at(key, form);
    // Children are searched under this branch's version as read when it was opened.
    const Guard guard = Guard::node(*br.version, br.value);
    // Searches the child at `digit` of slot `slot`; Absent moves on.
    const auto visit = [&](const Edge& slot, unsigned digit) -> NavResult {
        const Edge child = read_edge(slot);
        // The child's words count only if the branch version still matches.
        if (!br.holds()) return retry;
        const uint64_t bound = digit == own ? key : Dir::enter(key, form, digit);
        return nearest<Up>(child, bound, form - 1, guard, records);
    };
    switch (tag) {
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: {
            const auto* b = block_at<node::LinearBranch3>(e.word0);
            const unsigned n = node::load_relaxed(b->count);
            const auto lower_bound = [&](uint64_t d) {
                unsigned i = 0;
                while (i < n && node::load_relaxed(b->digits[i]) < d) ++i;
                return i;
            };
            // Digits range over 0..255, which is the top passed here. The scan relies on the
            // digits being ascending.
            std::optional<unsigned> i = Dir::index(n, own, 255, lower_bound);
            while (i) {
                const NavResult r = visit(b->edges[*i], node::load_relaxed(b->digits[*i]));
                if (r.step != Step::Absent) return r;
                if constexpr (Up) {
                    // Each child that answers Absent passes the search to the next digit in the
                    // direction until the digits run out.
                    i = *i + 1 < n ? std::optional<unsigned>(*i + 1) : std::nullopt;
                } else {
                    i = *i > 0 ? std::optional<unsigned>(*i - 1) : std::nullopt;
                }
            }
            // Running out of children means Absent only while the version held.
            return br.holds() ? none : retry;
        }
        case node::TAG_BRANCH_B: {
            const auto* b = block_at<node::BranchB>(e.word0);
            // Eight 32-bit bitmap words cover the digits. The walk starts at the group of the
            // key's digit and moves one group at a time in the direction.
            for (int g = static_cast<int>(own >> 5); g >= 0 && g < 8; g += Up ? 1 : -1) {
                const uint32_t word = node::load_relaxed(b->bitmap[g]);
                // Only the starting group begins at the key's own bit. Other groups begin at their
                // near end.
                const unsigned from = static_cast<unsigned>(g) == (own >> 5) ? own & 31 : (Up ? 0 : 31);
                int bit = Dir::bit_from(word, from);
                if (bit < 0) continue;
                const Edge* sub = load_pointer(b->subarrays[g]);
                // The subarray must match the bitmap word already read before it is indexed by
                // rank.
                if (sub == nullptr || !br.holds()) return retry;
                while (bit >= 0) {
                    // A child's place in the subarray is the number of set bits below its bit.
                    const auto rank = std::popcount(word & ((uint32_t{1} << bit) - 1));
                    const NavResult r = visit(sub[rank], 32 * static_cast<unsigned>(g) + static_cast<unsigned>(bit));
                    if (r.step != Step::Absent) return r;
                    // Stops at the word's edge so the next from never becomes 32 or -1.
                    if (Up ? bit == 31 : bit == 0) break;
                    bit = Dir::bit_from(word, static_cast<unsigned>(Up ? bit + 1 : bit - 1));
                }
            }
            return br.holds() ? none : retry;
        }
        default: {
            const auto* b = block_at<node::BranchU>(e.word0);
            // A BranchU has a slot for each of the 256 digits, scanned directly from the key's
            // digit.
            for (int d = static_cast<int>(own); d >= 0 && d < 256; d += Up ? 1 : -1) {
                const Edge& slot = b->edges[d];
                // The tag sits in the top byte of word 1, so empty slots can be skipped without a
                // full read.
                if ((load_acquire(slot.word1) >> 56) == node::TAG_EMPTY) continue;
                const NavResult r = visit(slot, static_cast<unsigned>(d));
                if (r.step != Step::Absent) return r;
            }
            return br.holds() ? none : retry;
        }
    }
}

template <bool Up>
NavResult nearest(const Edge& e, uint64_t key, unsigned level, const Guard& guard, VersionRecords& records) noexcept {
    using Dir = Toward<Up>;
    const NavResult retry{Step::Retry, {}};
    const NavResult none{Step::Absent, {}};
    const node::DecodedTag t = e.decoded_tag();
    if (t.is_immediate()) {
        if (!immediate_fits<true>(t, level)) return retry;
        const node::ImmedKeys keys = immediate_keys<true>(e, t);
        const auto lower_bound = [&](uint64_t x) {
            unsigned i = 0;
            while (i < keys.count && keys.keys[i] < x) ++i;
            return i;
        };
        const std::optional<unsigned> i =
            Dir::index(static_cast<unsigned>(keys.count), key & BYTE_MASKS[level], BYTE_MASKS[level], lower_bound);
        if (!i) return none;
        // The found key gets back the key's bytes above the level.
        return {Step::Found, {(key & ~BYTE_MASKS[level]) | keys.keys[*i], immediate_value(e, t.count, *i)}};
    }
    // Full edges carry no values, so a map search retries on them.
    if (t.is_invalid() || t.tag == node::TAG_FULL) return retry;
    switch (t.tag) {
        case node::TAG_EMPTY:
            return none;
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7:
        case node::TAG_BRANCH_B:
        case node::TAG_BRANCH_U: {
            Branch br{};
            if (open_branch(e, t.tag, level, br) == Step::Retry) return retry;
            // Each branch read from is recorded for the caller's final check. A seventeenth record
            // fails the attempt.
            if (!records.add(*br.version, br.value)) return retry;
            const std::optional<uint64_t> bound =
                Dir::through(compare_skipped(e.word1, key, level, br.form), key, e.word1, level, br.form);
            if (!bound) return none;
            return nearest_in_branch<Up>(e, t.tag, br, *bound, records);
        }
        case node::TAG_LEAF_BITMAP: {
            const std::optional<uint64_t> bound = Dir::through(compare_skipped(e.word1, key, level, 1), key, e.word1, level, 1);
            if (!bound) return none;
            // The digit comes from the bound, which skip may have reset to the near end.
            const unsigned b = static_cast<unsigned>(*bound & 0xff);
            const auto* leaf = block_at<node::LeafBitmapL>(e.word0);
            for (int g = static_cast<int>(b >> 5); g >= 0 && g < 8; g += Up ? 1 : -1) {
                const uint32_t word = node::load_relaxed(leaf->bitmap[g]);
                const unsigned from = static_cast<unsigned>(g) == (b >> 5) ? b & 31 : (Up ? 0 : 31);
                // The first set bit in the direction is the answer, so the loop returns on the
                // first group that has one.
                const int bit = Dir::bit_from(word, from);
                if (bit < 0) continue;
                const auto* values = load_pointer(leaf->values[g]);
                // The value array is checked against the caller's guard before it is indexed.
                if (values == nullptr || !guard.holds()) return retry;
                const uint64_t v = node::load_relaxed(values[std::popcount(word & ((uint32_t{1} << bit) - 1))]);
                // The answer key is the bound's upper bytes with the found byte as its last.
                return {Step::Found, {(*bound & ~uint64_t{0xff}) | (32 * static_cast<unsigned>(g) + static_cast<unsigned>(bit)), v}};
            }
            return none;
        }
        default: {  // linear leaf of K-byte keys
            // The same key-size encoding as in the point lookup.
            const unsigned k = t.tag - 4u;
            if (k > level) return retry;
            const std::optional<uint64_t> bound = Dir::through(compare_skipped(e.word1, key, level, k), key, e.word1, level, k);
            if (!bound) return none;
            const unsigned n = linear_leaf_count(e.word1, k);
            if (n == 0) return retry;
            const auto* block = block_at<uint64_t>(e.word0);
            const unsigned char* keys = leaf::map_key_area(block, n);
            const auto lower_bound = [&](uint64_t x) { return leaf::lower_bound(keys, n, k, x); };
            // Only the low k bytes of the bound are searched, with all-ones over k bytes as the
            // top.
            const std::optional<unsigned> i = Dir::index(n, *bound & BYTE_MASKS[k], BYTE_MASKS[k], lower_bound);
            if (!i) return none;
            const uint64_t found = leaf::detail::key_at(keys, static_cast<unsigned>(node::cap(n)) * k, k, *i);
            // Value i sits at word i of the block. The bound supplies the bytes above the leaf's
            // keys.
            return {Step::Found, {(*bound & ~BYTE_MASKS[k]) | found, node::load_relaxed(block[*i])}};
        }
    }
}

}  // namespace

Step open_branch(const Edge& e, std::uint8_t tag, unsigned level, Branch& out) noexcept {
    // Both linear tags share the LinearBranch3 layout for their leading fields.
    const bool linear = tag == node::TAG_LINEAR3 || tag == node::TAG_LINEAR7;
    if (linear) {
        out.version = &block_at<node::LinearBranch3>(e.word0)->version;
    } else if (tag == node::TAG_BRANCH_B) {
        out.version = &block_at<node::BranchB>(e.word0)->version;
    } else {
        out.version = &block_at<node::BranchU>(e.word0)->version;
    }
    // The version first: the fields read after it are checked against it.
    out.value = load_version(*out.version);
    // A locked version means a writer is inside the node.
    if (out.value & node::VERSION_LOCKED) return Step::Retry;
    if (linear) {
        const auto* b = block_at<node::LinearBranch3>(e.word0);
        out.form = node::load_relaxed(b->level);
        // Three or seven slots by tag; a count beyond that would index past the digits and edges.
        if (node::load_relaxed(b->count) > (tag == node::TAG_LINEAR3 ? 3u : 7u)) return Step::Retry;
    } else if (tag == node::TAG_BRANCH_B) {
        out.form = node::load_relaxed(block_at<node::BranchB>(e.word0)->level);
    } else {
        out.form = level;  // a BranchU never skips
    }
    // The form is at least 2 so the child's level, form - 1, is at least 1. It never exceeds the
    // edge's level, because a branch can only skip downward.
    if (out.form < 2 || out.form > level) return Step::Retry;
    return Step::Found;
}

Step branch_child(const Edge& e, std::uint8_t tag, const Branch& br, unsigned d, const Edge*& slot,
                  Edge& child) noexcept {
    switch (tag) {
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: {
            const auto* b = block_at<node::LinearBranch3>(e.word0);
            const unsigned n = node::load_relaxed(b->count);
            // Searches the first n digits of the node for the wanted byte.
            const std::optional<unsigned> i = bits::find_byte_8(b->digits, n, static_cast<std::uint8_t>(d));
            // A missing digit is Absent only if the version held while the digits were read.
            if (!i) return br.holds() ? Step::Absent : Step::Retry;
            slot = &b->edges[*i];
            break;
        }
        case node::TAG_BRANCH_B: {
            const auto* b = block_at<node::BranchB>(e.word0);
            const uint32_t word = node::load_relaxed(b->bitmap[d >> 5]);
            if (((word >> (d & 31)) & 1) == 0) return br.holds() ? Step::Absent : Step::Retry;
            const Edge* sub = load_pointer(b->subarrays[d >> 5]);
            if (sub == nullptr) return Step::Retry;
            // The bitmap word and the subarray must belong together before
            // the rank indexes the subarray.
            if (!br.holds()) return Step::Retry;
            // The rank is the set bits below d's bit in its group. For d = 37 that is the popcount
            // of bits 0..4 of word 1.
            slot = &sub[std::popcount(word & ((uint32_t{1} << (d & 31)) - 1))];
            break;
        }
        default:
            // A BranchU slot is indexed directly by the digit.
            slot = &block_at<node::BranchU>(e.word0)->edges[d];
            break;
    }
    child = read_edge(*slot);
    // The child edge counts only if the version still held after it was read.
    return br.holds() ? Step::Found : Step::Retry;
}

bool VersionRecords::all_hold() const noexcept {
    // One fence orders every earlier read before all the version checks that follow.
    occ::acquire_fence();
    for (unsigned i = 0; i < count_; ++i) {
        // Any version that changed since it was recorded makes the answer untrusted. An empty
        // record set holds.
        if (std::atomic_ref<uint32_t>(const_cast<uint32_t&>(*words_[i])).load(std::memory_order_relaxed) != values_[i]) {
            return false;
        }
    }
    return true;
}

template <bool IsMap>
Lookup lookup(const Edge& root, uint64_t key, const Guard& guard) noexcept {
    // The walk takes the guard by value because it replaces the guard at each branch.
    return lookup_walk<IsMap>(root, key, guard);
}
// Both flavours are instantiated here for the extern declarations.
template Lookup lookup<false>(const Edge&, uint64_t, const Guard&) noexcept;
template Lookup lookup<true>(const Edge&, uint64_t, const Guard&) noexcept;

NavResult next_in(const Edge& edge, uint64_t key, unsigned level, const Guard& guard,
                  VersionRecords& records) noexcept {
    // Up: the smallest entry at or after the key.
    return nearest<true>(edge, key, level, guard, records);
}
NavResult prev_in(const Edge& edge, uint64_t key, unsigned level, const Guard& guard,
                  VersionRecords& records) noexcept {
    // Down: the largest entry at or before the key.
    return nearest<false>(edge, key, level, guard, records);
}

}  // namespace halvern::sync_nav
