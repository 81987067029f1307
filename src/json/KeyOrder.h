// KeyOrder: the byte order of object keys in which canonical text writes members, and the order in
// which members read from a text are put when their keys were not sorted already. Objects of one shape
// (the words of a transcript, the tasks of a list) mostly come with their keys in one order: the
// order found for one object is remembered for its nesting level and taken by the next object there
// whose keys are the same bytes in the same order, without a sort.
// Thread rules: orderByKey is a pure function; a KeyOrderMemo belongs to one thread (keyOrderMemo() is
// the calling thread's) and keeps copies of the keys it remembers, never views into a document.
// Failures: none.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace qivo::json {

// Byte order of keys, as std::string_view orders them; keys mostly differ in their first byte, which
// settles the comparison without a call.
inline bool keyLess(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
}

// Sorts the indices stably by less. Objects are mostly small: insertion sort needs no buffer.
template <typename Less>
void sortOrder(std::size_t n, Less less, std::uint32_t* order) {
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
}

// Puts the indices [0, n) of the members into order[0, n) by key, stably, so that of equal keys the
// last one read comes last; returns whether the keys are unique (no member replaces another), so
// that readers look for equal neighbours only where there are some.
template <typename Key>
bool orderByKey(std::size_t n, Key key, std::uint32_t* order) {
    bool sorted = true;
    for (std::uint32_t i = 0; i < n; ++i) {
        order[i] = i;
        if (i > 0 && !keyLess(key(i - 1), key(i))) sorted = false;
    }
    if (sorted) return true;
    auto less = [&](std::uint32_t a, std::uint32_t b) { return keyLess(key(a), key(b)); };
    sortOrder(n, less, order);
    for (std::size_t k = 1; k < n; ++k) {
        if (key(order[k - 1]) == key(order[k])) return false;
    }
    return true;
}

// Remembers the order (and whether its keys are unique) of the last object at each nesting level
// whose keys were out of order or repeated, for objects of up to `widest` keys and `keyBytes` bytes of keys
// at the first `levels` levels (a bound on what a thread keeps: about 50 KB); other objects are sorted each
// time.
class KeyOrderMemo {
  public:
    static constexpr std::size_t levels = 64, widest = 32, keyBytes = 512;

    // As json::orderByKey, for an object at the given nesting level.
    template <typename Key>
    bool orderByKey(std::size_t level, std::size_t n, Key key, std::uint32_t* order) {
        bool sorted = true;
        for (std::uint32_t i = 1; i < n && sorted; ++i) sorted = keyLess(key(i - 1), key(i));
        if (sorted) {
            for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
            return true;
        }
        if (level >= levels || n > widest) return json::orderByKey(n, key, order);
        if (level >= memo_.size()) memo_.resize(level + 1);
        Level& memo = memo_[level];
        if (memo.holds(n, key)) {
            std::copy_n(memo.order.begin(), n, order);
            return memo.unique;
        }
        const bool unique = json::orderByKey(n, key, order);
        memo.keep(n, key, order, unique);
        return unique;
    }

  private:
    struct Level {
        std::uint32_t count = 0;  // 0: nothing remembered (objects of no key are in order)
        bool unique = true;
        std::array<std::uint16_t, widest + 1> ends{};
        std::array<std::uint32_t, widest> order{};
        std::array<char, keyBytes> bytes{};

        template <typename Key>
        bool holds(std::size_t n, Key key) const {
            if (n != count) return false;
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::string_view k = key(i);
                if (k.size() != std::size_t{ends[i + 1]} - ends[i] || !sameBytes(k, bytes.data() + ends[i]))
                    return false;
            }
            return true;
        }

        template <typename Key>
        void keep(std::size_t n, Key key, const std::uint32_t* sorted, bool uniqueKeys) {
            count = 0;
            std::size_t end = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::string_view k = key(i);
                if (k.size() > keyBytes - end) return;  // too long to remember: sorted each time
                std::memcpy(bytes.data() + end, k.data(), k.size());
                end += k.size();
                ends[i + 1] = static_cast<std::uint16_t>(end);
            }
            std::copy_n(sorted, n, order.begin());
            unique = uniqueKeys;
            count = static_cast<std::uint32_t>(n);
        }
    };

    // Whether the key's bytes are those at `kept`, compared a word at a time: keys are short, and a
    // call per key would cost more than the sort it saves.
    static bool sameBytes(std::string_view key, const char* kept) {
        const char* at = key.data();
        std::size_t left = key.size();
        for (; left >= 8; left -= 8, at += 8, kept += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, at, 8);
            std::memcpy(&b, kept, 8);
            if (a != b) return false;
        }
        if (left >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, at, 4);
            std::memcpy(&b, kept, 4);
            if (a != b) return false;
            left -= 4, at += 4, kept += 4;
        }
        for (; left > 0; --left, ++at, ++kept) {
            if (*at != *kept) return false;
        }
        return true;
    }

    std::vector<Level> memo_;
};

// The calling thread's memo, shared by the readers and writers of its documents.
inline KeyOrderMemo& keyOrderMemo() {
    thread_local KeyOrderMemo memo;
    return memo;
}

}  // namespace qivo::json
