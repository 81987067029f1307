// Sha256: SHA-256 digests as 64 lower-case hexadecimal characters, through libcrypto (loaded at the
// first hash; it picks the CPU's SHA instructions where there are some).
// Thread rules: `hash` is safe from any thread (each thread keeps its own context); a Hasher belongs
// to one thread at a time, and a copy is a fork that goes on on its own.
// Failures: std::runtime_error when SHA-256 is unavailable.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qivo {

// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string hash(std::string_view data);
// The same characters in place, for callers that hash many small values and keep none of the texts.
using HexDigest = std::array<char, 64>;
HexDigest hashHex(std::string_view data);

// SHA-256 over bytes given piece by piece: digest() is hash() of all the pieces one after the other.
class Hasher {
  public:
    Hasher();
    ~Hasher();
    // A copy hashes on from where the original is; the two are independent after.
    Hasher(const Hasher& other);
    Hasher& operator=(const Hasher& other);
    // A moved-from hasher is only assigned to or destroyed.
    Hasher(Hasher&&) noexcept = default;
    Hasher& operator=(Hasher&&) noexcept = default;

    void update(std::string_view data);
    // Ends the hash; the hasher is not used after.
    std::string digest();
    // The digest of the pieces so far; more may follow.
    std::string digestSoFar() const;

  private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace qivo
