#include "json/AgentJSON.h"

#include <ostream>

#include <openssl/evp.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <simdjson.h>

#include "json/AgentFailure.h"
#include "json/UUID.h"

namespace qivo {

// ---- JSONObject ----

namespace {

struct KeyLess {
    bool operator()(const JSONObject::Member& m, std::string_view key) const { return m.first < key; }
};

}  // namespace

const AgentJSON* JSONObject::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

AgentJSON* JSONObject::find(std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

AgentJSON& JSONObject::operator[](std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it != members_.end() && it->first == key) return it->second;
    return members_.emplace(it, std::string(key), AgentJSON())->second;
}

void JSONObject::set(std::string key, AgentJSON value) {
    // Values built in code mostly add their keys in order: appending needs no search.
    if (members_.empty() || members_.back().first < key) {
        members_.emplace_back(std::move(key), std::move(value));
        return;
    }
    auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        members_.emplace(it, std::move(key), std::move(value));
    }
}

bool JSONObject::erase(std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it == members_.end() || it->first != key) return false;
    members_.erase(it);
    return true;
}

void JSONObject::normalize() {
    auto byKey = [](const Member& a, const Member& b) { return a.first < b.first; };
    auto strictlyOrdered = [](const Member& a, const Member& b) { return a.first >= b.first; };
    // Documents written with sorted keys need no sort; check first.
    if (std::adjacent_find(members_.begin(), members_.end(), strictlyOrdered) == members_.end()) return;
    std::stable_sort(members_.begin(), members_.end(), byKey);
    // Keep the last of equal keys, as a reader that assigns member by member would.
    auto out = members_.begin();
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        auto next = std::next(it);
        if (next != members_.end() && next->first == it->first) continue;
        if (out != it) *out = std::move(*it);
        ++out;
    }
    members_.erase(out, members_.end());
}

bool operator==(const JSONObject& a, const JSONObject& b) {
    if (a.members_.size() != b.members_.size()) return false;
    for (std::size_t i = 0; i < a.members_.size(); ++i) {
        if (a.members_[i].first != b.members_[i].first) return false;
        if (!(a.members_[i].second == b.members_[i].second)) return false;
    }
    return true;
}

// ---- AgentJSON ----

AgentJSON::~AgentJSON() {
    if (kind() < Kind::array) return;
    // Ordinary nesting is torn down by plain recursion; past a fixed depth the rest of the tree moves
    // into a work list, so no value is too deep to destroy.
    constexpr int recursionLimit = 256;
    thread_local int depth = 0;
    if (depth < recursionLimit) {
        ++depth;
        storage_ = std::monostate{};
        --depth;
        return;
    }
    std::vector<AgentJSON> pending;
    auto takeChildren = [&pending](AgentJSON& v) {
        if (auto* arr = std::get_if<JSONArray>(&v.storage_)) {
            for (auto& child : *arr) {
                if (child.kind() >= Kind::array) pending.push_back(std::move(child));
            }
        } else if (auto* obj = std::get_if<JSONObject>(&v.storage_)) {
            for (auto& member : obj->members_) {
                if (member.second.kind() >= Kind::array) pending.push_back(std::move(member.second));
            }
        }
    };
    takeChildren(*this);
    while (!pending.empty()) {
        AgentJSON v = std::move(pending.back());
        pending.pop_back();
        takeChildren(v);
        // Every nested container of v was moved out, so this destroys one level only.
        v.storage_ = std::monostate{};
    }
}

std::optional<bool> AgentJSON::boolean() const noexcept {
    if (auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<double> AgentJSON::number() const noexcept {
    if (auto* d = std::get_if<double>(&storage_)) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> AgentJSON::int64() const noexcept {
    auto* d = std::get_if<double>(&storage_);
    if (d == nullptr || !std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(*d > -limit && *d < limit)) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

const AgentJSON& AgentJSON::operator[](std::string_view key) const noexcept {
    static const AgentJSON null;
    if (auto* o = object()) {
        if (auto* v = o->find(key)) return *v;
    }
    return null;
}

const std::string& AgentJSON::requiringString(std::string_view key) const {
    if (auto* o = object()) {
        if (auto* v = o->find(key)) {
            if (auto* s = v->string(); s != nullptr && !s->empty()) return *s;
        }
    }
    throw invalidArguments("Required string: " + std::string(key));
}

std::string AgentJSON::requiringID(std::string_view key) const {
    auto id = canonicalUUID(requiringString(key));
    if (!id) throw invalidArguments("Invalid UUID: " + std::string(key));
    return *id;
}

bool operator==(const AgentJSON& a, const AgentJSON& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case AgentJSON::Kind::null:
            return true;
        case AgentJSON::Kind::boolean:
            return std::get<bool>(a.storage_) == std::get<bool>(b.storage_);
        case AgentJSON::Kind::number:
            return std::get<double>(a.storage_) == std::get<double>(b.storage_);
        case AgentJSON::Kind::string:
            return canonicallyEquivalent(std::get<std::string>(a.storage_),
                                         std::get<std::string>(b.storage_));
        case AgentJSON::Kind::array:
            return std::get<JSONArray>(a.storage_) == std::get<JSONArray>(b.storage_);
        case AgentJSON::Kind::object:
            return std::get<JSONObject>(a.storage_) == std::get<JSONObject>(b.storage_);
    }
    return false;
}

// ---- canonical text ----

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

// ---- decoding ----

namespace {

namespace od = simdjson::ondemand;

[[noreturn]] void fail(simdjson::error_code code) {
    throw JSONParseError(simdjson::error_message(code));
}

template <typename T>
T take(simdjson::simdjson_result<T>&& result) {
    T value;
    if (auto code = std::move(result).get(value)) fail(code);
    return value;
}

void checkDepth(std::size_t depth) {
    if (depth > AgentJSON::maxDepth) throw JSONParseError("JSON nesting is deeper than the limit");
}

// Elements and members are gathered on per-thread stacks and moved into containers of exact size
// once complete, so no container grows by reallocation while the document is read.
struct Scratch {
    std::vector<AgentJSON> items;
    // Keys stay views into the parser's string buffer, which holds every unescaped text of the
    // document until the next one is read; each key is copied once, into its final place.
    std::vector<std::pair<std::string_view, AgentJSON>> members;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Cuts a scratch stack back to where a container began, also when reading it failed.
template <typename Stack>
struct Truncate {
    Stack& stack;
    std::size_t mark;
    ~Truncate() { stack.resize(mark); }
};

}  // namespace

// The recursive descent. Values go by reference (copying simdjson's iterator structs costs a
// store-forwarding stall each), and all work that is not descent sits in functions of their own, so
// the frames of the recursion stay small enough for the deepest nesting allowed, sanitizers included.
class JSONDecoder {
  public:
    static AgentJSON readValue(od::value& value, std::size_t depth) {
        od::json_type type = take(value.type());
        if (type != od::json_type::array && type != od::json_type::object) return readScalar(value, type);
        checkDepth(depth);
        return type == od::json_type::array ? readArray(value, depth) : readObject(value, depth);
    }

  private:
    static AgentJSON readArray(od::value& value, std::size_t depth) {
        auto& stack = scratch().items;
        Truncate<std::vector<AgentJSON>> truncate{stack, stack.size()};
        for (auto element : take(value.get_array())) {
            if (auto code = element.error()) fail(code);
            stack.push_back(readValue(element.value_unsafe(), depth + 1));
        }
        return finishArray(truncate.mark);
    }

    static AgentJSON readObject(od::value& value, std::size_t depth) {
        auto& stack = scratch().members;
        Truncate<std::vector<std::pair<std::string_view, AgentJSON>>> truncate{stack, stack.size()};
        for (auto field : take(value.get_object())) {
            if (auto code = field.error()) fail(code);
            od::field& f = field.value_unsafe();
            stack.emplace_back(take(f.unescaped_key()), AgentJSON());
            std::size_t slot = stack.size() - 1;  // nested objects push past it and pop back
            AgentJSON member = readValue(f.value(), depth + 1);
            stack[slot].second = std::move(member);
        }
        return finishObject(truncate.mark);
    }

    [[gnu::noinline]] static AgentJSON readScalar(od::value& value, od::json_type type) {
        switch (type) {
            case od::json_type::null:
                if (!take(value.is_null())) fail(simdjson::N_ATOM_ERROR);
                return AgentJSON();
            case od::json_type::boolean:
                return AgentJSON(take(value.get_bool()));
            case od::json_type::number:
                return AgentJSON(take(value.get_double()));
            case od::json_type::string:
                return AgentJSON(take(value.get_string()));
            default:
                fail(simdjson::INCORRECT_TYPE);
        }
    }

    [[gnu::noinline]] static AgentJSON finishArray(std::size_t mark) {
        auto& stack = scratch().items;
        return AgentJSON(JSONArray(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(mark)),
                                   std::make_move_iterator(stack.end())));
    }

    // Members are sorted through a permutation of indices, so each one is moved exactly once,
    // straight into its place.
    [[gnu::noinline]] static AgentJSON finishObject(std::size_t mark) {
        auto& stack = scratch().members;
        std::size_t n = stack.size() - mark;
        auto key = [&](std::uint32_t i) { return stack[mark + i].first; };
        thread_local std::vector<std::uint32_t> order;
        order.resize(n);
        bool sorted = true;
        for (std::uint32_t i = 0; i < n; ++i) {
            order[i] = i;
            if (i > 0 && key(i - 1) >= key(i)) sorted = false;
        }
        if (!sorted) {
            // Stable, so of equal keys the last one read comes last and wins below. Objects are
            // mostly small: insertion sort needs no buffer.
            auto less = [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); };
            if (n <= 16) {
                for (std::size_t i = 1; i < n; ++i) {
                    std::uint32_t v = order[i];
                    std::size_t j = i;
                    for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
                    order[j] = v;
                }
            } else {
                std::stable_sort(order.begin(), order.end(), less);
            }
        }
        JSONObject members;
        members.members_.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            if (!sorted && k + 1 < n && key(order[k]) == key(order[k + 1])) continue;
            auto& member = stack[mark + order[k]];
            members.members_.emplace_back(std::string(member.first), std::move(member.second));
        }
        return AgentJSON(std::move(members));
    }
};

namespace {

// The text is read as the one element of an enclosing array: simdjson's checks of a root scalar are
// incomplete ("falsex", "\"a\" b" pass, "null " fails), while an element gets every check.
AgentJSON readWrapped(od::document& doc) {
    od::array wrapper = take(doc.get_array());
    std::optional<AgentJSON> value;
    for (auto element : wrapper) {
        if (auto code = element.error()) fail(code);
        if (value) fail(simdjson::TAPE_ERROR);
        value = JSONDecoder::readValue(element.value_unsafe(), 1);
    }
    if (!value) fail(simdjson::EMPTY);
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
    return std::move(*value);
}

}  // namespace

AgentJSON AgentJSON::decode(std::string_view json) {
    // One parser per thread keeps its buffers between calls; documents are small and per request.
    thread_local od::parser parser;
    // The parser's own depth bound must stay above ours (plus the enclosing array), which is checked
    // before each descent.
    constexpr std::size_t parserDepth = maxDepth + 4;
    if (parser.max_depth() < parserDepth) {
        if (auto code = parser.allocate(std::max<std::size_t>(json.size() + 2, 4096), parserDepth))
            fail(code);
    }
    simdjson::padded_string wrapped(json.size() + 2);
    wrapped.data()[0] = '[';
    if (!json.empty()) std::memcpy(wrapped.data() + 1, json.data(), json.size());
    wrapped.data()[json.size() + 1] = ']';
    od::document doc = take(parser.iterate(wrapped));
    return readWrapped(doc);
}

// ---- hashing, dates, text equivalence ----

namespace {

// One SHA-256 algorithm object for the process: fetching it costs more than hashing a small value.
EVP_MD* sha256Algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) throw std::runtime_error("SHA-256 is unavailable");
    return md;
}

std::string hexDigest(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) throw std::runtime_error("SHA-256 is unavailable");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned i = 0; i < length; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string hash(std::string_view data) {
    // Allocating a context costs more than hashing a small value does, and revisions are computed per
    // row: the context is kept per thread.
    struct Context {
        Context() : context(EVP_MD_CTX_new()) {}
        ~Context() { EVP_MD_CTX_free(context); }
        EVP_MD_CTX* context;
    };
    thread_local const Context sha256;
    if (sha256.context == nullptr || EVP_DigestInit_ex2(sha256.context, sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(sha256.context, data.data(), data.size()) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
    return hexDigest(sha256.context);
}

Hasher::Hasher() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context_), sha256Algorithm(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

Hasher::~Hasher() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Hasher::update(std::string_view data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

std::string Hasher::digest() {
    return hexDigest(static_cast<EVP_MD_CTX*>(context_));
}

std::string Hasher::digestSoFar() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(context_)) != 1) {
        EVP_MD_CTX_free(copy);
        throw std::runtime_error("SHA-256 is unavailable");
    }
    try {
        std::string digest = hexDigest(copy);
        EVP_MD_CTX_free(copy);
        return digest;
    } catch (...) {
        EVP_MD_CTX_free(copy);
        throw;
    }
}

namespace {

// Reads exactly n digits at pos; advances pos.
bool digits(std::string_view s, std::size_t& pos, int n, int& value) {
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(n);
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

std::optional<AgentTime> parseDateTime(std::string_view s, bool fractional) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !digits(s, pos, 2, day)) {
        return std::nullopt;
    }
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
        return std::nullopt;
    }
    microseconds fraction{0};
    if (fractional) {
        if (!expect(s, pos, '.')) return std::nullopt;
        std::size_t start = pos;
        std::int64_t micros = 0;
        int kept = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the microsecond are read and dropped.
            if (kept < 6) {
                micros = micros * 10 + (s[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (; kept < 6; ++kept) micros *= 10;
        fraction = microseconds(micros);
    }
    minutes offset{0};
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = minutes(sign * (oh * 60 + om));
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return AgentTime(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second) + fraction - offset;
}

}  // namespace

std::optional<AgentTime> date(std::string_view text) {
    if (auto t = parseDateTime(text, false)) return t;
    return parseDateTime(text, true);
}

std::string formatDate(AgentTime time) {
    using namespace std::chrono;
    const auto secondsSinceEpoch = floor<seconds>(time);
    const auto day = floor<days>(secondsSinceEpoch);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> clock(secondsSinceEpoch - day);
    char buffer[32];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string nfc(std::string_view s) {
    if (isASCII(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is unavailable");
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    normalizer->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                              status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return out;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

std::ostream& operator<<(std::ostream& out, const AgentJSON& value) {
    try {
        return out << value.text();
    } catch (const JSONWriteError&) {
        return out << "<value without canonical text>";
    }
}

}  // namespace qivo
