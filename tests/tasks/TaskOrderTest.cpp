/*
 * Checks an ordering that returns entry indexes instead of moving the entries. A table of
 * hand-written cases tests both the real order and a plain reference sort, and the reference then
 * judges the real one on thousands of generated keys. Keys are passed in entry order, so an index
 * in the result is an index into the test's entries.
 */
#include "tasks/TaskOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qivo {
namespace {

using namespace std::string_literals;

struct Entry {
    std::string orderKey;
    std::string id;
};

std::vector<TaskOrder::Keys> keysOf(const std::vector<Entry>& entries) {
    std::vector<TaskOrder::Keys> keys;
    for (const Entry& entry : entries) keys.push_back({entry.orderKey, entry.id});
    return keys;
}

// By "orderKey" then "id" in byte order, stable: the order as plainly stated.
std::vector<std::uint32_t> expectedOrder(const std::vector<Entry>& entries) {
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Bytes are compared unsigned. As signed chars 0xC3 would be negative and sort before "z".
    const auto bytes = [](const std::string& text) {
        return std::vector<unsigned char>(text.begin(), text.end());
    };
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto x = bytes(entries[a].orderKey), y = bytes(entries[b].orderKey);
        return x != y ? x < y : bytes(entries[a].id) < bytes(entries[b].id);
    });
    return order;
}

TEST(TaskOrder, ByOrderKeyThenIdInByteOrderStable) {
    // The expected lists hold indexes in sorted order: {3, 2, 4, 1, 0} puts the fourth entry,
    // "abcdefg", first. The s suffix keeps zero bytes that a plain literal would end at.
    const struct {
        const char* name;
        std::vector<Entry> entries;
        std::vector<std::uint32_t> order;
    } cases[] = {
        {"none", {}, {}},
        {"equal in the first eight bytes",
         {{"abcdefgh1", "x"}, {"abcdefgh0", "x"}, {"abcdefgh", "x"}, {"abcdefg", "x"}, {"abcdefgh0", "a"}},
         {3, 2, 4, 1, 0}},
        {"bytes of 0x80 and above after ASCII",
         {{"\xC3\xA9", "x"}, {"z", "x"}, {"\xF0\x9F\x98\x80", "x"}, {"\x7F", "x"}, {"\xC3\xA9", "\x80"}},
         {1, 3, 0, 4, 2}},
        {"embedded zero bytes sort after the shorter key",
         {{"a\0b"s, "x"}, {"a", "x"}, {"a\0"s, "x"}, {"a\0\0\0\0\0\0\0\1"s, "x"}, {"a\0\0\0\0\0\0\0"s, "x"}},
         {1, 2, 4, 3, 0}},
        {"the id breaks ties, then the place",
         {{"k", "b"}, {"k", "a"}, {"k", "b"}, {"", "z"}, {"k", "a"}, {"k", "b\0"s}},
         {3, 1, 4, 0, 2, 5}},
        {"long equal keys", {{std::string(40, 'q') + "b", "1"}, {std::string(40, 'q') + "a", "2"}}, {1, 0}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(TaskOrder::order(keysOf(each.entries)), each.order);
        // Tests the reference itself, which the generated test relies on.
        EXPECT_EQ(expectedOrder(each.entries), each.order);
    }
}

TEST(TaskOrder, ManyKeysFromFewBytes) {
    // Few distinct bytes and lengths around eight: many ties in the prefix, many duplicates.
    const std::string alphabet = "\0\1a\x7F\x80\xFF"s;
    // The fixed seed and the plain remainders make the same keys in every run.
    std::mt19937 random(7);
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; ++i) {
        Entry entry;
        const std::size_t length = random() % 12;
        for (std::size_t j = 0; j < length; ++j) {
            // Mostly one byte, so that keys share long prefixes.
            entry.orderKey.push_back(random() % 4 == 0 ? alphabet[random() % alphabet.size()] : 'a');
        }
        // Only three ids are possible, so equal pairs occur and stability matters.
        entry.id = std::string(1, alphabet[random() % 3]);
        entries.push_back(entry);
    }
    EXPECT_EQ(TaskOrder::order(keysOf(entries)), expectedOrder(entries));
}

}  // namespace
}  // namespace qivo
