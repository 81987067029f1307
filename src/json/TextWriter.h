// TextWriter: canonical JSON text written into a string's own storage through a cursor, for writers
// that put the texts of many values, and literal text between them, into one string in one pass (the
// canonical writer itself, rows of a list).
// Thread rules: a writer belongs to one thread; the string is not touched by others while it lives.
// Failures: `value` throws JSONWriteError for a number that is not finite, as AgentJSON::text does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qivo {

class AgentJSON;
class TapeValue;

namespace json {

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

    // Where the cursor is in the string (its length once the writer ends), and the string's bytes so
    // far: valid until the next write.
    std::size_t size() const noexcept { return pos_; }
    char* data() noexcept { return data_; }

  private:
    // The string's own growth is geometric, so reallocations stay amortised.
    // Room the string has already reserved is used before any is allocated.
    [[gnu::noinline]] void grow(std::size_t n) {
        std::size_t wanted = pos_ + n + std::max<std::size_t>(256, pos_ - start_);
        if (wanted > out_.capacity() && pos_ + n + 256 <= out_.capacity()) wanted = out_.capacity();
        out_.resize(wanted);
        data_ = out_.data();
        capacity_ = out_.size();
    }

    std::string& out_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t start_;
    std::size_t pos_;
};

// The canonical text of a value, or of a text as a JSON string, at the writer's cursor.
void writeValue(TextWriter& w, const AgentJSON& value);
void writeValue(TextWriter& w, const TapeValue& value);
void writeString(TextWriter& w, std::string_view text);

}  // namespace json
}  // namespace qivo
