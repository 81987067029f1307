#include "platform/SearchFold.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "platform/TitleFold.h"

namespace qivo::unicode {

namespace {

constexpr std::size_t planeSize = 0x10000;
// The longest fold of a plane scalar, in bytes (a Kannada vowel sign decomposes into three marks).
constexpr std::size_t longestFold = 9;
// Folds longer than this sit in the pool instead of in their table entry.
constexpr std::size_t inlineFold = 7;

// The fold of one scalar: full case folding of its composed form, canonical decomposition, diacritic
// marks dropped.
std::string foldScalar(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalizer unavailable");
    icu::UnicodeString text = nfc->normalize(icu::UnicodeString(c), status);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    text = nfd->normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
    icu::UnicodeString kept;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 part = text.char32At(i);
        if (!isDiacriticMark(static_cast<char32_t>(part))) kept.append(part);
        i += U16_LENGTH(part);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

struct Tables {
    // Per plane scalar, its fold: the length in the low byte, then up to seven bytes, or for a longer
    // fold its offset in pool in the high half.
    std::vector<std::uint64_t> fold;
    std::string pool;
    // Per plane scalar: its Grapheme_Cluster_Break is Other, Control, CR or LF, so that between two such
    // scalars a boundary falls everywhere but inside CR LF, whatever surrounds them.
    std::vector<std::uint8_t> plain;
    std::array<char, 128> lower{};
};

std::uint64_t entryOf(std::string_view folded, std::string& pool) {
    if (folded.size() > inlineFold) {
        const std::uint64_t offset = pool.size();
        pool += folded;
        return offset << 32 | folded.size();
    }
    std::uint64_t entry = folded.size();
    for (std::size_t i = 0; i < folded.size(); ++i) {
        entry |= static_cast<std::uint64_t>(static_cast<unsigned char>(folded[i])) << (8 * (i + 1));
    }
    return entry;
}

std::string utf8(UChar32 c) {
    std::string out;
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

const Tables& tables() {
    static const Tables built = [] {
        Tables t;
        t.fold.assign(planeSize, 0);
        t.plain.assign(planeSize, 0);
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU normalizer unavailable");
        for (UChar32 c = 0; c < static_cast<UChar32>(planeSize); ++c) {
            const auto gcb =
                static_cast<UGraphemeClusterBreak>(u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK));
            t.plain[static_cast<std::size_t>(c)] =
                gcb == U_GCB_OTHER || gcb == U_GCB_CONTROL || gcb == U_GCB_CR || gcb == U_GCB_LF;
            if (U_IS_SURROGATE(c)) continue;  // never decoded from UTF-8
            icu::UnicodeString decomposition;
            // Most scalars fold to themselves; only the others go through ICU.
            const bool changes = u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED) ||
                                 nfd->getDecomposition(c, decomposition) ||
                                 isDiacriticMark(static_cast<char32_t>(c));
            const std::string own = utf8(c);
            const std::string folded = changes ? foldScalar(c) : own;
            // The inline entries and the loop's room ahead rely on this bound.
            if (folded.size() > longestFold) {
                throw std::runtime_error("Unexpected fold length");
            }
            t.fold[static_cast<std::size_t>(c)] = entryOf(folded, t.pool);
        }
        for (int c = 0; c < 128; ++c) t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return t;
    }();
    return built;
}

// Beyond the plane scalars are rare (emoji, historic scripts): folded through ICU, kept per thread.
// A fold is a few scalars at most, well inside the room the fold loop keeps ahead.
const std::string& foldedAbovePlane(UChar32 c) {
    thread_local std::unordered_map<UChar32, std::string> cache;
    auto found = cache.find(c);
    if (found == cache.end()) found = cache.emplace(c, foldScalar(c)).first;
    return found->second;
}

constexpr std::uint64_t ones = 0x0101010101010101u;
constexpr std::uint64_t highs = 0x8080808080808080u;

// ASCII letters of eight bytes lower-cased at once (all bytes below 0x80).
std::uint64_t lowerASCII(std::uint64_t word) noexcept {
    const std::uint64_t aboveZ = word + ones * (0x7F - 'Z');
    const std::uint64_t fromA = word + ones * (0x80 - 'A');
    return word | ((fromA & ~aboveZ & highs) >> 2);
}

// The scalar at offset and its length in bytes; a byte that does not start valid UTF-8 is itself.
UChar32 scalarAt(std::string_view text, std::size_t offset, std::size_t& length) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto index = static_cast<std::int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, index, static_cast<std::int32_t>(text.size()), c);
    length = static_cast<std::size_t>(index) - offset;
    return c;
}

// Writes the table's fold of a plane scalar to `to` (eight bytes of room at least); returns its length.
inline std::size_t writeFold(const Tables& t, std::size_t scalar, char* to) noexcept {
    const std::uint64_t entry = t.fold[scalar];
    const std::size_t size = entry & 0xFF;
    if (size <= inlineFold) {
        const std::uint64_t bytes = entry >> 8;
        std::memcpy(to, &bytes, 8);
    } else {
        std::memcpy(to, t.pool.data() + (entry >> 32), size);
    }
    return size;
}

// Writes the fold of the scalar (or of the stray byte) at offset to `to`, which has stepRoom bytes of
// room; returns the bytes written and sets length to the bytes read.
std::size_t foldAt(std::string_view text, std::size_t offset, std::size_t& length, char* to,
                   const Tables& t) {
    const UChar32 c = scalarAt(text, offset, length);
    if (c < 0) {
        std::memcpy(to, text.data() + offset, length);
        return length;
    }
    if (c >= static_cast<UChar32>(planeSize)) {
        const std::string& folded = foldedAbovePlane(c);
        // Bytes into the fold buffer, which is no C string.
        std::memcpy(to, folded.data(), folded.size());  // NOLINT(bugprone-not-null-terminated-result)
        return folded.size();
    }
    return writeFold(t, static_cast<std::size_t>(c), to);
}

// Room kept free ahead of the folded bytes: enough for one step of the loop (eight ASCII bytes, or the
// fold of one scalar written eight bytes at a time).
constexpr std::size_t stepRoom = 64;

// Folds text into the scratch's storage; returns the folded size and whether the text was all ASCII.
// Folds seldom grow a text, so the storage starts at the text's size and grows only when they do.
std::size_t foldFast(std::string_view text, SearchScratch& scratch, bool& ascii) {
    const Tables& t = tables();
    const std::size_t n = text.size();
    if (scratch.capacity < n + stepRoom) {
        scratch.capacity = std::max(n + stepRoom, scratch.capacity * 2);
        scratch.folded.reset(new char[scratch.capacity]);
    }
    char* start = scratch.folded.get();
    char* limit = start + scratch.capacity - stepRoom;
    char* to = start;
    ascii = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < n) {
        if (to > limit) [[unlikely]] {
            const std::size_t used = static_cast<std::size_t>(to - start);
            const std::size_t capacity = scratch.capacity * 2;
            std::unique_ptr<char[]> grown(new char[capacity]);
            std::memcpy(grown.get(), start, used);
            scratch.folded = std::move(grown);
            scratch.capacity = capacity;
            start = scratch.folded.get();
            limit = start + capacity - stepRoom;
            to = start + used;
        }
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if ((word & highs) == 0) {
                word = lowerASCII(word);
                std::memcpy(to, &word, 8);
                to += 8;
                i += 8;
                continue;
            }
        }
        const unsigned char b0 = bytes[i];
        if (b0 < 0x80) {
            *to++ = t.lower[b0];
            ++i;
            continue;
        }
        ascii = false;
        // Two-byte scalars (Latin letters with marks, Greek, Cyrillic) are decoded here; the rest by ICU.
        if (b0 >= 0xC2 && b0 < 0xE0 && i + 1 < n && (bytes[i + 1] & 0xC0) == 0x80) {
            to += writeFold(t, static_cast<std::size_t>((b0 & 0x1F) << 6 | (bytes[i + 1] & 0x3F)), to);
            i += 2;
            continue;
        }
        std::size_t length = 0;
        to += foldAt(text, i, length, to, t);
        i += length;
    }
    return static_cast<std::size_t>(to - start);
}

// The fold of text appended to out, with the offset of the source scalar of every folded byte.
void foldTraced(std::string_view text, std::string& out, std::vector<std::uint32_t>* origins) {
    const Tables& t = tables();
    char buffer[64];
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t size;
        if (b0 < 0x80) {
            buffer[0] = t.lower[b0];
            size = 1;
            length = 1;
        } else {
            size = foldAt(text, i, length, buffer, t);
        }
        out.append(buffer, size);
        if (origins != nullptr) origins->insert(origins->end(), size, static_cast<std::uint32_t>(i));
        i += length;
    }
}

bool continuation(std::string_view text, std::size_t offset) noexcept {
    return (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80;
}

// The start of the scalar that ends at offset (offset > 0).
std::size_t scalarBefore(std::string_view text, std::size_t offset) noexcept {
    std::size_t start = offset - 1;
    for (int back = 0; back < 3 && start > 0 && continuation(text, start); ++back) --start;
    return start;
}

bool plainScalar(UChar32 c) noexcept {
    return c >= 0 && c < static_cast<UChar32>(planeSize) && tables().plain[static_cast<std::size_t>(c)] != 0;
}

// The grapheme cluster boundaries of one text, for one search or snippet. ICU is asked only where the
// plain rule does not settle it; its iterator is kept per thread, and every Boundaries sets its own
// text before its first question. Whether the text is the one the iterator saw last can not be told
// from its address and length: a buffer reused for the next text of the same size has both.
class Boundaries {
  public:
    explicit Boundaries(std::string_view text) noexcept : text_(text) {}

    bool at(std::size_t offset) {
        if (offset == 0 || offset >= text_.size()) return true;
        if (continuation(text_, offset)) return false;
        std::size_t length = 0;
        const UChar32 before = scalarAt(text_, scalarBefore(text_, offset), length);
        const UChar32 after = scalarAt(text_, offset, length);
        if (plainScalar(before) && plainScalar(after)) return !(before == '\r' && after == '\n');
        return icu(offset);
    }

    std::size_t next(std::size_t offset) {
        std::size_t length = 0;
        do {
            scalarAt(text_, offset, length);
            offset += length;
        } while (offset < text_.size() && !at(offset));
        return offset;
    }

    std::size_t previous(std::size_t offset) {
        do {
            offset = scalarBefore(text_, offset);
        } while (offset > 0 && !at(offset));
        return offset;
    }

  private:
    struct Iterator {
        std::unique_ptr<icu::BreakIterator> breaks;
        UText* utext = nullptr;
        // Which Boundaries set the text last; each one takes the next number.
        std::uint64_t owner = 0;
        std::uint64_t owners = 0;
        ~Iterator() {
            if (utext != nullptr) utext_close(utext);
        }
    };

    bool icu(std::size_t offset) {
        thread_local Iterator it;
        UErrorCode status = U_ZERO_ERROR;
        if (!it.breaks) {
            it.breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status) || !it.breaks)
                throw std::runtime_error("ICU character break iterator unavailable");
        }
        if (owner_ == 0 || it.owner != owner_) {
            it.utext =
                utext_openUTF8(it.utext, text_.data(), static_cast<std::int64_t>(text_.size()), &status);
            it.breaks->setText(it.utext, status);
            if (U_FAILURE(status)) throw std::runtime_error("ICU break iterator unavailable");
            owner_ = ++it.owners;
            it.owner = owner_;
        }
        return it.breaks->isBoundary(static_cast<std::int32_t>(offset)) != 0;
    }

    std::string_view text_;
    std::uint64_t owner_ = 0;
};

}  // namespace

void foldForSearch(std::string_view text, std::string& out) {
    foldTraced(text, out, nullptr);
}

SearchNeedle::SearchNeedle(std::string_view query) {
    foldTraced(query, folded_, nullptr);
}

std::optional<SearchMatch> SearchNeedle::find(std::string_view text, SearchScratch& scratch) const {
    if (folded_.empty() || text.empty()) return std::nullopt;
    bool ascii = true;
    const std::size_t size = foldFast(text, scratch, ascii);
    const char* const hay = scratch.folded.get();
    const auto locate = [&](std::size_t from) -> std::size_t {
        if (from > size) return std::string::npos;
        const void* hit = ::memmem(hay + from, size - from, folded_.data(), folded_.size());
        return hit == nullptr ? std::string::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - hay);
    };
    std::size_t at = locate(0);
    if (at == std::string::npos) return std::nullopt;
    Boundaries boundaries(text);
    if (ascii) {
        // Folding kept every offset; a cluster boundary falls everywhere but inside CR LF.
        for (; at != std::string::npos; at = locate(at + 1)) {
            const std::size_t end = at + folded_.size();
            if (boundaries.at(at) && boundaries.at(end)) return SearchMatch{at, end};
        }
        return std::nullopt;
    }
    // Only now is the way back to the original offsets worth its cost.
    scratch.traced.clear();
    scratch.origins.clear();
    foldTraced(text, scratch.traced, &scratch.origins);
    const std::vector<std::uint32_t>& origins = scratch.origins;
    for (; at != std::string::npos; at = locate(at + 1)) {
        const std::size_t end = at + folded_.size();
        // Whole scalars only: not the second "s" of the "ss" that "ß" folds to.
        if (at > 0 && origins[at - 1] == origins[at]) continue;
        if (end < size && origins[end - 1] == origins[end]) continue;
        // The match takes the marks folded away after it, which belong to its last cluster.
        const SearchMatch match{origins[at], end < size ? origins[end] : text.size()};
        if (boundaries.at(match.begin) && boundaries.at(match.end)) return match;
    }
    return std::nullopt;
}

std::string_view snippetAround(std::string_view text, SearchMatch match, std::size_t before,
                               std::size_t after) {
    Boundaries boundaries(text);
    std::size_t begin = match.begin;
    for (std::size_t n = 0; n < before && begin > 0; ++n) begin = boundaries.previous(begin);
    std::size_t end = match.end;
    for (std::size_t n = 0; n < after && end < text.size(); ++n) end = boundaries.next(end);
    return text.substr(begin, end - begin);
}

}  // namespace qivo::unicode
