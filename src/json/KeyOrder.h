// KeyOrder: the byte order of object keys in which canonical text writes members, and the order in
// which members read from a text are put when their keys were not sorted already.
// Thread rules: pure functions. Failures: none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qivo::json {

// Byte order of keys, as std::string_view orders them; keys mostly differ in their first byte, which
// settles the comparison without a call.
inline bool keyLess(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
}

// Puts the indices [0, n) of the members into order[0, n) by key, stably, so that of equal keys the
// last one read comes last; returns whether they were in strict order already (no sort, no
// duplicates).
template <typename Key>
bool orderByKey(std::size_t n, Key key, std::uint32_t* order) {
    bool sorted = true;
    for (std::uint32_t i = 0; i < n; ++i) {
        order[i] = i;
        if (i > 0 && !keyLess(key(i - 1), key(i))) sorted = false;
    }
    if (sorted) return true;
    auto less = [&](std::uint32_t a, std::uint32_t b) { return keyLess(key(a), key(b)); };
    // Objects are mostly small: insertion sort needs no buffer.
    if (n <= 16) {
        for (std::size_t i = 1; i < n; ++i) {
            std::uint32_t v = order[i];
            std::size_t j = i;
            for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = v;
        }
    } else {
        std::stable_sort(order, order + n, less);
    }
    return false;
}

}  // namespace qivo::json
