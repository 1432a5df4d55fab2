// Node format of the trie: 16-byte edges and the blocks they point to.
//
// A key is a u64 read as eight bytes, most significant first. A level L
// (1..8) is the number of low key bytes still to decode below a slot; the
// root edge has slot level 8. The digit of level L is key byte L - 1.
// Every 64-bit word of the format keeps key byte p at byte position p, so
// prefix tests and key reassembly are XOR, mask and OR, never shifts of
// the key.
//
// Edge (16 bytes, little-endian):
//
//   bytes 0..7    word 0: node or leaf block, map value, value array,
//                 packed set keys, or 0 (empty and full-range edges)
//   bytes 8..14   decode word: positions 0..C-1 pop0 (population - 1),
//                 positions C..L-1 the skipped key bytes, L..6 unused
//   byte  15      tag
//
// C is the child level: the form level of a branch (node byte 5 of a
// linear branch, byte 116 of a BranchB), the slot level for a BranchU and
// a full-range edge, K for a linear leaf of K-byte keys, 1 for a bitmap
// leaf. A key lies below the edge iff
//   ((key ^ word1) & (BYTE_MASKS[L - C] << 8C)) == 0.
//
// Tags: 0 empty; 1/2 linear branch of 3/7 slots; 3 BranchB; 4 BranchU;
// 5..11 linear leaf of K = tag - 4 byte keys; 12 bitmap leaf; 127
// full-range edge (set flavour only); (K << 4) | (n - 1) an immediate of
// n keys of K bytes with K * n <= 15 (map immediates: K * n <= 7).
//
// Blocks carry no size header: a block's size follows from its edge's
// tag, pop0, a BranchB rank cache or a bitmap popcount, through cap().
//
// Node version word (every branch node): bit 0 locked, bit 31 obsolete,
// bits 1..30 a change counter; a change made in place locks and unlocks
// the node, adding 2. The counter wraps: after 2^30 changes the word holds
// its old value again. Optimistic readers of a concurrent container only
// compare a node's word with the value they read before, so a reader that
// stalls between the two reads across exactly 2^30 changes of that node
// (or a multiple) takes the changed node as unchanged and may answer from
// what it read across the changes; being pinned, it still reads no freed
// memory. One writer changes one node at most about 10.7 million times a
// second (measured by sync_bench: one key inserted and removed beside
// others), so such a stall lasts at least about 100 s. The tree word of a
// concurrent container is 64 bits and does not wrap.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace halvern {

// Stops the process on a broken internal invariant: prints the fixed text
// and a newline to stderr, then aborts. Never used for user errors.
[[noreturn]] void fatal(const char* text) noexcept;

// Invariant checks whose failure carries no text of its own.
#define HALVERN_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::halvern::fatal("internal invariant: " #cond))

namespace node {

using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// Entry n has the low n bytes set. There is no entry 8.
inline constexpr std::array<uint64_t, 8> BYTE_MASKS = {
    0x0ULL,
    0xffULL,
    0xffffULL,
    0xffffffULL,
    0xffffffffULL,
    0xffffffffffULL,
    0xffffffffffffULL,
    0xffffffffffffffULL,
};

// The largest key; the bound of a walk that runs to the end.
inline constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Relaxed whole-word access for words that optimistic readers may read
// while the single writer of a collector-backed trie stores them.
template <class T>
inline T load_relaxed(const T& word) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}
template <class T>
inline void store_relaxed(T& word, T value) noexcept {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

// Moves n words inside a block that optimistic readers may be reading (a
// published root leaf edited in place): whole words, relaxed loads and
// stores, in the order that never overwrites a word before it was read.
inline void move_words_relaxed(uint64_t* dst, const uint64_t* src, std::size_t n) noexcept {
    if (dst > src) {
        for (std::size_t i = n; i > 0; --i) store_relaxed(dst[i - 1], load_relaxed(src[i - 1]));
    } else {
        for (std::size_t i = 0; i < n; ++i) store_relaxed(dst[i], load_relaxed(src[i]));
    }
}

enum : uint8_t {
    TAG_EMPTY = 0,
    TAG_LINEAR3 = 1,
    TAG_LINEAR7 = 2,
    TAG_BRANCH_B = 3,
    TAG_BRANCH_U = 4,
    TAG_LEAF_K1 = 5,  // linear leaf of K-byte keys: tag = 4 + K
    TAG_LEAF_K2 = 6,
    TAG_LEAF_K3 = 7,
    TAG_LEAF_K4 = 8,
    TAG_LEAF_K5 = 9,
    TAG_LEAF_K6 = 10,
    TAG_LEAF_K7 = 11,
    TAG_LEAF_BITMAP = 12,
    TAG_FULL = 127,
};

inline constexpr uint8_t leaf_tag(unsigned key_size) noexcept {
    return static_cast<uint8_t>(TAG_LEAF_K1 - 1 + key_size);
}
// K of a linear leaf's tag (TAG_LEAF_K1..TAG_LEAF_K7).
inline constexpr unsigned leaf_key_size(uint8_t tag) noexcept { return tag - (TAG_LEAF_K1 - 1u); }
static_assert(leaf_tag(1) == TAG_LEAF_K1 && leaf_tag(7) == TAG_LEAF_K7 && leaf_key_size(TAG_LEAF_K4) == 4,
              "linear leaf tags are 4 + K");
inline constexpr uint8_t immed_tag(unsigned key_size, unsigned count) noexcept {
    return static_cast<uint8_t>((key_size << 4) | (count - 1));
}

// A tag byte classified: plain forms (0..12, 127), immediates with their
// key size and count, and everything else invalid.
struct DecodedTag {
    enum class Kind : uint8_t { Plain, Immediate, Invalid };
    Kind kind;
    uint8_t tag;
    uint8_t key_size;  // immediates only
    uint8_t count;     // immediates only

    constexpr bool is_plain() const noexcept { return kind == Kind::Plain; }
    constexpr bool is_immediate() const noexcept { return kind == Kind::Immediate; }
    constexpr bool is_invalid() const noexcept { return kind == Kind::Invalid; }
};

struct alignas(16) Edge {
    uint64_t word0;
    uint64_t word1;

    // Classifies a tag byte. Immediate validity: key size (tag >> 4) in
    // 1..7 and key size x count, taken in 8 bits, at most 15.
    static constexpr DecodedTag tag(uint8_t t) noexcept {
        if (t <= TAG_LEAF_BITMAP || t == TAG_FULL) {
            return {DecodedTag::Kind::Plain, t, 0, 0};
        }
        if (t >= 128) return {DecodedTag::Kind::Invalid, t, 0, 0};
        const uint8_t k = static_cast<uint8_t>(t >> 4);
        const uint8_t n = static_cast<uint8_t>((t & 15) + 1);
        const uint8_t bytes = static_cast<uint8_t>(k * n);
        if (k == 0 || bytes > 15) return {DecodedTag::Kind::Invalid, t, 0, 0};
        return {DecodedTag::Kind::Immediate, t, k, n};
    }

    constexpr uint8_t tag_byte() const noexcept { return static_cast<uint8_t>(word1 >> 56); }
    constexpr DecodedTag decoded_tag() const noexcept { return tag(tag_byte()); }
    constexpr bool is_empty() const noexcept { return word0 == 0 && word1 == 0; }

    template <class T>
    T* block() const noexcept {
        return reinterpret_cast<T*>(static_cast<std::uintptr_t>(word0));
    }
    void set_block(const void* p) noexcept {
        word0 = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(p));
    }

    // Relaxed loads and stores of the two words, for tries read by
    // optimistic readers while one writer works.
    uint64_t load0() const noexcept { return load_relaxed(word0); }
    uint64_t load1() const noexcept { return load_relaxed(word1); }
    void store0(uint64_t w) noexcept { store_relaxed(word0, w); }
    void store1(uint64_t w) noexcept { store_relaxed(word1, w); }
};
static_assert(sizeof(Edge) == 16, "an edge is two 8-byte words: copied or cleared with two stores");
static_assert(alignof(Edge) == 16, "edges sit in 16-aligned slots of branches and subarrays");

inline constexpr Edge EMPTY_EDGE{0, 0};

inline constexpr uint64_t make_word1(uint8_t tag, uint64_t decode) noexcept {
    return (static_cast<uint64_t>(tag) << 56) | (decode & BYTE_MASKS[7]);
}

// Capacity class: slots allocated for n entries.
//   n <= 2: n; 3..16: up to a multiple of 4; 17..24: 24; 25..32: 32;
//   above 32: up to a multiple of 4.
inline constexpr uint64_t cap(uint64_t n) noexcept {
    if (n <= 2) return n;
    if (n <= 16) return (n + 3) & ~uint64_t{3};
    if (n <= 24) return 24;
    if (n <= 32) return 32;
    return (n + 3) & ~uint64_t{3};
}
static_assert(cap(1) == 1 && cap(2) == 2 && cap(3) == 4 && cap(16) == 16 && cap(17) == 24 &&
                  cap(25) == 32 && cap(33) == 36,
              "capacity classes as leaves, subarrays and value arrays are sized");

// Node version word: bit 0 locked, bit 31 obsolete, bits 1..30 counter.
inline constexpr uint32_t VERSION_LOCKED = 1u;
inline constexpr uint32_t VERSION_OBSOLETE = 0x80000000u;

// The version word advanced by `steps`: the lock bit and the counter move
// as one field (a lock and its unlock add 1 to the counter) that wraps
// within bits 0..30, so no count of changes ever reaches the obsolete bit,
// which keeps its value. Every change of a version word's counter goes
// through here. Readers only compare version words for equality, so a
// wrapped counter validates like any other.
inline constexpr uint32_t version_advanced(uint32_t word, uint32_t steps) noexcept {
    return (word & VERSION_OBSOLETE) | ((word + steps) & ~VERSION_OBSOLETE);
}
static_assert(version_advanced(0x7ffffffeu, 1) == 0x7fffffffu && version_advanced(0x7fffffffu, 1) == 0 &&
                  version_advanced(0x7ffffffeu, 2) == 0,
              "the counter wraps to 0 unlocked instead of setting the obsolete bit");
static_assert(version_advanced(VERSION_OBSOLETE | 0x7fffffffu, 1) == VERSION_OBSOLETE,
              "the obsolete bit is kept across a wrap");

// Linear branch (tag 1: 3 slots, 64 bytes; tag 2: 7 slots, 128 bytes).
// The 16-byte header is identical in both forms and copied unchanged
// between them. The nibble filter has bit (d & 15) set exactly when some
// child digit d has that low nibble.
template <int Slots>
struct alignas(64) LinearBranch {
    uint32_t version;
    uint8_t count;
    uint8_t level;    // form level F, 1..8
    uint16_t filter;  // nibble filter
    uint8_t digits[8];
    Edge edges[Slots];
};
using LinearBranch3 = LinearBranch<3>;
using LinearBranch7 = LinearBranch<7>;
static_assert(sizeof(LinearBranch3) == 64 && sizeof(LinearBranch7) == 128,
              "linear branches fill one or two cache lines");
static_assert(offsetof(LinearBranch3, edges) == 16 && offsetof(LinearBranch7, edges) == 16,
              "edges follow the 16-byte header in both forms");

// BranchB: bitmap branch, 7..192 children in eight groups of 32 digits.
struct alignas(64) BranchB {
    uint32_t bitmap[8];   // bit d of the 256 digits, word g for 32g..32g+31
    Edge* subarrays[8];   // null exactly when group g is empty
    uint16_t rank[8];     // children per group (a count, not a running sum)
    uint32_t version;
    uint8_t level;        // form level F
    uint8_t reserved[11];
};
static_assert(sizeof(BranchB) == 128, "a BranchB is two cache lines");
static_assert(offsetof(BranchB, subarrays) == 32 && offsetof(BranchB, rank) == 96 &&
                  offsetof(BranchB, version) == 112 && offsetof(BranchB, level) == 116,
              "BranchB byte layout");

// BranchU: 256 edges, one per digit of its slot level; it never skips.
struct alignas(64) BranchU {
    uint32_t version;
    uint8_t reserved[60];
    Edge edges[256];
};
static_assert(sizeof(BranchU) == 4160 && offsetof(BranchU, edges) == 64, "BranchU byte layout");

// Set-flavour bitmap leaf over the last key byte.
struct alignas(64) LeafBitmap1 {
    uint64_t bits[4];  // bit b of the last key byte: word b / 64, bit b % 64
    uint8_t reserved[32];
};
static_assert(sizeof(LeafBitmap1) == 64, "LeafBitmap1 is one cache line");

// Map-flavour bitmap leaf: the bitmap as eight u32 words and one value
// subarray per group of 32 last bytes, null when the group is empty.
struct alignas(64) LeafBitmapL {
    uint32_t bitmap[8];
    uint64_t* values[8];
    uint8_t reserved[32];
};
static_assert(sizeof(LeafBitmapL) == 128 && offsetof(LeafBitmapL, values) == 32,
              "LeafBitmapL byte layout");

// Limits at which nodes change form.
inline constexpr uint64_t UNCOMPRESSED_THRESHOLD = 192;   // most children of a BranchB
inline constexpr uint64_t DEMOTION_THRESHOLD_B = 6;       // BranchB at <= 6 becomes linear
inline constexpr uint64_t DEMOTION_THRESHOLD_U = 160;     // BranchU at <= 160 becomes BranchB
inline constexpr uint64_t LINEAR7_TO_LINEAR3 = 2;         // 7-slot branch at <= 2 shrinks
inline constexpr uint64_t BITMAP_LEAF_FLOOR = 21;         // least population of a bitmap leaf
inline constexpr uint64_t LINEAR_LEAF_MAX_K1 = 25;        // most keys of a 1-byte linear leaf
inline constexpr uint64_t LINEAR_LEAF_MAX = 32;           // most keys of a 2..7-byte linear leaf
inline constexpr uint64_t IMMED_BYTES_SET = 15;           // most K x n of a set immediate
inline constexpr uint64_t IMMED_BYTES_MAP = 7;            // most K x n of a map immediate

// The four thresholds the validator checks, in the order it reads them.
inline constexpr std::array<uint64_t, 4> FORM_LIMITS = {
    UNCOMPRESSED_THRESHOLD, DEMOTION_THRESHOLD_B, DEMOTION_THRESHOLD_U, BITMAP_LEAF_FLOOR};

inline constexpr uint64_t linear_leaf_max(unsigned key_size) noexcept {
    return key_size == 1 ? LINEAR_LEAF_MAX_K1 : LINEAR_LEAF_MAX;
}

// Size classes: every block is cut to one of these (size, alignment)
// pairs. Classes 0..5 are 64-aligned; the rest are 16-aligned and found
// by exact size through SIZE_TO_CLASS.
struct SizeClass {
    uint64_t size;
    uint64_t align;
};
inline constexpr std::size_t NUM_SIZE_CLASSES = 62;
inline constexpr std::array<SizeClass, NUM_SIZE_CLASSES> NODE_SIZE_CLASSES = {{
    {32, 64}, {64, 64}, {96, 64}, {128, 64}, {256, 64}, {2048, 64},
    {8, 16}, {9, 16}, {10, 16}, {11, 16}, {12, 16}, {13, 16}, {14, 16}, {15, 16}, {16, 16},
    {18, 16}, {20, 16}, {22, 16}, {24, 16}, {25, 16}, {26, 16}, {28, 16}, {30, 16}, {32, 16},
    {36, 16}, {40, 16}, {44, 16}, {48, 16}, {50, 16}, {52, 16}, {56, 16}, {60, 16}, {64, 16},
    {72, 16}, {75, 16}, {80, 16}, {88, 16}, {96, 16}, {100, 16}, {104, 16}, {112, 16},
    {120, 16}, {125, 16}, {128, 16},
    {144, 16}, {150, 16}, {160, 16}, {175, 16}, {176, 16}, {192, 16}, {200, 16}, {208, 16},
    {224, 16},
    {225, 16}, {240, 16}, {248, 16}, {250, 16}, {275, 16}, {300, 16}, {325, 16}, {350, 16},
    {375, 16},
}};

inline constexpr uint8_t NO_SIZE_CLASS = 255;
inline constexpr std::size_t SIZE_TO_CLASS_LEN = 376;

namespace detail {
constexpr std::array<uint8_t, SIZE_TO_CLASS_LEN> make_size_to_class() {
    std::array<uint8_t, SIZE_TO_CLASS_LEN> table{};
    for (auto& entry : table) entry = NO_SIZE_CLASS;
    for (std::size_t c = 0; c < NUM_SIZE_CLASSES; ++c) {
        if (NODE_SIZE_CLASSES[c].align == 16) {
            table[NODE_SIZE_CLASSES[c].size] = static_cast<uint8_t>(c);
        }
    }
    return table;
}
}  // namespace detail

// Entry s: the 16-aligned class of exactly size s, or NO_SIZE_CLASS.
inline constexpr std::array<uint8_t, SIZE_TO_CLASS_LEN> SIZE_TO_CLASS = detail::make_size_to_class();
static_assert(SIZE_TO_CLASS[32] == 23 && SIZE_TO_CLASS[64] == 32 && SIZE_TO_CLASS[96] == 37 &&
                  SIZE_TO_CLASS[128] == 43 && SIZE_TO_CLASS[375] == 61 && SIZE_TO_CLASS[17] == NO_SIZE_CLASS,
              "exact-size lookup of the 16-aligned classes");

// Class of a 64-aligned block of the given size, or NO_SIZE_CLASS.
inline constexpr uint8_t aligned64_class(uint64_t size) noexcept {
    for (std::size_t c = 0; c < 6; ++c) {
        if (NODE_SIZE_CLASSES[c].size == size) return static_cast<uint8_t>(c);
    }
    return NO_SIZE_CLASS;
}
static_assert(aligned64_class(64) == 1 && aligned64_class(128) == 3 && aligned64_class(4160) == NO_SIZE_CLASS,
              "linear branches and bitmap leaves have 64-aligned classes; a BranchU has none");

// Keys of an immediate, unpacked: 16 slots and a count.
struct ImmedKeys {
    uint64_t keys[16];
    uint64_t count;
};

}  // namespace node
}  // namespace halvern
