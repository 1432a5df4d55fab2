/*
 * Walker<IsMap> checks one trie recursively, holding only a reference to the caller's TreeStats.
 * edge() checks depth and level, decodes the tag from the top byte of word 1 and hands off to one
 * checker per form. Each checker returns found(population) or fail(text), and every caller passes
 * a failure up unchanged, so the walk stops at the first one. The branch checkers call edge()
 * again for each child, sum what comes back, and branch() then compares that sum with the pop0
 * held in the edge's own decode word.
 */
#include "validate.h"

#include <bit>
#include <cstddef>
#include <cstdio>

#include "codec.h"

namespace halvern::validate {

namespace {

using mutate::load_le;
using node::BYTE_MASKS;
using node::Edge;
using std::uint64_t;

// The four form limits, in the order they are kept.
constexpr uint64_t UNCOMPRESSED = node::FORM_LIMITS[0];
// These act as bounds: a BranchB needs more than DEMOTE_B children and at most UNCOMPRESSED, a
// BranchU more than DEMOTE_U occupied edges, and a bitmap leaf at least BITMAP_FLOOR keys.
constexpr uint64_t DEMOTE_B = node::FORM_LIMITS[1];
constexpr uint64_t DEMOTE_U = node::FORM_LIMITS[2];
constexpr uint64_t BITMAP_FLOOR = node::FORM_LIMITS[3];

// ok() looks only at whether error is set, so found(0) from an empty edge is a success while
// fail() carries population 0 together with its text.
Result fail(std::string text) { return Result{0, std::move(text)}; }
Result found(uint64_t population) { return Result{population, std::nullopt}; }

std::string num(uint64_t v) { return std::to_string(v); }

// 24 bytes hold "0x", up to 16 hex digits and the terminator; %llx writes lower-case digits.
std::string ptr(const void* p) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}

// align must be a power of two. For align 64 the low 6 bits are tested: 0x1040 passes, but 0x1050
// fails because 0x50 & 0x3f = 0x10.
bool misaligned(const void* p, std::uintptr_t align) { return (reinterpret_cast<std::uintptr_t>(p) & (align - 1)) != 0; }

// The form level byte of a branch node, read before its alignment has
// been checked (so not through the node's type).
unsigned level_byte(const void* block, std::size_t offset) {
    return static_cast<const unsigned char*>(block)[offset];
}

// Rounds up to a multiple of 16: 20 becomes 35 & ~15 = 32, and 32 stays 32.
uint64_t round16(uint64_t bytes) { return (bytes + 15) & ~uint64_t{15}; }

template <bool IsMap>
class Walker {
public:
    explicit Walker(TreeStats& stats) : stats_(stats) {}

    Result edge(const Edge& e, unsigned level, uint64_t depth) {
        // Every child call adds 1 to depth while the level falls by at least one, so the walk
        // stops even if a block links back to an ancestor.
        if (depth > 8) return fail("depth limit exceeded (possible cycle)");
        if (level < 1 || level > 8) return fail("level " + num(level) + " out of range");
        const uint64_t word1 = e.load1();
        // The tag is bits 56..63 of word 1. Branches and leaves read their pop0 from the low bytes
        // of the same word.
        const node::DecodedTag t = Edge::tag(static_cast<std::uint8_t>(word1 >> 56));
        if (t.is_invalid()) return fail("invalid edge tag byte");
        // Every decodable edge is counted by level here, including empty and full ones, and before
        // its own checks pass.
        ++stats_.edges_by_level[level];
        // An immediate's tag carries its key size and count, so it is handled before the switch on
        // single tag values.
        if (t.is_immediate()) return immediate(e, t, level);

        switch (t.tag) {
            case node::TAG_EMPTY:
                ++stats_.edges_by_kind[KIND_EMPTY];
                return found(0);
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7:
            case node::TAG_BRANCH_B:
            case node::TAG_BRANCH_U:
                return branch(e, t.tag, level, depth);
            case node::TAG_LEAF_BITMAP:
                return bitmap_leaf(e, level);
            case node::TAG_FULL:
                ++stats_.edges_by_kind[KIND_FULL];
                if constexpr (IsMap) {
                    return fail("full-halvern edges are set-flavor only");
                } else {
                    if (level == 8) return fail("level-8 slots cannot skip");
                    // A full edge stands for every key of `level` bytes: at level 3 that is 1 <<
                    // 24 = 16777216 keys.
                    return found(uint64_t{1} << (8 * level));
                }
            default:
                // Any tag left over is a linear leaf, and its key width comes from the tag.
                return linear_leaf(e, node::leaf_key_size(t.tag), level);
        }
    }

private:
    // A leaf or immediate found sound: by population, and leaf edges by level.
    void count_leaf(bool is_leaf_edge, unsigned level, uint64_t population) {
        if (is_leaf_edge) ++stats_.leaf_edges_by_level[level];
        // Populations of 256 or more share the last bucket, so a leaf of 300 keys adds to index
        // 256.
        ++stats_.leaves_by_population[population < 256 ? population : 256];
    }

    Result immediate(const Edge& e, const node::DecodedTag& t, unsigned level) {
        const unsigned k = t.key_size;
        const unsigned n = t.count;
        ++stats_.edges_by_kind[KIND_IMMEDIATE];
        // An immediate stores keys exactly as wide as its slot level, with no skipped bytes.
        if (k != level) return fail("immediate key size " + num(k) + " must equal level " + num(level));
        node::ImmedKeys keys;
        if constexpr (IsMap) {
            if (n > node::IMMED_BYTES_MAP / level) return fail("map immediate above aux capacity");
            keys = mutate::immed_map_keys(e, k, n);
            // Only a map immediate with two or more keys is charged value-array bytes.
            if (n >= 2) stats_.value_array_bytes += node::cap(n) * 8;
        } else {
            keys = mutate::immed_keys(e, k, n);
        }
        // The test is strict, so two equal adjacent keys fail just as descending ones do.
        for (unsigned i = 1; i < n; ++i) {
            if (keys.keys[i - 1] >= keys.keys[i]) return fail("immediate keys unsorted");
        }
        count_leaf(false, level, n);
        return found(n);
    }

    Result branch(const Edge& e, std::uint8_t tag, unsigned level, uint64_t depth) {
        const void* block = e.block<const void>();
        // Only linear branches and BranchB store a form level. A BranchU keeps form equal to its
        // slot level, which is why branch_u gets `level`.
        unsigned form = level;
        switch (tag) {
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7:
                // Null is checked before the level byte is read. BranchU does its own null check
                // in branch_u.
                if (block == nullptr) return fail("branch edge has null node pointer");
                form = level_byte(block, offsetof(node::LinearBranch3, level));
                break;
            case node::TAG_BRANCH_B:
                if (block == nullptr) return fail("BranchB edge has null node pointer");
                form = level_byte(block, offsetof(node::BranchB, level));
                break;
            default:
                break;
        }
        if (form < 2) return fail("branch below level 2");
        // A form below the slot level means the node skips key bytes between its slot and itself.
        if (form > level) return fail("branch form level above its slot level");
        if (level == 8 && form != 8) return fail("level-8 slots cannot skip");
        ++stats_.branch_edges_by_level[level];

        Result below;
        switch (tag) {
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: below = linear_branch(block, tag, form, depth); break;
            case node::TAG_BRANCH_B: below = branch_b(static_cast<const node::BranchB*>(block), form, depth); break;
            default: below = branch_u(static_cast<const node::BranchU*>(block), level, depth); break;
        }
        if (!below.ok()) return below;
        if (form < 8) {
            // The bits BYTE_MASKS[form] selects hold the population minus one, so a stored 0 means
            // one key. At form 8 no count is compared.
            const uint64_t stored = (e.load1() & BYTE_MASKS[form]) + 1;
            if (stored != below.population) {
                return fail("branch pop0 disagrees with subtree: " + num(stored) + " != " + num(below.population));
            }
        }
        return below;
    }

    Result linear_branch(const void* block, std::uint8_t tag, unsigned form, uint64_t depth) {
        const bool small = tag == node::TAG_LINEAR3;
        const unsigned capacity = small ? 3 : 7;
        ++stats_.edges_by_kind[small ? KIND_LINEAR3 : KIND_LINEAR7];
        // Alignment is checked before any field of the block is read.
        if (misaligned(block, 64)) return fail("linear branch pointer " + ptr(block) + " not 64-byte aligned");
        (small ? stats_.linear3_bytes : stats_.linear7_bytes) += small ? 64 : 128;
        const auto* node3 = static_cast<const node::LinearBranch3*>(block);
        // Count and digits are read through LinearBranch3's layout for both linear forms.
        const unsigned count = node3->count;
        if (count < 1 || count > capacity) {
            return fail("linear branch count " + num(count) + " out of range (1..=" + num(capacity) + ")");
        }
        for (unsigned i = 1; i < count; ++i) {
            if (node3->digits[i - 1] >= node3->digits[i]) return fail("linear branch digits unsorted");
        }
        // The child edges begin 16 bytes into the block, one per counted digit.
        const auto* edges = reinterpret_cast<const Edge*>(static_cast<const unsigned char*>(block) + 16);
        uint64_t sum = 0;
        for (unsigned i = 0; i < count; ++i) {
            // Inside the count no child may be empty. BranchU, by contrast, skips its empty slots.
            if (edges[i].tag_byte() == node::TAG_EMPTY) return fail("linear branch holds a null child");
            // Children sit at form - 1, not level - 1, because the skipped bytes are already used
            // up.
            Result r = edge(edges[i], form - 1, depth + 1);
            if (!r.ok()) return r;
            sum += r.population;
        }
        return found(sum);
    }

    Result branch_b(const node::BranchB* b, unsigned form, uint64_t depth) {
        ++stats_.edges_by_kind[KIND_BRANCH_B];
        if (misaligned(b, 64)) return fail("BranchB pointer " + ptr(b) + " not 64-byte aligned");
        stats_.branch_b_bytes += 128;
        uint64_t children = 0;
        // The eight 32-bit bitmap words give up to 256 digits, and their total popcount is the
        // child count.
        for (uint32_t w : b->bitmap) children += static_cast<unsigned>(std::popcount(w));
        if (children <= DEMOTE_B) {
            return fail("bitmap branch population " + num(children) + " at or below demotion threshold " +
                        num(DEMOTE_B));
        }
        if (children > UNCOMPRESSED) {
            return fail("bitmap branch population " + num(children) + " above uncompressed threshold " +
                        num(UNCOMPRESSED));
        }
        uint64_t sum = 0;
        for (unsigned g = 0; g < 8; ++g) {
            const unsigned m = static_cast<unsigned>(std::popcount(b->bitmap[g]));
            const Edge* sub = b->subarrays[g];
            // rank[g] must equal the popcount of its own group: it is a per-group count, not a
            // running total.
            if (b->rank[g] != m) {
                return fail("bitmap-branch rank cache " + num(b->rank[g]) + " disagrees with bitmap " + num(m));
            }
            if (m == 0) {
                if (sub != nullptr) return fail("empty subhalvern " + num(g) + " with non-null subarray");
                continue;
            }
            if (sub == nullptr) return fail("non-empty subhalvern " + num(g) + " with null subarray");
            if (misaligned(sub, 16)) return fail("BranchB subarray " + num(g) + " pointer not 16-byte aligned");
            // Each non-empty group adds a subarray of cap(m) 16-byte edges on top of the 128-byte
            // node.
            stats_.branch_b_bytes += node::cap(m) * 16;
            for (unsigned i = 0; i < m; ++i) {
                if (sub[i].tag_byte() == node::TAG_EMPTY) {
                    return fail("bitmap branch subarray " + num(g) + " index " + num(i) + " holds a null child");
                }
                Result r = edge(sub[i], form - 1, depth + 1);
                if (!r.ok()) return r;
                sum += r.population;
            }
        }
        return found(sum);
    }

    // Receives the slot level, since a BranchU never skips bytes.
    Result branch_u(const node::BranchU* u, unsigned level, uint64_t depth) {
        ++stats_.edges_by_kind[KIND_BRANCH_U];
        if (u == nullptr) return fail("BranchU edge has null node pointer");
        if (misaligned(u, 64)) return fail("BranchU pointer " + ptr(u) + " not 64-byte aligned");
        stats_.branch_u_bytes += sizeof(node::BranchU);
        uint64_t children = 0;
        // A slot counts as occupied whenever its tag is not empty.
        for (const Edge& child : u->edges) children += child.tag_byte() != node::TAG_EMPTY;
        if (children <= DEMOTE_U) {
            return fail("uncompressed branch population " + num(children) + " at or below demotion threshold " +
                        num(DEMOTE_U));
        }
        uint64_t sum = 0;
        for (const Edge& child : u->edges) {
            if (child.tag_byte() == node::TAG_EMPTY) continue;
            Result r = edge(child, level - 1, depth + 1);
            if (!r.ok()) return r;
            sum += r.population;
        }
        return found(sum);
    }

    Result linear_leaf(const Edge& e, unsigned k, unsigned level) {
        ++stats_.edges_by_kind[KIND_LINEAR_LEAF];
        if (k > level) return fail("leaf key size above its slot level");
        // A leaf always skips at least the byte of its slot level, and a
        // level-8 slot has no decode-word position for it.
        if (level == 8) return fail("level-8 slots cannot skip");
        // The population is pop0 + 1, taken from the bits BYTE_MASKS[k] selects. A stored 0 means
        // one key.
        const uint64_t n = (e.load1() & BYTE_MASKS[k]) + 1;
        const uint64_t capacity = node::linear_leaf_max(k);
        if (n > capacity) return fail("linear leaf population " + num(n) + " above capacity " + num(capacity));
        // Integer division. A linear leaf with fewer keys than this should be an immediate, so it
        // is rejected.
        const uint64_t floor = (IsMap ? node::IMMED_BYTES_MAP : node::IMMED_BYTES_SET) / level;
        if (n < floor) {
            return fail("leaf population " + num(n) + " below immediate hysteresis floor " + num(floor));
        }
        const auto* block = e.block<const unsigned char>();
        if (block == nullptr) return fail("leaf edge has null node pointer");
        if (misaligned(block, 16)) return fail("linear leaf pointer " + ptr(block) + " not 16-byte aligned");
        const uint64_t capn = node::cap(n);
        // A map leaf keeps cap(n) 8-byte values first and its keys after them. Each key is k
        // bytes, read with load_le.
        const unsigned char* keys = block + (IsMap ? 8 * capn : 0);
        stats_.linear_leaf_bytes += round16(capn * (IsMap ? k + 8 : k));
        uint64_t prev = load_le(keys, k);
        for (uint64_t i = 1; i < n; ++i) {
            const uint64_t key = load_le(keys + i * k, k);
            if (prev >= key) return fail("leaf keys unsorted");
            prev = key;
        }
        count_leaf(true, level, n);
        return found(n);
    }

    Result bitmap_leaf(const Edge& e, unsigned level) {
        ++stats_.edges_by_kind[KIND_BITMAP_LEAF];
        if (level == 8) return fail("level-8 slots cannot skip");
        const void* block = e.block<const void>();
        if (block == nullptr) return fail("LeafB1 has null node pointer");
        if (misaligned(block, 64)) {
            return fail(std::string(IsMap ? "LeafBitmapL" : "LeafBitmap1") + " pointer " + ptr(block) +
                        " not 64-byte aligned");
        }
        // In the map flavour, each group's value pointer must be null exactly when its bitmap word
        // is zero.
        uint64_t c = 0;
        if constexpr (IsMap) {
            const auto* leaf = static_cast<const node::LeafBitmapL*>(block);
            stats_.bitmap_leaf_bytes += 128;
            for (unsigned g = 0; g < 8; ++g) {
                const uint32_t word = leaf->bitmap[g];
                const uint64_t* values = leaf->values[g];
                if ((word == 0) != (values == nullptr)) return fail("value subarray/bitmap disagreement in LeafBitmapL");
                if (word != 0 && misaligned(values, 16)) {
                    return fail("LeafBitmapL value subarray " + num(g) + " pointer not 16-byte aligned");
                }
                const unsigned m = static_cast<unsigned>(std::popcount(word));
                c += m;
                if (m != 0) stats_.bitmap_leaf_bytes += round16(node::cap(m) * 8);
            }
        } else {
            const auto* leaf = static_cast<const node::LeafBitmap1*>(block);
            stats_.bitmap_leaf_bytes += 64;
            for (uint64_t word : leaf->bits) c += static_cast<unsigned>(std::popcount(word));
        }
        // The low byte holds pop0, so this leaf records 1 to 256 keys: a stored 0xff means 256.
        const uint64_t recorded = (e.load1() & 0xff) + 1;
        if (recorded != c) {
            return fail("bitmap-leaf pop0 " + num(recorded) + " disagrees with bitmap count " + num(c));
        }
        // The floor is checked only after pop0 agrees with the bitmap.
        if (c < BITMAP_FLOOR) {
            return fail("bitmap leaf population " + num(c) + " below hysteresis floor " + num(BITMAP_FLOOR));
        }
        count_leaf(true, level, c);
        return found(c);
    }

    TreeStats& stats_;
};

}  // namespace

template <bool IsMap>
Result halvern_validate_and_stats(const node::Edge& edge, std::uint8_t level, TreeStats& stats, std::uint64_t depth) {
    // A new Walker is built per call, so the only state it carries is the stats reference.
    return Walker<IsMap>(stats).edge(edge, level, depth);
}

// Explicit instantiations of both flavours, so the template definitions can stay in this file.
template Result halvern_validate_and_stats<false>(const node::Edge&, std::uint8_t, TreeStats&, std::uint64_t);
template Result halvern_validate_and_stats<true>(const node::Edge&, std::uint8_t, TreeStats&, std::uint64_t);

}  // namespace halvern::validate
