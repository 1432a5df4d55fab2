// Write access to the private state of the integer containers, for tests
// that corrupt a container on purpose (the validator's checks, the change
// of root kind under a tree word, a branch's version counter) and then
// look at what it does, and to the integer map inside a blob map, whose
// trie the image tests validate.
#pragma once

#include <cstdint>

#include "blobmap.h"
#include "map.h"
#include "set.h"

namespace halvern::test {

struct StateAccess {
    static map::MapCore& core(map::HalvernMap& m) noexcept { return m.core_; }
    static node::Edge& root(map::MapCore& c) noexcept { return c.root_; }
    static std::uint64_t& population(map::MapCore& c) noexcept { return c.population_; }
    static std::uint64_t* leaf_keys(const map::MapCore& c) noexcept { return c.leaf_keys(); }

    static node::Edge& root(set::HalvernSet& s) noexcept { return s.root_; }

    // The version word of the branch node a branch edge points to.
    static std::uint32_t& branch_version(const node::Edge& branch) noexcept {
        switch (branch.tag_byte()) {
            case node::TAG_LINEAR3:
            case node::TAG_LINEAR7:
                return branch.block<node::LinearBranch3>()->version;
            case node::TAG_BRANCH_B:
                return branch.block<node::BranchB>()->version;
            default:
                return branch.block<node::BranchU>()->version;
        }
    }
    static std::uint64_t& population(set::HalvernSet& s) noexcept { return s.population_; }
    static std::uint64_t* leaf_keys(const set::HalvernSet& s) noexcept { return s.leaf_keys(); }

    static map::HalvernMap& map(blobmap::HalvernBlobMap& m) noexcept { return m.map_; }
};

}  // namespace halvern::test
