/*
 * Finds the bytes of a set in a text by turning each window of 64 bytes into a bit mask. The
 * ByteSet constructor packs the set into two tables of sixteen bytes, one indexed by the low
 * nibble and one by the high; the vector kernels look up both and AND the results. Each kernel
 * leaves `base` on the window whose mask it returns, so a caller goes on by adding 64 and scanning
 * again. The list of kernels is built once, on first use, and the public `scan` takes its first
 * entry.
 */
#include "platform/ByteScan.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace qivo::unicode {

namespace {

constexpr std::size_t window = 64;

// The mask of the first window from base on (moved in steps of 64) that holds a member, or 0 when none
// is left. A last window shorter than 64 bytes is read as the 64 bytes that end the text when there
// are so many, else as two loads of 32 or 16 bytes that overlap, else byte by byte: nothing past the
// text is read.
using Kernel = std::uint64_t (*)(const ByteSet&, const unsigned char*, std::size_t, std::size_t&);

// Asks the bitset and not the tables, so it marks true members only, even where the tables admit
// other bytes. `size` must not exceed 64, as a shift by 64 or more is undefined.
std::uint64_t maskPlain(const ByteSet& set, const unsigned char* at, std::size_t size) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) bits |= static_cast<std::uint64_t>(set.contains(at[i])) << i;
    return bits;
}

#if !defined(__aarch64__)
std::uint64_t scanPlain(const ByteSet& set, const unsigned char* bytes, std::size_t size, std::size_t& base) {
    for (; base < size; base += window) {
        if (const std::uint64_t bits = maskPlain(set, bytes + base, std::min(window, size - base)); bits != 0)
            return bits;
    }
    return 0;
}
#endif

#if defined(__x86_64__)

__attribute__((target("avx2"))) inline std::uint32_t maskAVX2(__m256i low, __m256i high,
                                                              const unsigned char* at) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // The shuffle yields zero for an index whose top bit is set, so without the mask members from
    // 0x80 up would be missed.
    const __m256i lows = _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble));
    // The shift works on 16-bit lanes, so bits of the neighbouring byte slide in and have to be
    // masked off.
    const __m256i highs = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(lows, highs), _mm256_setzero_si256());
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}

__attribute__((target("avx2"))) inline std::uint64_t tailAVX2(const ByteSet& set, __m256i low, __m256i high,
                                                              const unsigned char* bytes, std::size_t size,
                                                              std::size_t base) {
    const std::size_t left = size - base;
    // Fewer than 64 bytes are left, so this load starts before `base`, and the shift drops the
    // bytes already passed. With 100 bytes and `base` 64, `left` is 36, the load begins at byte
    // 36, and shifting by 28 puts byte 64 at bit 0.
    if (size >= window) {
        const unsigned char* last = bytes + size - window;
        const std::uint64_t bits = maskAVX2(low, high, last) | std::uint64_t{maskAVX2(low, high, last + 32)}
                                                                   << 32;
        return bits >> (window - left);
    }
    // For 40 bytes scanned from `base` 0, the loads cover bytes 0 to 31 and 8 to 39. The second
    // mask is shifted by 8, and both agree on bits 8 to 31, so the OR changes nothing there.
    if (left >= 32)
        return maskAVX2(low, high, bytes) | std::uint64_t{maskAVX2(low, high, bytes + left - 32)}
                                                << (left - 32);
    return maskPlain(set, bytes + base, left);
}

__attribute__((target("avx2"))) std::uint64_t scanAVX2(const ByteSet& set, const unsigned char* bytes,
                                                       std::size_t size, std::size_t& base) {
    // The 256-bit shuffle looks up each 128-bit half on its own, so both halves need a copy of the
    // table. The aligned load relies on the `alignas(16)` of the member arrays.
    const __m256i low =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(set.low())));
    const __m256i high =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(set.high())));
    for (; base + window <= size; base += window) {
        // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
        const std::uint64_t bits =
            maskAVX2(low, high, bytes + base) | std::uint64_t{maskAVX2(low, high, bytes + base + 32)} << 32;
        if (bits != 0) return bits;
    }
    // A caller that added 64 after a hit may arrive with `base` past the end; the test keeps `size
    // - base` from wrapping.
    return base < size ? tailAVX2(set, low, high, bytes, size, base) : 0;
}

__attribute__((target("ssse3"))) inline std::uint64_t maskSSSE3(__m128i low, __m128i high,
                                                                const unsigned char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i lows = _mm_shuffle_epi8(low, _mm_and_si128(v, nibble));
    const __m128i highs = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(lows, highs), _mm_setzero_si128());
    // The move mask fills sixteen bits only, so the inversion sets the upper ones too; uncut, they
    // would spill into the blocks that follow.
    return ~static_cast<std::uint32_t>(_mm_movemask_epi8(none)) & 0xFFFF;
}

// The mask of the `count` blocks of sixteen bytes at `at`.
__attribute__((target("ssse3"))) inline std::uint64_t blocksSSSE3(__m128i low, __m128i high,
                                                                  const unsigned char* at,
                                                                  std::size_t count) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < count; ++i) bits |= maskSSSE3(low, high, at + 16 * i) << (16 * i);
    return bits;
}

__attribute__((target("ssse3"))) std::uint64_t scanSSSE3(const ByteSet& set, const unsigned char* bytes,
                                                         std::size_t size, std::size_t& base) {
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(set.low()));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(set.high()));
    for (; base + window <= size; base += window) {
        if (const std::uint64_t bits = blocksSSSE3(low, high, bytes + base, 4); bits != 0) return bits;
    }
    if (base >= size) return 0;
    const std::size_t left = size - base;
    if (size >= window) return blocksSSSE3(low, high, bytes + size - window, 4) >> (window - left);
    // For 40 bytes scanned from `base` 0, two whole blocks cover bytes 0 to 31, and the last load
    // covers 24 to 39, shifted by 24.
    if (left >= 16)
        return blocksSSSE3(low, high, bytes, left / 16) | maskSSSE3(low, high, bytes + left - 16)
                                                              << (left - 16);
    return maskPlain(set, bytes + base, left);
}

std::vector<Kernel> runnableKernels() {
    __builtin_cpu_init();
    std::vector<Kernel> kernels;
    if (__builtin_cpu_supports("avx2")) kernels.push_back(scanAVX2);
    if (__builtin_cpu_supports("ssse3")) kernels.push_back(scanSSSE3);
    kernels.push_back(scanPlain);
    return kernels;
}

#elif defined(__aarch64__)

// One bit per byte of the sixteen at `at`.
inline std::uint64_t maskNEON(uint8x16_t low, uint8x16_t high, const unsigned char* at) {
    // The high nibble needs no mask here, because this shift treats each byte by itself.
    const uint8x16_t v = vld1q_u8(at);
    const uint8x16_t hits =
        vtstq_u8(vqtbl1q_u8(low, vandq_u8(v, vdupq_n_u8(0x0F))), vqtbl1q_u8(high, vshrq_n_u8(v, 4)));
    // Each lane keeps its own bit, and pairwise sums gather them.
    const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    // Hits in bytes 0 and 9 keep the weights 1 and 2. Three rounds of adding neighbours fold the
    // sixteen lanes into two bytes, 0x01 and 0x02, read together as 0x0201: bits 0 and 9.
    uint8x16_t sum = vandq_u8(hits, weights);
    sum = vpaddq_u8(sum, sum);
    sum = vpaddq_u8(sum, sum);
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u16(vreinterpretq_u16_u8(sum), 0);
}

inline std::uint64_t blocksNEON(uint8x16_t low, uint8x16_t high, const unsigned char* at, std::size_t count) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < count; ++i) bits |= maskNEON(low, high, at + 16 * i) << (16 * i);
    return bits;
}

std::uint64_t scanNEON(const ByteSet& set, const unsigned char* bytes, std::size_t size, std::size_t& base) {
    const uint8x16_t low = vld1q_u8(set.low());
    const uint8x16_t high = vld1q_u8(set.high());
    for (; base + window <= size; base += window) {
        if (const std::uint64_t bits = blocksNEON(low, high, bytes + base, 4); bits != 0) return bits;
    }
    if (base >= size) return 0;
    const std::size_t left = size - base;
    if (size >= window) return blocksNEON(low, high, bytes + size - window, 4) >> (window - left);
    if (left >= 16)
        return blocksNEON(low, high, bytes, left / 16) | maskNEON(low, high, bytes + left - 16)
                                                             << (left - 16);
    return maskPlain(set, bytes + base, left);
}

std::vector<Kernel> runnableKernels() {
    return {scanNEON};
}

#else

std::vector<Kernel> runnableKernels() {
    return {scanPlain};
}

#endif

// The kernels this machine runs, best first.
const std::vector<Kernel>& runnable() {
    static const std::vector<Kernel> kernels = runnableKernels();
    return kernels;
}

}  // namespace

ByteSet::ByteSet(const std::bitset<256>& members) noexcept : members_(members) {
    // Per high nibble, the low nibbles of the members; each distinct pattern takes one of eight bits,
    // and patterns beyond eight share the last bit (which then admits their union).
    std::array<std::uint16_t, 16> rows{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        if (members[byte]) rows[byte >> 4] = static_cast<std::uint16_t>(rows[byte >> 4] | 1u << (byte & 15));
    }
    std::array<std::uint16_t, 8> patterns{};
    std::size_t used = 0;
    // With the members 0x0A and 0x20, high nibble 0 takes bucket 0 and high nibble 2 takes bucket
    // 1, so `high_[0]` is 1, `high_[2]` is 2, `low_[10]` is 1 and `low_[0]` is 2. Byte 0x20 gives
    // 2 & 2 and matches; 0x2A gives 1 & 2, which is zero, and does not.
    for (std::size_t h = 0; h < 16; ++h) {
        if (rows[h] == 0) continue;
        std::size_t bucket = 0;
        while (bucket < used && patterns[bucket] != rows[h]) ++bucket;
        if (bucket == used) {
            if (used < patterns.size()) {
                patterns[used++] = rows[h];
            } else {
                bucket = patterns.size() - 1;
                patterns[bucket] = static_cast<std::uint16_t>(patterns[bucket] | rows[h]);
            }
        }
        high_[h] = static_cast<std::uint8_t>(1u << bucket);
    }
    // `low_` is filled only now because the last pattern may have grown while rows were joined to
    // it; filled earlier, it would lack some members.
    for (std::size_t l = 0; l < 16; ++l) {
        for (std::size_t bucket = 0; bucket < used; ++bucket) {
            if ((patterns[bucket] >> l & 1) != 0) low_[l] = static_cast<std::uint8_t>(low_[l] | 1u << bucket);
        }
    }
}

std::uint64_t ByteSet::scan(std::string_view text, std::size_t& base) const noexcept {
    static const Kernel best = runnable().front();
    return best(*this, reinterpret_cast<const unsigned char*>(text.data()), text.size(), base);
}

std::size_t ByteSet::kernels() {
    return runnable().size();
}

std::uint64_t ByteSet::scan(std::string_view text, std::size_t& base, std::size_t kernel) const {
    return runnable().at(kernel)(*this, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                 base);
}

}  // namespace qivo::unicode
