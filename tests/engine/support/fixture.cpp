/*
 * Lays out trie nodes straight into memory so tests can read them without the engine's insert
 * code. Every node block comes from alloc, which zero-fills it and records it in blocks_ so the
 * destructor can free it. An edge carries its tag in the top byte of word1 and a decode word
 * (pop0, then skipped key bytes) in the bytes below. build checks and normalises its input, then
 * build_at either picks a leaf form or hands the keys to build_branch. build_branch splits the
 * keys by digit, recurses into build_at for each group and assembles the node through branch,
 * which sums the children's population() values. A Policy seed of zero makes every choice fixed;
 * any other seed draws the choices from one shared generator.
 */
#include "support/fixture.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace halvern::fixture {

namespace {

using node::BYTE_MASKS;
using std::uint64_t;

// Key bytes an immediate can hold: the map flavour packs keys into bytes 8..14 because word 0
// holds a value or a value pointer, and the set flavour uses bytes 0..14; byte 15 is the tag.
constexpr unsigned immed_bytes(Flavor f) { return f == Flavor::Map ? 7u : 15u; }

// Level of the highest key byte in which a and b differ; 0 when equal.
unsigned diff_level(uint64_t a, uint64_t b) {
    const uint64_t x = a ^ b;
    if (x == 0) return 0;
    // Levels count from 1 at the lowest byte. For 0x1234 and 0x1299, x is 0xad, its top bit is 7,
    // and 7 / 8 + 1 gives level 1. For 0x0100 and 0x0200, x is 0x0300, its top bit is 9, and the
    // result is level 2.
    return static_cast<unsigned>((63 - std::countl_zero(x)) / 8 + 1);
}

// Mask of decode-word positions from..to-1 (to <= 7).
uint64_t positions(unsigned from, unsigned to) { return BYTE_MASKS[to] & ~BYTE_MASKS[from]; }

// The tag goes in the top byte. Only the low seven bytes of decode are kept, so bits of decode
// above byte 6 are dropped.
uint64_t word1_of(std::uint8_t tag, uint64_t decode) { return (uint64_t{tag} << 56) | (decode & BYTE_MASKS[7]); }

// Byte `level` of the key, counted from 1 at the lowest byte. For key 0x0a0b0c, level 2 gives
// 0x0b.
unsigned digit_at(uint64_t key, unsigned level) { return static_cast<unsigned>((key >> (8 * (level - 1))) & 0xff); }

// Counts runs of equal digits. This equals the number of distinct digits only because callers pass
// ascending keys that agree above `level`, which keeps equal digits next to each other.
std::size_t distinct_digits(const Item* items, std::size_t n, unsigned level) {
    std::size_t c = 0;
    int last = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = static_cast<int>(digit_at(items[i].key, level));
        if (d != last) ++c;
        last = d;
    }
    return c;
}

// Auto never fits, so build_branch always replaces it. At exactly 7 children, Linear7 and BranchB
// both fit.
bool branch_form_fits(BranchForm form, std::size_t children) {
    switch (form) {
        case BranchForm::Linear3: return children <= 3;
        case BranchForm::Linear7: return children <= 7;
        case BranchForm::BranchB: return children >= 7 && children <= node::UNCOMPRESSED_THRESHOLD;
        case BranchForm::BranchU: return children > node::DEMOTION_THRESHOLD_U;
        case BranchForm::Auto: return false;
    }
    return false;
}

// branch() calls this before any other check, so a hand-built branch with BranchForm::Auto throws
// at once.
std::uint8_t branch_tag(BranchForm form) {
    switch (form) {
        case BranchForm::Linear3: return node::TAG_LINEAR3;
        case BranchForm::Linear7: return node::TAG_LINEAR7;
        case BranchForm::BranchB: return node::TAG_BRANCH_B;
        case BranchForm::BranchU: return node::TAG_BRANCH_U;
        case BranchForm::Auto: break;
    }
    throw std::logic_error("fixture: branch form must be explicit");
}

// `bound` must be at least 1; callers pass the sizes of non-empty lists.
uint64_t pick(std::mt19937_64& rng, uint64_t bound) { return rng() % bound; }

// The SplitMix64 finaliser: it turns a key into a well-spread value that is the same on every run
// for the same key and seed.
uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

TrieFixture::TrieFixture(Flavor flavor) : flavor_(flavor) {}

// Each block is freed with the alignment it was allocated with, as the aligned operator new
// requires. Edges that point into these blocks dangle once the fixture is gone.
TrieFixture::~TrieFixture() {
    for (const Block& b : blocks_) ::operator delete(b.ptr, std::align_val_t(b.align));
}

// The zero fill matters. branch and bitmap_leaf OR their bits into bitmaps and filters, leave
// absent groups as null pointers, and leave absent BranchU slots with tag 0, and dump relies on
// those zeros.
void* TrieFixture::alloc(std::size_t size, std::size_t align) {
    if (size == 0) throw std::logic_error("fixture: zero-sized block");
    void* p = ::operator new(size, std::align_val_t(align));
    std::memset(p, 0, size);
    blocks_.push_back({p, align});
    return p;
}

// Reads the count back from the edge alone. Immediates keep their count in the tag; every other
// form keeps pop0 (count minus 1) in the low c bytes of the decode word. For a branch, c is the
// form level from its header; for a linear leaf, c is the key size, tag minus 4. For example, a
// leaf with K = 2 and low decode bytes 0x0004 holds 5 keys.
uint64_t TrieFixture::population(const Edge& edge, unsigned level) {
    const std::uint8_t tag = edge.tag_byte();
    const node::DecodedTag t = Edge::tag(tag);
    if (t.is_immediate()) return t.count;
    unsigned c = 0;
    switch (tag) {
        case node::TAG_EMPTY: return 0;
        // A bitmap leaf keeps pop0 in one byte, so 256 keys are stored as 255.
        case node::TAG_LEAF_BITMAP: return (edge.word1 & 0xff) + 1;
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: c = edge.block<node::LinearBranch3>()->level; break;
        case node::TAG_BRANCH_B: c = edge.block<node::BranchB>()->level; break;
        case node::TAG_BRANCH_U:
        // A BranchU and a full range store no form level, so their pop0 spans the slot level. A
        // full range's pop0 is BYTE_MASKS[level], which is every key of that level.
        case node::TAG_FULL: c = level; break;
        default:
            if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
                c = tag - 4u;
                break;
            }
            throw std::logic_error("fixture: population of an invalid edge");
    }
    // A root branch has form level 8, and its pop0 would need eight bytes where the decode word
    // has seven.
    if (c > 7) throw std::logic_error("fixture: the root edge records no population");
    return (edge.word1 & BYTE_MASKS[c]) + 1;
}

// ---------------------------------------------------------------------------
// Single nodes
// ---------------------------------------------------------------------------

Edge TrieFixture::immediate(unsigned level, const std::vector<Item>& items) {
    const std::size_t n = items.size();
    // n x level must fit the key bytes. At level 3, a set holds up to 5 keys and a map up to 2.
    if (level < 1 || level > 7 || n < 1 || n > 16 || n * level > immed_bytes(flavor_)) {
        throw std::logic_error("fixture: immediate does not fit its edge");
    }
    const unsigned k = level;
    unsigned char image[16] = {};
    Edge e{};
    if (!is_map()) {
        // A set with one key keeps the full key in word 0, and word1 holds only the tag with count
        // 1.
        if (n == 1) {
            e.word0 = items[0].key;  // the whole key, as writers leave it
            e.word1 = word1_of(node::immed_tag(k, 1), 0);
            return e;
        }
        // Each key gives its first k bytes in memory, which are its low bytes on a little-endian
        // host. The keys are packed back to back from byte 0.
        for (std::size_t i = 0; i < n; ++i) std::memcpy(image + i * k, &items[i].key, k);
        image[15] = node::immed_tag(k, static_cast<unsigned>(n));
        // The 16-byte image becomes both words, and byte 15 lands in the top byte of word1, where
        // the tag is read.
        std::memcpy(&e, image, 16);
        return e;
    }
    for (std::size_t i = 0; i < n; ++i) std::memcpy(image + 8 + i * k, &items[i].key, k);
    image[15] = node::immed_tag(k, static_cast<unsigned>(n));
    std::memcpy(&e, image, 16);
    if (n == 1) {
        e.word0 = items[0].value;
    } else {
        // Two or more values go into a cap(n)-sized array, whose address the edge takes through
        // set_block. A single value sits in word 0 instead.
        auto* values = static_cast<uint64_t*>(alloc(node::cap(n) * 8, 16));
        for (std::size_t i = 0; i < n; ++i) values[i] = items[i].value;
        e.set_block(values);
    }
    return e;
}

Edge TrieFixture::linear_leaf(unsigned level, unsigned key_size, const std::vector<Item>& items) {
    const std::size_t n = items.size();
    // n - 1 must fit pop0 in key_size bytes, so with K = 1 up to 256 keys fit.
    if (key_size < 1 || key_size > level || level > 7 || n < 1 || n > 256 || n - 1 > BYTE_MASKS[key_size]) {
        throw std::logic_error("fixture: linear leaf does not fit its edge");
    }
    const uint64_t capn = node::cap(n);
    const std::size_t value_bytes = is_map() ? capn * 8 : 0;
    // Block layout: in the map flavour, capn 8-byte values come first, followed by capn keys of
    // key_size bytes each. The set flavour has only the keys.
    auto* block = static_cast<unsigned char*>(alloc(value_bytes + capn * key_size, 16));
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(block + value_bytes + i * key_size, &items[i].key, key_size);
        if (is_map()) std::memcpy(block + 8 * i, &items[i].value, 8);
    }
    Edge e{};
    e.set_block(block);
    // Example: level 4, K 2, three keys, first key 0x11223344. pop0 is 2, bytes 2..3 of the first
    // key give 0x11220000, so the decode word is 0x11220002.
    e.word1 = word1_of(node::leaf_tag(key_size), ((n - 1) & BYTE_MASKS[key_size]) |
                                                     (items[0].key & positions(key_size, level)));
    return e;
}

Edge TrieFixture::bitmap_leaf(unsigned level, const std::vector<Item>& items) {
    const std::size_t n = items.size();
    if (level < 1 || level > 7 || n < 1 || n > 256) throw std::logic_error("fixture: bitmap leaf out of range");
    Edge e{};
    if (!is_map()) {
        auto* leaf = static_cast<node::LeafBitmap1*>(alloc(sizeof(node::LeafBitmap1), 64));
        // The set form is 256 bits in four 64-bit words. `it.key & 63` is the same as the low byte
        // mod 64.
        for (const Item& it : items) leaf->bits[(it.key & 0xff) / 64] |= uint64_t{1} << (it.key & 63);
        e.set_block(leaf);
    } else {
        // The map form splits the 256 digits into 8 groups of 32. Each non-empty group gets its
        // own value array, indexed by the rank of the key's bit within that group.
        auto* leaf = static_cast<node::LeafBitmapL*>(alloc(sizeof(node::LeafBitmapL), 64));
        std::size_t group_count[8] = {};
        for (const Item& it : items) {
            const unsigned b = it.key & 0xff;
            leaf->bitmap[b / 32] |= 1u << (b % 32);
            ++group_count[b / 32];
        }
        std::size_t next[8] = {};
        for (unsigned g = 0; g < 8; ++g) {
            if (group_count[g] != 0) {
                // A group with no keys keeps the null pointer that alloc's zero fill left.
                leaf->values[g] = static_cast<uint64_t*>(alloc(node::cap(group_count[g]) * 8, 16));
            }
        }
        for (const Item& it : items) {  // ascending keys: values land in bit order
            const unsigned g = (it.key & 0xff) / 32;
            leaf->values[g][next[g]++] = it.value;
        }
        e.set_block(leaf);
    }
    // pop0 takes the low byte, and the skipped bytes 1..level-1 come from the first key.
    e.word1 = word1_of(node::TAG_LEAF_BITMAP, ((n - 1) & 0xff) | (items[0].key & positions(1, level)));
    return e;
}

Edge TrieFixture::full_range(unsigned level) {
    if (level < 1 || level > 7) throw std::logic_error("fixture: full-range edge at level 1..7");
    // Word 0 stays zero: a full range has no block, only its tag and pop0.
    return Edge{0, word1_of(node::TAG_FULL, BYTE_MASKS[level])};
}

Edge TrieFixture::branch(BranchForm form, unsigned level, unsigned form_level, const std::vector<Child>& children,
                         uint64_t prefix) {
    // Auto throws here, before the level checks run.
    const std::uint8_t tag = branch_tag(form);
    if (level < 1 || level > 8 || form_level < 1 || form_level > level ||
        (form == BranchForm::BranchU && form_level != level)) {
        throw std::logic_error("fixture: branch levels out of range");
    }
    const std::size_t c = children.size();
    for (std::size_t i = 1; i < c; ++i) {
        if (children[i - 1].digit >= children[i].digit) throw std::logic_error("fixture: child digits not ascending");
    }
    uint64_t pop = 0;
    // Each child sits at slot level form_level - 1. Its recorded count, read through population(),
    // goes into this branch's pop0.
    for (const Child& ch : children) pop += population(ch.edge, form_level - 1);

    Edge e{};
    switch (form) {
        case BranchForm::Linear3:
        case BranchForm::Linear7: {
            const std::size_t slots = form == BranchForm::Linear3 ? 3 : 7;
            if (c > slots) throw std::logic_error("fixture: too many children for a linear branch");
            // Both sizes share the header; LinearBranch7 covers the 3-slot block's bytes too.
            void* block = alloc(form == BranchForm::Linear3 ? sizeof(node::LinearBranch3) : sizeof(node::LinearBranch7), 64);
            // Both linear sizes are written through the 3-slot header view: count, level, digits
            // and filter.
            auto* hdr = static_cast<node::LinearBranch3*>(block);
            hdr->count = static_cast<std::uint8_t>(c);
            hdr->level = static_cast<std::uint8_t>(form_level);
            for (std::size_t i = 0; i < c; ++i) {
                hdr->digits[i] = children[i].digit;
                // The filter sets one bit for each child's digit mod 16.
                hdr->filter = static_cast<std::uint16_t>(hdr->filter | (1u << (children[i].digit & 15)));
                // Child edges follow the 16-byte header, 16 bytes each, and slot i pairs with
                // digits[i].
                std::memcpy(static_cast<unsigned char*>(block) + 16 + 16 * i, &children[i].edge, 16);
            }
            e.set_block(block);
            break;
        }
        case BranchForm::BranchB: {
            auto* b = static_cast<node::BranchB*>(alloc(sizeof(node::BranchB), 64));
            b->level = static_cast<std::uint8_t>(form_level);
            std::size_t group_count[8] = {};
            for (const Child& ch : children) {
                b->bitmap[ch.digit / 32] |= 1u << (ch.digit % 32);
                ++group_count[ch.digit / 32];
            }
            std::size_t next[8] = {};
            for (unsigned g = 0; g < 8; ++g) {
                // rank[g] receives the number of children in group g. Only non-empty groups get a
                // cap(count) subarray.
                b->rank[g] = static_cast<std::uint16_t>(group_count[g]);
                if (group_count[g] != 0) b->subarrays[g] = static_cast<Edge*>(alloc(node::cap(group_count[g]) * 16, 16));
            }
            // Children come in ascending digit order, so each subarray is in bit order. That order
            // matches the popcount index dump uses.
            for (const Child& ch : children) b->subarrays[ch.digit / 32][next[ch.digit / 32]++] = ch.edge;
            e.set_block(b);
            break;
        }
        case BranchForm::BranchU: {
            auto* u = static_cast<node::BranchU*>(alloc(sizeof(node::BranchU), 64));
            // Indexed directly by digit. Unused slots keep tag 0 from the zero fill.
            for (const Child& ch : children) u->edges[ch.digit] = ch.edge;
            e.set_block(u);
            break;
        }
        case BranchForm::Auto: break;
    }
    // A root edge keeps nothing but its tag, so population() refuses it.
    if (level == 8) {
        if (form_level != 8) throw std::logic_error("fixture: a level-8 slot cannot skip");
        e.word1 = word1_of(tag, 0);
    } else {
        // A BranchU keeps pop0 at the slot level, because it has no form level of its own.
        // Example: Linear3, level 5, form level 3, 10 keys, prefix 0xaabbccddee. pop0 is 9 in
        // bytes 0..2, bytes 3..4 of the prefix give 0xaabb000000, and the decode word is
        // 0xaabb000009.
        const unsigned child = form == BranchForm::BranchU ? level : form_level;
        e.word1 = word1_of(tag, ((pop - 1) & BYTE_MASKS[child]) | (prefix & positions(child, level)));
    }
    return e;
}

// ---------------------------------------------------------------------------
// Whole tries
// ---------------------------------------------------------------------------

Edge TrieFixture::build(const std::vector<Item>& items, unsigned level, const Policy& policy) {
    if (level < 1 || level > 8) throw std::logic_error("fixture: level out of range");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (level < 8 && items[i].key > BYTE_MASKS[level]) throw std::logic_error("fixture: key above its level");
        if (i > 0 && items[i - 1].key >= items[i].key) throw std::logic_error("fixture: keys not ascending");
    }
    // No keys means the empty edge, and no generator is created.
    if (items.empty()) return node::EMPTY_EDGE;
    std::mt19937_64 rng(policy.seed);
    // A null generator makes every later choice the first legal one in a fixed order.
    std::mt19937_64* r = policy.seed != 0 ? &rng : nullptr;
    // The root is always a branch of form level 8, so leaf forms are never tried there.
    if (level == 8) return build_branch(items.data(), items.size(), 8, 8, policy.branch, policy, r);
    return build_at(items.data(), items.size(), level, policy, r);
}

Edge TrieFixture::build(const std::vector<uint64_t>& keys, unsigned level, const Policy& policy) {
    std::vector<Item> items;
    items.reserve(keys.size());
    // Every key gets the value 0; the map flavour stores that 0 as its value.
    for (uint64_t k : keys) items.push_back({k, 0});
    return build(items, level, policy);
}

Edge TrieFixture::build(const std::set<uint64_t>& keys, unsigned level, const Policy& policy) {
    return build(std::vector<uint64_t>(keys.begin(), keys.end()), level, policy);
}

Edge TrieFixture::build(const std::map<uint64_t, uint64_t>& items, unsigned level, const Policy& policy) {
    std::vector<Item> v;
    v.reserve(items.size());
    for (const auto& [k, val] : items) v.push_back({k, val});
    return build(v, level, policy);
}

Edge TrieFixture::build_at(const Item* items, std::size_t n, unsigned level, const Policy& policy,
                           std::mt19937_64* rng) {
    const unsigned d = diff_level(items[0].key, items[n - 1].key);
    const unsigned min_k = std::max(d, 1u);
    // Without skipping, a linear leaf must use the slot level as its key size.
    const unsigned lo_k = policy.skip ? min_k : level;

    // Legal leaf forms for these keys at this level.
    const bool immed_ok = n * level <= immed_bytes(flavor_);
    // Only all 256 last-byte values under one level-1 slot make a full range.
    const bool full_ok = !is_map() && level == 1 && n == 256;
    // A bitmap leaf fixes skipped bytes 1..level-1, so it needs the keys to agree above byte 1.
    // Without skipping it is allowed only at level 1.
    const bool bitmap_ok = d <= 1 && n >= node::BITMAP_LEAF_FLOOR && (policy.skip || level == 1);
    std::vector<unsigned> linear_ks;
    // Lower bound: at level 3 in a set, 15 / 3 gives at least 5 keys. 5 is also the most an
    // immediate holds there, so both forms are legal at 5.
    for (unsigned k = lo_k; k <= level; ++k) {
        if (n <= node::linear_leaf_max(k) && n >= immed_bytes(flavor_) / level) linear_ks.push_back(k);
    }
    const bool branch_ok = level >= 2;

    // The preferred key size is used only when it is in the legal list. Otherwise the generator
    // picks one, or the smallest is taken.
    auto linear_k = [&]() {
        if (policy.leaf_key_size != 0 &&
            std::find(linear_ks.begin(), linear_ks.end(), policy.leaf_key_size) != linear_ks.end()) {
            return policy.leaf_key_size;
        }
        return rng ? linear_ks[pick(*rng, linear_ks.size())] : linear_ks.front();
    };

    LeafForm form = LeafForm::Auto;
    // A preferred form that is illegal here falls back to Auto. It is not an error.
    switch (policy.leaf) {
        case LeafForm::Immediate: if (immed_ok) form = LeafForm::Immediate; break;
        case LeafForm::Full: if (full_ok) form = LeafForm::Full; break;
        case LeafForm::Linear: if (!linear_ks.empty()) form = LeafForm::Linear; break;
        case LeafForm::Bitmap: if (bitmap_ok) form = LeafForm::Bitmap; break;
        case LeafForm::Branch: if (branch_ok) form = LeafForm::Branch; break;
        case LeafForm::Auto: break;
    }
    if (form == LeafForm::Auto && rng) {
        std::vector<LeafForm> options;
        if (immed_ok) options.push_back(LeafForm::Immediate);
        // A full range is offered only when the policy allows it, in both the random and the fixed
        // paths.
        if (full_ok && policy.full_range) options.push_back(LeafForm::Full);
        if (!linear_ks.empty()) options.push_back(LeafForm::Linear);
        if (bitmap_ok) options.push_back(LeafForm::Bitmap);
        if (branch_ok) options.push_back(LeafForm::Branch);
        form = options[pick(*rng, options.size())];
    } else if (form == LeafForm::Auto) {
        // Fixed order: the first legal form wins, and a branch is tried last.
        if (immed_ok) form = LeafForm::Immediate;
        else if (full_ok && policy.full_range) form = LeafForm::Full;
        else if (!linear_ks.empty()) form = LeafForm::Linear;
        else if (bitmap_ok) form = LeafForm::Bitmap;
        else if (branch_ok) form = LeafForm::Branch;
        else throw std::logic_error("fixture: no legal form");
    }

    // The single-node builders take a vector, so the slice is copied.
    const std::vector<Item> run(items, items + n);
    switch (form) {
        case LeafForm::Immediate: return immediate(level, run);
        case LeafForm::Full: return full_range(level);
        case LeafForm::Linear: return linear_leaf(level, linear_k(), run);
        case LeafForm::Bitmap: return bitmap_leaf(level, run);
        case LeafForm::Branch:
        case LeafForm::Auto: break;
    }
    // A branch: at the lowest legal form level, any legal one at random,
    // or the slot level itself when nothing may be skipped.
    const unsigned lo_f = std::max(d, 2u);
    // Example: level 5 with keys differing at byte 2. lo_f is 2, and a seeded run draws any form
    // level from 2..5.
    unsigned f = lo_f;
    if (!policy.skip) f = level;
    else if (rng) f = lo_f + static_cast<unsigned>(pick(*rng, level - lo_f + 1));
    if (policy.branch == BranchForm::BranchU && distinct_digits(items, n, level) > node::DEMOTION_THRESHOLD_U) {
        f = level;
    }
    // The preferred branch form is passed on; build_branch replaces it if it does not fit.
    return build_branch(items, n, level, f, policy.branch, policy, rng);
}

Edge TrieFixture::build_branch(const Item* items, std::size_t n, unsigned level, unsigned form_level,
                               BranchForm form, const Policy& policy, std::mt19937_64* rng) {
    // The children are the digits at the form level.
    const std::size_t c = distinct_digits(items, n, form_level);
    // Forms are tried from smallest to largest, so the fixed path takes the smallest one that
    // fits.
    if (form == BranchForm::Auto || !branch_form_fits(form, c)) {
        std::vector<BranchForm> legal;
        for (BranchForm f : {BranchForm::Linear3, BranchForm::Linear7, BranchForm::BranchB, BranchForm::BranchU}) {
            if (branch_form_fits(f, c)) legal.push_back(f);
        }
        form = rng ? legal[pick(*rng, legal.size())] : legal.front();
    }
    // A BranchU cannot skip: below a skipping edge it hangs under a
    // one-child linear branch one level up, as growth leaves it.
    if (form == BranchForm::BranchU && form_level < level) {
        // The BranchU is built with its own form level as its slot level, so it skips nothing.
        // Example: level 6, form level 3 gives an inner BranchU at level 3 under a Linear3 of form
        // level 4, with bytes 4..5 taken from the prefix.
        const Edge inner = build_branch(items, n, form_level, form_level, form, policy, rng);
        const unsigned up = form_level + 1;
        return branch(BranchForm::Linear3, level, up,
                      {Child{static_cast<std::uint8_t>(digit_at(items[0].key, up)), inner}}, items[0].key);
    }

    std::vector<Child> children;
    std::size_t i = 0;
    // Ascending keys put each digit's items in one run. Each run becomes a child built one level
    // down. form_level >= 2 keeps the children at level 1 or above.
    while (i < n) {
        const unsigned dg = digit_at(items[i].key, form_level);
        std::size_t j = i;
        while (j < n && digit_at(items[j].key, form_level) == dg) ++j;
        children.push_back({static_cast<std::uint8_t>(dg), build_at(items + i, j - i, form_level - 1, policy, rng)});
        i = j;
    }
    // All items agree above the form level, so the first key supplies the skipped bytes.
    return branch(form, level, form_level, children, items[0].key);
}

// ---------------------------------------------------------------------------
// Test data and diagnostics
// ---------------------------------------------------------------------------

std::vector<uint64_t> clustered_keys(uint64_t seed, std::size_t count, unsigned span_bytes) {
    if (span_bytes < 1 || span_bytes > 8) throw std::logic_error("fixture: span of 1..8 bytes");
    std::mt19937_64 rng(seed);
    struct Cluster {
        uint64_t centre;
        uint64_t mask;
        int direction;  // +1 up from the centre, -1 down, 0 either
    };
    auto random_mask = [&]() {
        // The spread is 1..span_bytes bytes. Eight bytes uses an all-ones mask directly.
        const unsigned bytes = 1 + static_cast<unsigned>(pick(rng, span_bytes));
        return bytes == 8 ? ~uint64_t{0} : BYTE_MASKS[bytes];
    };
    // The cluster at 0 only adds offsets and the one at 2^64 - 1 only subtracts them, so neither
    // wraps around.
    std::vector<Cluster> clusters = {{0, random_mask(), +1}, {~uint64_t{0}, random_mask(), -1}};
    // Starts with count / 64 + 1 random clusters; 1000 keys give 16 of them, 18 in all.
    for (std::size_t i = 0; i < count / 64 + 1; ++i) clusters.push_back({rng(), random_mask(), 0});

    std::set<uint64_t> keys;
    std::size_t misses = 0;
    while (keys.size() < count) {
        // Half the draws go to the clusters at 0, at 2^64 - 1 and the first
        // random one, so that those grow dense while the rest stay sparse.
        const Cluster& cl = clusters[(rng() & 1) ? pick(rng, 3) : pick(rng, clusters.size())];
        const uint64_t off = rng() & cl.mask;
        const int dir = cl.direction != 0 ? cl.direction : ((rng() & 1) ? 1 : -1);
        // Every 256th repeated key opens a new random cluster, so the loop keeps finding new keys
        // once the old clusters fill up.
        if (!keys.insert(dir > 0 ? cl.centre + off : cl.centre - off).second && ++misses % 256 == 0) {
            clusters.push_back({rng(), random_mask(), 0});  // saturated clusters: open a new one
        }
    }
    // Iterating the set gives the keys in ascending order, as build requires.
    return {keys.begin(), keys.end()};
}

std::vector<Item> items_with_values(const std::vector<uint64_t>& keys, uint64_t seed) {
    std::vector<Item> items;
    items.reserve(keys.size());
    // The same keys and seed always give the same values.
    for (uint64_t k : keys) items.push_back({k, splitmix(k ^ seed)});
    return items;
}

namespace {

void dump_into(std::string& out, const Edge& e, unsigned level, Flavor flavor, unsigned indent, int digit) {
    char line[160];
    out.append(indent * 2, ' ');
    if (digit >= 0) {
        // Children are prefixed with their digit in hex; the root passes -1 and gets no prefix.
        std::snprintf(line, sizeof line, "[%02x] ", static_cast<unsigned>(digit));
        out += line;
    }
    const std::uint8_t tag = e.tag_byte();
    const node::DecodedTag t = Edge::tag(tag);
    std::snprintf(line, sizeof line, "L%u tag %u word1 %016llx ", level, static_cast<unsigned>(tag),
                  static_cast<unsigned long long>(e.word1));
    out += line;
    if (t.is_immediate()) {
        out += "immediate\n";
        return;
    }
    switch (tag) {
        case node::TAG_EMPTY: out += "empty\n"; return;
        case node::TAG_FULL: out += "full range\n"; return;
        case node::TAG_LEAF_BITMAP: out += flavor == Flavor::Map ? "LeafBitmapL\n" : "LeafBitmap1\n"; return;
        case node::TAG_LINEAR3:
        case node::TAG_LINEAR7: {
            const auto* b = e.block<node::LinearBranch3>();
            std::snprintf(line, sizeof line, "linear%d F%u n%u\n", tag == 1 ? 3 : 7, unsigned{b->level},
                          unsigned{b->count});
            out += line;
            // Reads the child edges at the same 16-byte offset that branch() writes them to.
            const auto* edges = reinterpret_cast<const Edge*>(reinterpret_cast<const unsigned char*>(b) + 16);
            // Stops at seven slots even if a poked count byte is larger.
            for (unsigned i = 0; i < b->count && i < 7; ++i) {
                dump_into(out, edges[i], b->level - 1u, flavor, indent + 1, b->digits[i]);
            }
            return;
        }
        case node::TAG_BRANCH_B: {
            const auto* b = e.block<node::BranchB>();
            std::snprintf(line, sizeof line, "BranchB F%u\n", unsigned{b->level});
            out += line;
            for (unsigned d = 0; d < 256; ++d) {
                const uint32_t w = b->bitmap[d / 32];
                if (!((w >> (d % 32)) & 1) || b->subarrays[d / 32] == nullptr) continue;
                // The index is the number of set bits below d in its group. With bits 1, 4 and 9
                // set, digit 9 is at index 2.
                const unsigned idx = static_cast<unsigned>(std::popcount(w & ((1u << (d % 32)) - 1)));
                dump_into(out, b->subarrays[d / 32][idx], b->level - 1u, flavor, indent + 1, static_cast<int>(d));
            }
            return;
        }
        case node::TAG_BRANCH_U: {
            out += "BranchU\n";
            const auto* u = e.block<node::BranchU>();
            for (unsigned d = 0; d < 256; ++d) {
                // A BranchU's children are at slot level minus one. Slots with tag 0 are skipped
                // as empty.
                if (u->edges[d].tag_byte() != 0) dump_into(out, u->edges[d], level - 1, flavor, indent + 1, static_cast<int>(d));
            }
            return;
        }
        default:
            if (tag >= node::TAG_LEAF_K1 && tag <= node::TAG_LEAF_K7) {
                std::snprintf(line, sizeof line, "linear leaf K%u\n", tag - 4u);
                out += line;
            } else {
                out += "invalid\n";
            }
            return;
    }
}

}  // namespace

std::string dump(const Edge& edge, unsigned level, Flavor flavor) {
    std::string out;
    // Starts at indent 0 with no digit prefix for the root.
    dump_into(out, edge, level, flavor, 0, -1);
    return out;
}

}  // namespace halvern::fixture
