// ConstantTime: comparing a secret that someone presents with the one we hold, in a time that says
// nothing of where they first differ (libcrypto's CRYPTO_memcmp).
// Thread rules: a free function; safe from any thread.
// Failures: SharedLibraryError when libcrypto cannot be loaded.
#pragma once

#include <string_view>

namespace qivo::platform {

// True when both hold the same bytes. Lengths are compared first and openly: callers' secrets have a
// public, fixed length.
bool sameSecret(std::string_view presented, std::string_view held);

}  // namespace qivo::platform
