/*
 * Implements the order-preserving escape code. escape_each yields the escaped bytes one at a time,
 * and escape_encode and EscapedKey collect them into a vector or a stack buffer. decode reverses
 * the code and rejects a raw 0x00, a trailing 0x01, or 0x01 followed by a byte other than 0x01 or
 * 0x02. unescape_in_place and unescape_copy both run decode, but only after needs_escape finds a
 * byte below 0x02.
 */
#include "domain.h"

#include <cstring>

namespace halvern::domain {

namespace {

// The escape code: hands each escaped byte of `key` to `emit` in order.
template <class Emit>
void escape_each(ByteView key, Emit&& emit) {
    for (const std::uint8_t b : key) {
        // Example: 0x00 becomes 0x01 0x01 and 0x01 becomes 0x01 0x02.
        if (b < 0x02) {
            emit(ESCAPE);
            emit(static_cast<std::uint8_t>(b + 1));
        } else {
            emit(b);
        }
    }
}

// The decoder behind both unescaping forms. `out` may be `in` itself:
// the write position never passes the read position.
std::optional<EscapeDecodeError> decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                        std::size_t& written) noexcept {
    std::size_t w = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint8_t b = in[r];
        // Escaped output never holds 0x00, so its offset r is reported.
        if (b == 0x00) return EscapeDecodeError{EscapeDecodeError::Kind::NulInEncoded, 0, r};
        if (b != ESCAPE) {
            out[w++] = b;
            continue;
        }
        // The final byte is ESCAPE and has no partner byte to decode.
        if (r + 1 == n) return EscapeDecodeError{EscapeDecodeError::Kind::TrailingEscape};
        const std::uint8_t next = in[++r];
        if (next != 0x01 && next != 0x02) {
            return EscapeDecodeError{EscapeDecodeError::Kind::InvalidEscapeByte, next, r};
        }
        // Undoes the b + 1 of escaping, so 0x02 decodes to 0x01.
        out[w++] = static_cast<std::uint8_t>(next - 1);
    }
    // Set only on success; on error the caller's value is left unchanged.
    written = w;
    return std::nullopt;
}

}  // namespace

std::string EscapeDecodeError::debug_text() const {
    switch (kind) {
        case Kind::TrailingEscape:
            return "TrailingEscape";
        case Kind::InvalidEscapeByte:
            return "InvalidEscapeByte { byte: " + std::to_string(byte) + ", offset: " + std::to_string(offset) +
                   " }";
        case Kind::NulInEncoded:
            return "NulInEncoded { offset: " + std::to_string(offset) + " }";
        case Kind::BufferTooSmall:
            return "BufferTooSmall { required: " + std::to_string(required) +
                   ", provided: " + std::to_string(provided) + " }";
    }
    return {};
}

Bytes escape_encode(ByteView key) {
    if (!needs_escape(key)) return Bytes(key.begin(), key.end());
    Bytes out;
    out.reserve(key.size() + ENCODE_SLACK);
    escape_each(key, [&](std::uint8_t b) { out.push_back(b); });
    return out;
}

EscapedKey::EscapedKey(ByteView key) {
    if (!needs_escape(key)) {
        view_ = key;
    } else if (key.size() <= STACK_KEY_MAX) {
        std::memset(stack_, 0, sizeof stack_);
        std::size_t n = 0;
        escape_each(key, [&](std::uint8_t b) { stack_[n++] = b; });
        // A key of 32 bytes escapes to at most 64 bytes, which fits stack_.
        view_ = ByteView(stack_, n);
    } else {
        heap_ = escape_encode(key);
        // view_ points into this object's own storage, which is why copying is deleted.
        view_ = ByteView(heap_);
    }
}

std::optional<EscapeDecodeError> unescape_in_place(Bytes& key) {
    if (!needs_escape(key)) return std::nullopt;
    std::size_t written = 0;
    if (auto error = decode(key.data(), key.size(), key.data(), written)) return error;
    key.resize(written);
    return std::nullopt;
}

std::optional<EscapeDecodeError> unescape_copy(ByteView key, Bytes& out) {
    if (!needs_escape(key)) {
        out.assign(key.begin(), key.end());
        return std::nullopt;
    }
    out.clear();
    out.reserve(key.size());
    // Decoded output is never longer than its input, so this size is enough; it is trimmed to
    // written below.
    out.resize(key.size());
    std::size_t written = 0;
    if (auto error = decode(key.data(), key.size(), out.data(), written)) return error;
    out.resize(written);
    return std::nullopt;
}

}  // namespace halvern::domain
