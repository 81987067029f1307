// Random: secure random bytes from the kernel and random version-4 UUIDs.
// Thread rules: free functions; safe from any thread.
// Failures: std::system_error when the kernel cannot supply random bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace qivo::platform {

void randomBytes(std::span<std::byte> out);

// A version-4 UUID in canonical upper-case text, e.g. "0F8FAD5B-D9CB-469F-A165-70867728950E".
std::string randomUUID();

}  // namespace qivo::platform
