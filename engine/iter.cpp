#include "iter.h"

#include <algorithm>
#include <bit>

#include "bits.h"
#include "leaf.h"
#include "codec.h"

namespace halvern::iter {

using node::BYTE_MASKS;
using node::Edge;

namespace {

// Key bits that decode-word positions from..to-1 of an edge stand for.
inline uint64_t skipped_bits(const Edge& edge, unsigned from, unsigned to) noexcept {
    return mutate::decode_value(edge, from, to) << (8 * from);
}

inline const Edge* linear_edges(const void* node) noexcept {
    return static_cast<const node::LinearBranch3*>(node)->edges;
}

// A walk reads every child edge of a BranchB from its subarrays, which are
// separate blocks: asking for all of their lines when the frame is filled
// lets the misses overlap instead of coming one subarray at a time. A
// hint only; it changes nothing.
inline void prefetch_subarrays(const node::BranchB* n) noexcept {
    for (unsigned g = 0; g < 8; ++g) {
        const auto* p = reinterpret_cast<const unsigned char*>(n->subarrays[g]);
        const unsigned bytes = 16 * bits::popcount32_swar(n->bitmap[g]);
        for (unsigned off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    }
}

// The block behind an edge the walk will soon enter, when it has one: a
// node or leaf, or the value array of a map immediate of several keys.
template <bool Map>
inline void prefetch_block(const Edge& e) noexcept {
    const uint8_t tag = e.tag_byte();
    if ((tag >= node::TAG_LINEAR3 && tag <= node::TAG_LEAF_BITMAP) ||
        (Map && tag < node::TAG_FULL && (tag & 15) != 0 && (tag >> 4) != 0)) {
        __builtin_prefetch(e.block<const void>());
    }
}

// Level t a linear branch or BranchB decodes, entered from slot level
// `level` (1 <= t <= level in a sound trie); the key bytes its edge skips
// are added to `prefix`.
template <class Branch>
inline unsigned branch_level(const Branch* n, const Edge& edge, unsigned level, uint64_t& prefix) noexcept {
    const unsigned t = n->level;
    HALVERN_CHECK(t >= 1 && t <= level);
    if (t < level) prefix |= skipped_bits(edge, t, level);
    return t;
}

// How far ahead in a subarray the walk asks for a child's block.
constexpr unsigned LOOKAHEAD = 16;

}  // namespace

template <bool Map>
RawIter<Map>::RawIter() noexcept : depth_(0) {
    for (CursorFrame& f : frames_) {
        f = CursorFrame{};
        f.kind = FRAME_BRANCH_U;
        f.next = 256;
    }
    leaf_.kind = LEAF_DONE;
}

template <bool Map>
RawIter<Map> RawIter<Map>::over_root_leaf(const uint64_t* keys, const uint64_t* values, uint32_t count,
                                          uint32_t position) noexcept {
    RawIter it;
    it.leaf_.kind = LEAF_ROOT;
    it.leaf_.root = RootLeafPos{count, position, keys, Map ? values : nullptr};
    return it;
}

template <bool Map>
RawIter<Map> RawIter<Map>::over_tree(const Edge& root) noexcept {
    RawIter it;
    if (!it.descend_leftmost(root, 8, 0)) it.leaf_.kind = LEAF_DONE;
    return it;
}

// Pushes the frame of branch `node`, decoding level t below the key bits
// `prefix`, that resumes at child `next` (an index for the linear kinds, a
// digit for the others).
template <bool Map>
CursorFrame& RawIter<Map>::push_frame(uint8_t kind, const void* node, unsigned next, uint64_t prefix,
                                      unsigned t) noexcept {
    HALVERN_CHECK(depth_ < MAX_FRAMES);
    CursorFrame& f = frames_[depth_++];
    f.kind = kind;
    f.next = static_cast<uint16_t>(next);
    f.node = node;
    f.prefix = prefix;
    f.level = static_cast<uint8_t>(t);
    return f;
}

// The same for a linear branch, whose frame keeps its count and digits.
template <bool Map>
void RawIter<Map>::push_linear_frame(const node::LinearBranch3* n, uint8_t tag, unsigned next, uint64_t prefix,
                                     unsigned t) noexcept {
    CursorFrame& f = push_frame(tag == node::TAG_LINEAR3 ? FRAME_LINEAR3 : FRAME_LINEAR7, n, next, prefix, t);
    f.child_count = static_cast<uint8_t>(n->count);
    std::memcpy(f.digits, n->digits, 8);
}

// Leftmost descent from `edge` at slot level `level` with the key bits
// above it in `prefix`: one frame per branch passed, then the leaf
// position of the first leaf. False when it meets an empty edge, an
// unrecognised tag or a branch without children; the leaf position is
// then left as it was.
template <bool Map>
bool RawIter<Map>::descend_leftmost(Edge edge, unsigned level, uint64_t prefix) noexcept {
    for (;;) {
        const uint8_t tag = edge.tag_byte();
        switch (tag) {
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                const auto* n = edge.block<const node::LinearBranch3>();
                const unsigned t = branch_level(n, edge, level, prefix);
                const unsigned c = n->count;
                if (c == 0) return false;
                push_linear_frame(n, tag, 1, prefix, t);
                edge = n->edges[0];
                prefix |= uint64_t{n->digits[0]} << (8 * (t - 1));
                level = t - 1;
                break;
            }
            case node::TAG_BRANCH_B: {
                const auto* n = edge.block<const node::BranchB>();
                const unsigned t = branch_level(n, edge, level, prefix);
                const std::optional<uint8_t> first = bits::Bitmap256::load(n->bitmap).next_set(0);
                if (!first) return false;
                const unsigned b = *first;
                prefetch_subarrays(n);
                push_frame(FRAME_BRANCH_B, n, b + 1, prefix, t);
                edge = *mutate::branch_b_slot(*n, b);
                prefix |= uint64_t{b} << (8 * (t - 1));
                level = t - 1;
                break;
            }
            case node::TAG_BRANCH_U: {
                const auto* n = edge.block<const node::BranchU>();
                HALVERN_CHECK(level >= 1);
                unsigned i = 0;
                while (i < 256 && n->edges[i].tag_byte() == 0) ++i;
                if (i == 256) return false;
                push_frame(FRAME_BRANCH_U, n, i + 1, prefix, level);
                edge = n->edges[i];
                prefix |= uint64_t{i} << (8 * (level - 1));
                level -= 1;
                break;
            }
            default:
                return enter_leaf(edge, level, prefix);
        }
    }
}

// Fills the leaf position for a leaf, bitmap leaf, full-range edge or
// immediate at the start of its keys; false for anything else.
template <bool Map>
bool RawIter<Map>::enter_leaf(const Edge& edge, unsigned level, uint64_t prefix) noexcept {
    const uint8_t tag = edge.tag_byte();
    if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
        const unsigned k = node::leaf_key_size(tag);
        const auto count = static_cast<uint16_t>(
            (static_cast<uint32_t>(edge.word1) & static_cast<uint32_t>(BYTE_MASKS[k])) + 1);
        if (k < level) prefix |= skipped_bits(edge, k, level);
        LinearPos& l = leaf_.linear;
        l.key_size = static_cast<uint8_t>(k);
        l.count = count;
        l.pos = 0;
        l.prefix = prefix;
        if constexpr (Map) {
            l.values = edge.block<const uint64_t>();
            l.keys = edge.block<const unsigned char>() + 8 * node::cap(count);
        } else {
            l.keys = edge.block<const unsigned char>();
            l.values = nullptr;
        }
        leaf_.kind = LEAF_LINEAR;
        return true;
    }
    if (tag == node::TAG_LEAF_BITMAP) {
        if (level > 1) prefix |= skipped_bits(edge, 1, level);
        if constexpr (Map) {
            const auto* n = edge.block<const node::LeafBitmapL>();
            BitmapLPos& b = leaf_.bitmapl;
            b.word = 0;
            b.rank = 0;
            b.current = n->bitmap[0];
            b.prefix = prefix;
            std::memcpy(b.bitmap, n->bitmap, sizeof b.bitmap);
            std::memcpy(b.values, n->values, sizeof b.values);
            leaf_.kind = LEAF_BITMAPL;
        } else {
            const auto* n = edge.block<const node::LeafBitmap1>();
            Bitmap1Pos& b = leaf_.bitmap1;
            b.word = 0;
            b.prefix = prefix;
            std::memcpy(b.bits, n->bits, sizeof b.bits);
            leaf_.kind = LEAF_BITMAP1;
        }
        return true;
    }
    if (tag == node::TAG_FULL) {
        FullPos& f = leaf_.full;
        f.next = prefix;
        f.last = level >= 8 ? node::ALL_ONES : prefix | ((uint64_t{1} << (8 * level)) - 1);
        f.ended = false;
        leaf_.kind = LEAF_FULL;
        return true;
    }
    const node::DecodedTag d = Edge::tag(tag);
    if (!d.is_immediate()) return false;
    const unsigned k = d.key_size;
    const unsigned n = d.count;
    if (n == 1) {
        Immed1Pos& i1 = leaf_.immed1;
        i1.taken = 0;
        i1.key = mutate::low_bytes(Map ? edge.word1 : edge.word0, k) | prefix;
        i1.value = Map ? edge.word0 : 0;
        leaf_.kind = LEAF_IMMED1;
        return true;
    }
    const node::ImmedKeys keys = Map ? mutate::immed_map_keys(edge, k, n) : mutate::immed_keys(edge, k, n);
    ImmedNPos& im = leaf_.immedn;
    HALVERN_CHECK(n <= 15);
    im.count = static_cast<uint8_t>(n);
    im.pos = 0;
    for (unsigned i = 0; i < 15; ++i) {
        im.keys[i] = i < n ? keys.keys[i] | prefix : 0;
        im.values[i] = 0;
    }
    if constexpr (Map) {
        const auto* values = edge.block<const uint64_t>();
        for (unsigned i = 0; i < n; ++i) im.values[i] = values[i];
    }
    leaf_.kind = LEAF_IMMEDN;
    return true;
}

// The next child of a frame, in digit order; false when it has none left.
template <bool Map>
bool RawIter<Map>::next_child(CursorFrame& f, Edge& child, uint64_t& digit) const noexcept {
    switch (f.kind) {
        case FRAME_LINEAR3:
        case FRAME_LINEAR7: {
            if (f.next >= f.child_count) return false;
            HALVERN_CHECK(f.next < 8 && f.next < (f.kind == FRAME_LINEAR3 ? 3 : 7));
            child = linear_edges(f.node)[f.next];
            digit = f.digits[f.next];
            ++f.next;
            return true;
        }
        case FRAME_BRANCH_B: {
            if (f.next > 255) return false;
            const auto* n = static_cast<const node::BranchB*>(f.node);
            const std::optional<uint8_t> set = bits::Bitmap256::load(n->bitmap).next_set(static_cast<uint8_t>(f.next));
            if (!set) {
                f.next = 256;
                return false;
            }
            const unsigned b = *set;
            f.next = static_cast<uint16_t>(b + 1);
            const uint32_t word = n->bitmap[b / 32];
            const unsigned r = mutate::rank_below(word, b % 32);
            const Edge* group = n->subarrays[b / 32];
            child = group[r];
            digit = b;
            // The block of a child a few places on in the same subarray.
            if (r + LOOKAHEAD < bits::popcount32_swar(word)) prefetch_block<Map>(group[r + LOOKAHEAD]);
            return true;
        }
        default: {
            if (f.next > 255) return false;
            const auto* n = static_cast<const node::BranchU*>(f.node);
            unsigned i = f.next;
            while (i < 256 && n->edges[i].tag_byte() == 0) ++i;
            f.next = static_cast<uint16_t>(i);
            if (i == 256) return false;
            f.next = static_cast<uint16_t>(i + 1);
            child = n->edges[i];
            digit = i;
            if (i < 255) prefetch_block<Map>(n->edges[i + 1]);
            return true;
        }
    }
}

// Resumes from the deepest frame with a child left and descends leftmost
// into it; a child the descent cannot enter is skipped. False when no
// frame has a child left.
template <bool Map>
bool RawIter<Map>::advance() noexcept {
    while (depth_ > 0) {
        const uint64_t keep = depth_;
        CursorFrame& f = frames_[depth_ - 1];
        Edge child;
        uint64_t digit;
        if (!next_child(f, child, digit)) {
            --depth_;
            continue;
        }
        const unsigned shift = 8 * (f.level - 1u);
        if (descend_leftmost(child, f.level - 1u, f.prefix | (digit << shift))) return true;
        depth_ = keep;
    }
    return false;
}

// advance, and when no frame has a child left the walk is over for good.
template <bool Map>
bool RawIter<Map>::advance_or_finish() noexcept {
    if (advance()) return true;
    leaf_.kind = LEAF_DONE;
    depth_ = 0;
    return false;
}

template <bool Map>
bool RawIter<Map>::step_slow(uint64_t& key, uint64_t& value) noexcept {
    for (;;) {
        switch (leaf_.kind) {
            case LEAF_DONE:
                return false;
            case LEAF_ROOT:
                return take_root(key, value);
            case LEAF_LINEAR:
                if (take_linear(key, value)) return true;
                break;
            case LEAF_BITMAP1: {
                Bitmap1Pos& b = leaf_.bitmap1;
                while (b.word < 4 && b.bits[b.word] == 0) ++b.word;
                if (b.word < 4) {
                    uint64_t& w = b.bits[b.word];
                    const auto s = static_cast<uint64_t>(std::countr_zero(w));
                    w &= w - 1;
                    key = (64 * uint64_t{b.word} + s) | b.prefix;
                    value = 0;
                    return true;
                }
                break;
            }
            case LEAF_BITMAPL: {
                BitmapLPos& b = leaf_.bitmapl;
                if (b.word > 7) break;
                while (b.current == 0) {
                    if (++b.word > 7) break;
                    b.current = b.bitmap[b.word];
                    b.rank = 0;
                }
                if (b.word > 7) break;
                const auto s = static_cast<uint64_t>(std::countr_zero(b.current));
                b.current &= b.current - 1;
                key = (32 * uint64_t{b.word} + s) | b.prefix;
                value = b.values[b.word][b.rank];
                ++b.rank;
                return true;
            }
            case LEAF_IMMED1: {
                Immed1Pos& i1 = leaf_.immed1;
                if (!i1.taken) {
                    i1.taken = 1;
                    key = i1.key;
                    value = i1.value;
                    return true;
                }
                break;
            }
            case LEAF_IMMEDN: {
                ImmedNPos& im = leaf_.immedn;
                if (im.pos < im.count) {
                    HALVERN_CHECK(im.pos < 15);
                    key = im.keys[im.pos];
                    value = im.values[im.pos];
                    ++im.pos;
                    return true;
                }
                break;
            }
            case LEAF_FULL: {
                FullPos& f = leaf_.full;
                if (!f.ended && f.next <= f.last) {
                    key = f.next;
                    value = 0;
                    if (f.next == f.last) {
                        f.ended = true;
                    } else {
                        ++f.next;
                    }
                    return true;
                }
                break;
            }
            default:
                fatal("valid leaf position");
        }
        if (!advance_or_finish()) return false;
    }
}

// The seek of a map walk: follows `start` down from `edge`, one frame per
// branch, one step per node; where the start key leaves the stored keys it
// moves on to the next sibling subtree through the frames already filled.
template <bool Map>
bool RawIter<Map>::seek(Edge edge, unsigned level, uint64_t prefix, uint64_t start) noexcept
    requires Map
{
    for (;;) {
        const uint8_t tag = edge.tag_byte();
        Seek step;
        switch (tag) {
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7:
                step = seek_linear(edge, level, prefix, start, tag);
                break;
            case node::TAG_BRANCH_B:
                step = seek_branch_b(edge, level, prefix, start);
                break;
            case node::TAG_BRANCH_U:
                step = seek_branch_u(edge, level, prefix, start);
                break;
            default:
                step = seek_leaf(edge, level, prefix, start) ? Seek::Placed : Seek::Past;
                break;
        }
        if (step == Seek::Placed) return true;
        if (step == Seek::Past) break;
    }
    leaf_.kind = LEAF_DONE;
    return advance_or_finish();
}

namespace {

// Key bits above level t (0 at t = 8).
inline uint64_t bits_above(uint64_t v, unsigned t) noexcept { return t >= 8 ? uint64_t{0} : v >> (8 * t); }

// The start key against a node that decodes level t below a subtree whose
// fixed key bits are `fixed`: the subtree lies wholly below the start key
// (past), or the digit from which the node's children are looked at (the
// start key's own when it shares the fixed bits, 0 when the whole subtree
// lies above it).
struct SeekFrom {
    uint64_t start_high;
    uint64_t fixed_high;
    uint64_t digit;

    bool past() const noexcept { return start_high > fixed_high; }
    // The child of `d` holds the start key itself: the seek goes on there.
    bool exact(uint64_t d) const noexcept { return start_high == fixed_high && d == digit; }
};

inline SeekFrom seek_from(uint64_t start, uint64_t fixed, unsigned t) noexcept {
    const uint64_t hs = bits_above(start, t);
    const uint64_t hn = bits_above(fixed, t);
    return {hs, hn, hs < hn ? 0 : mutate::digit_at(start, t)};
}

}  // namespace

// After a branch step chose the child `edge`: the seek goes on into it when
// it holds the start key's own digit (exact), else the child's smallest
// key is the answer.
template <bool Map>
inline typename RawIter<Map>::Seek RawIter<Map>::enter_child(bool exact, const Edge& edge, unsigned level,
                                                             uint64_t prefix) noexcept
    requires Map
{
    if (exact) return Seek::Deeper;
    return descend_leftmost(edge, level, prefix) ? Seek::Placed : Seek::Past;
}

template <bool Map>
inline typename RawIter<Map>::Seek RawIter<Map>::seek_linear(Edge& edge, unsigned& level, uint64_t& prefix,
                                                             uint64_t start, uint8_t tag) noexcept
    requires Map
{
    const auto* n = edge.block<const node::LinearBranch3>();
    uint64_t p = prefix;
    const unsigned t = branch_level(n, edge, level, p);
    const SeekFrom from = seek_from(start, p, t);
    const unsigned c = n->count;
    if (from.past() || c == 0) return Seek::Past;
    unsigned i = 0;
    const unsigned limit = std::min(c, 8u);
    while (i < limit && n->digits[i] < from.digit) ++i;
    if (i == limit) return Seek::Past;
    HALVERN_CHECK(i < (tag == node::TAG_LINEAR3 ? 3u : 7u));
    push_linear_frame(n, tag, i + 1, p, t);
    edge = n->edges[i];
    prefix = p | (uint64_t{n->digits[i]} << (8 * (t - 1)));
    level = t - 1;
    return enter_child(from.exact(n->digits[i]), edge, level, prefix);
}

template <bool Map>
inline typename RawIter<Map>::Seek RawIter<Map>::seek_branch_b(Edge& edge, unsigned& level, uint64_t& prefix,
                                                               uint64_t start) noexcept
    requires Map
{
    const auto* n = edge.block<const node::BranchB>();
    uint64_t p = prefix;
    const unsigned t = branch_level(n, edge, level, p);
    const SeekFrom from = seek_from(start, p, t);
    if (from.past()) return Seek::Past;
    const std::optional<uint8_t> set = bits::Bitmap256::load(n->bitmap).next_set(static_cast<uint8_t>(from.digit));
    if (!set) return Seek::Past;
    const unsigned b = *set;
    push_frame(FRAME_BRANCH_B, n, b + 1, p, t);
    edge = *mutate::branch_b_slot(*n, b);
    prefix = p | (uint64_t{b} << (8 * (t - 1)));
    level = t - 1;
    return enter_child(from.exact(b), edge, level, prefix);
}

template <bool Map>
inline typename RawIter<Map>::Seek RawIter<Map>::seek_branch_u(Edge& edge, unsigned& level, uint64_t& prefix,
                                                               uint64_t start) noexcept
    requires Map
{
    const auto* n = edge.block<const node::BranchU>();
    HALVERN_CHECK(level >= 1);
    const SeekFrom from = seek_from(start, prefix, level);
    if (from.past()) return Seek::Past;
    auto i = static_cast<unsigned>(from.digit);
    while (i < 256 && n->edges[i].tag_byte() == 0) ++i;
    if (i == 256) return Seek::Past;
    push_frame(FRAME_BRANCH_U, n, i + 1, prefix, level);
    edge = n->edges[i];
    prefix |= uint64_t{i} << (8 * (level - 1));
    level -= 1;
    return enter_child(from.exact(i), edge, level, prefix);
}

// The seek's last step, at an edge that is no branch (a leaf, bitmap
// leaf, full-range edge, immediate, or nothing): positioned at its first
// key at or above `start`, or false when it has none.
template <bool Map>
inline bool RawIter<Map>::seek_leaf(const Edge& edge, unsigned level, uint64_t prefix, uint64_t start) noexcept
    requires Map
{
    const uint8_t tag = edge.tag_byte();
    if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
        const unsigned k = node::leaf_key_size(tag);
        uint64_t p = prefix;
        if (k < level) p |= skipped_bits(edge, k, level);
        const SeekFrom from = seek_from(start, p, k);
        if (from.past()) return false;
        enter_leaf(edge, level, prefix);
        LinearPos& l = leaf_.linear;
        if (from.start_high == from.fixed_high) {
            l.pos = static_cast<uint16_t>(leaf::locate(l.keys, l.count, k, mutate::low_bytes(start, k)).index);
        }
        return l.pos != l.count;
    }
    if (tag == node::TAG_LEAF_BITMAP) {
        uint64_t p = prefix;
        if (level > 1) p |= skipped_bits(edge, 1, level);
        const SeekFrom from = seek_from(start, p, 1);
        if (from.past()) return false;
        const auto* n = edge.block<const node::LeafBitmapL>();
        const std::optional<uint8_t> set = bits::Bitmap256::load(n->bitmap).next_set(static_cast<uint8_t>(from.digit));
        if (!set) return false;
        const unsigned b = *set;
        enter_leaf(edge, level, prefix);
        BitmapLPos& bl = leaf_.bitmapl;
        const unsigned g = b / 32;
        const uint32_t below = (uint32_t{1} << (b % 32)) - 1;
        bl.word = static_cast<uint8_t>(g);
        bl.rank = static_cast<uint16_t>(mutate::rank_below(n->bitmap[g], b % 32));
        bl.current = n->bitmap[g] & ~below;
        return true;
    }
    if (tag == node::TAG_FULL) {
        const uint64_t last = level >= 8 ? node::ALL_ONES : prefix | ((uint64_t{1} << (8 * level)) - 1);
        if (level < 8 && start > last) return false;
        enter_leaf(edge, level, prefix);
        leaf_.full.next = std::max(prefix, start);
        return true;
    }
    if (!Edge::tag(tag).is_immediate()) return false;
    enter_leaf(edge, level, prefix);
    if (leaf_.kind == LEAF_IMMED1) return leaf_.immed1.key >= start;
    ImmedNPos& im = leaf_.immedn;
    while (im.pos < im.count && im.keys[im.pos] < start) ++im.pos;
    return im.pos != im.count;
}

template <bool Map>
RawIter<Map> RawIter<Map>::from_tree_range(const Edge& root, uint64_t start) noexcept
    requires Map
{
    RawIter it;
    it.seek(root, 8, 0, start);
    return it;
}

namespace {

// Appends with the snapshot growth rule: 4 slots at the first element,
// then max(2 x capacity, length + 1).
template <class T>
inline void push_snapshot(std::vector<T>& out, const T& item) {
    if (out.size() == out.capacity()) {
        out.reserve(std::max<std::size_t>({std::size_t{4}, 2 * out.capacity(), out.size() + 1}));
    }
    out.push_back(item);
}

}  // namespace

template <bool Map>
std::vector<typename RawIter<Map>::Item> RawIter<Map>::collect() noexcept {
    std::vector<Item> out;
    uint64_t key;
    uint64_t value;
    while (step(key, value)) {
        if constexpr (Map) {
            push_snapshot(out, Entry{key, value});
        } else {
            push_snapshot(out, key);
        }
    }
    return out;
}

std::vector<uint64_t> Projection::drain() noexcept {
    std::vector<uint64_t> out;
    while (const std::optional<uint64_t> v = next()) push_snapshot(out, *v);
    return out;
}

template class RawIter<true>;
template class RawIter<false>;

}  // namespace halvern::iter
