#include "platform/LibCrypto.h"

namespace qivo::platform {

namespace {

LibCrypto load() {
    const SharedLibrary library(QIVO_LIBCRYPTO_SONAME);
    return {library,
            library.function<decltype(EVP_MD_fetch)>("EVP_MD_fetch"),
            library.function<decltype(EVP_MD_CTX_new)>("EVP_MD_CTX_new"),
            library.function<decltype(EVP_MD_CTX_free)>("EVP_MD_CTX_free"),
            library.function<decltype(EVP_MD_CTX_copy_ex)>("EVP_MD_CTX_copy_ex"),
            library.function<decltype(EVP_DigestInit_ex2)>("EVP_DigestInit_ex2"),
            library.function<decltype(EVP_DigestUpdate)>("EVP_DigestUpdate"),
            library.function<decltype(EVP_DigestFinal_ex)>("EVP_DigestFinal_ex"),
            library.function<decltype(CRYPTO_memcmp)>("CRYPTO_memcmp")};
}

}  // namespace

const LibCrypto& LibCrypto::get() {
    // A failed load leaves it unset, so the next call tries again and fails as clearly.
    static const LibCrypto loaded = load();
    return loaded;
}

}  // namespace qivo::platform
