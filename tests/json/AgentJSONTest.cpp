/*
 * Pins how JSON values are decoded, read, compared, copied and written. Decoding is strict and
 * bounded in depth, and writing gives one canonical text: compact, with keys sorted by bytes and
 * numbers in a fixed form. That text is the base of the revision, so a change in the format also
 * changes the hashes built on it. Plain readers answer a wrong kind with null or an empty
 * optional, while the checked readers throw an AgentFailure that names the key.
 */
#include "json/AgentJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "json/AgentFailure.h"

namespace qivo {
namespace {

AgentJSON parse(std::string_view text) {
    return AgentJSON::decode(text);
}

TEST(AgentJSONDecode, ReadsEveryCase) {
    AgentJSON v = parse(R"({"n": 1, "b": true, "s": "text", "a": [null], "o": {}})");
    // The ASSERT lines end the test before a null pointer is dereferenced: object(), string() and
    // array() return null for a value of another kind, where number() and boolean() return an
    // empty optional.
    ASSERT_NE(v.object(), nullptr);
    EXPECT_EQ(v["n"].number(), 1.0);
    EXPECT_EQ(v["b"].boolean(), true);
    ASSERT_NE(v["s"].string(), nullptr);
    EXPECT_EQ(*v["s"].string(), "text");
    ASSERT_NE(v["a"].array(), nullptr);
    ASSERT_EQ(v["a"].array()->size(), 1u);
    EXPECT_TRUE((*v["a"].array())[0].isNull());
    ASSERT_NE(v["o"].object(), nullptr);
    EXPECT_TRUE(v["o"].object()->empty());
    EXPECT_EQ(parse("true").kind(), AgentJSON::Kind::boolean);
    EXPECT_EQ(parse("1").kind(), AgentJSON::Kind::number);
    EXPECT_EQ(parse(R"("\u00e9\n\/")").string() ? *parse(R"("\u00e9\n\/")").string() : "", "\xC3\xA9\n/");
}

TEST(AgentJSONDecode, NumbersAreDoubles) {
    EXPECT_EQ(parse("1.0").text(), "1");
    // Beyond 2^64 an integer still reads, as the nearest double.
    EXPECT_EQ(parse("18446744073709551616").number(), 18446744073709551616.0);
    EXPECT_EQ(parse("[123456789012345678901234567890]").text(), "[1.2345678901234568e+29]");
    // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53, so larger
    // integers may not keep their last digits.
    EXPECT_EQ(parse("9007199254740993").number(), 9007199254740992.0);
    // The sign of zero survives reading, although text() writes both zeros as "0".
    EXPECT_TRUE(std::signbit(*parse("-0").number()));
}

TEST(AgentJSONDecode, DuplicateKeysKeepTheLast) {
    EXPECT_EQ(parse(R"({"b": 1, "a": 2, "b": 3})").text(), R"({"a":2,"b":3})");
}

TEST(AgentJSONDecode, RejectsBadTextWithAParseError) {
    // Nests far past maxDepth, closed or not, must end in a parse error rather than exhaust the
    // call stack. The third text is a single level over, to pin where the limit lies.
    const std::string deep(100000, '[');
    const std::string deepClosed = deep + std::string(100000, ']');
    const std::string over =
        std::string(AgentJSON::maxDepth + 1, '[') + std::string(AgentJSON::maxDepth + 1, ']');
    // The root may be a scalar, so anything but white space after it has to be refused. Put inside
    // brackets, "1,2" would be a valid array and "1],[2" would begin with one; neither may slip
    // through that way.
    const struct {
        const char* description;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"white space only", "  \n"},
        {"trailing comma", "[1,]"},
        {"missing value", R"({"a"})"},
        {"trailing content after array", "[1] x"},
        {"trailing content after object", "{} }"},
        {"two scalars", "1 2"},
        {"content after a root string", "\"a\" b"},
        {"bracket after a root string", "\"a\"]"},
        {"comma after a root string", "\"a\",1"},
        {"letters after a root false", "falsex"},
        {"digit after a root false", "false1"},
        {"solidus after a root false", "false/"},
        {"letters after a root true", "truex"},
        {"letters after a root null", "nullx"},
        {"letters after a root number", "-1x"},
        {"two root values with a comma", "1,2"},
        {"closing bracket first", "]"},
        {"a second array after the first", "1],[2"},
        {"truncated", R"({"a": [1, 2)"},
        {"bad literal", "[nul]"},
        {"leading zero", "[01]"},
        {"number out of double range", "1e400"},
        {"nested number out of range", R"({"x": [-1e400]})"},
        {"invalid UTF-8", "\"\xFF\""},
        {"truncated UTF-8 sequence", "[\"\xC3\"]"},
        {"lone surrogate escape", R"("\ud800")"},
        {"bad escape", R"("\q")"},
        {"raw control character", "\"a\x01b\""},
        {"nesting one past the limit", over},
        {"100,000 open arrays", deep},
        {"100,000 nested arrays", deepClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_THROW(parse(c.text), JSONParseError);
    }
    // A depth of 2 gives {"a":{"a":1}}. Objects are held to the same limit as arrays, and the
    // number inside adds no level: maxDepth objects around it still parse.
    auto nestedObjects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
        return text + "1" + std::string(depth, '}');
    };
    EXPECT_THROW(parse(nestedObjects(AgentJSON::maxDepth + 1)), JSONParseError);
    const std::string atLimit = std::string(AgentJSON::maxDepth, '[') + std::string(AgentJSON::maxDepth, ']');
    EXPECT_NO_THROW(parse(atLimit));
    EXPECT_NO_THROW(parse(nestedObjects(AgentJSON::maxDepth)));
    // White space on either side of a root scalar is allowed, unlike the letters and brackets
    // refused above.
    for (const char* scalar : {"true", "false ", "null\n", " \"a\" ", "-1.5e3\t"}) {
        SCOPED_TRACE(scalar);
        EXPECT_NO_THROW(parse(scalar));
    }
}

TEST(AgentJSONText, CanonicalForm) {
    // The string with a NUL is given its length, since construction from a plain literal would
    // stop at "a". Among single bytes, 0x7F stays raw while 0x1F is escaped. Key order is that of
    // the bytes: "B" is 0x42, "a" 0x61, "z" 0x7A, and the first byte of the accented key is 0xC3,
    // so it comes last.
    const struct {
        const char* description;
        AgentJSON value;
        const char* text;
    } cases[] = {
        {"keys sorted by bytes, compact",
         AgentJSON::object({{"b", 1}, {"a", AgentJSON::array({true, nullptr})}}),
         R"({"a":[true,null],"b":1})"},
        {"upper case sorts before lower", AgentJSON::object({{"a", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"z", 4}}),
         "{\"B\":2,\"a\":1,\"z\":4,\"\xC3\xA9\":3}"},
        {"solidus unescaped", "a/b", R"("a/b")"},
        {"non-ASCII raw", "\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8", "\"\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8\""},
        {"quote and backslash", "say \"hi\" \\", R"("say \"hi\" \\")"},
        {"control characters", std::string("\b\f\n\r\t\x01\x1f\x7f", 8),
         "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        {"NUL inside a string", std::string("a\0b", 3), R"("a\u0000b")"},
        {"whole number", 100, "100"},
        {"negative zero", -0.0, "0"},
        {"2^53", 9007199254740992.0, "9007199254740992"},
        {"-2^53", -9007199254740992.0, "-9007199254740992"},
        {"beyond 2^53", 9007199254740994.0, "9007199254740994"},
        {"fraction", 0.1, "0.1"},
        {"negative fraction", -2.5, "-2.5"},
        {"large", 1e21, "1e+21"},
        {"small", 1.5e-7, "1.5e-07"},
        {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {"empty containers", AgentJSON::object({{"a", JSONArray{}}, {"o", JSONObject{}}}),
         R"({"a":[],"o":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.value.text(), c.text);
        // The text reads back to an equal value with the same text.
        EXPECT_EQ(parse(c.value.text()), c.value);
        // Equal values alone would prove less: -0.0 is written as "0" and reads back as positive
        // zero, which compares equal, so the second text is checked too.
        EXPECT_EQ(parse(c.value.text()).text(), c.text);
    }
}

TEST(AgentJSONText, KeyOrderOfConstructionDoesNotMatter) {
    JSONObject first;
    first.set("b", "x");
    first.set("a", AgentJSON::object({{"d", 1}, {"c", 2}}));
    JSONObject second;
    second.set("a", AgentJSON::object({{"c", 2}, {"d", 1}}));
    second.set("b", "x");
    AgentJSON a(first), b(second);
    // The revision is hash() of the canonical text, so it follows content and not the order of the
    // set() calls, in the nested object as well as the outer one.
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(a.revision(), b.revision());
    EXPECT_EQ(a.text(), R"({"a":{"c":2,"d":1},"b":"x"})");
    EXPECT_EQ(a.revision(), hash(a.text()));
}

// The canonical text of a string, byte by byte.
std::string escapedHere(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative, pass the test against 0x20
        // below and be escaped instead of copied.
        const auto byte = static_cast<unsigned char>(c);
        // An empty view means that the byte has no short escape; the branches below then choose
        // between the numeric escape and a plain copy.
        const std::string_view named = byte == '"'    ? "\\\""
                                       : byte == '\\' ? "\\\\"
                                       : byte == '\b' ? "\\b"
                                       : byte == '\f' ? "\\f"
                                       : byte == '\n' ? "\\n"
                                       : byte == '\r' ? "\\r"
                                       : byte == '\t' ? "\\t"
                                                      : "";
        if (!named.empty()) {
            out += named;
        } else if (byte < 0x20) {
            char code[7];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            out += code;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Short texts are checked and copied a word or two at a time, long ones a block at a time with the
// last block overlapping: every class of byte at every position of texts of every length up to past
// several blocks, alone and before a second escape, as a value and as a key.
TEST(AgentJSONText, EscapesEveryByteWhereverItStands) {
    // The bytes sit on both sides of each boundary: 0x1F and the space, the neighbours of the
    // quote and of the backslash, 0x7F and 0x80. 0xA2 and 0xDC are the quote (0x22) and the
    // backslash (0x5C) with the high bit set, which a check of several bytes at once could mistake
    // for them. Some texts are not valid UTF-8; the writer copies such bytes, though the decoder
    // refuses them.
    const unsigned char bytes[] = {0x00, 0x01, '\b', '\t', '\n', '\f', '\r', 0x1E, 0x1F, ' ',  '!',  '"',
                                   '#',  '/',  '[',  '\\', ']',  0x7F, 0x80, 0xA2, 0xC3, 0xDC, 0xFF, 'a'};
    for (std::size_t size = 1; size <= 70; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            for (const unsigned char byte : bytes) {
                std::string text(size, 'x');
                text[at] = static_cast<char>(byte);
                ASSERT_EQ(AgentJSON(text).text(), escapedHere(text)) << size << " " << at << " " << int{byte};
                // The newline replaces the last byte, so when "at" is the last position the byte
                // under test is gone and the key ends in the newline alone.
                text[size - 1] = '\n';
                ASSERT_EQ(AgentJSON::object({{text, 1}}).text(), "{" + escapedHere(text) + ":1}")
                    << size << " " << at << " " << int{byte};
            }
        }
    }
    std::string every;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
    EXPECT_EQ(AgentJSON(every).text(), escapedHere(every));
    EXPECT_EQ(AgentJSON("").text(), "\"\"");
}

TEST(AgentJSONText, ObjectTextFromMemberViews) {
    const AgentJSON one = 1, name = "a/b";
    // The views already stand in key order, "id" before "name", so nothing is shown here about
    // unsorted views. The "x" in the output shows that the text is appended and what was there is
    // kept.
    const AgentJSON::MemberView members[] = {{"id", one}, {"name", name}};
    std::string out = "x";
    AgentJSON::appendObjectText(out, members);
    EXPECT_EQ(out, "x" + AgentJSON::object({{"name", "a/b"}, {"id", 1}}).text());
}

TEST(AgentJSONText, NonFiniteNumberHasNoText) {
    for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        // The number sits inside an array, so the error has to come out of a nested value. Where
        // text() throws, revision() returns an empty string, which callers can test for without
        // catching anything.
        AgentJSON v = AgentJSON::array({1, d});
        EXPECT_THROW(v.text(), JSONWriteError);
        EXPECT_EQ(v.revision(), "");
    }
}

TEST(AgentJSONReaders, CaseReaders) {
    // int64() gives a result just for whole numbers strictly between -2^63 and 2^63. -2^63 would
    // fit the type but is refused as well. Doubles just below 2^63 are 1024 apart, so the largest
    // accepted is 2^63 - 1024 = 9223372036854774784.
    const double two63 = 9223372036854775808.0;
    const struct {
        const char* description;
        AgentJSON value;
        std::optional<std::int64_t> integer;
    } ints[] = {
        {"3", 3, 3},
        {"3.0", 3.0, 3},
        {"-7", -7, -7},
        {"3.5", 3.5, std::nullopt},
        {"text 3", "3", std::nullopt},
        {"true", true, std::nullopt},
        {"2^63", two63, std::nullopt},
        {"-2^63", -two63, std::nullopt},
        {"largest double below 2^63", 9223372036854774784.0, 9223372036854774784LL},
        {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.value.int64(), c.integer);
    }
    // Kinds are not converted into each other: 1 is no boolean and true is no number.
    EXPECT_EQ(AgentJSON(1).boolean(), std::nullopt);
    EXPECT_EQ(AgentJSON(true).number(), std::nullopt);
    EXPECT_EQ(AgentJSON("x").object(), nullptr);
    EXPECT_EQ(AgentJSON(JSONObject{}).array(), nullptr);
    EXPECT_TRUE(AgentJSON::array({1})["a"].isNull());
    // Lookup by key gives null for a missing member, for a member that is null and for a value
    // that is no object. Code that must tell these apart has to ask the object itself.
    EXPECT_TRUE(AgentJSON::object({{"a", 1}})["b"].isNull());
    EXPECT_TRUE(AgentJSON::object({{"a", nullptr}})["a"].isNull());
    EXPECT_EQ(AgentJSON::integer(-5).text(), "-5");
    EXPECT_EQ(AgentJSON::optional(std::nullopt), AgentJSON());
    EXPECT_EQ(AgentJSON::optional("x"), AgentJSON("x"));
}

TEST(AgentJSONReaders, CheckedReaders) {
    AgentJSON args = AgentJSON::object({
        {"title", "Weekly"},
        {"empty", ""},
        {"five", 5},
        {"meeting_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
        {"bare", "0f8fad5bd9cb469fa16570867728950e"},
        {"answer", 42},
    });
    EXPECT_EQ(args.requiringString("title"), "Weekly");
    // The ID comes back in upper case, so IDs that differ just in letter case give the same
    // string.
    EXPECT_EQ(args.requiringID("meeting_id"), "0F8FAD5B-D9CB-469F-A165-70867728950E");

    // The id flag picks the reader. "answer" holds a number and goes through requiringID, yet the
    // message is about a string: the kind is checked before the UUID form. That form needs its
    // hyphens and takes no braces, and requiringString refuses an empty string just like a missing
    // key.
    const struct {
        const char* key;
        bool id;
        const char* message;
    } failures[] = {
        {"empty", false, "Required string: empty"},     {"five", false, "Required string: five"},
        {"missing", false, "Required string: missing"}, {"answer", true, "Required string: answer"},
        {"title", true, "Invalid UUID: title"},         {"braced", true, "Invalid UUID: braced"},
        {"bare", true, "Invalid UUID: bare"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.key);
        try {
            if (f.id) {
                (void)args.requiringID(f.key);
            } else {
                (void)args.requiringString(f.key);
            }
            // Reached when the reader returns; without it, a reader that accepted bad input would
            // let the test pass.
            ADD_FAILURE() << "no failure";
        } catch (const AgentFailure& failure) {
            EXPECT_EQ(failure.code(), "invalid_arguments");
            EXPECT_EQ(failure.message(), f.message);
            EXPECT_TRUE(failure.details().isNull());
        }
    }
    // Not an object at all.
    EXPECT_THROW((void)AgentJSON::array({"x"}).requiringString("0"), AgentFailure);
}

// Strings are equal when they are canonically equivalent, not just when their bytes match. The
// writer copies non-ASCII bytes as they are, so two equal values can still have different texts
// and revisions. Use the text, not ==, where the bytes matter.
TEST(AgentJSONEquality, Structural) {
    // Precomposed é against e + combining acute: canonically equivalent.
    EXPECT_EQ(AgentJSON("caf\xC3\xA9"), AgentJSON("cafe\xCC\x81"));
    EXPECT_NE(AgentJSON("cafe"), AgentJSON("caf\xC3\xA9"));
    EXPECT_NE(AgentJSON("a"), AgentJSON("A"));
    EXPECT_EQ(AgentJSON(0.0), AgentJSON(-0.0));
    EXPECT_NE(AgentJSON(1), AgentJSON(true));
    EXPECT_NE(AgentJSON(), AgentJSON(false));
    EXPECT_NE(AgentJSON::array({1, 2}), AgentJSON::array({1}));
    // A member that is null still counts as a member, even though reading "b" gives null from both
    // objects.
    EXPECT_NE(AgentJSON::object({{"a", 1}}), AgentJSON::object({{"a", 1}, {"b", nullptr}}));
    EXPECT_EQ(AgentJSON::object({{"k", AgentJSON::array({"e\xCC\x81"})}}),
              AgentJSON::object({{"k", AgentJSON::array({"\xC3\xA9"})}}));
}

TEST(AgentJSONValue, CopiesAreIndependent) {
    AgentJSON a = AgentJSON::object({{"list", AgentJSON::array({1})}});
    AgentJSON b = a;
    // The change goes through pointers into the copy, two levels down. If the copies shared their
    // nested array, the text of "a" would change as well.
    b.object()->find("list")->array()->push_back(2);
    EXPECT_EQ(a.text(), R"({"list":[1]})");
    EXPECT_EQ(b.text(), R"({"list":[1,2]})");

    JSONObject o;
    // Indexing an object with a new key inserts it. erase() reports whether the key was there, so
    // the second call gives false.
    o["z"] = 1;
    o["a"] = 2;
    o.set("m", 3);
    EXPECT_TRUE(o.erase("z"));
    EXPECT_FALSE(o.erase("z"));
    EXPECT_EQ(AgentJSON(o).text(), R"({"a":2,"m":3})");
}

// Destroying a million nested levels with one call per level could overflow the stack. The
// decoder's depth limit does not help here, because the values are built in code. Both are
// destroyed when the test body ends, after SUCCEED(), so a failure would show as a crash and not
// as a failed expectation.
TEST(AgentJSONValue, DeepValuesAreDestroyedWithoutDeepRecursion) {
    AgentJSON v;
    for (int i = 0; i < 1000000; ++i) {
        JSONArray wrapper;
        // Moving keeps each step small; a copy would duplicate the whole nest built so far on each
        // pass.
        wrapper.push_back(std::move(v));
        v = AgentJSON(std::move(wrapper));
    }
    AgentJSON o;
    for (int i = 0; i < 1000000; ++i) {
        JSONObject wrapper;
        wrapper.set("k", std::move(o));
        o = AgentJSON(std::move(wrapper));
    }
    SUCCEED();
}

}  // namespace
}  // namespace qivo
