// One writer changes a collector-backed trie through the reader-safe
// routines while reader threads look keys up optimistically:
// read the guard word, read, check it again, retry on any change. Keys
// whose membership never changes must always answer right, and no reader
// may touch freed memory (AddressSanitizer) or race with the writer
// (ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "alloc.h"
#include "get.h"
#include "mutate.h"
#include "occ.h"
#include "validate.h"

namespace halvern {
namespace {

using node::BYTE_MASKS;
using node::Edge;
using std::uint32_t;
using std::uint64_t;

#if defined(__SANITIZE_THREAD__)
constexpr int WRITER_OPS = 100000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int WRITER_OPS = 300000;
#else
constexpr int WRITER_OPS = 1000000;
#endif
constexpr int READERS = 3;

template <class T>
T load(const void* base, std::size_t offset) {
    auto* p = reinterpret_cast<T*>(static_cast<unsigned char*>(const_cast<void*>(base)) + offset);
    return std::atomic_ref<T>(*p).load(std::memory_order_acquire);
}

enum class Answer { Present, Absent, Retry };

// The last guard word passed: the tree word at the root, then the version
// word of each branch node.
struct Guard {
    const std::atomic<uint64_t>* tree;
    uint64_t tree_value;
    const void* node = nullptr;
    std::size_t offset = 0;
    uint32_t value = 0;

    bool holds() const {
        if (node == nullptr) return tree->load(std::memory_order_acquire) == tree_value;
        return load<uint32_t>(node, offset) == value;
    }
    Answer answer(bool present) const {
        if (!holds()) return Answer::Retry;
        return present ? Answer::Present : Answer::Absent;
    }
};

// A reader that lingers a random few hundred cycles between its reads
// (edges, leaf keys) and the checks of their guards, so that the writer's
// stores land in the middle of its lookups.
struct Dawdle {
    uint64_t state;
    void operator()() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        for (uint64_t i = state >> 60; i > 0; --i) __builtin_ia32_pause();
    }
};

// Key i of a packed area of `area` bytes, read by whole words (the last
// partial word in 4-, 2- and 1-byte pieces), as the writer stores them.
uint64_t area_word(const unsigned char* block, uint64_t area, uint64_t offset) {
    if (offset + 8 <= area) return load<uint64_t>(block, offset);
    uint64_t v = 0;
    unsigned at = 0;
    const uint64_t tail = area - offset;
    if (tail & 4) {
        v = load<uint32_t>(block, offset);
        at = 4;
    }
    if (tail & 2) {
        v |= uint64_t{load<std::uint16_t>(block, offset + at)} << (8 * at);
        at += 2;
    }
    if (tail & 1) v |= uint64_t{load<std::uint8_t>(block, offset + at)} << (8 * at);
    return v;
}

bool leaf_holds(const unsigned char* block, uint64_t n, unsigned k, uint64_t suffix, Dawdle& dawdle) {
    const uint64_t area = node::cap(n) * k;
    for (uint64_t i = 0; i < n; ++i) {
        dawdle();
        const uint64_t at = i * k;
        const uint64_t shift = at & 7;
        uint64_t v = area_word(block, area, at - shift) >> (8 * shift);
        if (shift + k > 8) v |= area_word(block, area, at - shift + 8) << (64 - 8 * shift);
        if ((v & BYTE_MASKS[k]) == suffix) return true;
    }
    return false;
}

bool prefix_matches(uint64_t word1, uint64_t key, unsigned level, unsigned child) {
    if (child >= level) return true;
    return ((key ^ word1) & (BYTE_MASKS[level - child] << (8 * child))) == 0;
}

// One optimistic membership test: every edge is validated against its
// guard before it is followed; a leaf's answer against the last guard.
Answer lookup(const Edge& root, const std::atomic<uint64_t>& tree, uint64_t key, Dawdle& dawdle) {
    Guard g{&tree, tree.load(std::memory_order_acquire)};
    if (g.tree_value & 1) return Answer::Retry;
    uint64_t w0 = load<uint64_t>(&root, 0);
    uint64_t w1 = load<uint64_t>(&root, 8);
    dawdle();
    if (!g.holds()) return Answer::Retry;
    unsigned level = 8;
    const auto digit = [&](unsigned f) { return static_cast<unsigned>((key >> (8 * (f - 1))) & 0xff); };
    for (;;) {
        const auto tag = static_cast<std::uint8_t>(w1 >> 56);
        const node::DecodedTag t = Edge::tag(tag);
        if (t.is_invalid()) return Answer::Retry;
        if (t.is_immediate()) {
            const unsigned k = t.key_size;
            if (k != level) return Answer::Retry;
            const uint64_t s = key & BYTE_MASKS[k];
            if (t.count == 1) return g.answer(((w0 ^ s) & BYTE_MASKS[k]) == 0);
            const Edge image{w0, w1};
            const node::ImmedKeys keys = mutate::immed_keys(image, k, t.count);
            bool found = false;
            for (unsigned i = 0; i < t.count; ++i) found |= keys.keys[i] == s;
            return g.answer(found);
        }
        const void* n = reinterpret_cast<const void*>(w0);
        switch (tag) {
            case node::TAG_EMPTY:
                return g.answer(false);
            case node::TAG_FULL:
                return g.answer(true);
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7: {
                const uint32_t v = load<uint32_t>(n, 0);
                if (v & 1) return Answer::Retry;
                const uint32_t header = load<uint32_t>(n, 4);
                const unsigned count = std::min(header & 0xffu, tag == node::TAG_LINEAR3 ? 3u : 7u);
                const unsigned f = (header >> 8) & 0xff;
                if (f == 0 || f > level) return Answer::Retry;
                Guard here{&tree, 0, n, 0, v};
                if (!prefix_matches(w1, key, level, f)) return here.answer(false);
                const uint64_t digits = load<uint64_t>(n, 8);
                unsigned i = 0;
                while (i < count && ((digits >> (8 * i)) & 0xff) != digit(f)) ++i;
                if (i == count) return here.answer(false);
                w0 = load<uint64_t>(n, 16 + 16 * i);
                w1 = load<uint64_t>(n, 24 + 16 * i);
                dawdle();
                if (!here.holds()) return Answer::Retry;
                g = here;
                level = f - 1;
                break;
            }
            case node::TAG_BRANCH_B: {
                const uint32_t v = load<uint32_t>(n, 112);
                if (v & 1) return Answer::Retry;
                const unsigned f = load<std::uint8_t>(n, 116);
                if (f == 0 || f > level) return Answer::Retry;
                Guard here{&tree, 0, n, 112, v};
                if (!prefix_matches(w1, key, level, f)) return here.answer(false);
                const unsigned d = digit(f);
                const uint32_t w = load<uint32_t>(n, 4 * (d >> 5));
                if (((w >> (d & 31)) & 1) == 0) return here.answer(false);
                const unsigned r = static_cast<unsigned>(__builtin_popcount(w & ((1u << (d & 31)) - 1)));
                const auto* sub = reinterpret_cast<const Edge*>(load<uint64_t>(n, 32 + 8 * (d >> 5)));
                if (!here.holds()) return Answer::Retry;  // bitmap and subarray agree
                w0 = load<uint64_t>(sub, 16 * r);
                w1 = load<uint64_t>(sub, 16 * r + 8);
                dawdle();
                if (!here.holds()) return Answer::Retry;
                g = here;
                level = f - 1;
                break;
            }
            case node::TAG_BRANCH_U: {
                const uint32_t v = load<uint32_t>(n, 0);
                if (v & 1) return Answer::Retry;
                Guard here{&tree, 0, n, 0, v};
                w0 = load<uint64_t>(n, 64 + 16 * digit(level));
                w1 = load<uint64_t>(n, 72 + 16 * digit(level));
                dawdle();
                if (!here.holds()) return Answer::Retry;
                g = here;
                --level;
                break;
            }
            case node::TAG_LEAF_BITMAP: {
                if (level > 1 && !prefix_matches(w1, key, level, 1)) return g.answer(false);
                const unsigned b = static_cast<unsigned>(key & 0xff);
                const uint64_t bits = load<uint64_t>(n, 8 * (b >> 6));
                dawdle();
                return g.answer((bits >> (b & 63)) & 1);
            }
            default: {
                const unsigned k = tag - 4u;
                if (k > level) return Answer::Retry;
                if (!prefix_matches(w1, key, level, k)) return g.answer(false);
                const uint64_t count = (w1 & BYTE_MASKS[k]) + 1;
                if (count > 32) return Answer::Retry;
                const bool found =
                    leaf_holds(static_cast<const unsigned char*>(n), count, k, key & BYTE_MASKS[k], dawdle);
                dawdle();
                return g.answer(found);
            }
        }
    }
}

validate::TreeStats stats_of(const Edge& root) {
    validate::TreeStats stats{};
    validate::halvern_validate_and_stats<false>(root, 8, stats, 0);
    return stats;
}

TEST(WriterWithReaders, StableKeysAlwaysAnswerRight) {
    auto collector = occ::Collector::create();
    std::atomic<uint64_t> tree_word{0};
    alloc::NodeAlloc alloc;
    alloc.defer_to(collector);
    alloc.bind_tree_word(&tree_word);
    alloc.cover_root();
    Edge root{};
    mutate::InsertPath path;

    // Regions in which stable keys share leaves and nodes with churned
    // keys: clusters of 30 keys inside one 256 block (a level-1 leaf that
    // moves between immediate, linear leaf and bitmap leaf) or one 64 Ki
    // block (2-byte leaves that grow, split and condense), and sparse
    // groups that share only branches. In each cluster a third of the keys
    // are stable, the rest churn, and keys between them are never
    // inserted. A dense region churns full-range edges; top bytes churn
    // the root's form.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> stable_in, stable_out, churn;
    for (uint64_t r = 0; r < 48; ++r) {
        const uint64_t base = (rng() & 0x00ffffffff000000) | ((r * 5 + 3) << 56);
        const uint64_t step = r % 3 == 0 ? 7 : r % 3 == 1 ? 1000 : 0x10001;
        for (uint64_t i = 0; i < 30; ++i) {
            const uint64_t k = base + i * step;
            (i % 3 == 0 ? stable_in : churn).push_back(k);
            stable_out.push_back(k + 3);
        }
    }
    for (uint64_t i = 0; i < 1024; ++i) (i % 2 ? churn : stable_in).push_back(0xfe00000000001000 + i);
    for (uint64_t d = 0; d < 256; ++d) churn.push_back((d << 56) | 0xabcdef);
    std::set<uint64_t> model;
    for (uint64_t k : stable_in) {
        ASSERT_TRUE(mutate::insert_with_path_occ<false>(alloc, root, k, 8, path));
        model.insert(k);
    }

    std::atomic<bool> done{false};
    std::atomic<uint64_t> checked{0};
    std::atomic<uint64_t> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&, r] {
            occ::Reader reader = occ::Collector::register_reader(collector);
            std::mt19937_64 local(1000 + r);
            Dawdle dawdle{local()};
            uint64_t n = 0;
            while (!done.load(std::memory_order_acquire)) {
                const unsigned pick = local() % 3;
                const std::vector<uint64_t>& from = pick == 0 ? stable_in : pick == 1 ? stable_out : churn;
                const uint64_t key = from[local() % from.size()];
                reader.pin();
                Answer a;
                do {
                    a = lookup(root, tree_word, key, dawdle);
                } while (a == Answer::Retry);
                reader.unpin();
                if (pick != 2) {
                    ++n;
                    if ((a == Answer::Present) != (pick == 0)) wrong.fetch_add(1);
                }
            }
            checked.fetch_add(n);
        });
    }

    // The writer: toggles churned keys, now and then fills a whole dense
    // block (a full-range edge) or every top byte (a BranchU at the root).
    // A third of the operations run versioned on the covered tree; the rest
    // inside an exclusive section (tree word odd, covered-root flag 2),
    // half of those through the unversioned routines, whose node locks are
    // all that keeps readers already inside the trie from a torn view.
    std::vector<uint64_t> tops, dense;
    for (uint64_t d = 0; d < 256; ++d) tops.push_back((d << 56) | 0xabcdef);
    int op = 0;
    const auto apply = [&](uint64_t key, bool present) {
        if (model.count(key) == present) return;
        const unsigned mode = static_cast<unsigned>(rng() % 3);
        const bool exclusive = mode != 0;
        const bool unversioned = mode == 2;
        if (exclusive) {
            tree_word.store(tree_word.load() + 1, std::memory_order_relaxed);
            alloc.set_covered_root(alloc::ROOT_HELD_ODD);
        }
        if (present) {
            ASSERT_TRUE(unversioned ? mutate::insert_with_path_occ<true>(alloc, root, key, 8, path)
                                    : mutate::insert_with_path_occ<false>(alloc, root, key, 8, path));
            model.insert(key);
        } else {
            ASSERT_TRUE(unversioned ? mutate::remove_occ<true>(alloc, root, key, 8)
                                    : mutate::remove_occ<false>(alloc, root, key, 8));
            model.erase(key);
        }
        if (exclusive) {
            alloc.set_covered_root(alloc::ROOT_COVERED);
            tree_word.store(tree_word.load() + 1, std::memory_order_release);
        }
        if (++op % 32 == 0) collector->try_advance();
    };
    bool saw_branch_u = false, saw_full = false;
    while (op < WRITER_OPS && !HasFatalFailure()) {
        if (rng() % 300 == 0) {
            if (rng() % 2) {
                for (uint64_t k : tops) apply(k, true);
                saw_branch_u |= root.tag_byte() == node::TAG_BRANCH_U;
            } else {
                const uint64_t block = 0xfe00000000001000 + 256 * (rng() % 4);
                for (uint64_t i = 1; i < 256; i += 2) apply(block + i, true);
                saw_full |= stats_of(root).edges_by_kind[validate::KIND_FULL] > 0;
            }
            continue;
        }
        const uint64_t key = churn[rng() % churn.size()];
        apply(key, model.count(key) == 0);
    }
    done.store(true, std::memory_order_release);
    EXPECT_TRUE(saw_branch_u);
    EXPECT_TRUE(saw_full);
    for (auto& th : readers) th.join();

    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(checked.load(), 0u);
    EXPECT_EQ(tree_word.load() % 2, 0u);
    validate::TreeStats stats{};
    const validate::Result v = validate::halvern_validate_and_stats<false>(root, 8, stats, 0);
    ASSERT_TRUE(v.ok()) << *v.error;
    EXPECT_EQ(v.population, model.size());
    for (uint64_t k : stable_in) EXPECT_TRUE(get::test_set_swar(root, k, 8));

    mutate::free_subtree<true, false>(alloc, root);
    EXPECT_EQ(alloc.live_bytes(), 0);
    alloc.drop();
    collector->drain();
}

}  // namespace
}  // namespace halvern
