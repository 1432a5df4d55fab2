/*
 * Wraps the string map so that every method escapes the caller's key into an EscapedKey and runs
 * the matching string-map query on its view. Answers that carry a key have that key unescaped
 * before they are returned. A stored key that fails to unescape ends the process with the decode
 * error's text. get, insert and remove return only values, so they need no unescaping.
 */
#include "ordered_bytesmap.h"

#include <string>

#include "node.h"

namespace halvern::ordered_bytesmap {

namespace {

// Builds the message from the decode error's text and ends the process; being noreturn, callers
// need no path after a failed decode.
[[noreturn]] void bad_stored_key(const domain::EscapeDecodeError& error) {
    const std::string text = "valid escaped key in trie: " + error.debug_text();
    fatal(text.c_str());
}

// A search answer with its key unescaped in place.
std::optional<Found> plain(std::optional<Found> found) {
    // An empty answer passes through untouched; only a found key is rewritten in place.
    if (found) {
        if (const auto error = domain::unescape_in_place(found->key)) bad_stored_key(*error);
    }
    return found;
}

}  // namespace

std::optional<uint64_t> HalvernOrderedBytesMap::get(ByteView key) const {
    const domain::EscapedKey escaped(key);
    return map_.get(escaped.view());
}

std::optional<uint64_t> HalvernOrderedBytesMap::insert(ByteView key, uint64_t value) {
    const domain::EscapedKey escaped(key);
    return map_.insert(escaped.view(), value);
}

std::optional<uint64_t> HalvernOrderedBytesMap::remove(ByteView key) {
    const domain::EscapedKey escaped(key);
    return map_.remove(escaped.view());
}

std::optional<Found> HalvernOrderedBytesMap::first() const { return plain(map_.first()); }

std::optional<Found> HalvernOrderedBytesMap::last() const { return plain(map_.last()); }

std::optional<Found> HalvernOrderedBytesMap::next_at_or_after(ByteView key) const {
    const domain::EscapedKey escaped(key);
    return plain(map_.next_at_or_after(escaped.view()));
}

std::optional<Found> HalvernOrderedBytesMap::next_after(ByteView key) const {
    const domain::EscapedKey escaped(key);
    return plain(map_.next_after(escaped.view()));
}

std::optional<Found> HalvernOrderedBytesMap::prev_at_or_before(ByteView key) const {
    const domain::EscapedKey escaped(key);
    // Both predecessor queries share one string-map routine: false lets it return the key itself,
    // while prev_before passes true to exclude it.
    return plain(map_.prev_at_or_before(escaped.view(), false));
}

std::optional<Found> HalvernOrderedBytesMap::prev_before(ByteView key) const {
    const domain::EscapedKey escaped(key);
    return plain(map_.prev_at_or_before(escaped.view(), true));
}

std::optional<std::pair<Bytes, uint64_t>> OrderedBytesCursor::next_owned() {
    const std::optional<strmap::Walk::Step> step = walk_.next();
    if (!step) return std::nullopt;
    std::pair<Bytes, uint64_t> out{Bytes(), *step->value};
    // Unescapes the walk's escaped key into the pair's new vector; the value was already copied
    // from the step.
    if (const auto error = domain::unescape_copy(step->key, out.first)) bad_stored_key(*error);
    return out;
}

}  // namespace halvern::ordered_bytesmap
