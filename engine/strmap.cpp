#include "strmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "occ.h"

namespace halvern::strmap {

namespace {

using map::MapCore;

constexpr uint64_t SUFFIX_TAG = 1;

bool is_suffix(uint64_t word) noexcept { return (word & SUFFIX_TAG) != 0; }

Suffix* record_of(uint64_t word) noexcept {
    auto* r = reinterpret_cast<Suffix*>(word & ~SUFFIX_TAG);
    if (r == nullptr) fatal("non-null value slot");
    return r;
}

StrNode* child_of(uint64_t word) noexcept { return reinterpret_cast<StrNode*>(word); }

// Starts loading the record an upcoming entry holds, if it holds one.
void prefetch_record(const std::optional<Entry>& e) noexcept {
    if (e && !is_terminal(e->key) && is_suffix(e->value)) {
        __builtin_prefetch(reinterpret_cast<const void*>(e->value & ~SUFFIX_TAG), 0, 3);
    }
}

// Rest of a key against a record's tail: bytes over the shorter length,
// then the shorter first.
int compare_rest(ByteView rest, ByteView tail) noexcept {
    const std::size_t m = std::min(rest.size(), tail.size());
    const int c = m == 0 ? 0 : std::memcmp(rest.data(), tail.data(), m);
    if (c != 0) return c;
    return rest.size() < tail.size() ? -1 : rest.size() > tail.size() ? 1 : 0;
}

bool equal_rest(ByteView rest, ByteView tail) noexcept { return compare_rest(rest, tail) == 0; }

// --- neighbour questions to one level ---------------------------------------

template <Dir D>
std::optional<Entry> extreme_of(const MapCore& core) noexcept {
    if constexpr (D == Dir::Asc) {
        return core.first();
    } else {
        return core.last();
    }
}

// The entry after (Asc) or before (Desc) chunk x; none past either end.
template <Dir D>
std::optional<Entry> beside(const MapCore& core, uint64_t x) noexcept {
    if constexpr (D == Dir::Asc) {
        return core.next_after(x);
    } else {
        return core.prev_before(x);
    }
}

uint64_t* present_slot(const MapCore& core, uint64_t chunk) noexcept {
    uint64_t* slot = core.slot_at(chunk);
    if (slot == nullptr) fatal("present chunk");
    return slot;
}

// Every level below and including `root`, with a stack of its own: the
// records hanging from each level's entries go to `on_record` as the
// entries are enumerated, then the level to `after`; its child levels are
// visited later, the one under the largest chunk first.
template <class Level, class OnRecord, class After>
void visit_levels(Level* root, OnRecord&& on_record, After&& after) {
    std::vector<Level*> pending{root};
    while (!pending.empty()) {
        Level* level = pending.back();
        pending.pop_back();
        map::MapIter it = level->core.iter_fwd_raw();
        uint64_t chunk;
        uint64_t word;
        while (it.step(chunk, word)) {
            if (is_terminal(chunk)) continue;
            if (is_suffix(word)) {
                on_record(record_of(word));
            } else {
                pending.push_back(child_of(word));
            }
        }
        after(level);
    }
}

}  // namespace

// --- chunks and key buffers ---------------------------------------------------

namespace {

void append_chunk_bytes(KeyBuf& buf, uint64_t chunk, std::size_t n) {
    const uint64_t big = __builtin_bswap64(chunk);
    std::uint8_t bytes[CHUNK_BYTES];
    std::memcpy(bytes, &big, sizeof bytes);
    buf.insert(buf.end(), bytes, bytes + n);
}

}  // namespace

void push_terminal(KeyBuf& buf, uint64_t chunk) {
    const std::size_t trailing_zero_bytes = chunk == 0 ? CHUNK_BYTES : std::countr_zero(chunk) / 8;
    append_chunk_bytes(buf, chunk, CHUNK_BYTES - trailing_zero_bytes);
}

void push_chunk_suffix(KeyBuf& buf, uint64_t chunk, ByteView tail) {
    if (buf.capacity() - buf.size() < CHUNK_BYTES + tail.size()) {
        buf.reserve(std::max(buf.size() + CHUNK_BYTES + tail.size(), 2 * buf.capacity()));
    }
    append_chunk_bytes(buf, chunk, CHUNK_BYTES);
    buf.insert(buf.end(), tail.begin(), tail.end());
}

uint64_t Suffix::bytes() const noexcept {
    if (length > SUFFIX_MAX_BYTES - SUFFIX_HEADER_BYTES) {
        fatal("suffix layout: size is header + key remainder, align is 8");
    }
    return SUFFIX_HEADER_BYTES + length;
}

// --- levels: the shell recount ----------------------------------------------------

uint64_t StrNode::shell_bytes() const {
    uint64_t total = 0;
    visit_levels(
        this, [&](Suffix* r) { total += r->bytes(); }, [&](const StrNode*) { total += STR_NODE_BYTES; });
    return total;
}

// --- the descent to the extreme and the search ------------------------------------

namespace {

// The neighbour of the deepest frame's chunk at its level, for searches.
template <Dir D>
struct BesideInLevel {
    std::optional<Entry> operator()(const Frame& deepest) const noexcept {
        return beside<D>(deepest.node->core, deepest.chunk);
    }
};

// descend_to_extreme with the neighbour step as a parameter (the walk
// steps through its cursors); `stepped` marks how `candidate` was reached.
// A step beside reuses the deepest frame in place; a frame is popped only
// once its level has nothing further. Without EntryFrame only the levels
// passed get frames, not the entry reached (a one-off search, whose path
// is dropped, then allocates none for an answer in the level it starts in).
template <Dir D, bool EntryFrame, class Beside>
uint64_t* descend(Path& path, KeyBuf& buf, const StrNode* level, std::optional<Entry> candidate, bool stepped,
                  Beside&& step_beside) {
    for (;;) {
        if (candidate) {
            if (EntryFrame || (!is_terminal(candidate->key) && !is_suffix(candidate->value))) {
                path.push_back({level, candidate->key, buf.size(), stepped});
            }
        } else {
            if (path.empty()) return nullptr;
            Frame& deepest = path.back();
            buf.resize(deepest.key_len);
            candidate = step_beside(deepest);
            if (!candidate) {
                path.pop_back();
                continue;
            }
            deepest.chunk = candidate->key;
            deepest.stepped = true;
            level = deepest.node;
        }
        const Entry e = *candidate;
        if (is_terminal(e.key)) {
            push_terminal(buf, e.key);
            return present_slot(level->core, e.key);
        }
        if (is_suffix(e.value)) {
            Suffix* r = record_of(e.value);
            push_chunk_suffix(buf, e.key, r->tail_view());
            return &r->value;
        }
        push_chunk_suffix(buf, e.key, {});
        level = child_of(e.value);
        candidate = extreme_of<D>(level->core);
        stepped = false;
    }
}

// The entry at `chunk` or beside it in direction D.
template <Dir D>
std::optional<Entry> at_or_beside(const MapCore& core, uint64_t chunk) noexcept {
    if constexpr (D == Dir::Asc) {
        return core.next_at_or_after(chunk);
    } else {
        return core.prev_at_or_before(chunk);
    }
}

}  // namespace

template <Dir D>
uint64_t* descend_to_extreme(Path& path, KeyBuf& buf, const StrNode* level, std::optional<Entry> candidate) {
    return descend<D, true>(path, buf, level, candidate, false, BesideInLevel<D>{});
}

namespace {

// Down the key's chunks while they lead to child levels. At the key's
// terminal chunk the answer is that chunk (when `inclusive`) or the first
// entry beyond it; at a full chunk holding a record, the record when its
// key lies on the near side (or is the key itself, when `inclusive`), else
// the entry beyond the chunk. A full chunk beyond a terminal one extends
// bytes the terminal key ends before, and a full chunk below a terminal
// one differs from it within the key's own bytes, so the entries beyond a
// chunk hold only keys beyond the key. The descent finishes, backing up
// through the levels passed when a level has nothing further.
template <Dir D, bool EntryFrame>
uint64_t* search_path(const StrNode* root, ByteView key, bool inclusive, Path& path, KeyBuf& buf) {
    const BesideInLevel<D> step_beside;
    const StrNode* level = root;
    std::size_t pos = 0;
    for (;;) {
        const uint64_t c = chunk_at(key, pos);
        if (key.size() - pos < CHUNK_BYTES) {
            const std::optional<Entry> e = inclusive ? at_or_beside<D>(level->core, c) : beside<D>(level->core, c);
            return descend<D, EntryFrame>(path, buf, level, e, true, step_beside);
        }
        // One question to the level: the chunk itself, or the entry beside
        // where it would be.
        const std::optional<Entry> e = at_or_beside<D>(level->core, c);
        if (!e || e->key != c) return descend<D, EntryFrame>(path, buf, level, e, true, step_beside);
        if (!is_suffix(e->value)) {
            path.push_back({level, c, buf.size(), false});
            push_chunk_suffix(buf, c, {});
            pos += CHUNK_BYTES;
            level = child_of(e->value);
            continue;
        }
        const int cmp = compare_rest(key.subspan(pos + CHUNK_BYTES), record_of(e->value)->tail_view());
        if ((D == Dir::Asc ? cmp < 0 : cmp > 0) || (cmp == 0 && inclusive)) {
            return descend<D, EntryFrame>(path, buf, level, e, true, step_beside);
        }
        return descend<D, EntryFrame>(path, buf, level, beside<D>(level->core, c), true, step_beside);
    }
}

}  // namespace

template <Dir D>
uint64_t* search(const StrNode* root, ByteView key, bool inclusive, Path& path, KeyBuf& buf) {
    return search_path<D, true>(root, key, inclusive, path, buf);
}

template uint64_t* descend_to_extreme<Dir::Asc>(Path&, KeyBuf&, const StrNode*, std::optional<Entry>);
template uint64_t* descend_to_extreme<Dir::Desc>(Path&, KeyBuf&, const StrNode*, std::optional<Entry>);
template uint64_t* search<Dir::Asc>(const StrNode*, ByteView, bool, Path&, KeyBuf&);
template uint64_t* search<Dir::Desc>(const StrNode*, ByteView, bool, Path&, KeyBuf&);

// --- ordered queries -----------------------------------------------------------------

namespace {

// A search from the root into a buffer of capacity key + 8.
template <Dir D>
std::optional<Found> search_root(const StrNode* root, ByteView key, bool inclusive) {
    if (root == nullptr) return std::nullopt;
    KeyBuf buf;
    buf.reserve(key.size() + CHUNK_BYTES);
    Path path;
    uint64_t* slot = search_path<D, false>(root, key, inclusive, path, buf);
    if (slot == nullptr) return std::nullopt;
    return Found{std::move(buf), slot};
}

}  // namespace

std::optional<Found> HalvernStrMap::next_at_or_after(ByteView key) const {
    return search_root<Dir::Asc>(root_, key, true);
}

std::optional<Found> HalvernStrMap::next_after(ByteView key) const {
    // No stored key holds 0x00, so the successor of K is the first key at
    // or after K + 0x01.
    KeyBuf successor;
    successor.reserve(key.size() + 1);
    successor.assign(key.begin(), key.end());
    successor.push_back(0x01);
    return next_at_or_after(successor);
}

std::optional<Found> HalvernStrMap::prev_at_or_before(ByteView key, bool strict) const {
    return search_root<Dir::Desc>(root_, key, !strict);
}

std::optional<Found> HalvernStrMap::last() const {
    if (root_ == nullptr) return std::nullopt;
    KeyBuf buf;
    Path path;
    uint64_t* slot = descend<Dir::Desc, false>(path, buf, root_, root_->core.last(), false, BesideInLevel<Dir::Desc>{});
    if (slot == nullptr) return std::nullopt;
    return Found{std::move(buf), slot};
}

// --- point operations ---------------------------------------------------------------

namespace {

// Whether `rest` holds a 0x00 byte.
bool holds_nul(ByteView rest) noexcept { return !rest.empty() && std::memchr(rest.data(), 0, rest.size()) != nullptr; }

// Whether the n < 8 key bytes on top of a terminal chunk hold a 0x00
// byte: the padding below them is set to 0x01 before the zero-byte test.
bool terminal_holds_nul(uint64_t chunk, std::size_t n) noexcept {
    return is_terminal(chunk | (0x0101010101010101ULL >> (8 * n)));
}

// The lookup, level by level; with CheckNul every byte of the key is
// checked for 0x00 before an answer is given.
template <bool CheckNul>
HalvernStrMap::Lookup find(const StrNode* level, ByteView key) noexcept {
    const HalvernStrMap::Lookup absent{std::nullopt, false};
    const HalvernStrMap::Lookup nul{std::nullopt, true};
    std::size_t pos = 0;
    while (level != nullptr) {
        const uint64_t c = chunk_at(key, pos);
        const std::size_t left = key.size() - pos;
        if (left < CHUNK_BYTES) {
            if (CheckNul && terminal_holds_nul(c, left)) return nul;
            const uint64_t* slot = level->core.slot_at(c);
            if (slot == nullptr) return absent;
            return {*slot, false};
        }
        // A full chunk's bytes are all the key's own: one with a zero byte
        // is a NUL in the key.
        if (CheckNul && is_terminal(c)) return nul;
        const uint64_t* slot = level->core.slot_at(c);
        pos += CHUNK_BYTES;
        if (slot == nullptr) return CheckNul && holds_nul(key.subspan(pos)) ? nul : absent;
        const uint64_t word = *slot;
        if (is_suffix(word)) {
            // A stored tail holds no 0x00, so neither does a rest equal to it.
            const Suffix* r = record_of(word);
            if (equal_rest(key.subspan(pos), r->tail_view())) return {r->value, false};
            return CheckNul && holds_nul(key.subspan(pos)) ? nul : absent;
        }
        level = child_of(word);
    }
    return CheckNul && holds_nul(key) ? nul : absent;
}

}  // namespace

std::optional<uint64_t> HalvernStrMap::get(ByteView key) const noexcept { return find<false>(root_, key).value; }

HalvernStrMap::Lookup HalvernStrMap::lookup(ByteView key) const noexcept { return find<true>(root_, key); }

StrNode* HalvernStrMap::new_node() {
    auto* node = new (occ::system_alloc_zeroed(sizeof(StrNode), alignof(StrNode))) StrNode{};
    shell_ += STR_NODE_BYTES;
    return node;
}

uint64_t HalvernStrMap::new_suffix(uint64_t value, ByteView tail) {
    if (tail.size() > SUFFIX_MAX_BYTES - SUFFIX_HEADER_BYTES) {
        fatal("suffix layout: size is header + key remainder, align is 8");
    }
    auto* r = static_cast<Suffix*>(occ::system_alloc_zeroed(SUFFIX_HEADER_BYTES + tail.size(), alignof(Suffix)));
    r->value = value;
    r->length = tail.size();
    if (!tail.empty()) std::memcpy(r + 1, tail.data(), tail.size());
    shell_ += r->bytes();
    return reinterpret_cast<uint64_t>(r) | SUFFIX_TAG;
}

void HalvernStrMap::free_suffix(Suffix* record) noexcept {
    shell_ -= record->bytes();
    occ::system_free(record);
}

std::optional<uint64_t> HalvernStrMap::insert(ByteView key, uint64_t value) {
    if (root_ == nullptr) root_ = new_node();
    StrNode* level = root_;
    std::size_t pos = 0;
    for (;;) {
        const uint64_t c = chunk_at(key, pos);
        if (key.size() - pos < CHUNK_BYTES) {
            const std::optional<uint64_t> previous = level->core.insert_covered_at(alloc_, c, value);
            if (!previous) ++count_;
            return previous;
        }
        const std::optional<uint64_t> word = level->core.get(c);
        if (!word) {
            level->core.insert_covered_at(alloc_, c, new_suffix(value, key.subspan(pos + CHUNK_BYTES)));
            ++count_;
            return std::nullopt;
        }
        pos += CHUNK_BYTES;
        if (is_suffix(*word)) {
            Suffix* r = record_of(*word);
            const ByteView rest = key.subspan(pos);
            if (equal_rest(rest, r->tail_view())) {
                const uint64_t previous = r->value;
                r->value = value;
                return previous;
            }
            std::size_t consumed = 0;
            level = split_suffix(level, c, r, rest, consumed);
            pos += consumed;
            continue;
        }
        level = child_of(*word);
    }
}

// Each split of the record one level down would copy the rest of its tail
// again, quadratic in a long shared prefix. Instead the levels for every
// full chunk the two keys share are made at once, and the record's key
// goes into the deepest one, its tail copied a single time. The levels,
// entries and records are those the one-level-at-a-time splits would
// leave.
StrNode* HalvernStrMap::split_suffix(StrNode* parent, uint64_t chunk, Suffix* record, ByteView rest,
                                     std::size_t& consumed) {
    const ByteView tail = record->tail_view();
    std::size_t shared = 0;
    while (shared + CHUNK_BYTES <= tail.size() && shared + CHUNK_BYTES <= rest.size() &&
           std::memcmp(tail.data() + shared, rest.data() + shared, CHUNK_BYTES) == 0) {
        shared += CHUNK_BYTES;
    }
    StrNode* top = new_node();
    StrNode* level = top;
    for (std::size_t pos = 0; pos < shared; pos += CHUNK_BYTES) {
        StrNode* child = new_node();
        level->core.insert_covered_at(alloc_, chunk_at(tail, pos), reinterpret_cast<uint64_t>(child));
        level = child;
    }
    const uint64_t own = chunk_at(tail, shared);
    if (tail.size() - shared < CHUNK_BYTES) {
        level->core.insert_covered_at(alloc_, own, record->value);
    } else {
        level->core.insert_covered_at(alloc_, own, new_suffix(record->value, tail.subspan(shared + CHUNK_BYTES)));
    }
    // The chunk is present in the parent: this only replaces its word.
    parent->core.insert_covered_at(alloc_, chunk, reinterpret_cast<uint64_t>(top));
    free_suffix(record);
    consumed = shared;
    return level;
}

std::optional<uint64_t> HalvernStrMap::remove(ByteView key) {
    if (root_ == nullptr) return std::nullopt;
    struct Passed {
        StrNode* node;
        uint64_t chunk;
    };
    std::vector<Passed> path;
    StrNode* level = root_;
    std::size_t pos = 0;
    std::optional<uint64_t> result;
    for (;;) {
        const uint64_t c = chunk_at(key, pos);
        if (key.size() - pos < CHUNK_BYTES) {
            result = level->core.remove_covered_at(alloc_, c);
            if (!result) return std::nullopt;
            break;
        }
        const std::optional<uint64_t> word = level->core.get(c);
        if (!word) return std::nullopt;
        if (is_suffix(*word)) {
            Suffix* r = record_of(*word);
            if (!equal_rest(key.subspan(pos + CHUNK_BYTES), r->tail_view())) return std::nullopt;
            level->core.remove_covered_at(alloc_, c);
            result = r->value;
            free_suffix(r);
            break;
        }
        path.push_back({level, c});
        pos += CHUNK_BYTES;
        level = child_of(*word);
    }
    // Give back every level the removal emptied, bottom up: `level` is the
    // child under each passed chunk in turn.
    for (std::size_t i = path.size(); i-- > 0 && level->core.len() == 0;) {
        path[i].node->core.remove_covered_at(alloc_, path[i].chunk);
        dispose_node(level);
        level = path[i].node;
    }
    --count_;
    if (root_->core.len() == 0) {
        StrNode* old = root_;
        root_ = nullptr;
        dispose_node(old);
    }
    return result;
}

// --- clearing and disposal ------------------------------------------------------

void HalvernStrMap::dispose_node(StrNode* node) noexcept {
    mutate::InsertPath none;
    node->core.clear(alloc_, none);
    node->~StrNode();
    occ::system_free(node);
    shell_ -= STR_NODE_BYTES;
}

void HalvernStrMap::dispose_tree(StrNode* root) noexcept {
    // A level's records go while its entries are enumerated (the iterator
    // reads only the core); the level itself once they are done.
    visit_levels(
        root, [&](Suffix* r) { free_suffix(r); }, [&](StrNode* level) { dispose_node(level); });
}

uint64_t HalvernStrMap::clear_entries() {
    StrNode* old = root_;
    root_ = nullptr;
    if (old == nullptr) {
        count_ = 0;
        return 0;
    }
    const uint64_t in_use = live_bytes() + shell_;
    dispose_tree(old);
    count_ = 0;
    return in_use;
}

uint64_t HalvernStrMap::clear() {
    const uint64_t in_use = clear_entries();
    alloc_.release_free();
    return in_use;
}

void HalvernStrMap::drop() noexcept {
    clear_entries();
    alloc_.drop();
}

uint64_t HalvernStrMap::mem_used() const { return live_bytes() + shell_; }

uint64_t HalvernStrMap::mem_held() const { return alloc_.bytes_held() + shell_; }

// --- the ordered walk ---------------------------------------------------------------

std::optional<Walk::Step> Walk::next() {
    if (done_) return std::nullopt;
    // Past the start, each step leaves the entry handed out last.
    uint64_t* slot = started_ ? descend<Dir::Asc, true>(path_, key_, nullptr, std::nullopt, true,
                                                  [this](const Frame& deepest) { return step_beside(deepest); })
                              : start();
    started_ = true;
    if (slot == nullptr) {
        done_ = true;
        return std::nullopt;
    }
    return Step{ByteView(key_), slot};
}

uint64_t* Walk::start() {
    const StrNode* root = map_->root();
    if (root == nullptr) return nullptr;
    if (from_) {
        uint64_t* slot = search<Dir::Asc>(root, *from_, true, path_, key_);
        from_.reset();
        return slot;
    }
    return descend<Dir::Asc, true>(path_, key_, root, root->core.first(), false,
                             [this](const Frame& deepest) { return step_beside(deepest); });
}

// A level stepped through a second time in the tree state gets a cursor;
// a step at a shallower depth abandons the cursors below it, and their
// entries are reused. A cursor holds the entry after the one it hands out,
// so that entry's record starts loading a step early: the walk waits on
// record loads, and this one then overlaps the step before it.
inline std::optional<Entry> Walk::step_beside(const Frame& deepest) {
    const std::size_t depth = path_.size() - 1;
    while (active_ != 0 && cache_[active_ - 1].depth > depth) --active_;
    if (active_ != 0 && cache_[active_ - 1].depth == depth) {
        Cursor& cursor = cache_[active_ - 1];
        const std::optional<Entry> taken = cursor.current;
        cursor.current = cursor.iter.next();
        prefetch_record(cursor.current);
        return taken;
    }
    if (deepest.chunk == node::ALL_ONES) return std::nullopt;
    if (deepest.stepped && deepest.node->core.is_tree()) {
        if (active_ == cache_.size()) cache_.push_back(Cursor{});
        Cursor& cursor = cache_[active_++];
        cursor.depth = depth;
        cursor.iter = deepest.node->core.range_fwd_raw(deepest.chunk + 1);
        const std::optional<Entry> taken = cursor.iter.next();
        cursor.current = cursor.iter.next();
        prefetch_record(cursor.current);
        return taken;
    }
    return deepest.node->core.next_after(deepest.chunk);
}

}  // namespace halvern::strmap
