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

#include "json/AgentJSON.h"

namespace qivo {

namespace {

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

// Writes into the string's own storage through a cursor: the string is grown ahead in large steps
// and cut to length once, so single characters cost a store, not a call.
class TextWriter {
  public:
    // The room made ahead is in proportion to what this writer has written, never to the string's
    // spare capacity: many small texts appended to one large string (a page's rows) would otherwise
    // clear that capacity again for each of them.
    explicit TextWriter(std::string& out) : out_(out), start_(out.size()), pos_(start_) {
        out_.resize(pos_ + 256);
        data_ = out_.data();
        capacity_ = out_.size();
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;
    ~TextWriter() { out_.resize(pos_); }

    char* room(std::size_t n) {
        if (capacity_ - pos_ < n) [[unlikely]]
            grow(n);
        return data_ + pos_;
    }
    void advance(std::size_t n) { pos_ += n; }
    void put(char c) {
        room(1)[0] = c;
        ++pos_;
    }
    void write(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        pos_ += s.size();
    }

  private:
    // The string's own growth is geometric, so reallocations stay amortised.
    [[gnu::noinline]] void grow(std::size_t n) {
        out_.resize(pos_ + n + std::max<std::size_t>(256, pos_ - start_));
        data_ = out_.data();
        capacity_ = out_.size();
    }

    std::string& out_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t start_;
    std::size_t pos_;
};

// Whether any of eight bytes is a control character, '"' or '\\' (exact as a whole, by the classic
// "has a byte less than n" and "has a zero byte" word tests).
constexpr bool needsEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto zeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    return (control | zeroByte(word ^ (ones * '"')) | zeroByte(word ^ (ones * '\\'))) != 0;
}

void writeString(TextWriter& w, std::string_view s) {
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

void writeValue(TextWriter& w, const AgentJSON& v) {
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
            writeString(w, *v.string());
            return;
        case AgentJSON::Kind::array: {
            w.put('[');
            bool first = true;
            for (const auto& item : *v.array()) {
                if (!first) w.put(',');
                first = false;
                writeValue(w, item);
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
                writeString(w, key);
                w.put(':');
                writeValue(w, value);
            }
            w.put('}');
            return;
        }
    }
}

}  // namespace

void AgentJSON::appendText(std::string& out) const {
    TextWriter writer(out);
    writeValue(writer, *this);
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
        writeString(writer, members[i].first);
        writer.put(':');
        writeValue(writer, members[i].second);
    }
    writer.put('}');
}

void AgentJSON::appendStringText(std::string& out, std::string_view text) {
    TextWriter writer(out);
    writeString(writer, text);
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
