// The canonical text of a value: compact, keys in byte order, "/" unescaped, non-ASCII raw, whole
// numbers up to 2^53 without fraction.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

#include "json/AgentJSON.h"
#include "json/KeyOrder.h"
#include "json/TapeValue.h"
#include "json/TextWriter.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qivo {

namespace {

using json::TextWriter;

// 0: copy as is; otherwise the escape letter, or 'u' for \u00XX.
constexpr std::array<char, 256> escapeTable = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// The high bit of each byte of the word that is a control character, '"' or '\\'. The lowest one set
// is exact (by the classic "has a byte less than n" and "has a zero byte" word tests); others above it
// may be set by a borrow.
constexpr std::uint64_t escapes(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto zeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    return control | zeroByte(word ^ (ones * '"')) | zeroByte(word ^ (ones * '\\'));
}

std::uint64_t loadWord(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// The offset of the first byte of s[from, to) that needs an escape, or `to`; to - from >= 8. Words
// overlap at the end rather than going byte by byte.
inline std::size_t firstEscapeInWords(const char* s, std::size_t from, std::size_t to) {
    for (std::size_t i = from;; i += 8) {
        if (i + 8 > to) i = to - 8;
        if (const std::uint64_t e = escapes(loadWord(s + i)); e != 0)
            return i + static_cast<std::size_t>(std::countr_zero(e)) / 8;
        if (i + 8 == to) return to;
    }
}

#if defined(__x86_64__)
// SSE2, part of every x86-64: sixteen bytes a step, the last step overlapping the one before.
[[gnu::noinline]] std::size_t firstEscapeInBlocks(const char* s, std::size_t n) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    for (std::size_t i = 0;; i += 16) {
        if (i + 16 > n) i = n - 16;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        if (i + 16 == n) return n;
    }
}
#else
[[gnu::noinline]] std::size_t firstEscapeInBlocks(const char* s, std::size_t n) {
    return firstEscapeInWords(s, 0, n);
}
#endif

// The offset of the first byte of s that needs an escape, or its size. Most texts need none: keys and
// short values are checked in one or two words that may overlap, without a call; longer texts a
// block at a time.
inline std::size_t firstEscape(std::string_view s) {
    const std::size_t n = s.size();
    if (n >= 16) return firstEscapeInBlocks(s.data(), n);
    if (n >= 8) return firstEscapeInWords(s.data(), 0, n);
    if (n >= 4) {
        // Each half read into the low bytes of a word: the zero bytes above them are left out.
        constexpr std::uint64_t low = 0x80808080u;
        std::uint32_t head, tail;
        std::memcpy(&head, s.data(), 4);
        std::memcpy(&tail, s.data() + n - 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            head = __builtin_bswap32(head);
            tail = __builtin_bswap32(tail);
        }
        if (const std::uint64_t e = escapes(head) & low; e != 0)
            return static_cast<std::size_t>(std::countr_zero(e)) / 8;
        if (const std::uint64_t e = escapes(tail) & low; e != 0)
            return n - 4 + static_cast<std::size_t>(std::countr_zero(e)) / 8;
        return n;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (escapeTable[static_cast<unsigned char>(s[i])] != 0) return i;
    }
    return n;
}

// Copies n bytes without a call for the short ones: two loads that may overlap.
void copyBytes(char* to, const char* from, std::size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

// The text from the first byte that needs an escape on: each such byte escaped, the runs between
// them copied whole.
[[gnu::noinline]] void writeEscaped(TextWriter& w, std::string_view s, std::size_t i) {
    static constexpr char hex[] = "0123456789abcdef";
    w.put('"');
    w.write(s.substr(0, i));
    while (i < s.size()) {
        const unsigned c = static_cast<unsigned char>(s[i]);
        const char e = escapeTable[c];
        char* p = w.room(6);
        p[0] = '\\';
        p[1] = e;
        if (e != 'u') {
            w.advance(2);
        } else {
            p[2] = '0';
            p[3] = '0';
            p[4] = hex[c >> 4];
            p[5] = hex[c & 15];
            w.advance(6);
        }
        const std::string_view rest = s.substr(i + 1);
        const std::size_t clean = firstEscape(rest);
        w.write(rest.substr(0, clean));
        i += 1 + clean;
    }
    w.put('"');
}

void writeText(TextWriter& w, std::string_view s) {
    const std::size_t n = s.size(), clean = firstEscape(s);
    if (clean != n) [[unlikely]] {
        writeEscaped(w, s, clean);
        return;
    }
    char* p = w.room(n + 2);
    p[0] = '"';
    copyBytes(p + 1, s.data(), n);
    p[n + 1] = '"';
    w.advance(n + 2);
}

constexpr double exactLimit = 9007199254740992.0;  // 2^53

void writeInteger(TextWriter& w, std::int64_t n) {
    constexpr std::size_t longest = 20;  // "-9007199254740992"
    char* p = w.room(longest);
    w.advance(static_cast<std::size_t>(std::to_chars(p, p + longest, n).ptr - p));
}

void writeNumber(TextWriter& w, double d) {
    // Whole numbers up to 2^53 without fraction; the range is checked before the conversion, which
    // is undefined outside it.
    if (d >= -exactLimit && d <= exactLimit) {
        const auto n = static_cast<std::int64_t>(d);
        if (static_cast<double>(n) == d) {
            writeInteger(w, n);
            return;
        }
    }
    if (!std::isfinite(d)) throw JSONWriteError("A number that is not finite has no JSON text");
    constexpr std::size_t longest = 32;  // "-1.2345678901234567e-308"
    char* p = w.room(longest);
    w.advance(static_cast<std::size_t>(std::to_chars(p, p + longest, d).ptr - p));
}

void writeAgent(TextWriter& w, const AgentJSON& v) {
    switch (v.kind()) {
        case AgentJSON::Kind::null:
            w.write("null");
            return;
        case AgentJSON::Kind::boolean:
            w.write(*v.boolean() ? "true" : "false");
            return;
        case AgentJSON::Kind::number:
            writeNumber(w, *v.number());
            return;
        case AgentJSON::Kind::string:
            writeText(w, *v.string());
            return;
        case AgentJSON::Kind::array: {
            w.put('[');
            bool first = true;
            for (const auto& item : *v.array()) {
                if (!first) w.put(',');
                first = false;
                writeAgent(w, item);
            }
            w.put(']');
            return;
        }
        case AgentJSON::Kind::object: {
            w.put('{');
            bool first = true;
            for (const auto& [key, value] : *v.object()) {
                if (!first) w.put(',');
                first = false;
                writeText(w, key);
                w.put(':');
                writeAgent(w, value);
            }
            w.put('}');
            return;
        }
    }
}

// Members of the objects being written from a tape, on a stack shared by the nesting levels: each
// object sorts its own part, as the decoder would have placed its members.
struct TapeMembers {
    std::vector<std::pair<std::string_view, simdjson::dom::element>> fields;
    std::vector<std::uint32_t> order;
};

TapeMembers& tapeMembers() {
    thread_local TapeMembers members;
    return members;
}

// Scratch room kept between texts, in members: enough for wide objects, bounded for hostile ones.
constexpr std::size_t keptTapeMembers = 4096;

void writeTapeValue(TextWriter& w, simdjson::dom::element e, std::size_t depth);

[[gnu::noinline]] void writeTapeObject(TextWriter& w, simdjson::dom::object object, std::size_t depth) {
    TapeMembers& scratch = tapeMembers();
    const std::size_t mark = scratch.fields.size(), orderMark = scratch.order.size();
    struct Cut {
        TapeMembers& scratch;
        std::size_t mark, orderMark;
        ~Cut() {
            scratch.fields.resize(mark);
            scratch.order.resize(orderMark);
        }
    } cut{scratch, mark, orderMark};
    const std::size_t n = json::countOf(object);
    // Filled through a pointer of its own: pushing onto the thread's vector would store its end back
    // at each member.
    scratch.fields.resize(mark + n);
    auto* slot = scratch.fields.data() + mark;
    for (simdjson::dom::key_value_pair field : object) *slot++ = {field.key, field.value};
    scratch.order.resize(orderMark + n);
    const bool unique = json::keyOrderMemo().orderByKey(
        depth, n, [&](std::uint32_t i) { return scratch.fields[mark + i].first; },
        scratch.order.data() + orderMark);
    w.put('{');
    bool first = true;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& field = scratch.fields[mark + scratch.order[orderMark + k]];
        // Of equal keys the last one read is the member.
        if (!unique && k + 1 < n &&
            field.first == scratch.fields[mark + scratch.order[orderMark + k + 1]].first)
            continue;
        if (!first) w.put(',');
        first = false;
        writeText(w, field.first);
        w.put(':');
        writeTapeValue(w, field.second, depth + 1);
    }
    w.put('}');
}

// Of a value at the given nesting level (for the key orders remembered there).
void writeTapeValue(TextWriter& w, simdjson::dom::element e, std::size_t depth) {
    namespace dom = simdjson::dom;
    switch (e.type()) {
        case dom::element_type::ARRAY: {
            w.put('[');
            bool first = true;
            const dom::array array = e.get_array().value_unsafe();
            for (dom::element item : array) {
                if (!first) w.put(',');
                first = false;
                writeTapeValue(w, item, depth + 1);
            }
            w.put(']');
            return;
        }
        case dom::element_type::OBJECT:
            writeTapeObject(w, e.get_object().value_unsafe(), depth);
            return;
        case dom::element_type::STRING:
            writeText(w, e.get_string().value_unsafe());
            return;
        case dom::element_type::INT64: {
            // Beyond 2^53 the integer is written as the double it reads as.
            const std::int64_t n = e.get_int64().value_unsafe();
            if (n >= -(std::int64_t{1} << 53) && n <= std::int64_t{1} << 53) {
                writeInteger(w, n);
            } else {
                writeNumber(w, static_cast<double>(n));
            }
            return;
        }
        case dom::element_type::UINT64:
            writeNumber(w, static_cast<double>(e.get_uint64().value_unsafe()));
            return;
        case dom::element_type::DOUBLE:
            writeNumber(w, e.get_double().value_unsafe());
            return;
        case dom::element_type::BOOL:
            w.write(e.get_bool().value_unsafe() ? "true" : "false");
            return;
        case dom::element_type::NULL_VALUE:
            w.write("null");
            return;
    }
}

}  // namespace

void json::writeValue(TextWriter& w, const AgentJSON& value) {
    writeAgent(w, value);
}

void json::writeString(TextWriter& w, std::string_view text) {
    writeText(w, text);
}

void json::writeValue(TextWriter& w, const TapeValue& value) {
    if (!value.present_) {
        w.write("null");
        return;
    }
    // Scratch room grown past the bound is given back after each value (also after a failure).
    struct Release {
        ~Release() {
            TapeMembers& scratch = tapeMembers();
            if (scratch.fields.capacity() > keptTapeMembers) decltype(scratch.fields)().swap(scratch.fields);
            if (scratch.order.capacity() > keptTapeMembers) decltype(scratch.order)().swap(scratch.order);
        }
    } release;
    writeTapeValue(w, value.element_, 1);
}

void TapeValue::appendText(std::string& out) const {
    TextWriter writer(out);
    json::writeValue(writer, *this);
}

void AgentJSON::appendText(std::string& out) const {
    TextWriter writer(out);
    writeAgent(writer, *this);
}

void AgentJSON::appendObjectText(std::string& out, std::span<const MemberView> members) {
    // A member list written by hand must stay in canonical order; a debug build says so at once.
    assert(std::adjacent_find(members.begin(), members.end(), [](const MemberView& a, const MemberView& b) {
               return a.first >= b.first;
           }) == members.end());
    TextWriter writer(out);
    writer.put('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) writer.put(',');
        writeText(writer, members[i].first);
        writer.put(':');
        writeAgent(writer, members[i].second);
    }
    writer.put('}');
}

void AgentJSON::appendStringText(std::string& out, std::string_view text) {
    TextWriter writer(out);
    writeText(writer, text);
}

std::string AgentJSON::text() const {
    std::string out;
    appendText(out);
    return out;
}

std::string AgentJSON::revision() const {
    try {
        return hash(text());
    } catch (const JSONWriteError&) {
        return {};
    }
}

std::ostream& operator<<(std::ostream& out, const AgentJSON& value) {
    try {
        return out << value.text();
    } catch (const JSONWriteError&) {
        return out << "<value without canonical text>";
    }
}

}  // namespace qivo
