/*
 * Fills buffers from the kernel's generator and formats 16 such bytes as a UUID.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace qivo::platform {

void randomBytes(std::span<std::byte> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // One call may give fewer bytes than asked, so each round requests only the rest.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::string randomUUID() {
    std::array<std::byte, 16> bytes;
    randomBytes(bytes);
    // The high half holds the version: 0xAB becomes 0x4B.
    bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
    // The top two bits become 10, the variant: 0xFF becomes 0xBF.
    bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two digits a byte make groups of 8-4-4-4-12, 36 characters with hyphens.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        const auto value = std::to_integer<unsigned>(bytes[i]);
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0xF]);
    }
    return text;
}

}  // namespace qivo::platform
