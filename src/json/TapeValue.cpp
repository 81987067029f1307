/*
 * Typed reads of one tape element. Each reader checks the element's type first and gives none on a
 * mismatch, since value_unsafe skips simdjson's own error check; a missing value ends the same
 * way.
 */
#include "json/TapeValue.h"

namespace qivo {

namespace dom = simdjson::dom;

std::optional<std::string_view> TapeValue::string() const noexcept {
    if (kind() != AgentJSON::Kind::string) return std::nullopt;
    return element_.get_string().value_unsafe();
}

std::optional<double> TapeValue::number() const noexcept {
    if (!present_) return std::nullopt;
    // Integers become the nearest double, as the decoder reads them.
    switch (element_.type()) {
        case dom::element_type::INT64:
            return static_cast<double>(element_.get_int64().value_unsafe());
        case dom::element_type::UINT64:
            return static_cast<double>(element_.get_uint64().value_unsafe());
        case dom::element_type::DOUBLE:
            return element_.get_double().value_unsafe();
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> TapeValue::int64() const noexcept {
    // Going through double costs an integer beyond 2^53 its low bits: 9007199254740993 reaches the
    // conversion as 9007199254740992.
    const std::optional<double> d = number();
    return d ? AgentJSON(*d).int64() : std::nullopt;
}

std::size_t TapeValue::size() const noexcept {
    if (kind() == AgentJSON::Kind::object) {
        const dom::object object = element_.get_object().value_unsafe();
        return json::countOf(object);
    }
    if (kind() != AgentJSON::Kind::array) return 0;
    const dom::array array = element_.get_array().value_unsafe();
    return json::countOf(array);
}

std::optional<bool> TapeValue::boolean() const noexcept {
    if (kind() != AgentJSON::Kind::boolean) return std::nullopt;
    return element_.get_bool().value_unsafe();
}

TapeValue TapeValue::operator[](std::string_view key) const noexcept {
    TapeValue found;
    // The walk does not stop at the first match, so a later duplicate overwrites an earlier one:
    // {"a":1,"a":2} gives 2 for "a". On a non-object the callback never runs and found stays
    // missing.
    forEachMember([&](std::string_view each, const TapeValue& value) {
        if (each == key) found = value;
    });
    return found;
}

}  // namespace qivo
