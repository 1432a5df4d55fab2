// Point lookup: is a key present below an edge (set flavour), what is its
// value, or where is its value slot (map flavour).
//
// Every routine takes the edge to start from, the full 64-bit key and the
// edge's slot level (a container's root edge and 8). One loop walks down
// by edge tag: a skipped-prefix check is one XOR and one mask; a 7-child
// linear branch rejects most absent digits by its nibble filter; a chain
// of BranchU nodes is walked without returning to the tag dispatch; a
// BranchB child and a LeafBitmapL value are found by one population count
// of a 32-bit bitmap word; linear leaves are searched by leaf::search.
// Invalid tags answer absent; a map-flavour walk that meets a full-range
// edge stops the process.
//
// Each operation exists in two builds with identical answers: _swar
// counts bits in registers and runs anywhere; _popcnt is compiled for the
// POPCNT instruction and may run only where bits::popcnt_rt answered yes.
// Callers read bits::popcnt_rt::STATE (or call bits::popcnt_rt::enabled())
// to choose; locate_slot does that itself.
//
// The lookups never change the trie and take no lock; callers keep
// writers out for the duration of a call. Every word is read with a
// relaxed atomic load, so reads next to a writer's atomic stores are
// well defined all the same.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "leaf.h"
#include "node.h"

namespace halvern::get {

bool test_set_swar(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;
bool test_set_popcnt(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

std::optional<std::uint64_t> get_map_swar(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;
std::optional<std::uint64_t> get_map_popcnt(const node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// Address of the key's u64 value slot (a map linear leaf's value slot, a
// LeafBitmapL value subarray entry, word 0 of a one-key immediate's edge,
// or a map immediate's value array entry), or null when absent. Writing
// through it changes that key's value only; it stays valid until the trie
// is next changed.
std::uint64_t* locate_slot_swar(node::Edge& edge, std::uint64_t key, unsigned level) noexcept;
std::uint64_t* locate_slot_popcnt(node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// locate_slot_popcnt or locate_slot_swar, as the cached POPCNT probe says.
std::uint64_t* locate_slot(node::Edge& edge, std::uint64_t key, unsigned level) noexcept;

// ---------------------------------------------------------------------------
// Interleaved batch lookup: many keys searched at once so that
// the cache misses of different keys overlap.
//
// Up to 8 lookups are in flight, one per lane. A lane holds the edge it
// stands on, its key, its slot level and the index of its key in the batch.
// A sweep moves every active lane one step, in slot order: through a branch
// to the child edge (prefetching the child's block into all cache levels),
// or, on a leaf, immediate, empty or full-range edge, to its answer. A lane
// whose lookup ended takes the next key of the batch (its first step comes
// in the next sweep); once the batch is used up the last active lane moves
// into the freed slot and is stepped in the same sweep, so that the lanes
// stay packed at the front. When the lane that ended is itself the last
// active one, nothing moves and the sweep ends. The answers do not depend on
// the order in which the lookups end.
//
// The steps read the node format exactly as the point lookups do (prefix
// tests by XOR and mask, the nibble filter of 7-slot linear branches,
// bitmap ranks by population count) and change nothing. This header holds
// no Python code.
// ---------------------------------------------------------------------------



namespace batch_detail {

using node::BYTE_MASKS;
using node::Edge;

inline constexpr std::size_t kLanes = 8;

struct Lane {
    const Edge* edge;
    std::uint64_t key;
    std::size_t index;
    unsigned level;
};

// The lane's key lies below an edge whose child level is `child` (the key
// bytes of levels level..child+1 equal the skipped bytes kept in word 1).
inline bool prefix_matches(const Lane& lane, std::uint64_t word1, unsigned child) noexcept {
    if (child >= lane.level) return true;
    return ((lane.key ^ word1) & (BYTE_MASKS[lane.level - child] << (8 * child))) == 0;
}

inline unsigned digit(std::uint64_t key, unsigned level) noexcept {
    return static_cast<unsigned>(key >> (8 * (level - 1))) & 0xffu;
}

// Index of digit d among the first `count` digits of a linear branch, or
// -1. The lowest flagged byte of the zero-byte test is always exact.
inline int find_digit(const std::uint8_t* digits, unsigned count, unsigned d) noexcept {
    std::uint64_t word;
    std::memcpy(&word, digits, 8);
    const std::uint64_t x = word ^ (0x0101010101010101ULL * d);
    const std::uint64_t zero = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
    if (zero == 0) return -1;
    const unsigned i = static_cast<unsigned>(std::countr_zero(zero)) / 8;
    return i < count ? static_cast<int>(i) : -1;
}

inline unsigned rank_below(std::uint32_t word, unsigned bit) noexcept {
    return static_cast<unsigned>(std::popcount(word & ((std::uint32_t{1} << bit) - 1)));
}

// Issues a prefetch, into all cache levels, of the block a child edge
// refers to: the line the next step reads first. A BranchU is read at
// the one edge the key selects; a 7-slot linear branch spans two lines;
// a map linear leaf is searched in its key area behind the values.
template <bool Map>
inline void prefetch_child(const Edge& child, std::uint64_t key, unsigned level) noexcept {
    const std::uint8_t tag = child.tag_byte();
    if (tag < node::TAG_LINEAR3 || tag > node::TAG_LEAF_BITMAP) return;
    const auto* block = child.block<const unsigned char>();
    if (tag == node::TAG_BRANCH_U) {
        __builtin_prefetch(&child.block<const node::BranchU>()->edges[digit(key, level)], 0, 3);
        return;
    }
    __builtin_prefetch(block, 0, 3);
    if (tag == node::TAG_LINEAR7) {
        __builtin_prefetch(block + 64, 0, 3);
    } else if (Map && tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
        const unsigned k = tag - 4u;
        __builtin_prefetch(block + 8 * node::cap((child.word1 & BYTE_MASKS[k]) + 1), 0, 3);
    }
}

// One branch step: moves the lane to the child edge for its key and
// prefetches the child's block. False when the key is absent below.
template <bool Map>
inline bool branch_step(Lane& lane, std::uint8_t tag) noexcept {
    const Edge& e = *lane.edge;
    const Edge* child;
    unsigned child_level;
    if (tag == node::TAG_LINEAR3 || tag == node::TAG_LINEAR7) {
        // Both forms share the header; the 3-slot view reads it.
        const auto* b = e.block<const node::LinearBranch3>();
        const unsigned form = b->level;
        if (!prefix_matches(lane, e.word1, form)) return false;
        const unsigned d = digit(lane.key, form);
        if (tag == node::TAG_LINEAR7 && ((b->filter >> (d & 15)) & 1) == 0) return false;
        const int i = find_digit(b->digits, b->count, d);
        if (i < 0) return false;
        child = &b->edges[i];  // slot i of either form lies at byte 16 + 16i
        child_level = form - 1;
    } else if (tag == node::TAG_BRANCH_B) {
        const auto* b = e.block<const node::BranchB>();
        const unsigned form = b->level;
        if (!prefix_matches(lane, e.word1, form)) return false;
        const unsigned d = digit(lane.key, form);
        const std::uint32_t word = b->bitmap[d / 32];
        if (((word >> (d % 32)) & 1) == 0) return false;
        child = &b->subarrays[d / 32][rank_below(word, d % 32)];
        child_level = form - 1;
    } else {  // TAG_BRANCH_U: never skips
        const auto* b = e.block<const node::BranchU>();
        child = &b->edges[digit(lane.key, lane.level)];
        child_level = lane.level - 1;
    }
    prefetch_child<Map>(*child, lane.key, child_level);
    lane.edge = child;
    lane.level = child_level;
    return true;
}

inline bool is_branch(std::uint8_t tag) noexcept {
    return tag >= node::TAG_LINEAR3 && tag <= node::TAG_BRANCH_U;
}

// The K-byte key i packed from byte `base` + iK of an edge.
inline std::uint64_t packed_key(const Edge& e, unsigned base, unsigned k, unsigned i) noexcept {
    unsigned char image[24] = {};
    std::memcpy(image, &e, 16);
    std::uint64_t v;
    std::memcpy(&v, image + base + i * k, 8);
    return v & BYTE_MASKS[k];
}

// Membership at an edge that is no branch (set flavour).
inline bool set_terminal(const Lane& lane, std::uint8_t tag) noexcept {
    const Edge& e = *lane.edge;
    if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
        const unsigned k = tag - 4u;
        if (!prefix_matches(lane, e.word1, k)) return false;
        const auto n = static_cast<unsigned>((e.word1 & BYTE_MASKS[k]) + 1);
        return leaf::search(e.block<const void>(), n, k, lane.key).found;
    }
    if (tag == node::TAG_LEAF_BITMAP) {
        if (!prefix_matches(lane, e.word1, 1)) return false;
        const unsigned b = static_cast<unsigned>(lane.key & 0xff);
        return ((e.block<const node::LeafBitmap1>()->bits[b / 64] >> (b % 64)) & 1) != 0;
    }
    if (tag == node::TAG_FULL) return true;
    const node::DecodedTag t = Edge::tag(tag);
    if (!t.is_immediate()) return false;  // empty or unreadable
    const std::uint64_t want = lane.key & BYTE_MASKS[t.key_size];
    if (t.count == 1) return ((lane.key ^ e.word0) & BYTE_MASKS[t.key_size]) == 0;
    for (unsigned i = 0; i < t.count; ++i) {
        if (packed_key(e, 0, t.key_size, i) == want) return true;
    }
    return false;
}

// Value lookup at an edge that is no branch (map flavour).
inline bool map_terminal(const Lane& lane, std::uint8_t tag, std::uint64_t* value) noexcept {
    const Edge& e = *lane.edge;
    if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
        const unsigned k = tag - 4u;
        if (!prefix_matches(lane, e.word1, k)) return false;
        const auto n = static_cast<unsigned>((e.word1 & BYTE_MASKS[k]) + 1);
        const void* block = e.block<const void>();
        const leaf::Position hit = leaf::search(leaf::map_key_area(block, n), n, k, lane.key);
        if (!hit.found) return false;
        *value = static_cast<const std::uint64_t*>(block)[hit.index];
        return true;
    }
    if (tag == node::TAG_LEAF_BITMAP) {
        if (!prefix_matches(lane, e.word1, 1)) return false;
        const auto* leaf = e.block<const node::LeafBitmapL>();
        const unsigned b = static_cast<unsigned>(lane.key & 0xff);
        const std::uint32_t word = leaf->bitmap[b / 32];
        if (((word >> (b % 32)) & 1) == 0) return false;
        *value = leaf->values[b / 32][rank_below(word, b % 32)];
        return true;
    }
    if (tag == node::TAG_FULL) {
        fatal("internal error: entered unreachable code: full-halvern edges are set-flavor only");
    }
    const node::DecodedTag t = Edge::tag(tag);
    if (!t.is_immediate()) return false;  // empty or unreadable
    if (t.count == 1) {
        if (((lane.key ^ e.word1) & BYTE_MASKS[t.key_size]) != 0) return false;
        *value = e.word0;
        return true;
    }
    const std::uint64_t want = lane.key & BYTE_MASKS[t.key_size];
    for (unsigned i = 0; i < t.count; ++i) {
        if (packed_key(e, 8, t.key_size, i) == want) {
            *value = e.block<const std::uint64_t>()[i];
            return true;
        }
    }
    return false;
}

// The lane schedule. `finish(lane)` ends the lookup of a lane standing on
// an edge that is no branch (or whose key turned out absent in a branch,
// `absent` true) and records its answer.
template <bool Map, class Finish>
inline void sweep(const Edge& root, const std::uint64_t* keys, std::size_t n, Finish&& finish) {
    Lane lanes[kLanes];
    std::size_t active = n < kLanes ? n : kLanes;
    std::size_t next = active;
    for (std::size_t i = 0; i < active; ++i) lanes[i] = Lane{&root, keys[i], i, 8};
    while (active > 0) {
        std::size_t s = 0;
        while (s < active) {
            Lane& lane = lanes[s];
            const std::uint8_t tag = lane.edge->tag_byte();
            if (is_branch(tag)) {
                if (branch_step<Map>(lane, tag)) {
                    ++s;
                    continue;
                }
                finish(lane, tag, true);
            } else {
                finish(lane, tag, false);
            }
            if (next < n) {
                lane = Lane{&root, keys[next], next, 8};
                ++next;
                ++s;
                continue;
            }
            --active;
            if (s == active) break;  // the ended lane was the last active one
            lane = lanes[active];    // stepped in this same sweep
        }
    }
}

}  // namespace batch_detail

// Membership of each of n keys in the set-flavour trie below `root` (slot
// level 8): found[i] is set to 1 for every key present; the caller has
// cleared it.
inline void test_set_batch(const node::Edge& root, const std::uint64_t* keys, std::size_t n,
                           std::uint8_t* found) {
    using namespace batch_detail;
    sweep<false>(root, keys, n, [&](const Lane& lane, std::uint8_t tag, bool absent) {
        if (!absent && set_terminal(lane, tag)) found[lane.index] = 1;
    });
}

// Values of each of n keys in the map-flavour trie below `root` (slot level
// 8): for a key present, found[i] is set to 1 and values[i] to its value;
// the caller has cleared found.
inline void get_map_batch(const node::Edge& root, const std::uint64_t* keys, std::size_t n,
                          std::uint64_t* values, std::uint8_t* found) {
    using namespace batch_detail;
    sweep<true>(root, keys, n, [&](const Lane& lane, std::uint8_t tag, bool absent) {
        std::uint64_t v;
        if (!absent && map_terminal(lane, tag, &v)) {
            values[lane.index] = v;
            found[lane.index] = 1;
        }
    });
}

}  // namespace halvern::get
