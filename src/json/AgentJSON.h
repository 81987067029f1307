// AgentJSON: the one JSON value of the program (arguments, results, library documents, bridge
// messages). Six cases, value semantics, numbers always doubles. `text()` is the canonical form that
// every revision and identity hashes: compact, keys sorted by UTF-8 bytes, "/" unescaped, non-ASCII
// raw, whole numbers up to 2^53 without fraction.
// Reading is in JSONDecoder, writing in the canonical writer; hashes come from platform/Sha256.
// Thread rules: a value is a plain value; distinct values may be used from distinct threads.
// Failures: `decode` throws JSONParseError; `text`/`data` throw JSONWriteError for a non-finite number;
// the checked readers throw AgentFailure "invalid_arguments".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Sha256.h"

namespace qivo {

class AgentJSON;

// Malformed JSON text (not an AgentFailure: callers decide what a bad document means).
class JSONParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value that has no canonical text (a non-finite number built in code).
class JSONWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using JSONArray = std::vector<AgentJSON>;

// Object members kept sorted by the bytes of their keys, keys unique: lookup is a binary search and
// the canonical writer needs no sort.
class JSONObject {
  public:
    using Member = std::pair<std::string, AgentJSON>;
    using const_iterator = std::vector<Member>::const_iterator;

    JSONObject() = default;
    JSONObject(std::initializer_list<Member> members);

    const AgentJSON* find(std::string_view key) const;
    AgentJSON* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Inserts null when the key is absent.
    AgentJSON& operator[](std::string_view key);
    void set(std::string key, AgentJSON value);
    bool erase(std::string_view key);

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    void reserve(std::size_t n);

    friend bool operator==(const JSONObject& a, const JSONObject& b);

  private:
    friend class AgentJSON;
    friend class JSONDecoder;
    // Sorts the members; of duplicate keys the last one wins.
    void normalize();

    std::vector<Member> members_;
};

class AgentJSON {
  public:
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

    // The deepest nesting `decode` accepts.
    static constexpr std::size_t maxDepth = 1024;

    AgentJSON() noexcept = default;
    AgentJSON(std::nullptr_t) noexcept {}
    AgentJSON(bool b) noexcept : storage_(b) {}
    AgentJSON(double d) noexcept : storage_(d) {}
    template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    AgentJSON(I n) noexcept : storage_(static_cast<double>(n)) {}
    AgentJSON(const char* s) : storage_(std::in_place_type<std::string>, s) {}
    AgentJSON(std::string s) noexcept : storage_(std::move(s)) {}
    AgentJSON(std::string_view s) : storage_(std::in_place_type<std::string>, s) {}
    AgentJSON(JSONArray a) noexcept : storage_(std::move(a)) {}
    AgentJSON(JSONObject o) noexcept : storage_(std::move(o)) {}

    AgentJSON(const AgentJSON&) = default;
    AgentJSON(AgentJSON&&) noexcept = default;
    AgentJSON& operator=(const AgentJSON&) = default;
    AgentJSON& operator=(AgentJSON&&) noexcept = default;  // NOLINT(bugprone-exception-escape)
    // Tears nested containers down with an explicit work list, so no value is too deep to destroy.
    // Scalars and strings, most of a tree, go without a call.
    ~AgentJSON() {  // NOLINT(bugprone-exception-escape): see releaseContainer
        if (kind() >= Kind::array) releaseContainer();
    }

    // Builders.
    static AgentJSON integer(std::int64_t n) { return AgentJSON(static_cast<double>(n)); }
    static AgentJSON optional(const std::optional<std::string>& text);
    static AgentJSON array(std::initializer_list<AgentJSON> items) { return AgentJSON(JSONArray(items)); }
    static AgentJSON object(std::initializer_list<JSONObject::Member> members) {
        return AgentJSON(JSONObject(members));
    }

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    // Readers: none (nullptr / nullopt) when the case differs.
    const JSONObject* object() const noexcept { return std::get_if<JSONObject>(&storage_); }
    JSONObject* object() noexcept { return std::get_if<JSONObject>(&storage_); }
    const JSONArray* array() const noexcept { return std::get_if<JSONArray>(&storage_); }
    JSONArray* array() noexcept { return std::get_if<JSONArray>(&storage_); }
    const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
    std::optional<bool> boolean() const noexcept;
    std::optional<double> number() const noexcept;
    // The number as int64 when whole and strictly inside (-2^63, 2^63); none otherwise.
    std::optional<std::int64_t> int64() const noexcept;

    // The member under key of an object; null for a missing key or a value that is not an object.
    const AgentJSON& operator[](std::string_view key) const noexcept;

    // Checked argument readers (fail with "invalid_arguments").
    const std::string& requiringString(std::string_view key) const;
    // The canonical upper-case UUID text.
    std::string requiringID(std::string_view key) const;

    // Canonical text.
    std::string text() const;
    std::string data() const { return text(); }
    void appendText(std::string& out) const;
    // Appends the canonical text of an object with these members without building it; the keys must
    // be unique and in byte order, as in a JSONObject.
    using MemberView = std::pair<std::string_view, const AgentJSON&>;
    static void appendObjectText(std::string& out, std::span<const MemberView> members);
    // Appends the canonical text of a string value without building one.
    static void appendStringText(std::string& out, std::string_view text);
    // hash(text()), or the empty text when the value has no canonical text.
    std::string revision() const;

    // UTF-8 JSON text to a value: nesting deeper than maxDepth is refused, an integer beyond 2^53 reads
    // as the nearest double, and of duplicate keys the last one wins.
    static AgentJSON decode(std::string_view json);

    friend bool operator==(const AgentJSON& a, const AgentJSON& b);

  private:
    void releaseContainer();

    // The decoder builds values in their place.
    friend class JSONDecoder;

    std::variant<std::monostate, bool, double, std::string, JSONArray, JSONObject> storage_;
};

// The canonical text, for diagnostics (test failures); a value without one prints as such.
std::ostream& operator<<(std::ostream& out, const AgentJSON& value);

// ---- inline definitions that need the complete AgentJSON ----

inline JSONObject::JSONObject(std::initializer_list<Member> members) {
    members_.reserve(members.size());
    for (const auto& m : members) members_.push_back(m);
    normalize();
}

// Defined here, once AgentJSON is complete: the member vector's functions need its element type.
inline std::size_t JSONObject::size() const {
    return members_.size();
}
inline bool JSONObject::empty() const {
    return members_.empty();
}
inline JSONObject::const_iterator JSONObject::begin() const {
    return members_.begin();
}
inline JSONObject::const_iterator JSONObject::end() const {
    return members_.end();
}
inline void JSONObject::reserve(std::size_t n) {
    members_.reserve(n);
}

inline AgentJSON AgentJSON::optional(const std::optional<std::string>& text) {
    return text ? AgentJSON(*text) : AgentJSON();
}

}  // namespace qivo
