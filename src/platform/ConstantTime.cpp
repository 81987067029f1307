/*
 * Checks two secrets for equality, sizes first, so that libcrypto's compare stays within both
 * buffers.
 */
#include "platform/ConstantTime.h"

#include "platform/LibCrypto.h"

namespace qivo::platform {

bool sameSecret(std::string_view presented, std::string_view held) {
    if (presented.size() != held.size()) return false;
    return LibCrypto::get().constantTimeCompare(presented.data(), held.data(), held.size()) == 0;
}

}  // namespace qivo::platform
