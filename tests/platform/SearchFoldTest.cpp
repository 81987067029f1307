#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/SearchFold.h"

namespace qivo::unicode {
namespace {

std::optional<std::string> found(std::string_view query, std::string_view text) {
    SearchScratch scratch;
    const std::optional<SearchMatch> match = SearchNeedle(query).find(text, scratch);
    if (!match) return std::nullopt;
    return std::string(text.substr(match->begin, match->end - match->begin));
}

// A JSON string's raw bytes as the file holds them, decoded as the reader would; none when malformed.
std::optional<std::string> decodedJSON(std::string_view raw) {
    simdjson::dom::parser parser;
    const std::string document = "\"" + std::string(raw) + "\"";
    std::string_view text;
    if (parser.parse(document).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return std::string(text);
}

// What the bytes of a text rule out, and what they must not: every form the fold can give a pair of
// the needle's scalars in, raw escapes included.
TEST(SearchFold, PrefilterRulesOutOnlyWhatCannotMatch) {
    struct Case {
        const char* query;
        const char* raw;  // between the quotes of a JSON string
        bool may;         // the verdict on the raw bytes, and on the decoded text
        std::optional<std::string> match;
    };
    const Case cases[] = {
        {"kelvin", "\\u212Aelvin", true,
         "\xe2\x84\xaa"
         "elvin"},  // KELVIN SIGN folds to k
        {"kelvin", "\\u004b\\u0045LVI\\u006E", true, "KELVIn"},
        {"mass", "MA\\u017F\\u017F", true, "MA\xc5\xbf\xc5\xbf"},  // LONG S folds to s
        {"mass",
         "Ma\xc3\x9f"
         "e",
         true, "Ma\xc3\x9f"},
        {"fish", "\\ufb01sh", true, "\xef\xac\x81sh"},  // the ligature folds to fi
        {"ish", "\xef\xac\x81sh", true, std::nullopt},  // half of the ligature's fold
        {"ab", "a\\u0301b", true,
         "a\xcc\x81"
         "b"},  // a mark folded away inside the pair
        {"ab",
         "a\xcc\x81\\u0308\xcc\x88"
         "b",
         true,
         "a\xcc\x81\xcc\x88\xcc\x88"
         "b"},
        {"\xce\xb1\xce\xb9", "\xe1\xbe\xb3", true, "\xe1\xbe\xb3"},  // alpha with ypogegrammeni folds to two
        {"ix", "\\u0130X", true, "\xc4\xb0X"},                       // its dot above is a diacritic
        {"\xd1\x91\xd0\xbb\xd0\xba\xd0\xb0", "\\u0415\\u0308\\u041b\\u041a\\u0410", true,
         "\xd0\x95\xcc\x88\xd0\x9b\xd0\x9a\xd0\x90"},
        {"\xf0\x90\x90\xa8\xf0\x90\x90\xa8", "\\ud801\\udc00\\uD801\\uDC00", true,
         "\xf0\x90\x90\x80\xf0\x90\x90\x80"},  // Deseret capitals through surrogate pairs
        {"a/b", "a\\/b", true, "a/b"},
        {"a/b", "a\\\\b", false, std::nullopt},
        {"\"hi\"", "say \\\"HI\\\"", true, "\"HI\""},
        {"u00", "\\u0041", false, std::nullopt},  // the digits of an escape are not text
        {"u0041", "\\\\u0041", true, "u0041"},    // an escaped backslash, then letters
        {"\xd0\xba\xd0\xb2\xd0\xb0\xd0\xb7\xd0\xb0\xd1\x80",
         "\xd0\x9e\xd0\xb1\xd1\x81\xd1\x83\xd0\xb4\xd0\xb8\xd0\xbb\xd0\xb8 "
         "\xd0\xb1\xd1\x8e\xd0\xb4\xd0\xb6\xd0\xb5\xd1\x82",
         false, std::nullopt},
        {"\xd0\xba\xd0\xb2\xd0\xb0\xd0\xb7\xd0\xb0\xd1\x80",  // every letter, not every pair
         "\xd1\x80\xd0\xb0\xd0\xba \xd0\xb2 \xd0\xb7\xd0\xb0\xd1\x80\xd0\xb5", false, std::nullopt},
        {"ab", "\xef\xbd\x81\xef\xbd\x82", false, std::nullopt},  // no width folding
        {"a", "\xc3\xa4", true, "\xc3\xa4"},                      // a needle of one scalar
        {"\xcc\x81\xcc\x81", "e\xcc\x81\xcc\x81", false, std::nullopt},
        // Escapes the reader refuses or that say no scalar: left to the reader.
        {"ab", "\\ud801b", true, std::nullopt},
        {"ab", "x\\x", true, std::nullopt},
        {"ab", "x\\u00", true, std::nullopt},
        {"ab", "x\\", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " in " + c.raw);
        const SearchNeedle needle(c.query);
        EXPECT_EQ(needle.mayOccurInJSON(c.raw), c.may);
        const std::optional<std::string> text = decodedJSON(c.raw);
        if (!text) continue;
        EXPECT_EQ(needle.mayOccur(*text), c.may);
        EXPECT_EQ(found(c.query, *text), c.match);
    }
}

// The fold in sixteen-byte blocks against the fold scalar by scalar, with the first other byte at every
// place of a block and letters on both sides of the case range.
TEST(SearchFold, BlockFoldIsTheScalarFold) {
    const std::string ascii = "@AZ[`az{ Hello, WORLD! 0123456789 The Quick Brown Fox";
    SearchScratch scratch;
    for (const char* other : {"", "\xc3\x89", "\xd0\x81", "\xe2\x84\xaa", "\xf0\x90\x90\x80", "\xff"}) {
        for (std::size_t at = 0; at <= ascii.size(); ++at) {
            const std::string text = ascii.substr(0, at) + other + ascii.substr(at);
            SCOPED_TRACE(text);
            std::string expected;
            foldForSearch(text, expected);
            EXPECT_EQ(foldInto(text, scratch), expected);
        }
    }
}

TEST(SearchFold, CaseAndDiacriticsWithoutWidthOrLocale) {
    struct Case {
        const char* query;
        const char* text;
        std::optional<std::string> match;
    };
    const Case cases[] = {
        {"Muller", "Herr Müller kommt", "Müller"},
        {"Muller", "HERR MÜLLER", "MÜLLER"},
        {"Muller", "Herr Mu\xcc\x88ller", "Mu\xcc\x88ller"},
        {"müller", "MULLER", "MULLER"},
        {"mu", "Mu\xcc\x88", "Mu\xcc\x88"},  // the dropped mark goes with the match
        {"елка", "Ёлка", "Ёлка"},
        {"ёлка", "ЕЛКА", "ЕЛКА"},
        {"straße", "STRASSE", "STRASSE"},
        {"STRASSE", "Straße", "Straße"},
        {"s", "ß", std::nullopt},  // half of a scalar's fold
        {"zoe", "Zoë", "Zoë"},
        {"cafe", "un café noir", "café"},
        {"ǆ", "Ǆ", "Ǆ"},
        {"a", "ａ", std::nullopt},  // no width folding
        {"ａ", "Ａ", "Ａ"},
        {"i", "İ", "İ"},  // no Turkic rule: no locale
        {"ab", "xx\nab", "ab"},
        {"b\nc", "ab\ncd", "b\nc"},
        {"a\r", "a\r\nb", std::nullopt},                                            // would end inside CR LF
        {"\xf0\x9f\x91\x8d", "ok \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", std::nullopt},  // inside an emoji cluster
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "ok \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!",
         "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\xa8"},  // Deseret, beyond the plane
        {"\xcc\x81\xcc\x81", "e\xcc\x81\xcc\x81", std::nullopt},       // marks only fold to nothing
        {"abc", "xabcabc", "abc"},
        {"abc", "ab", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " in " + c.text);
        EXPECT_EQ(found(c.query, c.text), c.match);
    }
}

TEST(SearchFold, FirstOccurrenceOnClusterBoundaries) {
    SearchScratch scratch;
    // The first candidate ends inside a cluster (a skin tone follows): the second one counts.
    const std::string text = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xf0\x9f\x91\x8d!";
    const auto match = SearchNeedle("\xf0\x9f\x91\x8d").find(text, scratch);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->begin, 9u);
    EXPECT_EQ(match->end, 13u);
}

// "ŉ" folds to two scalars, one byte longer than itself: the folded text outgrows the original.
TEST(SearchFold, FoldsThatGrowTheText) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "ŉ";
    text += "ẞtop";
    SearchScratch scratch;
    const auto match = SearchNeedle("ssTOP").find(text, scratch);
    ASSERT_TRUE(match);
    EXPECT_EQ(text.substr(match->begin, match->end - match->begin), "ẞtop");
    EXPECT_TRUE(SearchNeedle("ʼnʼn").find(text, scratch));
}

TEST(SearchFold, SnippetCountsClusters) {
    // 1000 characters, the match of length L at character 500: characters 350 up to 850 + L.
    for (const std::string& unit : {std::string("x"), std::string("ж"), std::string("e\xcc\x81")}) {
        SCOPED_TRACE(unit);
        std::string text;
        for (int i = 0; i < 500; ++i) text += unit;
        const std::size_t begin = text.size();
        text += "Needle";
        const std::size_t end = text.size();
        for (int i = 0; i < 494; ++i) text += unit;
        SearchScratch scratch;
        const auto match = SearchNeedle("needle").find(text, scratch);
        ASSERT_TRUE(match);
        EXPECT_EQ(match->begin, begin);
        EXPECT_EQ(match->end, end);
        std::string expected;
        for (int i = 0; i < 150; ++i) expected += unit;
        expected += "Needle";
        for (int i = 0; i < 350; ++i) expected += unit;
        EXPECT_EQ(snippetAround(text, *match, 150, 350), expected);
    }
    const std::string shortText = "a\r\nNeedle\r\nb";
    EXPECT_EQ(snippetAround(shortText, {3, 9}, 1, 1), "\r\nNeedle\r\n");
    EXPECT_EQ(snippetAround(shortText, {3, 9}, 150, 350), shortText);
}

// The search reuses one buffer, so a text often sits where the one before it sat, with the same byte
// length: each must still be judged by its own clusters, whichever came first.
TEST(SearchFold, TextsInTheSameStorageAreJudgedByThemselves) {
    struct Seen {
        const char* text;
        std::optional<std::string> match;
        std::string snippet;  // one cluster on either side of the match
    };
    struct Pair {
        const char* query;
        Seen first;
        Seen second;
    };
    const Pair pairs[] = {
        // An emoji after "ab" starts a cluster; a Devanagari vowel sign belongs to the "b" before it.
        {"ab", {"ab\xf0\x9f\x98\x80", "ab", "ab\xf0\x9f\x98\x80"}, {"ab\xe0\xa4\xbfy", std::nullopt, ""}},
        // A joiner belongs to the "b" before it; a Hangul syllable starts a cluster.
        {"ab",
         {"ab\xe2\x80\x8d"
          "c",
          std::nullopt, ""},
         {"ab\xea\xb0\x80"
          "c",
          "ab", "ab\xea\xb0\x80"}},
        // The same match in both; the clusters before it differ.
        {"ab",
         {"x\xf0\x9f\x98\x80"
          "ab",
          "ab",
          "\xf0\x9f\x98\x80"
          "ab"},
         {"x\xe0\xa4\xbfyab", "ab", "yab"}},
        // Regional indicators pair from the start: the flag is found only where it is a pair.
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",
         {"\xf0\x9f\x87\xab\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", std::nullopt, ""},
         {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"
          "ab\xcc\x81",
          "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",
          "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"
          "a"}},
    };
    for (const Pair& pair : pairs) {
        ASSERT_EQ(std::string_view(pair.first.text).size(), std::string_view(pair.second.text).size());
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(pair.first.text) + (swapped ? " after " : " before ") +
                         pair.second.text);
            const SearchNeedle needle(pair.query);
            SearchScratch scratch;
            std::string buffer;
            const char* storage = nullptr;
            for (const Seen* seen :
                 {swapped ? &pair.second : &pair.first, swapped ? &pair.first : &pair.second}) {
                SCOPED_TRACE(seen->text);
                buffer.assign(seen->text);
                if (storage == nullptr) storage = buffer.data();
                ASSERT_EQ(buffer.data(), storage);
                const std::optional<SearchMatch> match = needle.find(buffer, scratch);
                ASSERT_EQ(match.has_value(), seen->match.has_value());
                if (!match) continue;
                EXPECT_EQ(buffer.substr(match->begin, match->end - match->begin), *seen->match);
                EXPECT_EQ(snippetAround(buffer, *match, 1, 1), seen->snippet);
            }
        }
    }
}

}  // namespace
}  // namespace qivo::unicode
