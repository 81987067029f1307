// TapeValue: a value of a JSON text read in place from simdjson's tape, for readers that take a few
// fields of a large document without building its tree. Every reading gives what the same reading of
// the AgentJSON that `AgentJSON::decode` makes of the text would give: numbers as doubles (but a
// number -0 reads as 0, which neither the canonical text nor `int64` tells apart), of duplicate keys
// the last, and `appendText` the canonical text of the value.
// Thread rules: a view into the calling thread's parser, valid only inside the `read` callback of
// JSONDecoder::readTape that handed it out. Reading does not change the tape: while the callback runs,
// other threads it waits for may read its values too.
// Failures: none; `appendText` throws JSONWriteError as AgentJSON::appendText would (never, for a
// parsed text).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/AgentJSON.h"
#include "json/TextWriter.h"

namespace qivo {

namespace json {

// The number of elements of a tape array or members of a tape object: simdjson's own count stops at
// 0xFFFFFF, past which they are counted one by one.
template <typename Container>
std::size_t countOf(const Container& container) noexcept {
    constexpr std::size_t saturated = 0xFFFFFF;
    const std::size_t n = container.size();
    if (n < saturated) return n;
    std::size_t count = 0;
    for ([[maybe_unused]] auto&& item : container) ++count;
    return count;
}

}  // namespace json

class TapeValue {
  public:
    // A missing value: reads as null.
    TapeValue() noexcept = default;
    explicit TapeValue(simdjson::dom::element element) noexcept : element_(element), present_(true) {}

    // Whether there is a value at all (a member present with null is one).
    bool present() const noexcept { return present_; }
    // Inline: readers ask it of every member they pass.
    AgentJSON::Kind kind() const noexcept {
        if (!present_) return AgentJSON::Kind::null;
        switch (element_.type()) {
            case simdjson::dom::element_type::ARRAY:
                return AgentJSON::Kind::array;
            case simdjson::dom::element_type::OBJECT:
                return AgentJSON::Kind::object;
            case simdjson::dom::element_type::STRING:
                return AgentJSON::Kind::string;
            case simdjson::dom::element_type::INT64:
            case simdjson::dom::element_type::UINT64:
            case simdjson::dom::element_type::DOUBLE:
                return AgentJSON::Kind::number;
            case simdjson::dom::element_type::BOOL:
                return AgentJSON::Kind::boolean;
            case simdjson::dom::element_type::NULL_VALUE:
                break;
        }
        return AgentJSON::Kind::null;
    }
    bool isNull() const noexcept { return kind() == AgentJSON::Kind::null; }
    // Readers as AgentJSON's: none when the case differs.
    std::optional<std::string_view> string() const noexcept;
    std::optional<double> number() const noexcept;
    std::optional<std::int64_t> int64() const noexcept;
    std::optional<bool> boolean() const noexcept;
    // The value as an AgentJSON: what decode gives of it (but for the sign of a number -0).
    AgentJSON value() const;

    // The member under key of an object (the last of equal keys); missing for anything else.
    TapeValue operator[](std::string_view key) const noexcept;
    // Calls f(key, value) for each member of an object in stored order, duplicates included.
    template <typename F>
    void forEachMember(F&& f) const {
        if (kind() != AgentJSON::Kind::object) return;
        const simdjson::dom::object object = element_.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair field : object) f(field.key, TapeValue(field.value));
    }
    // The number of members of an object (duplicates included) or elements of an array; 0 for
    // anything else.
    std::size_t size() const noexcept;
    // Calls f(value) for each element of an array.
    template <typename F>
    void forEachElement(F&& f) const {
        if (kind() != AgentJSON::Kind::array) return;
        const simdjson::dom::array array = element_.get_array().value_unsafe();
        for (simdjson::dom::element item : array) f(TapeValue(item));
    }

    // The canonical text of the value (of null when missing).
    void appendText(std::string& out) const;

  private:
    friend void json::writeValue(json::TextWriter& w, const TapeValue& value);

    simdjson::dom::element element_;
    bool present_ = false;
};

}  // namespace qivo
