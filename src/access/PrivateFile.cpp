#include "access/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/Descriptor.h"
#include "platform/Files.h"

namespace qivo::access {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const char* what, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
}

[[noreturn]] void refuseNotPrivate(const fs::path& path) {
    throw platform::NotPrivateError(path.string() + " is not a private file");
}

bool isPrivate(const struct stat& status) noexcept {
    // The process never changes its user, so one look serves every request.
    static const uid_t user = ::getuid();
    return S_ISREG(status.st_mode) && status.st_uid == user && (status.st_mode & 077) == 0;
}

// What an item that cannot be opened is: its own attributes decide, as they would have before the open.
[[noreturn]] void failToOpen(int error, const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) fail(errno, "lstat", path);
    if (!isPrivate(status)) refuseNotPrivate(path);
    fail(error, "open", path);
}

}  // namespace

std::string readPrivateFile(const fs::path& path, std::size_t maxBytes, bool exactly) {
    platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) failToOpen(errno, path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail(errno, "fstat", path);
    if (!isPrivate(status) || (exactly && static_cast<std::size_t>(status.st_size) != maxBytes)) {
        refuseNotPrivate(path);
    }
    if (static_cast<std::size_t>(status.st_size) > maxBytes) fail(EFBIG, "read", path);
    // Room for one byte more than fstat saw tells a file that grew meanwhile; a read that stops short
    // of what was asked, at or past that size, has met the end of the file.
    const auto size = static_cast<std::size_t>(status.st_size);
    std::string bytes(size + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > maxBytes) break;
            bytes.resize(std::min(maxBytes + 1, 2 * used));
        }
        const std::size_t asked = bytes.size() - used;
        const ssize_t n = ::read(fd.get(), bytes.data() + used, asked);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "read", path);
        }
        used += static_cast<std::size_t>(n);
        if (n == 0 || (static_cast<std::size_t>(n) < asked && used >= size)) break;
    }
    if (used > maxBytes) fail(EFBIG, "read", path);
    bytes.resize(used);
    return bytes;
}

}  // namespace qivo::access
