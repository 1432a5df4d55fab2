// The allocator set-ups a container can run in, for tests that run the
// same workload through each: a local allocator; one handed over to a
// collector; one also bound to a tree word with its root covered (flag 1);
// and the same with the flag at 2, as while an exclusive writer holds the
// tree word odd.
#pragma once

#include <atomic>
#include <cstdint>

#include "alloc.h"
#include "occ.h"

namespace halvern::test {

enum class AllocMode { Local, Deferred, Covered, HeldOdd };

inline const char* mode_name(AllocMode m) {
    switch (m) {
        case AllocMode::Local: return "local";
        case AllocMode::Deferred: return "deferred, uncovered";
        case AllocMode::Covered: return "deferred, covered";
        case AllocMode::HeldOdd: return "deferred, covered, tree word held odd";
    }
    return "?";
}

// Puts a fresh allocator into mode m; the tree word must outlive it.
inline void set_up_alloc_mode(alloc::NodeAlloc& a, std::atomic<std::uint64_t>& tree_word, AllocMode m) {
    if (m == AllocMode::Local) return;
    a.defer_to(occ::Collector::create());
    if (m == AllocMode::Deferred) return;
    a.bind_tree_word(&tree_word);
    a.cover_root();
    if (m == AllocMode::HeldOdd) a.set_covered_root(alloc::ROOT_HELD_ODD);
}

// Lets the allocator's collector, if any, move its epoch on.
inline void advance_collector(const alloc::NodeAlloc& a) {
    if (occ::Collector* c = a.collector()) c->try_advance();
}

}  // namespace halvern::test
