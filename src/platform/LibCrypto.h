// LibCrypto: the functions of OpenSSL's libcrypto that the program calls, loaded at the first call.
// Most calls hash nothing, and libcrypto is the largest library the program uses: loaded at start it
// costs more pages and time than the rest of start-up together.
// Thread rules: get() is safe from any thread; the functions are libcrypto's, with its own rules.
// Failures: get() throws SharedLibraryError when libcrypto or one of its functions cannot be loaded,
// and again at every later call.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/SharedLibrary.h"

namespace qivo::platform {

struct LibCrypto {
    static const LibCrypto& get();

    SharedLibrary library;
    decltype(&EVP_MD_fetch) mdFetch;
    decltype(&EVP_MD_CTX_new) contextNew;
    decltype(&EVP_MD_CTX_free) contextFree;
    decltype(&EVP_MD_CTX_copy_ex) contextCopy;
    decltype(&EVP_DigestInit_ex2) digestInit;
    decltype(&EVP_DigestUpdate) digestUpdate;
    decltype(&EVP_DigestFinal_ex) digestFinal;
    decltype(&CRYPTO_memcmp) constantTimeCompare;
};

}  // namespace qivo::platform
