#include "json/NumberScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qivo::json {
namespace {

// The scans' definitions, byte by byte.
bool longRunHere(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run >= 20) return true;
    }
    return false;
}

bool mayDifferHere(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '-' || text[i + 1] != '0') continue;
        if (i + 2 == text.size() ||
            std::string_view(",]} \n\r\t").find(text[i + 2]) != std::string_view::npos)
            return true;
    }
    return longRunHere(text);
}

void expectEveryKernelAgrees(std::string_view text) {
    const bool differs = mayDifferHere(text), longRun = longRunHere(text);
    for (std::size_t kernel = 0; kernel < numberScanKernels(); ++kernel) {
        ASSERT_EQ(mayReadDifferently(text, kernel), differs) << "kernel " << kernel << ": " << text;
        ASSERT_EQ(hasLongDigitRun(text, kernel), longRun) << "kernel " << kernel << ": " << text;
    }
    ASSERT_EQ(mayReadDifferently(text), differs) << text;
    ASSERT_EQ(hasLongDigitRun(text), longRun) << text;
}

// Each planted text at every offset of texts up to past three windows of 64 bytes, whose start takes
// every alignment: the vector loops, the byte-by-byte tail and the seams between windows all meet it.
TEST(NumberScan, EveryKernelFindsWhatItMustWhereverItSits) {
    std::vector<std::string> planted = {"-0",  "-0,", "-0]", "-0}",  "-0 ",  "-0\n", "-0\r", "-0\t", "-0.",
                                        "-01", "-0e", "-0x", "--0]", "-00]", "0-0,", "-",    "0"};
    for (const std::size_t digits : {19, 20, 21}) planted.push_back(std::string(digits, '7'));
    planted.push_back("1" + std::string(18, '0') + "-0.5");
    // Fillers: letters, and digits that a run may join (a digit next to 19 makes 20).
    for (const char filler : {'a', '5', '-'}) {
        for (const std::string& plant : planted) {
            SCOPED_TRACE(std::string(1, filler) + " around " + plant);
            for (std::size_t size = plant.size(); size <= 200; ++size) {
                for (std::size_t at = 0; at + plant.size() <= size; ++at) {
                    // The text ends where its allocation does: a read past it is one past the heap
                    // block, which the address sanitizer reports.
                    const std::size_t shift = (size + at) % 8;
                    const auto buffer = std::make_unique<char[]>(shift + size);
                    std::fill_n(buffer.get(), shift + size, filler);
                    std::copy(plant.begin(), plant.end(), buffer.get() + shift + at);
                    expectEveryKernelAgrees(std::string_view(buffer.get() + shift, size));
                }
            }
        }
    }
    expectEveryKernelAgrees(std::string_view());
}

// Texts of digits, dashes, zeros and delimiters in random order: runs of every length and pairs in
// every company, at every boundary.
TEST(NumberScan, EveryKernelAgreesOnRandomTexts) {
    std::mt19937 random(20);
    const std::string alphabet = "0000123456789--,]} \"x\xD0";
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 300, ' ');
        // Mostly digits, so that long runs are frequent, or mostly not.
        const unsigned digitShare = random() % 100;
        for (char& c : text) {
            c = random() % 100 < digitShare ? static_cast<char>('0' + random() % 10)
                                            : alphabet[random() % alphabet.size()];
        }
        expectEveryKernelAgrees(text);
    }
}

}  // namespace
}  // namespace qivo::json
