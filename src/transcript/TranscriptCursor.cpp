/*
 * Writes a paging position as one dot-separated text and reads it back. Encoding joins the fields
 * without checking them, so only fields of the right shape give a text that decodes. Decoding
 * splits first, then checks the version, the four groups and the offset, and builds a value only
 * when all pass.
 */
#include "transcript/TranscriptCursor.h"

#include <array>
#include <charconv>

namespace qivo {

namespace {

constexpr std::string_view version = "t1";
constexpr std::size_t groupLength = 16;

bool isGroup(std::string_view part) noexcept {
    if (part.size() != groupLength) return false;
    for (const char c : part) {
        // Upper-case digits are refused.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A base-10 integer with one optional sign, nothing else, within 64 bits.
std::optional<std::int64_t> integer(std::string_view text) noexcept {
    // from_chars takes a "-" but not a "+", and must not see a sign after a "+".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::string TranscriptCursor::encoded() const {
    std::string text(version);
    // This order must match the part indexes 1 to 4 in decode.
    for (const std::string* part : {&snapshot, &revision, &fingerprint, &query}) {
        text += '.';
        text += *part;
    }
    text += '.';
    text += std::to_string(offset);
    return text;
}

std::optional<TranscriptCursor> TranscriptCursor::decode(std::string_view text) {
    std::array<std::string_view, 6> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // Tested before the write, so a seventh part is refused instead of landing past the array.
        if (count == parts.size()) return std::nullopt;
        parts[count++] =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != parts.size() || parts[0] != version) return std::nullopt;
    for (std::size_t i = 1; i < 5; ++i) {
        if (!isGroup(parts[i])) return std::nullopt;
    }
    // "+5" and "05" both decode to 5 and encode again as "5", so a decoded cursor need not give
    // back the same text. An empty last part fails here.
    const std::optional<std::int64_t> offset = integer(parts[5]);
    if (!offset || *offset < 0) return std::nullopt;
    return TranscriptCursor{std::string(parts[1]), std::string(parts[2]), std::string(parts[3]),
                            std::string(parts[4]), *offset};
}

}  // namespace qivo
