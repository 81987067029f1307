// The canonical text of a value: compact, keys in byte order, "/" unescaped, non-ASCII raw, whole
// numbers up to 2^53 without fraction.
#include <algorithm>
#include <array>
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

// Whether any of eight bytes is a control character, '"' or '\\' (exact as a whole, by the classic
// "has a byte less than n" and "has a zero byte" word tests).
constexpr bool needsEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto zeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    return (control | zeroByte(word ^ (ones * '"')) | zeroByte(word ^ (ones * '\\'))) != 0;
}

void writeText(TextWriter& w, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    w.put('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Most text needs no escape: skip it eight bytes at a time.
        while (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (needsEscape(word)) break;
            i += 8;
        }
        if (i == s.size()) break;
        char e = escapeTable[static_cast<unsigned char>(s[i])];
        if (e == 0) continue;
        w.write(s.substr(run, i - run));
        run = i + 1;
        char* p = w.room(6);
        p[0] = '\\';
        p[1] = e;
        if (e != 'u') {
            w.advance(2);
            continue;
        }
        unsigned c = static_cast<unsigned char>(s[i]);
        p[2] = '0';
        p[3] = '0';
        p[4] = hex[c >> 4];
        p[5] = hex[c & 15];
        w.advance(6);
    }
    w.write(s.substr(run));
    w.put('"');
}

void writeNumber(TextWriter& w, double d) {
    if (!std::isfinite(d)) throw JSONWriteError("A number that is not finite has no JSON text");
    constexpr std::size_t longest = 32;  // "-1.2345678901234567e-308" and any integer fit
    char* p = w.room(longest);
    std::to_chars_result r;
    constexpr double exactLimit = 9007199254740992.0;  // 2^53
    if (std::trunc(d) == d && std::fabs(d) <= exactLimit) {
        r = std::to_chars(p, p + longest, static_cast<std::int64_t>(d));
    } else {
        r = std::to_chars(p, p + longest, d);
    }
    w.advance(static_cast<std::size_t>(r.ptr - p));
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

void writeTapeValue(TextWriter& w, simdjson::dom::element e);

[[gnu::noinline]] void writeTapeObject(TextWriter& w, simdjson::dom::object object) {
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
    for (simdjson::dom::key_value_pair field : object) scratch.fields.emplace_back(field.key, field.value);
    const std::size_t n = scratch.fields.size() - mark;
    scratch.order.resize(orderMark + n);
    const bool sorted = json::orderByKey(
        n, [&](std::uint32_t i) { return scratch.fields[mark + i].first; }, scratch.order.data() + orderMark);
    w.put('{');
    bool first = true;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& field = scratch.fields[mark + scratch.order[orderMark + k]];
        // Of equal keys the last one read is the member.
        if (!sorted && k + 1 < n &&
            field.first == scratch.fields[mark + scratch.order[orderMark + k + 1]].first)
            continue;
        if (!first) w.put(',');
        first = false;
        writeText(w, field.first);
        w.put(':');
        writeTapeValue(w, field.second);
    }
    w.put('}');
}

void writeTapeValue(TextWriter& w, simdjson::dom::element e) {
    namespace dom = simdjson::dom;
    switch (e.type()) {
        case dom::element_type::ARRAY: {
            w.put('[');
            bool first = true;
            const dom::array array = e.get_array().value_unsafe();
            for (dom::element item : array) {
                if (!first) w.put(',');
                first = false;
                writeTapeValue(w, item);
            }
            w.put(']');
            return;
        }
        case dom::element_type::OBJECT:
            writeTapeObject(w, e.get_object().value_unsafe());
            return;
        case dom::element_type::STRING:
            writeText(w, e.get_string().value_unsafe());
            return;
        case dom::element_type::INT64:
            writeNumber(w, static_cast<double>(e.get_int64().value_unsafe()));
            return;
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
    writeTapeValue(w, value.element_);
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
