// SearchFold: the literal phrase search of the search tool, ignoring case and diacritics with no locale
// and no width folding. Each scalar folds by itself: full case folding, canonical decomposition,
// diacritic marks removed (so "Müller", "MÜLLER" and "Muller" fold alike, and "ё" to "е", while "Ａ"
// stays apart from "a"). The folds of the Basic Multilingual Plane sit in a table built once; ASCII is
// folded eight bytes at a time; ICU folds the rest. A match counts only when it begins and ends on
// grapheme cluster boundaries of the original text, and clusters are counted only around a match.
// Thread rules: a SearchNeedle is immutable and may be shared; a SearchScratch belongs to one thread.
// Failures: none; bytes that are not UTF-8 stand for themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qivo::unicode {

// Buffers that one thread reuses from one text to the next, so folding allocates nothing per text.
struct SearchScratch {
    // The folded text, in storage that is only grown, never cleared.
    std::unique_ptr<char[]> folded;
    std::size_t capacity = 0;
    // On a match: the folded text again, with the offset of the original scalar of every folded byte.
    std::string traced;
    std::vector<std::uint32_t> origins;
};

// A match as byte offsets into the original text: [begin, end).
struct SearchMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The search fold of the text, appended to out.
void foldForSearch(std::string_view text, std::string& out);

class SearchNeedle {
  public:
    explicit SearchNeedle(std::string_view query);

    // The first occurrence in text, or none. A needle that folds to nothing (only diacritic marks)
    // is found nowhere.
    std::optional<SearchMatch> find(std::string_view text, SearchScratch& scratch) const;
    const std::string& folded() const noexcept { return folded_; }

  private:
    std::string folded_;
};

// The text from `before` grapheme clusters ahead of the match to `after` clusters past it, both clamped
// to the text.
std::string_view snippetAround(std::string_view text, SearchMatch match, std::size_t before,
                               std::size_t after);

}  // namespace qivo::unicode
