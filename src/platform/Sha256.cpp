#include "platform/Sha256.h"

#include <stdexcept>

#include "platform/LibCrypto.h"

namespace qivo {

namespace {

using platform::LibCrypto;

[[noreturn]] void unavailable() {
    throw std::runtime_error("SHA-256 is unavailable");
}

// libcrypto is loaded at the first hash: most processes of ours never hash, and loading it at start
// costs more than the rest of start-up.
const LibCrypto& crypto() {
    try {
        return LibCrypto::get();
    } catch (const platform::SharedLibraryError& failure) {
        throw std::runtime_error(std::string("SHA-256 is unavailable: ") + failure.what());
    }
}

// One SHA-256 algorithm object for the process, fetched at the first hash: fetching it costs more
// than hashing a small value.
EVP_MD* sha256Algorithm() {
    static EVP_MD* const md = crypto().mdFetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) unavailable();
    return md;
}

// The digest's hexadecimal characters into out; SHA-256 has 32 bytes.
void writeHexDigest(EVP_MD_CTX* context, char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (crypto().digestFinal(context, digest, &length) != 1 || length != 32) unavailable();
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
}

std::string hexDigest(EVP_MD_CTX* context) {
    std::string out(64, '0');
    writeHexDigest(context, out.data());
    return out;
}

struct FreeContext {
    void operator()(EVP_MD_CTX* context) const noexcept { LibCrypto::get().contextFree(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, FreeContext>;

Context newContext() {
    Context context(crypto().contextNew());
    if (context == nullptr) unavailable();
    return context;
}

// The per-thread context, holding the hash of data, its digest not yet taken.
EVP_MD_CTX* hashContext(std::string_view data) {
    // Allocating a context costs more than hashing a small value does, and revisions are computed per
    // row: the context is kept per thread.
    thread_local const Context context = newContext();
    if (crypto().digestInit(context.get(), sha256Algorithm(), nullptr) != 1 ||
        crypto().digestUpdate(context.get(), data.data(), data.size()) != 1) {
        unavailable();
    }
    return context.get();
}

}  // namespace

std::string hash(std::string_view data) {
    return hexDigest(hashContext(data));
}

HexDigest hashHex(std::string_view data) {
    HexDigest out;
    writeHexDigest(hashContext(data), out.data());
    return out;
}

void Hasher::Free::operator()(evp_md_ctx_st* context) const noexcept {
    FreeContext()(context);
}

Hasher::Hasher() : context_(newContext().release()) {
    if (crypto().digestInit(context_.get(), sha256Algorithm(), nullptr) != 1) unavailable();
}

Hasher::Hasher(const Hasher& other) : context_(newContext().release()) {
    if (crypto().contextCopy(context_.get(), other.context_.get()) != 1) unavailable();
}

Hasher& Hasher::operator=(const Hasher& other) {
    // Through a fresh context, so that a moved-from hasher can be assigned to.
    if (this != &other) context_ = Hasher(other).context_;
    return *this;
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) {
    if (crypto().digestUpdate(context_.get(), data.data(), data.size()) != 1) unavailable();
}

std::string Hasher::digest() {
    return hexDigest(context_.get());
}

std::string Hasher::digestSoFar() const {
    return Hasher(*this).digest();
}

}  // namespace qivo
