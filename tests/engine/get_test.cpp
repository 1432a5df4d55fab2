// Point lookup: both builds of every lookup against a std::map model on
// tries of every node form (set and map flavour), and the single-node
// cases where a lookup must answer absent: skipped-prefix mismatches, the
// nibble filter, invalid tags, null blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "bits.h"
#include "get.h"
#include "node.h"
#include "support/fixture.h"

namespace halvern::get {
namespace {

using fixture::BranchForm;
using fixture::Child;
using fixture::Flavor;
using fixture::Item;
using fixture::LeafForm;
using fixture::Policy;
using fixture::TrieFixture;
using node::BYTE_MASKS;
using node::Edge;

bool cpu_has_popcnt() { return __builtin_cpu_supports("popcnt") != 0; }

// Tags met in the tries a test walked: proof that every form was looked
// up through.
struct FormCensus {
    std::set<unsigned> tags;  // plain tags; immediates recorded as 16

    void walk(const Edge& e, unsigned level, bool is_map) {
        const std::uint8_t tag = e.tag_byte();
        const node::DecodedTag d = Edge::tag(tag);
        if (d.is_immediate()) {
            tags.insert(16);
            return;
        }
        tags.insert(tag);
        switch (tag) {
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                const auto* b = e.block<node::LinearBranch7>();
                for (unsigned i = 0; i < b->count; ++i) {
                    walk(*reinterpret_cast<const Edge*>(reinterpret_cast<const unsigned char*>(b) + 16 + 16 * i),
                         b->level - 1u, is_map);
                }
                break;
            }
            case node::TAG_BRANCH_B: {
                const auto* b = e.block<node::BranchB>();
                for (unsigned g = 0; g < 8; ++g) {
                    for (unsigned i = 0; i < b->rank[g]; ++i) walk(b->subarrays[g][i], b->level - 1u, is_map);
                }
                break;
            }
            case node::TAG_BRANCH_U: {
                const auto* u = e.block<node::BranchU>();
                for (const Edge& child : u->edges) {
                    if (!child.is_empty()) walk(child, level - 1, is_map);
                }
                break;
            }
            default:
                break;
        }
    }
};

// Keys to ask about: every stored key, its neighbours, keys differing in
// one byte (a skipped byte, a digit or the leaf byte), and random keys.
std::vector<std::uint64_t> queries(const std::vector<std::uint64_t>& keys, unsigned level, std::mt19937_64& rng) {
    const std::uint64_t range = level == 8 ? ~std::uint64_t{0} : BYTE_MASKS[level];
    std::vector<std::uint64_t> out;
    for (std::uint64_t k : keys) {
        out.push_back(k);
        out.push_back((k + 1) & range);
        out.push_back((k - 1) & range);
        const unsigned byte = static_cast<unsigned>(rng() % level);
        out.push_back((k ^ (std::uint64_t{1 + rng() % 255} << (8 * byte))) & range);
    }
    for (int i = 0; i < 200; ++i) out.push_back(rng() & range);
    return out;
}

// Every lookup build of the flavour against the model.
void check_trie(Edge& root, unsigned level, Flavor flavor, const std::map<std::uint64_t, std::uint64_t>& model,
                std::mt19937_64& rng, FormCensus& census) {
    census.walk(root, level, flavor == Flavor::Map);
    std::vector<std::uint64_t> keys;
    for (const auto& kv : model) keys.push_back(kv.first);
    const bool popcnt = cpu_has_popcnt();
    for (std::uint64_t q : queries(keys, level, rng)) {
        const auto it = model.find(q);
        const bool present = it != model.end();
        if (flavor == Flavor::Set) {
            ASSERT_EQ(test_set_swar(root, q, level), present) << std::hex << q;
            if (popcnt) {
                ASSERT_EQ(test_set_popcnt(root, q, level), present) << std::hex << q;
            }
            continue;
        }
        const std::optional<std::uint64_t> expect = present ? std::optional(it->second) : std::nullopt;
        ASSERT_EQ(get_map_swar(root, q, level), expect) << std::hex << q;
        std::uint64_t* slot = locate_slot_swar(root, q, level);
        ASSERT_EQ(slot != nullptr, present) << std::hex << q;
        if (slot != nullptr) {
            ASSERT_EQ(*slot, it->second);
        }
        ASSERT_EQ(locate_slot(root, q, level), slot);
        if (popcnt) {
            ASSERT_EQ(get_map_popcnt(root, q, level), expect) << std::hex << q;
            ASSERT_EQ(locate_slot_popcnt(root, q, level), slot) << std::hex << q;
        }
    }
}

// Writing through a slot changes that key's value and no other.
void check_slot_writes(Edge& root, unsigned level, std::map<std::uint64_t, std::uint64_t>& model) {
    for (auto& [key, value] : model) {
        std::uint64_t* slot = locate_slot_swar(root, key, level);
        ASSERT_NE(slot, nullptr);
        *slot = ~value;
        value = ~value;
    }
    for (const auto& [key, value] : model) ASSERT_EQ(get_map_swar(root, key, level), value);
}

// Whole blocks of 256 consecutive keys (full-range edges and full bitmap
// leaves) among a few scattered ones.
std::vector<std::uint64_t> dense_blocks(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::set<std::uint64_t> keys;
    for (int block = 0; block < 3; ++block) {
        const std::uint64_t base = rng() & ~std::uint64_t{0xff};
        for (std::uint64_t b = 0; b < 256; ++b) keys.insert(base | b);
        for (std::uint64_t b = 0; b < 256; b += 1 + rng() % 3) keys.insert((base + 0x100) | b);
    }
    for (int i = 0; i < 50; ++i) keys.insert(rng());
    return {keys.begin(), keys.end()};
}

std::map<std::uint64_t, std::uint64_t> model_of(const std::vector<Item>& items) {
    std::map<std::uint64_t, std::uint64_t> m;
    for (const Item& it : items) m.emplace(it.key, it.value);
    return m;
}

std::vector<std::uint64_t> keys_below(const std::vector<std::uint64_t>& keys, unsigned level) {
    if (level == 8) return keys;
    std::set<std::uint64_t> s;
    for (std::uint64_t k : keys) s.insert(k & BYTE_MASKS[level]);
    return {s.begin(), s.end()};
}

// Tries of every form, steered by preferred forms and random choices, at
// the root and at inner slot levels, in both flavours.
TEST(GetDifferential, EveryFormAgreesWithTheModel) {
    const Policy policies[] = {
        Policy{},
        Policy{.branch = BranchForm::Linear3},
        Policy{.branch = BranchForm::Linear7},
        Policy{.branch = BranchForm::BranchB},
        Policy{.branch = BranchForm::BranchU},
        Policy{.leaf = LeafForm::Immediate},
        Policy{.leaf = LeafForm::Linear},
        Policy{.leaf = LeafForm::Linear, .leaf_key_size = 7},
        Policy{.leaf = LeafForm::Bitmap},
        Policy{.leaf = LeafForm::Full},
        Policy{.leaf = LeafForm::Branch},
        Policy{.skip = false},
        Policy{.seed = 1},
        Policy{.seed = 2},
        Policy{.branch = BranchForm::BranchU, .seed = 3},
    };
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        FormCensus census;
        std::mt19937_64 rng(flavor == Flavor::Set ? 100 : 200);
        std::uint64_t seed = 0;
        for (const Policy& policy : policies) {
            for (unsigned span : {0u, 1u, 2u, 3u, 8u}) {  // 0: dense blocks
                for (unsigned level : {8u, 5u, 2u}) {
                    ++seed;
                    const std::vector<std::uint64_t> keys = keys_below(
                        span == 0 ? dense_blocks(seed) : fixture::clustered_keys(seed, span == 1 ? 1500 : 600, span),
                        level);
                    const std::vector<Item> items = fixture::items_with_values(keys, seed);
                    TrieFixture fx(flavor);
                    Edge root = fx.build(items, level, policy);
                    std::map<std::uint64_t, std::uint64_t> model = model_of(items);
                    if (flavor == Flavor::Set) {
                        for (auto& kv : model) kv.second = 0;
                    }
                    check_trie(root, level, flavor, model, rng, census);
                    if (flavor == Flavor::Map && span == 2) check_slot_writes(root, level, model);
                    if (HasFatalFailure()) {
                        ADD_FAILURE() << fixture::dump(root, level, flavor);
                        return;
                    }
                }
            }
        }
        // Every branch form, every linear leaf size, the bitmap leaf,
        // immediates and (set flavour) the full-range edge were walked.
        std::set<unsigned> expect = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16};
        if (flavor == Flavor::Set) expect.insert(127);
        for (unsigned tag : expect) EXPECT_TRUE(census.tags.count(tag)) << "form never built: tag " << tag;
    }
}

// The lookups that answer without a trie or from one node.
struct Lookups {
    Flavor flavor;
    Edge& edge;
    unsigned level;

    // Present per every build, with the same value and slot.
    std::optional<std::uint64_t> value(std::uint64_t key) const {
        if (flavor == Flavor::Set) {
            const bool swar = test_set_swar(edge, key, level);
            if (cpu_has_popcnt()) {
                EXPECT_EQ(test_set_popcnt(edge, key, level), swar) << std::hex << key;
            }
            return swar ? std::optional<std::uint64_t>(0) : std::nullopt;
        }
        const auto swar = get_map_swar(edge, key, level);
        std::uint64_t* slot = locate_slot_swar(edge, key, level);
        EXPECT_EQ(slot != nullptr, swar.has_value()) << std::hex << key;
        if (slot != nullptr && swar) {
            EXPECT_EQ(*slot, *swar);
        }
        if (cpu_has_popcnt()) {
            EXPECT_EQ(get_map_popcnt(edge, key, level), swar) << std::hex << key;
            EXPECT_EQ(locate_slot_popcnt(edge, key, level), slot) << std::hex << key;
        }
        return swar;
    }
    bool present(std::uint64_t key) const { return value(key).has_value(); }
};

TEST(GetSingleNodes, EmptyEdgeHoldsNothing) {
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        Edge e{};
        const Lookups look{flavor, e, 8};
        for (std::uint64_t key : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) EXPECT_FALSE(look.present(key));
        EXPECT_EQ(locate_slot(e, 0, 8), nullptr);
    }
}

// A leaf below skipped key bytes: a key with the leaf's low K bytes but
// another byte in a skipped position is absent.
TEST(GetSingleNodes, LeafBelowSkippedBytes) {
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        TrieFixture fx(flavor);
        const std::uint64_t prefix = 0x0000'00ab'cd12'0000ULL;  // levels 3..5 at slot level 5
        std::vector<Item> items;
        for (std::uint64_t low : {0x0001u, 0x0203u, 0x8000u, 0xffffu}) items.push_back({prefix | low, low * 3});
        Edge linear = fx.linear_leaf(5, 2, items);
        std::vector<Item> dense;
        for (unsigned b = 0; b < 40; ++b) dense.push_back({prefix | 0x0500u | b, b});
        Edge bitmap = fx.bitmap_leaf(5, dense);
        for (Edge* e : {&linear, &bitmap}) {
            const Lookups look{flavor, *e, 5};
            const std::vector<Item>& held = e == &linear ? items : dense;
            for (const Item& it : held) {
                EXPECT_TRUE(look.present(it.key));
                if (flavor == Flavor::Map) {
                    EXPECT_EQ(look.value(it.key), it.value);
                }
                for (unsigned byte = (e == &linear ? 2u : 1u); byte < 5; ++byte) {
                    EXPECT_FALSE(look.present(it.key ^ (std::uint64_t{0x40} << (8 * byte)))) << byte;
                }
            }
        }
    }
}

// A branch of form level 3 under a slot of level 6: keys that differ from
// its skipped bytes (levels 4..6) are absent even when the digit and the
// bytes below it match a stored key.
TEST(GetSingleNodes, BranchBelowSkippedBytes) {
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        for (BranchForm form : {BranchForm::Linear3, BranchForm::Linear7, BranchForm::BranchB}) {
            TrieFixture fx(flavor);
            const std::uint64_t prefix = 0x0000'a1b2'c300'0000ULL;
            std::vector<Child> children;
            std::vector<std::uint64_t> stored;
            const unsigned count = form == BranchForm::Linear3 ? 3 : 7;
            for (unsigned i = 0; i < count; ++i) {
                const auto digit = static_cast<std::uint8_t>(0x10 + 0x21 * i);
                const std::uint64_t low = 0x0100u + i;  // a level-2 key
                children.push_back({digit, fx.immediate(2, {Item{low, i + 1u}})});
                stored.push_back(prefix | (std::uint64_t{digit} << 16) | low);
            }
            Edge e = fx.branch(form, 6, 3, children, prefix);
            const Lookups look{flavor, e, 6};
            for (std::uint64_t key : stored) {
                EXPECT_TRUE(look.present(key));
                for (unsigned byte = 3; byte < 6; ++byte) {
                    EXPECT_FALSE(look.present(key ^ (std::uint64_t{1} << (8 * byte)))) << byte;
                }
                EXPECT_FALSE(look.present(key ^ 0x010000));  // another digit
                EXPECT_FALSE(look.present(key ^ 0x000001));  // another key below the digit
            }
        }
    }
}

TEST(GetSingleNodes, FullRangeEdgeHoldsItsWholeRange) {
    TrieFixture fx(Flavor::Set);
    Edge full = TrieFixture::full_range(1);
    const Lookups at1{Flavor::Set, full, 1};
    for (unsigned b = 0; b < 256; ++b) EXPECT_TRUE(at1.present(b));
    // Under a branch: only the keys of the edge's own digit.
    Edge root = fx.branch(BranchForm::Linear3, 8, 8, {Child{0x42, fx.branch(BranchForm::Linear3, 7, 2,
                                                                             {Child{0x07, full}}, 0)}});
    const Lookups at8{Flavor::Set, root, 8};
    EXPECT_TRUE(at8.present(0x4200000000000700ULL));
    EXPECT_TRUE(at8.present(0x42000000000007ffULL));
    EXPECT_FALSE(at8.present(0x4200000000000800ULL));
    EXPECT_FALSE(at8.present(0x4200000000010700ULL));
}

TEST(GetSingleNodesDeath, FullRangeEdgeInAMapStops) {
    Edge full = TrieFixture::full_range(1);
    const char* text = "internal error: entered unreachable code: full-halvern edges are set-flavor only";
    EXPECT_DEATH(get_map_swar(full, 3, 1), text);
    EXPECT_DEATH(locate_slot_swar(full, 3, 1), text);
    if (cpu_has_popcnt()) {
        EXPECT_DEATH(get_map_popcnt(full, 3, 1), text);
    }
}

// A one-key map immediate keeps its value in word 0 of the edge itself.
TEST(GetSingleNodes, OneKeyMapImmediateSlotIsTheEdge) {
    TrieFixture fx(Flavor::Map);
    Edge leaf = fx.immediate(3, {Item{0x123456, 77}});
    Edge inner = fx.branch(BranchForm::Linear3, 7, 4, {Child{0x9a, leaf}}, 0x0022334400000000ULL);
    Edge root = fx.branch(BranchForm::Linear3, 8, 8, {Child{0x11, inner}});
    const std::uint64_t key = 0x112233449a123456ULL;
    auto* branch = inner.block<node::LinearBranch3>();
    std::uint64_t* slot = locate_slot(root, key, 8);
    EXPECT_EQ(slot, &branch->edges[0].word0);
    *slot = 1234;
    EXPECT_EQ(get_map_swar(root, key, 8), 1234u);
    if (cpu_has_popcnt()) {
        EXPECT_EQ(get_map_popcnt(root, key, 8), 1234u);
    }
    EXPECT_EQ(get_map_swar(root, key ^ 1, 8), std::nullopt);
    // A several-key immediate: slots are value-array entries.
    Edge several = fx.immediate(2, {Item{0x0102, 5}, Item{0x0304, 6}, Item{0x0506, 7}});
    std::uint64_t* second = locate_slot(several, 0x0304, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second, several.block<std::uint64_t>() + 1);
}

TEST(GetSingleNodes, SetImmediatesMatchOnlyTheirKeys) {
    TrieFixture fx(Flavor::Set);
    for (unsigned k = 1; k <= 7; ++k) {
        for (unsigned n = 1; n * k <= 15; ++n) {
            std::vector<Item> items;
            for (unsigned i = 0; i < n; ++i) items.push_back({(0x0a0b0c0d0e0f10ULL * (i + 1)) & BYTE_MASKS[k], 0});
            std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
            Edge e = fx.immediate(k, items);
            const Lookups look{Flavor::Set, e, k};
            for (const Item& it : items) {
                EXPECT_TRUE(look.present(it.key)) << k << " " << n;
                EXPECT_FALSE(look.present(it.key ^ (std::uint64_t{1} << (8 * (k - 1)))));
            }
        }
    }
    // One key: word 0 holds the whole key, and only its low K bytes count.
    Edge one = fx.immediate(2, {Item{0xabcd, 0}});
    one.word0 = 0xffffffffffffabcdULL;
    EXPECT_TRUE(test_set_swar(one, 0xabcd, 2));
    EXPECT_FALSE(test_set_swar(one, 0xabce, 2));
}

// Linear leaves of every key size and count, under skipped bytes where
// K < 7: both builds against the model for every key and its neighbours.
TEST(GetSingleNodes, LinearLeafOfEveryKeySizeAndCount) {
    std::mt19937_64 rng(77);
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        for (unsigned k = 1; k <= 7; ++k) {
            for (unsigned n = 1; n <= node::linear_leaf_max(k); ++n) {
                const std::uint64_t prefix = rng() & BYTE_MASKS[7] & ~BYTE_MASKS[k];
                std::set<std::uint64_t> lows;
                while (lows.size() < n) lows.insert(rng() & BYTE_MASKS[k]);
                std::vector<Item> items;
                for (std::uint64_t low : lows) items.push_back({prefix | low, rng()});
                TrieFixture fx(flavor);
                Edge e = fx.linear_leaf(7, k, items);
                const Lookups look{flavor, e, 7};
                for (const Item& it : items) {
                    ASSERT_TRUE(look.present(it.key)) << "K " << k << " n " << n;
                    if (flavor == Flavor::Map) {
                        ASSERT_EQ(look.value(it.key), it.value);
                    }
                    for (std::uint64_t near : {it.key + 1, it.key - 1}) {
                        const bool stored = std::any_of(items.begin(), items.end(),
                                                        [&](const Item& other) { return other.key == near; });
                        ASSERT_EQ(look.present(near), stored) << "K " << k << " n " << n;
                    }
                }
            }
        }
    }
}

// A 7-child linear branch tests the nibble filter before any digit: a
// clear filter bit hides even a stored digit, and a set bit with no such
// digit is still absent.
TEST(GetSingleNodes, NibbleFilterOfAWideLinearBranch) {
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        TrieFixture fx(flavor);
        std::vector<Child> children;
        for (std::uint8_t d : {0x03, 0x13, 0x40, 0x51, 0x62, 0x7f, 0xff}) children.push_back({d, fx.immediate(1, {Item{d, d}})});
        Edge root = fx.branch(BranchForm::Linear7, 2, 2, children, 0);
        const Lookups look{flavor, root, 2};
        EXPECT_TRUE(look.present(0x1313));
        EXPECT_TRUE(look.present(0xffff));
        EXPECT_FALSE(look.present(0x2313));  // filter bit 3 set, digit 0x23 absent
        EXPECT_FALSE(look.present(0x0813));  // filter bit 8 clear
        auto* branch = root.block<node::LinearBranch7>();
        branch->filter = static_cast<std::uint16_t>(branch->filter & ~(1u << 3));
        EXPECT_FALSE(look.present(0x1313));
        EXPECT_FALSE(look.present(0x0303));
        EXPECT_TRUE(look.present(0x4040));
    }
}

// Digit 255 is the last child of group 7 of a BranchB.
TEST(GetSingleNodes, BranchBLastDigitOfTheLastGroup) {
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        TrieFixture fx(flavor);
        std::vector<Child> children;
        for (unsigned d : {1u, 40u, 90u, 130u, 200u, 224u, 240u, 255u}) {
            children.push_back({static_cast<std::uint8_t>(d), fx.immediate(1, {Item{d ^ 0x55u, d}})});
        }
        Edge root = fx.branch(BranchForm::BranchB, 2, 2, children, 0);
        const auto* b = root.block<node::BranchB>();
        ASSERT_EQ(b->rank[7], 3);
        const Lookups look{flavor, root, 2};
        EXPECT_TRUE(look.present(0xff00 | (255 ^ 0x55)));
        if (flavor == Flavor::Map) {
            EXPECT_EQ(look.value(0xff00 | (255 ^ 0x55)), 255u);
        }
        EXPECT_FALSE(look.present(0xfe00 | (254 ^ 0x55)));
        EXPECT_FALSE(look.present(0xff00 | 255));
    }
}

// BranchU nodes chained one below the other, walked without a return to
// the tag dispatch.
TEST(GetSingleNodes, ChainOfUncompressedBranches) {
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        TrieFixture fx(flavor);
        Edge leaf = fx.linear_leaf(5, 5, {Item{0x0102030405ULL, 9}, Item{0x0102030406ULL, 10}});
        Edge u6 = fx.branch(BranchForm::BranchU, 6, 6, {Child{0x66, leaf}});
        Edge u7 = fx.branch(BranchForm::BranchU, 7, 7, {Child{0x00, u6}, Child{0x77, u6}});
        Edge root = fx.branch(BranchForm::BranchU, 8, 8, {Child{0x88, u7}});
        const Lookups look{flavor, root, 8};
        EXPECT_TRUE(look.present(0x8877660102030405ULL));
        EXPECT_TRUE(look.present(0x8800660102030406ULL));
        if (flavor == Flavor::Map) {
            EXPECT_EQ(look.value(0x8877660102030406ULL), 10u);
        }
        EXPECT_FALSE(look.present(0x8877670102030405ULL));
        EXPECT_FALSE(look.present(0x8878660102030405ULL));
        EXPECT_FALSE(look.present(0x8977660102030405ULL));
    }
}

// Tags that no writer produces answer absent, never stop.
TEST(GetSingleNodes, InvalidTagsAnswerAbsent) {
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        for (unsigned tag : {13u, 14u, 15u, 31u, 39u, 53u, 114u, 126u, 128u, 200u, 255u}) {
            TrieFixture fx(flavor);
            Edge bad{0x1234, std::uint64_t{tag} << 56};
            Edge root = fx.branch(BranchForm::Linear3, 2, 2, {Child{0x01, fx.immediate(1, {Item{0x34, 1}})}}, 0);
            root.block<node::LinearBranch3>()->edges[0] = bad;
            const Lookups look{flavor, root, 2};
            EXPECT_FALSE(look.present(0x0100)) << tag;
            EXPECT_FALSE(look.present(0x0134)) << tag;
            const Lookups direct{flavor, bad, 1};
            EXPECT_FALSE(direct.present(0x34)) << tag;
        }
    }
    // An immediate of more than 7 key bytes cannot be a map immediate.
    Edge wide{0x0807060504030201ULL, (std::uint64_t{node::immed_tag(1, 9)} << 56) | 0x0f0e0d0c0b0a09ULL};
    EXPECT_TRUE(test_set_swar(wide, 0x09, 1));
    EXPECT_EQ(get_map_swar(wide, 0x09, 1), std::nullopt);
    EXPECT_EQ(locate_slot_swar(wide, 0x01, 1), nullptr);
}

// Null blocks where a map lookup would find its value answer absent.
TEST(GetSingleNodes, NullValueBlocksAnswerAbsent) {
    TrieFixture fx(Flavor::Map);
    Edge leaf = fx.linear_leaf(3, 3, {Item{0x010203, 1}, Item{0x040506, 2}, Item{0x070809, 3}});
    leaf.word0 = 0;
    EXPECT_EQ(locate_slot_swar(leaf, 0x040506, 3), nullptr);
    EXPECT_EQ(get_map_swar(leaf, 0x040506, 3), std::nullopt);
    Edge immed = fx.immediate(2, {Item{0x0102, 5}, Item{0x0304, 6}});
    immed.word0 = 0;
    EXPECT_EQ(locate_slot_swar(immed, 0x0304, 2), nullptr);
    std::vector<Item> dense;
    for (unsigned b = 0; b < 64; ++b) dense.push_back({b, b});
    Edge bitmap = fx.bitmap_leaf(1, dense);
    bitmap.block<node::LeafBitmapL>()->values[1] = nullptr;
    EXPECT_EQ(locate_slot_swar(bitmap, 40, 1), nullptr);
    EXPECT_EQ(get_map_swar(bitmap, 8, 1), 8u);
    if (cpu_has_popcnt()) {
        EXPECT_EQ(locate_slot_popcnt(bitmap, 40, 1), nullptr);
        EXPECT_EQ(get_map_popcnt(bitmap, 31, 1), 31u);
    }
}

}  // namespace
}  // namespace halvern::get
