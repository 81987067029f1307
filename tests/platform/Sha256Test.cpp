#include "platform/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qivo {
namespace {

TEST(Sha256, HexDigest) {
    EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks, the padding in the second.
    EXPECT_EQ(hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, HexDigestInPlace) {
    for (const std::string& data : {std::string(), std::string("abc"), std::string(1000, 'x')}) {
        const HexDigest digest = hashHex(data);
        EXPECT_EQ(std::string(digest.data(), digest.size()), hash(data));
    }
}

TEST(Sha256, PiecesHashAsTheirConcatenation) {
    std::string whole;
    for (int i = 0; i < 1000; ++i) whole += std::to_string(i * 7919) + ",";
    // Cuts that fall inside, on and across the 64-byte blocks.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            whole.size() / 2, whole.size()}) {
        SCOPED_TRACE(cut);
        Hasher hasher;
        hasher.update(whole.substr(0, cut));
        EXPECT_EQ(hasher.digestSoFar(), hash(whole.substr(0, cut)));
        // Taking the digest so far leaves the hasher going.
        hasher.update(whole.substr(cut));
        EXPECT_EQ(hasher.digestSoFar(), hash(whole));
        EXPECT_EQ(hasher.digest(), hash(whole));
    }
}

TEST(Sha256, ACopyForksTheHash) {
    const std::string head(100, 'h');
    Hasher original;
    original.update(head);
    Hasher fork = original;
    fork.update("fork");
    original.update("original");
    EXPECT_EQ(fork.digest(), hash(head + "fork"));
    EXPECT_EQ(original.digestSoFar(), hash(head + "original"));

    // Assigned to, even once moved from, a hasher goes on from the other's place.
    Hasher moved = std::move(original);
    original = fork = moved;
    original.update("!");
    EXPECT_EQ(original.digest(), hash(head + "original!"));
    EXPECT_EQ(fork.digest(), hash(head + "original"));
}

}  // namespace
}  // namespace qivo
