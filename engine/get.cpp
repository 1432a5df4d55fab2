#include "get.h"

#include <algorithm>
#include <type_traits>

#include "bits.h"
#include "codec.h"
#include "leaf.h"

namespace halvern::get {

namespace {

using node::BYTE_MASKS;
using node::Edge;
using node::load_relaxed;

// Rank of a bit within its 32-bit bitmap word: the set bits below it.
struct SwarCount {
    [[gnu::always_inline]] static unsigned below(std::uint32_t word, unsigned bit) noexcept {
        return mutate::rank_below(word, bit);
    }
};
// Expands to the POPCNT instruction once inlined into a build compiled
// for it.
struct HardwareCount {
    [[gnu::always_inline]] static unsigned below(std::uint32_t word, unsigned bit) noexcept {
        return static_cast<unsigned>(__builtin_popcount(word & ((1u << bit) - 1)));
    }
};

enum class Flavour { Set, Map };

// What a lookup answers: presence (set), the address of the value slot or
// null (map).
template <Flavour F>
using Answer = std::conditional_t<F == Flavour::Set, bool, std::uint64_t*>;

template <class T>
const T* block_of(std::uint64_t word0) noexcept {
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(word0));
}

// The key shares the skipped bytes of an edge at slot level `level` whose
// child level is `child` (child < level).
[[gnu::always_inline]] inline bool prefix_matches(std::uint64_t key, std::uint64_t word1, unsigned level,
                                                  unsigned child) noexcept {
    HALVERN_CHECK(level - child <= 7);
    return mutate::skipped_match(word1, key, level, child);
}

// A branch's form level lies in 1..level, so its digit shift is in range.
[[gnu::always_inline]] inline unsigned checked_form(unsigned form, unsigned level) noexcept {
    HALVERN_CHECK(form - 1u < level);
    return form;
}

[[gnu::always_inline]] inline std::uint8_t digit(std::uint64_t key, unsigned level) noexcept {
    return static_cast<std::uint8_t>(key >> (8 * (level - 1)));
}

// Tags 1..4: the edges a lookup steps through.
[[gnu::always_inline]] inline bool is_branch(std::uint8_t tag) noexcept {
    return static_cast<unsigned>(tag - node::TAG_LINEAR3) <= node::TAG_BRANCH_U - node::TAG_LINEAR3;
}

// Key i of a set immediate whose keys are packed from edge byte 0 over
// both words.
[[gnu::always_inline]] inline std::uint64_t immed_key(std::uint64_t word0, std::uint64_t word1, unsigned at) noexcept {
    if (at >= 8) return word1 >> (8 * (at - 8));
    return at == 0 ? word0 : (word0 >> (8 * at)) | (word1 << (64 - 8 * at));
}

// ---------------------------------------------------------------------------
// The per-node steps: every lookup, single or batched, is these two.
// ---------------------------------------------------------------------------

// Through a branch edge (tag 1..4, decode word `word1`, slot level `level`)
// to the child edge the key selects: edge and level move to the child, or
// false when the key is absent below. The child's count, form level,
// subarray and digit are checked before they index anything. One step per
// branch form; branch_step chooses by tag.

// A BranchU never skips and never misses a child edge.
[[gnu::always_inline]] inline void branch_u_step(const Edge*& edge, unsigned& level, std::uint64_t key) noexcept {
    HALVERN_CHECK(level - 1u < 8);
    const auto* u = block_of<node::BranchU>(edge->load0());
    edge = &u->edges[digit(key, level)];
    --level;
}

[[gnu::always_inline]] inline bool linear3_step(const Edge*& edge, unsigned& level, std::uint64_t word1,
                                                std::uint64_t key) noexcept {
    const auto* b = block_of<node::LinearBranch3>(edge->load0());
    const unsigned form = checked_form(load_relaxed(b->level), level);
    if (form < level && !prefix_matches(key, word1, level, form)) return false;
    const std::uint8_t d = digit(key, form);
    const unsigned count = std::min<unsigned>(load_relaxed(b->count), 3);
    unsigned slot = 0;
    while (slot < count && bits::load8(&b->digits[slot]) != d) ++slot;
    if (slot == count) return false;
    edge = &b->edges[slot];
    level = form - 1;
    return true;
}

[[gnu::always_inline]] inline bool linear7_step(const Edge*& edge, unsigned& level, std::uint64_t word1,
                                                std::uint64_t key) noexcept {
    const auto* b = block_of<node::LinearBranch7>(edge->load0());
    const unsigned form = checked_form(load_relaxed(b->level), level);
    if (form < level && !prefix_matches(key, word1, level, form)) return false;
    const std::uint8_t d = digit(key, form);
    if (((load_relaxed(b->filter) >> (d & 15)) & 1) == 0) return false;
    const auto slot = bits::find_byte_8(b->digits, std::min<unsigned>(load_relaxed(b->count), 7), d);
    if (!slot) return false;
    edge = &b->edges[*slot];
    level = form - 1;
    return true;
}

template <class Count>
[[gnu::always_inline]] inline bool branch_b_step(const Edge*& edge, unsigned& level, std::uint64_t word1,
                                                 std::uint64_t key) noexcept {
    const auto* b = block_of<node::BranchB>(edge->load0());
    const unsigned form = checked_form(load_relaxed(b->level), level);
    if (form < level && !prefix_matches(key, word1, level, form)) return false;
    const std::uint8_t d = digit(key, form);
    const std::uint32_t word = load_relaxed(b->bitmap[d >> 5]);
    if (((word >> (d & 31)) & 1) == 0) return false;
    const Edge* sub = load_relaxed(b->subarrays[d >> 5]);
    if (sub == nullptr) return false;
    edge = sub + Count::below(word, d & 31);
    level = form - 1;
    return true;
}

template <class Count>
[[gnu::always_inline]] inline bool branch_step(const Edge*& edge, unsigned& level, std::uint64_t word1,
                                               std::uint8_t tag, std::uint64_t key) noexcept {
    switch (tag) {
        case node::TAG_LINEAR3:
            return linear3_step(edge, level, word1, key);
        case node::TAG_LINEAR7:
            return linear7_step(edge, level, word1, key);
        case node::TAG_BRANCH_B:
            return branch_b_step<Count>(edge, level, word1, key);
        default:
            branch_u_step(edge, level, key);
            return true;
    }
}

// The answer at an edge that is no branch: a linear or bitmap leaf, an
// immediate, a full-range edge, or an empty or invalid edge (absent, never
// a stop). A map-flavour lookup that meets a full-range edge stops.
template <Flavour F, class Count>
[[gnu::always_inline]] inline Answer<F> terminal(const Edge& edge, unsigned level, std::uint64_t word1,
                                                 std::uint8_t tag, std::uint64_t key) noexcept {
    constexpr bool IS_MAP = F == Flavour::Map;
    const Answer<F> absent{};
    switch (tag) {
        case node::TAG_EMPTY:
            return absent;
        case node::TAG_LEAF_K1:
        case node::TAG_LEAF_K2:
        case node::TAG_LEAF_K3:
        case node::TAG_LEAF_K4:
        case node::TAG_LEAF_K5:
        case node::TAG_LEAF_K6:
        case node::TAG_LEAF_K7: {
            const unsigned k = node::leaf_key_size(tag);
            if (k < level && !prefix_matches(key, word1, level, k)) return absent;
            const auto n = static_cast<unsigned>((word1 & BYTE_MASKS[k]) + 1);
            const std::uint64_t block = edge.load0();
            if (block == 0) return absent;
            if constexpr (IS_MAP) {
                auto* values = reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(block));
                const leaf::Position at = leaf::search(leaf::map_key_area(values, n), n, k, key);
                return at.found ? values + at.index : nullptr;
            } else {
                return leaf::search(block_of<unsigned char>(block), n, k, key).found;
            }
        }
        case node::TAG_LEAF_BITMAP: {
            if (level > 1 && !prefix_matches(key, word1, level, 1)) return absent;
            const auto b = static_cast<std::uint8_t>(key);
            if constexpr (IS_MAP) {
                const auto* leaf = block_of<node::LeafBitmapL>(edge.load0());
                const std::uint32_t word = load_relaxed(leaf->bitmap[b >> 5]);
                if (((word >> (b & 31)) & 1) == 0) return absent;
                std::uint64_t* values = load_relaxed(leaf->values[b >> 5]);
                if (values == nullptr) return absent;
                return values + Count::below(word, b & 31);
            } else {
                const auto* leaf = block_of<node::LeafBitmap1>(edge.load0());
                return ((load_relaxed(leaf->bits[b >> 6]) >> (b & 63)) & 1) != 0;
            }
        }
        case node::TAG_FULL:
            if constexpr (IS_MAP) {
                fatal("internal error: entered unreachable code: full-halvern edges are set-flavor only");
            } else {
                return true;
            }
        default:
            break;
    }
    const node::DecodedTag decoded = Edge::tag(tag);
    if (!decoded.is_immediate()) return absent;  // empty or invalid tags: absent, never a stop
    const unsigned k = decoded.key_size;
    const unsigned n = decoded.count;
    const std::uint64_t mask = BYTE_MASKS[k];
    if constexpr (IS_MAP) {
        // Map immediates keep their keys in edge bytes 8..14.
        if (k * n > node::IMMED_BYTES_MAP) return absent;
        auto* slot = const_cast<std::uint64_t*>(&edge.word0);
        if (n == 1) return ((key ^ word1) & mask) == 0 ? slot : nullptr;
        for (unsigned i = 0; i < n; ++i) {
            if (((key ^ (word1 >> (8 * i * k))) & mask) == 0) {
                auto* values = reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(edge.load0()));
                return values == nullptr ? nullptr : values + i;
            }
        }
        return nullptr;
    } else {
        const std::uint64_t word0 = edge.load0();
        if (n == 1) return ((key ^ word0) & mask) == 0;
        for (unsigned i = 0; i < n; ++i) {
            if (((key ^ immed_key(word0, word1, i * k)) & mask) == 0) return true;
        }
        return false;
    }
}

// ---------------------------------------------------------------------------
// The single lookup
// ---------------------------------------------------------------------------

// A chain of BranchU nodes (the top levels of a large trie) is walked
// without returning to the tag dispatch.
template <Flavour F, class Count>
[[gnu::always_inline]] inline Answer<F> walk(const Edge* edge, std::uint64_t key, unsigned level) noexcept {
    for (;;) {
        std::uint64_t word1 = edge->load1();
        auto tag = static_cast<std::uint8_t>(word1 >> 56);
        while (tag == node::TAG_BRANCH_U) {
            branch_u_step(edge, level, key);
            word1 = edge->load1();
            tag = static_cast<std::uint8_t>(word1 >> 56);
        }
        if (!is_branch(tag)) return terminal<F, Count>(*edge, level, word1, tag, key);
        if (!branch_step<Count>(edge, level, word1, tag, key)) return Answer<F>{};
    }
}

template <class Count>
[[gnu::always_inline]] inline std::optional<std::uint64_t> value_at(const Edge& edge, std::uint64_t key,
                                                                    unsigned level) noexcept {
    const std::uint64_t* slot = walk<Flavour::Map, Count>(&edge, key, level);
    if (slot == nullptr) return std::nullopt;
    return load_relaxed(*slot);
}

// ---------------------------------------------------------------------------
// The interleaved batch lookup
// ---------------------------------------------------------------------------

inline constexpr std::size_t LANES = 8;

struct Lane {
    const Edge* edge;
    std::uint64_t key;
    std::size_t index;
    unsigned level;
};

// Issues a prefetch, into all cache levels, of the block a child edge at
// slot level `level` refers to: the line the next step reads first. A
// BranchU is read at the one edge the key selects; a 7-slot linear branch
// spans two lines; a map linear leaf is searched in its key area behind
// the values.
template <Flavour F>
[[gnu::always_inline]] inline void prefetch_child(const Edge& child, std::uint64_t key, unsigned level) noexcept {
    const std::uint64_t word1 = child.load1();
    const auto tag = static_cast<std::uint8_t>(word1 >> 56);
    if (tag < node::TAG_LINEAR3 || tag > node::TAG_LEAF_BITMAP) return;
    const auto* block = block_of<unsigned char>(child.load0());
    if (tag == node::TAG_BRANCH_U) {
        if (level - 1u < 8) __builtin_prefetch(&block_of<node::BranchU>(child.load0())->edges[digit(key, level)], 0, 3);
        return;
    }
    __builtin_prefetch(block, 0, 3);
    if (tag == node::TAG_LINEAR7) {
        __builtin_prefetch(block + 64, 0, 3);
    } else if (F == Flavour::Map && tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
        const unsigned k = node::leaf_key_size(tag);
        __builtin_prefetch(block + 8 * node::cap((word1 & BYTE_MASKS[k]) + 1), 0, 3);
    }
}

// The lane schedule. Every active lane moves one step per sweep, in slot
// order: branch_step to the child (prefetched), or, on an edge that is no
// branch, terminal and record(index, answer). A lane whose lookup ended
// takes the next key of the batch (its first step comes in the next
// sweep); once the batch is used up the last active lane moves into the
// freed slot and is stepped in the same sweep, so that the lanes stay
// packed at the front. When the lane that ended is itself the last active
// one, nothing moves and the sweep ends.
template <Flavour F, class Count, class Record>
[[gnu::always_inline]] inline void sweep(const Edge& root, unsigned root_level, const std::uint64_t* keys,
                                         std::size_t n, Record&& record) noexcept {
    Lane lanes[LANES];
    std::size_t active = std::min(n, LANES);
    std::size_t next = active;
    for (std::size_t i = 0; i < active; ++i) lanes[i] = Lane{&root, keys[i], i, root_level};
    while (active > 0) {
        std::size_t s = 0;
        while (s < active) {
            Lane& lane = lanes[s];
            const std::uint64_t word1 = lane.edge->load1();
            const auto tag = static_cast<std::uint8_t>(word1 >> 56);
            if (!is_branch(tag)) {
                record(lane.index, terminal<F, Count>(*lane.edge, lane.level, word1, tag, lane.key));
            } else if (branch_step<Count>(lane.edge, lane.level, word1, tag, lane.key)) {
                prefetch_child<F>(*lane.edge, lane.key, lane.level);
                ++s;
                continue;
            }
            if (next < n) {
                lane = Lane{&root, keys[next], next, root_level};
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

template <class Count>
[[gnu::always_inline]] inline void set_batch(const Edge& root, unsigned level, const std::uint64_t* keys,
                                             std::size_t n, std::uint8_t* found) noexcept {
    sweep<Flavour::Set, Count>(root, level, keys, n, [found](std::size_t i, bool present) {
        if (present) found[i] = 1;
    });
}

template <class Count>
[[gnu::always_inline]] inline void map_batch(const Edge& root, unsigned level, const std::uint64_t* keys,
                                             std::size_t n, std::uint64_t* values, std::uint8_t* found) noexcept {
    sweep<Flavour::Map, Count>(root, level, keys, n, [values, found](std::size_t i, const std::uint64_t* slot) {
        if (slot == nullptr) return;
        values[i] = load_relaxed(*slot);
        found[i] = 1;
    });
}

__attribute__((target("popcnt"))) void set_batch_popcnt(const Edge& root, unsigned level, const std::uint64_t* keys,
                                                        std::size_t n, std::uint8_t* found) noexcept {
    set_batch<HardwareCount>(root, level, keys, n, found);
}

__attribute__((target("popcnt"))) void map_batch_popcnt(const Edge& root, unsigned level, const std::uint64_t* keys,
                                                        std::size_t n, std::uint64_t* values,
                                                        std::uint8_t* found) noexcept {
    map_batch<HardwareCount>(root, level, keys, n, values, found);
}

}  // namespace

bool test_set_swar(const Edge& edge, std::uint64_t key, unsigned level) noexcept {
    return walk<Flavour::Set, SwarCount>(&edge, key, level);
}

__attribute__((target("popcnt"))) bool test_set_popcnt(const Edge& edge, std::uint64_t key, unsigned level) noexcept {
    return walk<Flavour::Set, HardwareCount>(&edge, key, level);
}

std::optional<std::uint64_t> get_map_swar(const Edge& edge, std::uint64_t key, unsigned level) noexcept {
    return value_at<SwarCount>(edge, key, level);
}

__attribute__((target("popcnt"))) std::optional<std::uint64_t> get_map_popcnt(const Edge& edge, std::uint64_t key,
                                                                               unsigned level) noexcept {
    return value_at<HardwareCount>(edge, key, level);
}

std::uint64_t* locate_slot_swar(Edge& edge, std::uint64_t key, unsigned level) noexcept {
    return walk<Flavour::Map, SwarCount>(&edge, key, level);
}

__attribute__((target("popcnt"))) std::uint64_t* locate_slot_popcnt(Edge& edge, std::uint64_t key,
                                                                     unsigned level) noexcept {
    return walk<Flavour::Map, HardwareCount>(&edge, key, level);
}

std::uint64_t* locate_slot(Edge& edge, std::uint64_t key, unsigned level) noexcept {
    return bits::popcnt_rt::enabled() ? locate_slot_popcnt(edge, key, level) : locate_slot_swar(edge, key, level);
}

void test_set_batch(const Edge& root, const std::uint64_t* keys, std::size_t n, std::uint8_t* found,
                    unsigned level) noexcept {
    if (bits::popcnt_rt::enabled()) {
        set_batch_popcnt(root, level, keys, n, found);
    } else {
        set_batch<SwarCount>(root, level, keys, n, found);
    }
}

void get_map_batch(const Edge& root, const std::uint64_t* keys, std::size_t n, std::uint64_t* values,
                   std::uint8_t* found, unsigned level) noexcept {
    if (bits::popcnt_rt::enabled()) {
        map_batch_popcnt(root, level, keys, n, values, found);
    } else {
        map_batch<SwarCount>(root, level, keys, n, values, found);
    }
}

}  // namespace halvern::get
