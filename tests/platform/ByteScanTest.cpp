#include "platform/ByteScan.h"

#include <gtest/gtest.h>

#include <bitset>
#include <string>
#include <vector>

namespace qivo::unicode {
namespace {

// Whether the nibble tables let the byte through.
bool admitted(const ByteSet& set, unsigned char byte) {
    return (set.low()[byte & 15] & set.high()[byte >> 4]) != 0;
}

std::vector<std::size_t> reported(const ByteSet& set, std::string_view text, std::size_t kernel) {
    std::vector<std::size_t> offsets;
    std::size_t base = 0;
    for (std::uint64_t window = set.scan(text, base, kernel); window != 0;
         base += 64, window = set.scan(text, base, kernel)) {
        for (std::uint64_t bits = window; bits != 0; bits &= bits - 1)
            offsets.push_back(base + static_cast<std::size_t>(__builtin_ctzll(bits)));
    }
    return offsets;
}

// Every kernel reports exactly the bytes its tables admit, members among them, at every offset of
// texts from empty to past three windows: whole windows, the last 64 bytes of a longer text, two
// overlapping loads of a short one, and byte by byte.
TEST(ByteScan, EveryKernelReportsWhatTheTablesAdmitWhereverItSits) {
    struct Case {
        const char* what;
        std::vector<unsigned> members;
        bool exact;  // at most eight patterns of low nibbles: the tables admit the members alone
    };
    std::vector<unsigned> spread;  // sixteen patterns: more than the tables hold apart
    for (unsigned high = 0; high < 16; ++high) spread.push_back(high << 4 | high);
    std::vector<unsigned> upper;
    for (unsigned byte = 0x80; byte < 0x100; ++byte) upper.push_back(byte);
    const Case cases[] = {
        {"backslash", {'\\'}, true},
        {"a letter in both cases", {'k', 'K', 0xAA}, true},
        {"last bytes of Cyrillic", {0xB7, 0x97, 0x9E, 0x9F}, true},
        {"the upper half", upper, true},
        {"spread over every high nibble", spread, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::bitset<256> members;
        for (const unsigned byte : c.members) members.set(byte);
        const ByteSet set(members);
        for (std::size_t byte = 0; byte < 256; ++byte) {
            const bool passes = admitted(set, static_cast<unsigned char>(byte));
            EXPECT_TRUE(passes || !members[byte]) << byte;
            EXPECT_TRUE(passes == members[byte] || !c.exact) << byte;
        }
        unsigned char filler = 0;
        while (admitted(set, filler)) ++filler;
        for (std::size_t kernel = 0; kernel < ByteSet::kernels(); ++kernel) {
            SCOPED_TRACE(kernel);
            for (std::size_t size = 0; size <= 200; ++size) {
                std::string text(size, static_cast<char>(filler));
                EXPECT_TRUE(reported(set, text, kernel).empty());
                for (std::size_t at = 0; at < size; ++at) {
                    // A member at `at` and, past it, one at the end.
                    text[at] = static_cast<char>(c.members[at % c.members.size()]);
                    text[size - 1] = static_cast<char>(c.members.back());
                    std::vector<std::size_t> expected{at};
                    if (size - 1 != at) expected.push_back(size - 1);
                    ASSERT_EQ(reported(set, text, kernel), expected) << size << " " << at;
                    text[at] = static_cast<char>(filler);
                    text[size - 1] = static_cast<char>(filler);
                }
            }
        }
    }
    EXPECT_GE(ByteSet::kernels(), 1u);
}

}  // namespace
}  // namespace qivo::unicode
