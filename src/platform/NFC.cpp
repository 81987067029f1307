/*
 * Normalises UTF-8 text through ICU, but returns ASCII before ICU is touched, since NFC leaves it
 * unchanged; comparison normalises only when the bytes cannot settle the answer.
 */
#include "platform/NFC.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <stdexcept>

#include "platform/Unicode.h"

namespace qivo {

std::string nfc(std::string_view s) {
    if (unicode::asciiOnly(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is unavailable");
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    normalizer->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                              status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return out;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both sides must be ASCII for differing bytes to prove a difference: the Kelvin sign U+212A
    // normalises to a plain K.
    if (unicode::asciiOnly(a) && unicode::asciiOnly(b)) return false;
    return nfc(a) == nfc(b);
}

}  // namespace qivo
