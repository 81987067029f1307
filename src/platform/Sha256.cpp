#include "platform/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qivo {

namespace {

[[noreturn]] void unavailable() {
    throw std::runtime_error("SHA-256 is unavailable");
}

// One SHA-256 algorithm object for the process, fetched at the first hash: fetching it costs more
// than hashing a small value, and a process that hashes nothing never loads it.
EVP_MD* sha256Algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) unavailable();
    return md;
}

std::string hexDigest(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) unavailable();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned i = 0; i < length; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Context newContext() {
    Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context == nullptr) unavailable();
    return context;
}

}  // namespace

std::string hash(std::string_view data) {
    // Allocating a context costs more than hashing a small value does, and revisions are computed per
    // row: the context is kept per thread.
    thread_local const Context context = newContext();
    if (EVP_DigestInit_ex2(context.get(), sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1) {
        unavailable();
    }
    return hexDigest(context.get());
}

void Hasher::Free::operator()(evp_md_ctx_st* context) const noexcept {
    EVP_MD_CTX_free(context);
}

Hasher::Hasher() : context_(newContext().release()) {
    if (EVP_DigestInit_ex2(context_.get(), sha256Algorithm(), nullptr) != 1) unavailable();
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) {
    if (EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1) unavailable();
}

std::string Hasher::digest() {
    return hexDigest(context_.get());
}

std::string Hasher::digestSoFar() const {
    Context copy = newContext();
    if (EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1) unavailable();
    return hexDigest(copy.get());
}

}  // namespace qivo
