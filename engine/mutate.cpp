// Set mutation: branch conversions, leaf builder, single-writer and
// reader-safe insertion and removal, subtree release. See mutate.h for the
// writer protocol.
#include "mutate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "bits.h"
#include "leaf.h"

namespace halvern::mutate {

using node::BranchB;
using node::BranchU;
using node::cap;
using node::LeafBitmap1;
using node::LeafBitmapL;
using node::LinearBranch;
using node::LinearBranch3;
using node::LinearBranch7;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

namespace {

constexpr uint64_t TAG_MASK = uint64_t{0xff} << 56;
constexpr uint64_t SUBARRAY_SLOT_BYTES = sizeof(Edge);

inline uint64_t retag(uint64_t word1, uint8_t tag) noexcept {
    return (word1 & ~TAG_MASK) | (static_cast<uint64_t>(tag) << 56);
}
inline uint64_t address(const void* p) noexcept {
    return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
inline Edge make_edge(const void* block, uint64_t word1) noexcept { return Edge{address(block), word1}; }

// pop0 held in the low `c` bytes of word 1, replaced or adjusted in place.
inline uint64_t with_pop0(uint64_t word1, unsigned c, uint64_t pop0) noexcept {
    return (word1 & ~BYTE_MASKS[c]) | (pop0 & BYTE_MASKS[c]);
}
inline uint64_t add_to_pop0(uint64_t word1, unsigned c, uint64_t delta) noexcept {
    return (word1 & ~BYTE_MASKS[c]) | ((word1 + delta) & BYTE_MASKS[c]);
}

// A key lies below an edge of slot level L whose child level is C when it
// agrees with the skipped key bytes at positions C..L-1.
inline bool below_prefix(uint64_t word1, uint64_t key, unsigned level, unsigned child) noexcept {
    if (child >= level) return true;
    return ((key ^ word1) & (BYTE_MASKS[level - child] << (8 * child))) == 0;
}

// Level (1-based) just above the highest decode position p in C..L-1 at
// which the key differs from the skipped bytes: the form level of the
// one-child branch that separates them.
inline unsigned split_level(uint64_t word1, uint64_t key, unsigned level, unsigned child) noexcept {
    const uint64_t diff = (key ^ word1) & (BYTE_MASKS[level - child] << (8 * child));
    HALVERN_CHECK(diff != 0);
    return static_cast<unsigned>((63 - std::countl_zero(diff)) / 8) + 1;
}

inline unsigned digit_at(uint64_t key, unsigned level) noexcept {
    return static_cast<unsigned>((key >> (8 * (level - 1))) & 0xff);
}

template <bool Deferred>
inline void set_edge(Edge& slot, const Edge& value) noexcept {
    if constexpr (Deferred) {
        publish_edge(slot, value);
    } else {
        slot = value;
    }
}

// An old block after the new one is stored: given back now, or queued for
// the caller's publishing store.
template <bool Deferred>
inline void give_old(alloc::NodeAlloc& alloc, RetireList* later, void* block, uint64_t size,
                     uint64_t align) noexcept {
    if (Deferred && later != nullptr) {
        later->add(block, size, align);
    } else {
        alloc.free_block(block, size, align);
    }
}

inline uint64_t subarray_bytes(uint64_t count) noexcept { return cap(count) * SUBARRAY_SLOT_BYTES; }

inline Edge* new_subarray(alloc::NodeAlloc& alloc, uint64_t count) noexcept {
    return static_cast<Edge*>(alloc.alloc_block(subarray_bytes(count), alloc::ALIGN_EXACT));
}

inline unsigned popcount32(uint32_t w) noexcept { return static_cast<unsigned>(std::popcount(w)); }

inline unsigned branch_b_children(const BranchB& b) noexcept {
    unsigned total = 0;
    for (uint32_t w : b.bitmap) total += popcount32(w);
    return total;
}

// Subarray of a group that holds children (rank cache entry above 0).
inline Edge* occupied_subarray(const BranchB& b, unsigned g) noexcept {
    Edge* sub = b.subarrays[g];
    if (sub == nullptr) fatal("subarray");
    return sub;
}

// Slot of digit d in its group's subarray: the set bits below it.
inline unsigned branch_b_rank(const BranchB& b, unsigned d) noexcept {
    const uint32_t below = (uint32_t{1} << (d & 31)) - 1;
    return popcount32(b.bitmap[d >> 5] & below);
}

// Stores the u32 at linear-branch bytes 4..7 (count, form level, nibble
// filter) with one release store.
inline void store_linear_header(void* node, unsigned count, unsigned level, unsigned filter) noexcept {
    detail::store_u32<std::memory_order_release>(static_cast<unsigned char*>(node) + 4,
                                                 static_cast<uint32_t>(count | (level << 8) | (filter << 16)));
}

// Finds digit d among the first n digits of a linear branch: all eight
// digit bytes compared at once from four children on.
inline int find_digit(const uint8_t* digits, unsigned n, unsigned d) noexcept {
    const std::optional<unsigned> at = bits::find_byte_8(digits, n, static_cast<uint8_t>(d));
    return at ? static_cast<int>(*at) : -1;
}

inline uint16_t nibble_filter(const uint8_t* digits, unsigned n) noexcept {
    unsigned f = 0;
    for (unsigned i = 0; i < n; ++i) f |= 1u << (digits[i] & 15);
    return static_cast<uint16_t>(f);
}

inline uint64_t load_key(const unsigned char* area, unsigned key_size, uint64_t i) noexcept {
    uint64_t v = 0;
    std::memcpy(&v, area + i * key_size, key_size);
    return v;
}
inline void put_key(unsigned char* area, unsigned key_size, uint64_t i, uint64_t key) noexcept {
    std::memcpy(area + i * key_size, &key, key_size);
}

// Insertion index of a K-byte suffix among n ascending packed keys, or -1
// when it is present. The last key is compared first, so ascending
// insertion appends without a search.
inline int64_t leaf_insert_index(const unsigned char* area, uint64_t n, unsigned key_size,
                                 uint64_t suffix) noexcept {
    const uint64_t last = load_key(area, key_size, n - 1);
    if (suffix > last) return static_cast<int64_t>(n);
    if (suffix == last) return -1;
    const leaf::Position at = leaf::locate(area, static_cast<unsigned>(n), key_size, suffix);
    return at.found ? -1 : static_cast<int64_t>(at.index);
}

// Key bytes [from, to) of a published key area of `area` bytes rewritten
// from `image`: whole 8-byte words as single stores, the area's partial
// last word as 4-, 2- and 1-byte stores, nothing past the area.
void store_key_area(unsigned char* block, const unsigned char* image, uint64_t from, uint64_t to,
                    uint64_t area) noexcept {
    for (uint64_t w = from & ~uint64_t{7}; w < to; w += 8) {
        constexpr auto release = std::memory_order_release;
        if (w + 8 <= area) {
            uint64_t v;
            std::memcpy(&v, image + w, 8);
            detail::store_u64<release>(block + w, v);
            continue;
        }
        uint64_t o = w;
        const uint64_t tail = area - w;
        if (tail & 4) {
            uint32_t v;
            std::memcpy(&v, image + o, 4);
            detail::store_u32<release>(block + o, v);
            o += 4;
        }
        if (tail & 2) {
            uint16_t v;
            std::memcpy(&v, image + o, 2);
            detail::store_u16<release>(block + o, v);
            o += 2;
        }
        if (tail & 1) detail::store_u8<release>(block + o, image[o]);
    }
}

constexpr uint64_t MAX_KEY_AREA = 32 * 7;

// In-place insertion of a key into a published linear leaf that has room.
void insert_key_published(unsigned char* block, unsigned key_size, uint64_t n, uint64_t i,
                          uint64_t suffix) noexcept {
    const uint64_t area = cap(n) * key_size;
    HALVERN_CHECK(n < cap(n) && area <= MAX_KEY_AREA);
    unsigned char image[MAX_KEY_AREA];
    std::memcpy(image, block, area);
    std::memmove(image + (i + 1) * key_size, image + i * key_size, (n - i) * key_size);
    put_key(image, key_size, i, suffix);
    store_key_area(block, image, i * key_size, (n + 1) * key_size, area);
}

// In-place removal of key i from a published linear leaf.
void remove_key_published(unsigned char* block, unsigned key_size, uint64_t n, uint64_t i) noexcept {
    if (i + 1 == n) return;
    const uint64_t area = cap(n) * key_size;
    HALVERN_CHECK(area <= MAX_KEY_AREA);
    unsigned char image[MAX_KEY_AREA];
    std::memcpy(image, block, area);
    std::memmove(image + i * key_size, image + (i + 1) * key_size, (n - 1 - i) * key_size);
    store_key_area(block, image, i * key_size, (n - 1) * key_size, area);
}

// A copy of a linear leaf's keys with one inserted, in a new block of
// capacity class cap(n + 1).
unsigned char* grown_leaf_block(alloc::NodeAlloc& alloc, const unsigned char* old, unsigned key_size, uint64_t n,
                                uint64_t i, uint64_t suffix) noexcept {
    auto* block = static_cast<unsigned char*>(alloc.alloc_block(cap(n + 1) * key_size, alloc::ALIGN_EXACT));
    std::memcpy(block, old, i * key_size);
    put_key(block, key_size, i, suffix);
    std::memcpy(block + (i + 1) * key_size, old + i * key_size, (n - i) * key_size);
    return block;
}

// A copy of a linear leaf's keys without key i, in a new block of capacity
// class cap(n - 1).
unsigned char* shrunk_leaf_block(alloc::NodeAlloc& alloc, const unsigned char* old, unsigned key_size, uint64_t n,
                                 uint64_t i) noexcept {
    auto* block = static_cast<unsigned char*>(alloc.alloc_block(cap(n - 1) * key_size, alloc::ALIGN_EXACT));
    std::memcpy(block, old, i * key_size);
    std::memcpy(block + i * key_size, old + (i + 1) * key_size, (n - 1 - i) * key_size);
    return block;
}

// A LeafBitmap1 holding the last byte of every key.
LeafBitmap1* bitmap_leaf_of(alloc::NodeAlloc& alloc, const uint64_t* keys, std::size_t n) noexcept {
    auto* leaf = static_cast<LeafBitmap1*>(alloc.alloc_block(sizeof(LeafBitmap1), alloc::ALIGN_NODE));
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned b = static_cast<unsigned>(keys[i] & 0xff);
        leaf->bits[b >> 6] |= uint64_t{1} << (b & 63);
    }
    return leaf;
}

// The set bits of a LeafBitmap1, ascending.
std::size_t bitmap_bytes(const LeafBitmap1& leaf, uint64_t* out) noexcept {
    std::size_t n = 0;
    for (unsigned w = 0; w < 4; ++w) {
        for (uint64_t bits = leaf.bits[w]; bits != 0; bits &= bits - 1) {
            out[n++] = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
        }
    }
    return n;
}

// The 33 keys of a full K-byte leaf and the new key, each holding the key's
// own bytes above the slot level and its low L bytes from the leaf, so that
// whatever a re-insertion records describes the real key.
std::vector<uint64_t> split_keys(const Edge& leaf_edge, unsigned key_size, unsigned level, uint64_t i,
                                 uint64_t key) {
    std::vector<uint64_t> keys = leaf_keys(leaf_edge, key_size, static_cast<unsigned>(node::LINEAR_LEAF_MAX));
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(i), key & BYTE_MASKS[key_size]);
    uint64_t high = key & ~BYTE_MASKS[level];
    if (level > key_size) high |= decode_value(leaf_edge, key_size, level) << (8 * key_size);
    for (uint64_t& k : keys) k |= high;
    return keys;
}

// Highest key byte position at which ascending keys differ within the
// slot level.
inline unsigned highest_diff_byte(const std::vector<uint64_t>& keys, unsigned level) noexcept {
    const uint64_t diff = (keys.front() ^ keys.back()) & BYTE_MASKS[level];
    HALVERN_CHECK(diff != 0);
    return static_cast<unsigned>(63 - std::countl_zero(diff)) / 8;
}

// The expansion of a full-range edge at slot level L: a LeafBitmap1 of 256
// keys at level 1, a BranchU of 256 full-range edges one level down above.
Edge expand_full_range(alloc::NodeAlloc& alloc, unsigned level) noexcept {
    HALVERN_CHECK(level >= 1 && level <= 7);
    if (level == 1) {
        auto* leaf = static_cast<LeafBitmap1*>(alloc.alloc_block(sizeof(LeafBitmap1), alloc::ALIGN_NODE));
        for (uint64_t& w : leaf->bits) w = ~uint64_t{0};
        return make_edge(leaf, node::make_word1(node::TAG_LEAF_BITMAP, 0xff));
    }
    auto* u = static_cast<BranchU*>(alloc.alloc_block(alloc::BRANCH_U_BYTES, alloc::ALIGN_NODE));
    const Edge child{0, node::make_word1(node::TAG_FULL, BYTE_MASKS[level - 1])};
    for (Edge& e : u->edges) e = child;
    return make_edge(u, node::make_word1(node::TAG_BRANCH_U, BYTE_MASKS[level]));
}

}  // namespace

// ===========================================================================
// Insertion path cache
// ===========================================================================

void InsertPath::fold_pending() noexcept {
    const uint64_t d = pending_delta;
    if (d == 0) return;
    pending_delta = 0;
    for (uint64_t i = 1; i < length; ++i) {
        HALVERN_CHECK(i < 8);
        const unsigned w = widths[i];
        if (w > 7) continue;
        Edge& e = *entries[i];
        const uint64_t m = BYTE_MASKS[w];
        const uint64_t x = e.load1();
        store_release(e.word1, x ^ ((x ^ ((x & m) + d)) & m));
    }
}

void InsertPath::flush_and_forget() noexcept {
    if (length == 0) return;
    fold_pending();
    prefix = ~uint64_t{0};
    leaf_population = 0;
    cached_bitmap_leaf = nullptr;
    cached_linear_leaf = nullptr;
    length = 0;
}

// ===========================================================================
// Branch growth and shrinking
// ===========================================================================

template <bool Deferred>
void wrap_skip_level(alloc::NodeAlloc& alloc, Edge& edge, unsigned a, unsigned b, uint64_t p) noexcept {
    HALVERN_CHECK(a >= 1 && a <= 7 && a <= b && b <= 7);
    const Edge old = edge;
    const auto digit = static_cast<uint8_t>(old.word1 >> (8 * (a - 1)));
    Edge child = old;
    child.word1 &= ~(BYTE_MASKS[b] & ~BYTE_MASKS[a - 1]);
    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
    node->count = 1;
    node->level = static_cast<uint8_t>(a);
    node->filter = static_cast<uint16_t>(1u << (digit & 15));
    node->digits[0] = digit;
    node->edges[0] = child;
    uint64_t word1 = node::make_word1(node::TAG_LINEAR3, 0);
    if (a < b) word1 |= old.word1 & (BYTE_MASKS[b] & ~BYTE_MASKS[a]);
    word1 = with_pop0(word1, a, p - 1);
    set_edge<Deferred>(edge, make_edge(node, word1));
}

template <bool Deferred>
void upgrade_l3_to_l7(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<LinearBranch3>();
    HALVERN_CHECK(old != nullptr && old->count <= 3);
    auto* node = static_cast<LinearBranch7*>(alloc.alloc_block(alloc::NODE128_BYTES, alloc::ALIGN_NODE));
    std::memcpy(static_cast<void*>(node), old, sizeof(LinearBranch3));
    if constexpr (Deferred) mark_obsolete(old->version);
    set_edge<Deferred>(edge, make_edge(node, retag(edge.word1, node::TAG_LINEAR7)));
    give_old<Deferred>(alloc, later, old, alloc::NODE64_BYTES, alloc::ALIGN_NODE);
}

template <bool Deferred>
void upgrade_l7_to_b(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<LinearBranch7>();
    HALVERN_CHECK(old != nullptr && old->count <= 7);
    auto* node = static_cast<BranchB*>(alloc.alloc_block(alloc::NODE128_BYTES, alloc::ALIGN_NODE));
    node->level = old->level;
    const unsigned n = old->count;
    for (unsigned i = 0; i < n; ++i) ++node->rank[old->digits[i] >> 5];
    for (unsigned g = 0; g < 8; ++g) {
        if (node->rank[g] != 0) node->subarrays[g] = new_subarray(alloc, node->rank[g]);
    }
    unsigned fill[8] = {};
    for (unsigned i = 0; i < n; ++i) {
        const unsigned d = old->digits[i];
        node->bitmap[d >> 5] |= uint32_t{1} << (d & 31);
        node->subarrays[d >> 5][fill[d >> 5]++] = old->edges[i];
    }
    if constexpr (Deferred) mark_obsolete(old->version);
    set_edge<Deferred>(edge, make_edge(node, retag(edge.word1, node::TAG_BRANCH_B)));
    give_old<Deferred>(alloc, later, old, alloc::NODE128_BYTES, alloc::ALIGN_NODE);
}

template <bool Deferred>
void upgrade_b_to_u(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<BranchB>();
    HALVERN_CHECK(old != nullptr);
    auto* node = static_cast<BranchU*>(alloc.alloc_block(alloc::BRANCH_U_BYTES, alloc::ALIGN_NODE));
    for (unsigned g = 0; g < 8; ++g) {
        unsigned r = 0;
        for (uint32_t w = old->bitmap[g]; w != 0; w &= w - 1) {
            HALVERN_CHECK(old->subarrays[g] != nullptr);
            node->edges[g * 32 + static_cast<unsigned>(std::countr_zero(w))] = old->subarrays[g][r++];
        }
    }
    if constexpr (Deferred) mark_obsolete(old->version);
    set_edge<Deferred>(edge, make_edge(node, retag(edge.word1, node::TAG_BRANCH_U)));
    for (unsigned g = 0; g < 8; ++g) {
        if (old->rank[g] != 0) {
            give_old<Deferred>(alloc, later, old->subarrays[g], subarray_bytes(old->rank[g]), alloc::ALIGN_EXACT);
        }
    }
    give_old<Deferred>(alloc, later, old, alloc::NODE128_BYTES, alloc::ALIGN_NODE);
}

template <bool Deferred>
void downgrade_u_to_b(alloc::NodeAlloc& alloc, Edge& edge, unsigned level, RetireList* later) noexcept {
    auto* old = edge.block<BranchU>();
    HALVERN_CHECK(old != nullptr && level >= 1 && level <= 8);
    auto* node = static_cast<BranchB*>(alloc.alloc_block(alloc::NODE128_BYTES, alloc::ALIGN_NODE));
    node->level = static_cast<uint8_t>(level);
    for (unsigned d = 0; d < 256; ++d) {
        if (old->edges[d].tag_byte() == 0) continue;
        ++node->rank[d >> 5];
        node->bitmap[d >> 5] |= uint32_t{1} << (d & 31);
    }
    for (unsigned g = 0; g < 8; ++g) {
        if (node->rank[g] != 0) node->subarrays[g] = new_subarray(alloc, node->rank[g]);
    }
    unsigned fill[8] = {};
    for (unsigned d = 0; d < 256; ++d) {
        if (old->edges[d].tag_byte() == 0) continue;
        node->subarrays[d >> 5][fill[d >> 5]++] = old->edges[d];
    }
    if constexpr (Deferred) mark_obsolete(old->version);
    set_edge<Deferred>(edge, make_edge(node, retag(edge.word1, node::TAG_BRANCH_B)));
    give_old<Deferred>(alloc, later, old, alloc::BRANCH_U_BYTES, alloc::ALIGN_NODE);
}

template <bool Deferred>
void downgrade_b_to_l7(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<BranchB>();
    HALVERN_CHECK(old != nullptr);
    auto* node = static_cast<LinearBranch7*>(alloc.alloc_block(alloc::NODE128_BYTES, alloc::ALIGN_NODE));
    node->level = old->level;
    unsigned i = 0;
    unsigned filter = 0;
    for (unsigned g = 0; g < 8; ++g) {
        unsigned r = 0;
        for (uint32_t w = old->bitmap[g]; w != 0; w &= w - 1) {
            HALVERN_CHECK(i < 7 && old->subarrays[g] != nullptr);
            const unsigned d = g * 32 + static_cast<unsigned>(std::countr_zero(w));
            node->edges[i] = old->subarrays[g][r++];
            node->digits[i] = static_cast<uint8_t>(d);
            filter |= 1u << (d & 15);
            ++i;
        }
    }
    node->count = static_cast<uint8_t>(i);
    node->filter = static_cast<uint16_t>(filter);
    if constexpr (Deferred) mark_obsolete(old->version);
    set_edge<Deferred>(edge, make_edge(node, retag(edge.word1, node::TAG_LINEAR7)));
    for (unsigned g = 0; g < 8; ++g) {
        if (old->rank[g] != 0) {
            give_old<Deferred>(alloc, later, old->subarrays[g], subarray_bytes(old->rank[g]), alloc::ALIGN_EXACT);
        }
    }
    give_old<Deferred>(alloc, later, old, alloc::NODE128_BYTES, alloc::ALIGN_NODE);
}

template <bool Deferred>
void downgrade_l7_to_l3(alloc::NodeAlloc& alloc, Edge& edge, RetireList* later) noexcept {
    auto* old = edge.block<LinearBranch7>();
    HALVERN_CHECK(old != nullptr && old->count <= 3);
    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
    std::memcpy(static_cast<void*>(node), old, sizeof(LinearBranch3));
    if constexpr (Deferred) mark_obsolete(old->version);
    set_edge<Deferred>(edge, make_edge(node, retag(edge.word1, node::TAG_LINEAR3)));
    give_old<Deferred>(alloc, later, old, alloc::NODE128_BYTES, alloc::ALIGN_NODE);
}

void free_branch_node(alloc::NodeAlloc& alloc, void* node, bool small, RetireList* later) noexcept {
    HALVERN_CHECK(node != nullptr);
    mark_obsolete(*static_cast<uint32_t*>(node));
    give_old<true>(alloc, later, node, small ? alloc::NODE64_BYTES : alloc::NODE128_BYTES, alloc::ALIGN_NODE);
}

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
// Leaf builder
// ===========================================================================

template <bool Deferred>
void build_leaf(alloc::NodeAlloc& alloc, Edge& edge, unsigned key_size, const uint64_t* keys,
                std::size_t n) noexcept {
    HALVERN_CHECK(key_size >= 1 && key_size <= 7 && n >= 1);
    auto* block = static_cast<unsigned char*>(alloc.alloc_block(cap(n) * key_size, alloc::ALIGN_EXACT));
    for (std::size_t i = 0; i < n; ++i) put_key(block, key_size, i, keys[i]);
    const uint64_t word1 = node::make_word1(node::leaf_tag(key_size), (n - 1) & BYTE_MASKS[key_size]);
    set_edge<Deferred>(edge, make_edge(block, word1));
}

template void build_leaf<false>(alloc::NodeAlloc&, Edge&, unsigned, const uint64_t*, std::size_t) noexcept;
template void build_leaf<true>(alloc::NodeAlloc&, Edge&, unsigned, const uint64_t*, std::size_t) noexcept;

// ===========================================================================
// Set insertion, single writer
// ===========================================================================

namespace {

// Branch edges passed on the way down, root first, with their child level.
class DescentList {
public:
    void push(Edge* edge, unsigned width) noexcept {
        if (count_ == 8) fatal("descent list overflow");
        steps_[count_++] = {edge, static_cast<uint8_t>(width)};
    }
    // A new key went below every edge passed: raise each pop0 (the root
    // holds none) and append the edges to a recorded path.
    bool finish(InsertPath& path) const noexcept {
        for (unsigned i = 0; i < count_; ++i) {
            const Step& s = steps_[i];
            if (s.width <= 7) s.edge->word1 = add_to_pop0(s.edge->word1, s.width, 1);
            if (path.length >= 1 && path.length <= 7) {
                path.entries[path.length] = s.edge;
                path.widths[path.length] = s.width;
                ++path.length;
            }
        }
        return true;
    }

private:
    struct Step {
        Edge* edge;
        uint8_t width;
    };
    Step steps_[8];
    unsigned count_ = 0;
};

// Records the path for a leaf of slot level 1 that now holds `key`.
void record_path(InsertPath& path, Edge* leaf_edge, uint64_t key, void* bitmap_leaf, void* linear_leaf,
                 uint64_t population) noexcept {
    path.prefix = key >> 8;
    path.cached_bitmap_leaf = bitmap_leaf;
    path.cached_linear_leaf = linear_leaf;
    path.leaf_population = static_cast<uint16_t>(population);
    path.entries[0] = leaf_edge;
    path.widths[0] = 1;
    path.length = 1;
    path.pending_delta = 0;
}

// Wraps a node whose skipped bytes the key leaves under a one-child branch
// at the highest differing level.
template <bool Deferred>
void wrap_mismatch(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level, unsigned child) noexcept {
    const uint64_t population = (edge.word1 & BYTE_MASKS[child]) + 1;
    wrap_skip_level<Deferred>(alloc, edge, split_level(edge.word1, key, level, child), level, population);
}

// Case of a linear branch in the single-writer descent: the child edge to
// continue at (a new empty slot when the digit was absent), with L moved to
// its slot level; or null after a wrap or an upgrade, to choose again.
template <int Slots>
Edge* insert_flat_linear(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned& level, InsertPath& path,
                         DescentList& descent) {
    auto* node = e.block<LinearBranch<Slots>>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        path.flush_and_forget();
        wrap_mismatch<false>(alloc, e, key, level, f);
        return nullptr;
    }
    const unsigned d = digit_at(key, f);
    const unsigned n = node->count;
    int i = -1;
    if (Slots == 3 || (node->filter >> (d & 15)) & 1) i = find_digit(node->digits, n, d);
    if (i < 0 && n == Slots) {
        path.flush_and_forget();
        if constexpr (Slots == 3) {
            upgrade_l3_to_l7<false>(alloc, e);
        } else {
            upgrade_l7_to_b<false>(alloc, e);
        }
        return nullptr;
    }
    if (i < 0) {
        i = static_cast<int>(linear_insert_slot(node->digits, node->edges, Slots, n, static_cast<uint8_t>(d)));
        node->count = static_cast<uint8_t>(n + 1);
        node->filter = static_cast<uint16_t>(node->filter | (1u << (d & 15)));
    }
    descent.push(&e, f);
    level = f - 1;
    return &node->edges[i];
}

}  // namespace

bool insert_with_path_flat(alloc::NodeAlloc& alloc, Edge& root, uint64_t key, unsigned level, InsertPath& path) {
    DescentList descent;
    Edge* e = &root;
    unsigned L = level;
    for (;;) {
        const uint8_t tag = e->tag_byte();
        const node::DecodedTag t = Edge::tag(tag);
        if (t.is_immediate()) {
            // I: immediates hold whole slot-level suffixes (K = L).
            path.flush_and_forget();
            const unsigned k = t.key_size;
            const unsigned n = t.count;
            const uint64_t s = key & BYTE_MASKS[k];
            if (n == 1) {
                const uint64_t other = e->word0 & BYTE_MASKS[k];
                if (other == s) return false;
                const uint64_t keys[2] = {std::min(other, s), std::max(other, s)};
                write_immed(*e, k, keys, 2);
                return descent.finish(path);
            }
            alignas(16) unsigned char image[16];
            std::memcpy(image, e, 16);
            const leaf::Position at = leaf::locate(image, n, k, s);
            if (at.found) return false;
            const ImmedKeys old = immed_keys(*e, k, n);
            uint64_t keys[16];
            std::copy(old.keys, old.keys + at.index, keys);
            keys[at.index] = s;
            std::copy(old.keys + at.index, old.keys + n, keys + at.index + 1);
            if ((n + 1) * k <= node::IMMED_BYTES_SET) {
                write_immed(*e, k, keys, n + 1);
            } else {
                build_leaf<false>(alloc, *e, k, keys, n + 1);
            }
            return descent.finish(path);
        }
        switch (tag) {
            case node::TAG_EMPTY: {
                if (L == 8) {
                    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
                    node->level = 8;
                    *e = make_edge(node, node::make_word1(node::TAG_LINEAR3, 0));
                    path.flush_and_forget();
                    continue;
                }
                path.flush_and_forget();
                *e = Edge{key & BYTE_MASKS[L], node::make_word1(node::immed_tag(L, 1), 0)};
                return descent.finish(path);
            }
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                Edge* next = tag == node::TAG_LINEAR3 ? insert_flat_linear<3>(alloc, *e, key, L, path, descent)
                                                      : insert_flat_linear<7>(alloc, *e, key, L, path, descent);
                if (next != nullptr) e = next;
                continue;
            }
            case node::TAG_BRANCH_B: {
                auto* node = e->block<BranchB>();
                const unsigned f = node->level;
                if (!below_prefix(e->word1, key, L, f)) {
                    path.flush_and_forget();
                    wrap_mismatch<false>(alloc, *e, key, L, f);
                    continue;
                }
                const unsigned d = digit_at(key, f);
                const unsigned g = d >> 5;
                const unsigned r = branch_b_rank(*node, d);
                if (((node->bitmap[g] >> (d & 31)) & 1) == 0) {
                    if (branch_b_children(*node) >= node::UNCOMPRESSED_THRESHOLD) {
                        path.flush_and_forget();
                        if (f < L) {
                            wrap_skip_level<false>(alloc, *e, f + 1, L, (e->word1 & BYTE_MASKS[f]) + 1);
                        } else {
                            upgrade_b_to_u<false>(alloc, *e);
                        }
                        continue;
                    }
                    const unsigned c = node->rank[g];
                    Edge* sub = c > 0 ? occupied_subarray(*node, g) : nullptr;
                    if (cap(c + 1) == cap(c)) {
                        std::memmove(static_cast<void*>(sub + r + 1), sub + r, (c - r) * sizeof(Edge));
                        sub[r] = node::EMPTY_EDGE;
                    } else {
                        Edge* grown = new_subarray(alloc, c + 1);
                        if (c > 0) {
                            std::copy(sub, sub + r, grown);
                            std::copy(sub + r, sub + c, grown + r + 1);
                            alloc.free_block(sub, subarray_bytes(c), alloc::ALIGN_EXACT);
                        }
                        node->subarrays[g] = grown;
                    }
                    node->rank[g] = static_cast<uint16_t>(c + 1);
                    node->bitmap[g] |= uint32_t{1} << (d & 31);
                }
                descent.push(e, f);
                e = &occupied_subarray(*node, g)[r];
                L = f - 1;
                continue;
            }
            case node::TAG_BRANCH_U: {
                auto* node = e->block<BranchU>();
                descent.push(e, L);
                e = &node->edges[digit_at(key, L)];
                --L;
                continue;
            }
            case node::TAG_FULL:
                return false;
            case node::TAG_LEAF_BITMAP: {
                if (L > 1 && !below_prefix(e->word1, key, L, 1)) {
                    path.flush_and_forget();
                    wrap_mismatch<false>(alloc, *e, key, L, 1);
                    continue;
                }
                auto* leaf = e->block<LeafBitmap1>();
                if (leaf == nullptr) fatal("leaf ptr");
                const unsigned b = static_cast<unsigned>(key & 0xff);
                const uint64_t bit = uint64_t{1} << (b & 63);
                const uint64_t before = leaf->bits[b >> 6];
                leaf->bits[b >> 6] = before | bit;
                if (before & bit) return false;
                const uint64_t p = (e->word1 & 0xff) + 2;
                if (p == 256 && L == 1) {
                    alloc.free_block(leaf, sizeof(LeafBitmap1), alloc::ALIGN_NODE);
                    *e = Edge{0, node::make_word1(node::TAG_FULL, 0xff)};
                    path.flush_and_forget();
                    return descent.finish(path);
                }
                e->word1 = with_pop0(e->word1, 1, p - 1);
                if (L == 1) record_path(path, e, key, leaf, nullptr, p);
                return descent.finish(path);
            }
            case node::TAG_LEAF_K1: {
                // J: the path stays on a prefix mismatch.
                if (!below_prefix(e->word1, key, L, 1)) {
                    wrap_mismatch<false>(alloc, *e, key, L, 1);
                    continue;
                }
                auto* block = e->block<unsigned char>();
                if (block == nullptr) fatal("leaf ptr");
                const uint64_t n = (e->word1 & 0xff) + 1;
                const uint64_t d = key & 0xff;
                const int64_t at = leaf_insert_index(block, n, 1, d);
                if (at < 0) return false;
                const auto i = static_cast<uint64_t>(at);
                if (n == node::LINEAR_LEAF_MAX_K1) {
                    path.flush_and_forget();
                    uint64_t keys[26];
                    for (uint64_t j = 0; j < n; ++j) keys[j < i ? j : j + 1] = block[j];
                    keys[i] = d;
                    LeafBitmap1* leaf = bitmap_leaf_of(alloc, keys, n + 1);
                    const uint64_t kept = e->word1 & BYTE_MASKS[L] & ~BYTE_MASKS[1];
                    *e = make_edge(leaf, node::make_word1(node::TAG_LEAF_BITMAP, kept | n));
                    alloc.free_block(block, cap(n), alloc::ALIGN_EXACT);
                    if (L == 1) record_path(path, e, key, leaf, nullptr, n + 1);
                    return descent.finish(path);
                }
                if (cap(n + 1) == cap(n)) {
                    std::memmove(block + i + 1, block + i, n - i);
                    block[i] = static_cast<unsigned char>(d);
                } else {
                    unsigned char* grown = grown_leaf_block(alloc, block, 1, n, i, d);
                    e->set_block(grown);
                    alloc.free_block(block, cap(n), alloc::ALIGN_EXACT);
                    block = grown;
                }
                e->word1 = with_pop0(e->word1, 1, n);
                if (L == 1) {
                    record_path(path, e, key, nullptr, block, n + 1);
                } else {
                    path.flush_and_forget();
                }
                return descent.finish(path);
            }
            case 6:
            case 7:
            case 8:
            case 9:
            case 10:
            case node::TAG_LEAF_K7: {
                path.flush_and_forget();
                const unsigned k = tag - 4u;
                if (!below_prefix(e->word1, key, L, k)) {
                    wrap_mismatch<false>(alloc, *e, key, L, k);
                    continue;
                }
                auto* block = e->block<unsigned char>();
                if (block == nullptr) fatal("leaf ptr");
                const uint64_t n = (e->word1 & BYTE_MASKS[k]) + 1;
                const uint64_t s = key & BYTE_MASKS[k];
                const int64_t at = leaf_insert_index(block, n, k, s);
                if (at < 0) return false;
                const auto i = static_cast<uint64_t>(at);
                if (n < node::LINEAR_LEAF_MAX) {
                    if (cap(n + 1) == cap(n)) {
                        leaf::shared_keys::insert_at(block, k, static_cast<unsigned>(n), static_cast<unsigned>(i), s);
                    } else {
                        e->set_block(grown_leaf_block(alloc, block, k, n, i, s));
                        alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
                    }
                    e->word1 = with_pop0(e->word1, k, n);
                    return descent.finish(path);
                }
                // Full: split by the highest key byte at which the 33 keys differ.
                const std::vector<uint64_t> keys = split_keys(*e, k, L, i, key);
                const unsigned h = highest_diff_byte(keys, L);
                if (h == 0) {
                    LeafBitmap1* leaf = bitmap_leaf_of(alloc, keys.data(), keys.size());
                    *e = make_edge(leaf, node::make_word1(node::TAG_LEAF_BITMAP, 32));
                    write_decode(*e, 1, L, keys.front());
                } else {
                    const unsigned f = h + 1;
                    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
                    node->level = static_cast<uint8_t>(f);
                    *e = make_edge(node, node::make_word1(node::TAG_LINEAR3, 0));
                    if (f < L) write_decode(*e, f, L, keys.front());
                    for (const uint64_t full_key : keys) insert_with_path_flat(alloc, *e, full_key, L, path);
                    e->word1 = with_pop0(e->word1, f, 32);
                }
                alloc.free_block(block, node::LINEAR_LEAF_MAX * k, alloc::ALIGN_EXACT);
                return descent.finish(path);
            }
            default:
                fatal("valid immediate tag");
        }
    }
}

// ===========================================================================
// Set removal, single writer
// ===========================================================================

namespace {

template <int Slots>
bool remove_linear(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level) {
    auto* node = edge.block<LinearBranch<Slots>>();
    HALVERN_CHECK(node != nullptr);
    const unsigned f = node->level;
    if (!below_prefix(edge.word1, key, level, f)) return false;
    const unsigned d = digit_at(key, f);
    if (((node->filter >> (d & 15)) & 1) == 0) return false;
    const unsigned n = node->count;
    HALVERN_CHECK(n <= Slots);
    const int i = find_digit(node->digits, n, d);
    if (i < 0) return false;
    if (!remove(alloc, node->edges[i], key, f - 1)) return false;
    if (!node->edges[i].is_empty()) {
        if (f <= 7) edge.word1 = add_to_pop0(edge.word1, f, ~uint64_t{0});
        return true;
    }
    linear_remove_slot(node->digits, node->edges, Slots, n, static_cast<unsigned>(i));
    node->count = static_cast<uint8_t>(n - 1);
    if (n == 1) {
        node->filter = 0;
        alloc.free_block(node, sizeof(LinearBranch<Slots>), alloc::ALIGN_NODE);
        edge = node::EMPTY_EDGE;
        return true;
    }
    node->filter = nibble_filter(node->digits, n - 1);
    if (f <= 7) edge.word1 = add_to_pop0(edge.word1, f, ~uint64_t{0});
    if (Slots == 7 && n - 1 <= node::LINEAR7_TO_LINEAR3) downgrade_l7_to_l3<false>(alloc, edge);
    return true;
}

bool remove_branch_b(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level) {
    auto* node = edge.block<BranchB>();
    HALVERN_CHECK(node != nullptr);
    const unsigned f = node->level;
    if (!below_prefix(edge.word1, key, level, f)) return false;
    const unsigned d = digit_at(key, f);
    const unsigned g = d >> 5;
    if (((node->bitmap[g] >> (d & 31)) & 1) == 0) return false;
    const unsigned r = branch_b_rank(*node, d);
    Edge* sub = node->subarrays[g];
    HALVERN_CHECK(sub != nullptr);
    if (!remove(alloc, sub[r], key, f - 1)) return false;
    if (!sub[r].is_empty()) {
        if (f <= 7) edge.word1 = add_to_pop0(edge.word1, f, ~uint64_t{0});
        return true;
    }
    const unsigned m = node->rank[g];
    if (m == 1) {
        node->subarrays[g] = nullptr;
        alloc.free_block(sub, subarray_bytes(1), alloc::ALIGN_EXACT);
    } else if (cap(m - 1) == cap(m)) {
        std::memmove(static_cast<void*>(sub + r), sub + r + 1, (m - 1 - r) * sizeof(Edge));
    } else {
        Edge* shrunk = new_subarray(alloc, m - 1);
        std::copy(sub, sub + r, shrunk);
        std::copy(sub + r + 1, sub + m, shrunk + r);
        node->subarrays[g] = shrunk;
        alloc.free_block(sub, subarray_bytes(m), alloc::ALIGN_EXACT);
    }
    node->rank[g] = static_cast<uint16_t>(m - 1);
    node->bitmap[g] &= ~(uint32_t{1} << (d & 31));
    const unsigned total = branch_b_children(*node);
    if (total == 0) {
        alloc.free_block(node, sizeof(BranchB), alloc::ALIGN_NODE);
        edge = node::EMPTY_EDGE;
        return true;
    }
    if (f <= 7) edge.word1 = add_to_pop0(edge.word1, f, ~uint64_t{0});
    if (total <= node::DEMOTION_THRESHOLD_B) downgrade_b_to_l7<false>(alloc, edge);
    return true;
}

// Non-empty edges of a BranchU, counted 16 at a time; the count stops at
// the first block that brings it above the demotion threshold.
unsigned branch_u_children_capped(const BranchU& node) noexcept {
    unsigned total = 0;
    for (unsigned block = 0; block < 16; ++block) {
        for (unsigned j = 0; j < 16; ++j) total += node.edges[block * 16 + j].tag_byte() != 0;
        if (total > node::DEMOTION_THRESHOLD_U) break;
    }
    return total;
}

bool remove_branch_u(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level) {
    auto* node = edge.block<BranchU>();
    HALVERN_CHECK(node != nullptr);
    Edge& child = node->edges[digit_at(key, level)];
    if (!remove(alloc, child, key, level - 1)) return false;
    if (!child.is_empty()) {
        if (level <= 7) edge.word1 = add_to_pop0(edge.word1, level, ~uint64_t{0});
        return true;
    }
    const unsigned total = branch_u_children_capped(*node);
    if (total == 0) {
        alloc.free_block(node, sizeof(BranchU), alloc::ALIGN_NODE);
        edge = node::EMPTY_EDGE;
        return true;
    }
    if (level <= 7) edge.word1 = add_to_pop0(edge.word1, level, ~uint64_t{0});
    if (total <= node::DEMOTION_THRESHOLD_U) downgrade_u_to_b<false>(alloc, edge, level);
    return true;
}

// The edge value left when a linear leaf of n keys at slot level L loses
// key i and condenses (n <= 15 / L): an immediate of whole L-byte suffixes,
// or the empty edge.
Edge condensed_leaf(const Edge& edge, const unsigned char* block, unsigned key_size, unsigned level, uint64_t n,
                    uint64_t i) noexcept {
    if (n == 1) return node::EMPTY_EDGE;
    const uint64_t prefix = decode_value(edge, key_size, level) << (8 * key_size);
    uint64_t keys[16];
    unsigned m = 0;
    for (uint64_t j = 0; j < n; ++j) {
        if (j != i) keys[m++] = prefix | load_key(block, key_size, j);
    }
    Edge out{};
    write_immed(out, level, keys, m);
    return out;
}

// The edge value left when key i of an immediate goes.
Edge immediate_without(const Edge& edge, unsigned key_size, unsigned count, unsigned i) noexcept {
    if (count == 1) return node::EMPTY_EDGE;
    unsigned char image[16];
    std::memcpy(image, &edge, 16);
    std::memmove(image + i * key_size, image + (i + 1) * key_size, (count - 1 - i) * key_size);
    std::memset(image + (count - 1) * key_size, 0, 16 - (count - 1) * key_size);
    image[15] = node::immed_tag(key_size, count - 1);
    Edge out;
    std::memcpy(&out, image, 16);
    return out;
}

// Index of the key's suffix in an immediate, or -1.
int immediate_find(const Edge& edge, unsigned key_size, unsigned count, uint64_t key) noexcept {
    if (count == 1) return ((edge.word0 ^ key) & BYTE_MASKS[key_size]) == 0 ? 0 : -1;
    alignas(16) unsigned char image[16];
    std::memcpy(image, &edge, 16);
    const leaf::Position at = leaf::locate(image, count, key_size, key & BYTE_MASKS[key_size]);
    return at.found ? static_cast<int>(at.index) : -1;
}

}  // namespace

bool remove(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level) {
    const uint8_t tag = edge.tag_byte();
    const node::DecodedTag t = Edge::tag(tag);
    if (t.is_invalid()) fatal("valid edge tag");
    if (t.is_immediate()) {
        const int i = immediate_find(edge, t.key_size, t.count, key);
        if (i < 0) return false;
        edge = immediate_without(edge, t.key_size, t.count, static_cast<unsigned>(i));
        return true;
    }
    switch (tag) {
        case node::TAG_EMPTY:
            return false;
        case node::TAG_LINEAR3:
            return remove_linear<3>(alloc, edge, key, level);
        case node::TAG_LINEAR7:
            return remove_linear<7>(alloc, edge, key, level);
        case node::TAG_BRANCH_B:
            return remove_branch_b(alloc, edge, key, level);
        case node::TAG_BRANCH_U:
            return remove_branch_u(alloc, edge, key, level);
        case node::TAG_FULL:
            edge = expand_full_range(alloc, level);
            return remove(alloc, edge, key, level);
        case node::TAG_LEAF_BITMAP: {
            if (level >= 2 && !below_prefix(edge.word1, key, level, 1)) return false;
            auto* leaf = edge.block<LeafBitmap1>();
            HALVERN_CHECK(leaf != nullptr);
            const unsigned b = static_cast<unsigned>(key & 0xff);
            const uint64_t bit = uint64_t{1} << (b & 63);
            if ((leaf->bits[b >> 6] & bit) == 0) return false;
            leaf->bits[b >> 6] &= ~bit;
            const uint64_t pop0 = edge.word1 & 0xff;
            if (pop0 >= node::BITMAP_LEAF_FLOOR) {
                edge.word1 = with_pop0(edge.word1, 1, pop0 - 1);
                return true;
            }
            uint64_t keys[256];
            const std::size_t n = bitmap_bytes(*leaf, keys);
            const uint64_t kept = edge.word1 & BYTE_MASKS[level] & ~BYTE_MASKS[1];
            alloc.free_block(leaf, sizeof(LeafBitmap1), alloc::ALIGN_NODE);
            build_leaf<false>(alloc, edge, 1, keys, n);
            if (level >= 2) edge.word1 |= kept;
            return true;
        }
        default: {
            const unsigned k = tag - 4u;  // linear leaf
            if (!below_prefix(edge.word1, key, level, k)) return false;
            auto* block = edge.block<unsigned char>();
            if (block == nullptr) fatal("leaf ptr");
            const uint64_t n = (edge.word1 & BYTE_MASKS[k]) + 1;
            const leaf::Position at = leaf::locate(block, static_cast<unsigned>(n), k, key & BYTE_MASKS[k]);
            if (!at.found) return false;
            const uint64_t i = at.index;
            if (n <= node::IMMED_BYTES_SET / level) {
                edge = condensed_leaf(edge, block, k, level, n, i);
                alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
                return true;
            }
            if (cap(n - 1) == cap(n)) {
                leaf::shared_keys::remove_at(block, k, static_cast<unsigned>(n), static_cast<unsigned>(i));
            } else {
                edge.set_block(shrunk_leaf_block(alloc, block, k, n, i));
                alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
            }
            edge.word1 = with_pop0(edge.word1, k, n - 2);
            return true;
        }
    }
}

// ===========================================================================
// Reader-safe insertion and removal
// ===========================================================================

namespace {

// Publishes a new value of an edge inside one window of its guard.
inline void store_guarded(Guard& guard, Edge& edge, const Edge& value) noexcept {
    guard.open();
    publish_edge(edge, value);
    guard.close();
}

// The edge with 1 added to (or taken from) its pop0, stored in a window;
// at a child level of 8 (the root) the words are stored unchanged.
inline void store_population(Guard& guard, Edge& edge, unsigned child, uint64_t delta) noexcept {
    Edge v = edge;
    if (child <= 7) v.word1 = add_to_pop0(v.word1, child, delta);
    store_guarded(guard, edge, v);
}

// Opens a child slot for digit d in a published, locked linear branch:
// edges from the slot on move up one place (the last first, each as two
// stores), the slot is emptied, then the digit bytes and the count, level
// and filter word are stored. Returns the slot.
template <int Slots>
unsigned open_linear_slot(LinearBranch<Slots>* node, unsigned n, unsigned d) noexcept {
    const unsigned i =
        linear_insert_slot<std::memory_order_release>(node->digits, node->edges, Slots, n, static_cast<uint8_t>(d));
    store_linear_header(node, n + 1, node->level, node->filter | (1u << (d & 15)));
    return i;
}

// Closes slot i of a published, locked linear branch of n children: later
// edges move down one place, the vacated last slot and digit are zeroed,
// then the digit bytes and the count, level and filter word are stored.
template <int Slots>
void close_linear_slot(LinearBranch<Slots>* node, unsigned n, unsigned i) noexcept {
    linear_remove_slot<std::memory_order_release>(node->digits, node->edges, Slots, n, i);
    store_linear_header(node, n - 1, node->level, nibble_filter(node->digits, n - 1));
}

// Adds digit d's (empty) child to a published, locked BranchB whose group
// has room or gets a larger subarray. The new subarray is stored before the
// group count and bitmap bit, so a reader never indexes past a subarray;
// the old one is retired after its pointer is replaced.
void add_branch_b_child(alloc::NodeAlloc& alloc, BranchB* node, unsigned d) noexcept {
    const unsigned g = d >> 5;
    const unsigned r = branch_b_rank(*node, d);
    const unsigned c = node->rank[g];
    Edge* sub = c > 0 ? occupied_subarray(*node, g) : nullptr;
    if (cap(c + 1) == cap(c)) {
        for (unsigned j = c; j > r; --j) publish_edge(sub[j], sub[j - 1]);
        publish_edge(sub[r], node::EMPTY_EDGE);
    } else {
        Edge* grown = new_subarray(alloc, c + 1);
        if (c > 0) {
            std::copy(sub, sub + r, grown);
            std::copy(sub + r, sub + c, grown + r + 1);
        }
        store_release(node->subarrays[g], grown);
        if (c > 0) alloc.free_block(sub, subarray_bytes(c), alloc::ALIGN_EXACT);
    }
    store_release(node->rank[g], static_cast<uint16_t>(c + 1));
    store_release(node->bitmap[g], node->bitmap[g] | (uint32_t{1} << (d & 31)));
}

// Takes digit d's (now empty) child out of a published, locked BranchB.
// The bitmap bit and group count go first, so a reader never computes a
// slot past a shrunken subarray; blocks are retired after they are
// unlinked.
void drop_branch_b_child(alloc::NodeAlloc& alloc, BranchB* node, unsigned d, unsigned r) noexcept {
    const unsigned g = d >> 5;
    const unsigned m = node->rank[g];
    Edge* sub = node->subarrays[g];
    store_release(node->bitmap[g], node->bitmap[g] & ~(uint32_t{1} << (d & 31)));
    store_release(node->rank[g], static_cast<uint16_t>(m - 1));
    if (m == 1) {
        store_release(node->subarrays[g], static_cast<Edge*>(nullptr));
        alloc.free_block(sub, subarray_bytes(1), alloc::ALIGN_EXACT);
    } else if (cap(m - 1) == cap(m)) {
        for (unsigned j = r; j + 1 < m; ++j) publish_edge(sub[j], sub[j + 1]);
    } else {
        Edge* shrunk = new_subarray(alloc, m - 1);
        std::copy(sub, sub + r, shrunk);
        std::copy(sub + r + 1, sub + m, shrunk + r);
        store_release(node->subarrays[g], shrunk);
        alloc.free_block(sub, subarray_bytes(m), alloc::ALIGN_EXACT);
    }
}

template <bool Unversioned>
bool insert_occ(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard);

template <bool Unversioned>
bool remove_occ_at(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard);

// A call for a child edge of a branch node whose version word is `version`:
// the unversioned writer keeps the node locked across it, the versioned one
// hands the word down as the child's guard.
template <bool Unversioned, class Call>
inline bool descend(uint32_t& version, Call&& call) {
    if constexpr (Unversioned) {
        lock_node(version);
        const bool r = call(Guard::none());
        unlock_node(version);
        return r;
    } else {
        return call(Guard::counter(&version));
    }
}

template <bool Unversioned, int Slots>
int insert_occ_linear(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
    auto* node = e.block<LinearBranch<Slots>>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        guard.open();
        wrap_mismatch<true>(alloc, e, key, level, f);
        guard.close();
        return -1;  // choose again
    }
    const unsigned d = digit_at(key, f);
    const unsigned n = node->count;
    int i = -1;
    if (Slots == 3 || (node->filter >> (d & 15)) & 1) i = find_digit(node->digits, n, d);
    auto child_call = [&](unsigned slot) {
        return [&alloc, node, slot, key, f](Guard g) {
            return insert_occ<Unversioned>(alloc, node->edges[slot], key, f - 1, g);
        };
    };
    bool added;
    if (i >= 0) {
        added = descend<Unversioned>(node->version, child_call(static_cast<unsigned>(i)));
    } else if (n == Slots) {
        guard.open();
        if constexpr (Slots == 3) {
            upgrade_l3_to_l7<true>(alloc, e);
        } else {
            upgrade_l7_to_b<true>(alloc, e);
        }
        guard.close();
        return -1;
    } else if constexpr (Unversioned) {
        lock_node(node->version);
        const unsigned slot = open_linear_slot(node, n, d);
        added = insert_occ<true>(alloc, node->edges[slot], key, f - 1, Guard::none());
        unlock_node(node->version);
    } else {
        lock_node(node->version);
        const unsigned slot = open_linear_slot(node, n, d);
        unlock_node(node->version);
        added = insert_occ<false>(alloc, node->edges[slot], key, f - 1, Guard::counter(&node->version));
    }
    if (!added) return 0;
    store_population(guard, e, f, 1);
    return 1;
}

template <bool Unversioned>
int insert_occ_branch_b(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
    auto* node = e.block<BranchB>();
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) {
        guard.open();
        wrap_mismatch<true>(alloc, e, key, level, f);
        guard.close();
        return -1;
    }
    const unsigned d = digit_at(key, f);
    const unsigned g = d >> 5;
    if (((node->bitmap[g] >> (d & 31)) & 1) == 0) {
        if (branch_b_children(*node) >= node::UNCOMPRESSED_THRESHOLD) {
            guard.open();
            if (f < level) {
                wrap_skip_level<true>(alloc, e, f + 1, level, (e.word1 & BYTE_MASKS[f]) + 1);
            } else {
                upgrade_b_to_u<true>(alloc, e);
            }
            guard.close();
            return -1;
        }
        lock_node(node->version);
        add_branch_b_child(alloc, node, d);
        unlock_node(node->version);
    }
    const bool added = descend<Unversioned>(node->version, [&](Guard child_guard) {
        return insert_occ<Unversioned>(alloc, occupied_subarray(*node, g)[branch_b_rank(*node, d)], key, f - 1,
                                       child_guard);
    });
    if (!added) return 0;
    store_population(guard, e, f, 1);
    return 1;
}

template <bool Unversioned>
bool insert_occ(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard) {
    const unsigned L = level;
    for (;;) {
        const uint8_t tag = e.tag_byte();
        const node::DecodedTag t = Edge::tag(tag);
        if (t.is_invalid()) fatal("valid edge tag");
        if (t.is_immediate()) {
            const unsigned k = t.key_size;
            const unsigned n = t.count;
            const uint64_t s = key & BYTE_MASKS[k];
            uint64_t keys[16];
            unsigned at;
            if (n == 1) {
                const uint64_t other = e.word0 & BYTE_MASKS[k];
                if (other == s) return false;
                keys[0] = other;
                at = other < s ? 1 : 0;
            } else {
                alignas(16) unsigned char image[16];
                std::memcpy(image, &e, 16);
                const leaf::Position found = leaf::locate(image, n, k, s);
                if (found.found) return false;
                at = static_cast<unsigned>(found.index);
                const ImmedKeys old = immed_keys(e, k, n);
                std::copy(old.keys, old.keys + n, keys);
            }
            std::copy_backward(keys + at, keys + n, keys + n + 1);
            keys[at] = s;
            Edge v{};
            if ((n + 1) * k <= node::IMMED_BYTES_SET) {
                write_immed(v, k, keys, n + 1);
            } else {
                build_leaf<true>(alloc, v, k, keys, n + 1);
            }
            store_guarded(guard, e, v);
            return true;
        }
        switch (tag) {
            case node::TAG_EMPTY: {
                if (L == 8) {
                    auto* node = static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
                    node->level = 8;
                    store_guarded(guard, e, make_edge(node, node::make_word1(node::TAG_LINEAR3, 0)));
                    continue;
                }
                store_guarded(guard, e, Edge{key & BYTE_MASKS[L], node::make_word1(node::immed_tag(L, 1), 0)});
                return true;
            }
            case node::TAG_LINEAR3: {
                const int r = insert_occ_linear<Unversioned, 3>(alloc, e, key, L, guard);
                if (r >= 0) return r == 1;
                continue;
            }
            case node::TAG_LINEAR7: {
                const int r = insert_occ_linear<Unversioned, 7>(alloc, e, key, L, guard);
                if (r >= 0) return r == 1;
                continue;
            }
            case node::TAG_BRANCH_B: {
                const int r = insert_occ_branch_b<Unversioned>(alloc, e, key, L, guard);
                if (r >= 0) return r == 1;
                continue;
            }
            case node::TAG_BRANCH_U: {
                auto* node = e.block<BranchU>();
                Edge& child = node->edges[digit_at(key, L)];
                const bool added = descend<Unversioned>(node->version, [&](Guard child_guard) {
                    return insert_occ<Unversioned>(alloc, child, key, L - 1, child_guard);
                });
                if (!added) return false;
                store_population(guard, e, L, 1);
                return true;
            }
            case node::TAG_FULL:
                return false;
            case node::TAG_LEAF_BITMAP: {
                if (L > 1 && !below_prefix(e.word1, key, L, 1)) {
                    guard.open();
                    wrap_mismatch<true>(alloc, e, key, L, 1);
                    guard.close();
                    continue;
                }
                auto* leaf = e.block<LeafBitmap1>();
                if (leaf == nullptr) fatal("leaf ptr");
                const unsigned b = static_cast<unsigned>(key & 0xff);
                const uint64_t bit = uint64_t{1} << (b & 63);
                guard.open();
                const uint64_t before = leaf->bits[b >> 6];
                store_release(leaf->bits[b >> 6], before | bit);
                if (before & bit) {
                    publish_edge(e, e);
                    guard.close();
                    return false;
                }
                const uint64_t p = (e.word1 & 0xff) + 2;
                if (p == 256 && L == 1) {
                    publish_edge(e, Edge{0, node::make_word1(node::TAG_FULL, 0xff)});
                    guard.close();
                    alloc.free_block(leaf, sizeof(LeafBitmap1), alloc::ALIGN_NODE);
                    return true;
                }
                publish_edge(e, Edge{e.word0, with_pop0(e.word1, 1, p - 1)});
                guard.close();
                return true;
            }
            case node::TAG_LEAF_K1:
            case 6:
            case 7:
            case 8:
            case 9:
            case 10:
            case node::TAG_LEAF_K7: {
                const unsigned k = tag - 4u;
                if (!below_prefix(e.word1, key, L, k)) {
                    guard.open();
                    wrap_mismatch<true>(alloc, e, key, L, k);
                    guard.close();
                    continue;
                }
                auto* block = e.block<unsigned char>();
                if (block == nullptr) fatal("leaf ptr");
                const uint64_t n = (e.word1 & BYTE_MASKS[k]) + 1;
                const uint64_t s = key & BYTE_MASKS[k];
                const int64_t at = leaf_insert_index(block, n, k, s);
                if (at < 0) return false;
                const auto i = static_cast<uint64_t>(at);
                if (n < node::linear_leaf_max(k)) {
                    if (cap(n + 1) == cap(n)) {
                        guard.open();
                        insert_key_published(block, k, n, i, s);
                        publish_edge(e, Edge{e.word0, with_pop0(e.word1, k, n)});
                        guard.close();
                    } else {
                        unsigned char* grown = grown_leaf_block(alloc, block, k, n, i, s);
                        store_guarded(guard, e, make_edge(grown, with_pop0(e.word1, k, n)));
                        alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
                    }
                    return true;
                }
                std::vector<uint64_t> keys;
                if (k == 1) {
                    keys.reserve(n + 1);
                    for (uint64_t j = 0; j < n; ++j) keys.push_back(block[j]);
                    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(i), s);
                    LeafBitmap1* leaf = bitmap_leaf_of(alloc, keys.data(), keys.size());
                    const uint64_t kept = e.word1 & BYTE_MASKS[L] & ~BYTE_MASKS[1];
                    store_guarded(guard, e, make_edge(leaf, node::make_word1(node::TAG_LEAF_BITMAP, kept | n)));
                } else {
                    keys = split_keys(e, k, L, i, key);
                    const unsigned h = highest_diff_byte(keys, L);
                    Edge built;
                    if (h == 0) {
                        LeafBitmap1* leaf = bitmap_leaf_of(alloc, keys.data(), keys.size());
                        built = make_edge(leaf, node::make_word1(node::TAG_LEAF_BITMAP, 32));
                        write_decode(built, 1, L, keys.front());
                    } else {
                        // Built below a private edge, published whole.
                        const unsigned f = h + 1;
                        auto* node =
                            static_cast<LinearBranch3*>(alloc.alloc_block(alloc::NODE64_BYTES, alloc::ALIGN_NODE));
                        node->level = static_cast<uint8_t>(f);
                        built = make_edge(node, node::make_word1(node::TAG_LINEAR3, 0));
                        if (f < L) write_decode(built, f, L, keys.front());
                        uint32_t batch = 0;
                        for (const uint64_t full_key : keys) {
                            insert_occ<Unversioned>(alloc, built, full_key, L,
                                                    Unversioned ? Guard::none() : Guard::counter(&batch));
                        }
                        built.word1 = with_pop0(built.word1, f, 32);
                    }
                    store_guarded(guard, e, built);
                }
                alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
                return true;
            }
            default:
                fatal("valid edge tag");
        }
    }
}

template <bool Unversioned, int Slots>
bool remove_occ_linear(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
    auto* node = e.block<LinearBranch<Slots>>();
    HALVERN_CHECK(node != nullptr);
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) return false;
    const unsigned d = digit_at(key, f);
    if (((node->filter >> (d & 15)) & 1) == 0) return false;
    const unsigned n = node->count;
    HALVERN_CHECK(n <= Slots);
    const int i = find_digit(node->digits, n, d);
    if (i < 0) return false;
    Edge& child = node->edges[i];
    if (!descend<Unversioned>(node->version, [&](Guard child_guard) {
            return remove_occ_at<Unversioned>(alloc, child, key, f - 1, child_guard);
        })) {
        return false;
    }
    if (!child.is_empty()) {
        store_population(guard, e, f, ~uint64_t{0});
        return true;
    }
    lock_node(node->version);
    close_linear_slot(node, n, static_cast<unsigned>(i));
    unlock_node(node->version);
    RetireList later;
    guard.open();
    if (n == 1) {
        free_branch_node(alloc, node, Slots == 3, &later);
        publish_edge(e, node::EMPTY_EDGE);
    } else {
        Edge v = e;
        if (f <= 7) v.word1 = add_to_pop0(v.word1, f, ~uint64_t{0});
        if (Slots == 7 && n - 1 <= node::LINEAR7_TO_LINEAR3) downgrade_l7_to_l3<true>(alloc, v, &later);
        publish_edge(e, v);
    }
    guard.close();
    later.release(alloc);
    return true;
}

template <bool Unversioned>
bool remove_occ_branch_b(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
    auto* node = e.block<BranchB>();
    HALVERN_CHECK(node != nullptr);
    const unsigned f = node->level;
    if (!below_prefix(e.word1, key, level, f)) return false;
    const unsigned d = digit_at(key, f);
    const unsigned g = d >> 5;
    if (((node->bitmap[g] >> (d & 31)) & 1) == 0) return false;
    const unsigned r = branch_b_rank(*node, d);
    HALVERN_CHECK(node->subarrays[g] != nullptr);
    Edge& child = node->subarrays[g][r];
    if (!descend<Unversioned>(node->version, [&](Guard child_guard) {
            return remove_occ_at<Unversioned>(alloc, child, key, f - 1, child_guard);
        })) {
        return false;
    }
    if (!child.is_empty()) {
        store_population(guard, e, f, ~uint64_t{0});
        return true;
    }
    lock_node(node->version);
    drop_branch_b_child(alloc, node, d, r);
    unlock_node(node->version);
    const unsigned total = branch_b_children(*node);
    RetireList later;
    guard.open();
    if (total == 0) {
        mark_obsolete(node->version);
        later.add(node, sizeof(BranchB), alloc::ALIGN_NODE);
        publish_edge(e, node::EMPTY_EDGE);
    } else {
        Edge v = e;
        if (f <= 7) v.word1 = add_to_pop0(v.word1, f, ~uint64_t{0});
        if (total <= node::DEMOTION_THRESHOLD_B) downgrade_b_to_l7<true>(alloc, v, &later);
        publish_edge(e, v);
    }
    guard.close();
    later.release(alloc);
    return true;
}

template <bool Unversioned>
bool remove_occ_branch_u(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) {
    auto* node = e.block<BranchU>();
    HALVERN_CHECK(node != nullptr);
    Edge& child = node->edges[digit_at(key, level)];
    if (!descend<Unversioned>(node->version, [&](Guard child_guard) {
            return remove_occ_at<Unversioned>(alloc, child, key, level - 1, child_guard);
        })) {
        return false;
    }
    if (!child.is_empty()) {
        store_population(guard, e, level, ~uint64_t{0});
        return true;
    }
    const unsigned total = branch_u_children_capped(*node);
    RetireList later;
    guard.open();
    if (total == 0) {
        mark_obsolete(node->version);
        later.add(node, sizeof(BranchU), alloc::ALIGN_NODE);
        publish_edge(e, node::EMPTY_EDGE);
    } else {
        Edge v = e;
        if (level <= 7) v.word1 = add_to_pop0(v.word1, level, ~uint64_t{0});
        if (total <= node::DEMOTION_THRESHOLD_U) downgrade_u_to_b<true>(alloc, v, level, &later);
        publish_edge(e, v);
    }
    guard.close();
    later.release(alloc);
    return true;
}

template <bool Unversioned>
bool remove_occ_at(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard) {
    for (;;) {
        const uint8_t tag = e.tag_byte();
        const node::DecodedTag t = Edge::tag(tag);
        if (t.is_invalid()) fatal("valid edge tag");
        if (t.is_immediate()) {
            const int i = immediate_find(e, t.key_size, t.count, key);
            if (i < 0) return false;
            store_guarded(guard, e, immediate_without(e, t.key_size, t.count, static_cast<unsigned>(i)));
            return true;
        }
        switch (tag) {
            case node::TAG_EMPTY:
                return false;
            case node::TAG_LINEAR3:
                return remove_occ_linear<Unversioned, 3>(alloc, e, key, level, guard);
            case node::TAG_LINEAR7:
                return remove_occ_linear<Unversioned, 7>(alloc, e, key, level, guard);
            case node::TAG_BRANCH_B:
                return remove_occ_branch_b<Unversioned>(alloc, e, key, level, guard);
            case node::TAG_BRANCH_U:
                return remove_occ_branch_u<Unversioned>(alloc, e, key, level, guard);
            case node::TAG_FULL:
                store_guarded(guard, e, expand_full_range(alloc, level));
                continue;
            case node::TAG_LEAF_BITMAP: {
                if (level >= 2 && !below_prefix(e.word1, key, level, 1)) return false;
                auto* leaf = e.block<LeafBitmap1>();
                HALVERN_CHECK(leaf != nullptr);
                const unsigned b = static_cast<unsigned>(key & 0xff);
                const uint64_t bit = uint64_t{1} << (b & 63);
                if ((leaf->bits[b >> 6] & bit) == 0) return false;
                guard.open();
                store_release(leaf->bits[b >> 6], leaf->bits[b >> 6] & ~bit);
                const uint64_t pop0 = e.word1 & 0xff;
                if (pop0 >= node::BITMAP_LEAF_FLOOR) {
                    publish_edge(e, Edge{e.word0, with_pop0(e.word1, 1, pop0 - 1)});
                    guard.close();
                    return true;
                }
                uint64_t keys[256];
                const std::size_t n = bitmap_bytes(*leaf, keys);
                Edge v{};
                build_leaf<true>(alloc, v, 1, keys, n);
                if (level >= 2) v.word1 |= e.word1 & BYTE_MASKS[level] & ~BYTE_MASKS[1];
                publish_edge(e, v);
                guard.close();
                alloc.free_block(leaf, sizeof(LeafBitmap1), alloc::ALIGN_NODE);
                return true;
            }
            default: {
                const unsigned k = tag - 4u;  // linear leaf
                if (!below_prefix(e.word1, key, level, k)) return false;
                auto* block = e.block<unsigned char>();
                if (block == nullptr) fatal("leaf ptr");
                const uint64_t n = (e.word1 & BYTE_MASKS[k]) + 1;
                const leaf::Position at = leaf::locate(block, static_cast<unsigned>(n), k, key & BYTE_MASKS[k]);
                if (!at.found) return false;
                const uint64_t i = at.index;
                if (n <= node::IMMED_BYTES_SET / level) {
                    store_guarded(guard, e, condensed_leaf(e, block, k, level, n, i));
                    alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
                } else if (cap(n - 1) == cap(n)) {
                    guard.open();
                    remove_key_published(block, k, n, i);
                    publish_edge(e, Edge{e.word0, with_pop0(e.word1, k, n - 2)});
                    guard.close();
                } else {
                    unsigned char* shrunk = shrunk_leaf_block(alloc, block, k, n, i);
                    store_guarded(guard, e, make_edge(shrunk, with_pop0(e.word1, k, n - 2)));
                    alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
                }
                return true;
            }
        }
    }
}

}  // namespace

template <bool Unversioned>
bool insert_with_path_occ(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level, InsertPath& path,
                          bool batch, uint32_t* batch_counter) {
    path.flush_and_forget();
    const Guard guard = Unversioned ? Guard::none() : Guard::top(alloc, batch, batch_counter);
    return insert_occ<Unversioned>(alloc, edge, key, level, guard);
}

template <bool Unversioned>
bool remove_occ(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level, bool batch,
                uint32_t* batch_counter) {
    const Guard guard = Unversioned ? Guard::none() : Guard::top(alloc, batch, batch_counter);
    return remove_occ_at<Unversioned>(alloc, edge, key, level, guard);
}

template bool insert_with_path_occ<false>(alloc::NodeAlloc&, Edge&, uint64_t, unsigned, InsertPath&, bool, uint32_t*);
template bool insert_with_path_occ<true>(alloc::NodeAlloc&, Edge&, uint64_t, unsigned, InsertPath&, bool, uint32_t*);
template bool remove_occ<false>(alloc::NodeAlloc&, Edge&, uint64_t, unsigned, bool, uint32_t*);
template bool remove_occ<true>(alloc::NodeAlloc&, Edge&, uint64_t, unsigned, bool, uint32_t*);

// ===========================================================================
// Subtree release
// ===========================================================================

namespace {

template <int Slots, class Child, class Give>
void release_linear(LinearBranch<Slots>* node, const Child& child, const Give& give) noexcept {
    HALVERN_CHECK(node != nullptr && node->count <= Slots);
    for (unsigned i = 0; i < node->count; ++i) child(node->edges[i]);
    give(node, sizeof(LinearBranch<Slots>), alloc::ALIGN_NODE);
}

// Walks the subtree below an edge depth first, giving each node's children
// back before the node, and empties the edge. InPlace: child edges are
// cleared inside their nodes; otherwise they are copied out first and the
// nodes are only read.
template <bool IsMap, bool InPlace, class Give, class Clear>
void release_walk(Edge& edge, const Give& give, const Clear& clear) noexcept {
    const uint8_t tag = edge.tag_byte();
    const node::DecodedTag t = Edge::tag(tag);
    if (t.is_invalid()) return;
    auto child = [&](Edge& c) {
        if constexpr (InPlace) {
            release_walk<IsMap, InPlace>(c, give, clear);
        } else {
            Edge copy = c;
            release_walk<IsMap, InPlace>(copy, give, clear);
        }
    };
    if (t.is_immediate()) {
        if (IsMap && t.count >= 2) {
            HALVERN_CHECK(edge.word0 != 0);
            give(edge.block<void>(), cap(t.count) * 8, alloc::ALIGN_EXACT);
        }
        clear(edge);
        return;
    }
    switch (tag) {
        case node::TAG_EMPTY:
        case node::TAG_FULL:
            break;
        case node::TAG_LINEAR3:
            release_linear<3>(edge.block<LinearBranch3>(), child, give);
            break;
        case node::TAG_LINEAR7:
            release_linear<7>(edge.block<LinearBranch7>(), child, give);
            break;
        case node::TAG_BRANCH_B: {
            auto* node = edge.block<BranchB>();
            HALVERN_CHECK(node != nullptr);
            for (unsigned g = 0; g < 8; ++g) {
                const unsigned c = node->rank[g];
                if (c == 0) continue;
                Edge* sub = node->subarrays[g];
                HALVERN_CHECK(sub != nullptr);
                for (unsigned i = 0; i < c; ++i) child(sub[i]);
                give(sub, subarray_bytes(c), alloc::ALIGN_EXACT);
            }
            give(node, alloc::NODE128_BYTES, alloc::ALIGN_NODE);
            break;
        }
        case node::TAG_BRANCH_U: {
            auto* node = edge.block<BranchU>();
            HALVERN_CHECK(node != nullptr);
            for (Edge& c : node->edges) {
                if (c.tag_byte() != 0) child(c);
            }
            give(node, alloc::BRANCH_U_BYTES, alloc::ALIGN_NODE);
            break;
        }
        case node::TAG_LEAF_BITMAP: {
            if constexpr (IsMap) {
                auto* leaf = edge.block<LeafBitmapL>();
                HALVERN_CHECK(leaf != nullptr);
                for (unsigned g = 0; g < 8; ++g) {
                    if (leaf->bitmap[g] == 0) continue;
                    HALVERN_CHECK(leaf->values[g] != nullptr);
                    give(leaf->values[g], cap(popcount32(leaf->bitmap[g])) * 8, alloc::ALIGN_EXACT);
                }
                give(leaf, sizeof(LeafBitmapL), alloc::ALIGN_NODE);
            } else {
                HALVERN_CHECK(edge.word0 != 0);
                give(edge.block<void>(), sizeof(LeafBitmap1), alloc::ALIGN_NODE);
            }
            break;
        }
        default: {
            const unsigned k = tag - 4u;  // linear leaf
            const uint64_t n = (edge.word1 & BYTE_MASKS[k]) + 1;
            HALVERN_CHECK(edge.word0 != 0);
            give(edge.block<void>(), cap(n) * (IsMap ? 8 + k : k), alloc::ALIGN_EXACT);
            break;
        }
    }
    clear(edge);
}

}  // namespace

template <bool Deferred, bool IsMap>
void free_subtree(alloc::NodeAlloc& alloc, Edge& edge) noexcept {
    const auto give = [&alloc](void* block, uint64_t size, uint64_t align) { alloc.free_block(block, size, align); };
    const auto clear = [](Edge& e) { set_edge<Deferred>(e, node::EMPTY_EDGE); };
    release_walk<IsMap, !Deferred>(edge, give, clear);
}

template <bool IsMap>
void free_subtree_unpublished(alloc::NodeAlloc& alloc, Edge& edge) noexcept {
    const auto give = [&alloc](void* block, uint64_t size, uint64_t align) {
        alloc.free_unpublished(block, size, align);
    };
    const auto clear = [](Edge& e) { e = node::EMPTY_EDGE; };
    release_walk<IsMap, true>(edge, give, clear);
}

template void free_subtree<false, false>(alloc::NodeAlloc&, Edge&) noexcept;
template void free_subtree<false, true>(alloc::NodeAlloc&, Edge&) noexcept;
template void free_subtree<true, false>(alloc::NodeAlloc&, Edge&) noexcept;
template void free_subtree<true, true>(alloc::NodeAlloc&, Edge&) noexcept;
template void free_subtree_unpublished<false>(alloc::NodeAlloc&, Edge&) noexcept;
template void free_subtree_unpublished<true>(alloc::NodeAlloc&, Edge&) noexcept;

}  // namespace halvern::mutate
