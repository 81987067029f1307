#include "platform/TitleFold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/Unicode.h"

namespace qivo::unicode {

namespace {

char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

const icu::Normalizer2& normalizer(const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* made = instance(status);
    if (U_FAILURE(status) || made == nullptr) throw std::runtime_error("ICU normalizer unavailable");
    return *made;
}

const icu::Normalizer2& nfd() {
    static const icu::Normalizer2& instance = normalizer(icu::Normalizer2::getNFDInstance);
    return instance;
}
const icu::Normalizer2& nfc() {
    static const icu::Normalizer2& instance = normalizer(icu::Normalizer2::getNFCInstance);
    return instance;
}
const icu::Normalizer2& nfkcCasefold() {
    static const icu::Normalizer2& instance = normalizer(icu::Normalizer2::getNFKCCasefoldInstance);
    return instance;
}

icu::UnicodeString normalized(const icu::Normalizer2& form, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = form.normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
    return result;
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Full case folding of the composed form, then decomposed: canonically equivalent texts and texts
// that differ only in case come out as the same bytes. Composing first lets Turkic folding see İ
// rather than I and a dot above.
std::string caselessForm(std::string_view text, bool turkic) {
    icu::UnicodeString folded = normalized(nfc(), icu::UnicodeString::fromUTF8(icu::StringPiece(
                                                      text.data(), static_cast<int32_t>(text.size()))));
    folded.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    return utf8(normalized(nfd(), folded));
}

std::string languageOf(std::string_view locale) {
    std::string language;
    for (char c : locale) {
        if (c == '_' || c == '-' || c == '.' || c == '@') break;
        language.push_back(asciiLower(c));
    }
    return language;
}

std::string localeFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        const std::string language = languageOf(value);
        if (language == "c" || language == "posix") return {};
        return value;
    }
    return {};
}

// ASCII texts, where case is only A-Z, and a cluster boundary falls everywhere but inside CR LF.
bool asciiFound(std::string_view haystack, std::string_view needle) noexcept {
    if (needle.size() > haystack.size()) return false;
    const auto split = [&haystack](std::size_t at) {
        return at > 0 && at < haystack.size() && haystack[at - 1] == '\r' && haystack[at] == '\n';
    };
    for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
        std::size_t i = 0;
        while (i < needle.size() && asciiLower(haystack[start + i]) == needle[i]) ++i;
        if (i == needle.size() && !split(start) && !split(start + needle.size())) return true;
    }
    return false;
}

}  // namespace

bool isDiacriticMark(char32_t c) noexcept {
    const auto scalar = static_cast<UChar32>(c);
    return (U_GET_GC_MASK(scalar) & U_GC_M_MASK) != 0 && u_hasBinaryProperty(scalar, UCHAR_DIACRITIC);
}

std::string foldTitle(std::string_view text) {
    if (asciiOnly(text)) {
        std::string folded(text);
        for (char& c : folded) c = asciiLower(c);
        return folded;
    }
    // Compatibility forms (width) and case first, then the diacritics of the decomposed result, which
    // also catches marks that folding itself produces (İ folds to i and a dot above).
    const icu::UnicodeString decomposed =
        normalized(nfd(), normalized(nfkcCasefold(), icu::UnicodeString::fromUTF8(icu::StringPiece(
                                                         text.data(), static_cast<int32_t>(text.size())))));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (!isDiacriticMark(static_cast<char32_t>(c))) kept.append(c);
        i += U16_LENGTH(c);
    }
    return utf8(normalized(nfc(), kept));
}

const std::string& processLocale() {
    static const std::string locale = localeFromEnvironment();
    return locale;
}

CaselessNeedle::CaselessNeedle(std::string_view needle, std::string_view locale) {
    const std::string language = languageOf(locale);
    turkic_ = language == "tr" || language == "az";
    ascii_ = !turkic_ && asciiOnly(needle);
    if (ascii_) {
        needle_.assign(needle);
        for (char& c : needle_) c = asciiLower(c);
    } else {
        needle_ = caselessForm(needle, turkic_);
    }
}

bool CaselessNeedle::foundIn(std::string_view haystack) const {
    if (needle_.empty()) return true;
    if (ascii_ && asciiOnly(haystack)) return asciiFound(haystack, needle_);
    const std::string folded = caselessForm(haystack, turkic_);
    // The ASCII needle was only lower-cased; its folded form is the same bytes.
    GraphemeBreaks breaks(folded);
    for (std::size_t at = folded.find(needle_); at != std::string::npos; at = folded.find(needle_, at + 1)) {
        if (breaks.isBoundary(at) && breaks.isBoundary(at + needle_.size())) return true;
    }
    return false;
}

}  // namespace qivo::unicode
