#include "platform/SearchFold.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "platform/TitleFold.h"

namespace qivo::unicode {

struct SearchTables {
    // Per plane scalar, its fold: the length in the low byte, then up to seven bytes, or for a longer
    // fold its offset in pool in the high half.
    std::vector<std::uint64_t> fold;
    std::string pool;
    // Per plane scalar: its Grapheme_Cluster_Break is Other, Control, CR or LF, so that between two such
    // scalars a boundary falls everywhere but inside CR LF, whatever surrounds them.
    std::vector<std::uint8_t> plain;
    std::array<char, 128> lower{};
    // The scalars beyond the plane that fold to anything but themselves, with their folds, in order.
    std::vector<std::pair<UChar32, std::string>> above;
    // Each scalar that may change, filed under every scalar of its fold as (folded, original), in
    // order. With the scalars that fold to themselves, these are all whose fold holds a given scalar.
    std::vector<std::pair<UChar32, UChar32>> preimages;
};

namespace {

using Tables = SearchTables;

constexpr std::size_t planeSize = 0x10000;
// The longest fold of a plane scalar, in bytes (a Kannada vowel sign decomposes into three marks).
constexpr std::size_t longestFold = 9;
// Folds longer than this sit in the pool instead of in their table entry.
constexpr std::size_t inlineFold = 7;
// Room kept free ahead of the folded bytes: enough for one step of the loop (the fold of one scalar,
// written eight bytes at a time, or sixteen ASCII bytes).
constexpr std::size_t stepRoom = 64;
// The longest fold of a scalar beyond the plane allowed (musical symbols decompose into three).
constexpr std::size_t longestFoldAbove = stepRoom / 2;
// Pairs of the needle that a text is probed for, rarest first: each further one rules out a few more
// texts for one more pass over those that passed the ones before.
constexpr std::size_t probeCount = 3;
// A further pair is probed only when its first scalar is at most this common (in thousandths): each
// one found is looked at, and for a common one (an "e") that costs about what folding the text does.
constexpr unsigned cheapFirst = 50;

// The fold of one scalar: full case folding of its composed form, canonical decomposition, diacritic
// marks dropped.
std::string foldScalar(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalizer unavailable");
    icu::UnicodeString text = nfc->normalize(icu::UnicodeString(c), status);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    text = nfd->normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
    icu::UnicodeString kept;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 part = text.char32At(i);
        if (!isDiacriticMark(static_cast<char32_t>(part))) kept.append(part);
        i += U16_LENGTH(part);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

std::uint64_t entryOf(std::string_view folded, std::string& pool) {
    if (folded.size() > inlineFold) {
        const std::uint64_t offset = pool.size();
        pool += folded;
        return offset << 32 | folded.size();
    }
    std::uint64_t entry = folded.size();
    for (std::size_t i = 0; i < folded.size(); ++i) {
        entry |= static_cast<std::uint64_t>(static_cast<unsigned char>(folded[i])) << (8 * (i + 1));
    }
    return entry;
}

std::string utf8(UChar32 c) {
    std::string out;
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

// The scalars whose fold may not be themselves: changed by case folding, decomposed canonically, or a
// diacritic mark. Every other scalar folds to itself.
const icu::UnicodeSet& changingScalars() {
    static const icu::UnicodeSet set = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeSet built(
            UNICODE_STRING_SIMPLE("[[:Changes_When_Casefolded:][:NFD_Quick_Check=No:][[:M:]&[:Diacritic:]]]"),
            status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU properties unavailable");
        built.freeze();
        return built;
    }();
    return set;
}

void filePreimages(Tables& t, UChar32 c, std::string_view folded) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(folded.data());
    const auto length = static_cast<std::int32_t>(folded.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 part;
        U8_NEXT(bytes, i, length, part);
        t.preimages.emplace_back(part, c);
    }
}

void buildPlane(Tables& t) {
    t.fold.assign(planeSize, 0);
    t.plain.assign(planeSize, 0);
    const icu::UnicodeSet& changing = changingScalars();
    for (UChar32 c = 0; c < static_cast<UChar32>(planeSize); ++c) {
        const auto gcb =
            static_cast<UGraphemeClusterBreak>(u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK));
        t.plain[static_cast<std::size_t>(c)] =
            gcb == U_GCB_OTHER || gcb == U_GCB_CONTROL || gcb == U_GCB_CR || gcb == U_GCB_LF;
        if (U_IS_SURROGATE(c)) continue;  // never decoded from UTF-8
        // Most scalars fold to themselves; only the others go through ICU.
        const bool changes = changing.contains(c) != 0;
        const std::string folded = changes ? foldScalar(c) : utf8(c);
        // The inline entries and the loop's room ahead rely on this bound.
        if (folded.size() > longestFold) throw std::runtime_error("Unexpected fold length");
        t.fold[static_cast<std::size_t>(c)] = entryOf(folded, t.pool);
        if (changes) filePreimages(t, c, folded);
    }
}

void buildAbovePlane(Tables& t) {
    const icu::UnicodeSet& changing = changingScalars();
    for (std::int32_t range = 0; range < changing.getRangeCount(); ++range) {
        const UChar32 last = changing.getRangeEnd(range);
        for (UChar32 c = std::max(changing.getRangeStart(range), static_cast<UChar32>(planeSize)); c <= last;
             ++c) {
            std::string folded = foldScalar(c);
            if (folded.size() > longestFoldAbove) throw std::runtime_error("Unexpected fold length");
            filePreimages(t, c, folded);
            t.above.emplace_back(c, std::move(folded));
        }
    }
}

Tables buildTables() {
    Tables t;
    buildPlane(t);
    buildAbovePlane(t);
    std::sort(t.preimages.begin(), t.preimages.end());
    for (int c = 0; c < 128; ++c) t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
}

inline const Tables& tables() {
    static const Tables built = buildTables();
    return built;
}

// The fold of a scalar beyond the plane that changes; none for one that folds to itself.
const std::string* foldedAbovePlane(const Tables& t, UChar32 c) noexcept {
    const auto found = std::lower_bound(t.above.begin(), t.above.end(), c,
                                        [](const auto& entry, UChar32 key) { return entry.first < key; });
    return found != t.above.end() && found->first == c ? &found->second : nullptr;
}

// The scalar at offset and its length in bytes; a byte that does not start valid UTF-8 is itself.
// ASCII and two-byte scalars (Latin with marks, Greek, Cyrillic) are decoded here, the rest by ICU.
inline UChar32 scalarAt(std::string_view text, std::size_t offset, std::size_t& length) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::uint8_t b0 = bytes[offset];
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    if (b0 >= 0xC2 && b0 < 0xE0 && offset + 1 < text.size() && (bytes[offset + 1] & 0xC0) == 0x80) {
        length = 2;
        return (b0 & 0x1F) << 6 | (bytes[offset + 1] & 0x3F);
    }
    auto index = static_cast<std::int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, index, static_cast<std::int32_t>(text.size()), c);
    length = static_cast<std::size_t>(index) - offset;
    return c;
}

// Writes the table's fold of a plane scalar to `to` (eight bytes of room at least); returns its length.
inline std::size_t writeFold(const Tables& t, std::size_t scalar, char* to) noexcept {
    const std::uint64_t entry = t.fold[scalar];
    const std::size_t size = entry & 0xFF;
    if (size <= inlineFold) {
        const std::uint64_t bytes = entry >> 8;
        std::memcpy(to, &bytes, 8);
    } else {
        std::memcpy(to, t.pool.data() + (entry >> 32), size);
    }
    return size;
}

// Writes the fold of the scalar (or of the stray byte) at offset to `to`, which has stepRoom bytes of
// room; returns the bytes written and sets length to the bytes read.
std::size_t foldAt(std::string_view text, std::size_t offset, std::size_t& length, char* to,
                   const Tables& t) {
    const UChar32 c = scalarAt(text, offset, length);
    if (c >= 0 && c < static_cast<UChar32>(planeSize)) return writeFold(t, static_cast<std::size_t>(c), to);
    const std::string* folded = c >= 0 ? foldedAbovePlane(t, c) : nullptr;
    if (folded == nullptr) {
        std::memcpy(to, text.data() + offset, length);
        return length;
    }
    // Bytes into the fold buffer, which is no C string.
    std::memcpy(to, folded->data(), folded->size());  // NOLINT(bugprone-not-null-terminated-result)
    return folded->size();
}

#if defined(__SSE2__) || defined(__aarch64__)

constexpr std::size_t block = 16;

// Writes the sixteen bytes at `from` to `to` with ASCII letters lower-cased; returns how many of them
// come before the first byte of 0x80 or above (sixteen when there is none).
inline std::size_t lowerBlock(const unsigned char* from, char* to) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // Signed comparisons: the bytes of 0x80 and above are below 'A', and not counted anyway.
    const __m128i upper =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
    const auto others = static_cast<unsigned>(_mm_movemask_epi8(v));
    return others == 0 ? block : static_cast<std::size_t>(__builtin_ctz(others));
#else
    const uint8x16_t v = vld1q_u8(from);
    const uint8x16_t upper = vcltq_u8(vsubq_u8(v, vdupq_n_u8('A')), vdupq_n_u8(26));
    vst1q_u8(reinterpret_cast<std::uint8_t*>(to), vorrq_u8(v, vandq_u8(upper, vdupq_n_u8(0x20))));
    // Four bits per byte, lowest byte first.
    const uint8x16_t others = vcgeq_u8(v, vdupq_n_u8(0x80));
    const std::uint64_t bits =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(others), 4)), 0);
    return bits == 0 ? block : static_cast<std::size_t>(__builtin_ctzll(bits)) / 4;
#endif
}

// Copies the ASCII bytes at the start of `from` (of size bytes) to `to`, lower-cased; returns how many.
// Writes whole blocks: up to fifteen bytes past to + size.
std::size_t lowerASCII(const unsigned char* from, std::size_t size, char* to) noexcept {
    std::size_t i = 0;
    for (; i + block <= size; i += block) {
        const std::size_t ascii = lowerBlock(from + i, to + i);
        if (ascii < block) return i + ascii;
    }
    if (i == size) return i;
    // The last bytes through a copy, so nothing past the text is read.
    unsigned char tail[block] = {};
    std::memcpy(tail, from + i, size - i);
    return i + std::min(lowerBlock(tail, to + i), size - i);
}

#else

constexpr std::size_t block = 16;

// Copies the ASCII bytes at the start of `from` (of size bytes) to `to`, lower-cased; returns how many.
std::size_t lowerASCII(const unsigned char* from, std::size_t size, char* to) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, from + i, 8);
        if ((word & highs) != 0) break;
        const std::uint64_t aboveZ = word + ones * (0x7F - 'Z');
        const std::uint64_t fromA = word + ones * (0x80 - 'A');
        word |= (fromA & ~aboveZ & highs) >> 2;
        std::memcpy(to + i, &word, 8);
    }
    for (; i < size && from[i] < 0x80; ++i)
        to[i] = static_cast<char>(from[i] >= 'A' && from[i] <= 'Z' ? from[i] + 32 : from[i]);
    return i;
}

#endif

// Doubles the fold storage, keeping the `used` bytes folded so far; returns its start.
char* growFold(SearchScratch& scratch, std::size_t used) {
    const std::size_t capacity = scratch.capacity * 2;
    std::unique_ptr<char[]> grown(new char[capacity]);
    std::memcpy(grown.get(), scratch.folded.get(), used);
    scratch.folded = std::move(grown);
    scratch.capacity = capacity;
    return scratch.folded.get();
}

// Writes the fold of the scalar that starts with a byte of 0x80 or above at i (or of that stray byte)
// to `to`, which has stepRoom bytes of room; returns the bytes written and moves i past it.
inline std::size_t foldOther(std::string_view text, std::size_t& i, char* to, const Tables& t) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b0 = bytes[i];
    // Two-byte scalars (Latin letters with marks, Greek, Cyrillic) are decoded here; the rest by ICU.
    if (b0 >= 0xC2 && b0 < 0xE0 && i + 1 < text.size() && (bytes[i + 1] & 0xC0) == 0x80) {
        const std::size_t size =
            writeFold(t, static_cast<std::size_t>((b0 & 0x1F) << 6 | (bytes[i + 1] & 0x3F)), to);
        i += 2;
        return size;
    }
    std::size_t length = 0;
    const std::size_t size = foldAt(text, i, length, to, t);
    i += length;
    return size;
}

// Folds text into the scratch's storage; returns the folded size and whether the text was all ASCII.
// Folds seldom grow a text, so the storage starts at the text's size and grows only when they do.
std::size_t foldFast(std::string_view text, SearchScratch& scratch, bool& ascii) {
    const Tables& t = tables();
    const std::size_t n = text.size();
    if (scratch.capacity < n + stepRoom) {
        scratch.capacity = std::max(n + stepRoom, scratch.capacity * 2);
        scratch.folded.reset(new char[scratch.capacity]);
    }
    char* start = scratch.folded.get();
    std::size_t used = 0;
    ascii = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < n) {
        if (used + stepRoom > scratch.capacity) [[unlikely]]
            start = growFold(scratch, used);
        // Whole blocks go to the storage: one more than the bytes copied.
        const std::size_t run =
            lowerASCII(bytes + i, std::min(n - i, scratch.capacity - used - block), start + used);
        i += run;
        used += run;
        if (i == n || used + stepRoom > scratch.capacity) continue;
        if (bytes[i] < 0x80) {
            start[used++] = t.lower[bytes[i++]];
            continue;
        }
        ascii = false;
        // A run of other scalars (a word of Cyrillic) stays in this loop.
        do {
            used += foldOther(text, i, start + used, t);
        } while (i < n && bytes[i] >= 0x80 && used + stepRoom <= scratch.capacity);
    }
    return used;
}

// The fold of text appended to out, scalar by scalar.
void foldByScalar(std::string_view text, std::string& out) {
    const Tables& t = tables();
    char buffer[stepRoom];
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t size;
        if (b0 < 0x80) {
            buffer[0] = t.lower[b0];
            size = 1;
            length = 1;
        } else {
            size = foldAt(text, i, length, buffer, t);
        }
        out.append(buffer, size);
        i += length;
    }
}

// The way back from offsets in a text's fold to the text, walking forward only: for folded offsets
// asked in increasing order, the scalar whose fold holds each one.
class Tracer {
  public:
    Tracer(std::string_view text, const Tables& t) noexcept : text_(text), t_(t) { measure(); }

    // Moves to the scalar whose fold holds folded byte f, which lies within the fold.
    void advance(std::size_t f) noexcept {
        while (foldedStart_ + foldedSize_ <= f) {
            foldedStart_ += foldedSize_;
            offset_ += length_;
            measure();
        }
    }
    // Where that scalar starts in the text.
    std::size_t origin() const noexcept { return offset_; }
    // Whether its fold starts at folded byte f.
    bool startsAt(std::size_t f) const noexcept { return foldedStart_ == f; }

  private:
    // The lengths of the scalar at offset_ (a stray byte stands for itself) and of its fold.
    void measure() noexcept {
        if (offset_ >= text_.size()) {
            // Past the last scalar: a fold that holds everything after, so that advance stops.
            length_ = 0;
            foldedSize_ = static_cast<std::size_t>(-1) - foldedStart_;
            return;
        }
        const UChar32 c = scalarAt(text_, offset_, length_);
        if (c >= 0 && c < static_cast<UChar32>(planeSize)) {
            foldedSize_ = t_.fold[static_cast<std::size_t>(c)] & 0xFF;
        } else {
            const std::string* folded = c >= 0 ? foldedAbovePlane(t_, c) : nullptr;
            foldedSize_ = folded != nullptr ? folded->size() : length_;
        }
    }

    std::string_view text_;
    const Tables& t_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
    std::size_t foldedStart_ = 0;
    std::size_t foldedSize_ = 0;
};

bool continuation(std::string_view text, std::size_t offset) noexcept {
    return (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80;
}

// The start of the scalar that ends at offset (offset > 0).
std::size_t scalarBefore(std::string_view text, std::size_t offset) noexcept {
    std::size_t start = offset - 1;
    for (int back = 0; back < 3 && start > 0 && continuation(text, start); ++back) --start;
    return start;
}

bool plainScalar(UChar32 c) noexcept {
    return c >= 0 && c < static_cast<UChar32>(planeSize) && tables().plain[static_cast<std::size_t>(c)] != 0;
}

// The grapheme cluster boundaries of one text, for one search or snippet. ICU is asked only where the
// plain rule does not settle it; its iterator is kept per thread, and every Boundaries sets its own
// text before its first question. Whether the text is the one the iterator saw last can not be told
// from its address and length: a buffer reused for the next text of the same size has both.
class Boundaries {
  public:
    explicit Boundaries(std::string_view text) noexcept : text_(text) {}

    bool at(std::size_t offset) {
        if (offset == 0 || offset >= text_.size()) return true;
        if (continuation(text_, offset)) return false;
        std::size_t length = 0;
        const UChar32 before = scalarAt(text_, scalarBefore(text_, offset), length);
        const UChar32 after = scalarAt(text_, offset, length);
        if (plainScalar(before) && plainScalar(after)) return !(before == '\r' && after == '\n');
        return icu(offset);
    }

    std::size_t next(std::size_t offset) {
        std::size_t length = 0;
        do {
            scalarAt(text_, offset, length);
            offset += length;
        } while (offset < text_.size() && !at(offset));
        return offset;
    }

    std::size_t previous(std::size_t offset) {
        do {
            offset = scalarBefore(text_, offset);
        } while (offset > 0 && !at(offset));
        return offset;
    }

  private:
    struct Iterator {
        std::unique_ptr<icu::BreakIterator> breaks;
        UText* utext = nullptr;
        // Which Boundaries set the text last; each one takes the next number.
        std::uint64_t owner = 0;
        std::uint64_t owners = 0;
        ~Iterator() {
            if (utext != nullptr) utext_close(utext);
        }
    };

    bool icu(std::size_t offset) {
        thread_local Iterator it;
        UErrorCode status = U_ZERO_ERROR;
        if (!it.breaks) {
            it.breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status) || !it.breaks)
                throw std::runtime_error("ICU character break iterator unavailable");
        }
        if (owner_ == 0 || it.owner != owner_) {
            it.utext =
                utext_openUTF8(it.utext, text_.data(), static_cast<std::int64_t>(text_.size()), &status);
            it.breaks->setText(it.utext, status);
            if (U_FAILURE(status)) throw std::runtime_error("ICU break iterator unavailable");
            owner_ = ++it.owners;
            it.owner = owner_;
        }
        return it.breaks->isBoundary(static_cast<std::int32_t>(offset)) != 0;
    }

    std::string_view text_;
    std::uint64_t owner_ = 0;
};

// The fold of scalar c, in `buffer` (stepRoom bytes) or in the tables.
std::string_view foldOf(const Tables& t, UChar32 c, char* buffer) noexcept {
    if (c < static_cast<UChar32>(planeSize))
        return {buffer, writeFold(t, static_cast<std::size_t>(c), buffer)};
    if (const std::string* folded = foldedAbovePlane(t, c)) return *folded;
    std::size_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    return {buffer, length};
}

// The last byte of the scalar's UTF-8.
std::size_t lastByte(UChar32 c) noexcept {
    return c < 0x80 ? static_cast<std::size_t>(c) : 0x80 | (static_cast<std::size_t>(c) & 0x3F);
}

bool hexAt(std::string_view raw, std::size_t offset, UChar32& unit) noexcept {
    if (raw.size() < offset + 4) return false;
    unit = 0;
    for (std::size_t i = offset; i < offset + 4; ++i) {
        const char digit = raw[i];
        int value;
        if (digit >= '0' && digit <= '9') {
            value = digit - '0';
        } else if ((digit | 0x20) >= 'a' && (digit | 0x20) <= 'f') {
            value = (digit | 0x20) - 'a' + 10;
        } else {
            return false;
        }
        unit = unit << 4 | value;
    }
    return true;
}

// The scalar of the JSON escape whose backslash is at offset, and `end` past the escape; false for an
// escape that is malformed or a lone surrogate.
bool escapeAt(std::string_view raw, std::size_t offset, UChar32& c, std::size_t& end) noexcept {
    if (offset + 1 >= raw.size()) return false;
    end = offset + 2;
    switch (raw[offset + 1]) {
        case '"':
        case '\\':
        case '/':
            c = static_cast<unsigned char>(raw[offset + 1]);
            return true;
        case 'b':
            c = '\b';
            return true;
        case 'f':
            c = '\f';
            return true;
        case 'n':
            c = '\n';
            return true;
        case 'r':
            c = '\r';
            return true;
        case 't':
            c = '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
    }
    UChar32 lead;
    if (!hexAt(raw, offset + 2, lead) || U16_IS_TRAIL(lead)) return false;
    end = offset + 6;
    c = lead;
    if (!U16_IS_LEAD(lead)) return true;
    UChar32 trail;
    if (raw.substr(end, 2) != "\\u" || !hexAt(raw, end + 2, trail) || !U16_IS_TRAIL(trail)) return false;
    c = U16_GET_SUPPLEMENTARY(lead, trail);
    end += 6;
    return true;
}

// The scalar whose UTF-8 ends with the byte at offset, when a whole one does.
bool scalarEndingAt(std::string_view text, std::size_t offset, UChar32& c) noexcept {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80) {
        c = byte;
        return true;
    }
    if (!continuation(text, offset) || (offset + 1 < text.size() && continuation(text, offset + 1)))
        return false;
    const std::size_t start = scalarBefore(text, offset + 1);
    std::size_t length = 0;
    c = scalarAt(text, start, length);
    return c >= 0 && start + length == offset + 1;
}

bool emptyFold(const Tables& t, UChar32 c) noexcept {
    if (c < static_cast<UChar32>(planeSize)) return (t.fold[static_cast<std::size_t>(c)] & 0xFF) == 0;
    const std::string* folded = foldedAbovePlane(t, c);
    return folded != nullptr && folded->empty();
}

template <typename Scalars>
bool among(const Scalars& scalars, UChar32 c) noexcept {
    if (c < 0x80) return scalars.ascii[static_cast<std::size_t>(c)];
    return std::binary_search(scalars.others.begin(), scalars.others.end(), static_cast<char32_t>(c));
}

// Whether the first scalar from offset on whose fold is not empty is one of `starters`; true where an
// escape can not be read. A stray byte stands for itself: no scalar of the needle comes out of it.
template <typename Scalars>
bool followedBy(std::string_view text, std::size_t offset, bool json, const Scalars& starters,
                const Tables& t) noexcept {
    while (offset < text.size()) {
        UChar32 c;
        std::size_t end;
        if (json && text[offset] == '\\') {
            if (!escapeAt(text, offset, c, end)) return true;
        } else {
            std::size_t length = 0;
            c = scalarAt(text, offset, length);
            if (c < 0) return false;
            end = offset + length;
        }
        if (among(starters, c)) return true;
        if (c < 0x80 || !emptyFold(t, c)) return false;
        offset = end;
    }
    return false;
}

// Roughly how common a scalar is in speech, in thousandths of the letters of English and of Russian:
// only the order in which pairs are probed rests on it, never a verdict.
unsigned commonness(UChar32 c) noexcept {
    static constexpr std::array<unsigned char, 26> latin = {
        82, 15, 28, 43, 127, 22, 20, 61, 70, 2, 8, 40, 24, 67, 75, 19, 1, 60, 63, 91, 28, 10, 24, 2, 20, 1};
    static constexpr std::array<unsigned char, 32> cyrillic = {80, 16, 45, 17,  30, 85, 9,  16, 74, 12, 35,
                                                               44, 32, 67, 110, 28, 47, 55, 63, 26, 3,  10,
                                                               5,  14, 7,  4,   1,  19, 17, 3,  6,  20};
    if (c >= 'a' && c <= 'z') return latin[static_cast<std::size_t>(c - 'a')];
    if (c >= 0x0430 && c <= 0x044F) return cyrillic[static_cast<std::size_t>(c - 0x0430)];
    if (c == ' ') return 180;
    return c < 0x80 ? 10 : 2;
}

// Up to probeCount pairs of adjacent scalars of the folded needle, the rarest first, each as its two
// scalars; its one scalar and nothing when it has only one; none when it is not UTF-8.
std::vector<std::pair<std::string, std::string>> rarestPairs(std::string_view folded) {
    std::vector<std::pair<UChar32, std::string_view>> scalars;
    for (std::size_t offset = 0; offset < folded.size();) {
        std::size_t length = 0;
        const UChar32 c = scalarAt(folded, offset, length);
        if (c < 0) return {};
        scalars.emplace_back(c, folded.substr(offset, length));
        offset += length;
    }
    if (scalars.size() == 1) return {{std::string(scalars[0].second), std::string()}};
    // By how common the pair is, then its first scalar: each of those costs a look at what follows.
    std::vector<std::array<std::size_t, 3>> ranked;
    for (std::size_t i = 0; i + 1 < scalars.size(); ++i) {
        const unsigned first = commonness(scalars[i].first);
        ranked.push_back({first * commonness(scalars[i + 1].first), first, i});
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [rank, first, i] : ranked) {
        if (!pairs.empty() && first > cheapFirst) continue;
        std::pair<std::string, std::string> pair(scalars[i].second, scalars[i + 1].second);
        if (std::find(pairs.begin(), pairs.end(), pair) != pairs.end()) continue;
        pairs.push_back(std::move(pair));
        if (pairs.size() == probeCount) break;
    }
    return pairs;
}

// The scalars whose fold holds `scalar` (its UTF-8) and passes `keep`, in order: the scalar itself,
// should it fold to itself, and the changing ones filed under it (every other scalar folds to itself).
template <typename Scalars, typename Keep>
Scalars sourcesOf(std::string_view scalar, Keep keep) {
    const Tables& t = tables();
    std::size_t length = 0;
    const UChar32 c = scalarAt(scalar, 0, length);
    std::vector<char32_t> sources;
    char buffer[stepRoom];
    if (keep(foldOf(t, c, buffer))) sources.push_back(static_cast<char32_t>(c));
    const auto filed =
        std::equal_range(t.preimages.begin(), t.preimages.end(), std::pair<UChar32, UChar32>(c, 0),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = filed.first; it != filed.second; ++it) {
        if (keep(foldOf(t, it->second, buffer))) sources.push_back(static_cast<char32_t>(it->second));
    }
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    Scalars scalars;
    for (const char32_t source : sources) {
        if (source < 0x80) {
            scalars.ascii.set(source);
        } else {
            scalars.others.push_back(source);
        }
    }
    return scalars;
}

}  // namespace

void foldForSearch(std::string_view text, std::string& out) {
    foldByScalar(text, out);
}

std::string_view foldInto(std::string_view text, SearchScratch& scratch) {
    bool ascii = true;
    const std::size_t size = foldFast(text, scratch, ascii);
    return {scratch.folded.get(), size};
}

SearchNeedle::SearchNeedle(std::string_view query) : tables_(&tables()) {
    foldByScalar(query, folded_);
    for (const auto& pair : rarestPairs(folded_)) {
        const std::string& first = pair.first;
        const std::string& second = pair.second;
        Probe probe;
        const std::string both = first + second;
        probe.holders =
            sourcesOf<Scalars>(first, [&](std::string_view fold) { return fold.find(both) != fold.npos; });
        if (!second.empty()) {
            probe.enders =
                sourcesOf<Scalars>(first, [&](std::string_view fold) { return fold.ends_with(first); });
            probe.starters =
                sourcesOf<Scalars>(second, [&](std::string_view fold) { return fold.starts_with(second); });
        }
        std::bitset<256> ends;
        for (const auto* scalars : {&probe.holders, &probe.enders}) {
            for (std::size_t c = 0; c < 0x80; ++c) ends[c] = ends[c] || scalars->ascii[c];
            for (const char32_t c : scalars->others) ends.set(lastByte(static_cast<UChar32>(c)));
        }
        probe.text = ByteSet(ends);
        ends.set('\\');
        probe.json = ByteSet(ends);
        probes_.push_back(std::move(probe));
    }
}

// Every scalar that ends with a byte of the probe's set is judged: one whose fold holds the pair (or
// the one scalar) says yes, and so does one whose fold ends with the first when the next scalar with a
// fold that is not empty starts with the second.
bool SearchNeedle::probed(const Probe& probe, std::string_view text, bool json) const noexcept {
    const Tables& t = *tables_;
    const ByteSet& ends = json ? probe.json : probe.text;
    std::size_t escaped = 0;  // the end of the last escape read: the bytes before it are read
    std::size_t base = 0;
    for (std::uint64_t window = ends.scan(text, base); window != 0;
         base += 64, window = ends.scan(text, base)) {
        for (std::uint64_t bits = window; bits != 0; bits &= bits - 1) {
            const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(bits));
            if (at < escaped) continue;
            UChar32 c;
            std::size_t end = at + 1;
            if (json && text[at] == '\\') {
                if (!escapeAt(text, at, c, end)) return true;
                escaped = end;
            } else if (!ends.contains(static_cast<unsigned char>(text[at])) || !scalarEndingAt(text, at, c)) {
                continue;
            }
            if (among(probe.holders, c)) return true;
            if (among(probe.enders, c) && followedBy(text, end, json, probe.starters, t)) return true;
        }
    }
    return false;
}

bool SearchNeedle::mayOccur(std::string_view text) const noexcept {
    if (folded_.empty() || text.empty()) return false;
    return std::all_of(probes_.begin(), probes_.end(),
                       [&](const Probe& probe) { return probed(probe, text, false); });
}

bool SearchNeedle::mayOccurInJSON(std::string_view raw) const noexcept {
    if (folded_.empty() || raw.empty()) return false;
    return std::all_of(probes_.begin(), probes_.end(),
                       [&](const Probe& probe) { return probed(probe, raw, true); });
}

std::optional<SearchMatch> SearchNeedle::find(std::string_view text, SearchScratch& scratch) const {
    if (!mayOccur(text)) return std::nullopt;
    bool ascii = true;
    const std::size_t size = foldFast(text, scratch, ascii);
    const char* const hay = scratch.folded.get();
    const auto locate = [&](std::size_t from) -> std::size_t {
        if (from > size) return std::string::npos;
        const void* hit = ::memmem(hay + from, size - from, folded_.data(), folded_.size());
        return hit == nullptr ? std::string::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - hay);
    };
    std::size_t at = locate(0);
    if (at == std::string::npos) return std::nullopt;
    Boundaries boundaries(text);
    if (ascii) {
        // Folding kept every offset; a cluster boundary falls everywhere but inside CR LF.
        for (; at != std::string::npos; at = locate(at + 1)) {
            const std::size_t end = at + folded_.size();
            if (boundaries.at(at) && boundaries.at(end)) return SearchMatch{at, end};
        }
        return std::nullopt;
    }
    // Only now is the way back to the original offsets worth its cost, and only as far as the match.
    Tracer begins(text, *tables_);
    Tracer ends(text, *tables_);
    for (; at != std::string::npos; at = locate(at + 1)) {
        const std::size_t end = at + folded_.size();
        // Whole scalars only: not the second "s" of the "ss" that "ß" folds to.
        begins.advance(at);
        if (!begins.startsAt(at)) continue;
        std::size_t last = text.size();
        if (end < size) {
            ends.advance(end);
            if (!ends.startsAt(end)) continue;
            // The match takes the marks folded away after it, which belong to its last cluster.
            last = ends.origin();
        }
        const SearchMatch match{begins.origin(), last};
        if (boundaries.at(match.begin) && boundaries.at(match.end)) return match;
    }
    return std::nullopt;
}

std::string_view snippetAround(std::string_view text, SearchMatch match, std::size_t before,
                               std::size_t after) {
    Boundaries boundaries(text);
    std::size_t begin = match.begin;
    for (std::size_t n = 0; n < before && begin > 0; ++n) begin = boundaries.previous(begin);
    std::size_t end = match.end;
    for (std::size_t n = 0; n < after && end < text.size(); ++n) end = boundaries.next(end);
    return text.substr(begin, end - begin);
}

}  // namespace qivo::unicode
