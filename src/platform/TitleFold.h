// TitleFold: the two text comparisons of meeting lookup. `foldTitle` folds case, diacritics and
// width with no locale (ICU's NFKC case folding, then combining diacritical marks removed), so "ё"
// and "е", "É" and "e", "Ａ" and "a" fold alike. `CaselessNeedle` finds a text inside another ignoring
// case only, by the case rules of the process locale (Turkic dotted and dotless i where the locale says
// so); canonically equivalent spellings match, and a match never ends inside a grapheme cluster, so
// "zoe" is not found in "Zoë". ASCII takes a fast path that allocates nothing.
// Thread rules: free functions and const members are safe from any thread.
// Failures: none; bytes that are not UTF-8 read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qivo::unicode {

std::string foldTitle(std::string_view text);

// A combining mark that only adds a diacritic (acute, diaeresis, breve, dakuten...): what
// diacritic-insensitive comparisons drop. Vowel signs and other marks that make a different letter in
// their script stay.
bool isDiacriticMark(char32_t c) noexcept;

// The locale whose case rules `CaselessNeedle` follows by default: the first of LC_ALL, LC_CTYPE and
// LANG that is set, the root locale ("") when none is or it names the C/POSIX locale.
const std::string& processLocale();

class CaselessNeedle {
  public:
    // locale as an ICU or POSIX name ("tr_TR.UTF-8"); only its language matters.
    explicit CaselessNeedle(std::string_view needle, std::string_view locale = processLocale());

    // The empty needle is in every text.
    bool foundIn(std::string_view haystack) const;

  private:
    bool turkic_;
    bool ascii_;
    std::string needle_;  // ASCII lower-cased, or the folded decomposed form
};

}  // namespace qivo::unicode
