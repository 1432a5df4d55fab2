// Blob map: u64 keys to byte payloads. Each key's 64-bit value in an
// integer map is its value slot; a payload that no slot form holds lives as
// a record in an append-only arena of fixed-size chunks.
//
// Value slot (u64, little-endian in memory and in the image file; bits
// counted from bit 0, tag in bits 0..7):
//
//   tag 0..7     raw inline: payload byte i in bits 8+8i..15+8i, length = tag,
//                every bit above the last byte 0 (the empty payload is 0)
//   tag 0x10     arena: bits 8..39 handle = arena offset / 16,
//                bits 40..63 hot_meta (24 bits)
//   tag 0x20     zero-ended: 8 bytes whose last is 0; bytes 0..6 in bits 8..63
//   tag 0x22/23  alphabet: 8 / 9 characters of ALPHABET, index i in bits
//                8+6i..13+6i, bits above the last index 0
//   tag 0x28..2E digits: 8..14 ASCII digits, digit i in bits 8+4i..11+4i
//   other tags   no valid slot: such an entry reads as absent
//
// Only the arena form keeps hot_meta; every other form reads back as 0.
//
// Arena: chunks of `chunk_size` bytes (4096..2^30, a multiple of 16), at
// most 65,536, allocated zero-filled and never resized or moved. Chunk i
// covers arena offsets [i * chunk_size, (i + 1) * chunk_size). A record is
//
//   bytes 0..3   payload length n (u32)      at a 16-aligned in-chunk offset
//   bytes 4..7   generation of its chunk (u32)
//   bytes 8..    the n payload bytes; the chunk's `used` then rounds up to 16
//
// Records are appended to the newest chunk only; a replaced or removed
// payload stays behind as dead bytes until a compaction copies every live
// record, in key order, into fresh chunks of the next generation. A record
// resolves only when its header lies inside the chunk's used bytes, carries
// the chunk's generation and its payload ends inside the used bytes too.
//
// Image file (all integers little-endian):
//
//   header   64 bytes: "HALVERN\0", version u32 = 2, reserved u32,
//            entry_count, entries_offset (64), chunks_offset,
//            total_length, chunk_size, chunk_count (u64 each)
//   entries  entry_count x (key u64, slot u64), ascending keys
//   chunks   chunk_count x (capacity u64, used u64, generation u32,
//            reserved u32, the chunk's first `used` bytes, zero fill to 16)
//
// Arena handles are offsets inside the arena, so an image reloads without
// rewriting a slot. The loader reads through an ImageSource: the image in
// memory, or an open file whose chunk bytes are read straight into their
// blocks, with no whole-file copy in between. It checks every count, offset,
// length and generation against the source's length and the records before
// using it, and a source that cannot give bytes below its length (a file
// that shrank meanwhile) is refused as a truncated image is. Entries in
// strictly ascending key order, as the writer puts them, are built bottom
// up into the trie that inserting them in that order makes. As a
// chunk is opened only for a record the newest one cannot take, any two
// neighbouring chunks use more than one chunk's capacity together; the
// loader refuses images that break this, so the chunk memory a file makes
// the loader allocate is at most about twice its size, plus one chunk.
//
// An image is as long as its header's total_length says, however it is
// read: bytes past it are not the image, so a record or entry that runs
// past it is refused whether a file, memory or a pipe holds the bytes, and
// a total_length above what the header's counts can hold (the header, the
// entries, and every chunk record full) is refused before anything past the
// header is read.
//
// How an image is saved to and loaded from a path (files, pipes, their
// locks and waits) is image_file's part. The engine reports every refusal
// as an ArenaError value and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "map.h"

namespace halvern::blobmap {

using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

using Bytes = std::span<const unsigned char>;

// ---------------------------------------------------------------------------
// Errors

enum class ArenaErrorKind : uint8_t {
    AllocationFailed,
    CapRefused,
    ArenaFull,
    MetaOverflow,
    NoMetaField,
    InvalidOffset,
    GenerationMismatch,
    CorruptedHeader,
    UnsupportedVersion,
};

struct ArenaError {
    ArenaErrorKind kind;
    uint32_t found = 0;      // UnsupportedVersion: the image's version
    uint32_t supported = 0;  // UnsupportedVersion: the version this build reads

    // The fixed display text of the variant.
    std::string text() const;
    bool operator==(const ArenaError&) const = default;
};

// A value or the error that prevented it.
template <class T>
class Result {
  public:
    Result(T value) noexcept : v_(std::in_place_index<0>, std::move(value)) {}
    Result(ArenaError error) noexcept : v_(std::in_place_index<1>, error) {}

    bool ok() const noexcept { return v_.index() == 0; }
    T& value() noexcept { return std::get<0>(v_); }
    const T& value() const noexcept { return std::get<0>(v_); }
    const ArenaError& error() const noexcept { return std::get<1>(v_); }

  private:
    std::variant<T, ArenaError> v_;
};

// Success (none) or the error of an operation without a value.
using Status = std::optional<ArenaError>;

inline ArenaError error(ArenaErrorKind kind) noexcept { return ArenaError{kind}; }
// The refusal of an image that cannot be read as one.
inline ArenaError corrupted() noexcept { return error(ArenaErrorKind::CorruptedHeader); }

// ---------------------------------------------------------------------------
// Value slots

inline constexpr uint64_t TAG_MASK = 0xff;
inline constexpr uint64_t TAG_INLINE_MAX = 7;
inline constexpr uint64_t TAG_ARENA = 0x10;
inline constexpr uint64_t TAG_ZERO_ENDED = 0x20;
inline constexpr uint64_t TAG_ALPHABET8 = 0x22;
inline constexpr uint64_t TAG_ALPHABET9 = 0x23;
inline constexpr uint64_t TAG_DIGITS_BASE = 0x20;  // tag = base + digit count (8..14)
inline constexpr unsigned DIGITS_MIN = 8;
inline constexpr unsigned DIGITS_MAX = 14;
inline constexpr uint32_t META_MAX = 0xFFFFFF;       // the 24-bit hot_meta field
inline constexpr uint64_t HANDLE_LIMIT = uint64_t{1} << 36;  // offsets with a handle lie below
inline constexpr unsigned DECODED_MAX = 14;          // longest payload a packed form holds

inline constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
static_assert(sizeof(ALPHABET) == 65, "64 characters, six bits per index");
static_assert(TAG_ARENA == iter::RawIter<true>::ARENA_SLOT_TAG,
              "the compaction walk picks arena slots by this tag");

inline constexpr uint64_t slot_tag(uint64_t slot) noexcept { return slot & TAG_MASK; }
inline constexpr bool is_arena_slot(uint64_t slot) noexcept { return slot_tag(slot) == TAG_ARENA; }
// hot_meta of a slot: bits 40..63 of an arena slot, 0 for every other form.
inline constexpr uint32_t slot_hot_meta(uint64_t slot) noexcept {
    return is_arena_slot(slot) ? static_cast<uint32_t>(slot >> 40) : 0;
}
inline constexpr uint32_t slot_handle(uint64_t slot) noexcept { return static_cast<uint32_t>(slot >> 8); }

// What encoding a payload gives: a finished slot, the need of an arena
// record (the slot then comes from arena_slot), or MetaOverflow.
struct Encoding {
    enum class Kind : uint8_t { Slot, ArenaNeeded, MetaOverflow };
    Kind kind;
    uint64_t slot;  // Kind::Slot only
};

// Tries, in order: raw inline (any hot_meta, not stored), then for
// hot_meta 0 the zero-ended, digit and alphabet forms; anything else needs
// the arena, where a hot_meta above 24 bits is refused.
Encoding encode_slot(Bytes payload, uint32_t hot_meta) noexcept;

// The arena slot of a record at `offset`: CapRefused when the offset has no
// handle (2^36 or more, or not a multiple of 16).
Result<uint64_t> arena_slot(uint64_t offset, uint32_t hot_meta) noexcept;

// One key's payload as a read hands it out, without copying. Inline and
// arena views point into the map or the arena and are valid until the map
// next changes; a decoded view holds its bytes itself.
class PayloadView {
  public:
    enum class Kind : uint8_t { Absent, Inline, Arena, Decoded };

    static PayloadView absent() noexcept { return PayloadView(); }
    static PayloadView in_slot(const unsigned char* bytes, uint32_t length) noexcept {
        PayloadView v;
        v.kind_ = Kind::Inline;
        v.ptr_ = bytes;
        v.length_ = length;
        return v;
    }
    static PayloadView in_arena(Bytes payload, uint32_t hot_meta) noexcept {
        PayloadView v;
        v.kind_ = Kind::Arena;
        v.ptr_ = payload.data();
        v.length_ = static_cast<uint32_t>(payload.size());
        v.hot_meta_ = hot_meta;
        return v;
    }
    // Length 8..14; the caller fills decoded_buffer().
    static PayloadView decoded(uint32_t length) noexcept {
        PayloadView v;
        v.kind_ = Kind::Decoded;
        v.length_ = length;
        return v;
    }

    Kind kind() const noexcept { return kind_; }
    bool present() const noexcept { return kind_ != Kind::Absent; }
    uint32_t hot_meta() const noexcept { return hot_meta_; }
    Bytes bytes() const noexcept { return Bytes(kind_ == Kind::Decoded ? decoded_ : ptr_, length_); }
    unsigned char* decoded_buffer() noexcept { return decoded_; }

  private:
    PayloadView() noexcept = default;

    Kind kind_ = Kind::Absent;
    uint32_t length_ = 0;
    uint32_t hot_meta_ = 0;
    const unsigned char* ptr_ = nullptr;
    unsigned char decoded_[DECODED_MAX] = {};
};

// An arena slot decoded: the record still has to be resolved.
struct ArenaRef {
    uint32_t handle;
    uint32_t hot_meta;
};

// Decodes a slot where it lies (an inline view points at its byte 1): a
// view (absent for an invalid tag) or an arena reference.
std::variant<PayloadView, ArenaRef> decode_slot(const uint64_t& slot) noexcept;

// ---------------------------------------------------------------------------
// Arena

inline constexpr uint64_t RECORD_HEADER_BYTES = 8;
inline constexpr uint64_t RECORD_ALIGN = 16;
inline constexpr uint64_t CHUNK_SIZE_MIN = 4096;
inline constexpr uint64_t CHUNK_SIZE_MAX = uint64_t{1} << 30;
inline constexpr uint64_t MAX_CHUNKS = 65536;
inline constexpr uint64_t MAX_CAPACITY_LIMIT = HANDLE_LIMIT;
static_assert(CHUNK_SIZE_MIN % RECORD_ALIGN == 0 && CHUNK_SIZE_MAX % RECORD_ALIGN == 0,
              "chunk bounds keep every record offset 16-aligned");
static_assert(MAX_CAPACITY_LIMIT <= HANDLE_LIMIT,
              "allocated bytes never pass the cap, so every record of a working arena has a handle");

inline constexpr uint64_t round_up16(uint64_t n) noexcept { return (n + (RECORD_ALIGN - 1)) & ~(RECORD_ALIGN - 1); }

class ImageSource;

// One chunk: an owned, zero-filled, 16-aligned block of `capacity` bytes of
// which the first `used` (a multiple of 16) hold records.
class ArenaChunk {
  public:
    // A fresh zero-filled chunk; none when the block cannot be allocated.
    static std::optional<ArenaChunk> allocate(uint64_t capacity, uint32_t generation) noexcept;
    // A chunk read from an image, its `used` bytes read from the source at
    // `at`: InvalidOffset unless 1 <= capacity <= 2^30 and used <= capacity;
    // AllocationFailed when the block cannot be had; CorruptedHeader when
    // the source cannot give the bytes.
    static Result<ArenaChunk> from_raw_parts(uint64_t capacity, uint64_t used, uint32_t generation,
                                             ImageSource& source, uint64_t at) noexcept;

    uint64_t capacity() const noexcept { return capacity_; }
    uint64_t used() const noexcept { return used_; }
    uint32_t generation() const noexcept { return generation_; }
    // The used bytes, records and their padding.
    Bytes used_bytes() const noexcept { return Bytes(data_.get(), used_); }

    // The payload of the record whose header is at in-chunk `offset`, or
    // none when the record does not resolve.
    std::optional<Bytes> get_slice(uint64_t offset) const noexcept;

    // Whether an n-byte payload fits after the used bytes (n + 8 fits a chunk).
    bool has_room(uint64_t n) const noexcept { return used_ + n + RECORD_HEADER_BYTES <= capacity_; }
    // Writes a record there and returns its in-chunk offset.
    uint64_t append_record(Bytes payload) noexcept;

  private:
    struct Free {
        void operator()(unsigned char* p) const noexcept { std::free(p); }
    };
    ArenaChunk(unsigned char* data, uint64_t capacity, uint64_t used, uint32_t generation) noexcept
        : data_(data), capacity_(capacity), used_(used), generation_(generation) {}

    std::unique_ptr<unsigned char, Free> data_;
    uint64_t capacity_;
    uint64_t used_;
    uint32_t generation_;
};

// What a compaction reports.
struct CompactionResult {
    uint64_t live_before;
    uint64_t live_after;
    uint64_t allocated_before;
    uint64_t allocated_after;
    uint64_t chunks_before;
    uint64_t chunks_after;
    uint64_t moved;
};

// A compaction ready to install: the fresh arena and each moved key with
// its new slot, in key order.
struct PreparedCompaction;

class BlobArena {
  public:
    BlobArena(uint64_t chunk_size, uint64_t max_capacity, uint32_t generation = 1) noexcept;
    BlobArena(BlobArena&&) noexcept = default;
    BlobArena& operator=(BlobArena&&) noexcept = default;

    uint64_t chunk_size() const noexcept { return chunk_size_; }
    uint64_t max_capacity() const noexcept { return max_capacity_; }
    uint64_t allocated_bytes() const noexcept { return allocated_bytes_; }
    uint64_t live_bytes() const noexcept { return live_bytes_; }
    uint64_t mark_allocated() const noexcept { return mark_allocated_; }
    uint64_t mark_live() const noexcept { return mark_live_; }
    uint32_t generation() const noexcept { return generation_; }
    uint64_t chunk_count() const noexcept { return chunks_.size(); }
    std::optional<uint64_t> current_chunk() const noexcept { return current_chunk_; }
    const ArenaChunk& chunk(uint64_t i) const noexcept { return chunks_[i]; }

    // The payload of the record at an arena offset (or handle), or none.
    std::optional<Bytes> resolve(uint64_t offset) const noexcept;
    std::optional<Bytes> resolve_meta(uint32_t handle) const noexcept {
        return resolve(uint64_t{handle} * RECORD_ALIGN);
    }
    // Starts fetching the record header an arena slot names, if it lies in
    // a chunk's used bytes.
    void prefetch_slot(uint64_t slot) const noexcept;
    // The payload an arena slot refers to, or none.
    std::optional<Bytes> resolve_slot(uint64_t slot) const noexcept {
        return is_arena_slot(slot) ? resolve_meta(slot_handle(slot)) : std::nullopt;
    }

    // Places a record in the current chunk when it has room; none otherwise
    // (also without a current chunk). The payload must fit a chunk.
    std::optional<uint64_t> place_in_current(Bytes payload) noexcept;
    // Opens a chunk and places the record at its start.
    Result<uint64_t> alloc_blob_in_new_chunk(Bytes payload) noexcept;

    // Copies every resolving arena record of the map, in key order, into a
    // fresh arena of the next generation. Changes nothing here or in the map.
    Result<PreparedCompaction> prepare_compaction(const map::HalvernMap& map) const noexcept;
    // Rewrites the moved keys' slots and swaps the fresh chunks in.
    CompactionResult apply_compaction(map::HalvernMap& map, PreparedCompaction prepared) noexcept;

    // Appends a chunk read from an image; it becomes the current chunk.
    Status push_chunk(ArenaChunk chunk) noexcept;
    static void dispose_chunks(std::vector<ArenaChunk> chunks) noexcept;

    // Drops every chunk and zeroes the counters and marks; chunk size, cap
    // and generation stay.
    void reset() noexcept;

    // Bookkeeping of live record bytes (payload + header); removal floors at 0.
    void add_live(uint64_t n) noexcept { live_bytes_ += n; }
    void remove_live(uint64_t n) noexcept { live_bytes_ = n > live_bytes_ ? 0 : live_bytes_ - n; }
    // The reclaim marks take the current figures.
    void set_marks() noexcept {
        mark_allocated_ = allocated_bytes_;
        mark_live_ = live_bytes_;
    }
    void set_generation(uint32_t generation) noexcept { generation_ = generation; }

  private:
    std::optional<uint64_t> current_chunk_;
    std::vector<ArenaChunk> chunks_;
    uint64_t chunk_size_;
    uint64_t allocated_bytes_ = 0;
    uint64_t live_bytes_ = 0;
    uint64_t mark_allocated_ = 0;
    uint64_t mark_live_ = 0;
    uint64_t max_capacity_;
    uint32_t generation_;
};

struct PreparedCompaction {
    BlobArena fresh;
    std::vector<map::Entry> moved;  // (key, new slot)
};

// ---------------------------------------------------------------------------
// Image file

inline constexpr unsigned char IMAGE_MAGIC[8] = {'H', 'A', 'L', 'V', 'E', 'R', 'N', 0};
inline constexpr uint32_t IMAGE_VERSION = 2;
inline constexpr uint64_t IMAGE_HEADER_BYTES = 64;

// A header of zeros, which every load refuses (CorruptedHeader: its magic
// differs). A file rewritten where it lies carries it from the first byte
// written until the rest of the image is in place and the real header goes
// last, so a rewrite cut short leaves a file no load takes for an image.
inline constexpr unsigned char NO_IMAGE_HEADER[IMAGE_HEADER_BYTES] = {};
static_assert(IMAGE_MAGIC[0] != 0, "a header of zeros never carries the magic");
inline constexpr uint64_t IMAGE_ENTRY_BYTES = 16;
inline constexpr uint64_t IMAGE_CHUNK_HEADER_BYTES = 24;

// The 64-byte header as it lies in the file.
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

// A chunk record's header as it lies in the file.
struct ImageChunkHeader {
    uint64_t capacity;
    uint64_t used;
    uint32_t generation;
    uint32_t reserved;
};
static_assert(sizeof(ImageChunkHeader) == IMAGE_CHUNK_HEADER_BYTES, "capacity, used, generation, reserved");

// Where the image reader takes its bytes. A source's length is fixed when
// it is made; the reader checks every read against it before asking.
class ImageSource {
  public:
    ImageSource() = default;
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;
    virtual ~ImageSource() = default;

    virtual uint64_t length() const noexcept = 0;
    // Copies the n bytes at `at` (at + n <= length()) to dst; false when
    // they cannot all be had.
    virtual bool read(uint64_t at, void* dst, std::size_t n) noexcept = 0;
};

// An image held in memory.
class MemorySource final : public ImageSource {
  public:
    explicit MemorySource(Bytes image) noexcept : image_(image) {}
    uint64_t length() const noexcept override { return image_.size(); }
    bool read(uint64_t at, void* dst, std::size_t n) noexcept override;

  private:
    Bytes image_;
};

// Destinations of the image writer: `write` takes all of the bytes or
// reports the failure in the sink and returns false.
class VectorSink {
  public:
    bool write(const void* data, std::size_t size) noexcept;
    std::vector<unsigned char>& bytes() noexcept { return bytes_; }

  private:
    std::vector<unsigned char> bytes_;
};

// A stretch of an image: `length` bytes from offset `at`.
struct ImagePart {
    uint64_t at;
    uint64_t length;
    uint64_t end() const noexcept { return at + length; }
};

// What a load reads of an image whose length shows only as it is read:
// the length its header gives the image, and the stretches a load with a
// given cap may read, in image order, apart and not touching: the header,
// the entries and the chunk records, each as far as the header's counts
// reach inside the image, joined where they meet or overlap (a writer's
// image is one stretch). Chunks that claim more than the cap leave the
// header alone: the load refuses the image before it reads past it.
struct ImageReadPlan {
    uint64_t length = 0;
    ImagePart part[3] = {};
    std::size_t count = 0;
};

// The plan for the image that begins with `header` (at least 64 bytes),
// once the header's tests that need no length have passed; a refusal is
// the one a load of the whole image would give.
Result<ImageReadPlan> plan_image_read(Bytes header, uint64_t cap) noexcept;

// ---------------------------------------------------------------------------
// The blob map

class HalvernBlobMap {
  public:
    // An empty map; chunk_size in 4096..2^30 and a multiple of 16,
    // chunk_size <= max_capacity <= 2^36.
    HalvernBlobMap(uint64_t chunk_size, uint64_t max_capacity) noexcept;
    HalvernBlobMap(HalvernBlobMap&&) noexcept = default;
    HalvernBlobMap& operator=(HalvernBlobMap&&) noexcept = default;

    // --- reading ------------------------------------------------------------
    PayloadView get(uint64_t key) const noexcept;
    // The raw value slot of a key, or none.
    std::optional<uint64_t> slot(uint64_t key) const noexcept { return map_.get(key); }
    uint64_t len() const noexcept { return map_.len(); }
    bool contains_key(uint64_t key) const noexcept { return map_.contains_key(key); }
    // Live node bytes of the map plus the arena's allocated bytes.
    uint64_t mem_used() const noexcept { return map_.mem_used() + arena_.allocated_bytes(); }
    const BlobArena& arena() const noexcept { return arena_; }
    bool reclaim_at_cap() const noexcept { return reclaim_at_cap_; }

    // Walks the keys in [start, end] in ascending order: `admit(key,
    // hot_meta)` decides whether an entry's payload is resolved, and
    // `visit(key, payload, hot_meta)` gets each admitted entry whose payload
    // resolves; a false answer from visit ends the walk. An unwind out of
    // either passes through (the walk is not noexcept).
    template <class Admit, class Visit>
    void scan_filtered(uint64_t start, uint64_t end, Admit&& admit, Visit&& visit) const {
        if (end < start) return;
        map::MapIter walk = map_.range_fwd_raw(start);
        uint64_t key;
        uint64_t slot_value;
        while (walk.step(key, slot_value) && key <= end) {
            const uint32_t meta = slot_hot_meta(slot_value);
            if (!admit(key, meta)) continue;
            const PayloadView view = resolve(slot_value);
            if (!view.present()) continue;
            if (!visit(key, view.bytes(), meta)) return;
        }
    }

    // --- changing -------------------------------------------------------------
    // Stores (replaces) the key's payload and hot_meta. On an error every
    // key keeps its payload (an automatic compaction that ran stays done).
    // The payload must not lie in this map's arena: a compaction frees it.
    Status insert(uint64_t key, Bytes payload, uint32_t hot_meta) noexcept;
    // True when the key was present.
    bool remove(uint64_t key) noexcept;
    // Every entry and chunk gone; chunk size, cap, generation and the
    // reclaim flag stay.
    void clear() noexcept;
    void set_reclaim_at_cap(bool on) noexcept { reclaim_at_cap_ = on; }
    // Prepares and applies a compaction; an error changes nothing.
    Result<CompactionResult> compact() noexcept;

    // The offset of a new record holding the payload: in the current chunk,
    // else in a new one, else (at the cap) after reclaim.
    Result<uint64_t> alloc_payload(Bytes payload) noexcept;

    // --- image ----------------------------------------------------------------
    uint64_t image_length() const noexcept;
    // Writes the image in file order; returns its length, or none when the
    // sink failed. An unwind out of the sink passes through.
    template <class Sink>
    std::optional<uint64_t> save_to_writer(Sink& sink) const;
    // Rebuilds a map from an image with the given cap.
    static Result<HalvernBlobMap> from_source_with_max_capacity(ImageSource& image, uint64_t max_capacity) noexcept;
    static Result<HalvernBlobMap> from_bytes_slice_with_max_capacity(Bytes image, uint64_t max_capacity) noexcept;

  private:
    friend struct test::StateAccess;
    Result<uint64_t> alloc_after_reclaim(Bytes payload) noexcept;
    // The steps of loading an image into this empty map, after its header
    // has passed its tests: the chunk records, the entries, then the check
    // that every arena slot names a record.
    Status load_chunks(ImageSource& image, const ImageHeader& h) noexcept;
    Status load_entries(ImageSource& image, const ImageHeader& h) noexcept;
    Status check_slots() noexcept;
    // The payload view of a slot value that lies in `slot`.
    PayloadView resolve(const uint64_t& slot) const noexcept;
    // Payload length + 8 of the record an arena slot refers to, 0 when the
    // slot is in another form or does not resolve.
    uint64_t record_bytes(uint64_t slot) const noexcept;

    BlobArena arena_;
    map::HalvernMap map_;
    bool reclaim_at_cap_ = true;
};

template <class Sink>
std::optional<uint64_t> HalvernBlobMap::save_to_writer(Sink& sink) const {
    static constexpr unsigned char ZERO_FILL[RECORD_ALIGN] = {};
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
        const ImageChunkHeader ch{c.capacity(), c.used(), c.generation(), 0};
        const uint64_t fill = round_up16(c.used()) - c.used();
        if (!sink.write(&ch, sizeof ch) || !sink.write(c.used_bytes().data(), c.used()) ||
            (fill != 0 && !sink.write(ZERO_FILL, fill))) {
            return std::nullopt;
        }
    }
    return total;
}

extern template std::optional<uint64_t> HalvernBlobMap::save_to_writer<VectorSink>(VectorSink&) const;

}  // namespace halvern::blobmap

