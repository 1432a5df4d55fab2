#include "get.h"

#include <algorithm>
#include <type_traits>

#include "bits.h"
#include "leaf.h"

namespace halvern::get {

namespace {

using node::BYTE_MASKS;
using node::Edge;
using node::load_relaxed;

// Rank of a bit within its 32-bit bitmap word: the set bits below it.
struct SwarCount {
    [[gnu::always_inline]] static unsigned below(std::uint32_t word, unsigned bit) noexcept {
        return bits::popcount32_swar(word & ((1u << bit) - 1));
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

template <class T>
const T* block_of(std::uint64_t word0) noexcept {
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(word0));
}

// The key shares the skipped bytes of an edge at slot level `level` whose
// child level is `child` (child < level).
[[gnu::always_inline]] inline bool prefix_matches(std::uint64_t key, std::uint64_t word1, unsigned level,
                                                  unsigned child) noexcept {
    HALVERN_CHECK(level - child <= 7);
    return ((key ^ word1) & (BYTE_MASKS[level - child] << (8 * child))) == 0;
}

// A branch's form level lies in 1..level, so its digit shift is in range.
[[gnu::always_inline]] inline unsigned checked_form(unsigned form, unsigned level) noexcept {
    HALVERN_CHECK(form - 1u < level);
    return form;
}

[[gnu::always_inline]] inline std::uint8_t digit(std::uint64_t key, unsigned level) noexcept {
    return static_cast<std::uint8_t>(key >> (8 * (level - 1)));
}

// Key i of a set immediate whose keys are packed from edge byte 0 over
// both words.
[[gnu::always_inline]] inline std::uint64_t immed_key(std::uint64_t word0, std::uint64_t word1, unsigned at) noexcept {
    if (at >= 8) return word1 >> (8 * (at - 8));
    return at == 0 ? word0 : (word0 >> (8 * at)) | (word1 << (64 - 8 * at));
}

// The descent. Set flavour: whether the key is present. Map flavour: the
// address of its value slot, or null.
template <Flavour F, class Count>
[[gnu::always_inline]] inline std::conditional_t<F == Flavour::Set, bool, std::uint64_t*> walk(
    const Edge* edge, std::uint64_t key, unsigned level) noexcept {
    constexpr bool IS_MAP = F == Flavour::Map;
    using Result = std::conditional_t<IS_MAP, std::uint64_t*, bool>;
    const Result absent{};
    for (;;) {
        std::uint64_t word1 = edge->load1();
        auto tag = static_cast<std::uint8_t>(word1 >> 56);
        while (tag == node::TAG_BRANCH_U) {
            HALVERN_CHECK(level - 1u < 8);
            const auto* u = block_of<node::BranchU>(edge->load0());
            edge = &u->edges[digit(key, level)];
            --level;
            word1 = edge->load1();
            tag = static_cast<std::uint8_t>(word1 >> 56);
        }
        switch (tag) {
            case node::TAG_EMPTY:
                return absent;
            case node::TAG_LINEAR3: {
                const auto* b = block_of<node::LinearBranch3>(edge->load0());
                const unsigned form = checked_form(load_relaxed(b->level), level);
                if (form < level && !prefix_matches(key, word1, level, form)) return absent;
                const std::uint8_t d = digit(key, form);
                const unsigned count = std::min<unsigned>(load_relaxed(b->count), 3);
                unsigned slot = 0;
                while (slot < count && bits::load8(&b->digits[slot]) != d) ++slot;
                if (slot == count) return absent;
                edge = &b->edges[slot];
                level = form - 1;
                continue;
            }
            case node::TAG_LINEAR7: {
                const auto* b = block_of<node::LinearBranch7>(edge->load0());
                const unsigned form = checked_form(load_relaxed(b->level), level);
                if (form < level && !prefix_matches(key, word1, level, form)) return absent;
                const std::uint8_t d = digit(key, form);
                if (((load_relaxed(b->filter) >> (d & 15)) & 1) == 0) return absent;
                const auto slot = bits::find_byte_8(b->digits, std::min<unsigned>(load_relaxed(b->count), 7), d);
                if (!slot) return absent;
                edge = &b->edges[*slot];
                level = form - 1;
                continue;
            }
            case node::TAG_BRANCH_B: {
                const auto* b = block_of<node::BranchB>(edge->load0());
                const unsigned form = checked_form(load_relaxed(b->level), level);
                if (form < level && !prefix_matches(key, word1, level, form)) return absent;
                const std::uint8_t d = digit(key, form);
                const std::uint32_t word = load_relaxed(b->bitmap[d >> 5]);
                if (((word >> (d & 31)) & 1) == 0) return absent;
                const Edge* sub = load_relaxed(b->subarrays[d >> 5]);
                if (sub == nullptr) return absent;
                edge = sub + Count::below(word, d & 31);
                level = form - 1;
                continue;
            }
            case node::TAG_LEAF_BITMAP: {
                if (level > 1 && !prefix_matches(key, word1, level, 1)) return absent;
                const auto b = static_cast<std::uint8_t>(key);
                if constexpr (IS_MAP) {
                    const auto* leaf = block_of<node::LeafBitmapL>(edge->load0());
                    const std::uint32_t word = load_relaxed(leaf->bitmap[b >> 5]);
                    if (((word >> (b & 31)) & 1) == 0) return absent;
                    std::uint64_t* values = load_relaxed(leaf->values[b >> 5]);
                    if (values == nullptr) return absent;
                    return values + Count::below(word, b & 31);
                } else {
                    const auto* leaf = block_of<node::LeafBitmap1>(edge->load0());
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
        if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
            const unsigned k = tag - 4u;
            if (k < level && !prefix_matches(key, word1, level, k)) return absent;
            const auto n = static_cast<unsigned>((word1 & BYTE_MASKS[k]) + 1);
            const std::uint64_t block = edge->load0();
            if (block == 0) return absent;
            if constexpr (IS_MAP) {
                auto* values = reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(block));
                const leaf::Position at = leaf::search(leaf::map_key_area(values, n), n, k, key);
                return at.found ? values + at.index : nullptr;
            } else {
                return leaf::search(block_of<unsigned char>(block), n, k, key).found;
            }
        }
        const node::DecodedTag decoded = Edge::tag(tag);
        if (!decoded.is_immediate()) return absent;  // invalid tags: absent, never a stop
        const unsigned k = decoded.key_size;
        const unsigned n = decoded.count;
        const std::uint64_t mask = BYTE_MASKS[k];
        if constexpr (IS_MAP) {
            // Map immediates keep their keys in edge bytes 8..14.
            if (k * n > node::IMMED_BYTES_MAP) return absent;
            auto* slot = const_cast<std::uint64_t*>(&edge->word0);
            if (n == 1) return ((key ^ word1) & mask) == 0 ? slot : nullptr;
            for (unsigned i = 0; i < n; ++i) {
                if (((key ^ (word1 >> (8 * i * k))) & mask) == 0) {
                    auto* values = reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(edge->load0()));
                    return values == nullptr ? nullptr : values + i;
                }
            }
            return nullptr;
        } else {
            const std::uint64_t word0 = edge->load0();
            if (n == 1) return ((key ^ word0) & mask) == 0;
            for (unsigned i = 0; i < n; ++i) {
                if (((key ^ immed_key(word0, word1, i * k)) & mask) == 0) return true;
            }
            return false;
        }
    }
}

template <class Count>
[[gnu::always_inline]] inline std::optional<std::uint64_t> value_at(const Edge& edge, std::uint64_t key,
                                                                    unsigned level) noexcept {
    const std::uint64_t* slot = walk<Flavour::Map, Count>(&edge, key, level);
    if (slot == nullptr) return std::nullopt;
    return load_relaxed(*slot);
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

}  // namespace halvern::get
