// Standard Base64 (RFC 4648 alphabet) with padding. Decoding is strict: the length is a multiple of
// four, padding is required, unused bits are zero, and no other character (no white space, no URL
// alphabet) is accepted: a byte string has exactly one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qivo {

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace qivo
