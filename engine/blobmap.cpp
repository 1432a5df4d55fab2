// Blob map: value slot codec, arena, map operations and the image format.
#include "blobmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>

#include "codec.h"

namespace halvern::blobmap {

// decode_slot reads inline payload bytes straight from the slot's memory, starting at byte 1. Byte
// 1 holds bits 8..15 only on a little-endian machine, and record and image headers are copied in
// with memcpy.
static_assert(std::endian::native == std::endian::little,
              "slots, record headers and image fields are little-endian and are read in place");

// ---------------------------------------------------------------------------
// Errors

std::string ArenaError::text() const {
    // One message per kind. UnsupportedVersion also names the version found and the version this
    // build supports.
    switch (kind) {
        case ArenaErrorKind::AllocationFailed:
            return "Arena memory allocation failed";
        case ArenaErrorKind::CapRefused:
            return "Arena growth exceeded the addressable/allowed ceiling";
        case ArenaErrorKind::ArenaFull:
            return "Arena full: the record does not fit under the capacity cap after compacting";
        case ArenaErrorKind::MetaOverflow:
            return "hot_meta exceeds the 24-bit ArenaMeta field";
        case ArenaErrorKind::NoMetaField:
            return "the value has no metadata field: the key is absent or its payload is inline";
        case ArenaErrorKind::InvalidOffset:
            return "Invalid arena offset";
        case ArenaErrorKind::GenerationMismatch:
            return "Blob generation mismatch (ABA detected)";
        case ArenaErrorKind::CorruptedHeader:
            return "Corrupted blob record header";
        case ArenaErrorKind::UnsupportedVersion:
            return "Unsupported image format version " + std::to_string(found) +
                   " (this build reads and writes version " + std::to_string(supported) + ")";
    }
    // Every kind returns inside the switch, so this is reached only for a value outside the
    // enumeration.
    fatal("valid arena error kind");
}

// ---------------------------------------------------------------------------
// Value slots

namespace {

// Index of a character in ALPHABET, or -1.
int alphabet_index(unsigned char c) noexcept {
    // The 64 characters map to 0..63: digits 0..9, capitals 10..35, small letters 36..61, then '-'
    // and '_'. Each fits 6 bits, and decode_slot maps an index back through ALPHABET.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The low byte is TAG_DIGITS_BASE plus the length, and digit i takes 4 bits from bit 8 + 4i. For
// example, "42" puts 4 in bits 8..11 and 2 in bits 12..15. Any byte outside '0'..'9' means the
// payload has no digit form.
std::optional<uint64_t> digit_slot(Bytes p) noexcept {
    uint64_t slot = TAG_DIGITS_BASE + p.size();
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] < '0' || p[i] > '9') return std::nullopt;
        slot |= uint64_t{static_cast<unsigned char>(p[i] - '0')} << (8 + 4 * i);
    }
    return slot;
}

// Only 8- or 9-byte payloads come here. Nine characters of 6 bits from bit 8 end at bit 61, inside
// the slot; the tag records which of the two lengths it is.
std::optional<uint64_t> alphabet_slot(Bytes p) noexcept {
    uint64_t slot = p.size() == 8 ? TAG_ALPHABET8 : TAG_ALPHABET9;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const int index = alphabet_index(p[i]);
        if (index < 0) return std::nullopt;
        slot |= static_cast<uint64_t>(index) << (8 + 6 * i);
    }
    return slot;
}

}  // namespace

// Forms are tried in a fixed order: inline, then the meta check, zero-ended, digits, alphabet and
// finally the arena. Payloads short enough to sit inline take that form even with a non-zero
// hot_meta, which such a slot does not carry. An empty payload gives slot 0, whose tag 0 decodes
// as an inline payload of length 0.
Encoding encode_slot(Bytes p, uint32_t hot_meta) noexcept {
    const std::size_t n = p.size();
    if (n <= TAG_INLINE_MAX) {
        return {Encoding::Kind::Slot, n == 0 ? 0 : (mutate::load_le(p.data(), static_cast<unsigned>(n)) << 8) | n};
    }
    // Only an arena slot has room for hot_meta (bits 40 up), so a non-zero value sends the payload
    // to the arena. A value above META_MAX is refused before anything is allocated.
    if (hot_meta != 0) {
        return {hot_meta > META_MAX ? Encoding::Kind::MetaOverflow : Encoding::Kind::ArenaNeeded, 0};
    }
    // Shifting the 8 loaded bytes left by 8 drops byte 7, which is known to be zero here; decoding
    // puts the zero back.
    if (n == 8 && p[7] == 0) return {Encoding::Kind::Slot, (mutate::load_le(p.data(), 8) << 8) | TAG_ZERO_ENDED};
    if (n <= DIGITS_MAX) {
        if (std::optional<uint64_t> s = digit_slot(p)) return {Encoding::Kind::Slot, *s};
    }
    if (n == 8 || n == 9) {
        if (std::optional<uint64_t> s = alphabet_slot(p)) return {Encoding::Kind::Slot, *s};
    }
    return {Encoding::Kind::ArenaNeeded, 0};
}

// The offset must be 16-aligned and below HANDLE_LIMIT, and a failure is reported as CapRefused.
// Its low 4 bits are zero, so offset << 4 equals (offset / 16) << 8; for example, offset 48 gives
// handle 3. hot_meta is masked to META_MAX and placed from bit 40.
Result<uint64_t> arena_slot(uint64_t offset, uint32_t hot_meta) noexcept {
    if (offset >= HANDLE_LIMIT || offset % RECORD_ALIGN != 0) return error(ArenaErrorKind::CapRefused);
    // offset / 16 lands in bits 8..39.
    return (offset << 4) | (uint64_t{hot_meta & META_MAX} << 40) | TAG_ARENA;
}

// The slot is taken by reference because an inline view points into the slot's own bytes. Such a
// view stays valid only while that slot does. A tag matching no form decodes as absent.
std::variant<PayloadView, ArenaRef> decode_slot(const uint64_t& slot) noexcept {
    const uint64_t tag = slot_tag(slot);
    if (tag <= TAG_INLINE_MAX) {
        return PayloadView::in_slot(reinterpret_cast<const unsigned char*>(&slot) + 1, static_cast<uint32_t>(tag));
    }
    if (tag == TAG_ARENA) return ArenaRef{slot_handle(slot), slot_hot_meta(slot)};
    if (tag == TAG_ZERO_ENDED) {
        PayloadView v = PayloadView::decoded(8);
        const uint64_t bytes = slot >> 8;
        std::memcpy(v.decoded_buffer(), &bytes, 8);  // byte 7 is the zero
        return v;
    }
    if (tag == TAG_ALPHABET8 || tag == TAG_ALPHABET9) {
        const unsigned n = tag == TAG_ALPHABET8 ? 8 : 9;
        PayloadView v = PayloadView::decoded(n);
        for (unsigned i = 0; i < n; ++i) {
            v.decoded_buffer()[i] = static_cast<unsigned char>(ALPHABET[(slot >> (8 + 6 * i)) & 63]);
        }
        return v;
    }
    if (tag >= TAG_DIGITS_BASE + DIGITS_MIN && tag <= TAG_DIGITS_BASE + DIGITS_MAX) {
        const auto n = static_cast<unsigned>(tag - TAG_DIGITS_BASE);
        PayloadView v = PayloadView::decoded(n);
        for (unsigned i = 0; i < n; ++i) {
            // 0x30 | d gives the ASCII digit for d in 0..9, undoing digit_slot.
            v.decoded_buffer()[i] = static_cast<unsigned char>(0x30 | ((slot >> (8 + 4 * i)) & 0xF));
        }
        return v;
    }
    return PayloadView::absent();
}

// ---------------------------------------------------------------------------
// Chunks

namespace {

// calloc and malloc blocks are aligned at least to max_align_t, so chunk bases are 16-aligned and
// records at 16-multiple offsets stay aligned.
static_assert(alignof(std::max_align_t) >= RECORD_ALIGN, "the system allocator hands out 16-aligned blocks");

// A zero-filled block; null on failure.
unsigned char* zeroed_block(uint64_t size) noexcept {
    return static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(size), 1));
}

// A block of `size` bytes whose first `filled` the caller writes at once
// and whose rest is zero; null on failure. A mostly filled block is taken
// uninitialised and only its rest cleared, so no byte is written twice; a
// mostly empty one is taken zero-filled, as the pages of a fresh mapping
// come already cleared and stay untouched until records reach them.
unsigned char* block_to_fill(uint64_t size, uint64_t filled) noexcept {
    // Example: size 4096 and filled 1000 is below half, so the block comes from calloc. Filled
    // 3000 comes from malloc, and only the last 1096 bytes are cleared.
    if (filled < size / 2) return zeroed_block(size);
    auto* data = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
    if (data != nullptr) std::memset(data + filled, 0, static_cast<std::size_t>(size - filled));
    return data;
}

// Each record starts with these 8 bytes: the payload length, then the chunk's generation when it
// was written. get_slice refuses a record whose generation differs from the chunk's.
struct RecordHeader {
    uint32_t length;
    uint32_t generation;
};
static_assert(sizeof(RecordHeader) == RECORD_HEADER_BYTES, "length, then generation, no padding");

}  // namespace

std::optional<ArenaChunk> ArenaChunk::allocate(uint64_t capacity, uint32_t generation) noexcept {
    unsigned char* data = zeroed_block(capacity);
    if (data == nullptr) return std::nullopt;
    return ArenaChunk(data, capacity, 0, generation);
}

// capacity and used are checked before anything is allocated. The chunk takes the block before the
// read, and the first used bytes are then copied from the source at `at`. A short read is reported
// as CorruptedHeader.
Result<ArenaChunk> ArenaChunk::from_raw_parts(uint64_t capacity, uint64_t used, uint32_t generation,
                                              ImageSource& source, uint64_t at) noexcept {
    if (capacity < 1 || capacity > CHUNK_SIZE_MAX || used > capacity) return error(ArenaErrorKind::InvalidOffset);
    unsigned char* data = block_to_fill(capacity, used);
    if (data == nullptr) return error(ArenaErrorKind::AllocationFailed);
    ArenaChunk chunk(data, capacity, used, generation);
    if (used != 0 && !source.read(at, data, static_cast<std::size_t>(used))) {
        return error(ArenaErrorKind::CorruptedHeader);
    }
    return chunk;
}

std::optional<Bytes> ArenaChunk::get_slice(uint64_t offset) const noexcept {
    // Testing offset > used_ first keeps used_ - offset from wrapping. Example: with used 64 and
    // offset 48, 16 bytes remain, so the header fits and the length may be at most 8.
    if (offset > used_ || used_ - offset < RECORD_HEADER_BYTES) return std::nullopt;
    RecordHeader h;
    std::memcpy(&h, data_.get() + offset, sizeof h);
    if (h.generation != generation_) return std::nullopt;
    if (h.length > used_ - offset - RECORD_HEADER_BYTES) return std::nullopt;
    return Bytes(data_.get() + offset + RECORD_HEADER_BYTES, h.length);
}

// The caller must have checked has_room. The returned offset is that of the header. used_ moves to
// the next 16-byte boundary, so a 5-byte payload at 0 leaves used at round_up16(13) = 16, and the
// padding bytes keep the chunk's zeroes.
uint64_t ArenaChunk::append_record(Bytes payload) noexcept {
    const uint64_t at = used_;
    const RecordHeader h{static_cast<uint32_t>(payload.size()), generation_};
    std::memcpy(data_.get() + at, &h, sizeof h);
    if (!payload.empty()) std::memcpy(data_.get() + at + RECORD_HEADER_BYTES, payload.data(), payload.size());
    used_ = round_up16(at + RECORD_HEADER_BYTES + payload.size());
    return at;
}

// ---------------------------------------------------------------------------
// Arena

BlobArena::BlobArena(uint64_t chunk_size, uint64_t max_capacity, uint32_t generation) noexcept
    : chunk_size_(chunk_size), max_capacity_(max_capacity), generation_(generation) {}

// Every chunk is chunk_size_ long, so a global offset splits by division. With chunk_size 65536,
// offset 70000 is chunk 1 at 4464.
std::optional<Bytes> BlobArena::resolve(uint64_t offset) const noexcept {
    const uint64_t i = offset / chunk_size_;
    if (i >= chunks_.size()) return std::nullopt;
    return chunks_[i].get_slice(offset % chunk_size_);
}

// The handle times 16 is the global offset. A prefetch is issued only when that offset falls
// inside a chunk's used bytes; a bad handle is left for the check that follows.
void BlobArena::prefetch_slot(uint64_t slot) const noexcept {
    const uint64_t offset = uint64_t{slot_handle(slot)} * RECORD_ALIGN;
    const uint64_t i = offset / chunk_size_;
    const uint64_t u = offset % chunk_size_;
    if (i < chunks_.size() && u < chunks_[i].used()) __builtin_prefetch(chunks_[i].used_bytes().data() + u, 0, 3);
}

// Only the current chunk is tried. The result is the global offset of the header. live_bytes_
// counts header and payload but not the padding up to 16.
std::optional<uint64_t> BlobArena::place_in_current(Bytes payload) noexcept {
    if (!current_chunk_) return std::nullopt;
    ArenaChunk& c = chunks_[*current_chunk_];
    if (!c.has_room(payload.size())) return std::nullopt;
    const uint64_t at = c.append_record(payload);
    live_bytes_ += payload.size() + RECORD_HEADER_BYTES;
    return *current_chunk_ * chunk_size_ + at;
}

// Checks run in this order: chunk count, then the cap with a saturating sum, then chunk size
// bounds, the allocation and the payload fit. The vector is reserved before the record is written,
// so push_back cannot reallocate and throw afterwards. The new chunk becomes current and the
// record sits at its offset 0, hence k * chunk_size_.
Result<uint64_t> BlobArena::alloc_blob_in_new_chunk(Bytes payload) noexcept {
    const uint64_t k = chunks_.size();
    if (k >= MAX_CHUNKS) return error(ArenaErrorKind::CapRefused);
    // A sum that would wrap becomes UINT64_MAX, which exceeds any cap.
    const uint64_t grown = allocated_bytes_ > UINT64_MAX - chunk_size_ ? UINT64_MAX : allocated_bytes_ + chunk_size_;
    if (grown > max_capacity_) return error(ArenaErrorKind::CapRefused);
    if (chunk_size_ < 1 || chunk_size_ > CHUNK_SIZE_MAX) return error(ArenaErrorKind::AllocationFailed);
    std::optional<ArenaChunk> chunk = ArenaChunk::allocate(chunk_size_, generation_);
    if (!chunk) return error(ArenaErrorKind::AllocationFailed);
    if (payload.size() > chunk_size_ - RECORD_HEADER_BYTES) return error(ArenaErrorKind::AllocationFailed);
    try {
        // Capacity doubles from 4, so reservations are rare as chunks accumulate.
        if (k == chunks_.capacity()) chunks_.reserve(k < 4 ? 4 : 2 * k);
    } catch (const std::bad_alloc&) {
        return error(ArenaErrorKind::AllocationFailed);
    }
    chunk->append_record(payload);
    chunks_.push_back(std::move(*chunk));
    allocated_bytes_ += chunk_size_;
    current_chunk_ = k;
    live_bytes_ += payload.size() + RECORD_HEADER_BYTES;
    return k * chunk_size_;
}

// The fresh arena has the chunk size clamped to the bounds and rounded to 16. Its generation is
// the next one, wrapping from UINT32_MAX to 1 so it is never 0, which load_chunks refuses. Every
// resolvable arena record is copied in key order, and (key, new slot) is noted with the old
// hot_meta. The method is const, so a failure leaves the map and the arena as they were.
Result<PreparedCompaction> BlobArena::prepare_compaction(const map::HalvernMap& map) const noexcept {
    uint64_t fresh_chunk = chunk_size_ < CHUNK_SIZE_MIN ? CHUNK_SIZE_MIN : chunk_size_;
    fresh_chunk = round_up16(fresh_chunk > CHUNK_SIZE_MAX ? CHUNK_SIZE_MAX : fresh_chunk);
    const uint32_t next_generation = generation_ == UINT32_MAX ? 1 : generation_ + 1;
    PreparedCompaction out{BlobArena(fresh_chunk, max_capacity_, next_generation), {}};
    if (map.len() != 0) {
        try {
            // At most one moved entry per key.
            out.moved.reserve(map.len());
        } catch (const std::bad_alloc&) {
            return error(ArenaErrorKind::AllocationFailed);
        }
    }
    map::MapIter walk = map.iter_fwd_raw();
    while (std::optional<map::Entry> e = walk.next_arena_slot()) {
        const std::optional<Bytes> record = resolve_slot(e->value);
        // A slot whose record does not resolve keeps its old value, since it gets no moved entry.
        if (!record) continue;  // left as it is
        // A record that does not fit one fresh chunk fails the whole compaction.
        if (record->size() > fresh_chunk - RECORD_HEADER_BYTES) return error(ArenaErrorKind::AllocationFailed);
        uint64_t offset;
        if (std::optional<uint64_t> at = out.fresh.place_in_current(*record)) {
            offset = *at;
        } else {
            Result<uint64_t> opened = out.fresh.alloc_blob_in_new_chunk(*record);
            if (!opened.ok()) return opened.error();
            offset = opened.value();
        }
        Result<uint64_t> slot = arena_slot(offset, slot_hot_meta(e->value));
        if (!slot.ok()) return slot.error();
        out.moved.push_back(map::Entry{e->key, slot.value()});
    }
    return out;
}

// Moved slots are rewritten in place before the chunks are swapped, and old chunks are released
// only at the end. A key that has disappeared from the map is skipped. The result reports counts
// before and after.
CompactionResult BlobArena::apply_compaction(map::HalvernMap& map, PreparedCompaction prepared) noexcept {
    CompactionResult r{};
    r.live_before = live_bytes_;
    r.allocated_before = allocated_bytes_;
    r.chunks_before = chunks_.size();
    r.moved = prepared.moved.size();
    for (const map::Entry& e : prepared.moved) {
        if (uint64_t* slot = map.value_slot(e.key)) *slot = e.value;
    }
    // Swapping with an empty vector gives the list's memory back, which clear would not do.
    std::vector<map::Entry>().swap(prepared.moved);
    std::vector<ArenaChunk> old = std::exchange(chunks_, std::move(prepared.fresh.chunks_));
    current_chunk_ = prepared.fresh.current_chunk_;
    allocated_bytes_ = prepared.fresh.allocated_bytes_;
    live_bytes_ = prepared.fresh.live_bytes_;
    // The marks are taken from the new sizes; alloc_after_reclaim measures churn against them.
    set_marks();
    generation_ = prepared.fresh.generation_;
    dispose_chunks(std::move(old));
    r.live_after = live_bytes_;
    r.allocated_after = allocated_bytes_;
    r.chunks_after = chunks_.size();
    return r;
}

// Used by loading: the pushed chunk becomes current and allocated_bytes_ grows by its capacity.
// live_bytes_ is left alone here; check_slots rebuilds it. An empty Status means success.
Status BlobArena::push_chunk(ArenaChunk chunk) noexcept {
    try {
        chunks_.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
        return error(ArenaErrorKind::AllocationFailed);
    }
    allocated_bytes_ += chunks_.back().capacity();
    current_chunk_ = chunks_.size() - 1;
    return std::nullopt;
}

// clear destroys each chunk, and the vector's own buffer goes when the parameter leaves scope.
void BlobArena::dispose_chunks(std::vector<ArenaChunk> chunks) noexcept { chunks.clear(); }

// Chunk size, cap and generation are kept; every chunk, counter and mark goes back to zero.
void BlobArena::reset() noexcept {
    dispose_chunks(std::exchange(chunks_, {}));
    current_chunk_.reset();
    allocated_bytes_ = 0;
    live_bytes_ = 0;
    mark_allocated_ = 0;
    mark_live_ = 0;
}

// ---------------------------------------------------------------------------
// The blob map

HalvernBlobMap::HalvernBlobMap(uint64_t chunk_size, uint64_t max_capacity) noexcept
    : arena_(chunk_size, max_capacity) {
    // The constructor's rules: the chunk size lies within its bounds and is a multiple of 16, and
    // the cap holds at least one chunk and at most MAX_CAPACITY_LIMIT. A load meets them through
    // check_header and load_cap.
    HALVERN_CHECK(chunk_size >= CHUNK_SIZE_MIN && chunk_size <= CHUNK_SIZE_MAX && chunk_size % RECORD_ALIGN == 0);
    HALVERN_CHECK(max_capacity >= chunk_size && max_capacity <= MAX_CAPACITY_LIMIT);
}

// Inline and encoded views come straight from decode_slot. An arena reference is looked up by
// handle, and an unresolvable one reads as absent.
PayloadView HalvernBlobMap::resolve(const uint64_t& slot) const noexcept {
    std::variant<PayloadView, ArenaRef> d = decode_slot(slot);
    if (const PayloadView* view = std::get_if<PayloadView>(&d)) return *view;
    const ArenaRef ref = std::get<ArenaRef>(d);
    const std::optional<Bytes> record = arena_.resolve_meta(ref.handle);
    return record ? PayloadView::in_arena(*record, ref.hot_meta) : PayloadView::absent();
}

// Header plus payload length, matching what place_in_current added to live_bytes_. Slots that are
// not arena slots, or that do not resolve, count 0.
uint64_t HalvernBlobMap::record_bytes(uint64_t slot) const noexcept {
    const std::optional<Bytes> record = arena_.resolve_slot(slot);
    return record ? record->size() + RECORD_HEADER_BYTES : 0;
}

PayloadView HalvernBlobMap::get(uint64_t key) const noexcept {
    const uint64_t* slot = map_.value_slot(key);
    return slot == nullptr ? PayloadView::absent() : resolve(*slot);
}

// A payload larger than one chunk fails at once, without a compaction attempt. After that the
// current chunk is tried, then a new chunk, and only a CapRefused growth falls through to reclaim.
Result<uint64_t> HalvernBlobMap::alloc_payload(Bytes payload) noexcept {
    if (payload.size() > arena_.chunk_size() - RECORD_HEADER_BYTES) return error(ArenaErrorKind::AllocationFailed);
    if (std::optional<uint64_t> at = arena_.place_in_current(payload)) return *at;
    Result<uint64_t> opened = arena_.alloc_blob_in_new_chunk(payload);
    if (!opened.ok() && opened.error().kind == ArenaErrorKind::CapRefused) return alloc_after_reclaim(payload);
    return opened;
}

// Churn is growth in allocated bytes plus loss of live bytes since the marks. A compaction runs
// only when live bytes are at most the churn and below half the allocated bytes. Example: marks
// allocated 4 MiB, live 3 MiB, now allocated 8 MiB, live 2 MiB. Then grown is 4 and freed is 1, so
// churn 5 ≥ 2, and 4 < 8, so it compacts. At live 5 MiB, churn is 4 and the attempt is refused.
Result<uint64_t> HalvernBlobMap::alloc_after_reclaim(Bytes payload) noexcept {
    if (!reclaim_at_cap_) return error(ArenaErrorKind::CapRefused);
    const BlobArena& a = arena_;
    const uint64_t grown = a.allocated_bytes() > a.mark_allocated() ? a.allocated_bytes() - a.mark_allocated() : 0;
    const uint64_t freed = a.mark_live() > a.live_bytes() ? a.mark_live() - a.live_bytes() : 0;
    const uint64_t churn = grown > UINT64_MAX - freed ? UINT64_MAX : grown + freed;
    // Too little has changed since the last compaction, or most bytes are live.
    if (a.live_bytes() > churn) return error(ArenaErrorKind::CapRefused);
    if (!(2 * a.live_bytes() < a.allocated_bytes())) return error(ArenaErrorKind::CapRefused);
    Result<PreparedCompaction> prepared = arena_.prepare_compaction(map_);
    if (!prepared.ok()) {
        // The marks are taken here as apply_compaction takes them, so a failed preparation also
        // moves the point churn is measured from.
        arena_.set_marks();
        return prepared.error();
    }
    arena_.apply_compaction(map_, std::move(prepared.value()));
    if (payload.size() > arena_.chunk_size() - RECORD_HEADER_BYTES) return error(ArenaErrorKind::AllocationFailed);
    if (std::optional<uint64_t> at = arena_.place_in_current(payload)) return *at;
    Result<uint64_t> opened = arena_.alloc_blob_in_new_chunk(payload);
    // After a compaction, still being unable to grow is reported as ArenaFull rather than
    // CapRefused, and no second compaction is tried.
    if (!opened.ok() && opened.error().kind == ArenaErrorKind::CapRefused) return error(ArenaErrorKind::ArenaFull);
    return opened;
}

// MetaOverflow is refused before the arena is touched. An arena payload is stored before its slot
// is made. When the key already had a value, that value's record bytes (0 for a non-arena slot)
// come off the live count.
Status HalvernBlobMap::insert(uint64_t key, Bytes payload, uint32_t hot_meta) noexcept {
    const Encoding enc = encode_slot(payload, hot_meta);
    if (enc.kind == Encoding::Kind::MetaOverflow) return error(ArenaErrorKind::MetaOverflow);
    uint64_t slot = enc.slot;
    if (enc.kind == Encoding::Kind::ArenaNeeded) {
        Result<uint64_t> offset = alloc_payload(payload);
        if (!offset.ok()) return offset.error();
        Result<uint64_t> made = arena_slot(offset.value(), hot_meta);
        if (!made.ok()) return made.error();
        slot = made.value();
    }
    // The record is in place before the key shows its new slot.
    if (std::optional<uint64_t> previous = map_.insert(key, slot)) arena_.remove_live(record_bytes(*previous));
    return std::nullopt;
}

bool HalvernBlobMap::remove(uint64_t key) noexcept {
    // map_.remove hands back the old slot, so its arena bytes can be taken off the live count.
    const std::optional<uint64_t> removed = map_.remove(key);
    if (!removed) return false;
    arena_.remove_live(record_bytes(*removed));
    return true;
}

// Entries go, the map's memory is shrunk and every chunk is freed. The arena keeps its chunk size,
// cap and generation.
void HalvernBlobMap::clear() noexcept {
    map_.clear_entries();
    map_.shrink_to_fit();
    arena_.reset();
}

// Compacts without the churn test of alloc_after_reclaim. A failed preparation changes nothing.
Result<CompactionResult> HalvernBlobMap::compact() noexcept {
    Result<PreparedCompaction> prepared = arena_.prepare_compaction(map_);
    if (!prepared.ok()) return prepared.error();
    return arena_.apply_compaction(map_, std::move(prepared.value()));
}

// ---------------------------------------------------------------------------
// Image writer

uint64_t HalvernBlobMap::image_length() const noexcept {
    // This matches the reader's walk: each chunk record is its header plus used bytes rounded up
    // to 16.
    uint64_t total = IMAGE_HEADER_BYTES + IMAGE_ENTRY_BYTES * len();
    for (uint64_t i = 0; i < arena_.chunk_count(); ++i) {
        total += IMAGE_CHUNK_HEADER_BYTES + round_up16(arena_.chunk(i).used());
    }
    return total;
}

// The writer template is instantiated here for VectorSink.
template std::optional<uint64_t> HalvernBlobMap::save_to_writer<VectorSink>(VectorSink&) const;

// A failed growth of the byte vector reports false instead of throwing.
bool VectorSink::write(const void* data, std::size_t size) noexcept {
    try {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Image reader

bool MemorySource::read(uint64_t at, void* dst, std::size_t n) noexcept {
    // at is tested first so that image_.size() - at cannot wrap. Example: size 100, at 90, n 20 is
    // refused because 20 > 10. memcpy is skipped for n 0, where the pointers may be null.
    if (at > image_.size() || n > image_.size() - at) return false;
    if (n != 0) std::memcpy(dst, image_.data() + at, n);
    return true;
}

namespace {

// The longest the chunk records of a header can be, every one full, once
// its chunk_size and chunk_count have passed their bounds.
uint64_t longest_chunk_records(const ImageHeader& h) noexcept {
    static_assert(MAX_CHUNKS * (IMAGE_CHUNK_HEADER_BYTES + CHUNK_SIZE_MAX) < (uint64_t{1} << 62),
                  "the chunk records' longest length is computed without wrapping");
    return h.chunk_count * (IMAGE_CHUNK_HEADER_BYTES + h.chunk_size);
}

// The header's tests, in the order the reader runs them, against an image
// of L bytes (L >= 64). Once total_length has passed against L, the image
// is total_length bytes long, and every later test is against that. With
// L = UINT64_MAX only total_length's bound by L is left out, and each test
// refuses as the whole run would: the first two give their own errors,
// every later one CorruptedHeader.
Status check_header(const ImageHeader& h, uint64_t L) noexcept {
    if (std::memcmp(h.magic, IMAGE_MAGIC, sizeof h.magic) != 0) return corrupted();
    if (h.version != IMAGE_VERSION) return ArenaError{ArenaErrorKind::UnsupportedVersion, h.version, IMAGE_VERSION};
    // total_length must cover at least a header and no more than the bytes actually present.
    if (h.total_length > L || h.total_length < IMAGE_HEADER_BYTES) return corrupted();
    const uint64_t length = h.total_length;
    if (h.chunk_size < CHUNK_SIZE_MIN || h.chunk_size > CHUNK_SIZE_MAX) return corrupted();
    if (h.chunk_count > MAX_CHUNKS) return corrupted();
    if (h.chunk_size % RECORD_ALIGN != 0) return corrupted();
    // Both factors are bounded above, so the product cannot wrap.
    if (h.chunk_count * h.chunk_size > MAX_CAPACITY_LIMIT) return corrupted();
    // Every chunk needs at least its record header inside the image, and every entry its own
    // bytes. This also keeps IMAGE_ENTRY_BYTES * entry_count from exceeding length.
    if (h.chunk_count > length / IMAGE_CHUNK_HEADER_BYTES) return corrupted();
    if (h.entry_count > length / IMAGE_ENTRY_BYTES) return corrupted();
    if (h.entries_offset > length || h.chunks_offset > length) return corrupted();
    // No longer than the counts allow: the header, the entries and every
    // chunk record full. The entries fit the length (tested above).
    const uint64_t past_entries = length - IMAGE_ENTRY_BYTES * h.entry_count;
    // After the header and entries, the rest of the image must be coverable by chunk records that
    // are all full. Slack beyond that is refused, so an image's length is bounded by its counts.
    // The first test keeps the subtraction from wrapping.
    if (past_entries > IMAGE_HEADER_BYTES && past_entries - IMAGE_HEADER_BYTES > longest_chunk_records(h)) {
        return corrupted();
    }
    return std::nullopt;
}

// The cap of the arena that a load with the cap `cap` gives the image:
// `cap` up to 2^36, raised to one chunk.
uint64_t load_cap(const ImageHeader& h, uint64_t cap) noexcept {
    // Example: cap UINT64_MAX gives 2^36, and cap 0 gives one chunk. Either way the result meets
    // the constructor's cap rule for a checked header.
    const uint64_t limit = cap < MAX_CAPACITY_LIMIT ? cap : MAX_CAPACITY_LIMIT;
    return limit > h.chunk_size ? limit : h.chunk_size;
}

// Whether the chunks of a header that has passed its tests claim more than
// that cap: the load refuses the image then, before it reads past the
// header. Both factors are bounded above, so the product cannot wrap.
bool chunks_over_cap(const ImageHeader& h, uint64_t cap) noexcept {
    // Example: 10 chunks of 1 MiB against a cap of 4 MiB are refused.
    return h.chunk_count * h.chunk_size > load_cap(h, cap);
}

// How many of the header's entries lie inside the image (a header that has
// passed its tests).
uint64_t entries_inside(const ImageHeader& h) noexcept {
    // entries_offset is at most total_length after check_header, so the room cannot wrap. Only
    // whole entries before the end count.
    const uint64_t room = (h.total_length - h.entries_offset) / IMAGE_ENTRY_BYTES;
    return h.entry_count < room ? h.entry_count : room;
}

}  // namespace

// From the header bytes alone, plans which byte ranges a load will read: header, entries and chunk
// records. The ranges are sorted and those that touch or overlap are merged, so a header at 0
// followed directly by entries forms one part. The image length is unknown here, hence the check
// against UINT64_MAX.
Result<ImageReadPlan> plan_image_read(Bytes header, uint64_t cap) noexcept {
    if (header.size() < IMAGE_HEADER_BYTES) return corrupted();
    ImageHeader h;
    std::memcpy(&h, header.data(), sizeof h);
    if (Status refused = check_header(h, UINT64_MAX)) return *refused;
    ImagePart all[3] = {{0, IMAGE_HEADER_BYTES}, {0, 0}, {0, 0}};
    // Chunks over the cap leave only the header in the plan, since the load refuses right after
    // reading it.
    if (!chunks_over_cap(h, cap)) {
        const uint64_t after_chunks_offset = h.total_length - h.chunks_offset;
        const uint64_t chunk_records = longest_chunk_records(h);
        all[1] = {h.entries_offset, IMAGE_ENTRY_BYTES * entries_inside(h)};
        // The chunk range ends at whichever comes first: every chunk full, or the end of the
        // image.
        all[2] = {h.chunks_offset, chunk_records < after_chunks_offset ? chunk_records : after_chunks_offset};
    }
    // Sorting by start lets one pass merge neighbours; empty parts are skipped.
    std::sort(std::begin(all), std::end(all), [](const ImagePart& a, const ImagePart& b) { return a.at < b.at; });
    ImageReadPlan plan;
    plan.length = h.total_length;
    for (const ImagePart& part : all) {
        if (part.length == 0) continue;
        if (plan.count != 0 && part.at <= plan.part[plan.count - 1].end()) {
            ImagePart& last = plan.part[plan.count - 1];
            if (part.end() > last.end()) last.length = part.end() - last.at;
        } else {
            plan.part[plan.count++] = part;
        }
    }
    return plan;
}

Result<HalvernBlobMap> HalvernBlobMap::from_bytes_slice_with_max_capacity(Bytes image, uint64_t cap) noexcept {
    MemorySource source(image);
    return from_source_with_max_capacity(source, cap);
}

// Nothing beyond the header is allocated before the header tests and the cap test pass. Chunks
// load before entries, and entries before the slot check that needs both. Any refusal discards the
// partly built map.
Result<HalvernBlobMap> HalvernBlobMap::from_source_with_max_capacity(ImageSource& image, uint64_t cap) noexcept {
    if (image.length() < IMAGE_HEADER_BYTES) return corrupted();
    ImageHeader h;
    if (!image.read(0, &h, sizeof h)) return corrupted();
    if (Status refused = check_header(h, image.length())) return *refused;
    if (chunks_over_cap(h, cap)) return error(ArenaErrorKind::CapRefused);
    HalvernBlobMap out(h.chunk_size, load_cap(h, cap));
    if (Status refused = out.load_chunks(image, h)) return *refused;
    if (Status refused = out.load_entries(image, h)) return *refused;
    if (Status refused = out.check_slots()) return *refused;
    return out;
}

// Chunk records are walked one after another from chunks_offset, each a header then its used
// bytes. The arena's generation ends as the last chunk's.
Status HalvernBlobMap::load_chunks(ImageSource& image, const ImageHeader& h) noexcept {
    const uint64_t L = h.total_length;
    uint64_t p = h.chunks_offset;
    uint64_t previous_used = 0;
    for (uint64_t i = 0; i < h.chunk_count; ++i) {
        if (p > L || L - p < IMAGE_CHUNK_HEADER_BYTES) return corrupted();
        ImageChunkHeader ch;
        if (!image.read(p, &ch, sizeof ch)) return corrupted();
        // Generation 0 is refused; prepare_compaction never produces it.
        if (ch.generation == 0) return corrupted();
        if (ch.used > ch.capacity) return corrupted();
        if (ch.capacity != h.chunk_size) return corrupted();
        // Records sit on 16-byte boundaries, so a chunk's used bytes end on one.
        if (ch.used % RECORD_ALIGN != 0) return corrupted();
        // A chunk is opened only for a record the one before could not take,
        // so two neighbours together hold more than one chunk's capacity.
        // Sparse chunks would let a small file claim up to the cap in
        // zero-filled blocks.
        if (i > 0 && previous_used + ch.used <= ch.capacity) return corrupted();
        previous_used = ch.used;
        const uint64_t data_at = p + IMAGE_CHUNK_HEADER_BYTES;
        // The chunk's bytes must lie inside the image.
        if (ch.used > L - data_at) return corrupted();
        Result<ArenaChunk> chunk = ArenaChunk::from_raw_parts(ch.capacity, ch.used, ch.generation, image, data_at);
        if (!chunk.ok()) return chunk.error();
        if (Status pushed = arena_.push_chunk(std::move(chunk.value()))) return pushed;
        arena_.set_generation(ch.generation);
        // data_at + used <= L, so the rounded sum cannot wrap.
        p = data_at + round_up16(ch.used);
    }
    return std::nullopt;
}

Status HalvernBlobMap::load_entries(ImageSource& image, const ImageHeader& h) noexcept {
    // The entries that lie inside the image, then the refusal of one that
    // runs past its end. Strictly ascending keys, as the writer puts them,
    // are built bottom up into the trie that inserting them in file order
    // makes; other runs go in entry by entry, a repeated key taking its
    // later slot.
    const uint64_t readable = entries_inside(h);
    if (readable != 0) {
        static_assert(sizeof(bulk::KeyValue) == IMAGE_ENTRY_BYTES, "an image entry is read as a (key, value) pair");
        const auto n = static_cast<std::size_t>(readable);
        // The nothrow form turns an allocation failure into AllocationFailed.
        std::unique_ptr<bulk::KeyValue[]> entries(new (std::nothrow) bulk::KeyValue[n]);
        if (!entries) return error(ArenaErrorKind::AllocationFailed);
        if (!image.read(h.entries_offset, entries.get(), n * sizeof(bulk::KeyValue))) return corrupted();
        // This counts the strictly ascending prefix; n is at least 1 here.
        std::size_t ascending = 1;
        while (ascending < n && entries[ascending - 1].key < entries[ascending].key) ++ascending;
        if (ascending == n) {
            map_.build_ascending(entries.get(), n);
        } else {
            for (std::size_t i = 0; i < n; ++i) map_.insert(entries[i].key, entries[i].value);
        }
    }
    if (readable < h.entry_count) return corrupted();
    return std::nullopt;
}

Status HalvernBlobMap::check_slots() noexcept {
    // Every arena slot must name a record of its chunks: one that does not
    // could come to name another key's record after a compaction. The slots
    // are gathered first, so that records scattered over the chunks are
    // fetched ahead of their checks.
    std::vector<uint64_t> slots;
    try {
        // At most one slot per key.
        slots.reserve(len());
    } catch (const std::bad_alloc&) {
        return error(ArenaErrorKind::AllocationFailed);
    }
    map::MapIter walk = map_.iter_fwd_raw();
    while (std::optional<map::Entry> e = walk.next_arena_slot()) slots.push_back(e->value);
    // How many slots ahead each prefetch runs.
    constexpr std::size_t AHEAD = 16;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i + AHEAD < slots.size()) arena_.prefetch_slot(slots[i + AHEAD]);
        const uint64_t bytes = record_bytes(slots[i]);
        // A slot that names no record refuses the whole image.
        if (bytes == 0) return corrupted();
        // push_chunk does not count live bytes, so the live total is rebuilt here, one slot at a
        // time.
        arena_.add_live(bytes);
    }
    return std::nullopt;
}

}  // namespace halvern::blobmap
