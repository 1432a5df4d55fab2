// Set mutation: leaf builder, single-writer and reader-safe insertion and
// removal, subtree release. See mutate_publish.h for the writer protocol.
#include "mutate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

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

// A copy of a linear leaf's keys with one inserted, in a new block of
// capacity class cap(n + 1).
unsigned char* grown_leaf_block(alloc::NodeAlloc& alloc, const unsigned char* old, unsigned key_size, uint64_t n,
                                uint64_t i, uint64_t suffix) noexcept {
    auto* block = static_cast<unsigned char*>(alloc.alloc_block(cap(n + 1) * key_size, alloc::ALIGN_EXACT));
    std::memcpy(block, old, i * key_size);
    store_le(block + i * key_size, key_size, suffix);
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
    std::vector<uint64_t> keys = leaf::shared_keys::keys_vec(leaf_edge.block<const void>(), key_size,
                                                             static_cast<unsigned>(node::LINEAR_LEAF_MAX));
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(i), key & BYTE_MASKS[key_size]);
    uint64_t high = key & ~BYTE_MASKS[level];
    if (level > key_size) high |= decode_value(leaf_edge, key_size, level) << (8 * key_size);
    for (uint64_t& k : keys) k |= high;
    return keys;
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

LeafBitmap1* bitmap_leaf_of(alloc::NodeAlloc& alloc, const uint64_t* keys, std::size_t n) noexcept {
    auto* leaf = static_cast<LeafBitmap1*>(alloc.alloc_block(sizeof(LeafBitmap1), alloc::ALIGN_NODE));
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned b = static_cast<unsigned>(keys[i] & 0xff);
        leaf->bits[b >> 6] |= uint64_t{1} << (b & 63);
    }
    return leaf;
}

// ===========================================================================
// Leaf builder
// ===========================================================================

template <bool Deferred>
void build_leaf(alloc::NodeAlloc& alloc, Edge& edge, unsigned key_size, const uint64_t* keys,
                std::size_t n) noexcept {
    HALVERN_CHECK(key_size >= 1 && key_size <= 7 && n >= 1);
    auto* block = static_cast<unsigned char*>(alloc.alloc_block(cap(n) * key_size, alloc::ALIGN_EXACT));
    for (std::size_t i = 0; i < n; ++i) store_le(block + i * key_size, key_size, keys[i]);
    const uint64_t word1 = node::make_word1(node::leaf_tag(key_size), (n - 1) & BYTE_MASKS[key_size]);
    set_edge<Deferred>(edge, make_edge(block, word1));
}

template void build_leaf<false>(alloc::NodeAlloc&, Edge&, unsigned, const uint64_t*, std::size_t) noexcept;
template void build_leaf<true>(alloc::NodeAlloc&, Edge&, unsigned, const uint64_t*, std::size_t) noexcept;

// ===========================================================================
// Set insertion, single writer
// ===========================================================================

namespace {

// The keys of a set immediate of n K-byte suffixes with suffix s added in
// order, into keys (room for n + 1); false when s is there already.
bool immediate_keys_with(const Edge& e, unsigned key_size, unsigned n, uint64_t s, uint64_t* keys) noexcept {
    if (n == 1) {
        const uint64_t other = e.word0 & BYTE_MASKS[key_size];
        if (other == s) return false;
        keys[0] = std::min(other, s);
        keys[1] = std::max(other, s);
        return true;
    }
    alignas(16) unsigned char image[16];
    std::memcpy(image, &e, 16);
    const leaf::Position at = leaf::locate(image, n, key_size, s);
    if (at.found) return false;
    const ImmedKeys old = immed_keys(e, key_size, n);
    std::copy(old.keys, old.keys + at.index, keys);
    keys[at.index] = s;
    std::copy(old.keys + at.index, old.keys + n, keys + at.index + 1);
    return true;
}

// n ascending K-byte suffixes written into an edge: an immediate while
// they fit in 15 bytes, else a linear leaf.
template <bool Deferred>
void write_keys(alloc::NodeAlloc& alloc, Edge& edge, unsigned key_size, const uint64_t* keys, unsigned n) noexcept {
    if (n * key_size <= node::IMMED_BYTES_SET) {
        write_immed(edge, key_size, keys, n);
    } else {
        build_leaf<Deferred>(alloc, edge, key_size, keys, n);
    }
}

// Suffix s goes in at index i of a set linear leaf of n K-byte keys with
// room for one more: in place while the capacity class holds, else in a
// larger block. Deferred = false: the single writer (plain stores, the
// guard unused); true: the reader-safe writer (one window of the guard,
// the old block given back after it). Returns the leaf's block.
template <bool Deferred>
unsigned char* insert_into_linear_leaf(alloc::NodeAlloc& alloc, Edge& e, unsigned char* block, unsigned key_size,
                                       uint64_t n, uint64_t i, uint64_t s, Guard& guard) noexcept {
    const unsigned k = key_size;
    if (cap(n + 1) == cap(n)) {
        open_window<Deferred>(guard);
        edit_leaf<Deferred>(
            [&] { leaf::shared_keys::insert_at(block, k, static_cast<unsigned>(n), static_cast<unsigned>(i), s); });
        set_edge<Deferred>(e, Edge{e.word0, with_pop0(e.word1, k, n)});
        close_window<Deferred>(guard);
        return block;
    }
    unsigned char* grown = grown_leaf_block(alloc, block, k, n, i, s);
    replace_edge<Deferred>(guard, e, make_edge(grown, with_pop0(e.word1, k, n)));
    alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
    return grown;
}

// A full 1-byte linear leaf of slot level L with last byte d added: the
// edge of a LeafBitmap1 that keeps the leaf's skipped key bytes.
Edge bitmap_leaf_with(alloc::NodeAlloc& alloc, const Edge& e, const unsigned char* block, uint64_t n, uint64_t d,
                      unsigned level) noexcept {
    uint64_t keys[node::LINEAR_LEAF_MAX_K1 + 1];
    HALVERN_CHECK(n <= node::LINEAR_LEAF_MAX_K1);
    for (uint64_t j = 0; j < n; ++j) keys[j] = block[j];
    keys[n] = d;
    LeafBitmap1* leaf = bitmap_leaf_of(alloc, keys, n + 1);
    const uint64_t kept = e.word1 & BYTE_MASKS[level] & ~BYTE_MASKS[1];
    return make_edge(leaf, node::make_word1(node::TAG_LEAF_BITMAP, kept | n));
}

// A full K-byte linear leaf (K >= 2) of slot level L that takes `key` at
// index i, rebuilt into target (see split_full_leaf in mutate.h); reinsert
// (target, key) puts back each of the 33 keys when they need a branch.
template <class Reinsert>
void split_set_leaf(alloc::NodeAlloc& alloc, const Edge old, Edge& target, uint64_t key, unsigned level,
                    unsigned key_size, uint64_t i, Reinsert&& reinsert) {
    const std::vector<uint64_t> keys = split_keys(old, key_size, level, i, key);
    split_full_leaf(
        alloc, target, level, keys, [](uint64_t k) { return k; },
        [&alloc](const std::vector<uint64_t>& run) {
            return make_edge(bitmap_leaf_of(alloc, run.data(), run.size()),
                             node::make_word1(node::TAG_LEAF_BITMAP, run.size() - 1));
        },
        reinsert);
}

}  // namespace

namespace {

// What an insertion did at an edge that is no branch: the key went in
// (every edge passed then gains one), it was there already, or the edge
// was rewritten (a new root branch, a wrap) and the step is chosen again.
// The single writer's steps are its descent loop's own body, forced
// inline.
enum class LeafInsert : uint8_t { Added, Present, Again };

// Where a key goes in a set linear leaf of K-byte keys: the leaf's block,
// population and the key's suffix and position.
struct LeafSpot {
    unsigned char* block;
    uint64_t n;
    uint64_t suffix;
    leaf::Position at;
};

inline LeafSpot spot_in_leaf(const Edge& e, unsigned k, uint64_t key) noexcept {
    auto* block = e.block<unsigned char>();
    if (block == nullptr) fatal("leaf ptr");
    const uint64_t n = population_of(e, k);
    const uint64_t suffix = key & BYTE_MASKS[k];
    return {block, n, suffix, leaf::locate_for_insert(block, static_cast<unsigned>(n), k, suffix)};
}

// I: immediates hold whole slot-level suffixes (K = L).
[[gnu::always_inline]] inline LeafInsert flat_into_immediate(alloc::NodeAlloc& alloc, Edge& e,
                                                           const node::DecodedTag& t, uint64_t key,
                                                           InsertPath& path) noexcept {
    path.flush_and_forget();
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    uint64_t keys[16];
    if (!immediate_keys_with(e, k, n, key & BYTE_MASKS[k], keys)) return LeafInsert::Present;
    write_keys<false>(alloc, e, k, keys, n + 1);
    return LeafInsert::Added;
}

// An empty root edge gets a branch to go on below; any other empty edge
// the key as a one-key immediate.
[[gnu::always_inline]] inline LeafInsert flat_into_empty(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level,
                                                       InsertPath& path) noexcept {
    path.flush_and_forget();
    if (level == 8) {
        e = new_linear_branch(alloc, 8);
        return LeafInsert::Again;
    }
    e = Edge{key & BYTE_MASKS[level], node::make_word1(node::immed_tag(level, 1), 0)};
    return LeafInsert::Added;
}

// A LeafBitmap1 takes the key's bit; at slot level 1 it records the path,
// and its 256th key turns it into a full-range edge.
[[gnu::always_inline]] inline LeafInsert flat_into_bitmap_leaf(alloc::NodeAlloc& alloc, Edge& e, uint64_t key,
                                                             unsigned level, InsertPath& path) noexcept {
    if (level > 1 && !below_prefix(e.word1, key, level, 1)) {
        path.flush_and_forget();
        wrap_mismatch<false>(alloc, e, key, level, 1);
        return LeafInsert::Again;
    }
    auto* leaf = e.block<LeafBitmap1>();
    if (leaf == nullptr) fatal("leaf ptr");
    const unsigned b = static_cast<unsigned>(key & 0xff);
    const uint64_t bit = uint64_t{1} << (b & 63);
    const uint64_t before = leaf->bits[b >> 6];
    leaf->bits[b >> 6] = before | bit;
    if (before & bit) return LeafInsert::Present;
    const uint64_t p = (e.word1 & 0xff) + 2;
    if (p == 256 && level == 1) {
        alloc.free_block(leaf, sizeof(LeafBitmap1), alloc::ALIGN_NODE);
        e = Edge{0, node::make_word1(node::TAG_FULL, 0xff)};
        path.flush_and_forget();
        return LeafInsert::Added;
    }
    e.word1 = with_pop0(e.word1, 1, p - 1);
    if (level == 1) record_path(path, &e, key, leaf, nullptr, p);
    return LeafInsert::Added;
}

// A linear leaf of K-byte keys takes the key in place or in a larger
// block; a full one becomes a bitmap leaf (K = 1) or is split. J: a 1-byte
// leaf keeps the path on a prefix mismatch and for a key it holds.
[[gnu::always_inline]] inline LeafInsert flat_into_linear_leaf(alloc::NodeAlloc& alloc, Edge& e, unsigned k,
                                                             uint64_t key, unsigned level, InsertPath& path) {
    if (k != 1) path.flush_and_forget();
    if (!below_prefix(e.word1, key, level, k)) {
        wrap_mismatch<false>(alloc, e, key, level, k);
        return LeafInsert::Again;
    }
    const LeafSpot spot = spot_in_leaf(e, k, key);
    if (spot.at.found) return LeafInsert::Present;
    unsigned char* block = spot.block;
    const uint64_t n = spot.n;
    const uint64_t s = spot.suffix;
    const uint64_t i = spot.at.index;
    if (n < node::linear_leaf_max(k)) {
        Guard none = Guard::none();  // the single writer's leaf edits take no window
        block = insert_into_linear_leaf<false>(alloc, e, block, k, n, i, s, none);
        if (k == 1 && level == 1) {
            record_path(path, &e, key, nullptr, block, n + 1);
        } else if (k == 1) {
            path.flush_and_forget();
        }
        return LeafInsert::Added;
    }
    path.flush_and_forget();
    if (k == 1) {
        e = bitmap_leaf_with(alloc, e, block, n, s, level);
        if (level == 1) record_path(path, &e, key, e.block<LeafBitmap1>(), nullptr, n + 1);
    } else {
        split_set_leaf(alloc, e, e, key, level, k, i, [&alloc, &path, level](Edge& target, uint64_t full_key) {
            insert_with_path_flat(alloc, target, full_key, level, path);
        });
    }
    alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
    return LeafInsert::Added;
}

}  // namespace

bool insert_with_path_flat(alloc::NodeAlloc& alloc, Edge& root, uint64_t key, unsigned level, InsertPath& path) {
    DescentList descent;
    Edge* e = &root;
    unsigned L = level;
    for (;;) {
        const uint8_t tag = e->tag_byte();
        const node::DecodedTag t = Edge::tag(tag);
        LeafInsert done;
        if (t.is_immediate()) {
            done = flat_into_immediate(alloc, *e, t, key, path);
        } else {
            switch (tag) {
                case node::TAG_LINEAR3:
                    e = next_edge(e, insert_flat_linear<3>(alloc, *e, key, L, path, descent));
                    continue;
                case node::TAG_LINEAR7:
                    e = next_edge(e, insert_flat_linear<7>(alloc, *e, key, L, path, descent));
                    continue;
                case node::TAG_BRANCH_B:
                    e = next_edge(e, insert_flat_branch_b(alloc, *e, key, L, path, descent));
                    continue;
                case node::TAG_BRANCH_U:
                    e = insert_flat_branch_u(*e, key, L, descent);
                    continue;
                case node::TAG_EMPTY:
                    done = flat_into_empty(alloc, *e, key, L, path);
                    break;
                case node::TAG_FULL:
                    return false;
                case node::TAG_LEAF_BITMAP:
                    done = flat_into_bitmap_leaf(alloc, *e, key, L, path);
                    break;
                case node::TAG_LEAF_K1:
                case node::TAG_LEAF_K2:
                case node::TAG_LEAF_K3:
                case node::TAG_LEAF_K4:
                case node::TAG_LEAF_K5:
                case node::TAG_LEAF_K6:
                case node::TAG_LEAF_K7:
                    done = flat_into_linear_leaf(alloc, *e, node::leaf_key_size(tag), key, L, path);
                    break;
                default:
                    fatal("valid immediate tag");
            }
        }
        if (done == LeafInsert::Again) continue;
        return done == LeafInsert::Added && descent.finish(path);
    }
}

// ===========================================================================
// Set insertion, reader-safe
// ===========================================================================

namespace {

template <bool Unversioned>
bool insert_occ(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard);

[[gnu::always_inline]] inline LeafInsert occ_into_immediate(alloc::NodeAlloc& alloc, Edge& e, const node::DecodedTag& t,
                                                            uint64_t key, Guard& guard) noexcept {
    const unsigned k = t.key_size;
    const unsigned n = t.count;
    uint64_t keys[16];
    if (!immediate_keys_with(e, k, n, key & BYTE_MASKS[k], keys)) return LeafInsert::Present;
    Edge v{};
    write_keys<true>(alloc, v, k, keys, n + 1);
    store_guarded(guard, e, v);
    return LeafInsert::Added;
}

[[gnu::always_inline]] inline LeafInsert occ_into_empty(alloc::NodeAlloc& alloc, Edge& e, uint64_t key,
                                                        unsigned level, Guard& guard) noexcept {
    if (level == 8) {
        store_guarded(guard, e, new_linear_branch(alloc, 8));
        return LeafInsert::Again;
    }
    store_guarded(guard, e, Edge{key & BYTE_MASKS[level], node::make_word1(node::immed_tag(level, 1), 0)});
    return LeafInsert::Added;
}

// The bit and the population change in one window of the guard; a key
// already present closes the window with the edge as it was.
[[gnu::always_inline]] inline LeafInsert occ_into_bitmap_leaf(alloc::NodeAlloc& alloc, Edge& e, uint64_t key,
                                                              unsigned level, Guard& guard) noexcept {
    if (level > 1 && !below_prefix(e.word1, key, level, 1)) {
        wrap_guarded(guard, alloc, e, key, level, 1);
        return LeafInsert::Again;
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
        return LeafInsert::Present;
    }
    const uint64_t p = (e.word1 & 0xff) + 2;
    if (p == 256 && level == 1) {
        publish_edge(e, Edge{0, node::make_word1(node::TAG_FULL, 0xff)});
        guard.close();
        alloc.free_block(leaf, sizeof(LeafBitmap1), alloc::ALIGN_NODE);
        return LeafInsert::Added;
    }
    publish_edge(e, Edge{e.word0, with_pop0(e.word1, 1, p - 1)});
    guard.close();
    return LeafInsert::Added;
}

// A full leaf's replacement is built below a private edge and published
// whole.
template <bool Unversioned>
[[gnu::always_inline]] inline LeafInsert occ_into_linear_leaf(alloc::NodeAlloc& alloc, Edge& e, unsigned k,
                                                              uint64_t key, unsigned level, Guard& guard) {
    if (!below_prefix(e.word1, key, level, k)) {
        wrap_guarded(guard, alloc, e, key, level, k);
        return LeafInsert::Again;
    }
    const LeafSpot spot = spot_in_leaf(e, k, key);
    if (spot.at.found) return LeafInsert::Present;
    if (spot.n < node::linear_leaf_max(k)) {
        insert_into_linear_leaf<true>(alloc, e, spot.block, k, spot.n, spot.at.index, spot.suffix, guard);
        return LeafInsert::Added;
    }
    if (k == 1) {
        store_guarded(guard, e, bitmap_leaf_with(alloc, e, spot.block, spot.n, spot.suffix, level));
    } else {
        Edge built{};
        uint32_t batch = 0;
        split_set_leaf(alloc, e, built, key, level, k, spot.at.index,
                       [&alloc, &batch, level](Edge& target, uint64_t full_key) {
                           insert_occ<Unversioned>(alloc, target, full_key, level,
                                                   Unversioned ? Guard::none() : Guard::counter(&batch));
                       });
        store_guarded(guard, e, built);
    }
    alloc.free_block(spot.block, cap(spot.n) * k, alloc::ALIGN_EXACT);
    return LeafInsert::Added;
}

template <bool Unversioned>
bool insert_occ(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard) {
    for (;;) {
        const uint8_t tag = e.tag_byte();
        const node::DecodedTag t = Edge::tag(tag);
        if (t.is_invalid()) fatal("valid edge tag");
        LeafInsert done;
        if (t.is_immediate()) {
            done = occ_into_immediate(alloc, e, t, key, guard);
        } else {
            switch (tag) {
                case node::TAG_LINEAR3:
                case node::TAG_LINEAR7:
                case node::TAG_BRANCH_B:
                case node::TAG_BRANCH_U: {
                    const BranchInsert r = insert_occ_branch<Unversioned>(
                        alloc, e, tag, key, level, guard,
                        [&alloc, key](Edge& child, unsigned child_level, Guard child_guard) {
                            return insert_occ<Unversioned>(alloc, child, key, child_level, child_guard);
                        });
                    if (r == BranchInsert::retry) continue;
                    return r == BranchInsert::added;
                }
                case node::TAG_EMPTY:
                    done = occ_into_empty(alloc, e, key, level, guard);
                    break;
                case node::TAG_FULL:
                    return false;
                case node::TAG_LEAF_BITMAP:
                    done = occ_into_bitmap_leaf(alloc, e, key, level, guard);
                    break;
                case node::TAG_LEAF_K1:
                case node::TAG_LEAF_K2:
                case node::TAG_LEAF_K3:
                case node::TAG_LEAF_K4:
                case node::TAG_LEAF_K5:
                case node::TAG_LEAF_K6:
                case node::TAG_LEAF_K7:
                    done = occ_into_linear_leaf<Unversioned>(alloc, e, node::leaf_key_size(tag), key, level, guard);
                    break;
                default:
                    fatal("valid edge tag");
            }
        }
        if (done != LeafInsert::Again) return done == LeafInsert::Added;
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

template bool insert_with_path_occ<false>(alloc::NodeAlloc&, Edge&, uint64_t, unsigned, InsertPath&, bool, uint32_t*);
template bool insert_with_path_occ<true>(alloc::NodeAlloc&, Edge&, uint64_t, unsigned, InsertPath&, bool, uint32_t*);

// ===========================================================================
// Set removal
// ===========================================================================

namespace {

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
        if (j != i) keys[m++] = prefix | load_le(block + j * key_size, key_size);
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

// The 1-byte linear leaf a LeafBitmap1 below its floor becomes, keeping
// the skipped key bytes of its edge (slot level L).
template <bool Deferred>
Edge linear_leaf_of_bitmap(alloc::NodeAlloc& alloc, const Edge& e, const LeafBitmap1& leaf, unsigned level) noexcept {
    uint64_t keys[256];
    const std::size_t n = bitmap_bytes(leaf, keys);
    Edge v{};
    build_leaf<Deferred>(alloc, v, 1, keys, n);
    v.word1 |= e.word1 & BYTE_MASKS[level] & ~BYTE_MASKS[1];
    return v;
}

// Removal from the three leaf kinds, by the single writer (Deferred =
// false: plain stores, the guard unused) or the reader-safe one (each
// change in one window of the guard, a replaced block given back after).

template <bool Deferred>
bool remove_from_immediate(Edge& e, const node::DecodedTag& t, uint64_t key, Guard& guard) noexcept {
    const int i = immediate_find(e, t.key_size, t.count, key);
    if (i < 0) return false;
    replace_edge<Deferred>(guard, e, immediate_without(e, t.key_size, t.count, static_cast<unsigned>(i)));
    return true;
}

// Below its floor a LeafBitmap1 becomes a 1-byte linear leaf.
template <bool Deferred>
bool remove_from_bitmap_leaf(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard& guard) noexcept {
    if (level >= 2 && !below_prefix(e.word1, key, level, 1)) return false;
    auto* leaf = e.block<LeafBitmap1>();
    HALVERN_CHECK(leaf != nullptr);
    const unsigned b = static_cast<unsigned>(key & 0xff);
    const uint64_t bit = uint64_t{1} << (b & 63);
    uint64_t& word = leaf->bits[b >> 6];
    if ((word & bit) == 0) return false;
    const uint64_t pop0 = e.word1 & 0xff;
    const bool condense = pop0 < node::BITMAP_LEAF_FLOOR;
    open_window<Deferred>(guard);
    store_word<Deferred>(word, word & ~bit);
    set_edge<Deferred>(e, condense ? linear_leaf_of_bitmap<Deferred>(alloc, e, *leaf, level)
                                   : Edge{e.word0, with_pop0(e.word1, 1, pop0 - 1)});
    close_window<Deferred>(guard);
    if (condense) alloc.free_block(leaf, sizeof(LeafBitmap1), alloc::ALIGN_NODE);
    return true;
}

// A linear leaf of n <= 15 / L keys condenses into an immediate (or the
// empty edge); a larger one closes up in place while its capacity class
// holds, else moves to a smaller block.
template <bool Deferred>
bool remove_from_linear_leaf(alloc::NodeAlloc& alloc, Edge& e, unsigned key_size, uint64_t key, unsigned level,
                             Guard& guard) noexcept {
    const unsigned k = key_size;
    if (!below_prefix(e.word1, key, level, k)) return false;
    auto* block = e.block<unsigned char>();
    if (block == nullptr) fatal("leaf ptr");
    const uint64_t n = population_of(e, k);
    const leaf::Position at = leaf::locate(block, static_cast<unsigned>(n), k, key & BYTE_MASKS[k]);
    if (!at.found) return false;
    const uint64_t i = at.index;
    if (n <= node::IMMED_BYTES_SET / level) {
        replace_edge<Deferred>(guard, e, condensed_leaf(e, block, k, level, n, i));
    } else if (cap(n - 1) == cap(n)) {
        open_window<Deferred>(guard);
        edit_leaf<Deferred>(
            [&] { leaf::shared_keys::remove_at(block, k, static_cast<unsigned>(n), static_cast<unsigned>(i)); });
        set_edge<Deferred>(e, Edge{e.word0, with_pop0(e.word1, k, n - 2)});
        close_window<Deferred>(guard);
        return true;
    } else {
        unsigned char* shrunk = shrunk_leaf_block(alloc, block, k, n, i);
        replace_edge<Deferred>(guard, e, make_edge(shrunk, with_pop0(e.word1, k, n - 2)));
    }
    alloc.free_block(block, cap(n) * k, alloc::ALIGN_EXACT);
    return true;
}

// Removal below an edge, by the single writer (Deferred = false, the
// guard none) or the reader-safe one.
template <bool Deferred, bool Unversioned>
bool remove_at(alloc::NodeAlloc& alloc, Edge& e, uint64_t key, unsigned level, Guard guard) {
    for (;;) {
        const uint8_t tag = e.tag_byte();
        const node::DecodedTag t = Edge::tag(tag);
        if (t.is_invalid()) fatal("valid edge tag");
        if (t.is_immediate()) return remove_from_immediate<Deferred>(e, t, key, guard);
        switch (tag) {
            case node::TAG_EMPTY:
                return false;
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7:
            case node::TAG_BRANCH_B:
            case node::TAG_BRANCH_U:
                return remove_branch<Deferred, Unversioned>(
                    alloc, e, tag, key, level, guard,
                    [&alloc, key](Edge& child, unsigned child_level, Guard child_guard) {
                        return remove_at<Deferred, Unversioned>(alloc, child, key, child_level, child_guard);
                    });
            case node::TAG_FULL:
                replace_edge<Deferred>(guard, e, expand_full_range(alloc, level));
                continue;
            case node::TAG_LEAF_BITMAP:
                return remove_from_bitmap_leaf<Deferred>(alloc, e, key, level, guard);
            default:
                return remove_from_linear_leaf<Deferred>(alloc, e, node::leaf_key_size(tag), key, level, guard);
        }
    }
}

}  // namespace

bool remove(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level) {
    return remove_at<false, false>(alloc, edge, key, level, Guard::none());
}

template <bool Unversioned>
bool remove_occ(alloc::NodeAlloc& alloc, Edge& edge, uint64_t key, unsigned level, bool batch,
                uint32_t* batch_counter) {
    const Guard guard = Unversioned ? Guard::none() : Guard::top(alloc, batch, batch_counter);
    return remove_at<true, Unversioned>(alloc, edge, key, level, guard);
}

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
                give(sub, array_bytes<Edge>(c), alloc::ALIGN_EXACT);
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
                    give(leaf->values[g], array_bytes<uint64_t>(std::popcount(leaf->bitmap[g])), alloc::ALIGN_EXACT);
                }
                give(leaf, sizeof(LeafBitmapL), alloc::ALIGN_NODE);
            } else {
                HALVERN_CHECK(edge.word0 != 0);
                give(edge.block<void>(), sizeof(LeafBitmap1), alloc::ALIGN_NODE);
            }
            break;
        }
        default: {
            const unsigned k = node::leaf_key_size(tag);  // linear leaf
            const uint64_t n = (edge.word1 & BYTE_MASKS[k]) + 1;
            HALVERN_CHECK(edge.word0 != 0);
            give(edge.block<void>(), cap(n) * (IsMap ? 8 + k : k), alloc::ALIGN_EXACT);
            break;
        }
    }
    clear(edge);
}

}  // namespace

// The deferred release unlinks before it retires: the edge is copied and
// emptied first, and only then is the copy walked, so that no block goes
// to the collector while the edge still reaches it, whatever the caller
// did before.
template <bool Deferred, bool IsMap>
void free_subtree(alloc::NodeAlloc& alloc, Edge& edge) noexcept {
    const auto give = [&alloc](void* block, uint64_t size, uint64_t align) { alloc.free_block(block, size, align); };
    const auto clear_plain = [](Edge& e) { e = node::EMPTY_EDGE; };
    if constexpr (Deferred) {
        Edge copy = edge;
        if (copy.decoded_tag().is_invalid()) return;
        publish_edge(edge, node::EMPTY_EDGE);
        release_walk<IsMap, false>(copy, give, clear_plain);
    } else {
        release_walk<IsMap, true>(edge, give, clear_plain);
    }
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
