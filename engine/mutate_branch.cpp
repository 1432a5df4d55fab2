// The insertion path cache's fold.
#include "mutate_branch.h"

namespace halvern::mutate {

using std::uint64_t;

void InsertPath::fold_pending() noexcept {
    const uint64_t d = pending_delta;
    if (d == 0) return;
    pending_delta = 0;
    for (uint64_t i = 1; i < length; ++i) {
        HALVERN_CHECK(i < 8);
        const unsigned w = widths[i];
        // Width 8 marks the root edge, which holds no pop0, so nothing is added there.
        if (w > 7) continue;
        Edge& e = *entries[i];
        const uint64_t m = BYTE_MASKS[w];
        const uint64_t x = e.load1();
        // Only the bits under m take the sum, so a carry past the pop0 never reaches the skipped
        // bytes or tag.
        store_release(e.word1, x ^ ((x ^ ((x & m) + d)) & m));
    }
}

void InsertPath::flush_and_forget() noexcept {
    if (length == 0) return;
    // Fold first, while entries still name the branch edges, or the pending adds are lost.
    fold_pending();
    prefix = ~uint64_t{0};
    leaf_population = 0;
    cached_bitmap_leaf = nullptr;
    cached_linear_leaf = nullptr;
    length = 0;
}

}  // namespace halvern::mutate
