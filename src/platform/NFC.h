// NFC: one spelling for canonically equivalent texts (ICU's NFC normaliser, loaded at first use of a
// text that is not ASCII).
// Thread rules: pure functions; safe from any thread.
// Failures: std::runtime_error when the normaliser is unavailable or fails.
#pragma once

#include <string>
#include <string_view>

namespace qivo {

// The NFC form of the text (ASCII comes back as is).
std::string nfc(std::string_view text);
// Whether the two texts are canonically equivalent (equal after NFC normalisation).
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace qivo
