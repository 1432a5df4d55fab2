// Trie fixture: lays out tries of every node form directly, without the
// mutation code, so that lookup, navigation, counting and validation can
// be tested on each form on its own.
//
// A TrieFixture has one flavour (set or map) and owns every block it
// builds; they are freed with it. Blocks are allocated with their exact
// size and alignment (no size classes, no slab pages), so AddressSanitizer
// flags any read past the end of a leaf or subarray.
//
// Two ways to build:
//
// - build(keys or items, level, policy): a whole trie below one edge from
//   ascending unique keys (suffixes of `level`; full keys at level 8).
//   Forms are chosen by the rules below, steered by a Policy. At level 8
//   the answer is a root edge: empty, or a branch of form level 8 with
//   nothing in the decode word but the tag.
// - immediate / linear_leaf / bitmap_leaf / full_range / branch: one node
//   laid out exactly as asked, for tests that need a particular form, a
//   particular skipped prefix, or a broken node (build it, then poke its
//   bytes). They check only what keeps the layout inside its memory.
//
// Form rules of build() at slot level L for n keys whose highest
// differing key byte is at level D (D = 0 for one key):
//   immediate    L < 8 and n x L <= 15 (set) or 7 (map)
//   linear leaf  L < 8, key size K in [max(D, 1), L], n <= 25 (K = 1) or
//                32, n >= 15 / L (set) or 7 / L (map)
//   bitmap leaf  L < 8, D <= 1, n >= 21
//   full range   set flavour, L = 1, n = 256
//   branch       L >= 2, form level F in [max(D, 2), L] (F = 8 at the
//                root); linear 3 for up to 3 children, linear 7 for up to
//                7, BranchB for 7..192, BranchU for 161..256 with F = L
// Policy::Auto picks, in order: immediate, full range, linear leaf of the
// smallest K (at most 25 keys when K = 1), bitmap leaf, then a branch at
// the lowest legal form level in the smallest form that holds its
// children. A preferred form is used wherever it is legal. With a seed,
// every choice left to Auto is made at random among the legal ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node.h"

namespace halvern::fixture {

using node::Edge;

enum class Flavor : std::uint8_t { Set, Map };

enum class BranchForm : std::uint8_t { Auto, Linear3, Linear7, BranchB, BranchU };
enum class LeafForm : std::uint8_t { Auto, Immediate, Linear, Bitmap, Full, Branch };

// A key and its value (ignored in the set flavour).
struct Item {
    std::uint64_t key;
    std::uint64_t value;
};

// A child of a hand-built branch: its digit and its edge (slot level F - 1).
struct Child {
    std::uint8_t digit;
    Edge edge;
};

struct Policy {
    BranchForm branch = BranchForm::Auto;  // preferred branch form
    LeafForm leaf = LeafForm::Auto;        // preferred form of a subtree (Branch: a branch when legal)
    unsigned leaf_key_size = 0;            // preferred K of linear leaves (0: the smallest legal)
    bool skip = true;                      // false: never skip key bytes (one-child branches instead)
    bool full_range = true;                // Auto: 256 set keys at level 1 become a full-range edge
    std::uint64_t seed = 0;                // non-zero: random choice among legal forms
};

class TrieFixture {
public:
    explicit TrieFixture(Flavor flavor);
    ~TrieFixture();
    TrieFixture(const TrieFixture&) = delete;
    TrieFixture& operator=(const TrieFixture&) = delete;

    Flavor flavor() const noexcept { return flavor_; }
    bool is_map() const noexcept { return flavor_ == Flavor::Map; }

    // A whole trie below an edge of slot level `level` (1..8). Keys must be
    // ascending, unique and below 256^level; the set overloads give every
    // key the value 0, which the map flavour stores as given.
    Edge build(const std::vector<Item>& items, unsigned level = 8, const Policy& policy = {});
    Edge build(const std::vector<std::uint64_t>& keys, unsigned level = 8, const Policy& policy = {});
    Edge build(const std::set<std::uint64_t>& keys, unsigned level = 8, const Policy& policy = {});
    Edge build(const std::map<std::uint64_t, std::uint64_t>& items, unsigned level = 8,
               const Policy& policy = {});

    // An immediate at slot level `level` (key size = level, 1..7). Set: at
    // most 15 bytes of keys; one key keeps the whole given key in word 0.
    // Map: at most 7 bytes of keys; one key's value in word 0, else a
    // value array of cap(n) values.
    Edge immediate(unsigned level, const std::vector<Item>& items);

    // A linear leaf of `key_size`-byte keys at slot level `level`
    // (key_size <= level <= 7); skipped bytes (positions key_size..level-1)
    // are taken from the first key. Any count 1..256 that pop0 can hold.
    Edge linear_leaf(unsigned level, unsigned key_size, const std::vector<Item>& items);

    // A bitmap leaf (LeafBitmap1 or LeafBitmapL) at slot level 1..7 over
    // the keys' last bytes; skipped bytes from the first key. Any count.
    Edge bitmap_leaf(unsigned level, const std::vector<Item>& items);

    // A full-range edge at slot level 1..7: pop0 = 256^level - 1.
    static Edge full_range(unsigned level = 1);

    // A branch at slot level `level` of form level `form_level` whose
    // children are given in ascending digit order; skipped bytes
    // (positions form_level..level-1) come from `prefix`, pop0 from the sum
    // of the children's populations. A BranchU needs form_level == level.
    // Counts beyond the form's slots are refused; other limits are not.
    Edge branch(BranchForm form, unsigned level, unsigned form_level, const std::vector<Child>& children,
                std::uint64_t prefix = 0);

    // A zeroed block owned by the fixture.
    void* alloc(std::size_t size, std::size_t align);

    // Number of blocks the fixture holds.
    std::size_t blocks() const noexcept { return blocks_.size(); }

    // Keys behind an edge as the fixture counts them (independent of the
    // engine's own readers): the population the edge records.
    static std::uint64_t population(const Edge& edge, unsigned level);

private:
    struct Block {
        void* ptr;
        std::size_t align;
    };

    Edge build_at(const Item* items, std::size_t n, unsigned level, const Policy& policy, std::mt19937_64* rng);
    Edge build_branch(const Item* items, std::size_t n, unsigned level, unsigned form_level, BranchForm form,
                      const Policy& policy, std::mt19937_64* rng);

    Flavor flavor_;
    std::vector<Block> blocks_;
};

// Keys for differential tests: `count` distinct keys in clusters of
// varied spread around random centres, among them 0 and 2^64 - 1, so that
// dense clusters make bitmap leaves, full ranges and wide branches and
// sparse ones make branches with skipped prefixes. Half the keys fall in
// the three clusters at 0, at 2^64 - 1 and one random centre. `span_bytes`
// (1..8) bounds how far a key lies from its centre (below 256^span_bytes,
// each cluster drawing its own spread up to that). Sorted ascending.
std::vector<std::uint64_t> clustered_keys(std::uint64_t seed, std::size_t count, unsigned span_bytes);

// Map items for the given keys with pseudo-random values.
std::vector<Item> items_with_values(const std::vector<std::uint64_t>& keys, std::uint64_t seed);

// The trie below an edge, one node per line, for failure messages.
std::string dump(const Edge& edge, unsigned level, Flavor flavor);

}  // namespace halvern::fixture
