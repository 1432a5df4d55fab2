// Key escaping: an order-preserving code that turns any byte string into
// one without a 0x00 byte, so that the string map (which pads short chunks
// with zero bytes) can hold arbitrary keys.
//
//   plain byte     escaped bytes
//   0x00           0x01 0x01
//   0x01           0x01 0x02
//   0x02..0xFF     the byte itself
//
// An escaped key is as long as its key plus the number of key bytes below
// 0x02; it holds no 0x00, and every 0x01 in it opens a pair. The escaped
// forms of 0x00 < 0x01 < 0x02 < ... < 0xFF are increasing and none is a
// prefix of another, so escaped keys sort exactly as their keys (a proper
// prefix first) and escaping is one-to-one. A key without a byte below
// 0x02, the empty key included, is its own escaped key.
//
// Callers that escape a key for one operation use EscapedKey: the key as
// it is when it needs no escaping, a 64-byte stack buffer for keys of up
// to 32 bytes (the most 32 bytes can escape to), a heap vector above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvern::domain {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ESCAPE = 0x01;
// Keys up to this length escape into the stack buffer of EscapedKey.
inline constexpr std::size_t STACK_KEY_MAX = 32;
inline constexpr std::size_t STACK_ESCAPED_BYTES = 64;
static_assert(STACK_ESCAPED_BYTES == 2 * STACK_KEY_MAX, "every key byte escapes to at most two bytes");
// Room escape_encode reserves beyond the key's length.
inline constexpr std::size_t ENCODE_SLACK = 4;

// Why a byte string is no escaped key.
struct EscapeDecodeError {
    enum class Kind : std::uint8_t {
        TrailingEscape,     // the last byte is 0x01
        InvalidEscapeByte,  // 0x01 followed by `byte` (not 0x01 or 0x02) at `offset`
        NulInEncoded,       // a raw 0x00 at `offset`
        BufferTooSmall,     // `required` decoded bytes, `provided` bytes of room
    };
    Kind kind;
    std::uint8_t byte = 0;
    std::uint64_t offset = 0;
    std::uint64_t required = 0;
    std::uint64_t provided = 0;

    // Structure form: the variant's name and its fields in braces, e.g.
    // "InvalidEscapeByte { byte: 3, offset: 2 }", "TrailingEscape".
    std::string debug_text() const;

    friend bool operator==(const EscapeDecodeError&, const EscapeDecodeError&) = default;
};

// Whether the key holds a byte below 0x02, i.e. differs from its escaped form.
inline bool needs_escape(ByteView key) noexcept {
    for (const std::uint8_t b : key) {
        if (b < 0x02) return true;
    }
    return false;
}

// The escaped key in a new vector: an exact copy when nothing needs
// escaping (no storage for the empty key), else capacity length + 4,
// doubling when more than four bytes need escaping.
Bytes escape_encode(ByteView key);

// A key escaped for one operation (see the design note).
class EscapedKey {
public:
    explicit EscapedKey(ByteView key);
    EscapedKey(const EscapedKey&) = delete;
    EscapedKey& operator=(const EscapedKey&) = delete;

    ByteView view() const noexcept { return view_; }

private:
    ByteView view_;
    Bytes heap_;
    std::uint8_t stack_[STACK_ESCAPED_BYTES];
};

// Decodes an escaped key in place: the plain bytes overwrite the vector
// from its start and the length shrinks to theirs (capacity unchanged).
// On an error the vector's contents are unspecified.
std::optional<EscapeDecodeError> unescape_in_place(Bytes& key);

// Decodes into a new vector: a plain copy of a key without a byte below
// 0x02, else a vector of capacity key.size() holding the plain bytes.
std::optional<EscapeDecodeError> unescape_copy(ByteView key, Bytes& out);

}  // namespace halvern::domain
