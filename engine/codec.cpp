/*
 * Counts a BranchU's non-empty edges in blocks of sixteen, stopping once the count passes the
 * demotion threshold.
 */
#include "codec.h"

namespace halvern::mutate {

unsigned branch_u_children_capped(const node::BranchU& node) noexcept {
    unsigned total = 0;
    for (unsigned block = 0; block < 16; ++block) {
        for (unsigned j = 0; j < 16; ++j) total += node.edges[block * 16 + j].tag_byte() != 0;
        if (total > node::DEMOTION_THRESHOLD_U) break;
    }
    return total;
}

}  // namespace halvern::mutate
