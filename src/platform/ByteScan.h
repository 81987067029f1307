// ByteScan: which bytes of a text belong to a set, sixty-four at a time. Each byte is looked up by its
// two nibbles (a shuffle each); x86-64 picks AVX2 or SSSE3 at run time and arm64 uses NEON, so the
// package runs on any machine of either; elsewhere, or on an x86-64 without SSSE3, a plain loop gives
// the same answers.
// Thread rules: a ByteSet is immutable once built and may be shared.
// Failures: none.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qivo::unicode {

class ByteSet {
  public:
    ByteSet() = default;
    explicit ByteSet(const std::bitset<256>& members) noexcept;

    bool contains(unsigned char byte) const noexcept { return members_[byte]; }

    // From base on, in steps of 64 bytes, the first window that may hold a member: base moved to its
    // start, and its mask returned (bit i set when the byte at base + i may belong). 0 when none is
    // left. Every member is found; when the members spread over more than eight patterns of low
    // nibbles, a few other bytes are reported too, so callers judge each offset themselves.
    std::uint64_t scan(std::string_view text, std::size_t& base) const noexcept;

    // How many ways of scanning this machine runs, and `scan` by each of them (0, the best, is the one
    // above), so that tests can hold them against each other. Throws std::out_of_range past the last.
    static std::size_t kernels();
    std::uint64_t scan(std::string_view text, std::size_t& base, std::size_t kernel) const;

    // The nibble tables: byte b may belong when low[b & 15] & high[b >> 4] is not zero.
    const std::uint8_t* low() const noexcept { return low_.data(); }
    const std::uint8_t* high() const noexcept { return high_.data(); }

  private:
    std::bitset<256> members_;
    alignas(16) std::array<std::uint8_t, 16> low_{};
    alignas(16) std::array<std::uint8_t, 16> high_{};
};

}  // namespace qivo::unicode
