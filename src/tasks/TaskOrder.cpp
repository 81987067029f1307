#include "tasks/TaskOrder.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qivo::TaskOrder {

namespace {

// The first eight bytes of the key, big-endian and padded with zero bytes: keys in byte order have
// prefixes in the same order or equal ones, so the keys are sorted by integers first and only keys of
// equal prefixes are compared whole.
std::uint64_t prefix(std::string_view key) {
    const std::size_t length = std::min<std::size_t>(key.size(), 8);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i)
        value |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
    return value;
}

struct Sorted {
    std::uint64_t prefix;
    std::uint32_t index;
};

// Stable by prefix: a least-significant-byte-first radix sort, skipping the bytes that every prefix
// shares (most of them, as order keys tend to share their first bytes).
void sortByPrefix(std::vector<Sorted>& sorted) {
    constexpr std::size_t digits = 8;
    std::array<std::array<std::size_t, 256>, digits> counts{};
    for (const Sorted& each : sorted) {
        for (std::size_t digit = 0; digit < digits; ++digit)
            ++counts[digit][(each.prefix >> (8 * digit)) & 255];
    }
    std::vector<Sorted> spare(sorted.size());
    for (std::size_t digit = 0; digit < digits; ++digit) {
        std::array<std::size_t, 256>& count = counts[digit];
        if (std::find(count.begin(), count.end(), sorted.size()) != count.end()) continue;
        std::size_t start = 0;
        for (std::size_t& each : count) start += std::exchange(each, start);
        for (const Sorted& each : sorted) spare[count[(each.prefix >> (8 * digit)) & 255]++] = each;
        sorted.swap(spare);
    }
}

}  // namespace

Keys::Keys(std::string_view orderKey, std::string_view id) noexcept
    : orderKey(orderKey), id(id), prefix(TaskOrder::prefix(orderKey)) {}

std::vector<std::uint32_t> order(std::span<const Keys> keys) {
    std::vector<Sorted> sorted(keys.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = {keys[i].prefix, i};
    sortByPrefix(sorted);
    // Runs of equal prefixes are put in order by the whole keys, the index breaking the last ties.
    const auto byKeys = [keys](const Sorted& a, const Sorted& b) {
        const Keys& x = keys[a.index];
        const Keys& y = keys[b.index];
        if (x.orderKey != y.orderKey) return x.orderKey < y.orderKey;
        if (x.id != y.id) return x.id < y.id;
        return a.index < b.index;
    };
    for (auto run = sorted.begin(); run != sorted.end();) {
        const auto end =
            std::find_if(run, sorted.end(), [&](const Sorted& each) { return each.prefix != run->prefix; });
        if (end - run > 1) std::sort(run, end, byKeys);
        run = end;
    }
    std::vector<std::uint32_t> indices;
    indices.reserve(sorted.size());
    for (const Sorted& each : sorted) indices.push_back(each.index);
    return indices;
}

}  // namespace qivo::TaskOrder
