// TaskOrder: the order of a project's groups and tasks, by "orderKey" then "id" in byte order (UTF-8
// byte order is the order of Unicode scalar values), entries equal in both keeping their order.
// Thread rules: a pure function over the keys given.
// Failures: none; more than 2^32 entries are not ordered (no document within the read limits holds
// so many).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qivo::TaskOrder {

// The keys of one entry; made where the entry was read, as its order key is then in the cache.
struct Keys {
    Keys(std::string_view orderKey, std::string_view id) noexcept;

    std::string_view orderKey;
    std::string_view id;
    std::uint64_t prefix;  // of orderKey, which the sort compares first
};

// The indices of keys in their order.
std::vector<std::uint32_t> order(std::span<const Keys> keys);

}  // namespace qivo::TaskOrder
