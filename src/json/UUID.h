// UUID text: the standard 36-character hyphenated form (8-4-4-4-12 hexadecimal digits, either case).
// No braces, no missing hyphens, no URN prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qivo {

// The canonical upper-case text, or none when the text is not a UUID.
std::optional<std::string> canonicalUUID(std::string_view text);
inline bool isUUID(std::string_view text) {
    return canonicalUUID(text).has_value();
}

}  // namespace qivo
