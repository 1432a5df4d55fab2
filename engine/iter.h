// Forward trie iterator: walks one integer container in ascending key
// order, without recursion and without allocating.
//
// The state is one fixed-size value: eight cursor frames (one per branch
// node on the path from the root edge to the current leaf, frame 0 nearest
// the root), a leaf position that says where the walk stands inside the
// current leaf, immediate, full-range edge or root leaf, and the number of
// frames in use. A step takes the next element from the leaf position;
// when the leaf is used up it resumes from the deepest frame that still
// has a child to visit and descends leftmost into that child, so a whole
// walk touches every node once and never returns to the root.
//
// RawIter<true> is the map flavour (map::MapIter, yields key and value
// pairs of a MapCore); RawIter<false> the set flavour (set::SetIter, yields
// the keys of a set). The iterator owns nothing: it reads root-leaf blocks,
// branch nodes, linear leaves and value subarrays in place, and copies
// bitmaps and immediate keys and values into itself. The container must
// not change while an iterator over it is in use.
//
// Consumers on top of the step: collect (snapshot into a vector that
// starts at capacity 4 and doubles), project (key or value form of a map
// walk), skip_below (the range walks of the integer classes) and
// next_arena_slot (the blob arena's compaction).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "nav.h"
#include "node.h"

namespace halvern::iter {

using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// One map entry (key, then value) as a walk hands it out and a snapshot
// stores it; the same record the navigation routines answer with.
using Entry = nav::Entry;

inline constexpr unsigned MAX_FRAMES = 8;

// Kinds of cursor frames (the branch kinds of tags 1 to 4).
enum : uint8_t {
    FRAME_LINEAR3 = 0,
    FRAME_LINEAR7 = 1,
    FRAME_BRANCH_B = 2,
    FRAME_BRANCH_U = 3,
};

// One branch node on the current path.
struct CursorFrame {
    uint8_t kind;         // FRAME_*
    uint8_t child_count;  // linear kinds: the node's child count
    uint16_t next;        // linear: next child index; B: next digit to test; U: next edge; 256: none
    const void* node;
    uint8_t digits[8];    // linear kinds: copy of the node's digit bytes
    uint64_t prefix;      // key bits above the node's own level; zero at and below it
    uint8_t level;        // the level whose key byte the node decodes
};

// Kinds of leaf positions.
enum : uint8_t {
    LEAF_DONE = 0,
    LEAF_ROOT = 1,      // the container's root leaf
    LEAF_LINEAR = 2,    // linear leaf of K-byte keys
    LEAF_BITMAP1 = 3,   // set-flavour bitmap leaf
    LEAF_BITMAPL = 4,   // map-flavour bitmap leaf
    LEAF_IMMED1 = 5,    // immediate of one key
    LEAF_IMMEDN = 6,    // immediate of 2 to 15 keys
    LEAF_FULL = 7,      // full-range edge
};

struct RootLeafPos {
    uint32_t count;
    uint32_t pos;
    const uint64_t* keys;
    const uint64_t* values;  // map flavour; null for a set
};

struct LinearPos {
    uint8_t key_size;
    uint16_t count;
    uint16_t pos;
    const unsigned char* keys;  // packed little-endian K-byte suffixes
    const uint64_t* values;     // map flavour; null for a set
    uint64_t prefix;            // every key bit above the low K bytes
};

struct Bitmap1Pos {
    uint8_t word;     // 0..4
    uint64_t prefix;  // every key bit above the last byte
    uint64_t bits[4];  // copy of the bitmap, cleared as keys are yielded
};

struct BitmapLPos {
    uint8_t word;      // 0..8
    uint16_t rank;     // entries already yielded from the current word
    uint32_t current;  // bits of the current word not yet yielded
    uint64_t prefix;
    uint32_t bitmap[8];
    const uint64_t* values[8];
};

struct Immed1Pos {
    uint8_t taken;
    uint64_t key;
    uint64_t value;
};

struct ImmedNPos {
    uint8_t count;
    uint8_t pos;
    uint64_t keys[15];
    uint64_t values[15];
};

struct FullPos {
    uint64_t next;
    uint64_t last;
    bool ended;  // the range reached its last key (which may be 2^64 - 1)
};

struct LeafPosition {
    uint8_t kind = LEAF_DONE;
    union {
        RootLeafPos root;
        LinearPos linear;
        Bitmap1Pos bitmap1;
        BitmapLPos bitmapl;
        Immed1Pos immed1;
        ImmedNPos immedn;
        FullPos full;
    };
    LeafPosition() noexcept : root{} {}
};

class Projection;

// The two forms of a projection of a map walk.
enum class ProjectForm : uint8_t { Keys, Values };

template <bool Map>
class RawIter {
public:
    // What one step yields: a (key, value) pair for a map, a key for a set.
    using Item = std::conditional_t<Map, Entry, uint64_t>;

    // A finished iterator: every frame reset, leaf position done.
    RawIter() noexcept;

    // Positioned at the first entry of a root leaf (count 1..31). `values`
    // is null in the set flavour.
    static RawIter over_root_leaf(const uint64_t* keys, const uint64_t* values, uint32_t count,
                                  uint32_t position = 0) noexcept;

    // Positioned at the smallest key below a root edge (level 8).
    static RawIter over_tree(const node::Edge& root) noexcept;

    // Map flavour: positioned at the first key at or above `start` below a
    // root edge, by a seek that never visits a smaller key.
    static RawIter from_tree_range(const node::Edge& root, uint64_t start) noexcept
        requires Map;

    // One step: the next element in ascending key order, or nothing once
    // the walk is over (and at every later step).
    std::optional<Item> next() noexcept {
        uint64_t key;
        uint64_t value;
        if (!step(key, value)) return std::nullopt;
        if constexpr (Map) {
            return Entry{key, value};
        } else {
            return key;
        }
    }

    // The raw step: writes the key (and the value, 0 in the set flavour).
    // The two common leaf positions are served here, inline; the others
    // and the move to the next leaf by step_slow.
    bool step(uint64_t& key, uint64_t& value) noexcept {
        if (leaf_.kind == LEAF_ROOT) return take_root(key, value);
        if (leaf_.kind == LEAF_LINEAR && take_linear(key, value)) return true;
        return step_slow(key, value);
    }

    // Drains the walk into a vector in step order. An exhausted walk gives
    // an empty vector with no storage; otherwise the storage starts at 4
    // elements and doubles when full.
    std::vector<Item> collect() noexcept;

    // The next element whose key is at or above `lower`; once `skip` is
    // set (by a returned element) simply the next element.
    std::optional<Item> skip_below(bool& skip, const uint64_t& lower) noexcept {
        uint64_t key;
        uint64_t value;
        while (step(key, value)) {
            if (skip || key >= lower) {
                skip = true;
                if constexpr (Map) {
                    return Entry{key, value};
                } else {
                    return key;
                }
            }
        }
        return std::nullopt;
    }

    // Map flavour: the next entry whose value's low byte (the blob map's
    // slot tag) is 0x10, the tag of a payload kept in the blob arena.
    std::optional<Entry> next_arena_slot() noexcept
        requires Map
    {
        uint64_t key;
        uint64_t value;
        while (step(key, value)) {
            if ((value & 0xff) == ARENA_SLOT_TAG) return Entry{key, value};
        }
        return std::nullopt;
    }

    // Map flavour: this walk, by value, yielding only keys or only values.
    Projection project(ProjectForm form) const noexcept
        requires Map;

    // Read-only views of the state, for tests and diagnostics.
    uint64_t depth() const noexcept { return depth_; }
    const CursorFrame& frame(unsigned i) const noexcept { return frames_[i]; }
    const LeafPosition& leaf_position() const noexcept { return leaf_; }

    static constexpr uint64_t ARENA_SLOT_TAG = 0x10;

private:
    // The next entry of a root leaf; at its end the walk is over.
    bool take_root(uint64_t& key, uint64_t& value) noexcept {
        RootLeafPos& r = leaf_.root;
        if (r.pos < r.count) {
            key = r.keys[r.pos];
            value = Map ? r.values[r.pos] : 0;
            ++r.pos;
            return true;
        }
        leaf_.kind = LEAF_DONE;
        return false;
    }

    // The next entry of a linear leaf; false at its end.
    bool take_linear(uint64_t& key, uint64_t& value) noexcept {
        LinearPos& l = leaf_.linear;
        if (l.pos >= l.count) return false;
        uint64_t suffix = 0;
        std::memcpy(&suffix, l.keys + static_cast<unsigned>(l.key_size) * l.pos, l.key_size);
        key = suffix | l.prefix;
        value = Map ? l.values[l.pos] : 0;
        ++l.pos;
        return true;
    }

    bool step_slow(uint64_t& key, uint64_t& value) noexcept;
    bool advance() noexcept;
    bool advance_or_finish() noexcept;
    bool descend_leftmost(node::Edge edge, unsigned level, uint64_t prefix) noexcept;
    bool enter_leaf(const node::Edge& edge, unsigned level, uint64_t prefix) noexcept;
    bool next_child(CursorFrame& f, node::Edge& child, uint64_t& digit) const noexcept;
    CursorFrame& push_frame(uint8_t kind, const void* node, unsigned next, uint64_t prefix, unsigned t) noexcept;
    void push_linear_frame(const node::LinearBranch3* n, uint8_t tag, unsigned next, uint64_t prefix,
                           unsigned t) noexcept;
    bool seek(node::Edge edge, unsigned level, uint64_t prefix, uint64_t start) noexcept
        requires Map;
    // One step of the seek at a branch: on into the child that holds the
    // start key's digit (Deeper, with edge, level and prefix moved to it),
    // positioned at a later child's smallest key (Placed), or nothing at or
    // above the start key below this node (Past).
    enum class Seek : uint8_t { Deeper, Placed, Past };
    [[gnu::always_inline]] Seek enter_child(bool exact, const node::Edge& edge, unsigned level,
                                            uint64_t prefix) noexcept
        requires Map;
    [[gnu::always_inline]] Seek seek_linear(node::Edge& edge, unsigned& level, uint64_t& prefix, uint64_t start,
                                            uint8_t tag) noexcept
        requires Map;
    [[gnu::always_inline]] Seek seek_branch_b(node::Edge& edge, unsigned& level, uint64_t& prefix,
                                            uint64_t start) noexcept
        requires Map;
    [[gnu::always_inline]] Seek seek_branch_u(node::Edge& edge, unsigned& level, uint64_t& prefix,
                                            uint64_t start) noexcept
        requires Map;
    [[gnu::always_inline]] bool seek_leaf(const node::Edge& edge, unsigned level, uint64_t prefix,
                                          uint64_t start) noexcept
        requires Map;

    CursorFrame frames_[MAX_FRAMES];
    LeafPosition leaf_;
    uint64_t depth_;
};

// A map walk presented as single u64s: its keys, or its values in
// ascending key order (not sorted by value).
class Projection {
public:
    Projection(const RawIter<true>& it, ProjectForm form) noexcept : it_(it), form_(form) {}

    std::optional<uint64_t> next() noexcept {
        uint64_t key;
        uint64_t value;
        if (!it_.step(key, value)) return std::nullopt;
        return form_ == ProjectForm::Values ? value : key;
    }

    // The drain every snapshot uses: storage for 4 at the first element,
    // doubled whenever full; no storage for an empty walk.
    std::vector<uint64_t> drain() noexcept;

private:
    RawIter<true> it_;
    ProjectForm form_;
};

template <bool Map>
inline Projection RawIter<Map>::project(ProjectForm form) const noexcept
    requires Map
{
    return Projection(*this, form);
}

static_assert(std::is_trivially_copyable_v<RawIter<true>> && std::is_trivially_destructible_v<RawIter<true>> &&
                  std::is_trivially_copyable_v<RawIter<false>>,
              "an iterator is one fixed-size value: copied by value, dropped without any release");

extern template class RawIter<true>;
extern template class RawIter<false>;

}  // namespace halvern::iter

namespace halvern::map {
using MapIter = iter::RawIter<true>;
using Entry = iter::Entry;
}  // namespace halvern::map

namespace halvern::set {
using SetIter = iter::RawIter<false>;
}  // namespace halvern::set
