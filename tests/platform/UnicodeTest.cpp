/*
 * Checks counting, cutting and trimming UTF-8 text by scalars, by grapheme clusters and by white
 * space. Offsets are in bytes while limits and counts are in scalars or clusters, so the sample
 * texts mix characters of one to four bytes. The cutting functions and the boundary search are run
 * on the same text, which lets their results be compared.
 */
#include "platform/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qivo::unicode {
namespace {

TEST(Unicode, CountsScalarsAndClusters) {
    struct Case {
        const char* text;
        std::size_t scalars;
        std::size_t clusters;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"a\r\nb", 4, 3},                                        // CR LF is one cluster
        {"e\xCC\x81", 2, 1},                                     // e + combining acute
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2, 1},              // a flag: two regional indicators
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 3, 1},  // ZWJ sequence
        {"\xD0\xB5\xCC\x88\xD0\xBB\xD0\xBA\xD0\xB0", 5, 4},      // е + diaeresis, лка
        {"\xFF"
         "a",
         2, 2},  // a stray byte counts as one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scalarCount(c.text), c.scalars);
        EXPECT_EQ(graphemeCount(c.text), c.clusters);
    }
}

TEST(Unicode, CutsAtClusterBoundaries) {
    const std::string text =
        "a\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"
        "be\xCC\x81";  // a, flag, b, é
    // Two scalars are "a" (1 byte) and the first half of the flag (4 bytes), so this cut may fall
    // inside a cluster.
    EXPECT_EQ(scalarPrefix(text, 2), 5u);
    // The limit counts clusters: a, flag and b fill the first chunk with 1 + 8 + 1 = 10 bytes.
    const std::vector<std::string_view> chunks = graphemeChunks(text, 3);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0],
              "a\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"
              "b");
    EXPECT_EQ(chunks[1], "e\xCC\x81");
    EXPECT_TRUE(graphemeChunks("", 4).empty());

    // Clusters start at bytes 0, 1, 9 and 10, and the text ends at 13. Offset 7 lies within a
    // scalar and still leads back to the flag's start at 1.
    GraphemeBreaks breaks(text);
    EXPECT_FALSE(breaks.isBoundary(5));
    EXPECT_EQ(breaks.following(1), 9u);
    EXPECT_EQ(breaks.preceding(7), 1u);
    EXPECT_EQ(breaks.preceding(text.size()), 10u);
    GraphemeBreaks ascii("x\r\ny");
    EXPECT_FALSE(ascii.isBoundary(2));
    EXPECT_EQ(ascii.following(1), 3u);
    EXPECT_EQ(ascii.preceding(3), 1u);
}

TEST(Unicode, WhiteSpace) {
    EXPECT_TRUE(isWhiteSpace(0x3000));   // ideographic space
    EXPECT_TRUE(isWhiteSpace(0x00A0));   // no-break space
    EXPECT_FALSE(isWhiteSpace(0x200B));  // zero-width space is not White_Space
    EXPECT_EQ(trimWhiteSpace("\xE3\x80\x80 a b\t\n"), "a b");
    EXPECT_EQ(trimWhiteSpace("   "), "");
    const std::vector<std::string_view> runs = splitWhiteSpace(" one\xC2\xA0two  three ");
    EXPECT_EQ(runs, (std::vector<std::string_view>{"one", "two", "three"}));
}

}  // namespace
}  // namespace qivo::unicode
