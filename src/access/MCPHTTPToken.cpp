/*
 * Provisions and reads the bearer token files. A new token is random bytes in hexadecimal, written
 * in full to a temporary file beside the target and then linked to its final name, so a reader
 * finds either no token or a complete one. Both the existing-file path and the creation path of
 * prepare end in load, which applies the same checks to each token returned.
 */
#include "access/MCPHTTPToken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include "access/PrivateFile.h"
#include "json/AgentFailure.h"
#include "platform/Descriptor.h"
#include "platform/Files.h"
#include "platform/Random.h"

namespace qivo::MCPHTTPToken {
namespace fs = std::filesystem;

namespace {

// Each byte becomes two digits, so 64 characters take 32 bytes.
constexpr std::size_t randomByteCount = tokenLength / 2;

AgentFailure accessUnavailable(const char* message) {
    return AgentFailure("access_unavailable", message);
}

[[noreturn]] void failErrno(const std::string& what) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), what);
}

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The high four bits come first and leading zeros are kept: 0x0a gives "0a" and 0xaf gives "af",
// so the length is the same for every input.
std::string hexText(const std::array<std::byte, randomByteCount>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(tokenLength);
    for (const std::byte byte : bytes) {
        const auto value = std::to_integer<unsigned>(byte);
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0xF]);
    }
    return text;
}

void writeAndClose(platform::Descriptor& fd, const fs::path& path, std::string_view bytes) {
    // The mode given to open is subject to the umask; fchmod sets exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) failErrno("fchmod " + path.string());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno("write " + path.string());
        }
        // write may take only part of the bytes, so the loop goes on with what is left.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The content is flushed before the caller links the final name to it, and close is checked
    // here because a destructor could not report its error.
    if (::fsync(fd.get()) != 0) failErrno("fsync " + path.string());
    if (fd.close() != 0) failErrno("close " + path.string());
}

// Removes the temporary file on every way out; a failure to remove it changes nothing.
class RemovedOnExit {
  public:
    explicit RemovedOnExit(fs::path path) : path_(std::move(path)) {}
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;
    ~RemovedOnExit() { ::unlink(path_.c_str()); }

  private:
    fs::path path_;
};

}  // namespace

// A slash is excluded, and since url appends ".token", even ".." becomes the plain file name
// "...token".
bool isIdentity(std::string_view identity) {
    return !identity.empty() && std::all_of(identity.begin(), identity.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-';
    });
}

// The identity is used as given; check it with isIdentity first.
fs::path url(const fs::path& support, std::string_view identity) {
    std::string name(identity);
    name += ".token";
    return support / "MCP" / "http" / name;
}

std::string load(const fs::path& from) {
    std::string token;
    try {
        // Attributes first, as always: a file that is not private or not exactly a token's size is
        // refused before its content is read.
        token = access::readPrivateFile(from, tokenLength, true);
    } catch (const platform::NotPrivateError&) {
        throw accessUnavailable("MCP token must be private and owned by this user");
    }
    // The size is tested again because the file can shrink between the size check and the read,
    // and all_of alone would accept an empty string.
    if (token.size() != tokenLength || !std::all_of(token.begin(), token.end(), isLowerHex)) {
        throw accessUnavailable("Invalid MCP token");
    }
    return token;
}

std::string prepare(const fs::path& at) {
    struct stat existing {};
    // Anything already at the path, even a link or a malformed token, goes to load, which returns
    // it or throws.
    if (::lstat(at.c_str(), &existing) == 0) return load(at);

    const fs::path folder = at.has_parent_path() ? at.parent_path() : fs::path(".");
    platform::createDirectories(folder, 0700);
    const struct stat folderStatus = platform::linkStatus(folder);
    if (!S_ISDIR(folderStatus.st_mode) || folderStatus.st_uid != ::getuid() ||
        (folderStatus.st_mode & 077) != 0) {
        throw accessUnavailable("Invalid MCP token directory");
    }

    std::array<std::byte, randomByteCount> random{};
    fs::path temporary;
    try {
        platform::randomBytes(random);
        // link cannot cross file systems, so the temporary file lives in the target's own folder.
        temporary = folder / platform::randomUUID();
    } catch (const std::system_error&) {
        throw accessUnavailable("Could not generate the MCP token");
    }

    // Created exclusively, so the file removed on the way out is always our own.
    platform::Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) failErrno("create " + temporary.string());
    // Set up only once the open has succeeded; after a failed one, the name could belong to
    // another file. Removing this name later leaves the linked token in place.
    RemovedOnExit removal(temporary);
    writeAndClose(fd, temporary, hexText(random));
    // link never replaces: the first of several racing callers wins, and the others read its token.
    if (::link(temporary.c_str(), at.c_str()) != 0) {
        const int error = errno;
        if (error != EEXIST) throw std::system_error(error, std::generic_category());
    }
    return load(at);
}

}  // namespace qivo::MCPHTTPToken
