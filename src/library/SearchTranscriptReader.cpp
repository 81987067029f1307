#include "library/SearchTranscriptReader.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "json/AgentFailure.h"
#include "platform/Sha256.h"

namespace qivo {

namespace {

// As TranscriptReader parses: the bytes inside an enclosing array, whose depth counts.
constexpr std::size_t parserDepth = AgentJSON::maxDepth + 1;
constexpr std::size_t back = 1 + simdjson::SIMDJSON_PADDING;
// Deeper nesting is left to the transcript reader: well inside simdjson's limit, so the walk never
// accepts what the limit refuses.
constexpr std::size_t walkDepth = 1000;
// Integers of more digits may not fit 64 bits; other numbers longer than this, or with an exponent
// beyond this, may leave the double range. Both are left to the transcript reader.
constexpr std::size_t plainIntegerDigits = 18;
constexpr std::size_t plainNumberBytes = 40;
constexpr unsigned plainExponent = 250;

// Indexings kept for later readers, as TranscriptReader keeps its parsers.
constexpr std::size_t keptIndexings = 64;
constexpr std::size_t keptCapacity = std::size_t{16} << 20;

bool isSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The four hexadecimal digits at p, or -1.
long hex4(const char* p) {
    long value = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = hexValue(p[k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

void appendUTF8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

char simpleEscape(char c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// The escapes of a string's content [p, end), appended unescaped to out when it is given. False for
// an escape simdjson refuses, and for an escaped surrogate that is not a plain pair (the transcript
// reader decides those).
bool unescape(const char* p, const char* end, std::string* out) {
    while (p < end) {
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (slash == nullptr) slash = end;
        if (out != nullptr) out->append(p, slash);
        if (slash == end) return true;
        p = slash + 2;
        if (const char plain = simpleEscape(slash[1])) {
            if (out != nullptr) out->push_back(plain);
            continue;
        }
        if (slash[1] != 'u' || end - slash < 6) return false;
        long code = hex4(slash + 2);
        p = slash + 6;
        if (code >= 0xD800 && code < 0xDC00) {
            if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
            const long low = hex4(p + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
        } else if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) {
            return false;
        }
        if (out != nullptr) appendUTF8(*out, static_cast<unsigned long>(code));
    }
    return true;
}

// The shapes of most numbers in a transcript, eight bytes at a time: a token of at most eight bytes
// that is an integer or a decimal fraction, with or without a sign. 1 for such a number, 0 for any
// other token, which the full check then reads. The token may be read past: the text is padded.
inline bool shortPlainNumber(const char* begin, std::size_t size) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (size == 0 || size > 8) return false;
    std::uint64_t word = 0;
    std::memcpy(&word, begin, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high = 0x80 * ones;
    const std::uint64_t x = word ^ (0x30 * ones);
    // The high bit of every byte that is not a digit, within the token.
    std::uint64_t other = (((x & ~high) + 0x76 * ones) | x) & high;
    if (size < 8) other &= (std::uint64_t{1} << (8 * size)) - 1;
    std::size_t first = 0;
    if (begin[0] == '-') {
        if (size == 1) return false;
        other &= ~std::uint64_t{0x80};
        first = 1;
    }
    if (other == 0) return begin[first] != '0' || size == first + 1;
    // Exactly one byte that is not a digit: a '.' with digits on both sides, after a lone leading zero.
    if ((other & (other - 1)) != 0) return false;
    const std::size_t dot = static_cast<std::size_t>(std::countr_zero(other)) / 8;
    return begin[dot] == '.' && dot > first && dot + 1 < size && (begin[first] != '0' || dot == first + 1);
}

// A number token that simdjson's parse accepts whatever its digits: JSON's grammar, an integer that
// fits 64 bits, a number well inside the double range.
[[gnu::noinline]] bool longPlainNumber(const char* begin, const char* end) {
    const char* p = begin;
    if (p < end && *p == '-') ++p;
    const char* digits = p;
    if (p < end && *p == '0') {
        ++p;
    } else {
        while (p < end && isDigit(*p)) ++p;
    }
    if (p == digits) return false;
    bool integer = true;
    if (p < end && *p == '.') {
        const char* fraction = ++p;
        while (p < end && isDigit(*p)) ++p;
        if (p == fraction) return false;
        integer = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char* exponent = p;
        unsigned value = 0;
        while (p < end && isDigit(*p)) {
            if (p - exponent >= 3) return false;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (p == exponent || value > plainExponent) return false;
        integer = false;
    }
    if (p != end) return false;
    if (integer) return static_cast<std::size_t>(end - digits) <= plainIntegerDigits;
    return static_cast<std::size_t>(end - begin) <= plainNumberBytes;
}

// The short shapes inline, the rest out of line: the walk meets millions of numbers.
inline bool plainNumber(const char* begin, const char* end) {
    return shortPlainNumber(begin, static_cast<std::size_t>(end - begin)) || longPlainNumber(begin, end);
}

}  // namespace

// ---- The walk over simdjson's structural index ----

// The segments as the walk finds them, into the document.
struct SearchTranscriptSegments {
    using Item = SearchTranscript::Item;
    std::vector<SearchTranscript::Item>& items;
    std::string& copies;

    void clear() {
        items.clear();
        copies.clear();
    }
    SearchTranscript::Item& add(std::size_t begin) {
        SearchTranscript::Item& item = items.emplace_back();
        item.begin = static_cast<std::uint32_t>(begin);
        return item;
    }
    // Member 0 (the text) or 1 (the speaker) is the string [begin, end) of data, which starts with
    // the enclosing '['.
    void value(SearchTranscript::Item& item, int member, const char* data, std::size_t begin, std::size_t end,
               bool escaped) {
        SearchTranscript::Span& span = member == 0 ? item.text : item.speaker;
        (member == 0 ? item.hasText : item.hasSpeaker) = true;
        if (!escaped) {
            span = {static_cast<std::uint32_t>(begin - 1), static_cast<std::uint32_t>(end - begin), false};
            return;
        }
        const std::size_t offset = copies.size();
        unescape(data + begin, data + end, &copies);
        span = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(copies.size() - offset), true};
    }
    // A "words" member between the '{' or ',' before it and the ',' or '}' after it: the bytes that
    // leave the segment without it, its other members as they are, when it is the only one.
    void words(SearchTranscript::Item& item, const char* data, std::size_t before, std::size_t after) {
        if (++item.words > 1) return;
        if (data[before] == ',') {
            item.cut = {static_cast<std::uint32_t>(before - 1), static_cast<std::uint32_t>(after - before),
                        false};
        } else {
            const std::size_t end = data[after] == ',' ? after + 1 : after;
            item.cut = {static_cast<std::uint32_t>(before), static_cast<std::uint32_t>(end - before - 1),
                        false};
        }
    }
    // A time member's value, which starts at begin and ends before the structural character at after.
    void time(SearchTranscript::Item& item, bool start, const char* data, std::size_t begin,
              std::size_t after) {
        SearchTranscript::Time& kind = start ? item.startTime : item.endTime;
        const char c = data[begin];
        if (c == 'n') {
            kind = SearchTranscript::Time::none;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            while (isSpace(data[after - 1])) --after;
            kind = SearchTranscript::Time::number;
            (start ? item.start : item.finish) = {static_cast<std::uint32_t>(begin - 1),
                                                  static_cast<std::uint32_t>(after - begin), false};
        } else {
            kind = SearchTranscript::Time::other;
        }
    }
    void noValue(SearchTranscript::Item& item, int member) {
        (member == 0 ? item.text : item.speaker) = {};
        (member == 0 ? item.hasText : item.hasSpeaker) = false;
    }
};

namespace {

// The members of a segment that search reads.
enum class Member { text, speaker, words, startTime, endTime, lane, isGap, other };

Member memberNamed(std::string_view name) {
    if (name == "text") return Member::text;
    if (name == "speaker") return Member::speaker;
    if (name == "words") return Member::words;
    if (name == "startTime") return Member::startTime;
    if (name == "endTime") return Member::endTime;
    if (name == "lane") return Member::lane;
    if (name == "isGap") return Member::isGap;
    return Member::other;
}

// Checks the grammar over the structural characters as simdjson's second stage does and keeps the
// segments' spans. Every check failing means "not sure": the caller hands the document over.
// The index ends in entries pointing at the zero bytes after the text, which every step refuses.
class Walk {
  public:
    Walk(const char* data, std::size_t length, const std::uint32_t* index, SearchTranscriptSegments& segments)
        : data_(data), length_(length), at_(index), segments_(segments) {
        nextEscape_ = find(0);
    }

    enum class Version { missing, one, otherNumber, notNumber };
    struct Root {
        bool object = false;
        Version version = Version::missing;
        bool segmentsArray = false;
    };

    // The one value inside the enclosing array, then its end and nothing more.
    bool document(Root& root, const std::uint32_t* end) {
        if (data_[*at_++] != '[') return false;
        root.object = data_[*at_] == '{';
        if (!(root.object ? rootObject(root) : skip(1))) return false;
        return data_[*at_++] == ']' && at_ == end;
    }

  private:
    char next() const { return data_[*at_]; }
    std::size_t find(std::size_t from) const {
        const void* found = std::memchr(data_ + from, '\\', length_ - from);
        return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : length_;
    }

    // The string whose opening quote is at i (the index past it): its closing quote, the last byte
    // before the next structural character but white space, and whether it holds an escape.
    bool string(std::uint32_t i, std::size_t& close, bool& escaped) {
        close = *at_ - 1;
        while (close > i && isSpace(data_[close])) --close;
        if (close <= i || data_[close] != '"' || nextEscape_ <= i) return false;
        escaped = nextEscape_ < close;
        if (!escaped) return true;
        if (!unescape(data_ + i + 1, data_ + close, nullptr)) return false;
        nextEscape_ = find(close);
        return true;
    }
    bool string(std::uint32_t i) {
        std::size_t close = 0;
        bool escaped = false;
        return string(i, close, escaped);
    }
    // The scalar token at i: up to the next structural character, but white space.
    bool atom(std::uint32_t i, std::string_view* token = nullptr) {
        std::size_t end = *at_;
        while (end > i && isSpace(data_[end - 1])) --end;
        const std::string_view text(data_ + i, end - i);
        if (token != nullptr) *token = text;
        switch (data_[i]) {
            case 't':
                return text == "true";
            case 'f':
                return text == "false";
            case 'n':
                return text == "null";
            default:
                return plainNumber(text.data(), text.data() + text.size());
        }
    }

    // A member's key and its colon; the key unescaped into key_ when it holds an escape.
    bool key(std::string_view* name = nullptr) {
        const std::uint32_t i = *at_++;
        std::size_t close = 0;
        bool escaped = false;
        if (data_[i] != '"' || !string(i, close, escaped) || data_[*at_++] != ':') return false;
        if (name == nullptr) return true;
        if (!escaped) {
            *name = std::string_view(data_ + i + 1, close - i - 1);
        } else {
            key_.clear();
            unescape(data_ + i + 1, data_ + close, &key_);
            *name = key_;
        }
        return true;
    }

    // Any value, at the given depth of the container holding it.
    bool skip(std::size_t depth) {
        const std::size_t base = depth;
        for (;;) {
            const std::uint32_t i = *at_++;
            switch (data_[i]) {
                case '{':
                case '[': {
                    const bool object = data_[i] == '{';
                    if (next() == (object ? '}' : ']')) {
                        ++at_;
                        break;
                    }
                    if (++depth > walkDepth) return false;
                    objects_[depth] = object;
                    if (object && !key()) return false;
                    continue;
                }
                case '"':
                    if (!string(i)) return false;
                    break;
                default:
                    if (!atom(i)) return false;
                    break;
            }
            // A value ended: close what it ended, or go on to the next member or element.
            for (;;) {
                if (depth == base) return true;
                const char c = data_[*at_++];
                if (c == ',') {
                    if (objects_[depth] && !key()) return false;
                    break;
                }
                if (c != (objects_[depth] ? '}' : ']')) return false;
                --depth;
            }
        }
    }

    // Goes past the ',' before the next member or element, or past the closing character.
    template <char Close>
    bool more(bool& done) {
        const char c = data_[*at_++];
        done = c == Close;
        return done || c == ',';
    }

    bool rootObject(Root& root) {
        ++at_;
        if (next() == '}') return ++at_, true;
        for (bool done = false; !done;) {
            std::string_view name;
            if (!key(&name)) return false;
            if (name == "segments") {
                root.segmentsArray = next() == '[';
                if (!(root.segmentsArray ? segments() : skip(2))) return false;
            } else if (name == "schemaVersion") {
                const std::uint32_t i = *at_;
                if (data_[i] == '-' || isDigit(data_[i])) {
                    std::string_view token;
                    ++at_;
                    if (!atom(i, &token)) return false;
                    root.version = token == "1" ? Version::one : Version::otherNumber;
                } else {
                    if (!skip(2)) return false;
                    root.version = Version::notNumber;
                }
            } else if (!skip(2)) {
                return false;
            }
            if (!more<'}'>(done)) return false;
        }
        return true;
    }

    bool segments() {
        ++at_;
        segments_.clear();
        if (next() == ']') return ++at_, true;
        for (bool done = false; !done;) {
            SearchTranscriptSegments::Item& item = segments_.add(*at_ - 1);
            if (!(next() == '{' ? segment(item) : skip(3))) return false;
            std::size_t end = *at_;
            while (isSpace(data_[end - 1])) --end;
            item.end = static_cast<std::uint32_t>(end - 1);
            if (!more<']'>(done)) return false;
        }
        return true;
    }

    bool segment(SearchTranscriptSegments::Item& item) {
        ++at_;
        if (next() == '}') return ++at_, true;
        for (bool done = false; !done;) {
            // The '{' or ',' before the member.
            const std::uint32_t before = at_[-1];
            std::string_view name;
            if (!key(&name)) return false;
            // Named before the value is read: a key inside it may reuse key_, which name may view.
            if (!member(item, memberNamed(name), before) || !more<'}'>(done)) return false;
        }
        return true;
    }

    // The value of a segment's member, what a hit takes of it kept.
    bool member(SearchTranscriptSegments::Item& item, Member member, std::uint32_t before) {
        const std::uint32_t i = *at_;
        if ((member == Member::text || member == Member::speaker || member == Member::lane) &&
            data_[i] == '"') {
            ++at_;
            std::size_t close = 0;
            bool escaped = false;
            if (!string(i, close, escaped)) return false;
            if (member == Member::lane) {
                item.onMe = isMe(i + 1, close, escaped);
            } else {
                segments_.value(item, member == Member::text ? 0 : 1, data_, i + 1, close, escaped);
            }
            return true;
        }
        if (!skip(4)) return false;
        switch (member) {
            case Member::text:
            case Member::speaker:
                segments_.noValue(item, member == Member::text ? 0 : 1);
                break;
            case Member::lane:
                item.onMe = false;
                break;
            case Member::isGap:
                // Only the literal true starts with 't'.
                item.gap = data_[i] == 't';
                break;
            case Member::startTime:
            case Member::endTime:
                segments_.time(item, member == Member::startTime, data_, i, *at_);
                break;
            case Member::words:
                segments_.words(item, data_, before, *at_);
                break;
            case Member::other:
                break;
        }
        return true;
    }

    // Whether the string content [begin, close) is "me".
    bool isMe(std::size_t begin, std::size_t close, bool escaped) {
        if (!escaped) return std::string_view(data_ + begin, close - begin) == "me";
        std::string unescaped;
        unescape(data_ + begin, data_ + close, &unescaped);
        return unescaped == "me";
    }

    const char* data_;
    std::size_t length_;
    const std::uint32_t* at_;
    SearchTranscriptSegments& segments_;
    std::size_t nextEscape_ = 0;
    std::string key_;
    bool objects_[walkDepth + 1] = {};
};

}  // namespace

// ---- SearchTranscript ----

std::size_t SearchTranscript::size() const noexcept {
    return handedOver_ != nullptr ? handedOver_->size() : items_.size();
}

std::string_view SearchTranscript::view(const Span& span) const {
    return (span.copied ? std::string_view(copies_) : bytes_).substr(span.offset, span.size);
}

SearchTranscript::Segment SearchTranscript::operator[](std::size_t i) const {
    if (handedOver_ != nullptr) return (*handedOver_)[i];
    const Item& item = items_[i];
    return {view(item.text), view(item.speaker), item.hasText, item.hasSpeaker};
}

AgentJSON SearchTranscript::withoutWords(std::size_t i) const {
    if (handedOver_ != nullptr) return handedOver_->withoutWords(i);
    const Item& item = items_[i];
    const std::string_view whole = bytes_.substr(item.begin, item.end - item.begin);
    // The word arrays are most of a segment's bytes: the parser is spared one that comes alone.
    if (item.words == 1) {
        segmentBytes_.assign(bytes_.substr(item.begin, item.cut.offset - item.begin));
        segmentBytes_.append(
            bytes_.substr(item.cut.offset + item.cut.size, item.end - item.cut.offset - item.cut.size));
    } else {
        segmentBytes_.assign(whole);
    }
    const std::size_t size = segmentBytes_.size();
    segmentBytes_.append(simdjson::SIMDJSON_PADDING, '\0');
    if (!segmentParser_) segmentParser_ = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::element segment;
    const simdjson::error_code error = segmentParser_->parse(segmentBytes_.data(), size, false).get(segment);
    // The whole document parsed, so its segment parses alone.
    if (error != simdjson::SUCCESS) throw JSONParseError(simdjson::error_message(error));
    return segmentWithoutWords(segment);
}

AgentJSON SearchTranscript::time(Time kind, const Span& token) const {
    if (kind != Time::number) return {};
    const std::string_view text = view(token);
    double number = 0;
    // Correctly rounded, as simdjson reads it; the walk has checked the token's grammar and range.
    std::from_chars(text.data(), text.data() + text.size(), number);
    return AgentJSON(number);
}

SearchTranscript::HitFields SearchTranscript::fieldsOf(const AgentJSON& row) const {
    // As AgentParticipants::Directory::resolve reads a segment.
    HitFields fields;
    if (const std::string* speaker = row["speaker"].string()) fields.speaker = *speaker;
    const std::string* lane = row["lane"].string();
    fields.onMe = lane != nullptr && *lane == "me";
    fields.gap = row["isGap"].boolean().value_or(false);
    fields.start = row["startTime"];
    fields.end = row["endTime"];
    return fields;
}

SearchTranscript::HitFields SearchTranscript::hitFields(std::size_t i) const {
    const Item* item = handedOver_ != nullptr ? nullptr : &items_[i];
    if (item == nullptr || item->startTime == Time::other || item->endTime == Time::other) {
        parsedRow_ = withoutWords(i);
        return fieldsOf(parsedRow_);
    }
    HitFields fields;
    if (item->hasSpeaker) fields.speaker = view(item->speaker);
    fields.onMe = item->onMe;
    fields.gap = item->gap;
    fields.start = time(item->startTime, item->start);
    fields.end = time(item->endTime, item->finish);
    return fields;
}

const std::string& SearchTranscript::revision() const {
    if (handedOver_ != nullptr) return handedOver_->revision();
    if (!revision_) revision_ = hash(bytes_);
    return *revision_;
}

void SearchTranscript::clear() {
    bytes_ = {};
    items_.clear();
    copies_.clear();
    revision_.reset();
    parsedRow_ = AgentJSON();
    handedOver_ = nullptr;
}

// ---- SearchTranscriptReader ----

struct SearchTranscriptReader::Indexing {
    Indexing() : buffer(1, back) {}
    platform::ReadBuffer buffer;
    std::unique_ptr<simdjson::internal::dom_parser_implementation> stage;
    const simdjson::implementation* kernel = nullptr;
};

platform::KeptObjects<SearchTranscriptReader::Indexing>& SearchTranscriptReader::kept() {
    static platform::KeptObjects<Indexing> indexings(keptIndexings);
    return indexings;
}

SearchTranscriptReader::SearchTranscriptReader(const LocalLibrary& library)
    : library_(library), indexing_(kept().borrow()) {}

SearchTranscriptReader::~SearchTranscriptReader() {
    if (!indexing_->stage || indexing_->stage->capacity() <= keptCapacity)
        kept().giveBack(std::move(indexing_));
}

const SearchTranscript& SearchTranscriptReader::readUnguarded(const AgentJSON& meeting) {
    document_.clear();
    // Read errors stay what they are, raised before the id is looked at, as the transcript reader does.
    document_.bytes_ = platform::readFile(library_.openArtifact(meeting, "transcript"),
                                          LocalLibrary::documentLimit, indexing_->buffer);
    static_cast<void>(meeting.requiringID("id"));
    switch (walk()) {
        case Verdict::accepted:
            return document_;
        case Verdict::unsupported:
            throw AgentFailure("unsupported_format", "Unsupported transcript");
        case Verdict::unsure:
            break;
    }
    document_.clear();
    if (!reader_) reader_.emplace(library_);
    document_.handedOver_ = &reader_->readUnguarded(meeting);
    return document_;
}

SearchTranscriptReader::Verdict SearchTranscriptReader::walk() {
    const std::size_t length = document_.bytes_.size() + 2;
    char* data = indexing_->buffer.data();
    data[0] = '[';
    data[length - 1] = ']';
    std::memset(data + length, 0, simdjson::SIMDJSON_PADDING);
    std::unique_ptr<simdjson::internal::dom_parser_implementation>& stage = indexing_->stage;
    // The kernel the parser would choose now, so that both read the bytes alike.
    const simdjson::implementation* kernel = simdjson::get_active_implementation();
    if (!stage || indexing_->kernel != kernel) {
        indexing_->kernel = kernel;
        if (kernel->create_dom_parser_implementation(length, parserDepth, stage) != simdjson::SUCCESS) {
            stage.reset();
            return Verdict::unsure;
        }
    } else if (stage->capacity() < length && stage->allocate(length, parserDepth) != simdjson::SUCCESS) {
        stage.reset();
        return Verdict::unsure;
    }
    if (stage->stage1(reinterpret_cast<const std::uint8_t*>(data), length, simdjson::stage1_mode::regular) !=
        simdjson::SUCCESS) {
        return Verdict::unsure;
    }
    std::uint32_t* index = stage->structural_indexes.get();
    const std::uint32_t count = stage->n_structural_indexes;
    // Past the last entry, entries that point at the zero bytes after the text.
    index[count] = static_cast<std::uint32_t>(length);
    index[count + 1] = static_cast<std::uint32_t>(length);

    SearchTranscriptSegments segments{document_.items_, document_.copies_};
    Walk walker(data, length, index, segments);
    Walk::Root root;
    if (!walker.document(root, index + count)) return Verdict::unsure;
    if (!root.object) return Verdict::unsupported;
    if (root.version == Walk::Version::otherNumber) return Verdict::unsure;
    if (root.version != Walk::Version::one || !root.segmentsArray) return Verdict::unsupported;
    return Verdict::accepted;
}

}  // namespace qivo
