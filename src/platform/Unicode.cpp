/*
 * Walks UTF-8 by scalar with ICU's decoding macro and by grapheme cluster with an ICU break
 * iterator, and builds the counting, cutting, trimming and splitting on those two walks.
 * GraphemeBreaks scans its text once: ASCII is then answered from the bytes alone, other text
 * through a clone of the thread's prototype iterator. The pieces handed out are views into the
 * caller's bytes, so they live only as long as those do.
 */
#include "platform/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace qivo::unicode {

namespace {

// In ASCII every byte is a cluster except that CR LF is one.
std::size_t asciiGraphemePrefix(std::string_view text, std::size_t clusters) noexcept {
    // For "a\r\nb" and 2 clusters the offset goes 0, 1, 3; a CR that ends the text counts alone.
    std::size_t offset = 0;
    for (std::size_t n = 0; n < clusters && offset < text.size(); ++n) {
        offset += (text[offset] == '\r' && offset + 1 < text.size() && text[offset + 1] == '\n') ? 2 : 1;
    }
    return offset;
}

struct UTextCloser {
    void operator()(UText* text) const noexcept { utext_close(text); }
};

// Creating a character break iterator loads ICU's rules; each thread makes one and clones it.
const icu::BreakIterator& prototype() {
    // Runs at the thread's first call; if it throws, the next call tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("ICU character break iterator unavailable");
        return made;
    }();
    return *iterator;
}

}  // namespace

bool asciiOnly(std::string_view text) noexcept {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Made only for text with a byte above 0x7F. For ASCII state_ stays null, so the methods test
// ascii_ before they touch it.
struct GraphemeBreaks::State {
    std::unique_ptr<UText, UTextCloser> utext;
    std::unique_ptr<icu::BreakIterator> iterator;
};

GraphemeBreaks::GraphemeBreaks(std::string_view text) : text_(text), ascii_(asciiOnly(text)) {
    if (ascii_) return;
    UErrorCode status = U_ZERO_ERROR;
    auto state = std::make_unique<State>();
    // The UText reads the UTF-8 bytes in place, so the iterator's positions are byte offsets and
    // need no conversion.
    state->utext.reset(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    // An iterator carries its text and position; a clone lets several GraphemeBreaks live in one
    // thread without disturbing each other.
    state->iterator.reset(prototype().clone());
    if (U_FAILURE(status) || !state->iterator) throw std::runtime_error("ICU break iterator unavailable");
    state->iterator->setText(state->utext.get(), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU break iterator unavailable");
    state_ = std::move(state);
}

GraphemeBreaks::~GraphemeBreaks() = default;

bool GraphemeBreaks::isBoundary(std::size_t offset) {
    // Answering both ends first keeps offset - 1 and offset inside the text below.
    if (offset == 0 || offset >= text_.size()) return true;
    if (ascii_) return !(text_[offset - 1] == '\r' && text_[offset] == '\n');
    // This moves the iterator, but each query passes an absolute offset, so calls may come in any
    // order.
    return state_->iterator->isBoundary(static_cast<int32_t>(offset));
}

std::size_t GraphemeBreaks::following(std::size_t offset) {
    if (offset >= text_.size()) return text_.size();
    if (ascii_) return offset + asciiGraphemePrefix(text_.substr(offset), 1);
    const int32_t next = state_->iterator->following(static_cast<int32_t>(offset));
    return next == icu::BreakIterator::DONE ? text_.size() : static_cast<std::size_t>(next);
}

std::size_t GraphemeBreaks::preceding(std::size_t offset) {
    if (offset == 0) return 0;
    if (offset > text_.size()) offset = text_.size();
    // In "a\r\n", 3 gives 1 and 1 gives 0.
    if (ascii_)
        return (offset >= 2 && text_[offset - 2] == '\r' && text_[offset - 1] == '\n') ? offset - 2
                                                                                       : offset - 1;
    const int32_t previous = state_->iterator->preceding(static_cast<int32_t>(offset));
    return previous == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(previous);
}

char32_t nextScalar(std::string_view text, std::size_t& offset) noexcept {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    auto index = static_cast<int32_t>(offset);
    UChar32 c;
    // Ill-formed bytes give U+FFFD, and the index moves by at least one byte, so loops over this
    // function end.
    U8_NEXT_OR_FFFD(bytes, index, length, c);
    offset = static_cast<std::size_t>(index);
    return static_cast<char32_t>(c);
}

std::size_t scalarCount(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count) {
        if (static_cast<unsigned char>(text[offset]) < 0x80) {
            ++offset;
        } else {
            nextScalar(text, offset);
        }
    }
    return count;
}

std::size_t scalarPrefix(std::string_view text, std::size_t count) noexcept {
    std::size_t offset = 0;
    for (std::size_t n = 0; n < count && offset < text.size(); ++n) nextScalar(text, offset);
    return offset;
}

std::size_t graphemeCount(std::string_view text) {
    if (asciiOnly(text)) {
        // Starts from one cluster per byte and takes one off per CR LF: "a\r\nb" gives 4 - 1 = 3.
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i - 1] == '\r' && text[i] == '\n') --count;
        }
        return count;
    }
    GraphemeBreaks breaks(text);
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); offset = breaks.following(offset)) ++count;
    return count;
}

std::vector<std::string_view> graphemeChunks(std::string_view text, std::size_t clusters) {
    std::vector<std::string_view> chunks;
    // With zero clusters end would stay at start and the loop below would never finish.
    if (clusters == 0) return chunks;
    GraphemeBreaks breaks(text);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        // Five clusters cut by 2 give pieces of 2, 2 and 1.
        for (std::size_t n = 0; n < clusters && end < text.size(); ++n) end = breaks.following(end);
        chunks.push_back(text.substr(start, end - start));
        start = end;
    }
    return chunks;
}

bool isWhiteSpace(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isWhiteSpace(nextScalar(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Backs over continuation bytes to the byte that may start the last scalar, never past
        // begin: for U+3000 (E3 80 80) that is two steps.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        // The scalar must also end exactly at end. In a space followed by a stray 0x80, the step
        // back lands on the space but decoding stops one byte short, so both bytes are kept.
        if (!isWhiteSpace(nextScalar(text, probe)) || probe != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitWhiteSpace(std::string_view text) {
    std::vector<std::string_view> runs;
    std::size_t runStart = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t here = offset;
        if (isWhiteSpace(nextScalar(text, offset))) {
            // For "a", two spaces and "b": the first space closes "a" and sets runStart to 2, the
            // second finds here equal to runStart and adds nothing.
            if (here > runStart) runs.push_back(text.substr(runStart, here - runStart));
            runStart = offset;
        }
    }
    // A run that reaches the end has no white space to close it.
    if (text.size() > runStart) runs.push_back(text.substr(runStart));
    return runs;
}

}  // namespace qivo::unicode
