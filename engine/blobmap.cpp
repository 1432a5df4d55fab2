// Blob map: value slot codec, arena, map operations and the image file.
#include "blobmap.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "codec.h"
#include "os_random.h"

namespace halvern::blobmap {

static_assert(std::endian::native == std::endian::little,
              "slots, record headers and image fields are little-endian and are read in place");

// ---------------------------------------------------------------------------
// Errors

std::string ArenaError::text() const {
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
    fatal("valid arena error kind");
}

// ---------------------------------------------------------------------------
// Value slots

namespace {

// Index of a character in ALPHABET, or -1.
int alphabet_index(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::optional<uint64_t> digit_slot(Bytes p) noexcept {
    uint64_t slot = TAG_DIGITS_BASE + p.size();
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] < '0' || p[i] > '9') return std::nullopt;
        slot |= uint64_t{static_cast<unsigned char>(p[i] - '0')} << (8 + 4 * i);
    }
    return slot;
}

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

Encoding encode_slot(Bytes p, uint32_t hot_meta) noexcept {
    const std::size_t n = p.size();
    if (n <= TAG_INLINE_MAX) {
        return {Encoding::Kind::Slot, n == 0 ? 0 : (mutate::load_le(p.data(), static_cast<unsigned>(n)) << 8) | n};
    }
    if (hot_meta != 0) {
        return {hot_meta > META_MAX ? Encoding::Kind::MetaOverflow : Encoding::Kind::ArenaNeeded, 0};
    }
    if (n == 8 && p[7] == 0) return {Encoding::Kind::Slot, (mutate::load_le(p.data(), 8) << 8) | TAG_ZERO_ENDED};
    if (n <= DIGITS_MAX) {
        if (std::optional<uint64_t> s = digit_slot(p)) return {Encoding::Kind::Slot, *s};
    }
    if (n == 8 || n == 9) {
        if (std::optional<uint64_t> s = alphabet_slot(p)) return {Encoding::Kind::Slot, *s};
    }
    return {Encoding::Kind::ArenaNeeded, 0};
}

Result<uint64_t> arena_slot(uint64_t offset, uint32_t hot_meta) noexcept {
    if (offset >= HANDLE_LIMIT || offset % RECORD_ALIGN != 0) return error(ArenaErrorKind::CapRefused);
    // offset / 16 lands in bits 8..39.
    return (offset << 4) | (uint64_t{hot_meta & META_MAX} << 40) | TAG_ARENA;
}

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
            v.decoded_buffer()[i] = static_cast<unsigned char>(0x30 | ((slot >> (8 + 4 * i)) & 0xF));
        }
        return v;
    }
    return PayloadView::absent();
}

// ---------------------------------------------------------------------------
// Chunks

namespace {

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
    if (filled < size / 2) return zeroed_block(size);
    auto* data = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
    if (data != nullptr) std::memset(data + filled, 0, static_cast<std::size_t>(size - filled));
    return data;
}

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
    if (offset > used_ || used_ - offset < RECORD_HEADER_BYTES) return std::nullopt;
    RecordHeader h;
    std::memcpy(&h, data_.get() + offset, sizeof h);
    if (h.generation != generation_) return std::nullopt;
    if (h.length > used_ - offset - RECORD_HEADER_BYTES) return std::nullopt;
    return Bytes(data_.get() + offset + RECORD_HEADER_BYTES, h.length);
}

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

std::optional<Bytes> BlobArena::resolve(uint64_t offset) const noexcept {
    const uint64_t i = offset / chunk_size_;
    if (i >= chunks_.size()) return std::nullopt;
    return chunks_[i].get_slice(offset % chunk_size_);
}

void BlobArena::prefetch_slot(uint64_t slot) const noexcept {
    const uint64_t offset = uint64_t{slot_handle(slot)} * RECORD_ALIGN;
    const uint64_t i = offset / chunk_size_;
    const uint64_t u = offset % chunk_size_;
    if (i < chunks_.size() && u < chunks_[i].used()) __builtin_prefetch(chunks_[i].used_bytes().data() + u, 0, 3);
}

std::optional<uint64_t> BlobArena::place_in_current(Bytes payload) noexcept {
    if (!current_chunk_) return std::nullopt;
    ArenaChunk& c = chunks_[*current_chunk_];
    if (!c.has_room(payload.size())) return std::nullopt;
    const uint64_t at = c.append_record(payload);
    live_bytes_ += payload.size() + RECORD_HEADER_BYTES;
    return *current_chunk_ * chunk_size_ + at;
}

Result<uint64_t> BlobArena::alloc_blob_in_new_chunk(Bytes payload) noexcept {
    const uint64_t k = chunks_.size();
    if (k >= MAX_CHUNKS) return error(ArenaErrorKind::CapRefused);
    const uint64_t grown = allocated_bytes_ > UINT64_MAX - chunk_size_ ? UINT64_MAX : allocated_bytes_ + chunk_size_;
    if (grown > max_capacity_) return error(ArenaErrorKind::CapRefused);
    if (chunk_size_ < 1 || chunk_size_ > CHUNK_SIZE_MAX) return error(ArenaErrorKind::AllocationFailed);
    std::optional<ArenaChunk> chunk = ArenaChunk::allocate(chunk_size_, generation_);
    if (!chunk) return error(ArenaErrorKind::AllocationFailed);
    if (payload.size() > chunk_size_ - RECORD_HEADER_BYTES) return error(ArenaErrorKind::AllocationFailed);
    try {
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

Result<PreparedCompaction> BlobArena::prepare_compaction(const map::HalvernMap& map) const noexcept {
    uint64_t fresh_chunk = chunk_size_ < CHUNK_SIZE_MIN ? CHUNK_SIZE_MIN : chunk_size_;
    fresh_chunk = round_up16(fresh_chunk > CHUNK_SIZE_MAX ? CHUNK_SIZE_MAX : fresh_chunk);
    const uint32_t next_generation = generation_ == UINT32_MAX ? 1 : generation_ + 1;
    PreparedCompaction out{BlobArena(fresh_chunk, max_capacity_, next_generation), {}};
    if (map.len() != 0) {
        try {
            out.moved.reserve(map.len());
        } catch (const std::bad_alloc&) {
            return error(ArenaErrorKind::AllocationFailed);
        }
    }
    map::MapIter walk = map.iter_fwd_raw();
    while (std::optional<map::Entry> e = walk.next_arena_slot()) {
        const std::optional<Bytes> record = resolve_slot(e->value);
        if (!record) continue;  // left as it is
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

CompactionResult BlobArena::apply_compaction(map::HalvernMap& map, PreparedCompaction prepared) noexcept {
    CompactionResult r{};
    r.live_before = live_bytes_;
    r.allocated_before = allocated_bytes_;
    r.chunks_before = chunks_.size();
    r.moved = prepared.moved.size();
    for (const map::Entry& e : prepared.moved) {
        if (uint64_t* slot = map.value_slot(e.key)) *slot = e.value;
    }
    std::vector<map::Entry>().swap(prepared.moved);
    std::vector<ArenaChunk> old = std::exchange(chunks_, std::move(prepared.fresh.chunks_));
    current_chunk_ = prepared.fresh.current_chunk_;
    allocated_bytes_ = prepared.fresh.allocated_bytes_;
    live_bytes_ = prepared.fresh.live_bytes_;
    set_marks();
    generation_ = prepared.fresh.generation_;
    dispose_chunks(std::move(old));
    r.live_after = live_bytes_;
    r.allocated_after = allocated_bytes_;
    r.chunks_after = chunks_.size();
    return r;
}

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

void BlobArena::dispose_chunks(std::vector<ArenaChunk> chunks) noexcept { chunks.clear(); }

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
    HALVERN_CHECK(chunk_size >= CHUNK_SIZE_MIN && chunk_size <= CHUNK_SIZE_MAX && chunk_size % RECORD_ALIGN == 0);
    HALVERN_CHECK(max_capacity >= chunk_size && max_capacity <= MAX_CAPACITY_LIMIT);
}

PayloadView HalvernBlobMap::resolve(const uint64_t& slot) const noexcept {
    std::variant<PayloadView, ArenaRef> d = decode_slot(slot);
    if (const PayloadView* view = std::get_if<PayloadView>(&d)) return *view;
    const ArenaRef ref = std::get<ArenaRef>(d);
    const std::optional<Bytes> record = arena_.resolve_meta(ref.handle);
    return record ? PayloadView::in_arena(*record, ref.hot_meta) : PayloadView::absent();
}

uint64_t HalvernBlobMap::record_bytes(uint64_t slot) const noexcept {
    const std::optional<Bytes> record = arena_.resolve_slot(slot);
    return record ? record->size() + RECORD_HEADER_BYTES : 0;
}

PayloadView HalvernBlobMap::get(uint64_t key) const noexcept {
    const uint64_t* slot = map_.value_slot(key);
    return slot == nullptr ? PayloadView::absent() : resolve(*slot);
}

Result<uint64_t> HalvernBlobMap::alloc_payload(Bytes payload) noexcept {
    if (payload.size() > arena_.chunk_size() - RECORD_HEADER_BYTES) return error(ArenaErrorKind::AllocationFailed);
    if (std::optional<uint64_t> at = arena_.place_in_current(payload)) return *at;
    Result<uint64_t> opened = arena_.alloc_blob_in_new_chunk(payload);
    if (!opened.ok() && opened.error().kind == ArenaErrorKind::CapRefused) return alloc_after_reclaim(payload);
    return opened;
}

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
        arena_.set_marks();
        return prepared.error();
    }
    arena_.apply_compaction(map_, std::move(prepared.value()));
    if (payload.size() > arena_.chunk_size() - RECORD_HEADER_BYTES) return error(ArenaErrorKind::AllocationFailed);
    if (std::optional<uint64_t> at = arena_.place_in_current(payload)) return *at;
    Result<uint64_t> opened = arena_.alloc_blob_in_new_chunk(payload);
    if (!opened.ok() && opened.error().kind == ArenaErrorKind::CapRefused) return error(ArenaErrorKind::ArenaFull);
    return opened;
}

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
    const std::optional<uint64_t> removed = map_.remove(key);
    if (!removed) return false;
    arena_.remove_live(record_bytes(*removed));
    return true;
}

void HalvernBlobMap::clear() noexcept {
    map_.clear_entries();
    map_.shrink_to_fit();
    arena_.reset();
}

Result<CompactionResult> HalvernBlobMap::compact() noexcept {
    Result<PreparedCompaction> prepared = arena_.prepare_compaction(map_);
    if (!prepared.ok()) return prepared.error();
    return arena_.apply_compaction(map_, std::move(prepared.value()));
}

// ---------------------------------------------------------------------------
// Image writer

struct ImageHeader {
    unsigned char magic[8];
    uint32_t version;
    uint32_t reserved;
    uint64_t entry_count;
    uint64_t entries_offset;
    uint64_t chunks_offset;
    uint64_t total_length;
    uint64_t chunk_size;
    uint64_t chunk_count;
};
static_assert(sizeof(ImageHeader) == IMAGE_HEADER_BYTES && offsetof(ImageHeader, entry_count) == 16 &&
                  offsetof(ImageHeader, chunk_count) == 56,
              "the header is written and read as it lies in the file");

namespace {

struct ChunkRecordHeader {
    uint64_t capacity;
    uint64_t used;
    uint32_t generation;
    uint32_t reserved;
};
static_assert(sizeof(ChunkRecordHeader) == IMAGE_CHUNK_HEADER_BYTES, "capacity, used, generation, reserved");

constexpr unsigned char ZERO_FILL[RECORD_ALIGN] = {};

}  // namespace

uint64_t HalvernBlobMap::image_length() const noexcept {
    uint64_t total = IMAGE_HEADER_BYTES + IMAGE_ENTRY_BYTES * len();
    for (uint64_t i = 0; i < arena_.chunk_count(); ++i) {
        total += IMAGE_CHUNK_HEADER_BYTES + round_up16(arena_.chunk(i).used());
    }
    return total;
}

template <class Sink>
std::optional<uint64_t> HalvernBlobMap::save_to_writer(Sink& sink) const {
    const uint64_t total = image_length();
    ImageHeader h{};
    std::memcpy(h.magic, IMAGE_MAGIC, sizeof h.magic);
    h.version = IMAGE_VERSION;
    h.entry_count = len();
    h.entries_offset = IMAGE_HEADER_BYTES;
    h.chunks_offset = IMAGE_HEADER_BYTES + IMAGE_ENTRY_BYTES * h.entry_count;
    h.total_length = total;
    h.chunk_size = arena_.chunk_size();
    h.chunk_count = arena_.chunk_count();
    if (!sink.write(&h, sizeof h)) return std::nullopt;
    map::MapIter walk = map_.iter_fwd_raw();
    uint64_t entry[2];
    while (walk.step(entry[0], entry[1])) {
        if (!sink.write(entry, sizeof entry)) return std::nullopt;
    }
    for (uint64_t i = 0; i < arena_.chunk_count(); ++i) {
        const ArenaChunk& c = arena_.chunk(i);
        const ChunkRecordHeader ch{c.capacity(), c.used(), c.generation(), 0};
        const uint64_t fill = round_up16(c.used()) - c.used();
        if (!sink.write(&ch, sizeof ch) || !sink.write(c.used_bytes().data(), c.used()) ||
            (fill != 0 && !sink.write(ZERO_FILL, fill))) {
            return std::nullopt;
        }
    }
    return total;
}

template std::optional<uint64_t> HalvernBlobMap::save_to_writer<VectorSink>(VectorSink&) const;
template std::optional<uint64_t> HalvernBlobMap::save_to_writer<FdSink>(FdSink&) const;

bool VectorSink::write(const void* data, std::size_t size) noexcept {
    try {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

std::string os_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

IoError os_error(int code) noexcept { return IoError{code, os_text(code)}; }

}  // namespace

// ---------------------------------------------------------------------------
// Image reader

bool MemorySource::read(uint64_t at, void* dst, std::size_t n) noexcept {
    if (at > image_.size() || n > image_.size() - at) return false;
    if (n != 0) std::memcpy(dst, image_.data() + at, n);
    return true;
}

bool FileSource::read(uint64_t at, void* dst, std::size_t n) noexcept {
    if (at > length_ || n > length_ - at) return false;
    auto* p = static_cast<unsigned char*>(dst);
    while (n != 0) {
        const ssize_t got = ::pread(fd_, p, n > SSIZE_MAX ? SSIZE_MAX : n, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;  // the file ends before its length: it shrank
        p += got;
        at += static_cast<uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

namespace {

ArenaError corrupted() noexcept { return error(ArenaErrorKind::CorruptedHeader); }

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
    if (h.total_length > L || h.total_length < IMAGE_HEADER_BYTES) return corrupted();
    const uint64_t length = h.total_length;
    if (h.chunk_size < CHUNK_SIZE_MIN || h.chunk_size > CHUNK_SIZE_MAX) return corrupted();
    if (h.chunk_count > MAX_CHUNKS) return corrupted();
    if (h.chunk_size % RECORD_ALIGN != 0) return corrupted();
    // Both factors are bounded above, so the product cannot wrap.
    if (h.chunk_count * h.chunk_size > MAX_CAPACITY_LIMIT) return corrupted();
    if (h.chunk_count > length / IMAGE_CHUNK_HEADER_BYTES) return corrupted();
    if (h.entry_count > length / IMAGE_ENTRY_BYTES) return corrupted();
    if (h.entries_offset > length || h.chunks_offset > length) return corrupted();
    // No longer than the counts allow: the header, the entries and every
    // chunk record full. The entries fit the length (tested above).
    const uint64_t past_entries = length - IMAGE_ENTRY_BYTES * h.entry_count;
    if (past_entries > IMAGE_HEADER_BYTES && past_entries - IMAGE_HEADER_BYTES > longest_chunk_records(h)) {
        return corrupted();
    }
    return std::nullopt;
}

// The cap of the arena that a load with the cap `cap` gives the image:
// `cap` up to 2^36, raised to one chunk.
uint64_t load_cap(const ImageHeader& h, uint64_t cap) noexcept {
    const uint64_t limit = cap < MAX_CAPACITY_LIMIT ? cap : MAX_CAPACITY_LIMIT;
    return limit > h.chunk_size ? limit : h.chunk_size;
}

// Whether the chunks of a header that has passed its tests claim more than
// that cap: the load refuses the image then, before it reads past the
// header. Both factors are bounded above, so the product cannot wrap.
bool chunks_over_cap(const ImageHeader& h, uint64_t cap) noexcept {
    return h.chunk_count * h.chunk_size > load_cap(h, cap);
}

// How many of the header's entries lie inside the image (a header that has
// passed its tests).
uint64_t entries_inside(const ImageHeader& h) noexcept {
    const uint64_t room = (h.total_length - h.entries_offset) / IMAGE_ENTRY_BYTES;
    return h.entry_count < room ? h.entry_count : room;
}

}  // namespace

Result<HalvernBlobMap> HalvernBlobMap::from_bytes_slice_with_max_capacity(Bytes image, uint64_t cap) noexcept {
    MemorySource source(image);
    return from_source_with_max_capacity(source, cap);
}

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

Status HalvernBlobMap::load_chunks(ImageSource& image, const ImageHeader& h) noexcept {
    const uint64_t L = h.total_length;
    uint64_t p = h.chunks_offset;
    uint64_t previous_used = 0;
    for (uint64_t i = 0; i < h.chunk_count; ++i) {
        if (p > L || L - p < IMAGE_CHUNK_HEADER_BYTES) return corrupted();
        ChunkRecordHeader ch;
        if (!image.read(p, &ch, sizeof ch)) return corrupted();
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
        std::unique_ptr<bulk::KeyValue[]> entries(new (std::nothrow) bulk::KeyValue[n]);
        if (!entries) return error(ArenaErrorKind::AllocationFailed);
        if (!image.read(h.entries_offset, entries.get(), n * sizeof(bulk::KeyValue))) return corrupted();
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
        slots.reserve(len());
    } catch (const std::bad_alloc&) {
        return error(ArenaErrorKind::AllocationFailed);
    }
    map::MapIter walk = map_.iter_fwd_raw();
    while (std::optional<map::Entry> e = walk.next_arena_slot()) slots.push_back(e->value);
    constexpr std::size_t AHEAD = 16;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i + AHEAD < slots.size()) arena_.prefetch_slot(slots[i + AHEAD]);
        const uint64_t bytes = record_bytes(slots[i]);
        if (bytes == 0) return corrupted();
        arena_.add_live(bytes);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files

namespace {

constexpr const char* NUL_IN_NAME = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

// Closes a descriptor on scope exit unless released.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports the close's own failure (0 or errno).
    int close() noexcept {
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

// Runs `stretch` as one stretch of a wait through `waits`: whether the wait
// goes on.
template <class Stretch>
bool pass(const Waits& waits, Stretch& stretch) {
    return waits.pass([](void* context) { (*static_cast<Stretch*>(context))(); }, &stretch);
}

IoError wait_stopped() { return IoError{WAIT_STOPPED, "the wait was stopped"}; }

// Whether a read of `fd` would not wait, after waiting up to `timeout_ms`
// for that: it has bytes, or its end or a failure to report. A pipe that no
// writer has opened yet is not readable, though a read would report its end.
bool readable(int fd, int timeout_ms) noexcept {
    struct pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, timeout_ms) > 0;
}

// Whether a write to `fd` would not wait, after waiting up to `timeout_ms`
// for that: it has room, or a failure to report (a pipe whose readers have
// all gone).
bool writable(int fd, int timeout_ms) noexcept {
    struct pollfd ready{fd, POLLOUT, 0};
    return ::poll(&ready, 1, timeout_ms) > 0;
}

}  // namespace

FdSink::Step FdSink::write_some(const unsigned char*& data, std::size_t& size) noexcept {
    for (;;) {
        const ssize_t n = ::write(fd_, data, size > SSIZE_MAX ? SSIZE_MAX : size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            return Step::Wrote;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Step::Full;
        failure_ = n < 0 ? os_error(errno) : IoError{0, "failed to write whole buffer"};
        return Step::Failed;
    }
}

bool FdSink::write_through(const unsigned char* data, std::size_t size) {
    using clock = std::chrono::steady_clock;
    while (size != 0) {
        // What the file takes is written at once. Only a file opened
        // without blocking, a pipe or a device, takes nothing while full.
        Step step = write_some(data, size);
        if (step == Step::Failed) return false;
        if (step == Step::Wrote) continue;
        // Full: wait in a stretch, which writes what the file takes until
        // it has lasted WAIT_STRETCH, so that a reader a little slower than
        // this writer costs one stretch in a while rather than one a write.
        auto stretch = [&] {
            const clock::time_point until = clock::now() + WAIT_STRETCH;
            while (size != 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
                if (left.count() <= 0 || !writable(fd_, static_cast<int>(left.count()))) return;
                step = write_some(data, size);
                if (step == Step::Failed) return;
            }
        };
        if (!pass(waits_, stretch)) {
            failure_ = wait_stopped();
            return false;
        }
        if (step == Step::Failed) return false;
    }
    return true;
}

bool FdSink::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) unsigned char[BUFFER_BYTES]);
        if (!buffer_) return write_through(p, size);
    }
    if (size > BUFFER_BYTES - filled_) {
        if (!flush()) return false;
        if (size >= BUFFER_BYTES) return write_through(p, size);
    }
    std::memcpy(buffer_.get() + filled_, p, size);
    filled_ += size;
    return true;
}

bool FdSink::flush() {
    const std::size_t n = std::exchange(filled_, 0);
    return n == 0 || write_through(buffer_.get(), n);
}

namespace {

// What a wait for a file is for: its lock, or a lease on it to be given up.
enum class Awaited : uint8_t { Lock, Lease };

// What the waits of one call for a file (for leases on it to be given up,
// and for its lock) may still take: all of them together go on for
// waits.lock_bound(), and the wait that finds nothing left gives up.
class WaitAllowance {
  public:
    explicit WaitAllowance(const Waits& waits) noexcept : waits_(waits), left_(waits.lock_bound()) {}
    WaitAllowance(const WaitAllowance&) = delete;
    WaitAllowance& operator=(const WaitAllowance&) = delete;

    // The caller's waits, for a wait of the call that has no bound of its
    // own but theirs (a pipe's reader, or room in it).
    const Waits& waits() const noexcept { return waits_; }
    bool spent() const noexcept { return left_ <= clock::duration::zero(); }
    // Runs `stretch` as one stretch of a wait through the waits, drawing
    // the time it takes from the allowance: whether the wait goes on.
    template <class Stretch>
    bool pass(Stretch& stretch) {
        const clock::time_point start = clock::now();
        const bool goes_on = blobmap::pass(waits_, stretch);
        left_ -= clock::now() - start;
        return goes_on;
    }
    // The failure of the call once the allowance is spent, found so by a
    // wait for `awaited` on the file at `path`: EAGAIN with a text naming
    // the file and what it waited for.
    IoError gave_up(const std::string& path, Awaited awaited) const {
        const std::chrono::duration<double> bound = waits_.lock_bound();
        char waited[32];
        std::snprintf(waited, sizeof waited, "%g", bound.count());
        if (awaited == Awaited::Lock) {
            return IoError{EAGAIN, path + " is locked: gave up after waiting " + waited + " s for its lock"};
        }
        return IoError{EAGAIN,
                       path + " is leased: gave up after waiting " + waited + " s for its lease to be given up"};
    }

  private:
    using clock = std::chrono::steady_clock;
    const Waits& waits_;
    clock::duration left_;
};

// A pause of less than a second.
void sleep_for(std::chrono::milliseconds pause) noexcept {
    const struct timespec t{0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
    ::nanosleep(&t, nullptr);
}

// Tells a wait for a file's lock when the file is closed anywhere: a lock
// ends with its description's last close, so that is when another try may
// win. An inotify watch on the open file, or none where it cannot be had
// (then the wait only pauses).
class CloseWatch {
  public:
    explicit CloseWatch(int fd) noexcept : watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (watch_.get() < 0) return;
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::inotify_add_watch(watch_.get(), self, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) (void)watch_.close();
    }
    // Waits up to `pause` for a close (without a watch, the whole pause).
    void wait(std::chrono::milliseconds pause) noexcept {
        if (watch_.get() < 0) {
            sleep_for(pause);
            return;
        }
        struct pollfd closed{watch_.get(), POLLIN, 0};
        if (::poll(&closed, 1, static_cast<int>(pause.count())) <= 0) return;
        alignas(struct inotify_event) char events[4096];
        while (::read(watch_.get(), events, sizeof events) > 0) {
        }
    }

  private:
    Fd watch_;
};

// Takes a lock over the whole of an open file, a read lock (F_RDLCK) or a
// write lock (F_WRLCK), owned by its open file description: it ends when
// the description's last descriptor is closed. While another holds one that
// conflicts, the lock is tried again whenever the file is closed somewhere
// and at the latest after a pause (1 ms, doubling up to WAIT_STRETCH), each
// wait drawn from `allowance`, until it is spent; then EAGAIN with a text
// naming `path`. None when the lock is held, or when the file system has no
// such locks, where the file is used without one.
std::optional<IoError> lock_file(int fd, short type, const std::string& path, WaitAllowance& allowance) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
    std::optional<CloseWatch> closes;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) return std::nullopt;
        if (!closes) {
            // Watched from before the next try, so that no close between
            // the two goes unseen.
            closes.emplace(fd);
            continue;
        }
        if (allowance.spent()) return allowance.gave_up(path, Awaited::Lock);
        auto wait = [&] { closes->wait(pause); };
        if (!allowance.pass(wait)) return wait_stopped();
        pause = std::min(pause * 2, WAIT_STRETCH);
    }
}

// Opens `path` with `flags`, which hold O_NONBLOCK, setting `fd` to the
// descriptor, or to -1 with errno set when the open fails. Such an open of
// a regular file under a lease that another holds (the file's owner, or a
// file server) fails with EWOULDBLOCK while the kernel asks the holder to
// give the lease up, and succeeds once it has: the open is then tried
// again after pauses (1 ms, doubling up to WAIT_STRETCH), each drawn from
// `allowance`, until it is spent; then it gives up as lock_file does, its
// text naming the lease. Only regular files carry leases, so anything else
// that answers EWOULDBLOCK (a busy device) fails at once. Returns the
// failure of a wait that gave up or was stopped, else none. A file that
// O_CREAT makes gets `mode`.
std::optional<IoError> open_after_lease_breaks(const std::string& path, int flags, WaitAllowance& allowance,
                                               int& fd, mode_t mode = 0) {
    std::chrono::milliseconds pause{1};
    for (;;) {
        fd = ::open(path.c_str(), flags, mode);
        if (fd >= 0 || errno != EWOULDBLOCK) return std::nullopt;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            errno = EWOULDBLOCK;
            return std::nullopt;
        }
        if (allowance.spent()) return allowance.gave_up(path, Awaited::Lease);
        auto wait = [&] { sleep_for(pause); };
        if (!allowance.pass(wait)) return wait_stopped();
        pause = std::min(pause * 2, WAIT_STRETCH);
    }
}

// Opens `path` for writing as open_after_lease_breaks does, and waits
// while it names a pipe that no one reads: the open, which cannot wait for
// a reader without blocking, fails then with ENXIO, and is tried again
// after pauses (1 ms, doubling up to WAIT_STRETCH), each run through the
// caller's waits, with no bound: the wait ends only when they stop it (a
// lease's break draws on `allowance`). Anything else that answers ENXIO (a socket, a device without its unit)
// fails at once.
std::optional<IoError> open_when_read(const std::string& path, int flags, mode_t mode, WaitAllowance& allowance,
                                      int& fd) {
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (std::optional<IoError> not_had = open_after_lease_breaks(path, flags, allowance, fd, mode)) {
            return not_had;
        }
        if (fd >= 0 || errno != ENXIO) return std::nullopt;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
            errno = ENXIO;
            return std::nullopt;
        }
        auto wait = [&] { sleep_for(pause); };
        if (!pass(allowance.waits(), wait)) return wait_stopped();
        pause = std::min(pause * 2, WAIT_STRETCH);
    }
}

std::variant<uint64_t, IoError> write_image(const HalvernBlobMap& map, int fd, const Waits& waits) {
    FdSink sink(fd, waits);
    const std::optional<uint64_t> total = map.save_to_writer(sink);
    if (!total || !sink.flush()) return sink.failure();
    return *total;
}

// Writes all `size` bytes at `at`, under the rules of FdSink; none or the
// failure.
std::optional<IoError> write_at(int fd, const void* data, std::size_t size, uint64_t at) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size != 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return IoError{0, "failed to write whole buffer"};
        p += n;
        at += static_cast<uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// Passes an image on to a file with its header as zeros, which no load
// takes for an image, and keeps the header to be written last.
class HeaderLastSink {
  public:
    HeaderLastSink(int fd, const Waits& waits) noexcept : out_(fd, waits) {}

    bool write(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        if (held_ < sizeof header_) {
            const std::size_t n = size < sizeof header_ - held_ ? size : sizeof header_ - held_;
            std::memcpy(header_ + held_, p, n);
            if (!out_.write(NO_HEADER, n)) return false;
            held_ += n;
            p += n;
            size -= n;
        }
        return size == 0 || out_.write(p, size);
    }
    bool flush() { return out_.flush(); }
    const IoError& failure() const noexcept { return out_.failure(); }
    const unsigned char* header() const noexcept { return header_; }

    static constexpr unsigned char NO_HEADER[IMAGE_HEADER_BYTES] = {};

  private:
    FdSink out_;
    unsigned char header_[IMAGE_HEADER_BYTES] = {};
    std::size_t held_ = 0;
};

// Reserves the blocks of the file's first `total` bytes, growing it to that
// length when it is shorter; 0 or the errno value. Nothing is written: the
// old bytes stay as they are, and a reservation that fails part-way has the
// file's old length put back. A file system that cannot reserve refuses
// (EOPNOTSUPP).
int reserve(int fd, uint64_t old_length, uint64_t total) noexcept {
    // Called directly: the C library's fallback for file systems without
    // it writes into the file.
    while (::fallocate(fd, 0, 0, static_cast<off_t>(total)) != 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        if (total > old_length) (void)::ftruncate(fd, static_cast<off_t>(old_length));
        return code;
    }
    return 0;
}

// Whether the process's file size limit lets a file be `length` bytes
// long. The reservation meets the limit only where the file grows, while a
// write past it fails wherever it lies.
bool within_size_limit(uint64_t length) noexcept {
    struct rlimit limit;
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || length <= limit.rlim_cur;
}

// Creates a new file in `directory` under a name no other process can
// guess (".halvern-", twelve random characters, ".tmp") with the given mode
// before the file-creation mask; its name goes to `name`. The descriptor,
// or -1 with errno set.
int create_temporary(const std::string& directory, mode_t mode, std::string& name) {
    constexpr int ATTEMPTS = 100;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        unsigned char random[12];  // six bits of each byte pick one character
        os_random::fill(random, sizeof random);
        name = directory + "/.halvern-";
        for (const unsigned char r : random) name += ALPHABET[r & 63];
        name += ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The extended attribute that holds a file's access ACL: entries for the
// owner, the owning group and others, which the mode bits mirror, and for
// named users and groups, bounded by a mask that the group bits then mirror.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
static_assert(ENOTSUP == EOPNOTSUPP, "one errno value tells a file system without ACLs");

// The access ACL of the file at `path`, as the file system stores it: its
// bytes, none (empty) where the file has only its mode bits or the file
// system keeps no ACLs, or no value when it cannot be read.
std::optional<std::vector<char>> access_acl(const std::string& path) {
    // No extended attribute is longer than XATTR_SIZE_MAX, so one read of
    // that size takes the whole ACL.
    std::vector<char> acl(XATTR_SIZE_MAX);
    const ssize_t size = ::getxattr(path.c_str(), ACCESS_ACL, acl.data(), acl.size());
    if (size < 0) {
        if (errno != ENODATA && errno != ENOTSUP) return std::nullopt;
        acl.clear();
    } else {
        acl.resize(static_cast<std::size_t>(size));
    }
    return acl;
}

// Gives the new file `fd` the access ACL `acl` of the file it replaces, or
// where that file has none, takes away the one the directory's default ACL
// gave the new file. True when the two files' ACLs are now alike.
bool carry_access_acl(int fd, const std::vector<char>& acl) noexcept {
    if (acl.empty()) return ::fremovexattr(fd, ACCESS_ACL) == 0 || errno == ENODATA || errno == ENOTSUP;
    return ::fsetxattr(fd, ACCESS_ACL, acl.data(), acl.size(), 0) == 0;
}

// Gives the new file `fd`, which only its owner can open, the owner, group,
// ACL (`acl`, read before the new file was made) and permission bits of the
// file `old` it replaces, as far as the process may set them, and never
// access that the old file denied:
// - owner and group first, so that the bits and ACL entries of the owner
//   and the owning group reach no one else in between; where the process
//   may set only the group, the new file stays the saver's;
// - without the old group the new file has the saver's group, which gets
//   no group bits, and `other` no more than the old group had, as the old
//   group's members now count as others;
// - the ACL before the bits, so that an ACL's mask, which the group bits
//   then stand for, is never taken for the owning group's bits. Where the
//   two files' ACLs cannot be made alike (the old one cannot be read, or
//   the new file refuses it), or the old group:: entry would go to another
//   group, the new file keeps the owner's bits alone;
// - never a set-ID or sticky bit.
// Each step is best effort: one the process may not take leaves the file
// with less access, never more.
void carry_access(int fd, const struct stat& old, const std::optional<std::vector<char>>& acl) noexcept {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    struct stat now;
    const bool same_group = ::fstat(fd, &now) == 0 && now.st_gid == old.st_gid;
    mode_t mode = old.st_mode & 0777;
    if (!acl || (!acl->empty() && !same_group) || !carry_access_acl(fd, *acl)) {
        mode &= 0700;
    } else if (!same_group) {
        mode = (mode & 0700) | (mode & (mode >> 3) & 0007);
    }
    (void)::fchmod(fd, mode);
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The three writers of an image file, one per kind of target; each returns
// the image length or the failure.
//
// save_direct: a target with nothing to keep, a device or a pipe, or a file
// not yet there behind a symbolic link. The image is written straight into
// it (a file is created with the mode 0666 before the file-creation mask).
// It is opened and written without blocking, and waited for, through
// `waits` and without a bound, only while it is a pipe no one reads or it
// is full.
//
// save_by_rename: a regular file, or no file at the path. The image goes
// into a new file in the same directory, synced, then renamed over the
// path: a reader sees the old image or the new one, and a failure leaves
// the old file as it was. Replacing a file, the new one is readable by its
// owner alone until it has the old file's owner and group, then its ACL and
// permission bits, as far as the process may set them and never granting
// access the old file denied (carry_access); a new file gets 0666 before
// the file-creation mask.
//
// save_in_place: a regular file the directory keeps from being replaced.
// What the path names by then is refused unless it is still the file the
// save examined (its owner may have put a pipe, a symbolic link or another
// file there), before it is locked or written. The file is rewritten under
// an exclusive lock, which loads wait for. A file size limit below the
// image's length and a disk without room for it fail the save before a
// byte changes. Then the header is made invalid and synced, the rest
// written, the file cut to the image's length and synced, and the header
// written last, so that a write that stops part-way leaves a file every
// load refuses, never one that mixes the two images.

std::variant<uint64_t, IoError> save_direct(const HalvernBlobMap& map, const std::string& path,
                                            WaitAllowance& allowance) {
    int opened;
    if (std::optional<IoError> not_had =
            open_when_read(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666, allowance, opened)) {
        return *not_had;
    }
    Fd fd(opened);
    if (fd.get() < 0) return os_error(errno);
    std::variant<uint64_t, IoError> r = write_image(map, fd.get(), allowance.waits());
    if (std::holds_alternative<uint64_t>(r)) {
        if (const int code = fd.close()) return os_error(code);
    }
    return r;
}

// The refusals of an in-place save whose target at `path` has become
// something other than a regular file, or another regular file, since the
// save examined it.
IoError not_a_regular_file(const std::string& path) { return IoError{EINVAL, path + " is no longer a regular file"}; }
IoError not_the_file_examined(const std::string& path) {
    return IoError{EINVAL, path + " is no longer the file the save examined"};
}

// `examined`: the file at `path` as the save found it.
std::variant<uint64_t, IoError> save_in_place(const HalvernBlobMap& map, const std::string& path,
                                              const struct stat& examined, WaitAllowance& allowance) {
    // The file's owner may have put something else in its place while the
    // temporary file was written. Opened without following a link (the
    // path was resolved when it was examined, so a link there now was put
    // there since: ELOOP), and without blocking, as the path may name a
    // pipe, whose open would wait for a reader. With no reader there the
    // open fails with ENXIO, which no regular file gives.
    int opened;
    if (std::optional<IoError> not_had =
            open_after_lease_breaks(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, allowance, opened)) {
        return *not_had;
    }
    Fd fd(opened);
    if (fd.get() < 0) return errno == ENXIO || errno == ELOOP ? not_a_regular_file(path) : os_error(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return not_a_regular_file(path);
    if (st.st_dev != examined.st_dev || st.st_ino != examined.st_ino) return not_the_file_examined(path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    if (std::optional<IoError> not_had = lock_file(fd.get(), F_WRLCK, path, allowance)) return *not_had;
    // The length as it is once the lock is held.
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    const uint64_t total = map.image_length();
    if (!within_size_limit(total)) return os_error(EFBIG);
    if (const int code = reserve(fd.get(), static_cast<uint64_t>(st.st_size), total)) return os_error(code);

    if (std::optional<IoError> e = write_at(fd.get(), HeaderLastSink::NO_HEADER, IMAGE_HEADER_BYTES, 0)) return *e;
    if (::fdatasync(fd.get()) != 0) return os_error(errno);
    HeaderLastSink sink(fd.get(), allowance.waits());
    if (!map.save_to_writer(sink) || !sink.flush()) return sink.failure();
    if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return os_error(errno);
    if (::fdatasync(fd.get()) != 0) return os_error(errno);
    if (std::optional<IoError> e = write_at(fd.get(), sink.header(), IMAGE_HEADER_BYTES, 0)) return *e;
    if (::fsync(fd.get()) != 0) return os_error(errno);
    if (const int code = fd.close()) return os_error(code);
    return total;
}

// `existing`: the file at `path` (the target of its links), or none.
std::variant<uint64_t, IoError> save_by_rename(const HalvernBlobMap& map, const std::string& path,
                                               const struct stat* existing, WaitAllowance& allowance) {
    const std::string directory = directory_of(path);
    std::optional<std::vector<char>> acl;
    if (existing) acl = access_acl(path);
    std::string temp;
    Fd fd(create_temporary(directory, existing ? 0600 : 0666, temp));
    if (fd.get() < 0) {
        const int code = errno;
        // A directory that takes no new file, holding a file that may be
        // written: write that file itself.
        if (existing && (code == EACCES || code == EPERM)) return save_in_place(map, path, *existing, allowance);
        return os_error(code);
    }
    auto fail = [&](IoError e) -> std::variant<uint64_t, IoError> {
        ::unlink(temp.c_str());
        return e;
    };
    if (existing) carry_access(fd.get(), *existing, acl);
    std::variant<uint64_t, IoError> r = write_image(map, fd.get(), allowance.waits());
    if (IoError* e = std::get_if<IoError>(&r)) return fail(std::move(*e));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (const int code = fd.close()) return fail(os_error(code));
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        // A sticky directory keeps another user's file from being
        // replaced, though it may still be written where it is.
        if (existing && (code == EPERM || code == EACCES)) return save_in_place(map, path, *existing, allowance);
        return os_error(code);
    }
    // Make the rename itself durable; a directory that cannot be synced
    // still holds the complete file.
    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return r;
}

}  // namespace

std::variant<uint64_t, IoError> save_image_file(const HalvernBlobMap& map, std::string_view path_view,
                                                const Waits& waits) {
    if (has_nul(path_view)) return IoError{EINVAL, NUL_IN_NAME};
    try {
        std::string path(path_view);
        WaitAllowance allowance(waits);
        struct stat st;
        const bool exists = ::stat(path.c_str(), &st) == 0;
        struct stat link;
        if (!exists && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            // A link to a file not yet there: create that file, as opening
            // the path would.
            return save_direct(map, path, allowance);
        }
        if (exists) {
            if (!S_ISREG(st.st_mode)) return save_direct(map, path, allowance);
            // Replace the file a symbolic link names, not the link.
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                path = real;
                std::free(real);
            }
            // Refused wherever writing the file itself would be refused.
            int probe;
            if (std::optional<IoError> not_had =
                    open_after_lease_breaks(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK, allowance, probe)) {
                return *not_had;
            }
            if (probe < 0) return os_error(errno);
            ::close(probe);
        }
        return save_by_rename(map, path, exists ? &st : nullptr, allowance);
    } catch (const std::bad_alloc&) {
        return os_error(ENOMEM);
    }
}

FileBytes::Step FileBytes::read_some(int fd, uint64_t limit, std::size_t expected) noexcept {
    unsigned char* into;
    std::size_t room;
    if (dropping_ != 0) {
        // Bytes to drop go to a scratch piece, whatever the block holds.
        if (!scratch_) scratch_.reset(new (std::nothrow) unsigned char[SKIP_PIECE]);
        if (!scratch_) return Step::Failed;
        into = scratch_.get();
        room = dropping_ < SKIP_PIECE ? static_cast<std::size_t>(dropping_) : SKIP_PIECE;
    } else {
        if (size_ == capacity_) {
            // Sized from the file, one byte over so that the end shows at
            // once; doubled while more comes; never past the limit.
            std::size_t grown;
            if (capacity_ == 0) {
                grown = expected > 0 && expected < SIZE_MAX ? expected + 1 : 4096;
            } else {
                if (capacity_ > SIZE_MAX / 2) return Step::Failed;
                grown = capacity_ * 2;
            }
            if (grown > limit) grown = static_cast<std::size_t>(limit);
            auto* block = static_cast<unsigned char*>(std::realloc(data_.get(), grown));
            if (block == nullptr) return Step::Failed;
            (void)data_.release();
            data_.reset(block);
            capacity_ = grown;
        }
        into = data_.get() + size_;
        room = capacity_ - size_;
    }
    const ssize_t n = ::read(fd, into, room);
    if (n > 0) {
        if (dropping_ != 0) {
            dropping_ -= static_cast<uint64_t>(n);
            skipped_ += static_cast<uint64_t>(n);
        } else {
            size_ += static_cast<std::size_t>(n);
        }
        return Step::Read;
    }
    if (n == 0) return Step::End;
    return errno == EINTR || errno == EAGAIN ? Step::Nothing : Step::Failed;
}

FileBytes::Step FileBytes::read_for_a_stretch(int fd, uint64_t limit, std::size_t expected) noexcept {
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + WAIT_STRETCH;
    Step step = Step::Nothing;
    while (size_ < limit || dropping_ != 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0 || !readable(fd, static_cast<int>(left.count()))) break;
        step = read_some(fd, limit, expected);
        if (step == Step::End || step == Step::Failed) break;
    }
    return step;
}

FileBytes::Outcome FileBytes::read_up_to(int fd, uint64_t limit, const Waits& waits, std::size_t expected) {
    Step step = Step::Read;
    while (size_ < limit && step != Step::End && step != Step::Failed) {
        // Whatever the file has is read at once. A regular file always has
        // bytes (or its end).
        if (readable(fd, 0)) {
            step = read_some(fd, limit, expected);
            if (step != Step::Nothing) continue;
        }
        // Nothing there: wait in a stretch, which reads what comes until it
        // has lasted WAIT_STRETCH, so that a writer a little slower than
        // this reader costs one stretch in a while rather than one a read.
        auto stretch = [&] { step = read_for_a_stretch(fd, limit, expected); };
        if (!pass(waits, stretch)) return Outcome::Stopped;
    }
    return step == Step::Failed ? Outcome::Failed : Outcome::Done;
}

FileBytes::Outcome FileBytes::skip(int fd, uint64_t n, const Waits& waits) {
    // Only in stretches: however long the skip, and however fast the file
    // gives its bytes, other threads run meanwhile and the caller may stop
    // it.
    dropping_ = n;
    Step step = Step::Read;
    while (dropping_ != 0 && step != Step::End && step != Step::Failed) {
        auto stretch = [&] { step = read_for_a_stretch(fd, size_, 0); };
        if (!pass(waits, stretch)) {
            dropping_ = 0;
            return Outcome::Stopped;
        }
    }
    dropping_ = 0;
    return step == Step::Failed ? Outcome::Failed : Outcome::Done;
}

namespace {

// Opens a file to read an image from, setting `fd` to the descriptor, or
// to -1 when it cannot be opened or is a directory, and fills `st`. Opened
// without blocking, so that a pipe with no writer yet is opened at once and
// waited for as its reads are: a read waits for the file to be readable
// first, and a pipe is readable once a writer has written or gone. A write
// lease's break is waited for, drawing on `allowance`; returns the failure
// of that wait, else none.
std::optional<IoError> open_image(std::string_view path_view, WaitAllowance& allowance, struct stat& st, int& fd) {
    fd = -1;
    if (has_nul(path_view)) return std::nullopt;
    int opened;
    if (std::optional<IoError> not_had =
            open_after_lease_breaks(std::string(path_view), O_RDONLY | O_CLOEXEC | O_NONBLOCK, allowance, opened)) {
        return not_had;
    }
    Fd held(opened);
    if (held.get() >= 0 && ::fstat(held.get(), &st) == 0 && !S_ISDIR(st.st_mode)) fd = held.release();
    return std::nullopt;
}

// A stretch of an image: `length` bytes from offset `at`.
struct ImagePart {
    uint64_t at;
    uint64_t length;
    uint64_t end() const noexcept { return at + length; }
};

// The stretches of an image that a load with the cap `cap` may read, given
// its header (which has passed its tests), in image order, apart and not
// touching: the header, the entries and the chunk records, each as far as
// the header's counts reach inside the image, joined where they meet or
// overlap (a writer's image is one stretch). Chunks that claim more than
// the cap leave the header alone: the load refuses the image before it
// reads past it.
struct PartsRead {
    ImagePart part[3] = {};
    std::size_t count = 0;

    PartsRead(const ImageHeader& h, uint64_t cap) noexcept {
        ImagePart all[3] = {{0, IMAGE_HEADER_BYTES}, {0, 0}, {0, 0}};
        if (!chunks_over_cap(h, cap)) {
            const uint64_t after_chunks_offset = h.total_length - h.chunks_offset;
            const uint64_t chunk_records = longest_chunk_records(h);
            all[1] = {h.entries_offset, IMAGE_ENTRY_BYTES * entries_inside(h)};
            all[2] = {h.chunks_offset, chunk_records < after_chunks_offset ? chunk_records : after_chunks_offset};
        }
        std::sort(std::begin(all), std::end(all), [](const ImagePart& a, const ImagePart& b) { return a.at < b.at; });
        for (const ImagePart& p : all) {
            if (p.length == 0) continue;
            if (count != 0 && p.at <= part[count - 1].end()) {
                ImagePart& last = part[count - 1];
                if (p.end() > last.end()) last.length = p.end() - last.at;
            } else {
                part[count++] = p;
            }
        }
    }
};

// The parts of an image that a stream gave, held one after another in
// `kept`: reads inside one part are answered from there, any other read
// fails.
class KeptParts final : public ImageSource {
  public:
    KeptParts(Bytes kept, const PartsRead& parts, uint64_t length) noexcept
        : kept_(kept), parts_(parts), length_(length) {}
    uint64_t length() const noexcept override { return length_; }
    bool read(uint64_t at, void* dst, std::size_t n) noexcept override {
        uint64_t from = 0;  // where the part lies in `kept`
        for (std::size_t i = 0; i < parts_.count; ++i) {
            const ImagePart& p = parts_.part[i];
            if (at >= p.at && at - p.at <= p.length && n <= p.length - (at - p.at)) {
                if (n != 0) std::memcpy(dst, kept_.data() + from + (at - p.at), n);
                return true;
            }
            from += p.length;
        }
        return false;
    }

  private:
    Bytes kept_;
    const PartsRead& parts_;
    uint64_t length_;
};

// Loads from a file whose length shows only as it is read: the header,
// whose tests that need no length run at once, then the rest up to the
// length the header gives the image, of which only the parts the load may
// read are kept; the bytes between them are read and dropped. The answer
// waits for the image's last byte, so that it is the one the same bytes
// give from a file (a stream that ends short is refused as a truncated
// image is, even where its chunks claim more than the cap). A stream thus
// makes its load hold no more than the cap with 24 bytes a chunk, the
// entries it delivers and a skip's piece; /dev/zero, a header.
FileLoad load_stream(int fd, uint64_t max_capacity, const Waits& waits) {
    FileBytes bytes;
    auto failure = [](FileBytes::Outcome outcome) -> std::optional<FileLoad> {
        switch (outcome) {
            case FileBytes::Outcome::Done:
                return std::nullopt;
            case FileBytes::Outcome::Failed:
                return FileLoad(corrupted());
            case FileBytes::Outcome::Stopped:
                break;
        }
        return FileLoad(wait_stopped());
    };
    if (std::optional<FileLoad> failed = failure(bytes.read_up_to(fd, IMAGE_HEADER_BYTES, waits))) {
        return std::move(*failed);
    }
    if (bytes.bytes().size() < IMAGE_HEADER_BYTES) return corrupted();
    ImageHeader h;
    std::memcpy(&h, bytes.bytes().data(), sizeof h);
    if (Status refused = check_header(h, UINT64_MAX)) return *refused;
    // How far into the image the stream has been read.
    auto position = [&] { return bytes.bytes().size() + bytes.skipped(); };
    auto skip_to = [&](uint64_t at) { return failure(bytes.skip(fd, at - position(), waits)); };
    const PartsRead parts(h, max_capacity);
    for (std::size_t i = 0; i < parts.count; ++i) {
        const ImagePart& p = parts.part[i];
        if (p.at > position()) {
            if (std::optional<FileLoad> failed = skip_to(p.at)) return std::move(*failed);
            if (position() < p.at) return corrupted();
        }
        const uint64_t kept = bytes.bytes().size() + (p.end() - position());
        if (std::optional<FileLoad> failed = failure(bytes.read_up_to(fd, kept, waits))) return std::move(*failed);
        if (position() < p.end()) return corrupted();
    }
    if (std::optional<FileLoad> failed = skip_to(h.total_length)) return std::move(*failed);
    if (position() < h.total_length) return corrupted();
    KeptParts source(bytes.bytes(), parts, h.total_length);
    return HalvernBlobMap::from_source_with_max_capacity(source, max_capacity);
}

}  // namespace

bool Waits::pass(void (*stretch)(void*), void* context) const {
    stretch(context);
    return true;
}

std::optional<FileBytes> read_image_file(std::string_view path) noexcept {
    try {
        const Waits waits;
        WaitAllowance allowance(waits);
        struct stat st;
        int opened;
        if (open_image(path, allowance, st, opened)) return std::nullopt;
        const Fd fd(opened);
        if (fd.get() < 0) return std::nullopt;
        FileBytes out;
        const std::size_t expected = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
        if (out.read_up_to(fd.get(), UINT64_MAX, waits, expected) != FileBytes::Outcome::Done) return std::nullopt;
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

FileLoad load_image_file(std::string_view path, uint64_t max_capacity, const Waits& waits) {
    try {
        WaitAllowance allowance(waits);
        struct stat st;
        int opened;
        if (std::optional<IoError> not_had = open_image(path, allowance, st, opened)) return *not_had;
        const Fd fd(opened);
        if (fd.get() < 0) return corrupted();
        if (!S_ISREG(st.st_mode)) return load_stream(fd.get(), max_capacity, waits);
        // Held until the map is built: an in-place save waits for it, and
        // it for one. The length is taken once the lock is held.
        if (std::optional<IoError> not_had = lock_file(fd.get(), F_RDLCK, std::string(path), allowance)) {
            return *not_had;
        }
        if (::fstat(fd.get(), &st) != 0) return corrupted();
        if (st.st_size == 0) return load_stream(fd.get(), max_capacity, waits);
        FileSource source(fd.get(), static_cast<uint64_t>(st.st_size));
        return HalvernBlobMap::from_source_with_max_capacity(source, max_capacity);
    } catch (const std::bad_alloc&) {
        return corrupted();
    }
}

}  // namespace halvern::blobmap
