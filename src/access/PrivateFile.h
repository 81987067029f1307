// PrivateFile: the read of a small private settings file (an HTTP token, access.json) made afresh on
// every request, with the fewest system calls: one open (never following a final link, never waiting
// on a FIFO), an fstat of what was opened, one read, close. Its answers are those of
// platform::readPrivateFile: the item must be a regular file of this user with no group or other
// permission bits, and when it cannot be opened its own attributes say whether it is absent (the
// error passes through) or something else (not private).
// Thread rules: a free function without shared state.
// Failures: platform::NotPrivateError for an item that is not a private regular file (a final
// symbolic link included), or, with `exactly`, whose size is not `maxBytes`; std::system_error
// (generic category, the errno value) otherwise: ENOENT for an absent file, EFBIG beyond maxBytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qivo::access {

std::string readPrivateFile(const std::filesystem::path& path, std::size_t maxBytes, bool exactly = false);

}  // namespace qivo::access
