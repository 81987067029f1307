#include "json/KeyOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/JSONDecoder.h"
#include "json/TapeValue.h"

namespace qivo::json {
namespace {

using Keys = std::vector<std::string>;

// The order and verdict the memo gives, against a fresh sort of the same keys.
void expectOrderOfASort(KeyOrderMemo& memo, std::size_t level, const Keys& keys) {
    auto key = [&keys](std::uint32_t i) { return std::string_view(keys[i]); };
    std::vector<std::uint32_t> expected(keys.size()), got(keys.size());
    const bool sorted = orderByKey(keys.size(), key, expected.data());
    EXPECT_EQ(memo.orderByKey(level, keys.size(), key, got.data()), sorted);
    EXPECT_EQ(got, expected);
}

// Each sequence runs through one memo at one level: every object after the first has keys that
// differ from the one before in one place, in order or in count, or match them (and take the order
// remembered).
TEST(KeyOrder, AnObjectTakesARememberedOrderOnlyForTheSameKeysInTheSameOrder) {
    // Two keys of more bytes than a level keeps.
    const std::string longKey(KeyOrderMemo::keyBytes / 2 + 1, 'k'), otherKey = longKey + "l";
    const struct {
        const char* what;
        std::vector<Keys> objects;
    } cases[] = {
        {"the same keys again",
         {{"word", "start", "end", "confidence"}, {"word", "start", "end", "confidence"}}},
        {"one key differs", {{"b", "a", "c"}, {"b", "d", "c"}, {"b", "a", "c"}}},
        {"one byte differs past a word", {{"confidence1", "confidence0"}, {"confidence1", "confidence2"}}},
        {"the same keys in another order", {{"c", "b", "a"}, {"b", "c", "a"}, {"c", "a", "b"}}},
        {"the same bytes split otherwise", {{"bb", "a"}, {"b", "ba"}, {"b", "ab"}}},
        {"a key the start of the one remembered", {{"b", "ac", "ab"}, {"b", "a", "ab"}}},
        {"a key more or less", {{"b", "a"}, {"b", "a", "c"}, {"b"}, {"b", "a"}}},
        {"repeated keys", {{"b", "a", "b"}, {"b", "a", "b"}, {"b", "a", "a"}, {"b", "b", "a"}}},
        {"in order after out of order", {{"b", "a"}, {"a", "b"}, {"b", "a"}}},
        {"the empty key", {{"a", ""}, {"", "a"}, {"a", ""}}},
        {"keys too long to remember", {{otherKey, longKey}, {otherKey, longKey + "m"}, {otherKey, longKey}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeyOrderMemo memo;
        for (const Keys& keys : c.objects) expectOrderOfASort(memo, 3, keys);
    }
}

// The verdict tells readers whether a member may replace another.
TEST(KeyOrder, TheVerdictIsWhetherTheKeysAreUnique) {
    const struct {
        Keys keys;
        bool unique;
    } cases[] = {{{}, true},
                 {{"a", "b"}, true},
                 {{"b", "a"}, true},
                 {{"a", "a"}, false},
                 {{"b", "a", "b"}, false},
                 {{"c", "b", "a", "b"}, false},
                 {{"", "a", ""}, false}};
    for (const auto& c : cases) {
        std::vector<std::uint32_t> order(c.keys.size());
        auto key = [&c](std::uint32_t i) { return std::string_view(c.keys[i]); };
        EXPECT_EQ(orderByKey(c.keys.size(), key, order.data()), c.unique) << ::testing::PrintToString(c.keys);
    }
}

TEST(KeyOrder, LevelsRememberApartAndWideOrDeepObjectsAreSorted) {
    KeyOrderMemo memo;
    expectOrderOfASort(memo, 1, {"b", "a"});
    expectOrderOfASort(memo, 2, {"d", "c"});
    expectOrderOfASort(memo, 1, {"b", "a"});
    expectOrderOfASort(memo, 2, {"b", "a"});
    Keys wide, other;
    for (std::size_t i = KeyOrderMemo::widest + 1; i > 0; --i) wide.push_back("k" + std::to_string(i));
    other = wide;
    std::swap(other[3], other[4]);
    for (const Keys* keys : {&wide, &other, &wide}) {
        expectOrderOfASort(memo, 1, *keys);
        expectOrderOfASort(memo, KeyOrderMemo::levels, *keys);
    }
}

// Through the readers: the tape reader (which remembers orders) and its canonical text against the
// on-demand reader (which sorts every object) on objects of one level that differ as above.
TEST(KeyOrder, TheReadersGiveWhatASortGives) {
    const std::string text =
        R"([{"b":1,"a":2},{"b":3,"a":4,"b":5},{"b":6,"c":7},{"c":8,"b":9},)"
        R"({"bb":10,"a":11},{"b":12,"ba":13},[{"y":{"b":1,"a":2},"x":0}],{"b":14,"a":15}])";
    const AgentJSON reference = JSONDecoder::decodeOnDemand(text);
    EXPECT_EQ(reference.text(),
              R"([{"a":2,"b":1},{"a":4,"b":5},{"b":6,"c":7},{"b":9,"c":8},{"a":11,"bb":10},{"b":12,"ba":13},)"
              R"([{"x":0,"y":{"a":2,"b":1}}],{"a":15,"b":14}])");
    for (int round = 0; round < 2; ++round) {
        const std::optional<AgentJSON> tape = JSONDecoder::decodeTape(text);
        ASSERT_TRUE(tape.has_value());
        EXPECT_EQ(tape->text(), reference.text());
        std::string inPlace;
        EXPECT_TRUE(JSONDecoder::readTape(text, [&](const TapeValue& root) { root.appendText(inPlace); }));
        EXPECT_EQ(inPlace, reference.text());
    }
}

}  // namespace
}  // namespace qivo::json
