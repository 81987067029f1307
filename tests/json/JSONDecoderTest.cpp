#include "json/JSONDecoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/HeapInUse.h"
#include "json/ParserBuffers.h"
#include "json/TapeValue.h"

namespace qivo {
namespace {

// The same cases, the same bytes, the same bits of every number.
bool identical(const AgentJSON& a, const AgentJSON& b) {
    if (a.kind() != b.kind()) return false;
    if (a.number())
        return std::bit_cast<std::uint64_t>(*a.number()) == std::bit_cast<std::uint64_t>(*b.number());
    if (a.string()) return *a.string() == *b.string();
    if (a.array()) {
        if (a.array()->size() != b.array()->size()) return false;
        for (std::size_t i = 0; i < a.array()->size(); ++i) {
            if (!identical((*a.array())[i], (*b.array())[i])) return false;
        }
        return true;
    }
    if (a.object()) {
        if (a.object()->size() != b.object()->size()) return false;
        for (auto i = a.object()->begin(), j = b.object()->begin(); i != a.object()->end(); ++i, ++j) {
            if (i->first != j->first || !identical(i->second, j->second)) return false;
        }
        return true;
    }
    return a == b;
}

std::optional<AgentJSON> accepted(std::string_view text, AgentJSON (*read)(std::string_view)) {
    try {
        return read(text);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

void expectSameVerdicts(std::string_view text) {
    const std::optional<AgentJSON> reference = accepted(text, &JSONDecoder::decodeOnDemand);
    const std::optional<AgentJSON> decoded = accepted(text, &JSONDecoder::decode);
    ASSERT_EQ(decoded.has_value(), reference.has_value());
    if (reference) {
        EXPECT_TRUE(identical(*decoded, *reference)) << decoded->text();
    }
}

// Whether the tape is read in place, and then that its canonical text is the decoded value's.
bool readInPlace(std::string_view text) {
    std::string inPlace;
    if (!JSONDecoder::readTape(text, [&](const TapeValue& root) { root.appendText(inPlace); })) return false;
    EXPECT_EQ(inPlace, AgentJSON::decode(text).text());
    return true;
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JSONDecoder, TheTapeReadsWhatItReadsTheSameAndLeavesTheRest) {
    const struct {
        const char* description;
        std::string text;
        bool tape;
        bool accepted;
        bool inPlace;  // read in place, where the sign of an integer -0 is not seen
    } cases[] = {
        {"ordinary document", R"({"b":[1,2.5,"x",true,null],"a":{"c":-3e2},"b":7})", true, true, true},
        {"float -0 keeps its sign on the tape", "[-0.0,-0e5]", true, true, true},
        {"dates and identifiers hold -0 before a digit", R"(["2024-05-01","0F8FAD5B-0D9C"])", true, true,
         true},
        {"integers of nineteen digits", "[9223372036854775807,-9223372036854775808]", true, true, true},
        {"integer of twenty digits", "[18446744073709551615]", false, true, false},
        {"integer -0 at the root", "-0", false, true, true},
        {"integer -0 in an object", R"({"a":-0 })", false, true, true},
        {"-0 inside a string costs the slower reader only", R"(["x-0,"])", false, true, true},
        {"integer beyond 64 bits", "[18446744073709551616]", false, true, false},
        {"exponent of twenty digits", "[1e00000000000000000001]", false, false, false},
        {"out of the double range", "[1e400]", false, false, false},
        {"nesting at the limit", nested(AgentJSON::maxDepth), true, true, true},
        {"empty arrays one past the limit", nested(AgentJSON::maxDepth + 1), false, false, false},
        {"objects one past the limit", R"({"a":)" + nested(AgentJSON::maxDepth) + "}", false, false, false},
        {"a replaced member past the limit", R"({"a":)" + nested(AgentJSON::maxDepth) + R"(,"a":1})", false,
         false, false},
        {"duplicate and unsorted keys in place", R"({"b":{"y":1,"x":[{"k":2,"j":3}]},"a":0,"b":{"z":"\/"}})",
         true, true, true},
        {"trailing content", R"("a" b)", false, false, false},
        {"byte order mark", "\xEF\xBB\xBF{}", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(JSONDecoder::decodeTape(c.text).has_value(), c.tape);
        EXPECT_EQ(accepted(c.text, &JSONDecoder::decode).has_value(), c.accepted);
        EXPECT_EQ(readInPlace(c.text), c.inPlace);
        expectSameVerdicts(c.text);
    }
    // The empty text, without storage.
    EXPECT_FALSE(JSONDecoder::decodeTape(std::string_view()));
    EXPECT_THROW(JSONDecoder::decode(std::string_view()), JSONParseError);
    EXPECT_TRUE(std::signbit(*AgentJSON::decode("-0").number()));
    EXPECT_TRUE(std::signbit(*AgentJSON::decode(R"({"a":-0})")["a"].number()));
}

TEST(JSONDecoder, TheRareTextsAreFoundAtEveryAlignment) {
    // Both scans go eight bytes at a time; each case stands at every offset of a word, before and
    // after the last whole word.
    for (std::size_t pad = 0; pad < 16; ++pad) {
        SCOPED_TRACE(std::to_string(pad) + " spaces");
        const std::string spaces(pad, ' ');
        // The on-demand reader takes exponents of up to nineteen digits, the tape longer ones too.
        for (std::size_t digits : {std::size_t{19}, std::size_t{20}, std::size_t{27}}) {
            SCOPED_TRACE(std::to_string(digits) + " digits");
            const std::string text = spaces + "[2e" + std::string(digits - 1, '0') + "1]";
            EXPECT_EQ(accepted(text, &JSONDecoder::decode).has_value(), digits < 20);
            EXPECT_EQ(readInPlace(text), digits < 20);
            expectSameVerdicts(text);
        }
        for (const std::string& text :
             {spaces + "[-0]", spaces + "-0", "[\"2024-05-01\"," + spaces + "-0 ]"}) {
            SCOPED_TRACE(text);
            EXPECT_FALSE(JSONDecoder::decodeTape(text).has_value());
            EXPECT_TRUE(readInPlace(text));
            expectSameVerdicts(text);
        }
        // "-0" before a digit, a point or an exponent is no integer -0.
        EXPECT_TRUE(JSONDecoder::decodeTape(spaces + "[\"2024-05-01\",-0.5,-0e1]").has_value());
    }
}

TEST(JSONDecoder, RunsOnTheKernelChosenForTheCPU) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_NE(JSONDecoder::tapeKernel(), "fallback");
    }
#elif defined(__aarch64__)
    EXPECT_EQ(JSONDecoder::tapeKernel(), "arm64");
#endif
    // The tape reader's code is built on the dispatched DOM parser, not on the portable on-demand
    // kernel, which only the reader of the rare texts uses.
    std::unique_ptr<FILE, int (*)(FILE*)> symbols(popen("nm -C " QIVO_BINARY, "r"), &pclose);
    ASSERT_NE(symbols, nullptr);
    std::size_t tapeSymbols = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, symbols.get()) != nullptr) {
        const std::string_view symbol(line);
        if (symbol.find("qivo::JSONDecoder::Tape::") == std::string_view::npos) continue;
        ++tapeSymbols;
        EXPECT_EQ(symbol.find("ondemand"), std::string_view::npos) << symbol;
    }
    EXPECT_GT(tapeSymbols, 0u);
}

// A document the given bytes long: an array of 100-byte strings, and an integer -0 when the on-demand
// reader should read it.
std::string largeDocument(std::size_t bytes, bool onDemand) {
    std::string text = onDemand ? "[-0" : "[0";
    const std::string item = ",\"" + std::string(97, 'x') + "\"";
    while (text.size() < bytes) text += item;
    return text + "]";
}

TEST(JSONDecoder, ALargeDocumentLeavesNoLargeBuffersBehind) {
    for (bool onDemand : {false, true}) {
        SCOPED_TRACE(onDemand ? "on-demand reader" : "tape reader");
        // The thread's parsers exist, sized for a small document.
        (void)AgentJSON::decode(largeDocument(1000, onDemand));
        const std::optional<std::size_t> before = test::heapInUse();
        if (!before) GTEST_SKIP() << "the allocator's figures are not glibc's";
        {
            const std::string text = largeDocument(json::keptParserCapacity + (4 << 20), onDemand);
            EXPECT_EQ(AgentJSON::decode(text).array()->size(), 1 + (text.size() - 2) / 100);
        }
        // A parser kept at this size would hold several times the document.
        EXPECT_LT(*test::heapInUse(), *before + (1 << 20));
    }
}

}  // namespace
}  // namespace qivo
