#include "platform/SearchFold.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "platform/TitleFold.h"

namespace qivo::unicode {

namespace {

constexpr std::uint32_t identity = 0xFFFFFFFFu;
constexpr std::size_t planeSize = 0x10000;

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
    // Per BMP scalar: identity, or the fold's offset in pool (high bits) and length (low 5 bits).
    std::vector<std::uint32_t> fold;
    std::string pool;
    // Per BMP scalar: its Grapheme_Cluster_Break is Other, Control, CR or LF, so that between two such
    // scalars a boundary falls everywhere but inside CR LF, whatever surrounds them.
    std::vector<std::uint8_t> plain;
    std::array<char, 128> lower{};
};

const Tables& tables() {
    static const Tables built = [] {
        Tables t;
        t.fold.assign(planeSize, identity);
        t.plain.assign(planeSize, 0);
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU normalizer unavailable");
        for (UChar32 c = 0; c < static_cast<UChar32>(planeSize); ++c) {
            const auto gcb = static_cast<UGraphemeClusterBreak>(u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK));
            t.plain[static_cast<std::size_t>(c)] = gcb == U_GCB_OTHER || gcb == U_GCB_CONTROL || gcb == U_GCB_CR ||
                                                   gcb == U_GCB_LF;
            if (U_IS_SURROGATE(c)) continue;
            icu::UnicodeString decomposition;
            // Most scalars fold to themselves; only the others go through ICU.
            if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED) && !nfd->getDecomposition(c, decomposition) &&
                !isDiacriticMark(static_cast<char32_t>(c))) {
                continue;
            }
            const std::string folded = foldScalar(c);
            t.fold[static_cast<std::size_t>(c)] = static_cast<std::uint32_t>(t.pool.size() << 5 | folded.size());
            t.pool += folded;
        }
        for (int c = 0; c < 128; ++c) t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return t;
    }();
    return built;
}

// Beyond the plane scalars are rare (emoji, historic scripts): folded through ICU, kept per thread.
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

// Appends the fold of text to out; with origins, the offset of the source scalar of every folded
// byte. Returns whether the text was all ASCII.
bool foldInto(std::string_view text, std::string& out, std::vector<std::uint32_t>* origins) {
    const Tables& t = tables();
    const std::size_t n = text.size();
    std::size_t used = out.size();
    // Folds grow a scalar by a few bytes at most; room is made ahead for the longest.
    constexpr std::size_t slack = 32;
    out.resize(used + n + slack);
    bool ascii = true;
    std::size_t i = 0;
    while (i < n) {
        if (out.size() - used < slack) out.resize(out.size() * 2);
        char* to = out.data() + used;
        if (origins == nullptr) {
            while (i + 8 <= n && out.size() - used >= 8 + slack) {
                std::uint64_t word;
                std::memcpy(&word, text.data() + i, 8);
                if ((word & highs) != 0) break;
                word = lowerASCII(word);
                std::memcpy(to, &word, 8);
                to += 8;
                used += 8;
                i += 8;
            }
            if (i >= n) break;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            *to = t.lower[byte];
            if (origins != nullptr) origins->push_back(static_cast<std::uint32_t>(i));
            ++used;
            ++i;
            continue;
        }
        ascii = false;
        std::size_t length = 0;
        const UChar32 c = scalarAt(text, i, length);
        std::string_view folded;
        if (c < 0) {
            folded = text.substr(i, length);
        } else if (c < static_cast<UChar32>(planeSize)) {
            const std::uint32_t entry = t.fold[static_cast<std::size_t>(c)];
            folded = entry == identity ? text.substr(i, length)
                                       : std::string_view(t.pool).substr(entry >> 5, entry & 31);
        } else {
            folded = foldedAbovePlane(c);
        }
        if (out.size() - used < folded.size() + slack) out.resize((out.size() + folded.size()) * 2);
        std::memcpy(out.data() + used, folded.data(), folded.size());
        used += folded.size();
        if (origins != nullptr) origins->insert(origins->end(), folded.size(), static_cast<std::uint32_t>(i));
        i += length;
    }
    out.resize(used);
    return ascii;
}

// ICU's answer at offset, for the places where the plain rule does not settle it. The iterator and its
// text are kept per thread and set again only for another text.
bool icuBoundary(std::string_view text, std::size_t offset) {
    struct Iterator {
        std::unique_ptr<icu::BreakIterator> breaks;
        UText* utext = nullptr;
        const char* data = nullptr;
        std::size_t size = 0;
        ~Iterator() {
            if (utext != nullptr) utext_close(utext);
        }
    };
    thread_local Iterator it;
    UErrorCode status = U_ZERO_ERROR;
    if (!it.breaks) {
        it.breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it.breaks) throw std::runtime_error("ICU character break iterator unavailable");
    }
    if (it.utext == nullptr || it.data != text.data() || it.size != text.size()) {
        it.utext = utext_openUTF8(it.utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
        it.breaks->setText(it.utext, status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU break iterator unavailable");
        it.data = text.data();
        it.size = text.size();
    }
    return it.breaks->isBoundary(static_cast<std::int32_t>(offset)) != 0;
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

bool isBoundary(std::string_view text, std::size_t offset) {
    if (offset == 0 || offset >= text.size()) return true;
    if (continuation(text, offset)) return false;
    std::size_t length = 0;
    const UChar32 before = scalarAt(text, scalarBefore(text, offset), length);
    const UChar32 after = scalarAt(text, offset, length);
    if (plainScalar(before) && plainScalar(after)) return !(before == '\r' && after == '\n');
    return icuBoundary(text, offset);
}

std::size_t nextBoundary(std::string_view text, std::size_t offset) {
    std::size_t length = 0;
    do {
        scalarAt(text, offset, length);
        offset += length;
    } while (offset < text.size() && !isBoundary(text, offset));
    return offset;
}

std::size_t previousBoundary(std::string_view text, std::size_t offset) {
    do {
        offset = scalarBefore(text, offset);
    } while (offset > 0 && !isBoundary(text, offset));
    return offset;
}

}  // namespace

void foldForSearch(std::string_view text, std::string& out) {
    foldInto(text, out, nullptr);
}

SearchNeedle::SearchNeedle(std::string_view query) {
    foldInto(query, folded_, nullptr);
}

std::optional<SearchMatch> SearchNeedle::find(std::string_view text, SearchScratch& scratch) const {
    if (folded_.empty() || text.empty()) return std::nullopt;
    scratch.folded.clear();
    const bool ascii = foldInto(text, scratch.folded, nullptr);
    const auto locate = [&](std::size_t from) -> std::size_t {
        const std::string& hay = scratch.folded;
        if (from > hay.size()) return std::string::npos;
        const void* hit = ::memmem(hay.data() + from, hay.size() - from, folded_.data(), folded_.size());
        return hit == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
    };
    std::size_t at = locate(0);
    if (at == std::string::npos) return std::nullopt;
    if (ascii) {
        // Folding kept every offset; a cluster boundary falls everywhere but inside CR LF.
        for (; at != std::string::npos; at = locate(at + 1)) {
            const std::size_t end = at + folded_.size();
            if (isBoundary(text, at) && isBoundary(text, end)) return SearchMatch{at, end};
        }
        return std::nullopt;
    }
    // Only now is the way back to the original offsets worth its cost.
    scratch.folded.clear();
    scratch.origins.clear();
    foldInto(text, scratch.folded, &scratch.origins);
    const std::vector<std::uint32_t>& origins = scratch.origins;
    const std::size_t size = scratch.folded.size();
    for (; at != std::string::npos; at = locate(at + 1)) {
        const std::size_t end = at + folded_.size();
        // Whole scalars only: not the second "s" of the "ss" that "ß" folds to.
        if (at > 0 && origins[at - 1] == origins[at]) continue;
        if (end < size && origins[end - 1] == origins[end]) continue;
        // The match takes the marks folded away after it, which belong to its last cluster.
        const SearchMatch match{origins[at], end < size ? origins[end] : text.size()};
        if (isBoundary(text, match.begin) && isBoundary(text, match.end)) return match;
    }
    return std::nullopt;
}

std::string_view snippetAround(std::string_view text, SearchMatch match, std::size_t before, std::size_t after) {
    std::size_t begin = match.begin;
    for (std::size_t n = 0; n < before && begin > 0; ++n) begin = previousBoundary(text, begin);
    std::size_t end = match.end;
    for (std::size_t n = 0; n < after && end < text.size(); ++n) end = nextBoundary(text, end);
    return text.substr(begin, end - begin);
}

}  // namespace qivo::unicode
