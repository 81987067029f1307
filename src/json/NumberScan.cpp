#include "json/NumberScan.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qivo::json {

namespace {

constexpr std::size_t longRun = 20;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a number may end at offset: the text's end, a delimiter or white space.
bool endsNumber(std::string_view text, std::size_t offset) {
    if (offset == text.size()) return true;
    const char c = text[offset];
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Byte by byte from offset i on, with `run` digits in a row before it: the tails of the kernels.
bool mayDifferFrom(std::string_view text, std::size_t i, std::size_t run) {
    for (const std::size_t n = text.size(); i < n; ++i) {
        run = isDigit(text[i]) ? run + 1 : 0;
        if (run >= longRun) return true;
        if (text[i] == '-' && i + 1 < n && text[i + 1] == '0' && endsNumber(text, i + 2)) return true;
    }
    return false;
}

bool longRunFrom(std::string_view text, std::size_t i, std::size_t run) {
    for (; i < text.size(); ++i) {
        run = isDigit(text[i]) ? run + 1 : 0;
        if (run >= longRun) return true;
    }
    return false;
}

// ---- eight bytes at a time, in plain words ----

// The eight bytes at offset, the first in the lowest bits.
std::uint64_t littleEndianWord(std::string_view text, std::size_t offset) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + offset, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// The high bit of each byte of the word that equals c, and no other bit.
constexpr std::uint64_t bytesEqualTo(std::uint64_t word, char c) {
    constexpr std::uint64_t ones = 0x0101010101010101u, lows = 0x7F7F7F7F7F7F7F7Fu;
    const std::uint64_t x = word ^ (ones * static_cast<unsigned char>(c));
    return ~(((x & lows) + lows) | x | lows);
}

// The high bit of each byte of the word that is no ASCII digit, and no other bit.
constexpr std::uint64_t nonDigitBytes(std::uint64_t word) {
    constexpr std::uint64_t zeros = 0x3030303030303030u, lows = 0x7F7F7F7F7F7F7F7Fu,
                            belowTen = 0x7676767676767676u, highs = 0x8080808080808080u;
    const std::uint64_t t = word ^ zeros;  // a digit becomes 0...9
    return (((t & lows) + belowTen) | t) & highs;
}

// Dates and identifiers hold many "-0" followed by a digit, which the check after each pair dismisses.
bool mayDifferWords(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t run = 0;  // digits in a row up to offset i
    std::size_t i = 0;
    for (; i + 9 <= n; i += 8) {
        const std::uint64_t here = littleEndianWord(text, i);
        const std::uint64_t others = nonDigitBytes(here);
        if (others == 0) {
            run += 8;
            if (run >= longRun) return true;
            continue;  // no dash among digits
        }
        if (run + static_cast<std::size_t>(std::countr_zero(others) / 8) >= longRun) return true;
        run = static_cast<std::size_t>(std::countl_zero(others) / 8);
        const std::uint64_t next = littleEndianWord(text, i + 1);
        for (std::uint64_t pairs = bytesEqualTo(here, '-') & bytesEqualTo(next, '0'); pairs != 0;
             pairs &= pairs - 1) {
            if (endsNumber(text, i + static_cast<std::size_t>(std::countr_zero(pairs) / 8) + 2)) return true;
        }
    }
    return mayDifferFrom(text, i, run);
}

// A run that long covers a whole aligned word of eight digits, which text rarely holds; only around
// such a word is the run measured.
bool longRunWords(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        if (nonDigitBytes(littleEndianWord(text, i)) != 0) continue;
        std::size_t start = i, end = i + 8;
        while (start > 0 && isDigit(text[start - 1])) --start;
        while (end < n && isDigit(text[end])) ++end;
        if (end - start >= longRun) return true;
        i = end / 8 * 8;  // the word after the one that ends the run comes next
    }
    return false;
}

// ---- 64 bytes at a time, from masks of one bit per byte ----

// Takes the digits of the next 64 bytes (bit i for byte i), with `run` digits in a row before them;
// true where twenty in a row end among them.
inline bool longRunIn(std::uint64_t digits, std::size_t& run) {
    if (run + static_cast<std::size_t>(std::countr_one(digits)) >= longRun) return true;
    // Bit i stays set where the twenty bytes from i on are digits.
    std::uint64_t x = digits & digits >> 1;
    x &= x >> 2;
    x &= x >> 4;
    x &= x >> 8;
    x &= x >> 4;
    run = static_cast<std::size_t>(std::countl_one(digits));
    return x != 0;
}

// The same, and whether any "-0" starting at base + i (bit i of pairs) is followed by a number's end.
inline bool blockDiffers(std::string_view text, std::size_t base, std::uint64_t digits, std::uint64_t pairs,
                         std::size_t& run) {
    if (longRunIn(digits, run)) return true;
    for (; pairs != 0; pairs &= pairs - 1) {
        if (endsNumber(text, base + static_cast<std::size_t>(std::countr_zero(pairs)) + 2)) return true;
    }
    return false;
}

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// A block's "-0" pairs read the byte past it: the vector loops stop while 65 bytes are left.
constexpr std::size_t block = 64;

#if defined(__x86_64__)

__attribute__((target("avx512bw"))) inline std::uint64_t digitsAVX512(__m512i v) {
    return _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
}

__attribute__((target("avx512bw"))) bool mayDifferAVX512(std::string_view text) {
    const unsigned char* p = bytes(text);
    std::size_t run = 0, i = 0;
    for (; i + block < text.size(); i += block) {
        const __m512i v = _mm512_loadu_si512(p + i);
        const __m512i next = _mm512_loadu_si512(p + i + 1);
        const std::uint64_t pairs = _mm512_mask_cmpeq_epi8_mask(
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('-')), next, _mm512_set1_epi8('0'));
        if (blockDiffers(text, i, digitsAVX512(v), pairs, run)) return true;
    }
    return mayDifferFrom(text, i, run);
}

__attribute__((target("avx512bw"))) bool longRunAVX512(std::string_view text) {
    const unsigned char* p = bytes(text);
    std::size_t run = 0, i = 0;
    for (; i + block <= text.size(); i += block) {
        if (longRunIn(digitsAVX512(_mm512_loadu_si512(p + i)), run)) return true;
    }
    return longRunFrom(text, i, run);
}

__attribute__((target("avx2"))) inline __m256i loadAVX2(const unsigned char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) inline std::uint64_t maskAVX2(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

// 0xFF in each byte that is a digit: below ten once '0' is taken off, as unsigned bytes.
__attribute__((target("avx2"))) inline __m256i digitsAVX2(__m256i v) {
    const __m256i t = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(9)), t);
}

__attribute__((target("avx2"))) inline __m256i pairsAVX2(__m256i v, __m256i next) {
    return _mm256_and_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('-')),
                            _mm256_cmpeq_epi8(next, _mm256_set1_epi8('0')));
}

__attribute__((target("avx2"))) bool mayDifferAVX2(std::string_view text) {
    const unsigned char* p = bytes(text);
    std::size_t run = 0, i = 0;
    for (; i + block < text.size(); i += block) {
        const __m256i a = loadAVX2(p + i), b = loadAVX2(p + i + 32);
        const std::uint64_t pairs =
            maskAVX2(pairsAVX2(a, loadAVX2(p + i + 1)), pairsAVX2(b, loadAVX2(p + i + 33)));
        if (blockDiffers(text, i, maskAVX2(digitsAVX2(a), digitsAVX2(b)), pairs, run)) return true;
    }
    return mayDifferFrom(text, i, run);
}

__attribute__((target("avx2"))) bool longRunAVX2(std::string_view text) {
    const unsigned char* p = bytes(text);
    std::size_t run = 0, i = 0;
    for (; i + block <= text.size(); i += block) {
        const std::uint64_t digits = maskAVX2(digitsAVX2(loadAVX2(p + i)), digitsAVX2(loadAVX2(p + i + 32)));
        if (longRunIn(digits, run)) return true;
    }
    return longRunFrom(text, i, run);
}

// SSE2 is part of every x86-64: no check needed.
inline __m128i loadSSE2(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

inline std::uint64_t maskSSE2(__m128i v) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
}

inline __m128i digitsSSE2(__m128i v) {
    const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
}

// The digits of the 64 bytes at `at`.
inline std::uint64_t blockDigitsSSE2(const unsigned char* at) {
    std::uint64_t digits = 0;
    for (int k = 0; k < 4; ++k) digits |= maskSSE2(digitsSSE2(loadSSE2(at + 16 * k))) << (16 * k);
    return digits;
}

bool mayDifferSSE2(std::string_view text) {
    const unsigned char* p = bytes(text);
    std::size_t run = 0, i = 0;
    for (; i + block < text.size(); i += block) {
        std::uint64_t pairs = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = loadSSE2(p + i + 16 * k), next = loadSSE2(p + i + 16 * k + 1);
            const __m128i pair = _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')),
                                               _mm_cmpeq_epi8(next, _mm_set1_epi8('0')));
            pairs |= maskSSE2(pair) << (16 * k);
        }
        if (blockDiffers(text, i, blockDigitsSSE2(p + i), pairs, run)) return true;
    }
    return mayDifferFrom(text, i, run);
}

bool longRunSSE2(std::string_view text) {
    const unsigned char* p = bytes(text);
    std::size_t run = 0, i = 0;
    for (; i + block <= text.size(); i += block) {
        if (longRunIn(blockDigitsSSE2(p + i), run)) return true;
    }
    return longRunFrom(text, i, run);
}

#endif

struct Kernel {
    bool (*mayDiffer)(std::string_view);
    bool (*longRun)(std::string_view);
};

std::vector<Kernel> runnableKernels() {
    std::vector<Kernel> kernels;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw")) kernels.push_back({mayDifferAVX512, longRunAVX512});
    if (__builtin_cpu_supports("avx2")) kernels.push_back({mayDifferAVX2, longRunAVX2});
    kernels.push_back({mayDifferSSE2, longRunSSE2});
#endif
    kernels.push_back({mayDifferWords, longRunWords});
    return kernels;
}

// The kernels this machine runs, best first.
const std::vector<Kernel>& runnable() {
    static const std::vector<Kernel> kernels = runnableKernels();
    return kernels;
}

const Kernel& best() {
    static const Kernel kernel = runnable().front();
    return kernel;
}

}  // namespace

bool mayReadDifferently(std::string_view text) noexcept {
    return best().mayDiffer(text);
}

bool hasLongDigitRun(std::string_view text) noexcept {
    return best().longRun(text);
}

std::size_t numberScanKernels() {
    return runnable().size();
}

bool mayReadDifferently(std::string_view text, std::size_t kernel) {
    return runnable().at(kernel).mayDiffer(text);
}

bool hasLongDigitRun(std::string_view text, std::size_t kernel) {
    return runnable().at(kernel).longRun(text);
}

}  // namespace qivo::json
