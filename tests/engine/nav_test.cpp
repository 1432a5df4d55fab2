// Ordered navigation, counting and ranking against a sorted model, on
// tries of every node form laid out by the fixture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mutate.h"
#include "nav.h"
#include "node.h"
#include "support/fixture.h"
#include "validate.h"

namespace halvern {
namespace {

using fixture::BranchForm;
using fixture::Flavor;
using fixture::Item;
using fixture::LeafForm;
using fixture::Policy;
using fixture::TrieFixture;
using nav::Entry;
using node::Edge;
using std::uint64_t;

constexpr uint64_t MAX = ~uint64_t{0};

std::string show(const std::optional<Entry>& e) {
    if (!e.has_value()) return "none";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llx/%llx", static_cast<unsigned long long>(e->key),
                  static_cast<unsigned long long>(e->value));
    return buf;
}

// Compares next, prev, count_below and by_count on `edge` (slot level
// `level`) with the sorted items, over every key, its neighbours, the ends
// of the range and random probes. The set flavour expects value 0.
template <bool IsMap>
testing::AssertionResult matches_model(const Edge& edge, unsigned level, const std::vector<Item>& items,
                                       std::mt19937_64& rng) {
    const uint64_t top = level == 8 ? MAX : node::BYTE_MASKS[level];
    auto expect = [&](std::size_t i) { return Entry{items[i].key, IsMap ? items[i].value : 0}; };

    std::vector<uint64_t> probes = {0, 1, top, top - 1, top / 2, top / 2 + 1};
    for (const Item& it : items) {
        probes.push_back(it.key);
        if (it.key > 0) probes.push_back(it.key - 1);
        if (it.key < top) probes.push_back(it.key + 1);
        probes.push_back(it.key ^ ((uint64_t{1} << (rng() % 64)) & top));  // differs in one random bit
    }
    for (int i = 0; i < 200; ++i) probes.push_back(rng() & top);

    for (uint64_t k : probes) {
        const auto lo = std::lower_bound(items.begin(), items.end(), k,
                                         [](const Item& it, uint64_t key) { return it.key < key; });
        const auto hi = std::upper_bound(items.begin(), items.end(), k,
                                         [](uint64_t key, const Item& it) { return key < it.key; });
        const std::size_t below = static_cast<std::size_t>(lo - items.begin());
        const std::size_t at_or_below = static_cast<std::size_t>(hi - items.begin());

        const std::optional<Entry> want_next = below < items.size() ? std::optional(expect(below)) : std::nullopt;
        const std::optional<Entry> want_prev = at_or_below > 0 ? std::optional(expect(at_or_below - 1)) : std::nullopt;
        const std::optional<Entry> got_next = nav::next<IsMap>(edge, k, level);
        const std::optional<Entry> got_prev = nav::prev<IsMap>(edge, k, level);
        if (got_next != want_next) {
            return testing::AssertionFailure() << "next(" << std::hex << k << ") gave " << show(got_next)
                                               << ", want " << show(want_next);
        }
        if (got_prev != want_prev) {
            return testing::AssertionFailure() << "prev(" << std::hex << k << ") gave " << show(got_prev)
                                               << ", want " << show(want_prev);
        }
        const uint64_t got_count = nav::count_below<IsMap>(edge, k, level);
        if (got_count != below) {
            return testing::AssertionFailure() << "count_below(" << std::hex << k << ") gave " << std::dec
                                               << got_count << ", want " << below;
        }
        // Told the population (as a root's owner does), the walk may count
        // from the top of each branch instead.
        const uint64_t got_told = nav::count_below<IsMap>(edge, k, level, items.size());
        if (got_told != below) {
            return testing::AssertionFailure() << "count_below(" << std::hex << k << ", population) gave "
                                               << std::dec << got_told << ", want " << below;
        }
    }
    for (std::size_t r = 0; r < items.size(); ++r) {
        const Entry got = nav::by_count<IsMap>(edge, r, level);
        if (got != expect(r)) {
            return testing::AssertionFailure() << "by_count(" << r << ") gave " << std::hex << got.key << "/"
                                               << got.value << ", want " << items[r].key;
        }
    }
    return testing::AssertionSuccess();
}

std::vector<Policy> policies() {
    std::vector<Policy> out;
    out.push_back({});                                                       // canonical forms
    out.push_back({.skip = false});                                          // no skipped prefixes
    out.push_back({.branch = BranchForm::BranchU, .leaf = LeafForm::Bitmap});  // widest forms where legal
    out.push_back({.leaf = LeafForm::Linear, .leaf_key_size = 7, .full_range = false});
    for (uint64_t seed : {11u, 12u, 13u}) out.push_back({.seed = seed});     // random legal forms
    return out;
}

// Every node form shows up, both flavours: random key sets of varied
// density near 0, near 2^64 - 1 and elsewhere, laid out under several
// policies, checked against the model after the validator passed them.
template <bool IsMap>
void differential_over_forms() {
    std::mt19937_64 rng(IsMap ? 2024 : 1999);
    validate::TreeStats seen{};
    const Flavor flavor = IsMap ? Flavor::Map : Flavor::Set;
    for (unsigned span = 1; span <= 8; ++span) {
        for (std::size_t count : {30u, 300u, 2500u}) {
            std::vector<uint64_t> keys = fixture::clustered_keys(span * 1000 + count, count, span);
            if (count > 1000) {
                // A whole run of 256 keys: a full bitmap leaf or full-range edge.
                const uint64_t base = (span * 0x9e3779b97f4a7c15ULL) & ~uint64_t{0xff};
                for (uint64_t b = 0; b < 256; ++b) keys.push_back(base + b);
                std::sort(keys.begin(), keys.end());
                keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            }
            const std::vector<Item> items = IsMap ? fixture::items_with_values(keys, span)
                                                  : fixture::items_with_values(keys, 0);
            std::vector<Item> model = items;
            if (!IsMap) for (Item& it : model) it.value = 0;
            for (const Policy& policy : policies()) {
                TrieFixture fx(flavor);
                const Edge root = fx.build(model, 8, policy);
                const validate::Result v = validate::halvern_validate_and_stats<IsMap>(root, 8, seen, 0);
                ASSERT_TRUE(v.ok()) << *v.error << "\n" << fixture::dump(root, 8, flavor);
                ASSERT_EQ(v.population, model.size());
                ASSERT_TRUE(matches_model<IsMap>(root, 8, model, rng))
                    << "span " << span << " count " << count << " seed " << policy.seed << "\n"
                    << (count <= 300 ? fixture::dump(root, 8, flavor) : std::string());
            }
        }
    }
    for (unsigned kind = validate::KIND_IMMEDIATE; kind <= validate::KIND_FULL; ++kind) {
        if (IsMap && kind == validate::KIND_FULL) continue;
        EXPECT_GT(seen.edges_by_kind[kind], 0u) << "no edge of kind " << kind << " was exercised";
    }
    for (unsigned level = 1; level <= 7; ++level) {
        EXPECT_GT(seen.leaf_edges_by_level[level], 0u) << "no leaf at slot level " << level;
    }
}

TEST(NavDifferential, SetFlavourEveryForm) { differential_over_forms<false>(); }
TEST(NavDifferential, MapFlavourEveryForm) { differential_over_forms<true>(); }

// Subtrees below a slot level other than 8 answer in suffixes of that
// level, with their skipped bytes composed in.
TEST(NavDifferential, SubtreesBelowTheRoot) {
    std::mt19937_64 rng(7);
    for (unsigned level = 1; level <= 7; ++level) {
        for (uint64_t seed : {0u, 5u, 6u}) {
            std::vector<uint64_t> keys;
            for (uint64_t k : fixture::clustered_keys(level * 31 + seed, 200, level)) {
                keys.push_back(k & node::BYTE_MASKS[level]);
            }
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
                TrieFixture fx(flavor);
                std::vector<Item> items = fixture::items_with_values(keys, flavor == Flavor::Map ? 3 : 0);
                if (flavor == Flavor::Set) for (Item& it : items) it.value = 0;
                const Edge e = fx.build(items, level, {.seed = seed});
                ASSERT_EQ(nav::edge_pop(e, level), items.size());
                if (flavor == Flavor::Map) ASSERT_TRUE(matches_model<true>(e, level, items, rng)) << level;
                else ASSERT_TRUE(matches_model<false>(e, level, items, rng)) << level;
            }
        }
    }
}

// count_below sums sibling populations without reading the siblings'
// nodes where the decode word settles pop0: a branch of form level F keeps
// pop0 in bytes 0..F-1 and skipped key bytes above them, so the answer
// must hold whatever F is. Siblings on both sides of the key's digit
// (counted from the bottom and from the top of a BranchU): branches of
// form level 2 whose skipped bytes are zero or not, one of form level 3
// with more than 65536 keys (pop0 reaching byte 2) and a skipped byte, a
// BranchB, immediates; under a parent with more and with fewer than 65536
// keys.
TEST(NavCount, SiblingPopulationsWhateverTheFormLevel) {
    // Key ranges [lo, hi] below a BranchU at slot level 5, the model.
    struct Range {
        uint64_t lo, hi;
    };
    for (const bool big : {true, false}) {
        TrieFixture fx(Flavor::Set);
        std::vector<fixture::Child> children;
        std::vector<Range> ranges;
        const auto imm1 = [&](uint64_t base, std::vector<uint64_t> lows) {
            std::vector<Item> items;
            for (const uint64_t b : lows) {
                items.push_back({b, 0});
                ranges.push_back({base | b, base | b});
            }
            return fx.immediate(1, items);
        };
        // A linear branch of form level 2 at slot level 4 with the given
        // skipped bytes (positions 2 and 3) and two immediates below.
        const auto form2 = [&](uint64_t top, uint64_t skipped) {
            const uint64_t base = (top << 32) | skipped;
            const Edge a = imm1(base | 0x0100, {0x03, 0x07});
            const Edge b = imm1(base | 0x0200, {0x05});
            return fx.branch(BranchForm::Linear3, 4, 2, {{0x01, a}, {0x02, b}}, skipped);
        };
        const auto add = [&](uint64_t top, unsigned kind) {
            const auto d = static_cast<std::uint8_t>(top);
            switch (kind) {
                case 0:
                    children.push_back({d, imm1(top << 32, {0x11, 0x12, 0x13})});
                    break;
                case 1:
                    children.push_back({d, form2(top, 0x09000000)});  // byte 2 zero, byte 3 set
                    break;
                case 2:
                    children.push_back({d, form2(top, 0x06050000)});  // bytes 2 and 3 set
                    break;
                case 3: {
                    std::vector<fixture::Child> bch;
                    for (std::uint8_t g = 0; g < 8; ++g) {
                        const uint64_t base = (top << 32) | (uint64_t{g} << 8);
                        bch.push_back({g, imm1(base, {0x40, 0x41})});
                    }
                    children.push_back({d, fx.branch(BranchForm::BranchB, 4, 2, bch)});
                    break;
                }
                default: {
                    // Form level 3, skipped byte 3 = 0x07, two full ranges of
                    // 65536 keys: pop0 0x1ffff reaches byte 2.
                    const uint64_t base = (top << 32) | 0x07000000;
                    children.push_back({d, fx.branch(BranchForm::Linear3, 4, 3,
                                                     {{0x00, TrieFixture::full_range(2)},
                                                      {0x01, TrieFixture::full_range(2)}},
                                                     0x07000000)});
                    ranges.push_back({base, base | 0x1ffff});
                    break;
                }
            }
        };
        const unsigned kinds = big ? 5 : 4;
        for (unsigned i = 0; i < kinds; ++i) add(0x01 + i, i);
        add(0x70, 0);
        for (unsigned i = 0; i < kinds; ++i) add(0xf0 + i, kinds - 1 - i);
        const Edge u = fx.branch(BranchForm::BranchU, 5, 5, children);
        std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
        uint64_t total = 0;
        for (const Range& r : ranges) total += r.hi - r.lo + 1;
        ASSERT_EQ(nav::edge_pop(u, 5), total);
        ASSERT_EQ(total > 65536, big);

        std::vector<uint64_t> probes = {0, node::BYTE_MASKS[5]};
        for (const Range& r : ranges) {
            for (const uint64_t k : {r.lo - 1, r.lo, r.lo + 1, r.hi, r.hi + 1, (r.lo + r.hi) / 2}) probes.push_back(k);
        }
        for (const uint64_t k : probes) {
            uint64_t want = 0;
            for (const Range& r : ranges) want += k <= r.lo ? 0 : std::min(k, r.hi + 1) - r.lo;
            EXPECT_EQ(nav::count_below<false>(u, k, 5), want) << std::hex << k;
            EXPECT_EQ(nav::count_below<false>(u, k, 5, total), want) << std::hex << k;
        }
    }
}

// A linear leaf whose skipped bytes lie above or below the key: the whole
// leaf is after or before it, and answers carry the skipped bytes.
TEST(Nav, SkippedPrefixDecidesWholeLeaf) {
    TrieFixture fx(Flavor::Set);
    // Slot level 5, 2-byte keys: skipped bytes of levels 5..3 are 0x123456.
    const Edge leaf = fx.linear_leaf(5, 2, {{0x1234560010, 0}, {0x1234560020, 0}, {0x123456fffe, 0}});
    struct Case {
        uint64_t key;
        std::optional<uint64_t> next, prev;
        uint64_t below;
    };
    const Case cases[] = {
        {0x0000000000, 0x1234560010, std::nullopt, 0},  // prefix above the key
        {0x1234550000, 0x1234560010, std::nullopt, 0},
        {0x1234560011, 0x1234560020, 0x1234560010, 1},
        {0x123456ffff, std::nullopt, 0x123456fffe, 3},  // all-ones suffix: no overflow in prev
        {0x1234570000, std::nullopt, 0x123456fffe, 3},  // prefix below the key
        {0xffffffffff, std::nullopt, 0x123456fffe, 3},
    };
    for (const Case& c : cases) {
        const auto n = nav::next<false>(leaf, c.key, 5);
        const auto p = nav::prev<false>(leaf, c.key, 5);
        EXPECT_EQ(n ? std::optional(n->key) : std::nullopt, c.next) << std::hex << c.key;
        EXPECT_EQ(p ? std::optional(p->key) : std::nullopt, c.prev) << std::hex << c.key;
        EXPECT_EQ(nav::count_below<false>(leaf, c.key, 5), c.below) << std::hex << c.key;
    }
    EXPECT_EQ(nav::by_count<false>(leaf, 2, 5).key, 0x123456fffeu);
}

// A branch whose skipped bytes lie below the key answers with its largest
// key (here all ones below the prefix) and counts whole; one whose bytes
// lie above answers its smallest and counts nothing.
template <bool IsMap>
void check_skipping_branch(BranchForm form) {
    TrieFixture fx(IsMap ? Flavor::Map : Flavor::Set);
    const std::vector<unsigned> digits = form == BranchForm::BranchB
                                             ? std::vector<unsigned>{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xff}
                                             : std::vector<unsigned>{0x10, 0xff};
    std::vector<fixture::Child> children;
    for (unsigned d : digits) {
        const uint64_t low = d == 0xff ? 0xff : 0x05;
        children.push_back({static_cast<std::uint8_t>(d), fx.immediate(1, {{low, d}})});
    }
    // Slot level 4, form level 2: the key bytes of levels 4 and 3 are 0x1234.
    const Edge e = fx.branch(form, 4, 2, children, 0x12340000);
    const Entry first{0x12341005, IsMap ? 0x10u : 0u};
    const Entry last{0x1234ffff, IsMap ? 0xffu : 0u};
    for (uint64_t above : {uint64_t{0x12350000}, uint64_t{0xffffffff}}) {
        EXPECT_EQ(nav::prev<IsMap>(e, above, 4), last);
        EXPECT_FALSE(nav::next<IsMap>(e, above, 4));
        EXPECT_EQ(nav::count_below<IsMap>(e, above, 4), digits.size());
    }
    for (uint64_t below : {uint64_t{0}, uint64_t{0x1233ffff}}) {
        EXPECT_EQ(nav::next<IsMap>(e, below, 4), first);
        EXPECT_FALSE(nav::prev<IsMap>(e, below, 4));
        EXPECT_EQ(nav::count_below<IsMap>(e, below, 4), 0u);
    }
    EXPECT_EQ(nav::by_count<IsMap>(e, digits.size() - 1, 4), last);
}

TEST(Nav, SkippedPrefixDecidesWholeBranch) {
    for (BranchForm form : {BranchForm::Linear3, BranchForm::Linear7, BranchForm::BranchB}) {
        check_skipping_branch<false>(form);
        check_skipping_branch<true>(form);
    }
}

// A one-key set immediate keeps the whole key in word 0; only its low K
// bytes are the answer, the rest comes from the branches above.
TEST(Nav, OneKeySetImmediateAnswersItsLowBytes) {
    TrieFixture fx(Flavor::Set);
    const Edge imm = fx.immediate(3, {{0xaabbccddee, 0}});
    ASSERT_EQ(imm.word0, 0xaabbccddeeu);
    EXPECT_EQ(nav::next<false>(imm, 0, 3)->key, 0xccddeeu);
    EXPECT_EQ(nav::prev<false>(imm, 0xffffff, 3)->key, 0xccddeeu);
    EXPECT_EQ(nav::by_count<false>(imm, 0, 3).key, 0xccddeeu);
    EXPECT_EQ(nav::count_below<false>(imm, 0xccddef, 3), 1u);
    EXPECT_FALSE(nav::next<false>(imm, 0xccddef, 3));
}

// The full-range edge at level 1 holds every suffix.
TEST(Nav, FullRangeEdgeHoldsEveryKey) {
    const Edge full = TrieFixture::full_range(1);
    EXPECT_EQ(nav::edge_pop(full, 1), 256u);
    for (uint64_t k = 0; k < 256; ++k) {
        EXPECT_EQ(nav::next<false>(full, k, 1)->key, k);
        EXPECT_EQ(nav::prev<false>(full, k, 1)->key, k);
        EXPECT_EQ(nav::count_below<false>(full, k, 1), k);
        EXPECT_EQ(nav::by_count<false>(full, k, 1).key, k);
    }
}

TEST(Nav, EmptyEdge) {
    const Edge empty = node::EMPTY_EDGE;
    for (uint64_t k : {uint64_t{0}, uint64_t{12345}, MAX}) {
        EXPECT_FALSE(nav::next<false>(empty, k, 8));
        EXPECT_FALSE(nav::prev<true>(empty, k, 8));
        EXPECT_EQ(nav::count_below<true>(empty, k, 8), 0u);
    }
}

// edge_pop reads each form's own record of its population.
TEST(Nav, EdgePopOfEveryForm) {
    TrieFixture set_fx(Flavor::Set);
    TrieFixture map_fx(Flavor::Map);
    std::vector<Item> all256;
    for (uint64_t b = 0; b < 256; ++b) all256.push_back({0x4100 | b, b});
    std::vector<Item> twelve;
    for (uint64_t i = 0; i < 12; ++i) twelve.push_back({0x77000000 + i * 0x010203, i});
    const Edge leaf3 = set_fx.linear_leaf(5, 3, twelve);
    // pop0 = 11 in positions 0..2, the key bytes of levels 4 and 5 at 3 and 4.
    EXPECT_EQ(leaf3.word1 & 0xffffffffffffff, 0x7700000bu);

    const Edge l3 = set_fx.build(std::vector<uint64_t>{1, 0x10000, 0x20000}, 4,
                                  {.branch = BranchForm::Linear3, .leaf = LeafForm::Branch});
    struct Case {
        const char* name;
        Edge edge;
        unsigned level;
        uint64_t pop;
    };
    const Case cases[] = {
        {"empty", node::EMPTY_EDGE, 3, 0},
        {"set immediate", set_fx.immediate(2, {{1, 0}, {2, 0}, {0x300, 0}}), 2, 3},
        {"map immediate", map_fx.immediate(1, {{1, 5}, {2, 6}}), 1, 2},
        {"bitmap leaf, all 256", set_fx.bitmap_leaf(2, all256), 2, 256},
        {"map bitmap leaf, all 256", map_fx.bitmap_leaf(2, all256), 2, 256},
        {"full range", TrieFixture::full_range(1), 1, 256},
        {"full range at level 2", TrieFixture::full_range(2), 2, 65536},
        {"linear leaf K=3", leaf3, 5, 12},
        {"linear branch", l3, 4, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(nav::edge_pop(c.edge, c.level), c.pop) << c.name;
}

// Each flavour returns the value stored with the key in every leaf form.
TEST(Nav, MapValuesFromEveryLeafForm) {
    TrieFixture fx(Flavor::Map);
    std::vector<Item> dense;
    for (uint64_t b = 0; b < 256; b += 3) dense.push_back({0x5500 | b, 1000 + b});
    struct Case {
        const char* name;
        Edge edge;
        unsigned level;
        std::vector<Item> items;
    };
    const std::vector<Item> one = {{0x42, 99}};
    const std::vector<Item> five = {{1, 10}, {7, 70}, {9, 90}, {200, 2000}, {255, 2550}};
    const std::vector<Item> linear = {{0x0101, 1}, {0x0202, 2}, {0x0303, 3}, {0xfefe, 4}};
    const Case cases[] = {
        {"one-key immediate", fx.immediate(1, one), 1, one},
        {"immediate with value array", fx.immediate(1, five), 1, five},
        {"map linear leaf", fx.linear_leaf(2, 2, linear), 2, linear},
        {"LeafBitmapL", fx.bitmap_leaf(2, dense), 2, dense},
    };
    std::mt19937_64 rng(3);
    for (const Case& c : cases) EXPECT_TRUE(matches_model<true>(c.edge, c.level, c.items, rng)) << c.name;
}

// Broken invariants stop the process with their fixed texts.
TEST(NavDeathTest, BrokenInvariantsStop) {
    TrieFixture set_fx(Flavor::Set);
    TrieFixture map_fx(Flavor::Map);
    Edge bad_tag = node::EMPTY_EDGE;
    bad_tag.word1 = uint64_t{31} << 56;  // 16 one-byte keys do not fit
    EXPECT_DEATH(nav::next<false>(bad_tag, 0, 1), "valid edge tag");
    EXPECT_DEATH(nav::prev<true>(bad_tag, 0, 1), "valid edge tag");
    EXPECT_DEATH(nav::count_below<false>(bad_tag, 0, 1), "valid edge tag");
    EXPECT_DEATH(nav::by_count<false>(bad_tag, 0, 1), "valid edge tag");
    EXPECT_DEATH(nav::edge_pop(bad_tag, 1), "valid edge tag");

    const Edge full = TrieFixture::full_range(1);
    EXPECT_DEATH(nav::next<true>(full, 0, 1), "full-halvern edges are set-flavor only");
    EXPECT_DEATH(nav::prev<true>(full, 0, 1), "full-halvern edges are set-flavor only");
    EXPECT_DEATH(nav::count_below<true>(full, 0, 1), "full-halvern edges are set-flavor only");
    EXPECT_DEATH(nav::by_count<true>(full, 0, 1), "full-halvern edges are set-flavor only");

    // A rank past the population, in each branch form.
    EXPECT_DEATH(nav::by_count<false>(node::EMPTY_EDGE, 0, 8), "select into empty subtree");
    std::vector<uint64_t> tops;
    for (uint64_t d = 0; d < 200; ++d) tops.push_back(d << 56);
    const Edge root = set_fx.build(std::vector<uint64_t>{1, 2, 3});
    const Edge root_b = set_fx.build(std::vector<uint64_t>(tops.begin(), tops.begin() + 10),
                                     8, {.branch = BranchForm::BranchB});
    const Edge root_u = set_fx.build(tops, 8, {.branch = BranchForm::BranchU});
    ASSERT_EQ(root_b.tag_byte(), node::TAG_BRANCH_B);
    ASSERT_EQ(root_u.tag_byte(), node::TAG_BRANCH_U);
    EXPECT_DEATH(nav::by_count<false>(root, 3, 8), "select beyond branch population");
    EXPECT_DEATH(nav::by_count<false>(root_b, 10, 8), "select beyond branch population");
    EXPECT_DEATH(nav::by_count<false>(root_u, 200, 8), "select beyond branch population");

    std::vector<Item> bits21;
    for (uint64_t b = 0; b < 21; ++b) bits21.push_back({b * 5, 0});
    const Edge bitmap = set_fx.bitmap_leaf(1, bits21);
    EXPECT_DEATH(nav::by_count<false>(bitmap, 21, 1), "select within population");
}

// Nodes and arguments that would make a walk read outside its blocks stop
// it instead: a linear branch counting more children than its slots, a
// form level outside 2..L, a map immediate whose keys pass edge byte 14,
// a key that does not fit its slot level at a BranchU.
TEST(NavDeathTest, OutOfBoundsReadsStop) {
    TrieFixture fx(Flavor::Set);
    TrieFixture map_fx(Flavor::Map);
    const Edge linear3 = fx.build(std::vector<uint64_t>{1, 2, 3}, 8, {.branch = BranchForm::Linear3});
    ASSERT_EQ(linear3.tag_byte(), node::TAG_LINEAR3);
    auto* node3 = linear3.block<node::LinearBranch3>();

    node3->count = 4;
    EXPECT_DEATH(nav::next<false>(linear3, 0, 8), "internal invariant");
    EXPECT_DEATH(nav::count_below<false>(linear3, ~uint64_t{0}, 8), "internal invariant");
    node3->count = 3;
    ASSERT_EQ(nav::count_below<false>(linear3, ~uint64_t{0}, 8), 3u);

    const Edge inner = fx.branch(BranchForm::Linear7, 4, 3, {{1, fx.immediate(2, {{5, 0}})}});
    for (std::uint8_t f : {0, 1, 5}) {
        inner.block<node::LinearBranch7>()->level = f;
        EXPECT_DEATH(nav::prev<false>(inner, 0xffffffff, 4), "internal invariant") << int{f};
        EXPECT_DEATH(nav::by_count<false>(inner, 0, 4), "internal invariant") << int{f};
    }

    Edge wide = map_fx.immediate(2, {{0x101, 1}, {0x202, 2}, {0x303, 3}});
    wide.word1 = (wide.word1 & node::BYTE_MASKS[7]) | (uint64_t{node::immed_tag(2, 4)} << 56);
    EXPECT_DEATH(nav::next<true>(wide, 0, 2), "internal invariant");

    std::vector<fixture::Child> children;
    for (unsigned d = 0; d < 170; ++d) children.push_back({static_cast<std::uint8_t>(d), fx.immediate(2, {{d, 0}})});
    const Edge u = fx.branch(BranchForm::BranchU, 3, 3, children);
    ASSERT_EQ(nav::count_below<false>(u, 0xffffff, 3), 170u);
    EXPECT_DEATH(nav::count_below<false>(u, 0x1000000, 3), "internal invariant");
    EXPECT_DEATH(nav::prev<false>(u, ~uint64_t{0}, 3), "internal invariant");
}

}  // namespace
}  // namespace halvern
