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

// Settling an entry of a level: a terminal chunk or a record ends with its
// value address (the key's bytes appended); a child level is handed back
// with the chunk's 8 bytes appended.
struct Settled {
    uint64_t* slot;
    const StrNode* child;
};

Settled settle(const StrNode& level, Entry e, KeyBuf& buf) {
    if (is_terminal(e.key)) {
        push_terminal(buf, e.key);
        return {present_slot(level.core, e.key), nullptr};
    }
    if (is_suffix(e.value)) {
        Suffix* r = record_of(e.value);
        push_chunk_suffix(buf, e.key, r->tail_view());
        return {&r->value, nullptr};
    }
    push_chunk_suffix(buf, e.key, {});
    return {nullptr, child_of(e.value)};
}

// The extreme entry in direction D below `start`, going down along each
// level's first (Asc) or last (Desc) entry; a level without entries hands
// over to extreme_past_empty.
template <Dir D>
uint64_t* extreme_descent(const StrNode* start, KeyBuf& buf) {
    const StrNode* level = start;
    for (;;) {
        const std::optional<Entry> e = extreme_of<D>(level->core);
        if (!e) return start->extreme_past_empty<D>(level, buf);
        const Settled s = settle(*level, *e, buf);
        if (s.slot != nullptr) return s.slot;
        level = s.child;
    }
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

// One level passed by a search: the full chunk followed and the key
// buffer's length before its bytes.
struct SearchFrame {
    const StrNode* node;
    uint64_t chunk;
    std::size_t key_len;
};

// A search that found nothing at its deepest level backs up through its
// path: at each level passed, the next entry in direction D beside the
// chunk it followed. The key buffer is cut back, never rebuilt.
template <Dir D>
uint64_t* back_up(std::vector<SearchFrame>& path, KeyBuf& buf) {
    while (!path.empty()) {
        const SearchFrame f = path.back();
        path.pop_back();
        buf.resize(f.key_len);
        if (uint64_t* slot = f.node->take_from<D>(beside<D>(f.node->core, f.chunk), buf)) return slot;
    }
    return nullptr;
}

}  // namespace

// --- chunks and key buffers ---------------------------------------------------

uint64_t chunk_at(ByteView key, std::size_t pos) noexcept {
    std::uint8_t bytes[CHUNK_BYTES] = {};
    const std::size_t n = std::min<std::size_t>(CHUNK_BYTES, key.size() - pos);
    if (n != 0) std::memcpy(bytes, key.data() + pos, n);
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return __builtin_bswap64(word);
}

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

// --- levels: shell bytes and the extreme-entry steps ----------------------------

uint64_t StrNode::shell_bytes() const {
    uint64_t total = 0;
    visit_levels(
        this, [&](Suffix* r) { total += r->bytes(); }, [&](const StrNode*) { total += STR_NODE_BYTES; });
    return total;
}

uint64_t* StrNode::extreme_entry(KeyBuf& buf) const { return extreme_descent<Dir::Desc>(this, buf); }

template <Dir D>
uint64_t* StrNode::take_from(std::optional<Entry> candidate, KeyBuf& buf) const {
    if (!candidate) return nullptr;
    const Settled s = settle(*this, *candidate, buf);
    if (s.slot != nullptr) return s.slot;
    if (uint64_t* slot = extreme_descent<D>(s.child, buf)) return slot;
    return take_past_empty<D>(candidate->key, buf);
}

template <Dir D>
uint64_t* StrNode::extreme_walk(std::vector<PathEntry> path, std::optional<Entry> candidate, KeyBuf& buf) const {
    const StrNode* level = this;
    for (;;) {
        if (!candidate) {
            if (path.empty()) return nullptr;
            const PathEntry up = path.back();
            path.pop_back();
            if (buf.size() >= CHUNK_BYTES) buf.resize(buf.size() - CHUNK_BYTES);
            level = up.node;
            candidate = beside<D>(level->core, up.chunk);
            continue;
        }
        const Settled s = settle(*level, *candidate, buf);
        if (s.slot != nullptr) return s.slot;
        path.push_back({level, candidate->key});
        level = s.child;
        candidate = extreme_of<D>(level->core);
    }
}

template <Dir D>
uint64_t* StrNode::take_past_empty(uint64_t chunk, KeyBuf& buf) const {
    if (buf.size() >= CHUNK_BYTES) buf.resize(buf.size() - CHUNK_BYTES);
    return extreme_walk<D>({}, beside<D>(core, chunk), buf);
}

template <Dir D>
uint64_t* StrNode::extreme_past_empty(const StrNode* empty, KeyBuf& buf) const {
    if (this == empty) return nullptr;
    std::vector<PathEntry> path;
    const StrNode* level = this;
    for (;;) {
        const std::optional<Entry> e = extreme_of<D>(level->core);
        if (!e) return nullptr;
        // The descent went this way, so every entry on it leads to a level.
        HALVERN_CHECK(!is_terminal(e->key) && !is_suffix(e->value));
        path.push_back({level, e->key});
        const StrNode* child = child_of(e->value);
        if (child == empty) break;
        level = child;
    }
    return empty->extreme_walk<D>(std::move(path), std::nullopt, buf);
}

template uint64_t* StrNode::take_from<Dir::Asc>(std::optional<Entry>, KeyBuf&) const;
template uint64_t* StrNode::take_from<Dir::Desc>(std::optional<Entry>, KeyBuf&) const;
template uint64_t* StrNode::extreme_walk<Dir::Asc>(std::vector<PathEntry>, std::optional<Entry>, KeyBuf&) const;
template uint64_t* StrNode::extreme_walk<Dir::Desc>(std::vector<PathEntry>, std::optional<Entry>, KeyBuf&) const;
template uint64_t* StrNode::take_past_empty<Dir::Asc>(uint64_t, KeyBuf&) const;
template uint64_t* StrNode::take_past_empty<Dir::Desc>(uint64_t, KeyBuf&) const;
template uint64_t* StrNode::extreme_past_empty<Dir::Asc>(const StrNode*, KeyBuf&) const;
template uint64_t* StrNode::extreme_past_empty<Dir::Desc>(const StrNode*, KeyBuf&) const;

// --- ordered search ---------------------------------------------------------------

uint64_t* StrNode::prev_at_or_before(ByteView key, bool strict, KeyBuf& buf) const {
    std::vector<SearchFrame> path;
    const StrNode* level = this;
    std::size_t pos = 0;
    uint64_t* slot = nullptr;
    for (;;) {
        const uint64_t c = chunk_at(key, pos);
        if (key.size() - pos < CHUNK_BYTES) {
            slot = level->take_from<Dir::Desc>(strict ? level->core.prev_before(c) : level->core.prev_at_or_before(c),
                                               buf);
            break;
        }
        const std::optional<uint64_t> word = level->core.get(c);
        if (word && is_suffix(*word)) {
            Suffix* r = record_of(*word);
            const int cmp = compare_rest(key.subspan(pos + CHUNK_BYTES), r->tail_view());
            if (cmp > 0 || (cmp == 0 && !strict)) {
                push_chunk_suffix(buf, c, r->tail_view());
                return &r->value;
            }
        }
        if (!word || is_suffix(*word)) {
            slot = level->take_from<Dir::Desc>(level->core.prev_before(c), buf);
            break;
        }
        path.push_back({level, c, buf.size()});
        push_chunk_suffix(buf, c, {});
        pos += CHUNK_BYTES;
        level = child_of(*word);
    }
    return slot != nullptr ? slot : back_up<Dir::Desc>(path, buf);
}

std::optional<Found> HalvernStrMap::next_at_or_after(ByteView key) const {
    if (root_ == nullptr) return std::nullopt;
    KeyBuf buf;
    buf.reserve(key.size() + CHUNK_BYTES);
    std::vector<SearchFrame> path;
    const StrNode* level = root_;
    std::size_t pos = 0;
    uint64_t* slot = nullptr;
    for (;;) {
        const uint64_t c = chunk_at(key, pos);
        const std::optional<Entry> e = level->core.next_at_or_after(c);
        if (!e) break;
        if (e->key != c || is_terminal(c)) {
            slot = level->take_from<Dir::Asc>(e, buf);
            break;
        }
        if (is_suffix(e->value)) {
            Suffix* r = record_of(e->value);
            if (compare_rest(key.subspan(pos + CHUNK_BYTES), r->tail_view()) > 0) {
                slot = level->take_from<Dir::Asc>(level->core.next_after(c), buf);
            } else {
                push_chunk_suffix(buf, c, r->tail_view());
                slot = &r->value;
            }
            break;
        }
        path.push_back({level, c, buf.size()});
        push_chunk_suffix(buf, c, {});
        pos += CHUNK_BYTES;
        level = child_of(e->value);
    }
    if (slot == nullptr) slot = back_up<Dir::Asc>(path, buf);
    if (slot == nullptr) return std::nullopt;
    return Found{std::move(buf), slot};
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
    if (root_ == nullptr) return std::nullopt;
    KeyBuf buf;
    buf.reserve(key.size() + CHUNK_BYTES);
    uint64_t* slot = root_->prev_at_or_before(key, strict, buf);
    if (slot == nullptr) return std::nullopt;
    return Found{std::move(buf), slot};
}

std::optional<Found> HalvernStrMap::last() const {
    if (root_ == nullptr) return std::nullopt;
    KeyBuf buf;
    uint64_t* slot = root_->extreme_entry(buf);
    if (slot == nullptr) return std::nullopt;
    return Found{std::move(buf), slot};
}

// --- point operations ---------------------------------------------------------------

std::optional<uint64_t> HalvernStrMap::get(ByteView key) const noexcept {
    const StrNode* level = root_;
    std::size_t pos = 0;
    while (level != nullptr) {
        const uint64_t c = chunk_at(key, pos);
        if (key.size() - pos < CHUNK_BYTES) return level->core.get(c);
        const std::optional<uint64_t> word = level->core.get(c);
        if (!word) return std::nullopt;
        pos += CHUNK_BYTES;
        if (is_suffix(*word)) {
            const Suffix* r = record_of(*word);
            if (!equal_rest(key.subspan(pos), r->tail_view())) return std::nullopt;
            return r->value;
        }
        level = child_of(*word);
    }
    return std::nullopt;
}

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
    // Give back every level the removal emptied, bottom up.
    for (std::size_t i = path.size(); i-- > 0;) {
        const Passed& up = path[i];
        const std::optional<uint64_t> word = up.node->core.get(up.chunk);
        if (!word || is_suffix(*word)) fatal("path entry still linked");
        StrNode* child = child_of(*word);
        if (child->core.len() != 0) break;
        up.node->core.remove_covered_at(alloc_, up.chunk);
        dispose_node(child);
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
    uint64_t* slot = advance();
    if (slot == nullptr) return std::nullopt;
    return Step{ByteView(key_), slot};
}

uint64_t* Walk::advance() {
    if (done_) return nullptr;
    Reached r{nullptr, true};
    if (!started_) {
        started_ = true;
        const StrNode* root = map_->root();
        const std::optional<Entry> e = root == nullptr ? std::nullopt : root->core.first();
        r = e ? descend_from(root, e->key, e->value, false) : Reached{nullptr, false};
    }
    // An empty child is stepped past as though its chunk were absent.
    while (r.empty_child) {
        // Fast path: the top level's live cursor gives its next chunk.
        if (active_ != 0 && !frames_.empty() && cache_[active_ - 1].depth == frames_.size() - 1) {
            Cursor& cursor = cache_[active_ - 1];
            const std::optional<Entry> taken = cursor.current;
            cursor.current = cursor.iter.next();
            Frame& top = frames_.back();
            key_.resize(top.key_len);
            if (taken) {
                top.chunk = taken->key;
                r = descend(taken->key, taken->value);
                continue;
            }
            frames_.pop_back();
        }
        // Slow path: the next chunk of the nearest level that has one.
        r = Reached{nullptr, false};
        while (!frames_.empty()) {
            const Frame f = frames_.back();
            frames_.pop_back();
            key_.resize(f.key_len);
            if (const std::optional<Entry> s = sibling(f)) {
                r = descend_from(f.node, s->key, s->value, true);
                break;
            }
        }
    }
    if (r.slot == nullptr) done_ = true;
    return r.slot;
}

Walk::Reached Walk::descend_from(const StrNode* node, uint64_t chunk, uint64_t word, bool sibling_step) {
    frames_.push_back({node, chunk, key_.size(), sibling_step});
    return descend(chunk, word);
}

Walk::Reached Walk::descend(uint64_t chunk, uint64_t word) {
    const StrNode* level = frames_.back().node;
    while (!is_terminal(chunk)) {
        if (is_suffix(word)) {
            Suffix* r = record_of(word);
            push_chunk_suffix(key_, chunk, r->tail_view());
            return {&r->value, false};
        }
        push_chunk_suffix(key_, chunk, {});
        const StrNode* child = child_of(word);
        const std::optional<Entry> e = child->core.first();
        if (!e) return {nullptr, true};
        frames_.push_back({child, e->key, key_.size(), false});
        level = child;
        chunk = e->key;
        word = e->value;
    }
    push_terminal(key_, chunk);
    return {level->core.slot_at(chunk), false};
}

std::optional<Entry> Walk::sibling(const Frame& f) {
    const std::size_t depth = frames_.size();
    while (active_ != 0 && cache_[active_ - 1].depth > depth) --active_;
    if (active_ != 0 && cache_[active_ - 1].depth == depth) {
        Cursor& cursor = cache_[active_ - 1];
        const std::optional<Entry> taken = cursor.current;
        cursor.current = cursor.iter.next();
        return taken;
    }
    if (f.chunk == node::ALL_ONES) return std::nullopt;
    if (f.sibling && f.node->core.is_tree()) {
        // The second step at this level: a cursor serves the rest of it.
        if (active_ == cache_.size()) cache_.push_back(Cursor{});
        Cursor& cursor = cache_[active_++];
        cursor.depth = depth;
        cursor.iter = f.node->core.range_fwd_raw(f.chunk + 1);
        const std::optional<Entry> taken = cursor.iter.next();
        cursor.current = cursor.iter.next();
        return taken;
    }
    return f.node->core.next_after(f.chunk);
}

}  // namespace halvern::strmap
