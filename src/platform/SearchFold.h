// SearchFold: the literal phrase search of the search tool, ignoring case and diacritics with no locale
// and no width folding. Each scalar folds by itself: full case folding, canonical decomposition,
// diacritic marks removed (so "Müller", "MÜLLER" and "Muller" fold alike, and "ё" to "е", while "Ａ"
// stays apart from "a"). The folds sit in tables built once from ICU (every scalar of the plane, and
// beyond it the few that do not fold to themselves); ASCII is folded sixteen bytes at a time. A match counts
// only when it begins and ends on grapheme cluster boundaries of the original text, and clusters are counted
// only around a match.
// Before folding, a needle rules texts out from their bytes: a text can hold a match only where a few
// pairs of adjacent scalars of the folded needle come out of its fold, and the scalars whose folds can
// give each one are known from the tables, so `mayOccur` says no only when `find` would find nothing.
// It reads decoded UTF-8 or, with `mayOccurInJSON`, a JSON string's bytes with its escapes undecoded.
// Thread rules: a SearchNeedle is immutable and may be shared; a SearchScratch belongs to one thread.
// Failures: none; bytes that are not UTF-8 stand for themselves. The first needle builds the tables and
// throws std::runtime_error when ICU cannot give its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteScan.h"

namespace qivo::unicode {

struct SearchTables;

// Storage that one thread reuses from one text to the next, so folding allocates nothing per text.
struct SearchScratch {
    // The folded text, in storage that is only grown, never cleared.
    std::unique_ptr<char[]> folded;
    std::size_t capacity = 0;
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
    // is found nowhere. Asks `mayOccur` first.
    std::optional<SearchMatch> find(std::string_view text, SearchScratch& scratch) const;

    // False only when `find` finds nothing in the text (decoded UTF-8); true says nothing. Time grows
    // with the text's length; nothing is allocated.
    bool mayOccur(std::string_view text) const noexcept;
    // The same for the raw bytes between the quotes of a JSON string, escapes ("\u00e9", "\/") not
    // yet decoded: false only when `find` finds nothing in the decoded string. A malformed escape says
    // true, leaving the verdict to the reader.
    bool mayOccurInJSON(std::string_view raw) const noexcept;

    const std::string& folded() const noexcept { return folded_; }

  private:
    // A set of scalars: ASCII by bit, the others in order.
    struct Scalars {
        std::bitset<128> ascii;
        std::vector<char32_t> others;
    };
    // Two adjacent scalars of the folded needle (one when it has only one), as the scalars whose fold
    // can give them.
    struct Probe {
        Scalars holders;   // their fold holds the pair (the one scalar)
        Scalars enders;    // their fold ends with the first
        Scalars starters;  // their fold starts with the second
        // The last bytes of the UTF-8 of the holders and enders; and with the backslash of an escape.
        ByteSet text;
        ByteSet json;
    };
    bool probed(const Probe& probe, std::string_view text, bool json) const noexcept;

    const SearchTables* tables_;
    std::string folded_;
    // Empty when the folded needle is not UTF-8: then every text may hold it.
    std::vector<Probe> probes_;
};

// The search fold of text (as `foldForSearch` gives it), in the scratch's storage until its next use.
std::string_view foldInto(std::string_view text, SearchScratch& scratch);

// The text from `before` grapheme clusters ahead of the match to `after` clusters past it, both clamped
// to the text.
std::string_view snippetAround(std::string_view text, SearchMatch match, std::size_t before,
                               std::size_t after);

}  // namespace qivo::unicode
