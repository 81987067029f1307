/*
 * Decodes cursor texts, checks which are refused, and checks that encoding returns the normal form
 * of what was decoded. The accepted shape is the tag t1, four groups of 16 lowercase hex digits
 * and a decimal offset, joined by dots. A refused text gives an empty optional, so the first test
 * compares presence before it reads the offset.
 */
#include "transcript/TranscriptCursor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qivo {
namespace {

const std::string group = "0123456789abcdef";
// Ends in the dot before the offset, so a case appends only the offset text. group has to be
// defined first, because these strings are initialised in order.
const std::string prefix = "t1." + group + "." + group + "." + group + "." + group + ".";

TEST(TranscriptCursor, DecodesOnlyTheExactForm) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> offset;  // none: refused
    };
    // The offset ranges from 0 to 2^63-1: the largest value decodes and one more is refused
    // instead of wrapping. One sign is allowed, so -0 gives 0, while +-1 has two.
    const Case cases[] = {
        {prefix + "0", 0},
        {prefix + "+12", 12},
        {prefix + "-0", 0},
        {prefix + "007", 7},
        {prefix + "9223372036854775807", 9223372036854775807},
        {prefix + "9223372036854775808", std::nullopt},
        {prefix + "-1", std::nullopt},
        {prefix, std::nullopt},
        {prefix + "+", std::nullopt},
        {prefix + "+-1", std::nullopt},
        {prefix + "--1", std::nullopt},
        {prefix + "1x", std::nullopt},
        {prefix + " 1", std::nullopt},
        {prefix + "1.", std::nullopt},
        {prefix + "\u0661", std::nullopt},
        {"t1." + group + "." + group + "." + group + ".0", std::nullopt},
        {prefix + "0.0", std::nullopt},
        {"T1" + prefix.substr(2) + "0", std::nullopt},
        {"t2" + prefix.substr(2) + "0", std::nullopt},
        {"t1.0123456789ABCDEF." + group + "." + group + "." + group + ".0", std::nullopt},
        {"t1.0123456789abcdeF." + group + "." + group + "." + group + ".0", std::nullopt},
        {"t1.0123456789abcde." + group + "." + group + "." + group + ".0", std::nullopt},
        {"t1." + group + "0." + group + "." + group + "." + group + ".0", std::nullopt},
        {"t1." + group + "." + group + ".." + group + "." + group + ".0", std::nullopt},
        {"", std::nullopt},
        {"t1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<TranscriptCursor> cursor = TranscriptCursor::decode(c.text);
        ASSERT_EQ(cursor.has_value(), c.offset.has_value());
        if (cursor) {
            EXPECT_EQ(cursor->offset, *c.offset);
        }
    }
}

TEST(TranscriptCursor, EncodesBackToItsText) {
    // The four groups differ, so swapped fields would fail, and the leading zeros of the third
    // must survive the round trip.
    const std::string text = "t1.00112233445566ff.8899aabbccddeeff.0000000000000001.ffffffffffffffff.120345";
    const std::optional<TranscriptCursor> cursor = TranscriptCursor::decode(text);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->snapshot, "00112233445566ff");
    EXPECT_EQ(cursor->revision, "8899aabbccddeeff");
    EXPECT_EQ(cursor->fingerprint, "0000000000000001");
    EXPECT_EQ(cursor->query, "ffffffffffffffff");
    EXPECT_EQ(cursor->encoded(), text);
    // Encoding drops the plus sign, so two different accepted texts can stand for the same cursor.
    EXPECT_EQ(TranscriptCursor::decode(prefix + "+12")->encoded(), prefix + "12");
}

}  // namespace
}  // namespace qivo
