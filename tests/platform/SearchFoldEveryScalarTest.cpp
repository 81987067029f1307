// Every scalar of Unicode through the search fold, against ICU's steps taken afresh, and through the
// needle's check of a text's bytes: the fold tables (the plane entry by entry, beyond it only the
// scalars that change) and the scalars known to give each folded one hold for all of Unicode, not
// for a sample.
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SearchFold.h"
#include "platform/TitleFold.h"

namespace qivo::unicode {
namespace {

std::string utf8(UChar32 c) {
    std::string out;
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

// Composed, case folded in full, decomposed, diacritic marks dropped.
std::string referenceFold(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString text = nfc->normalize(icu::UnicodeString(c), status);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    text = nfd->normalize(text, status);
    EXPECT_TRUE(U_SUCCESS(status));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < text.length(); i += U16_LENGTH(text.char32At(i))) {
        if (!isDiacriticMark(static_cast<char32_t>(text.char32At(i)))) kept.append(text.char32At(i));
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

// The scalar as a JSON escape: one or two \uXXXX, in either case of hexadecimal digits.
std::string escaped(UChar32 c) {
    const char* format = c % 2 == 0 ? "\\u%04x" : "\\u%04X";
    char text[16];
    if (c < 0x10000) {
        std::snprintf(text, sizeof text, format, static_cast<unsigned>(c));
        return text;
    }
    std::string out;
    for (const UChar32 unit : {U16_LEAD(c), U16_TRAIL(c)}) {
        std::snprintf(text, sizeof text, format, static_cast<unsigned>(unit));
        out += text;
    }
    return out;
}

std::vector<std::string> scalarsOf(std::string_view text) {
    std::vector<std::string> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        out.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

TEST(SearchFoldEveryScalar, FoldsAsICUAndEverySourceIsLetThrough) {
    // Needles whose verdict on a text of one scalar must be exactly "its fold holds them".
    const std::vector<std::string> exact = {"k", "s", "i", "a", "ss", "fi", "\xd0\xb5", "\xce\xb9"};
    std::vector<SearchNeedle> exactNeedles(exact.begin(), exact.end());
    std::map<std::string, SearchNeedle> needles;
    SearchScratch scratch;
    std::size_t changing = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        const std::string text = utf8(c);
        const std::string raw = escaped(c);
        const std::string expected = referenceFold(c);
        std::string folded;
        foldForSearch(text, folded);
        ASSERT_EQ(folded, expected) << std::hex << c;
        ASSERT_EQ(foldInto(text, scratch), expected) << std::hex << c;
        for (std::size_t i = 0; i < exact.size(); ++i) {
            const bool holds = expected.find(exact[i]) != std::string::npos;
            ASSERT_EQ(exactNeedles[i].mayOccur(text), holds) << exact[i] << " U+" << std::hex << c;
            ASSERT_EQ(exactNeedles[i].mayOccurInJSON(raw), holds) << exact[i] << " U+" << std::hex << c;
        }
        if (expected == text) continue;
        ++changing;
        // Each scalar of the fold, as a needle that folds to itself, is let through in both forms.
        for (const std::string& scalar : scalarsOf(expected)) {
            const SearchNeedle& needle = needles.try_emplace(scalar, scalar).first->second;
            if (needle.folded() != scalar) continue;
            ASSERT_TRUE(needle.mayOccur(text)) << scalar << " U+" << std::hex << c;
            ASSERT_TRUE(needle.mayOccurInJSON(raw)) << scalar << " U+" << std::hex << c;
        }
        const SearchNeedle whole(expected);
        if (expected.empty() || whole.folded() != expected) continue;
        ASSERT_TRUE(whole.mayOccur(text)) << std::hex << c;
        ASSERT_TRUE(whole.mayOccurInJSON(raw)) << std::hex << c;
        ASSERT_TRUE(whole.find(text, scratch)) << std::hex << c;
    }
    // The scalars that change: case, canonical decompositions, marks (about fifteen thousand).
    EXPECT_GT(changing, 10000u);
}

}  // namespace
}  // namespace qivo::unicode
