// String map: a sorted map from byte strings without a 0x00 byte to u64
// values, one trie level per 8 key bytes.
//
// Chunks. Chunk d of a key is the u64 read big-endian from key bytes 8d to
// 8d + 7, 0x00 in place of bytes past the key's end. It is full when 8 key
// bytes remain at 8d (it then holds no zero byte) and terminal otherwise
// (0..7 bytes remain; its lowest byte is 0). A key of length L has
// floor(L / 8) full chunks and one terminal chunk at depth floor(L / 8);
// the empty key is the terminal chunk 0 at depth 0. Since keys hold no
// 0x00, unsigned chunk order at a level is the byte order of the keys, a
// terminal chunk sorting before every full chunk that extends its bytes.
//
// Levels. A StrNode is one level: a map::MapCore keyed by chunk, built on
// the map's one NodeAlloc (root leaf of up to 31 entries, a trie from the
// 32nd, condensed at 30). A terminal chunk maps to the key's value; a full
// chunk maps to a child word:
//
//   bit 0 clear   address of the child StrNode (chunk d + 1 of its keys)
//   bit 0 set     address of a suffix record + 1 (records are 8-aligned)
//
//   Suffix        bytes 0..7   value of the one key below the full chunk
//                 bytes 8..15  n, the number of tail bytes
//                 bytes 16..   the n key bytes after that full chunk
//
// A record holds the rest of a key whose full chunk no other key shares;
// a second key through that chunk replaces the record by a chain of levels
// down to the first chunk where the two keys differ. Removal never folds
// levels back into a record, and gives back every level it empties.
//
// StrNodes and records come from the general heap; only the cores' blocks
// come from the NodeAlloc. Bytes in use are the allocator's live bytes
// plus the shell bytes: 40 per level and 16 + n per record, kept as a
// running count (raised as a level or record is made, lowered as it goes),
// so the accounting answers at once; a walk recounts them for checks.
//
// Navigation. Every ordered answer ends in one step, the descent to the
// extreme, over a path of frames (level, chunk taken, key length before
// it): an entry is settled, a child level entered at its first or last
// entry, and past a level's end (or at a level without entries) the
// deepest frame is popped and the chunk beside it taken. The neighbour
// search (one routine for both directions), `last` and the ordered walk
// all finish through it; a walk is a search's path stepped past entry by
// entry, its cursors loading the record of the entry to come one step
// ahead (a listing's time is mostly those loads). Every walk over levels
// (disposal, the shell recount, searches, the ordered walk) keeps its
// pending levels in a vector: no recursion, so a chain of levels as long
// as any key fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "alloc.h"
#include "map.h"

namespace halvern::strmap {

using std::uint64_t;
using ByteView = std::span<const std::uint8_t>;
// A growable key buffer: searches and the walk assemble keys in it.
using KeyBuf = std::vector<std::uint8_t>;
using map::Entry;

inline constexpr uint64_t CHUNK_BYTES = 8;
// Shell bytes charged for one level.
inline constexpr uint64_t STR_NODE_BYTES = 40;
inline constexpr uint64_t SUFFIX_HEADER_BYTES = 16;
// Largest record a heap block can describe (header plus tail).
inline constexpr uint64_t SUFFIX_MAX_BYTES = (uint64_t{1} << 63) - 8;

// Whether a chunk holds a zero byte, i.e. is a terminal chunk.
inline constexpr bool is_terminal(uint64_t chunk) noexcept {
    return ((chunk - 0x0101010101010101ULL) & ~chunk & 0x8080808080808080ULL) != 0;
}
static_assert(is_terminal(0) && is_terminal(0x6162630000000000ULL) && !is_terminal(0x6162636465666768ULL) &&
                  !is_terminal(~uint64_t{0}),
              "the zero-byte test tells terminal chunks from full ones");

// Chunk at `pos`: the up to 8 key bytes there, zero-padded, big-endian;
// loaded straight from the key, never past its end.
[[gnu::always_inline]] inline uint64_t chunk_at(ByteView key, std::size_t pos) noexcept {
    const std::uint8_t* p = key.data() + pos;
    const std::size_t n = key.size() - pos;
    if (n >= CHUNK_BYTES) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return __builtin_bswap64(word);
    }
    if (n == 0) return 0;
    if (key.size() >= CHUNK_BYTES) {
        // The key's last eight bytes, shifted until its n last ones lead.
        uint64_t word;
        std::memcpy(&word, key.data() + key.size() - CHUNK_BYTES, sizeof word);
        return __builtin_bswap64(word) << (8 * (CHUNK_BYTES - n));
    }
    // A key of 1 to 7 bytes, assembled from loads of 4, 2 and 1 bytes.
    uint64_t chunk = 0;
    std::size_t at = 0;
    if (n & 4) {
        std::uint32_t four;
        std::memcpy(&four, p, sizeof four);
        chunk = uint64_t{__builtin_bswap32(four)} << 32;
        at = 4;
    }
    if (n & 2) {
        std::uint16_t two;
        std::memcpy(&two, p + at, sizeof two);
        chunk |= uint64_t{__builtin_bswap16(two)} << (48 - 8 * at);
        at += 2;
    }
    if (n & 1) chunk |= uint64_t{p[at]} << (56 - 8 * at);
    return chunk;
}

// Appends a terminal chunk's key bytes (the chunk less its trailing zero
// bytes: chunk 0 appends nothing).
void push_terminal(KeyBuf& buf, uint64_t chunk);
// Appends a full chunk's 8 bytes, then `tail`.
void push_chunk_suffix(KeyBuf& buf, uint64_t chunk, ByteView tail);

struct Suffix {
    uint64_t value;
    uint64_t length;

    const std::uint8_t* tail() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    ByteView tail_view() const noexcept { return {tail(), static_cast<std::size_t>(length)}; }
    // Header plus tail, checked against the largest heap block.
    uint64_t bytes() const noexcept;
};
static_assert(sizeof(Suffix) == SUFFIX_HEADER_BYTES, "value and length, then the tail");

enum class Dir : std::uint8_t { Asc, Desc };

// One level. Its core is all it holds; the shell figure per level is
// STR_NODE_BYTES whatever padding the core's 16-aligned root edge adds.
struct StrNode {
    map::MapCore core;

    // General-heap bytes of this level and everything below it: 40 per
    // level, 16 + n per record, recounted by a walk.
    uint64_t shell_bytes() const;
};
static_assert(sizeof(StrNode) == sizeof(map::MapCore) && STR_NODE_BYTES <= sizeof(StrNode),
              "a level holds its core alone; the figure charged for it is the core's four words and a header");

// One step down a path from the root: the level, the chunk taken in it and
// the key buffer's length before that chunk's bytes. A path holds one frame
// per level from the root down, so a frame's depth is its index; a path
// ending at an entry holds that entry's chunk in its last frame.
struct Frame {
    const StrNode* node;
    uint64_t chunk;
    std::size_t key_len;
    bool stepped;  // the chunk was reached by a step beside another one, not by a descent
};
using Path = std::vector<Frame>;

// The descent to the extreme, which finishes every ordered answer: settles
// `candidate`, an entry of `level`, pushing its frame and bytes. A terminal
// chunk or a record ends there with the value's address; a child level is
// entered at its extreme entry in direction D (first for Asc, last for
// Desc). Without a candidate (past a level's end, or a level without
// entries) it cuts the buffer back to the deepest frame's length and goes
// on with the chunk beside that frame's in direction D, in the same frame;
// a frame whose level has no such chunk is popped. None once the path runs
// out, the buffer then as it was below the path.
template <Dir D>
uint64_t* descend_to_extreme(Path& path, KeyBuf& buf, const StrNode* level, std::optional<Entry> candidate);

// The search behind every neighbour query, in either direction: the first
// entry at or after `key` (Asc) or at or before it (Desc), the key itself
// only when `inclusive`. Leaves the answer's path in `path` and its key in
// `buf`; none when there is none.
template <Dir D>
uint64_t* search(const StrNode* root, ByteView key, bool inclusive, Path& path, KeyBuf& buf);

// A search answer: the entry's whole key and the address of its value
// (valid until the map next changes).
struct Found {
    KeyBuf key;
    uint64_t* value;
};

class HalvernStrMap {
public:
    HalvernStrMap() noexcept = default;
    HalvernStrMap(const HalvernStrMap&) = delete;
    HalvernStrMap& operator=(const HalvernStrMap&) = delete;
    ~HalvernStrMap() { drop(); }

    uint64_t len() const noexcept { return count_; }
    bool is_empty() const noexcept { return count_ == 0; }

    // Keys hold no 0x00 byte (the callers' guarantee).
    std::optional<uint64_t> get(ByteView key) const noexcept;
    // get for a key nobody has checked: `nul` set, and no value, when the
    // key holds a 0x00 byte. The bytes are checked as the search loads
    // them; the rest of the key is scanned only when the search stops
    // short of its end.
    struct Lookup {
        std::optional<uint64_t> value;
        bool nul;

        bool operator==(const Lookup&) const = default;
    };
    Lookup lookup(ByteView key) const noexcept;
    std::optional<uint64_t> insert(ByteView key, uint64_t value);
    std::optional<uint64_t> remove(ByteView key);

    std::optional<Found> next_at_or_after(ByteView key) const;
    std::optional<Found> next_after(ByteView key) const;
    // The search from the root into a buffer of capacity key + 8.
    std::optional<Found> prev_at_or_before(ByteView key, bool strict) const;
    std::optional<Found> first() const { return next_at_or_after({}); }
    std::optional<Found> last() const;

    // Empties the map; the bytes that were in use. `clear` also returns the
    // allocator's free memory to the system.
    uint64_t clear_entries();
    uint64_t clear();
    // Teardown: every level, record and block freed; the map stays usable.
    void drop() noexcept;

    // Allocator's live bytes plus shell bytes; held bytes plus shell bytes.
    uint64_t mem_used() const;
    uint64_t mem_held() const;
    uint64_t shrink_to_fit() noexcept { return alloc_.release_free(); }
    // The running count of shell bytes, and the same figure recounted by a
    // walk over every level and record (for checks).
    uint64_t shell_bytes() const noexcept { return shell_; }
    uint64_t recount_shell_bytes() const { return root_ == nullptr ? 0 : root_->shell_bytes(); }
    uint64_t live_bytes() const noexcept { return static_cast<uint64_t>(alloc_.live_bytes()); }
    uint64_t live_blocks() const noexcept { return static_cast<uint64_t>(alloc_.live_nodes()); }

    const StrNode* root() const noexcept { return root_; }

private:
    friend struct StrMapProbe;  // tests that shape levels by hand

    // Replaces the record under `chunk` of `parent` by levels down to the
    // first chunk where its key and `rest` (the inserted key after `chunk`)
    // differ; returns the deepest new level and the bytes of `rest` that
    // its levels consumed.
    StrNode* split_suffix(StrNode* parent, uint64_t chunk, Suffix* record, ByteView rest, std::size_t& consumed);
    StrNode* new_node();
    uint64_t new_suffix(uint64_t value, ByteView tail);
    void free_suffix(Suffix* record) noexcept;
    void dispose_node(StrNode* node) noexcept;
    void dispose_tree(StrNode* root) noexcept;

    alloc::NodeAlloc alloc_;
    StrNode* root_ = nullptr;
    uint64_t count_ = 0;
    uint64_t shell_ = 0;  // shell bytes of every level and record
};

// Ascending walk over every entry, or over those from a start key on, one
// per `next`; the same path a search leaves is stepped past entry by entry.
// The map must stay alive and unchanged while the walk exists.
class Walk {
public:
    explicit Walk(const HalvernStrMap& map) noexcept : map_(&map) {}
    // A walk from the first entry at or after `from` (copied).
    Walk(const HalvernStrMap& map, ByteView from) : from_(KeyBuf(from.begin(), from.end())), map_(&map) {}

    struct Step {
        ByteView key;     // the walk's key buffer, valid until the next call
        uint64_t* value;  // valid until the map changes
    };
    std::optional<Step> next();

    // Cursor cache figures, for tests.
    std::size_t live_cursors() const noexcept { return active_; }
    std::size_t cached_cursors() const noexcept { return cache_.size(); }

private:
    // A forward iterator over the rest of one tree-state level, serving the
    // steps beside chunks at that depth from the second step there on.
    struct Cursor {
        std::size_t depth;
        std::optional<Entry> current;  // the entry after the one last handed out
        map::MapIter iter;
    };

    uint64_t* start();
    // The chunk after the deepest frame's at its level; compiled into the
    // walk's descent, which takes it once per entry.
    [[gnu::always_inline]] std::optional<Entry> step_beside(const Frame& deepest);

    Path path_;
    std::vector<Cursor> cache_;
    KeyBuf key_;
    std::optional<KeyBuf> from_;
    const HalvernStrMap* map_;
    std::size_t active_ = 0;
    bool done_ = false;
    bool started_ = false;
};

}  // namespace halvern::strmap
