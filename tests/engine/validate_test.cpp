// Structural validator: one rule broken at a time on fixture-built tries,
// with the exact text it must report; sound tries of every form; and the
// statistics record of a small trie counted by hand.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "node.h"
#include "support/fixture.h"
#include "validate.h"

namespace halvern {
namespace {

using fixture::BranchForm;
using fixture::Child;
using fixture::Flavor;
using fixture::Item;
using fixture::TrieFixture;
using node::Edge;
using std::uint64_t;

// Formats an address as "0x" and lowercase hex with no padding, so a case can build the exact
// message for a pointer known only at run time. The 24-byte buffer holds "0x", up to 16 digits and
// the terminator.
std::string hex_ptr(const void* p) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}

// The tag is the top byte of word1, bits 56 to 63. The rest of word1 is kept through BYTE_MASKS[7]
// before the new tag is ORed in, so only the tag changes.
void set_tag(Edge& e, std::uint8_t tag) { e.word1 = (e.word1 & node::BYTE_MASKS[7]) | (uint64_t{tag} << 56); }

// A copy of the edge's block placed `offset` bytes past a 64-byte
// boundary, so that its address breaks the block's alignment.
Edge misplaced(TrieFixture& fx, Edge e, std::size_t size, std::size_t offset) {
    // Allocating size + offset bytes on a 64-byte boundary and stepping `offset` in places the
    // copy exactly `offset` past the boundary. With offset 32 the copy is still 16- and 32-aligned
    // but not 64-aligned, and with 8 it is not 16-aligned either.
    auto* p = static_cast<unsigned char*>(fx.alloc(size + offset, 64)) + offset;
    // The copy keeps every byte of the node, so the moved address is the only fault the validator
    // can find.
    std::memcpy(p, e.block<void>(), size);
    // `e` is a copy taken by value, so the caller's edge still points at the aligned block.
    e.set_block(p);
    return e;
}

// Keys step from `first` by `step` and values start at 100. For example, run(0x100, 3) gives keys
// 0x100, 0x101 and 0x102 with values 100, 101 and 102.
std::vector<Item> run(uint64_t first, std::size_t n, uint64_t step = 1) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back({first + i * step, 100 + i});
    return items;
}

// One-key immediates at slot level `level` under digits `digits`.
std::vector<Child> immediate_children(TrieFixture& fx, unsigned level, const std::vector<unsigned>& digits) {
    std::vector<Child> children;
    // Each child uses its digit as both its key and its value, so every child adds exactly one key
    // to the parent's population.
    for (unsigned d : digits) children.push_back({static_cast<std::uint8_t>(d), fx.immediate(level, {{d, d}})});
    return children;
}

// Gives n digits from 0 spaced by `stride`. digits_upto(40, 6) yields 0 to 234, and digits_upto(6,
// 40) yields 0, 40, ... 200.
std::vector<unsigned> digits_upto(unsigned n, unsigned stride = 1) {
    std::vector<unsigned> d;
    for (unsigned i = 0; i < n; ++i) d.push_back(i * stride);
    return d;
}

// A root (level 8) 3-child linear branch over three keys below one top
// byte each, and a 7-child linear branch at slot level 4.
Edge root_linear3(TrieFixture& fx) {
    // Slot level and form level are both 8, because a root branch may not skip, and its children
    // sit in level-7 slots.
    return fx.branch(BranchForm::Linear3, 8, 8, immediate_children(fx, 7, {1, 2, 3}));
}
// Form level 3 sits one below slot level 4, and the four children hold one key each, so the
// subtree counts 4. The pop0 cases below rely on that count.
Edge linear7_at4(TrieFixture& fx) { return fx.branch(BranchForm::Linear7, 4, 3, immediate_children(fx, 2, {1, 5, 9, 13}), 0x77000000); }

// BranchB at slot level 3 (form level 2) with 40 one-key children
// spread over every group (digits 0, 6, 12, ..., 234).
Edge branch_b(TrieFixture& fx) { return fx.branch(BranchForm::BranchB, 3, 2, immediate_children(fx, 1, digits_upto(40, 6)), 0x550000); }

// Children take digits 0 up to `children` minus 1, so the count alone decides which side of the
// BranchU thresholds the node falls.
Edge branch_u(TrieFixture& fx, unsigned children) {
    return fx.branch(BranchForm::BranchU, 3, 3, immediate_children(fx, 2, digits_upto(children)));
}

// Holds the edge, the slot level it is checked at, the exact error text expected and the depth the
// walk starts from.
struct Trial {
    Edge edge;
    unsigned level;
    std::string expected;
    // Most cases start at depth 0. Only the depth case starts higher, to pass the limit at once.
    uint64_t depth = 0;
};

// `make` builds its trial inside the fixture it is given, so the nodes live as long as that
// fixture. `flavor` picks both the fixture and the validator instantiation.
struct Broken {
    const char* rule;
    Flavor flavor;
    std::function<Trial(TrieFixture&)> make;
};

// Each case breaks one rule of a sound fixture trie.
const std::vector<Broken>& broken_cases() {
    // Built once on first call. Each lambda runs later, against a fresh fixture per case.
    static const std::vector<Broken> cases = {
        // Every edge.
        {"depth above 8", Flavor::Set, [](TrieFixture& fx) {
             // The root itself is sound, so starting the walk at depth 9 is the only reason for
             // the depth message.
             return Trial{root_linear3(fx), 8, "depth limit exceeded (possible cycle)", 9};
         }},
        {"level 0", Flavor::Set, [](TrieFixture& fx) { return Trial{fx.immediate(1, {{3, 0}}), 0, "level 0 out of range"}; }},
        {"level 9", Flavor::Map, [](TrieFixture& fx) { return Trial{root_linear3(fx), 9, "level 9 out of range"}; }},
        {"tag 13", Flavor::Set, [](TrieFixture& fx) {
             Edge e = fx.immediate(1, {{3, 0}});
             // Only the tag byte is overwritten; the key bytes of the immediate stay as built.
             set_tag(e, 13);
             return Trial{e, 1, "invalid edge tag byte"};
         }},
        {"tag 31: 16 bytes of keys", Flavor::Set, [](TrieFixture& fx) {
             Edge e = fx.immediate(1, {{3, 0}});
             // The case name reads this tag as 16 bytes of keys. An edge of two 64-bit words that
             // spends one byte on its tag has only 15 bytes left.
             set_tag(e, 31);
             return Trial{e, 1, "invalid edge tag byte"};
         }},
        {"tag 200", Flavor::Map, [](TrieFixture&) { return Trial{Edge{0, uint64_t{200} << 56}, 3, "invalid edge tag byte"}; }},

        // Levels of branches.
        {"form level 1", Flavor::Set, [](TrieFixture& fx) {
             Edge e = linear7_at4(fx);
             // A branch may sit below its slot level, which is a skip, but the expected text shows
             // that a form level under 2 is refused.
             e.block<node::LinearBranch7>()->level = 1;
             return Trial{e, 4, "branch below level 2"};
         }},
        {"BranchU at level 1", Flavor::Set, [](TrieFixture& fx) {
             // A raw 4160-byte block with tag byte 4 in a level-1 slot. The expected text is the
             // level rule, whatever the block holds.
             return Trial{Edge{reinterpret_cast<std::uintptr_t>(fx.alloc(4160, 64)), uint64_t{4} << 56}, 1,
                          "branch below level 2"};
         }},
        {"form level above slot level", Flavor::Map, [](TrieFixture& fx) {
             Edge e = linear7_at4(fx);
             // A form level of 5 in a level-4 slot would claim a byte the slot does not have.
             e.block<node::LinearBranch7>()->level = 5;
             return Trial{e, 4, "branch form level above its slot level"};
         }},
        {"root branch skips", Flavor::Set, [](TrieFixture& fx) {
             Edge e = root_linear3(fx);
             // Form level 7 under a level-8 slot would skip the top byte, which the root may not
             // do.
             e.block<node::LinearBranch3>()->level = 7;
             return Trial{e, 8, "level-8 slots cannot skip"};
         }},
        {"root BranchB skips", Flavor::Map, [](TrieFixture& fx) {
             Edge e = fx.branch(BranchForm::BranchB, 8, 8, immediate_children(fx, 7, digits_upto(9)));
             // The same rule for a bitmap branch, here with nine children on digits 0 to 8.
             e.block<node::BranchB>()->level = 7;
             return Trial{e, 8, "level-8 slots cannot skip"};
         }},

        // Immediates.
        {"immediate key size differs from level", Flavor::Set, [](TrieFixture& fx) {
             // The immediate is built with 3-byte keys but checked in a level-4 slot, and the
             // message names both sizes.
             return Trial{fx.immediate(3, {{1, 0}, {2, 0}}), 4, "immediate key size 3 must equal level 4"};
         }},
        {"map immediate above aux capacity", Flavor::Map, [](TrieFixture& fx) {
             // Three 2-byte keys with values.
             Edge e = fx.immediate(2, run(0x100, 3));
             // Retags the edge with node::immed_tag(2, 4). The map validator refuses that tag as
             // needing more room for values than the edge has.
             set_tag(e, node::immed_tag(2, 4));
             return Trial{e, 2, "map immediate above aux capacity"};
         }},
        {"set immediate unsorted", Flavor::Set, [](TrieFixture& fx) {
             Edge e = fx.immediate(2, {{0x101, 0}, {0x202, 0}, {0x303, 0}});
             // Editing the edge as raw bytes ties this case to the fixture's packing of keys
             // inside the edge. The note below gives the place assumed.
             auto* bytes = reinterpret_cast<unsigned char*>(&e);
             bytes[4] = 0x00;  // key 2 (bytes 4..5) becomes 0x0200, below key 1
             bytes[5] = 0x02;
             return Trial{e, 2, "immediate keys unsorted"};
         }},
        {"map immediate with equal keys", Flavor::Map, [](TrieFixture& fx) {
             // Five 1-byte keys, 10 to 14, in a map immediate.
             Edge e = fx.immediate(1, run(10, 5));
             // Two equal keys draw the same "unsorted" text, so keys must rise strictly.
             reinterpret_cast<unsigned char*>(&e)[8 + 3] = 12;  // keys 10 11 12 12 14
             return Trial{e, 1, "immediate keys unsorted"};
         }},

        // Linear branches.
        {"linear branch null", Flavor::Set, [](TrieFixture&) {
             // Tag and low bits of a 7-slot linear branch with a null word0. The null pointer is
             // reported before anything is read through it.
             return Trial{Edge{0, uint64_t{node::TAG_LINEAR7} << 56 | 4}, 4, "branch edge has null node pointer"};
         }},
        {"linear branch misaligned", Flavor::Set, [](TrieFixture& fx) {
             // The 64-byte Linear3 block is copied 32 bytes past a boundary, and the message
             // carries the copy's real address.
             const Edge e = misplaced(fx, root_linear3(fx), 64, 32);
             return Trial{e, 8, "linear branch pointer " + hex_ptr(e.block<void>()) + " not 64-byte aligned"};
         }},
        {"linear branch count 0", Flavor::Map, [](TrieFixture& fx) {
             Edge e = root_linear3(fx);
             // Count 0 falls below the range of 1 to 3 for a 3-slot branch.
             e.block<node::LinearBranch3>()->count = 0;
             return Trial{e, 8, "linear branch count 0 out of range (1..=3)"};
         }},
        {"7-slot linear branch count 8", Flavor::Set, [](TrieFixture& fx) {
             Edge e = linear7_at4(fx);
             // Count 8 is one past the 7 slots.
             e.block<node::LinearBranch7>()->count = 8;
             return Trial{e, 4, "linear branch count 8 out of range (1..=7)"};
         }},
        {"linear branch repeats a digit", Flavor::Set, [](TrieFixture& fx) {
             Edge e = linear7_at4(fx);
             // The digits were 1, 5, 9 and 13. Setting the second to 1 repeats the first, and the
             // repeat is reported as unsorted.
             e.block<node::LinearBranch7>()->digits[1] = 1;
             e.word1 += 100;  // a wrong pop0 too: digits are checked first
             return Trial{e, 4, "linear branch digits unsorted"};
         }},
        {"linear branch empty child", Flavor::Map, [](TrieFixture& fx) {
             Edge e = linear7_at4(fx);
             // Slot 2 is emptied while the count still says 4.
             e.block<node::LinearBranch7>()->edges[2] = node::EMPTY_EDGE;
             return Trial{e, 4, "linear branch holds a null child"};
         }},
        {"linear branch pop0", Flavor::Set, [](TrieFixture& fx) {
             Edge e = linear7_at4(fx);
             // Two extra in word1's low bits makes the recorded count 6 against the 4 keys
             // actually beneath it.
             e.word1 += 2;
             return Trial{e, 4, "branch pop0 disagrees with subtree: 6 != 4"};
         }},
        {"child failure comes before the parent's pop0", Flavor::Set, [](TrieFixture& fx) {
             Edge e = linear7_at4(fx);
             e.word1 += 2;
             // The child's bad tag and the parent's wrong pop0 are both present. The expected text
             // shows that children are walked before the parent's count is compared.
             set_tag(e.block<node::LinearBranch7>()->edges[3], 14);
             return Trial{e, 4, "invalid edge tag byte"};
         }},

        // BranchB.
        {"BranchB null", Flavor::Set, [](TrieFixture&) {
             // A null BranchB pointer at slot level 3.
             return Trial{Edge{0, uint64_t{node::TAG_BRANCH_B} << 56}, 3, "BranchB edge has null node pointer"};
         }},
        {"BranchB misaligned", Flavor::Map, [](TrieFixture& fx) {
             // The 128-byte BranchB block is copied 32 bytes past a boundary.
             const Edge e = misplaced(fx, branch_b(fx), 128, 32);
             return Trial{e, 3, "BranchB pointer " + hex_ptr(e.block<void>()) + " not 64-byte aligned"};
         }},
        {"BranchB with 6 children", Flavor::Set, [](TrieFixture& fx) {
             // Six children on digits 0, 40 through 200 sit at the demotion threshold, and a
             // BranchB needs more than 6.
             return Trial{fx.branch(BranchForm::BranchB, 3, 2, immediate_children(fx, 1, digits_upto(6, 40))), 3,
                          "bitmap branch population 6 at or below demotion threshold 6"};
         }},
        {"BranchB with 193 children", Flavor::Set, [](TrieFixture& fx) {
             // 193 children, one over the uncompressed threshold of 192.
             return Trial{fx.branch(BranchForm::BranchB, 3, 2, immediate_children(fx, 1, digits_upto(193))), 3,
                          "bitmap branch population 193 above uncompressed threshold 192"};
         }},
        {"BranchB rank cache", Flavor::Set, [](TrieFixture& fx) {
             Edge e = branch_b(fx);
             // With eight groups over 256 digits, group 3 spans 96 to 127 and holds 96, 102, 108,
             // 114, 120 and 126. That is six, the figure the message reports against the stored 9.
             e.block<node::BranchB>()->rank[3] = 9;
             return Trial{e, 3, "bitmap-branch rank cache 9 disagrees with bitmap 6"};
         }},
        {"BranchB group without subarray", Flavor::Map, [](TrieFixture& fx) {
             Edge e = branch_b(fx);
             // Group 2, spanning 64 to 95, holds 66, 72, 78, 84 and 90, so its subarray must not
             // be null.
             e.block<node::BranchB>()->subarrays[2] = nullptr;
             return Trial{e, 3, "non-empty subhalvern 2 with null subarray"};
         }},
        {"BranchB subarray misaligned", Flavor::Set, [](TrieFixture& fx) {
             Edge e = branch_b(fx);
             auto& sub = e.block<node::BranchB>()->subarrays[4];
             // Eight bytes is half an edge, which leaves the subarray off its 16-byte alignment.
             sub = reinterpret_cast<Edge*>(reinterpret_cast<unsigned char*>(sub) + 8);
             return Trial{e, 3, "BranchB subarray 4 pointer not 16-byte aligned"};
         }},
        {"BranchB empty slot", Flavor::Set, [](TrieFixture& fx) {
             Edge e = branch_b(fx);
             // Group 7, spanning 224 to 255, holds 228 and 234, so index 1 is the slot for 234.
             e.block<node::BranchB>()->subarrays[7][1] = node::EMPTY_EDGE;
             return Trial{e, 3, "bitmap branch subarray 7 index 1 holds a null child"};
         }},
        {"BranchB pop0", Flavor::Map, [](TrieFixture& fx) {
             Edge e = branch_b(fx);
             // Five extra makes 45 against the 40 one-key children.
             e.word1 += 5;
             return Trial{e, 3, "branch pop0 disagrees with subtree: 45 != 40"};
         }},
        {"BranchB empty group with subarray", Flavor::Map, [](TrieFixture& fx) {
             // Digits 0 to 7 all fall in group 0, which leaves group 5 empty.
             Edge e = fx.branch(BranchForm::BranchB, 3, 2, immediate_children(fx, 1, digits_upto(8)));
             auto* b = e.block<node::BranchB>();
             // The empty group is given group 0's live subarray pointer.
             b->subarrays[5] = b->subarrays[0];
             return Trial{e, 3, "empty subhalvern 5 with non-null subarray"};
         }},

        // BranchU.
        {"BranchU null", Flavor::Set, [](TrieFixture&) {
             // A null BranchU pointer checked at the root level 8.
             return Trial{Edge{0, uint64_t{node::TAG_BRANCH_U} << 56}, 8, "BranchU edge has null node pointer"};
         }},
        {"BranchU misaligned", Flavor::Set, [](TrieFixture& fx) {
             // A 170-child BranchU, over its threshold, copied whole as 4160 bytes and placed 32
             // past a boundary.
             const Edge e = misplaced(fx, branch_u(fx, 170), 4160, 32);
             return Trial{e, 3, "BranchU pointer " + hex_ptr(e.block<void>()) + " not 64-byte aligned"};
         }},
        {"BranchU with 160 children", Flavor::Map, [](TrieFixture& fx) {
             // 160 children sit exactly at the demotion threshold; the sound case with 161 passes.
             return Trial{branch_u(fx, 160), 3, "uncompressed branch population 160 at or below demotion threshold 160"};
         }},
        {"BranchU pop0", Flavor::Set, [](TrieFixture& fx) {
             Edge e = branch_u(fx, 170);
             // One less in word1 makes 169 against 170 children.
             e.word1 -= 1;
             return Trial{e, 3, "branch pop0 disagrees with subtree: 169 != 170"};
         }},

        // Linear leaves.
        {"leaf key size above slot level", Flavor::Set, [](TrieFixture& fx) {
             // Eight 3-byte keys from 0x10000 in steps of 0x101, placed in a level-2 slot.
             return Trial{fx.linear_leaf(3, 3, run(0x10000, 8, 0x101)), 2, "leaf key size above its slot level"};
         }},
        {"leaf at the root", Flavor::Set, [](TrieFixture& fx) {
             // A leaf of 7-byte keys under the root would skip its top byte.
             return Trial{fx.linear_leaf(7, 7, run(5, 8)), 8, "level-8 slots cannot skip"};
         }},
        {"1-byte leaf above 25", Flavor::Set, [](TrieFixture& fx) {
             // 26 one-byte keys are one over the capacity of 25.
             return Trial{fx.linear_leaf(1, 1, run(0, 26)), 1, "linear leaf population 26 above capacity 25"};
         }},
        {"2-byte leaf above 32", Flavor::Map, [](TrieFixture& fx) {
             // 33 two-byte keys spaced by 7 are one over the capacity of 32.
             return Trial{fx.linear_leaf(2, 2, run(0, 33, 7)), 2, "linear leaf population 33 above capacity 32"};
         }},
        {"map leaf below immediate floor", Flavor::Map, [](TrieFixture& fx) {
             // Six keys sit below the floor of 7. The next case shows that the same floor holds in
             // a set.
             return Trial{fx.linear_leaf(1, 1, run(0, 6)), 1, "leaf population 6 below immediate hysteresis floor 7"};
         }},
        {"set leaf below immediate floor", Flavor::Set, [](TrieFixture& fx) {
             return Trial{fx.linear_leaf(2, 2, run(0, 6, 300)), 2, "leaf population 6 below immediate hysteresis floor 7"};
         }},
        {"linear leaf null", Flavor::Set, [](TrieFixture&) {
             // Leaf tag for 1-byte keys with low bits 19 and a null pointer.
             return Trial{Edge{0, uint64_t{node::leaf_tag(1)} << 56 | 19}, 1, "leaf edge has null node pointer"};
         }},
        {"linear leaf misaligned", Flavor::Map, [](TrieFixture& fx) {
             // Nine 2-byte keys in a level-3 slot. 120 bytes are copied 8 past a boundary, which
             // leaves them 8-aligned but not 16-aligned.
             const Edge e = misplaced(fx, fx.linear_leaf(3, 2, run(0x4400, 9, 3)), 12 * 10, 8);
             return Trial{e, 3, "linear leaf pointer " + hex_ptr(e.block<void>()) + " not 16-byte aligned"};
         }},
        {"set leaf unsorted", Flavor::Set, [](TrieFixture& fx) {
             // Ten keys, 0x100 to 0x12d in steps of 5. A set leaf holds keys only, two bytes each,
             // so byte 2 x 9 is where the tenth key starts.
             Edge e = fx.linear_leaf(2, 2, run(0x100, 10, 5));
             e.block<unsigned char>()[2 * 9] = 0;  // last key 0x12d becomes 0x100
             return Trial{e, 2, "leaf keys unsorted"};
         }},
        {"map leaf unsorted", Flavor::Map, [](TrieFixture& fx) {
             // Nine 1-byte keys, 10 to 18, each with a value.
             Edge e = fx.linear_leaf(1, 1, run(10, 9));
             e.block<unsigned char>()[8 * 12 + 4] = 13;  // keys after 12 values: 10 11 12 13 13 ...
             // Making the fifth key equal to the fourth is again reported as unsorted.
             return Trial{e, 1, "leaf keys unsorted"};
         }},

        // Bitmap leaves.
        {"LeafBitmap1 null", Flavor::Set, [](TrieFixture&) {
             // The same null bitmap-leaf edge gives the same text at slot level 1 here and at
             // level 2 in the next case.
             return Trial{Edge{0, uint64_t{node::TAG_LEAF_BITMAP} << 56 | 30}, 1, "LeafB1 has null node pointer"};
         }},
        {"LeafBitmapL null", Flavor::Map, [](TrieFixture&) {
             return Trial{Edge{0, uint64_t{node::TAG_LEAF_BITMAP} << 56 | 30}, 2, "LeafB1 has null node pointer"};
         }},
        {"LeafBitmap1 misaligned", Flavor::Set, [](TrieFixture& fx) {
             // Thirty keys 0 to 87 in steps of 3. The set form is a 64-byte block, copied 32 past
             // a boundary.
             const Edge e = misplaced(fx, fx.bitmap_leaf(1, run(0, 30, 3)), 64, 32);
             return Trial{e, 1, "LeafBitmap1 pointer " + hex_ptr(e.block<void>()) + " not 64-byte aligned"};
         }},
        {"LeafBitmapL misaligned", Flavor::Map, [](TrieFixture& fx) {
             // The map form of the same leaf is 128 bytes, copied 16 past a boundary.
             const Edge e = misplaced(fx, fx.bitmap_leaf(1, run(0, 30, 3)), 128, 16);
             return Trial{e, 1, "LeafBitmapL pointer " + hex_ptr(e.block<void>()) + " not 64-byte aligned"};
         }},
        {"LeafBitmapL bits without values", Flavor::Map, [](TrieFixture& fx) {
             Edge e = fx.bitmap_leaf(1, run(0, 30, 3));
             // Groups span 32 last bytes, so group 1 (32 to 63) holds 33 through 63, eleven keys,
             // yet loses its value subarray.
             e.block<node::LeafBitmapL>()->values[1] = nullptr;
             return Trial{e, 1, "value subarray/bitmap disagreement in LeafBitmapL"};
         }},
        {"LeafBitmapL values without bits", Flavor::Map, [](TrieFixture& fx) {
             Edge e = fx.bitmap_leaf(1, run(0, 30, 3));
             auto* leaf = e.block<node::LeafBitmapL>();
             // Group 6 (192 to 223) has no keys but is given group 0's value subarray.
             leaf->values[6] = leaf->values[0];
             return Trial{e, 1, "value subarray/bitmap disagreement in LeafBitmapL"};
         }},
        {"LeafBitmapL value subarray misaligned", Flavor::Map, [](TrieFixture& fx) {
             Edge e = fx.bitmap_leaf(1, run(0, 30, 3));
             auto& values = e.block<node::LeafBitmapL>()->values[2];
             // Moving the pointer on by one element breaks its 16-byte alignment, as the expected
             // text shows.
             values = values + 1;
             return Trial{e, 1, "LeafBitmapL value subarray 2 pointer not 16-byte aligned"};
         }},
        {"bitmap leaf pop0", Flavor::Set, [](TrieFixture& fx) {
             // Keys 0x300 to 0x3e1 in steps of 9 all share the byte 0x03 above the last byte.
             Edge e = fx.bitmap_leaf(2, run(0x300, 26, 9));
             e.word1 -= 1;  // edge byte 8 = 24 while 26 bits are set
             return Trial{e, 2, "bitmap-leaf pop0 25 disagrees with bitmap count 26"};
         }},
        {"bitmap leaf below floor", Flavor::Map, [](TrieFixture& fx) {
             // Twenty keys of 3 bytes, spaced by 11, are one under the floor of 21.
             return Trial{fx.bitmap_leaf(3, run(0x20000, 20, 11)), 3, "bitmap leaf population 20 below hysteresis floor 21"};
         }},

        {"bitmap leaf at the root", Flavor::Map, [](TrieFixture& fx) {
             // A bitmap leaf in a level-7 form under the root would skip the top byte.
             Edge e = fx.bitmap_leaf(7, run(0, 30, 3));
             return Trial{e, 8, "level-8 slots cannot skip"};
         }},

        // Full-range edges and cycles.
        {"full-range edge at the root", Flavor::Set, [](TrieFixture&) {
             // A full-range edge needs slot level 1, so at the root it is a skip.
             return Trial{TrieFixture::full_range(7), 8, "level-8 slots cannot skip"};
         }},
        {"full-range edge in a map", Flavor::Map, [](TrieFixture&) {
             // Full-range edges carry no values, and a map is refused them even at level 1.
             return Trial{TrieFixture::full_range(1), 1, "full-halvern edges are set-flavor only"};
         }},
        {"child points back to the root", Flavor::Set, [](TrieFixture& fx) {
             Edge e = root_linear3(fx);
             auto* b = e.block<node::LinearBranch3>();
             // The child reuses the root's own block under a Linear3 tag. That block says level 8
             // in a level-7 slot, so the level rule catches the loop before the depth limit does.
             b->edges[1] = Edge{e.word0, uint64_t{node::TAG_LINEAR3} << 56};
             return Trial{e, 8, "branch form level above its slot level"};
         }},
        {"BranchU points back to itself", Flavor::Set, [](TrieFixture& fx) {
             Edge e = fx.branch(BranchForm::BranchU, 2, 2, immediate_children(fx, 1, digits_upto(170)));
             // Slot 0 points back at this BranchU, whose child slots are level 1, so the loop is
             // caught as a branch below level 2.
             e.block<node::BranchU>()->edges[0] = Edge{e.word0, uint64_t{node::TAG_BRANCH_U} << 56};
             return Trial{e, 2, "branch below level 2"};
         }},
    };
    // Returns the static list, so every caller shares it.
    return cases;
}

TEST(Validate, EachBrokenRuleReportsItsText) {
    for (const Broken& c : broken_cases()) {
        // Each case gets its own fixture of its flavor, so edits made by one case cannot reach
        // another.
        TrieFixture fx(c.flavor);
        const Trial t = c.make(fx);
        validate::TreeStats stats{};
        // The template argument picks map or set rules. It must match the fixture's flavor, or the
        // nodes would be read with the wrong layout.
        const validate::Result r = c.flavor == Flavor::Map
                                       ? validate::halvern_validate_and_stats<true>(t.edge, static_cast<std::uint8_t>(t.level), stats, t.depth)
                                       : validate::halvern_validate_and_stats<false>(t.edge, static_cast<std::uint8_t>(t.level), stats, t.depth);
        // Stops at the first case that passes and prints the population it was counted at.
        ASSERT_FALSE(r.ok()) << c.rule << ": passed with population " << r.population;
        // Compares the whole message, so a change of wording in the validator fails here.
        EXPECT_EQ(*r.error, t.expected) << c.rule;
    }
}

// The sound forms next to each limit pass, with their populations.
TEST(Validate, SoundFormsAtTheirLimits) {
    // A sound case: the edge, its slot level and the population the validator must return.
    struct Sound {
        const char* name;
        Flavor flavor;
        std::function<Edge(TrieFixture&)> make;
        unsigned level;
        uint64_t population;
    };
    // Most entries sit one step inside a limit tested above: 161 against 160, 7 against 6, 192
    // against 193, the floors of 7 and 21, and capacities of 25 and 32.
    const Sound cases[] = {
        {"empty root", Flavor::Set, [](TrieFixture&) { return node::EMPTY_EDGE; }, 8, 0},
        {"full range at level 1", Flavor::Set, [](TrieFixture&) { return TrieFixture::full_range(1); }, 1, 256},
        {"BranchU with 161 children", Flavor::Map, [](TrieFixture& fx) { return branch_u(fx, 161); }, 3, 161},
        {"BranchB with 7 children", Flavor::Set,
         [](TrieFixture& fx) { return fx.branch(BranchForm::BranchB, 3, 2, immediate_children(fx, 1, digits_upto(7, 30))); }, 3, 7},
        {"BranchB with 192 children", Flavor::Map,
         [](TrieFixture& fx) { return fx.branch(BranchForm::BranchB, 3, 2, immediate_children(fx, 1, digits_upto(192))); }, 3, 192},
        {"set leaf of 7 at level 2", Flavor::Set, [](TrieFixture& fx) { return fx.linear_leaf(2, 2, run(0, 7, 300)); }, 2, 7},
        {"map leaf of 7 at level 1", Flavor::Map, [](TrieFixture& fx) { return fx.linear_leaf(1, 1, run(0, 7)); }, 1, 7},
        {"1-byte leaf of 25", Flavor::Set, [](TrieFixture& fx) { return fx.linear_leaf(1, 1, run(0, 25)); }, 1, 25},
        {"7-byte leaf of 32", Flavor::Map, [](TrieFixture& fx) { return fx.linear_leaf(7, 7, run(1, 32, 0x0101010101)); }, 7, 32},
        {"bitmap leaf of 21", Flavor::Map, [](TrieFixture& fx) { return fx.bitmap_leaf(2, run(0x1200, 21, 12)); }, 2, 21},
        {"bitmap leaf of 256", Flavor::Set, [](TrieFixture& fx) { return fx.bitmap_leaf(1, run(0, 256)); }, 1, 256},
        {"map immediate of 7 at level 1", Flavor::Map, [](TrieFixture& fx) { return fx.immediate(1, run(1, 7)); }, 1, 7},
        {"set immediate of 15 at level 1", Flavor::Set, [](TrieFixture& fx) { return fx.immediate(1, run(1, 15)); }, 1, 15},
        {"set immediate of 2 at level 7", Flavor::Set, [](TrieFixture& fx) { return fx.immediate(7, run(1, 2)); }, 7, 2},
    };
    for (const Sound& c : cases) {
        TrieFixture fx(c.flavor);
        const Edge e = c.make(fx);
        validate::TreeStats stats{};
        const validate::Result r = c.flavor == Flavor::Map
                                       ? validate::halvern_validate_and_stats<true>(e, static_cast<std::uint8_t>(c.level), stats, 0)
                                       : validate::halvern_validate_and_stats<false>(e, static_cast<std::uint8_t>(c.level), stats, 0);
        // The streamed message runs only when the assertion fails, so *r.error is read only when
        // there is an error.
        ASSERT_TRUE(r.ok()) << c.name << ": " << *r.error;
        EXPECT_EQ(r.population, c.population) << c.name;
    }
}

// Counters of a small trie of known forms, both flavours.
TEST(Validate, StatisticsOfAKnownTrie) {
    // Root 3-child branch: [0] linear leaf of three 2-byte keys, [1] a
    // one-key immediate, [2] 7-slot branch of form level 2 at slot level 7
    // holding a bitmap leaf of 30 keys and (set) a full-range edge or
    // (map) a 3-key immediate.
    for (Flavor flavor : {Flavor::Set, Flavor::Map}) {
        const bool map = flavor == Flavor::Map;
        TrieFixture fx(flavor);
        // A leaf of three 2-byte keys sitting in a level-7 slot, which is a skip of five bytes.
        const Edge leaf = fx.linear_leaf(7, 2, {{0x100, 1}, {0x200, 2}, {0x300, 3}});
        const Edge imm = fx.immediate(7, {{0x0101010101010101, 4}});
        const Edge bitmap = fx.bitmap_leaf(1, run(0, 30, 2));  // groups 0 and 1: 16 and 14 values
        // The fourth branch child: three keys in a map, or all 256 last bytes in a set.
        const Edge tail = map ? fx.immediate(1, run(0, 3)) : TrieFixture::full_range(1);
        // Form level 2 under slot level 7 puts both children in level-1 slots, which is why level
        // 1 counts two edges.
        const Edge l7 = fx.branch(BranchForm::Linear7, 7, 2, {{0x10, bitmap}, {0x11, tail}});
        // Root digits 0, 1 and 2 in a Linear3 of form level 8.
        const Edge root = fx.branch(BranchForm::Linear3, 8, 8, {{0, leaf}, {1, imm}, {2, l7}});

        validate::TreeStats s{};
        const validate::Result r = map ? validate::halvern_validate_and_stats<true>(root, 8, s, 0)
                                       : validate::halvern_validate_and_stats<false>(root, 8, s, 0);
        ASSERT_TRUE(r.ok()) << *r.error;
        // 3 leaf keys, 1 immediate key and 30 bitmap keys, plus 3 for the map tail or 256 for the
        // full-range edge.
        EXPECT_EQ(r.population, map ? 3 + 1 + 30 + 3u : 3 + 1 + 30 + 256u);

        validate::TreeStats want{};
        want.edges_by_kind[validate::KIND_LINEAR3] = 1;
        want.edges_by_kind[validate::KIND_LINEAR7] = 1;
        want.edges_by_kind[validate::KIND_LINEAR_LEAF] = 1;
        want.edges_by_kind[validate::KIND_BITMAP_LEAF] = 1;
        want.edges_by_kind[validate::KIND_IMMEDIATE] = map ? 2 : 1;
        want.edges_by_kind[validate::KIND_FULL] = map ? 0 : 1;
        want.edges_by_level[8] = 1;
        // The leaf, the immediate and the 7-slot branch all sit in the root's level-7 slots.
        want.edges_by_level[7] = 3;
        want.edges_by_level[1] = 2;
        // Immediates are counted by population as well, but the full-range edge is not.
        want.leaves_by_population[3] = map ? 2 : 1;  // the leaf (and the map immediate)
        want.leaves_by_population[1] = 1;
        want.leaves_by_population[30] = 1;
        want.value_array_bytes = map ? 32 : 0;                    // cap(3) values
        want.linear_leaf_bytes = map ? 48 : 16;                   // 4 x (2 + 8) = 40, or 4 x 2 = 8, to 16
        want.bitmap_leaf_bytes = map ? 128 + 128 + 128 : 64;      // cap(16) and cap(14) = 16 values each
        // One 64-byte Linear3 and one 128-byte Linear7.
        want.linear3_bytes = 64;
        want.linear7_bytes = 128;
        // Branch edges count only the two branches. Leaf edges count only the linear and bitmap
        // leaves, not the immediates or the full-range edge.
        want.branch_edges_by_level[8] = 1;
        want.branch_edges_by_level[7] = 1;
        want.leaf_edges_by_level[7] = 1;
        want.leaf_edges_by_level[1] = 1;
        // Comparing raw bytes catches any counter left off `want`. The checks after it name which
        // field differs.
        EXPECT_EQ(std::memcmp(&s, &want, sizeof s), 0) << (map ? "map" : "set") << " statistics differ";
        // Walks kinds and levels 0 to 8 one by one for readable failures.
        for (unsigned i = 0; i < 9; ++i) {
            EXPECT_EQ(s.edges_by_kind[i], want.edges_by_kind[i]) << "kind " << i;
            EXPECT_EQ(s.edges_by_level[i], want.edges_by_level[i]) << "level " << i;
        }
        EXPECT_EQ(s.linear_leaf_bytes, want.linear_leaf_bytes);
        EXPECT_EQ(s.bitmap_leaf_bytes, want.bitmap_leaf_bytes);
        // No BranchB appears in this trie.
        EXPECT_EQ(s.branch_b_bytes, 0u);
    }
}

// BranchB and BranchU bytes (128 per BranchB plus cap(m) x 16 per group),
// and the top population slot.
TEST(Validate, StatisticsOfWideBranches) {
    TrieFixture fx(Flavor::Set);
    const Edge b = branch_b(fx);  // 40 children over 8 groups of 5 or 6
    validate::TreeStats s{};
    ASSERT_TRUE(validate::halvern_validate_and_stats<false>(b, 3, s, 0).ok());
    uint64_t want = 128;
    const auto* node_b = b.block<node::BranchB>();
    // The expected bytes are summed from the node's own rank cache: 128 for the node plus cap of
    // each group's count times 16.
    for (unsigned g = 0; g < 8; ++g) want += node::cap(node_b->rank[g]) * 16;
    EXPECT_EQ(s.branch_b_bytes, want);
    EXPECT_EQ(s.edges_by_kind[validate::KIND_BRANCH_B], 1u);
    // Each of the 40 children is a one-key immediate.
    EXPECT_EQ(s.edges_by_kind[validate::KIND_IMMEDIATE], 40u);

    const Edge u = branch_u(fx, 200);
    validate::TreeStats su{};
    ASSERT_TRUE(validate::halvern_validate_and_stats<false>(u, 3, su, 0).ok());
    // BranchU size does not depend on its population; it is 4160 bytes at 200 children as at any
    // other count.
    EXPECT_EQ(su.branch_u_bytes, 4160u);
    EXPECT_EQ(su.branch_edges_by_level[3], 1u);
    // The 200 children sit in level-2 slots below the level-3 BranchU.
    EXPECT_EQ(su.edges_by_level[2], 200u);

    // A bitmap leaf of all 256 last bytes takes the last population slot.
    const Edge full = fx.bitmap_leaf(1, run(0, 256));
    validate::TreeStats sl{};
    ASSERT_TRUE(validate::halvern_validate_and_stats<false>(full, 1, sl, 0).ok());
    // A population of 256 lands at index 256, so the histogram has a slot past 255.
    EXPECT_EQ(sl.leaves_by_population[256], 1u);
    EXPECT_EQ(sl.leaves_by_population[255], 0u);
    EXPECT_EQ(sl.leaf_edges_by_level[1], 1u);
}

}  // namespace
}  // namespace halvern
