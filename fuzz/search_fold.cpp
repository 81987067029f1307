// The search's folded matcher against a plain reference, on two texts of equal byte length that take
// turns in one buffer, in both orders, as the search reads one document after another. The input is
// a first byte (bits 0-3: the query's length less one; bits 4-5 and 6-7: clusters before and after
// for the snippet), a second byte (where the query starts in the two texts together), and the two
// texts, one half each (an odd last byte is dropped). Texts that are not UTF-8 are skipped: the
// search only sees decoded JSON strings.
// The reference folds the text scalar by scalar and takes each text's cluster boundaries afresh from
// ICU; its first match and the snippet around it must equal the matcher's, and its fold the block fold.
// The needle's check of a text's bytes never rules out a text the reference finds the query in: neither
// the text itself nor the text as a JSON string, its scalars escaped or not as the input's bytes say.
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "platform/SearchFold.h"
#include "platform/Unicode.h"

namespace {

using qivo::fuzz::require;
using namespace qivo::unicode;

bool validUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::optional<SearchMatch> reference(std::string_view query, std::string_view text, std::string& folded) {
    std::string needle;
    foldForSearch(query, needle);
    folded.clear();
    std::vector<std::size_t> origins;  // the offset in text of the scalar each folded byte comes from
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        nextScalar(text, offset);
        const std::size_t before = folded.size();
        foldForSearch(text.substr(start, offset - start), folded);
        origins.insert(origins.end(), folded.size() - before, start);
    }
    if (needle.empty() || text.empty()) return std::nullopt;
    GraphemeBreaks breaks(text);
    for (std::size_t at = folded.find(needle); at != std::string::npos; at = folded.find(needle, at + 1)) {
        const std::size_t end = at + needle.size();
        if (at > 0 && origins[at - 1] == origins[at]) continue;
        if (end < folded.size() && origins[end - 1] == origins[end]) continue;
        const SearchMatch match{origins[at], end < folded.size() ? origins[end] : text.size()};
        if (breaks.isBoundary(match.begin) && breaks.isBoundary(match.end)) return match;
    }
    return std::nullopt;
}

std::string_view referenceSnippet(std::string_view text, SearchMatch match, std::size_t before,
                                  std::size_t after) {
    GraphemeBreaks breaks(text);
    std::size_t begin = match.begin;
    for (std::size_t n = 0; n < before && begin > 0; ++n) begin = breaks.preceding(begin);
    std::size_t end = match.end;
    for (std::size_t n = 0; n < after && end < text.size(); ++n) end = breaks.following(end);
    return text.substr(begin, end - begin);
}

// The text between the quotes of a JSON string; each scalar escaped as \u (either case of digits), by
// its short escape, or not at all (but for the quote, the backslash and control characters), as two
// bits of the choices say in turn.
std::string asJSON(std::string_view text, std::uint32_t choices) {
    std::string out;
    char escape[16];
    for (std::size_t offset = 0, k = 0; offset < text.size(); ++k) {
        const std::size_t start = offset;
        const char32_t c = nextScalar(text, offset);
        const unsigned choice = choices >> (2 * (k % 16)) & 3;
        const bool must = c < 0x20 || c == '"' || c == '\\';
        if (choice == 3 && (c == '/' || c == '"' || c == '\\' || c == '\n' || c == '\t')) {
            out += '\\';
            out += c == '\n' ? 'n' : c == '\t' ? 't' : static_cast<char>(c);
        } else if (choice == 0 && !must) {
            out.append(text.substr(start, offset - start));
        } else if (c < 0x10000) {
            std::snprintf(escape, sizeof escape, choice == 1 ? "\\u%04x" : "\\u%04X",
                          static_cast<unsigned>(c));
            out += escape;
        } else {
            std::snprintf(escape, sizeof escape, choice == 1 ? "\\u%04x\\u%04x" : "\\u%04X\\u%04X",
                          static_cast<unsigned>(U16_LEAD(c)), static_cast<unsigned>(U16_TRAIL(c)));
            out += escape;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t queryLength = (data[0] & 0x0F) + 1;
    const std::size_t before = (data[0] >> 4) & 0x03;
    const std::size_t after = data[0] >> 6;
    const std::string_view texts(reinterpret_cast<const char*>(data + 2), (size - 2) & ~std::size_t{1});
    const std::string_view first = texts.substr(0, texts.size() / 2);
    const std::string_view second = texts.substr(texts.size() / 2);
    if (!validUTF8(first) || !validUTF8(second)) return 0;
    const std::string query(texts.substr(data[1] % texts.size(), queryLength));

    const SearchNeedle needle(query);
    SearchScratch scratch;
    SearchScratch blocks;
    std::uint32_t choices = 0;
    for (std::size_t i = 0; i < size; ++i) choices = choices * 31 + data[i];
    for (const bool swapped : {false, true}) {
        // The second text lands where the first was: same storage, same length.
        std::string buffer;
        for (const std::string_view text : {swapped ? second : first, swapped ? first : second}) {
            buffer.assign(text);
            const std::optional<SearchMatch> found = needle.find(buffer, scratch);
            std::string folded;
            const std::optional<SearchMatch> expected = reference(query, buffer, folded);
            require(foldInto(buffer, blocks) == folded);
            if (expected) {
                require(needle.mayOccur(buffer));
                require(needle.mayOccurInJSON(asJSON(buffer, choices)));
                require(needle.mayOccurInJSON(asJSON(buffer, ~choices)));
            }
            require(found.has_value() == expected.has_value());
            if (!found) continue;
            require(found->begin == expected->begin && found->end == expected->end);
            require(snippetAround(buffer, *found, before, after) ==
                    referenceSnippet(buffer, *found, before, after));
        }
    }
    return 0;
}
