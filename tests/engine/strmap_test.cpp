// String map and ordered byte-key map: checked against std::map over
// random operations, with an independent recount of the levels, records
// and bytes in use along the way; the byte figures of small shapes; the
// neighbour searches on hand-picked keys; levels without entries; the
// walk's cursor cache; and chains of levels far deeper than any call stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ordered_bytesmap.h"
#include "strmap.h"

namespace halvern::strmap {

// Shapes levels by hand: empties the level reached through `path` (whole
// chunks from the root) by taking out its terminal entries.
struct StrMapProbe {
    static void empty_level(HalvernStrMap& m, const std::string& path) {
        const ByteView key(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
        StrNode* level = m.root_;
        for (std::size_t pos = 0; pos < path.size(); pos += CHUNK_BYTES) {
            level = reinterpret_cast<StrNode*>(*level->core.get(chunk_at(key, pos)));
        }
        std::vector<Entry> entries;
        map::MapIter it = level->core.iter_fwd_raw();
        while (const auto e = it.next()) entries.push_back(*e);
        for (const Entry& e : entries) {
            ASSERT_TRUE(is_terminal(e.key));
            ASSERT_TRUE(level->core.remove_covered_at(m.alloc_, e.key).has_value());
            --m.count_;
        }
    }
};

namespace {

using ordered_bytesmap::HalvernOrderedBytesMap;
using ordered_bytesmap::OrderedBytesCursor;
using Item = std::pair<std::string, std::uint64_t>;
using Model = std::map<std::string, std::uint64_t>;  // unsigned byte order

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string str(const KeyBuf& b) { return {b.begin(), b.end()}; }
std::optional<Item> item(const std::optional<Found>& f) {
    if (!f) return std::nullopt;
    return Item{str(f->key), *f->value};
}

// --- independent recount -------------------------------------------------

struct Recount {
    std::uint64_t levels = 0;
    std::uint64_t records = 0;
    std::uint64_t keys = 0;
    std::uint64_t shell = 0;
    std::uint64_t blocks = 0;
    std::string fault;
};

// Walks every level with its own stack: each core sound and non-empty,
// full chunks free of zero bytes, child words non-zero; counts levels,
// records, keys, shell bytes and the cores' block bytes.
Recount recount(const HalvernStrMap& m) {
    Recount r;
    if (m.root() == nullptr) return r;
    std::vector<const StrNode*> pending{m.root()};
    while (!pending.empty()) {
        const StrNode* level = pending.back();
        pending.pop_back();
        ++r.levels;
        r.shell += 40;
        if (auto fault = level->core.validate()) {
            r.fault = *fault;
            return r;
        }
        if (level->core.len() == 0) {
            r.fault = "level without entries";
            return r;
        }
        r.blocks += level->core.block_bytes();
        map::MapIter it = level->core.iter_fwd_raw();
        while (const auto e = it.next()) {
            if (is_terminal(e->key)) {
                ++r.keys;
                continue;
            }
            if (e->value == 0 || e->value == 1) {
                r.fault = "null child word";
                return r;
            }
            if (e->value & 1) {
                const auto* rec = reinterpret_cast<const Suffix*>(e->value - 1);
                ++r.records;
                ++r.keys;
                r.shell += 16 + rec->length;
            } else {
                pending.push_back(reinterpret_cast<const StrNode*>(e->value));
            }
        }
    }
    return r;
}

void expect_accounted(const HalvernStrMap& m) {
    const Recount r = recount(m);
    ASSERT_EQ(r.fault, "");
    ASSERT_EQ(r.keys, m.len());
    ASSERT_EQ(m.live_bytes(), r.blocks);
    ASSERT_EQ(m.shell_bytes(), r.shell);
    ASSERT_EQ(m.recount_shell_bytes(), r.shell);
    ASSERT_EQ(m.mem_used(), r.blocks + r.shell);
}

// --- the two maps behind one face ------------------------------------------

struct StrSubject {
    HalvernStrMap m;
    static constexpr bool kNul = false;

    std::optional<std::uint64_t> insert(const std::string& k, std::uint64_t v) { return m.insert(view(k), v); }
    std::optional<std::uint64_t> remove(const std::string& k) { return m.remove(view(k)); }
    std::optional<std::uint64_t> get(const std::string& k) const { return m.get(view(k)); }
    std::optional<Item> first() const { return item(m.first()); }
    std::optional<Item> last() const { return item(m.last()); }
    std::optional<Item> at_or_after(const std::string& k) const { return item(m.next_at_or_after(view(k))); }
    std::optional<Item> after(const std::string& k) const { return item(m.next_after(view(k))); }
    std::optional<Item> at_or_before(const std::string& k) const { return item(m.prev_at_or_before(view(k), false)); }
    std::optional<Item> before(const std::string& k) const { return item(m.prev_at_or_before(view(k), true)); }
    std::vector<Item> walk() const {
        std::vector<Item> out;
        Walk w(m);
        while (const auto s = w.next()) out.emplace_back(std::string(s->key.begin(), s->key.end()), *s->value);
        EXPECT_EQ(w.next(), std::nullopt);
        return out;
    }
    // The walk from a start key, and the same listing by one search per
    // entry.
    std::vector<Item> walk_from(const std::string& from) const {
        std::vector<Item> out;
        Walk w(m, view(from));
        while (const auto s = w.next()) out.emplace_back(std::string(s->key.begin(), s->key.end()), *s->value);
        EXPECT_EQ(w.next(), std::nullopt);
        return out;
    }
    std::vector<Item> search_from(const std::string& from) const {
        std::vector<Item> out;
        for (auto f = m.next_at_or_after(view(from)); f; f = m.next_after(f->key)) out.emplace_back(*item(f));
        return out;
    }
    const HalvernStrMap& str_map() const { return m; }
    std::uint64_t clear() { return m.clear(); }
};

struct OrderedSubject {
    HalvernOrderedBytesMap m;
    static constexpr bool kNul = true;

    std::optional<std::uint64_t> insert(const std::string& k, std::uint64_t v) { return m.insert(view(k), v); }
    std::optional<std::uint64_t> remove(const std::string& k) { return m.remove(view(k)); }
    std::optional<std::uint64_t> get(const std::string& k) const { return m.get(view(k)); }
    std::optional<Item> first() const { return item(m.first()); }
    std::optional<Item> last() const { return item(m.last()); }
    std::optional<Item> at_or_after(const std::string& k) const { return item(m.next_at_or_after(view(k))); }
    std::optional<Item> after(const std::string& k) const { return item(m.next_after(view(k))); }
    std::optional<Item> at_or_before(const std::string& k) const { return item(m.prev_at_or_before(view(k))); }
    std::optional<Item> before(const std::string& k) const { return item(m.prev_before(view(k))); }
    std::vector<Item> walk() const {
        std::vector<Item> out;
        OrderedBytesCursor c(m);
        while (auto e = c.next_owned()) out.emplace_back(std::string(e->first.begin(), e->first.end()), e->second);
        return out;
    }
    const HalvernStrMap& str_map() const { return m.escaped(); }
    std::uint64_t clear() { return m.clear(); }
};

// --- the model's answers ---------------------------------------------------

std::optional<Item> at(const Model& m, Model::const_iterator it) {
    if (it == m.end()) return std::nullopt;
    return *it;
}
std::optional<Item> below(const Model& m, Model::const_iterator it) {
    if (it == m.begin()) return std::nullopt;
    return *std::prev(it);
}

// Keys skewed to the hard cases: shared prefixes of whole chunks, bytes at
// both ends of the range, lengths on and around multiples of 8, and (for
// `wide`) one byte of 48 values, so that a level holds more than 32 chunks.
std::string random_key(std::mt19937_64& rng, bool nul, bool wide) {
    static const std::string prefixes[] = {
        "", "abcdefgh", "abcdefghabcdefgh", std::string(8, '\xff'), std::string(16, '\x01'), "abc",
        "abcdefghijklmnopqrstuvwx",
    };
    std::string k = prefixes[rng() % std::size(prefixes)];
    if (wide) {
        k += static_cast<char>(0x20 + rng() % 48);
        k += std::string(7, 'w');
    }
    const char alphabet[] = {'\x00', '\x01', '\x02', 'a', 'b', '\xfe', '\xff'};
    std::size_t extra = rng() % 20;
    if (rng() % 3 == 0) extra = (k.size() + extra) / 8 * 8 + 8 - k.size();  // end on a chunk
    for (std::size_t i = 0; i < extra; ++i) k += alphabet[nul ? rng() % 7 : 1 + rng() % 6];
    return k;
}

template <class Subject>
void check_queries(const Subject& s, const Model& model, const std::string& probe) {
    ASSERT_EQ(s.get(probe), model.count(probe) ? std::optional<std::uint64_t>(model.at(probe)) : std::nullopt);
    ASSERT_EQ(s.at_or_after(probe), at(model, model.lower_bound(probe))) << testing::PrintToString(probe);
    ASSERT_EQ(s.after(probe), at(model, model.upper_bound(probe))) << testing::PrintToString(probe);
    ASSERT_EQ(s.at_or_before(probe), below(model, model.upper_bound(probe))) << testing::PrintToString(probe);
    ASSERT_EQ(s.before(probe), below(model, model.lower_bound(probe))) << testing::PrintToString(probe);
}

template <class Subject>
void run_differential(std::uint64_t seed) {
    Subject s;
    Model model;
    std::mt19937_64 rng(seed);
    std::vector<std::string> seen;
    bool root_was_tree = false;
    bool root_condensed = false;
    // Phases: grow, shrink, grow wide (levels become trees), shrink back.
    const struct {
        int ops;
        int insert_percent;
        bool wide;
    } phases[] = {{3000, 70, false}, {2500, 25, false}, {3000, 75, true}, {4000, 15, true}};
    for (const auto& phase : phases) {
        for (int op = 0; op < phase.ops; ++op) {
            std::string k = !seen.empty() && rng() % 3 == 0 ? seen[rng() % seen.size()]
                                                            : random_key(rng, Subject::kNul, phase.wide);
            if (static_cast<int>(rng() % 100) < phase.insert_percent) {
                const std::uint64_t v = rng();
                const auto it = model.find(k);
                const auto want = it == model.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
                ASSERT_EQ(s.insert(k, v), want);
                model[k] = v;
                seen.push_back(k);
            } else {
                if (!model.empty() && rng() % 3 != 0) {  // mostly a stored key
                    const auto near = model.lower_bound(k);
                    k = near == model.end() ? model.begin()->first : near->first;
                }
                const auto it = model.find(k);
                const auto want = it == model.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
                ASSERT_EQ(s.remove(k), want);
                model.erase(k);
            }
            ASSERT_EQ(s.str_map().len(), model.size());
            const StrNode* root = s.str_map().root();
            if (root != nullptr && root->core.is_tree()) root_was_tree = true;
            if (root_was_tree && root != nullptr && !root->core.is_tree()) root_condensed = true;
            std::string probe = random_key(rng, Subject::kNul, phase.wide);
            if (!seen.empty() && rng() % 2) {
                probe = seen[rng() % seen.size()];
                if (rng() % 2 && !probe.empty()) probe.pop_back();
                else if (rng() % 2) probe += Subject::kNul ? '\x00' : '\x01';
            }
            check_queries(s, model, probe);
            if constexpr (requires { s.m.lookup(view(probe)); }) {
                // The NUL-checking lookup: the same answer for a clean key,
                // a NUL reported wherever one is put.
                const HalvernStrMap::Lookup clean = s.m.lookup(view(probe));
                ASSERT_FALSE(clean.nul);
                ASSERT_EQ(clean.value, s.get(probe));
                std::string bad = probe;
                bad.insert(rng() % (bad.size() + 1), 1, '\0');
                ASSERT_EQ(s.m.lookup(view(bad)), (HalvernStrMap::Lookup{std::nullopt, true}))
                    << testing::PrintToString(bad);
            }
            if (op % 97 == 0) {
                ASSERT_EQ(s.first(), at(model, model.begin()));
                ASSERT_EQ(s.last(), below(model, model.end()));
                ASSERT_EQ(s.walk(), std::vector<Item>(model.begin(), model.end()));
                if constexpr (requires { s.walk_from(probe); }) {
                    const std::vector<Item> want(model.lower_bound(probe), model.end());
                    ASSERT_EQ(s.walk_from(probe), want) << testing::PrintToString(probe);
                    ASSERT_EQ(s.search_from(probe), want);
                }
                expect_accounted(s.str_map());
            }
        }
    }
    EXPECT_TRUE(root_was_tree && root_condensed) << "the root level went to a tree and back";
    expect_accounted(s.str_map());
    const std::uint64_t in_use = s.str_map().mem_used();
    EXPECT_EQ(s.clear(), in_use);
    EXPECT_EQ(s.str_map().mem_used(), 0u);
    EXPECT_EQ(s.str_map().mem_held(), 0u);
    EXPECT_EQ(s.str_map().live_blocks(), 0u);
    EXPECT_EQ(s.walk(), std::vector<Item>{});
}

TEST(StrMap, DifferentialAgainstStdMap) {
    for (const std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        run_differential<StrSubject>(seed);
    }
}

TEST(OrderedBytesMap, DifferentialAgainstStdMap) {
    for (const std::uint64_t seed : {11, 12, 13}) {
        SCOPED_TRACE(seed);
        run_differential<OrderedSubject>(seed);
    }
}

// The running counts behind mem_used and mem_held against the recounts,
// after every change: keys sharing long prefixes (chains of levels that a
// removal empties and gives back), replacements, clears in the middle of
// the workload, and a map emptied key by key at the end.
template <class Subject>
void run_running_counts(std::uint64_t seed) {
    Subject s;
    Model model;
    std::mt19937_64 rng(seed);
    const std::string stem = std::string(57, 's') + "t";  // eight levels deep
    auto key = [&] {
        std::string k = stem.substr(0, rng() % (stem.size() + 1));
        const std::size_t extra = rng() % 12;
        for (std::size_t i = 0; i < extra; ++i) k += static_cast<char>(Subject::kNul ? rng() % 4 : 1 + rng() % 4);
        return k;
    };
    for (int op = 0; op < 3000; ++op) {
        if (op == 1000 || op == 2000) {
            const std::uint64_t in_use = s.str_map().mem_used();
            ASSERT_EQ(s.clear(), in_use);
            model.clear();
            ASSERT_EQ(s.str_map().shell_bytes(), 0u);
            ASSERT_EQ(s.str_map().mem_used(), 0u);
            ASSERT_EQ(s.str_map().mem_held(), 0u);
        }
        std::string k = key();
        if (rng() % 5 < 3) {
            const std::uint64_t v = rng();
            s.insert(k, v);
            model[k] = v;
        } else {
            if (!model.empty() && rng() % 4 != 0) {
                const auto near = model.lower_bound(k);
                k = near == model.end() ? model.begin()->first : near->first;
            }
            ASSERT_EQ(s.remove(k).has_value(), model.erase(k) == 1);
        }
        ASSERT_NO_FATAL_FAILURE(expect_accounted(s.str_map())) << "op " << op;
        ASSERT_GE(s.str_map().mem_held(), s.str_map().mem_used());
    }
    while (!model.empty()) {
        ASSERT_TRUE(s.remove(model.begin()->first).has_value());
        model.erase(model.begin());
        ASSERT_NO_FATAL_FAILURE(expect_accounted(s.str_map()));
    }
    EXPECT_EQ(s.str_map().root(), nullptr);
    EXPECT_EQ(s.str_map().shell_bytes(), 0u);
    EXPECT_EQ(s.str_map().mem_used(), 0u);
}

TEST(StrMap, RunningCountsMatchRecount) {
    for (const std::uint64_t seed : {21, 22}) {
        SCOPED_TRACE(seed);
        run_running_counts<StrSubject>(seed);
    }
}

TEST(OrderedBytesMap, RunningCountsMatchRecount) {
    for (const std::uint64_t seed : {31, 32}) {
        SCOPED_TRACE(seed);
        run_running_counts<OrderedSubject>(seed);
    }
}

// Chunks are loaded straight from the key: every length and position
// against a byte-by-byte reference, each key in a heap block of exactly
// its size, so that a read past its end shows under AddressSanitizer.
TEST(StrMap, ChunkLoadsStayInsideTheKey) {
    for (std::size_t len = 0; len <= 26; ++len) {
        const auto bytes = std::make_unique<std::uint8_t[]>(len);
        for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(0xf1 - 7 * i);
        const ByteView key(bytes.get(), len);
        for (std::size_t pos = 0; pos <= len; pos += CHUNK_BYTES) {
            std::uint64_t want = 0;
            for (std::size_t i = 0; i < CHUNK_BYTES; ++i) {
                want = want << 8 | (pos + i < len ? bytes[pos + i] : 0);
            }
            EXPECT_EQ(chunk_at(key, pos), want) << len << " " << pos;
        }
    }
}

// --- shapes and byte figures ---------------------------------------------------

TEST(StrMap, ByteFigures) {
    const struct {
        std::vector<std::string> keys;
        std::uint64_t levels, records, in_use;
    } cases[] = {
        {{""}, 1, 0, 40 + 16},
        {{"abc"}, 1, 0, 40 + 16},
        {{"abcdefgh"}, 1, 1, 40 + 16 + 16},     // a record with an empty tail
        {{"abcdefghijkl"}, 1, 1, 40 + 16 + 20},  // tail "ijkl"
        // The record splits: a level below holding chunk 0 and "i".
        {{"abcdefgh", "abcdefghi"}, 2, 0, 40 + 16 + 40 + 32},
        // Two 32-byte keys differing in their last byte: levels at depths 1
        // to 3, the last holding both keys in records with empty tails.
        {{std::string(31, 'k') + "a", std::string(31, 'k') + "b"}, 4, 2, 4 * 40 + 3 * 16 + 32 + 16 + 16},
        // A key and its extension by a record's worth.
        {{"abcdefgh", "abcdefghABCDEFGHxy"}, 2, 1, 40 + 16 + 40 + 32 + 16 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.keys));
        HalvernStrMap m;
        std::uint64_t v = 1;
        for (const auto& k : c.keys) ASSERT_EQ(m.insert(view(k), v++), std::nullopt);
        v = 1;
        for (const auto& k : c.keys) ASSERT_EQ(m.get(view(k)), v++);
        const Recount r = recount(m);
        EXPECT_EQ(r.levels, c.levels);
        EXPECT_EQ(r.records, c.records);
        EXPECT_EQ(m.mem_used(), c.in_use);
        expect_accounted(m);
        EXPECT_EQ(m.clear(), c.in_use);
        EXPECT_EQ(m.mem_used(), 0u);
        EXPECT_EQ(m.mem_held(), 0u);
        EXPECT_EQ(m.clear(), 0u);
        EXPECT_EQ(m.get(view(c.keys[0])), std::nullopt);
    }
}

TEST(StrMap, ReplaceAndRemoveKeepShape) {
    HalvernStrMap m;
    ASSERT_EQ(m.insert(view("abcdefghijk"), 1), std::nullopt);
    const std::uint64_t before = m.mem_used();
    const std::uint64_t* slot = m.next_at_or_after(view("")).value().value;
    EXPECT_EQ(m.insert(view("abcdefghijk"), 2), 1u);  // in the record, in place
    EXPECT_EQ(m.next_at_or_after(view("")).value().value, slot);
    EXPECT_EQ(m.mem_used(), before);
    EXPECT_EQ(m.len(), 1u);

    // An absent key changes nothing: not a prefix, not an extension.
    const std::uint64_t blocks = m.live_blocks();
    for (const char* absent : {"abcdefghij", "abcdefghijkl", "abcdefgh", "abcdefgz", ""}) {
        EXPECT_EQ(m.remove(view(absent)), std::nullopt) << absent;
    }
    EXPECT_EQ(m.live_blocks(), blocks);
    EXPECT_EQ(m.mem_used(), before);

    // Levels made by a split stay when one key goes; the last removal
    // gives everything back and the map starts over.
    ASSERT_EQ(m.insert(view("abcdefghijz"), 3), std::nullopt);
    EXPECT_EQ(m.remove(view("abcdefghijz")), 3u);
    EXPECT_EQ(recount(m).levels, 2u);
    EXPECT_EQ(m.get(view("abcdefghijk")), 2u);
    EXPECT_EQ(item(m.prev_at_or_before(view("zz"), false)), (Item{"abcdefghijk", 2}));
    EXPECT_EQ(m.remove(view("abcdefghijk")), 2u);
    EXPECT_EQ(m.root(), nullptr);
    EXPECT_EQ(m.len(), 0u);
    EXPECT_EQ(m.mem_used(), 0u);
    EXPECT_GT(m.mem_held(), 0u);  // freed blocks stay pooled until clear
    EXPECT_EQ(m.clear(), 0u);
    EXPECT_EQ(m.mem_held(), 0u);
    EXPECT_EQ(m.insert(view("x"), 9), std::nullopt);
    expect_accounted(m);
}

// A level's core through its forms: 31 chunks a root leaf, the 32nd a
// tree, back to a root leaf at 30; inserted in descending order so every
// growth puts the new chunk first.
TEST(StrMap, LevelThroughRootLeafAndTree) {
    HalvernStrMap m;
    auto key = [](int i) { return std::string(1, static_cast<char>(0x80 - i)) + "-level"; };
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(m.insert(view(key(i)), i), std::nullopt);
        EXPECT_EQ(m.root()->core.is_tree(), i >= 31) << i;
        if (i == 20) {
            EXPECT_EQ(m.insert(view(key(3)), 3), 3u);  // replacing builds nothing
        }
        expect_accounted(m);
    }
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(m.remove(view(key(i))), i);
        EXPECT_EQ(m.root() != nullptr && m.root()->core.is_tree(), 39 - i >= 31) << i;
        expect_accounted(m);
    }
    EXPECT_EQ(m.root(), nullptr);
}

// --- searches on hand-picked keys ----------------------------------------------

TEST(StrMap, NeighbourSearches) {
    const std::string eight = "abcdefgh";
    const std::string ffs(8, '\xff');
    const struct {
        std::vector<std::string> keys;
        const char* op;  // ">=", ">", "<=", "<"
        std::string probe;
        std::optional<std::string> want;
    } cases[] = {
        {{"ab", "abc", "abd"}, ">", "ab", "abc"},
        {{"ab", "abc", "abd"}, "<", "abd", "abc"},
        {{"ab", "abc", "abd"}, "<", "abc", "ab"},
        {{"ab", "abc", "abd"}, ">=", "abca", "abd"},
        {{"ab", "abc", "abd"}, "<=", "abca", "abc"},
        {{"", "a"}, ">=", "", ""},
        {{"", "a"}, "<=", "", ""},
        {{"", "a"}, "<", "", std::nullopt},
        {{"a"}, "<=", "", std::nullopt},
        // An 8-byte key under the all-zero chunk of the level below.
        {{eight, eight + "i"}, ">=", eight, eight},
        {{eight, eight + "i"}, ">", eight, eight + "i"},
        {{eight, eight + "i"}, "<", eight + "i", eight},
        // ... and alone, in a record with an empty tail.
        {{eight}, ">=", eight, eight},
        {{eight}, "<", eight + "a", eight},
        {{eight}, ">", eight + "a", std::nullopt},
        // A record with tail "ij" against a prefix and a larger key.
        {{"a", eight + "ij", "b"}, ">=", eight + "i", eight + "ij"},
        {{"a", eight + "ij", "b"}, "<", eight + "i", "a"},
        {{"a", eight + "ij", "b"}, "<=", eight + "k", eight + "ij"},
        {{"a", eight + "ij", "b"}, ">", eight + "k", "b"},
        // Backing up from a child level to the root.
        {{eight + "x", eight + "y", "b"}, ">", eight + "y", "b"},
        {{eight + "x", eight + "y", "b"}, "<", "b", eight + "y"},
        // Nothing after a chunk of eight 0xFF bytes: back up, no wrap.
        {{"a", ffs + "x", ffs + "y"}, ">", ffs + "y", std::nullopt},
        {{"a", ffs + "x", ffs + "y"}, "<", ffs, "a"},
        {{"a", ffs + "x", ffs + "y"}, ">=", ffs, ffs + "x"},
        // An answer many levels longer than the probe.
        {{std::string(100, 'z') + "!", std::string(100, 'z') + "?"}, ">", "y",
         std::string(100, 'z') + "!"},
        {{std::string(100, 'z') + "!", std::string(100, 'z') + "?"}, "<", std::string(101, 'z'),
         std::string(100, 'z') + "?"},
    };
    for (const auto& c : cases) {
        HalvernStrMap m;
        for (const auto& k : c.keys) m.insert(view(k), k.size());
        const std::string op = c.op;
        const std::optional<Found> got = op == ">="  ? m.next_at_or_after(view(c.probe))
                                         : op == ">" ? m.next_after(view(c.probe))
                                                     : m.prev_at_or_before(view(c.probe), op == "<");
        const std::optional<std::string> key = got ? std::optional<std::string>(str(got->key)) : std::nullopt;
        EXPECT_EQ(key, c.want) << testing::PrintToString(c.keys) << " " << op << " "
                               << testing::PrintToString(c.probe);
        if (got) {
            EXPECT_EQ(*got->value, got->key.size());
        }
    }
    // Extremes: a and ab; abcdefgh and abcdefghi; a record last.
    const struct {
        std::vector<std::string> keys;
        std::string first, last;
    } extremes[] = {
        {{"a", "ab"}, "a", "ab"},
        {{eight, eight + "i"}, eight, eight + "i"},
        {{"abc"}, "abc", "abc"},
        {{"a", eight + "tail"}, "a", eight + "tail"},
    };
    for (const auto& c : extremes) {
        HalvernStrMap m;
        for (const auto& k : c.keys) m.insert(view(k), k.size());
        EXPECT_EQ(str(m.first().value().key), c.first);
        const Found last = m.last().value();
        EXPECT_EQ(str(last.key), c.last);
        EXPECT_EQ(*last.value, c.last.size());
    }
    HalvernStrMap empty;
    EXPECT_EQ(empty.first(), std::nullopt);
    EXPECT_EQ(empty.last(), std::nullopt);
    EXPECT_EQ(empty.prev_at_or_before(view("a"), false), std::nullopt);
    EXPECT_EQ(Walk(empty).next(), std::nullopt);
}

TEST(OrderedBytesMap, EscapedNeighbours) {
    using namespace std::string_literals;
    HalvernOrderedBytesMap m;
    OrderedSubject s;
    for (const std::string& k : {"\x00"s, "\x00\x00"s, "\x01"s, ""s, std::string(32, '\0'), std::string(33, '\0')}) {
        ASSERT_EQ(s.insert(k, k.size()), std::nullopt);
    }
    EXPECT_EQ(s.after("\x00"s), (Item{"\x00\x00"s, 2}));
    EXPECT_EQ(s.before("\x01"s), (Item{std::string(33, '\0'), 33}));
    EXPECT_EQ(s.at_or_before("\x00\x05"s), (Item{std::string(33, '\0'), 33}));
    EXPECT_EQ(s.at_or_after("\x00\x05"s), (Item{"\x01"s, 1}));
    EXPECT_EQ(s.first(), (Item{"", 0}));
    EXPECT_EQ(s.after(""), (Item{"\x00"s, 1}));
    EXPECT_EQ(s.before(""), std::nullopt);
    EXPECT_EQ(s.last(), (Item{"\x01"s, 1}));
    EXPECT_EQ(s.get(std::string(33, '\0')), 33u);
    EXPECT_EQ(s.get(std::string(34, '\0')), std::nullopt);
    const std::vector<Item> want = {{"", 0},
                                    {"\x00"s, 1},
                                    {"\x00\x00"s, 2},
                                    {std::string(32, '\0'), 32},
                                    {std::string(33, '\0'), 33},
                                    {"\x01"s, 1}};
    EXPECT_EQ(s.walk(), want);
    // A key without bytes below 0x02 is stored byte for byte.
    const std::string plain(1000, 'p');
    ASSERT_EQ(s.insert(plain, 7), std::nullopt);
    EXPECT_EQ(s.m.escaped().get(view(plain)), 7u);
}

// --- levels without entries ----------------------------------------------------

// Removal never leaves an empty level linked, but the searches and the
// walk pass over one as though its chunk were absent.
TEST(StrMap, LevelsWithoutEntriesArePassedOver) {
    const std::string a8 = "aaaaaaaa", z8 = "zzzzzzzz", y8 = "yyyyyyyy";
    HalvernStrMap m;
    for (const std::string& k : {std::string("a"), a8 + "Q", a8 + "R", std::string("b"), z8 + "P", z8 + y8 + "Q",
                                 z8 + y8 + "R", std::string("c")}) {
        m.insert(view(k), k.size());
    }
    StrMapProbe::empty_level(m, a8);       // below the root's chunk aaaaaaaa
    StrMapProbe::empty_level(m, z8 + y8);  // two levels down
    const std::vector<std::string> left = {"a", "b", "c", z8 + "P"};
    // Ascending: the descent meets the empty level and steps past it.
    EXPECT_EQ(str(m.next_after(view("a")).value().key), "b");
    EXPECT_EQ(str(m.next_at_or_after(view(a8)).value().key), "b");
    EXPECT_EQ(m.next_after(view(z8 + "P")), std::nullopt);
    // Descending: the largest key sits beside the emptied level.
    EXPECT_EQ(str(m.last().value().key), z8 + "P");
    EXPECT_EQ(str(m.prev_at_or_before(view(a8 + "Z"), false).value().key), "a");
    EXPECT_EQ(str(m.prev_at_or_before(view("zzzzzzzzzzzzzzzzz"), false).value().key), z8 + "P");
    std::vector<std::string> listed;
    Walk w(m);
    while (const auto s = w.next()) listed.emplace_back(s->key.begin(), s->key.end());
    EXPECT_EQ(listed, left);
    // A walk from a start key below an emptied level steps past it too.
    for (const auto& [from, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {a8, {"b", "c", z8 + "P"}}, {"c", {"c", z8 + "P"}}, {z8 + "A", {z8 + "P"}}, {z8 + "Q", {}}}) {
        listed.clear();
        Walk tail(m, view(from));
        while (const auto s = tail.next()) listed.emplace_back(s->key.begin(), s->key.end());
        EXPECT_EQ(listed, want) << from;
    }
}

TEST(StrMap, ExtremeStepsOnEmptyLevels) {
    const std::string z8 = "zzzzzzzz";
    HalvernStrMap m;
    for (const std::string& k : {z8 + "Q", z8 + "R"}) m.insert(view(k), 1);
    StrMapProbe::empty_level(m, z8);
    // Nothing left anywhere: the descent gives none in either direction,
    // from the root's extreme or past the end, the buffer as on entry.
    KeyBuf buf = {'p'};
    Path path;
    EXPECT_EQ(descend_to_extreme<Dir::Desc>(path, buf, m.root(), m.root()->core.last()), nullptr);
    EXPECT_EQ(buf, KeyBuf{'p'});
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(descend_to_extreme<Dir::Asc>(path, buf, m.root(), std::nullopt), nullptr);
    EXPECT_EQ(descend_to_extreme<Dir::Asc>(path, buf, m.root(), m.root()->core.first()), nullptr);
    EXPECT_EQ(buf, KeyBuf{'p'});
    EXPECT_TRUE(path.empty());
    for (const bool inclusive : {false, true}) {
        EXPECT_EQ(search<Dir::Asc>(m.root(), view(""), inclusive, path, buf), nullptr);
        EXPECT_EQ(search<Dir::Desc>(m.root(), view(z8 + "Q"), inclusive, path, buf), nullptr);
        EXPECT_EQ(buf, KeyBuf{'p'});
    }
    EXPECT_EQ(m.first(), std::nullopt);
    EXPECT_EQ(m.last(), std::nullopt);
    EXPECT_EQ(Walk(m).next(), std::nullopt);
    EXPECT_EQ(m.clear(), 40u + 16u + 40u);  // the empty level holds no block
}

// --- the walk's cursor cache -------------------------------------------------

TEST(Walk, CursorCache) {
    // A root level in the tree state holding 40 terminal chunks: the first
    // sibling step is a one-off search, the second builds a cursor, the
    // rest take the fast path through it.
    HalvernStrMap flat;
    Model model;
    for (int i = 0; i < 40; ++i) {
        const std::string k = {'k', static_cast<char>('A' + i)};
        flat.insert(view(k), i);
        model[k] = i;
    }
    ASSERT_TRUE(flat.root()->core.is_tree());
    Walk w(flat);
    std::vector<Item> listed;
    auto step = [&](Walk& walk) {
        const auto s = walk.next();
        if (s) listed.emplace_back(std::string(s->key.begin(), s->key.end()), *s->value);
        return s.has_value();
    };
    ASSERT_TRUE(step(w));
    EXPECT_EQ(w.cached_cursors(), 0u);
    ASSERT_TRUE(step(w));
    EXPECT_EQ(w.cached_cursors(), 0u);  // one-off search
    ASSERT_TRUE(step(w));
    EXPECT_EQ(w.live_cursors(), 1u);  // cursor from the second sibling step
    while (step(w)) EXPECT_EQ(w.cached_cursors(), 1u);
    EXPECT_EQ(listed, std::vector<Item>(model.begin(), model.end()));

    // Tree-state levels at depths 0 and 1: a cursor per depth; a level left
    // behind abandons its cursor, and the next one reuses the spare entry.
    HalvernStrMap deep;
    model.clear();
    for (int i = 0; i < 34; ++i) {
        for (int j = 0; j < 33; ++j) {
            const std::string k = std::string(8, static_cast<char>('A' + i)) + static_cast<char>('A' + j);
            deep.insert(view(k), i * 100 + j);
            model[k] = i * 100 + j;
        }
    }
    listed.clear();
    Walk w2(deep);
    std::size_t most_live = 0;
    while (step(w2)) most_live = std::max(most_live, w2.live_cursors());
    EXPECT_EQ(listed, std::vector<Item>(model.begin(), model.end()));
    EXPECT_EQ(most_live, 2u);
    EXPECT_EQ(w2.cached_cursors(), 2u);
    EXPECT_EQ(w2.next(), std::nullopt);
}

// --- chains of levels ----------------------------------------------------------

// Keys sharing 80,000 bytes make a chain of 10,000 levels: every operation
// walks it with its own stack.
TEST(StrMap, ChainOfTenThousandLevels) {
    const std::string prefix(80000, 'p');
    const std::string a = prefix + "a", b = prefix + "b", shorter = prefix.substr(0, 40000);
    auto m = std::make_unique<HalvernStrMap>();
    ASSERT_EQ(m->insert(view(a), 1), std::nullopt);
    ASSERT_EQ(m->insert(view(b), 2), std::nullopt);
    ASSERT_EQ(m->insert(view(shorter), 3), std::nullopt);
    EXPECT_EQ(m->get(view(a)), 1u);
    EXPECT_EQ(m->get(view(b)), 2u);
    EXPECT_EQ(m->get(view(prefix)), std::nullopt);
    EXPECT_EQ(recount(*m).levels, 10001u);
    expect_accounted(*m);
    EXPECT_EQ(item(m->next_after(view(a))), (Item{b, 2}));
    EXPECT_EQ(item(m->prev_at_or_before(view(b), true)), (Item{a, 1}));
    EXPECT_EQ(item(m->next_after(view(shorter))), (Item{a, 1}));
    EXPECT_EQ(item(m->last()), (Item{b, 2}));
    std::vector<std::string> listed;
    Walk w(*m);
    while (const auto s = w.next()) listed.emplace_back(s->key.begin(), s->key.end());
    EXPECT_EQ(listed, (std::vector<std::string>{shorter, a, b}));
    EXPECT_EQ(m->remove(view(a)), 1u);
    EXPECT_EQ(m->get(view(b)), 2u);
    const std::uint64_t in_use = m->mem_used();
    EXPECT_EQ(m->clear(), in_use);
    EXPECT_EQ(m->mem_used(), 0u);
    // Dropped full.
    ASSERT_EQ(m->insert(view(a), 1), std::nullopt);
    ASSERT_EQ(m->insert(view(b), 2), std::nullopt);
    m.reset();
}

// Inserting a second key that shares a long prefix with a record copies
// the record's tail once, not once per level: two keys sharing 1 MiB.
TEST(StrMap, SplitOfALongRecordIsOneCopy) {
    const std::string prefix(std::size_t{1} << 20, 'q');
    HalvernStrMap m;
    ASSERT_EQ(m.insert(view(prefix + "x"), 1), std::nullopt);
    ASSERT_EQ(m.insert(view(prefix + "y"), 2), std::nullopt);
    const std::uint64_t chunks = prefix.size() / 8;  // the last level holds x and y
    const Recount r = recount(m);
    EXPECT_EQ(r.levels, chunks + 1);
    EXPECT_EQ(r.records, 0u);
    EXPECT_EQ(m.mem_used(), (chunks + 1) * 40 + chunks * 16 + 32);
    expect_accounted(m);
    EXPECT_EQ(m.get(view(prefix + "x")), 1u);
    EXPECT_EQ(m.get(view(prefix + "y")), 2u);
}

}  // namespace
}  // namespace halvern::strmap
