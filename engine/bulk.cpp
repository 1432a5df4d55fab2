#include "bulk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "mutate.h"

namespace halvern::bulk {

namespace {

inline uint64_t key_of(uint64_t k) noexcept { return k; }
inline uint64_t key_of(const KeyValue& w) noexcept { return w.key; }

// Runs this short are finished by insertion sort.
constexpr size_t kInsertionRun = 24;
// The widest digit a partition takes, and the narrowest worth a pass.
constexpr unsigned kWideDigitBits = 12;
constexpr unsigned kNarrowDigitBits = 8;

template <class T>
void insertion_sort(T* items, size_t n) noexcept {
    for (size_t i = 1; i < n; ++i) {
        const T e = items[i];
        size_t j = i;
        for (; j > 0 && key_of(items[j - 1]) > key_of(e); --j) items[j] = items[j - 1];
        items[j] = e;
    }
}

// LSD radix sort, one byte a pass, a byte equal everywhere skipped; the
// sorted elements end in `items`. Serves runs too long for 32-bit counts.
template <class T>
void lsd_sort(T* items, T* scratch, size_t n) noexcept {
    std::array<std::array<size_t, 256>, 8> counts{};
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = key_of(items[i]);
        for (unsigned b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
    }
    T* from = items;
    T* to = scratch;
    for (unsigned b = 0; b < 8; ++b) {
        std::array<size_t, 256>& count = counts[b];
        if (count[(key_of(from[0]) >> (8 * b)) & 0xff] == n) continue;
        size_t sum = 0;
        for (size_t& c : count) sum += std::exchange(c, sum);  // counts become bucket starts
        for (size_t i = 0; i < n; ++i) {
            const T& e = from[i];
            to[count[(key_of(e) >> (8 * b)) & 0xff]++] = e;
        }
        std::swap(from, to);
    }
    if (from != items) std::memcpy(items, from, n * sizeof(T));
}

template <class T, unsigned DigitBits>
void msd_sort(T* items, T* scratch, size_t n) noexcept;

// Most-significant-digit step: the digit is the top `bits` bits from the
// highest bit in which the run's keys differ, so a run of dense or
// clustered keys spends no pass on the bytes they share. Each bucket is
// sorted on its own below; every step is stable.
template <class T>
void sort_run(T* items, T* scratch, size_t n) noexcept {
    if (n <= kInsertionRun) {
        insertion_sort(items, n);
        return;
    }
    if (n > std::numeric_limits<uint32_t>::max()) {
        lsd_sort(items, scratch, n);
        return;
    }
    if (n > (size_t{1} << (kWideDigitBits + 2))) {
        msd_sort<T, kWideDigitBits>(items, scratch, n);
    } else {
        msd_sort<T, kNarrowDigitBits>(items, scratch, n);
    }
}

template <class T, unsigned DigitBits>
void msd_sort(T* items, T* scratch, size_t n) noexcept {
    const uint64_t first = key_of(items[0]);
    uint64_t differ = 0;
    for (size_t i = 1; i < n; ++i) differ |= key_of(items[i]) ^ first;
    if (differ == 0) return;  // one key throughout: already in order
    const unsigned width = static_cast<unsigned>(std::bit_width(differ));
    const unsigned shift = width > DigitBits ? width - DigitBits : 0;
    constexpr uint64_t mask = (uint64_t{1} << DigitBits) - 1;

    std::array<uint32_t, (size_t{1} << DigitBits) + 1> start{};
    for (size_t i = 0; i < n; ++i) ++start[((key_of(items[i]) >> shift) & mask) + 1];
    for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    std::array<uint32_t, size_t{1} << DigitBits> fill;
    std::memcpy(fill.data(), start.data(), sizeof(fill));
    for (size_t i = 0; i < n; ++i) {
        const T& e = items[i];
        scratch[fill[(key_of(e) >> shift) & mask]++] = e;
    }
    std::memcpy(items, scratch, n * sizeof(T));
    if (shift == 0) return;  // the digit held every differing bit
    for (size_t d = 0; d + 1 < start.size(); ++d) {
        const size_t m = start[d + 1] - start[d];
        if (m > 1) sort_run(items + start[d], scratch + start[d], m);
    }
}

}  // namespace

namespace {

using node::BYTE_MASKS;
using node::Edge;

// Highest level (1..8) at which two keys differ; 0 when they are equal.
inline unsigned differ_level(uint64_t a, uint64_t b) noexcept {
    const uint64_t x = a ^ b;
    return x == 0 ? 0 : static_cast<unsigned>(63 - std::countl_zero(x)) / 8 + 1;
}

// End of the run's first stretch of keys that agree with `first` above
// `level`, searched from `from`.
template <class T>
size_t agreeing_end(const T* run, size_t from, size_t n, uint64_t first, unsigned level) noexcept {
    while (from < n && differ_level(key_of(run[from]), first) <= level) ++from;
    return from;
}

// The leaves of the set flavour, as ascending insertion leaves them in a
// fresh edge of slot level L (1..7) that takes n keys: an immediate while
// n L <= 15, a linear leaf of L-byte keys up to its limit; at level 1 a
// bitmap leaf above that, a full-range edge at 256.
struct SetLeaves {
    using Item = uint64_t;

    static Edge leaf(alloc::NodeAlloc& alloc, unsigned level, const uint64_t* run, size_t n) noexcept {
        Edge e{};
        if (n == 1) return Edge{run[0] & BYTE_MASKS[level], node::make_word1(node::immed_tag(level, 1), 0)};
        if (n * level <= node::IMMED_BYTES_SET) {
            mutate::write_immed(e, level, run, static_cast<unsigned>(n));
        } else if (n <= node::linear_leaf_max(level)) {
            mutate::build_leaf<false>(alloc, e, level, run, n);
        } else if (n == 256) {
            e = Edge{0, node::make_word1(node::TAG_FULL, 0xff)};
        } else {
            e = bitmap(alloc, run, n);
        }
        return e;
    }

    // A bitmap leaf of the last bytes of n keys, nothing skipped.
    static Edge bitmap(alloc::NodeAlloc& alloc, const uint64_t* run, size_t n) noexcept {
        return mutate::make_edge(mutate::bitmap_leaf_of(alloc, run, n),
                                 node::make_word1(node::TAG_LEAF_BITMAP, (n - 1) & 0xff));
    }
};

// The map flavour's leaves: immediates while n L <= 7, map linear leaves,
// LeafBitmapL at level 1 (never a full-range edge).
struct MapLeaves {
    using Item = KeyValue;

    static Edge leaf(alloc::NodeAlloc& alloc, unsigned level, const KeyValue* run, size_t n) noexcept {
        Edge e{};
        if (n * level <= node::IMMED_BYTES_MAP) {
            mutate_map::write_map_immed<false>(alloc, e, level, run, n);
        } else if (n <= node::linear_leaf_max(level)) {
            mutate_map::build_map_leaf<false>(alloc, e, level, run, n);
        } else {
            e = bitmap(alloc, run, n);
        }
        return e;
    }

    static Edge bitmap(alloc::NodeAlloc& alloc, const KeyValue* run, size_t n) noexcept {
        std::array<KeyValue, 256> low;
        for (size_t i = 0; i < n; ++i) low[i] = {run[i].key & 0xff, run[i].value};
        Edge e{};
        mutate_map::build_bitmap_leaf_map<false>(alloc, e, low.data(), n);
        return e;
    }
};

// A branch under construction: its children in ascending digit order.
struct Children {
    std::array<std::uint8_t, 256> digits;
    std::array<Edge, 256> edges;
    unsigned count = 0;

    void add(unsigned d, const Edge& e) noexcept {
        digits[count] = static_cast<std::uint8_t>(d);
        edges[count] = e;
        ++count;
    }
};

template <class Leaves>
class TreeBuilder {
public:
    using Item = typename Leaves::Item;

    explicit TreeBuilder(alloc::NodeAlloc& alloc) noexcept : alloc_(alloc) {}

    // The root: a branch at level 8, which skips nothing and holds no pop0.
    Edge root(const Item* run, size_t n) noexcept {
        Children kids;
        collect(kids, 8, run, 0, n);
        return make_branch(kids, 8, 0);
    }

private:
    // What a fresh edge of slot level L (1..7) holds once the n keys of
    // the run went in.
    Edge fresh(unsigned level, const Item* run, size_t n) noexcept {
        if (level == 1 || n <= node::LINEAR_LEAF_MAX) return Leaves::leaf(alloc_, level, run, n);
        return chain(level, run, n);
    }

    // A fresh edge of slot level L >= 2 past a full linear leaf: the node
    // the first 33 keys fix, then the branches later keys wrap it in.
    Edge chain(unsigned level, const Item* run, size_t n) noexcept {
        const uint64_t first = key_of(run[0]);
        unsigned at = differ_level(first, key_of(run[node::LINEAR_LEAF_MAX]));
        size_t done = agreeing_end(run, node::LINEAR_LEAF_MAX + 1, n, first, at);
        Edge node;
        unsigned children = 0;
        if (at == 1) {
            node = Leaves::bitmap(alloc_, run, done);
        } else {
            Children kids;
            collect(kids, at, run, 0, done);
            children = kids.count;
            node = make_branch(kids, at, done);
        }
        for (;;) {
            unsigned up;
            if (children > node::UNCOMPRESSED_THRESHOLD && at < level) {
                up = at + 1;  // a BranchB that skips bytes cannot become a BranchU in place
            } else if (done < n) {
                up = differ_level(first, key_of(run[done]));
            } else {
                break;
            }
            mutate::write_decode(node, at, up - 1, first);
            const size_t end = agreeing_end(run, done, n, first, up);
            Children kids;
            kids.add(mutate::digit_at(first, up), node);
            collect(kids, up, run, done, end);
            children = kids.count;
            node = make_branch(kids, up, end);
            at = up;
            done = end;
        }
        mutate::write_decode(node, at, level, first);
        return node;
    }

    // The children of run[from..to) below a branch at `level`, one fresh
    // edge per digit.
    void collect(Children& kids, unsigned level, const Item* run, size_t from, size_t to) noexcept {
        while (from < to) {
            const unsigned d = mutate::digit_at(key_of(run[from]), level);
            size_t end = from + 1;
            while (end < to && mutate::digit_at(key_of(run[end]), level) == d) ++end;
            kids.add(d, fresh(level - 1, run + from, end - from));
            from = end;
        }
    }

    // The branch of form level F over its children in the form their
    // number calls for; `population` keys below it (its pop0, except at the
    // root).
    Edge make_branch(const Children& kids, unsigned level, size_t population) noexcept {
        const unsigned c = kids.count;
        Edge e;
        if (c <= 7) {
            e = c <= 3 ? linear<3>(kids, level) : linear<7>(kids, level);
        } else if (c <= node::UNCOMPRESSED_THRESHOLD) {
            auto* b = static_cast<node::BranchB*>(alloc_.alloc_block(alloc::NODE128_BYTES, alloc::ALIGN_NODE));
            b->level = static_cast<std::uint8_t>(level);
            mutate::fill_branch_b(alloc_, b, [&kids](const auto& visit) {
                for (unsigned i = 0; i < kids.count; ++i) visit(kids.digits[i], kids.edges[i]);
            });
            e = mutate::make_edge(b, node::make_word1(node::TAG_BRANCH_B, 0));
        } else {
            auto* u = static_cast<node::BranchU*>(alloc_.alloc_block(alloc::BRANCH_U_BYTES, alloc::ALIGN_NODE));
            for (unsigned i = 0; i < c; ++i) u->edges[kids.digits[i]] = kids.edges[i];
            e = mutate::make_edge(u, node::make_word1(node::TAG_BRANCH_U, 0));
        }
        if (level <= 7) e.word1 = mutate::with_pop0(e.word1, level, population - 1);
        return e;
    }

    template <int Slots>
    Edge linear(const Children& kids, unsigned level) noexcept {
        auto* b = static_cast<node::LinearBranch<Slots>*>(
            alloc_.alloc_block(sizeof(node::LinearBranch<Slots>), alloc::ALIGN_NODE));
        b->count = static_cast<std::uint8_t>(kids.count);
        b->level = static_cast<std::uint8_t>(level);
        for (unsigned i = 0; i < kids.count; ++i) {
            b->digits[i] = kids.digits[i];
            b->edges[i] = kids.edges[i];
        }
        b->filter = mutate::nibble_filter(b->digits, kids.count);
        return mutate::make_edge(b, node::make_word1(Slots == 3 ? node::TAG_LINEAR3 : node::TAG_LINEAR7, 0));
    }

    alloc::NodeAlloc& alloc_;
};

}  // namespace

size_t distinct_keys(uint64_t* keys, size_t n) noexcept {
    return static_cast<size_t>(std::unique(keys, keys + n) - keys);
}

size_t last_of_each_key(KeyValue* items, size_t n) noexcept {
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i + 1 < n && items[i + 1].key == items[i].key) continue;  // a later value follows
        items[m++] = items[i];
    }
    return m;
}

void build_set_tree(alloc::NodeAlloc& alloc, Edge& root, const uint64_t* keys, size_t n) noexcept {
    root = TreeBuilder<SetLeaves>(alloc).root(keys, n);
}

void build_map_tree(alloc::NodeAlloc& alloc, Edge& root, const KeyValue* items, size_t n) noexcept {
    root = TreeBuilder<MapLeaves>(alloc).root(items, n);
}

void sort_keys(uint64_t* keys, uint64_t* scratch, size_t n) noexcept { sort_run(keys, scratch, n); }

void sort_pairs(KeyValue* items, KeyValue* scratch, size_t n) noexcept { sort_run(items, scratch, n); }

}  // namespace halvern::bulk
