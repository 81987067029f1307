#include "tasks/TaskOrder.h"

#include <algorithm>

namespace qivo::TaskOrder {

namespace {

// The first eight bytes of the key, big-endian and padded with zero bytes: keys in byte order have
// prefixes in the same order or equal ones, so most comparisons are of one integer each.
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

}  // namespace

std::vector<std::uint32_t> order(std::span<const Keys> keys) {
    std::vector<Sorted> sorted(keys.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = {prefix(keys[i].orderKey), i};
    // The index breaks the last ties: the unstable sort keeps equal entries in their order.
    std::sort(sorted.begin(), sorted.end(), [keys](const Sorted& a, const Sorted& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const Keys& x = keys[a.index];
        const Keys& y = keys[b.index];
        if (x.orderKey != y.orderKey) return x.orderKey < y.orderKey;
        if (x.id != y.id) return x.id < y.id;
        return a.index < b.index;
    });
    std::vector<std::uint32_t> indices;
    indices.reserve(sorted.size());
    for (const Sorted& each : sorted) indices.push_back(each.index);
    return indices;
}

}  // namespace qivo::TaskOrder
