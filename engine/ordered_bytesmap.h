// Ordered byte-key map: a sorted map from arbitrary byte strings (0x00
// bytes and the empty key included) to u64 values, in unsigned byte order.
//
// It is a string map holding escaped keys (see domain.h): escaping keeps
// the order of keys exactly and leaves no 0x00 byte, so every point and
// neighbour query is the string map's query on the escaped key, and every
// key read back is unescaped. Keys without a byte below 0x02 pass both
// ways without a copy.
//
// A stored key that does not unescape breaks the map's invariant and
// stops the process ("valid escaped key in trie: " and the decode error).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "domain.h"
#include "strmap.h"

namespace halvern::ordered_bytesmap {

using std::uint64_t;
using domain::Bytes;
using domain::ByteView;

// An entry answer: the plain key and the address of its value (valid
// until the map next changes).
using Found = strmap::Found;

class HalvernOrderedBytesMap {
public:
    uint64_t len() const noexcept { return map_.len(); }
    bool is_empty() const noexcept { return map_.is_empty(); }

    std::optional<uint64_t> get(ByteView key) const;
    std::optional<uint64_t> insert(ByteView key, uint64_t value);
    std::optional<uint64_t> remove(ByteView key);

    std::optional<Found> first() const;
    std::optional<Found> last() const;
    std::optional<Found> next_at_or_after(ByteView key) const;
    std::optional<Found> next_after(ByteView key) const;
    std::optional<Found> prev_at_or_before(ByteView key) const;
    std::optional<Found> prev_before(ByteView key) const;

    uint64_t clear() { return map_.clear(); }
    uint64_t mem_used() const { return map_.mem_used(); }
    uint64_t mem_held() const { return map_.mem_held(); }
    uint64_t shrink_to_fit() noexcept { return map_.shrink_to_fit(); }

    // The string map of escaped keys.
    const strmap::HalvernStrMap& escaped() const noexcept { return map_; }

private:
    strmap::HalvernStrMap map_;
};

// Every entry in ascending key order, one walk over the map. The map must
// stay alive and unchanged while the cursor exists.
class OrderedBytesCursor {
public:
    explicit OrderedBytesCursor(const HalvernOrderedBytesMap& map) noexcept : walk_(map.escaped()) {}

    // The next entry's plain key (a new vector) and value; none at the end.
    std::optional<std::pair<Bytes, uint64_t>> next_owned();

private:
    strmap::Walk walk_;
};

}  // namespace halvern::ordered_bytesmap
