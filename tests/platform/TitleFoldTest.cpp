#include "platform/TitleFold.h"

#include <gtest/gtest.h>

namespace qivo::unicode {
namespace {

TEST(TitleFold, FoldsCaseDiacriticsAndWidth) {
    struct Case {
        const char* text;
        const char* folded;
    };
    const Case cases[] = {
        {"Weekly SYNC", "weekly sync"},
        {"\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0"},  // Ёлка -> елка
        {"\xD0\xB5\xCC\x88", "\xD0\xB5"},                                          // е + diaeresis
        {"\xC3\x89t\xC3\xA9", "ete"},                                              // Été
        {"\xEF\xBC\xB7\xEF\xBD\x85\xEF\xBD\x85\xEF\xBD\x8B", "week"},              // full-width Ｗｅｅｋ
        {"Stra\xC3\x9F"
         "e",
         "strasse"},                                               // full case folding
        {"\xC4\xB0stanbul", "istanbul"},                           // İ: the dot goes too
        {"\xEF\xBD\xB6\xEF\xBE\x9E", "\xE3\x82\xAB"},              // half-width katakana ｶﾞ -> カ
        {"\xED\x9A\x8C\xEC\x9D\x98", "\xED\x9A\x8C\xEC\x9D\x98"},  // Hangul comes back composed
        {"a\xE2\x80\x8B"
         "b",
         "ab"},                                                    // a zero-width space is ignorable
        {"\xCC\x81\xCC\x88", ""},                                  // nothing but combining marks
        {"\xE0\xA4\x95\xE0\xA5\x81", "\xE0\xA4\x95\xE0\xA5\x81"},  // a Devanagari vowel sign stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(foldTitle(c.text), c.folded);
    }
}

TEST(TitleFold, CaselessContainment) {
    struct Case {
        const char* haystack;
        const char* needle;
        const char* locale;
        bool found;
    };
    const Case cases[] = {
        {"Anna Smith", "ann", "", true},
        {"Anna Smith", "SMITH", "", true},
        {"Anna Smith", "bob", "", false},
        {"Anna Smith", "", "", true},
        {"", "a", "", false},
        {"\xC3\x89lodie", "\xC3\xA9lo", "", true},   // Élodie / élo
        {"E\xCC\x81lodie", "\xC3\xA9lo", "", true},  // decomposed É matches composed é
        {"\xC3\x89lodie", "elo", "", false},         // diacritics count
        {"Zoe\xCC\x88", "zoe", "", false},           // never ends inside a cluster
        {"STRASSE",
         "stra\xC3\x9F"
         "e",
         "", true},                                                          // ß folds to ss
        {"\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0", "\xD0\xB0\xD0\xBD", "", true},  // Анна / ан
        {"a\r\nb", "a\r", "", false},
        {"ILKER", "ilker", "", true},
        {"ILKER", "ilker", "tr_TR.UTF-8", false},  // Turkish I is the capital of dotless ı
        {"\xC4\xB0LKER", "ilker", "tr_TR.UTF-8", true},
        {"\xC4\xB0LKER", "ilker", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle + " / " + c.locale);
        EXPECT_EQ(CaselessNeedle(c.needle, c.locale).foundIn(c.haystack), c.found);
    }
}

}  // namespace
}  // namespace qivo::unicode
