/*
 * Converts bytes to padded Base64 text and back, with one alphabet serving both directions:
 * encoding indexes it, decoding looks characters up in its inverse, built at compile time. Each
 * group passes through a 24-bit number, cut into four 6-bit digits or three bytes. Decoding
 * reports bad text as nullopt.
 */
#include "json/Base64.h"

#include <array>

namespace qivo {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet stays -1, '=' included, so misplaced padding fails the lookup.
constexpr std::array<int, 256> decodeTable = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Without the unsigned cast, a byte from 0x80 up could sign-extend and overwrite its
    // neighbours' bits in v.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left, 0x4D, gives digits 19 and 16: "TQ==".
        unsigned v = byte(i) << 16;
        if (rest == 2) v |= byte(i + 1) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Empty text has no padding and decodes to an empty string, not nullopt.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int d;
            // In "====" padding is 2, so the '=' at k = 0 is still refused.
            if (c == '=' && last && k >= 4 - padding) {
                d = 0;
            } else {
                d = decodeTable[static_cast<unsigned char>(c)];
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<unsigned>(d);
        }
        // "TR==" yields one byte but leaves v = 0x4D1000, whose low 16 bits are not zero.
        std::size_t produced = last ? 3 - padding : 3;
        // Bits beyond the last byte must be zero, so every byte string has exactly one text.
        if (produced < 3 && (v & (produced == 2 ? 0xFFu : 0xFFFFu)) != 0) return std::nullopt;
        out.push_back(static_cast<char>((v >> 16) & 255));
        if (produced > 1) out.push_back(static_cast<char>((v >> 8) & 255));
        if (produced > 2) out.push_back(static_cast<char>(v & 255));
    }
    return out;
}

}  // namespace qivo
