// Branch conversions and the edits of a BranchB's children in place.
#include "mutate_convert.h"

#include <cstring>

namespace halvern::mutate {

using node::BranchB;
using node::BranchU;
using node::cap;
using node::LinearBranch;
using node::LinearBranch3;
using node::LinearBranch7;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

namespace {

// The tag sits in the top byte of word1; the low 56 bits are the decode word, which retag keeps as
// they are.
constexpr uint64_t TAG_MASK = uint64_t{0xff} << 56;

inline uint64_t retag(uint64_t word1, uint8_t tag) noexcept {
    return (word1 & ~TAG_MASK) | (static_cast<uint64_t>(tag) << 56);
}

// An old block after the new one is stored: given back now, or queued for
// the caller's publishing store.
template <bool Deferred>
inline void give_old(alloc::NodeAlloc& alloc, RetireList* later, void* block, uint64_t size,
                     uint64_t align) noexcept {
    // Only a deferred call with a list queues the block; a deferred call without one, and every
    // single-writer call, hands it straight back to the allocator.
    if (Deferred && later != nullptr) {
        later->add(block, size, align);
    } else {
        alloc.free_block(block, size, align);
    }
}

}  // namespace

// ===========================================================================
// Branch growth and shrinking
// ===========================================================================

template <bool Deferred>
void wrap_skip_level(alloc::NodeAlloc& alloc, Edge& edge, unsigned a, unsigned b, uint64_t p) noexcept {
    // b may equal a, in which case the new node skips no bytes above its own level.
    HALVERN_CHECK(a >= 1 && a <= 7 && a <= b && b <= 7);
    const Edge old = edge;
    // Decode byte a-1 is the key byte the edge skipped at level a. For example, a = 3 shifts word1
    // right by 16 and keeps byte 2.
    const auto digit = static_cast<uint8_t>(old.word1 >> (8 * (a - 1)));
    Edge child = old;
    // Bytes a-1 through b-1 are cleared from the child's decode word. For a = 2, b = 4 the mask is
    // 0xffffff00, so the child keeps only byte 0, the skipped bytes below the new node's digit.
    child.word1 &= ~(BYTE_MASKS[b] & ~BYTE_MASKS[a - 1]);
    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
    node->count = 1;
    node->level = static_cast<uint8_t>(a);
    // The filter holds one bit per low nibble of each digit. Digit 0x3A sets bit 10.
    node->filter = static_cast<uint16_t>(1u << (digit & 15));
    node->digits[0] = digit;
    node->edges[0] = child;
    uint64_t word1 = node::make_word1(node::TAG_LINEAR3, 0);
    // The new edge keeps the skipped bytes above level a and up to the slot level, bytes a through
    // b-1.
    if (a < b) word1 |= old.word1 & (BYTE_MASKS[b] & ~BYTE_MASKS[a]);
    // pop0 counts from zero, so a population of p is stored as p - 1.
    word1 = with_pop0(word1, a, p - 1);
    // The edge is stored last, after the node is fully built, so the node is never reachable
    // half-filled.
    set_edge<Deferred>(edge, make_edge(node, word1));
}

namespace {

// The new node takes the old one's place in the edge (tag changed, decode
// word kept); a published old node is marked obsolete first.
template <bool Deferred>
inline void replace_node(Edge& edge, uint32_t& old_version, const void* node, uint8_t tag) noexcept {
    if constexpr (Deferred) mark_obsolete(old_version);
    set_edge<Deferred>(edge, make_edge(node, retag(edge.word1, tag)));
}

// A linear branch of at most three children moved into the other linear
// form: the header and the first three slots are copied as they are.
template <bool Deferred, int From, int To>
void relink_linear(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<LinearBranch<From>>();
    // For 7 to 3 the old node must already hold at most three children, because slots past the
    // third are not copied.
    HALVERN_CHECK(old != nullptr && old->count <= 3);
    auto* node = static_cast<LinearBranch<To>*>(alloc.alloc_block(sizeof(LinearBranch<To>), alloc::ALIGN_NODE));
    // Only the first sizeof(LinearBranch3) bytes are copied, even when the target is the larger
    // 7-slot form.
    std::memcpy(static_cast<void*>(node), old, sizeof(LinearBranch3));
    replace_node<Deferred>(edge, old->version, node, To == 3 ? node::TAG_LINEAR3 : node::TAG_LINEAR7);
    // The old block is given back only after the edge points at the new node.
    give_old<Deferred>(alloc, later, old, sizeof(LinearBranch<From>), alloc::ALIGN_NODE);
}

// Calls visit(d, edge) for each child of a BranchB, ascending.
template <class Visit>
void for_each_branch_b_child(const BranchB& node, const Visit& visit) noexcept {
    // The 256 digits fall into 8 groups of 32. r is a child's rank among the set bits of its
    // group. For example, bitmap[1] = 0b1010 visits digit 33 at rank 0, then digit 35 at rank 1.
    for (unsigned g = 0; g < 8; ++g) {
        unsigned r = 0;
        for (uint32_t w = node.bitmap[g]; w != 0; w &= w - 1) {
            HALVERN_CHECK(node.subarrays[g] != nullptr);
            visit(g * 32 + static_cast<unsigned>(std::countr_zero(w)), node.subarrays[g][r++]);
        }
    }
}

// The subarrays and the node of a replaced BranchB given back.
template <bool Deferred>
void give_old_branch_b(alloc::NodeAlloc& alloc, RetireList* later, BranchB* old) noexcept {
    // Each subarray is freed at the capacity class of its group's count, the same size array_bytes
    // gave it.
    for (unsigned g = 0; g < 8; ++g) {
        if (old->rank[g] != 0) {
            give_old<Deferred>(alloc, later, old->subarrays[g], array_bytes<Edge>(old->rank[g]), alloc::ALIGN_EXACT);
        }
    }
    give_old<Deferred>(alloc, later, old, alloc::NODE128_BYTES, alloc::ALIGN_NODE);
}

}  // namespace

template <bool Deferred>
void upgrade_l3_to_l7(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    relink_linear<Deferred, 3, 7>(alloc, edge, later);
}

// fill_branch_b calls the lambda twice, once to count and once to copy. It relies on the linear
// digits being in ascending order.
template <bool Deferred>
void upgrade_l7_to_b(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<LinearBranch7>();
    HALVERN_CHECK(old != nullptr && old->count <= 7);
    auto* node = static_cast<BranchB*>(alloc.alloc_block(alloc::NODE128_BYTES, alloc::ALIGN_NODE));
    node->level = old->level;
    fill_branch_b(alloc, node, [old](const auto& visit) {
        for (unsigned i = 0; i < old->count; ++i) visit(old->digits[i], old->edges[i]);
    });
    replace_node<Deferred>(edge, old->version, node, node::TAG_BRANCH_B);
    // A 7-slot linear branch takes a 128-byte block, the same size as a BranchB.
    give_old<Deferred>(alloc, later, old, alloc::NODE128_BYTES, alloc::ALIGN_NODE);
}

template <bool Deferred>
void upgrade_b_to_u(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<BranchB>();
    HALVERN_CHECK(old != nullptr);
    auto* node = static_cast<BranchU*>(alloc.alloc_block(alloc::BRANCH_U_BYTES, alloc::ALIGN_NODE));
    // Digits without a child keep the allocator's zeroed slots; downgrade_u_to_b reads a zero tag
    // byte as no child.
    for_each_branch_b_child(*old, [node](unsigned d, const Edge& child) { node->edges[d] = child; });
    replace_node<Deferred>(edge, old->version, node, node::TAG_BRANCH_U);
    give_old_branch_b<Deferred>(alloc, later, old);
}

// A BranchU stores no level, so the caller supplies the form level for the new BranchB.
template <bool Deferred>
void downgrade_u_to_b(alloc::NodeAlloc& alloc, Edge& edge, unsigned level, RetireList* later) noexcept {
    auto* old = edge.block<BranchU>();
    HALVERN_CHECK(old != nullptr && level >= 1 && level <= 8);
    auto* node = static_cast<BranchB*>(alloc.alloc_block(alloc::NODE128_BYTES, alloc::ALIGN_NODE));
    node->level = static_cast<uint8_t>(level);
    fill_branch_b(alloc, node, [old](const auto& visit) {
        for (unsigned d = 0; d < 256; ++d) {
            // A zero tag byte marks an empty digit, which is skipped, so only real children reach
            // fill_branch_b.
            if (old->edges[d].tag_byte() != 0) visit(d, old->edges[d]);
        }
    });
    replace_node<Deferred>(edge, old->version, node, node::TAG_BRANCH_B);
    give_old<Deferred>(alloc, later, old, alloc::BRANCH_U_BYTES, alloc::ALIGN_NODE);
}

template <bool Deferred>
void downgrade_b_to_l7(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<BranchB>();
    HALVERN_CHECK(old != nullptr);
    auto* node = static_cast<LinearBranch7*>(alloc.alloc_block(alloc::NODE128_BYTES, alloc::ALIGN_NODE));
    node->level = old->level;
    unsigned n = 0;
    for_each_branch_b_child(*old, [node, &n](unsigned d, const Edge& child) {
        // The check runs before each write, so the BranchB must hold at most seven children.
        HALVERN_CHECK(n < 7);
        node->edges[n] = child;
        node->digits[n] = static_cast<uint8_t>(d);
        ++n;
    });
    node->count = static_cast<uint8_t>(n);
    // The filter is rebuilt from the copied digits.
    node->filter = nibble_filter(node->digits, n);
    replace_node<Deferred>(edge, old->version, node, node::TAG_LINEAR7);
    give_old_branch_b<Deferred>(alloc, later, old);
}

template <bool Deferred>
void downgrade_l7_to_l3(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    relink_linear<Deferred, 7, 3>(alloc, edge, later);
}

// The node's first 32-bit word is treated as its version, which is marked obsolete even for the
// single writer.
void free_branch_node(alloc::NodeAlloc& alloc, void* node, bool small, RetireList* later) noexcept {
    HALVERN_CHECK(node != nullptr);
    mark_obsolete(*static_cast<uint32_t*>(node));
    give_old<true>(alloc, later, node, small ? alloc::NODE64_BYTES : alloc::NODE128_BYTES, alloc::ALIGN_NODE);
}

// Each conversion is instantiated for both flavours. free_branch_node is not a template and needs
// no instantiation.
#define HALVERN_CONVERSIONS(D)                                                                     \
    template void wrap_skip_level<D>(alloc::NodeAlloc&, Edge&, unsigned, unsigned, uint64_t) noexcept; \
    template void upgrade_l3_to_l7<D>(alloc::NodeAlloc&, Edge&, RetireList*) noexcept;             \
    template void upgrade_l7_to_b<D>(alloc::NodeAlloc&, Edge&, RetireList*) noexcept;              \
    template void upgrade_b_to_u<D>(alloc::NodeAlloc&, Edge&, RetireList*) noexcept;               \
    template void downgrade_u_to_b<D>(alloc::NodeAlloc&, Edge&, unsigned, RetireList*) noexcept;   \
    template void downgrade_b_to_l7<D>(alloc::NodeAlloc&, Edge&, RetireList*) noexcept;            \
    template void downgrade_l7_to_l3<D>(alloc::NodeAlloc&, Edge&, RetireList*) noexcept;
HALVERN_CONVERSIONS(false)
HALVERN_CONVERSIONS(true)
#undef HALVERN_CONVERSIONS

// ===========================================================================
// Branch children in place
// ===========================================================================

template <bool Deferred>
void drop_branch_b_child(alloc::NodeAlloc& alloc, BranchB* node, unsigned d, unsigned r) noexcept {
    // g is the group of digit d, and m is that group's child count before the removal.
    const unsigned g = d >> 5;
    const unsigned m = node->rank[g];
    Edge* sub = node->subarrays[g];
    store_word<Deferred>(node->bitmap[g], node->bitmap[g] & ~(uint32_t{1} << (d & 31)));
    store_word<Deferred>(node->rank[g], static_cast<uint16_t>(m - 1));
    // The group's last child: the pointer is cleared before the one-entry block is freed.
    if (m == 1) {
        store_word<Deferred>(node->subarrays[g], static_cast<Edge*>(nullptr));
        free_array(alloc, sub, 1);
    } else if (cap(m - 1) == cap(m)) {
        if constexpr (Deferred) {
            // In deferred mode each slot is published whole, in ascending order.
            for (unsigned j = r; j + 1 < m; ++j) publish_edge(sub[j], sub[j + 1]);
        } else {
            std::memmove(static_cast<void*>(sub + r), sub + r + 1, (m - 1 - r) * sizeof(Edge));
        }
    } else {
        // The class shrinks: the new array is stored before the old one is freed.
        store_word<Deferred>(node->subarrays[g], shrunk_array(alloc, sub, m, r));
        free_array(alloc, sub, m);
    }
}

// These match the extern declarations in the header, so other files link to these two copies.
template void drop_branch_b_child<false>(alloc::NodeAlloc&, BranchB*, unsigned, unsigned) noexcept;
template void drop_branch_b_child<true>(alloc::NodeAlloc&, BranchB*, unsigned, unsigned) noexcept;

}  // namespace halvern::mutate
