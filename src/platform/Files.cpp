#include "platform/Files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/Descriptor.h"

namespace qivo::platform {
namespace fs = std::filesystem;

namespace {

// A single read larger than this gains nothing and could exceed SSIZE_MAX.
constexpr std::size_t maxReadChunk = std::size_t{1} << 30;
// A file replaced between our two looks is looked at again, a few times at most.
constexpr int privateReadAttempts = 3;
constexpr int temporaryNameAttempts = 16;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void failErrno(const char* operation, const fs::path& path) {
    const int error = errno;
    fail(error, std::string(operation) + " " + path.string());
}

[[noreturn]] void refuseNotPrivate(const fs::path& path) {
    throw NotPrivateError(path.string() + " is not a private file of this user");
}

struct stat descriptorStatus(int fd, const fs::path& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) failErrno("fstat", path);
    return status;
}

// Reads to the end into storage that grows on demand: room(n) gives space for n bytes, keeping the
// first `used` ones. Returns the number of bytes read.
template <typename Room>
std::size_t readAllInto(int fd, const fs::path& path, std::size_t sizeHint, std::size_t maxBytes, Room room) {
    if (sizeHint > maxBytes) fail(EFBIG, "read " + path.string());
    // One byte past the limit is enough to tell that the file is larger than allowed.
    const std::size_t cap = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
    std::size_t size = std::min(cap, sizeHint + 1);
    char* data = room(size, 0);
    std::size_t used = 0;
    for (;;) {
        if (used == size) {
            if (used >= cap) break;
            size = std::min(cap, std::max<std::size_t>(used * 2, 4096));
            data = room(size, used);
        }
        const ssize_t n = ::read(fd, data + used, std::min(size - used, maxReadChunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno("read", path);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // Short of the byte asked for past the size seen: the end of the file, without a read more.
        if (used == sizeHint && size == sizeHint + 1) break;
    }
    if (used > maxBytes) fail(EFBIG, "read " + path.string());
    return used;
}

std::string readAll(int fd, const fs::path& path, std::size_t sizeHint, std::size_t maxBytes) {
    std::string bytes;
    bytes.resize(readAllInto(fd, path, sizeHint, maxBytes, [&bytes](std::size_t n, std::size_t) {
        bytes.resize(n);
        return bytes.data();
    }));
    return bytes;
}

// A regular file opened without waiting on a FIFO; anything else fails as readFile says.
Descriptor openRegular(const fs::path& path, struct stat& status) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) failErrno("open", path);
    status = descriptorStatus(fd.get(), path);
    if (S_ISDIR(status.st_mode)) fail(EISDIR, "read " + path.string());
    if (!S_ISREG(status.st_mode)) fail(EINVAL, "read " + path.string());
    return fd;
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), maxReadChunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno("write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string randomSuffix() {
    std::array<unsigned char, 8> random{};
    std::size_t filled = 0;
    while (filled < random.size()) {
        const ssize_t n = ::getrandom(random.data() + filled, random.size() - filled, 0);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            fail(error, "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : random) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

void syncFolder(const fs::path& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) failErrno("open", folder);
    if (::fsync(fd.get()) != 0) failErrno("fsync", folder);
}

bool isDirectory(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

struct stat linkStatus(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) failErrno("lstat", path);
    return status;
}

bool isPrivateFile(const struct stat& status) noexcept {
    return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

std::string readPrivateFile(const fs::path& path, std::size_t maxBytes) {
    for (int attempt = 0; attempt < privateReadAttempts; ++attempt) {
        const struct stat seen = linkStatus(path);
        if (!isPrivateFile(seen)) refuseNotPrivate(path);
        // O_NONBLOCK: should a FIFO have taken the file's place, opening it must not wait for a writer.
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) failErrno("open", path);
        const struct stat opened = descriptorStatus(fd.get(), path);
        if (!isPrivateFile(opened)) refuseNotPrivate(path);
        // A writer that replaces the file atomically can slip in between; look at the new one.
        if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) continue;
        return readAll(fd.get(), path, static_cast<std::size_t>(opened.st_size), maxBytes);
    }
    fail(EAGAIN, "read " + path.string());
}

std::string readFile(const fs::path& path, std::size_t maxBytes) {
    struct stat status {};
    Descriptor fd = openRegular(path, status);
    return readAll(fd.get(), path, static_cast<std::size_t>(status.st_size), maxBytes);
}

char* ReadBuffer::reserve(std::size_t n) {
    if (n > capacity_) {
        // Grown by half again at least, so files of slowly rising size do not reallocate each time.
        const std::size_t capacity = std::max(n, capacity_ + capacity_ / 2);
        std::unique_ptr<char[]> grown(new char[front_ + capacity + back_]);
        if (storage_) std::memcpy(grown.get(), storage_.get(), front_ + size_);
        storage_ = std::move(grown);
        capacity_ = capacity;
    }
    return storage_.get() + front_;
}

std::string_view readFile(const fs::path& path, std::size_t maxBytes, ReadBuffer& into) {
    struct stat status {};
    Descriptor fd = openRegular(path, status);
    into.size_ = 0;
    into.size_ = readAllInto(fd.get(), path, static_cast<std::size_t>(status.st_size), maxBytes,
                             [&into](std::size_t n, std::size_t used) {
                                 into.size_ = used;
                                 return into.reserve(n);
                             });
    return into.content();
}

PieceReader::PieceReader(const fs::path& path, std::size_t maxBytes)
    : path_(path),
      fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
      maxBytes_(maxBytes) {
    if (!fd_.valid()) failErrno("open", path);
    const struct stat status = descriptorStatus(fd_.get(), path);
    if (S_ISDIR(status.st_mode)) fail(EISDIR, "read " + path.string());
    if (!S_ISREG(status.st_mode)) fail(EINVAL, "read " + path.string());
    if (static_cast<std::size_t>(status.st_size) > maxBytes) fail(EFBIG, "read " + path.string());
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // Never the change time in its place: it moves at every append.
    struct statx birth {};
    const bool asked = ::statx(fd_.get(), "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0;
    if (!asked && errno != ENOSYS) failErrno("statx", path);
    if (asked && (birth.stx_mask & STATX_BTIME) != 0) {
        birthSeconds_ = birth.stx_btime.tv_sec;
        birthNanoseconds_ = birth.stx_btime.tv_nsec;
    }
    buffer_.reset(new char[pieceSize]);
}

std::string_view PieceReader::next() {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer_.get(), pieceSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno("read", path_);
        }
        read_ += static_cast<std::size_t>(n);
        if (read_ > maxBytes_) fail(EFBIG, "read " + path_.string());
        return {buffer_.get(), static_cast<std::size_t>(n)};
    }
}

bool PieceReader::skip(std::size_t n) {
    const struct stat status = descriptorStatus(fd_.get(), path_);
    if (static_cast<std::size_t>(status.st_size) < read_ + n) return false;
    if (::lseek(fd_.get(), static_cast<off_t>(read_ + n), SEEK_SET) < 0) failErrno("seek", path_);
    read_ += n;
    return true;
}

std::string PieceReader::readAt(std::size_t offset, std::size_t n) {
    if (n > maxBytes_) fail(EFBIG, "read " + path_.string());
    std::string bytes(n, '\0');
    for (std::size_t done = 0; done < n;) {
        const ssize_t got =
            ::pread(fd_.get(), bytes.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            failErrno("read", path_);
        }
        if (got == 0) fail(EIO, "read " + path_.string());
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

void replaceFile(const fs::path& target, std::string_view bytes, mode_t mode) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temporary;
    int created = -1;
    for (int attempt = 0; attempt < temporaryNameAttempts && created < 0; ++attempt) {
        temporary = folder / ("." + target.filename().string() + "." + randomSuffix() + ".tmp");
        created = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (created < 0 && errno != EEXIST) failErrno("create", temporary);
    }
    if (created < 0) fail(EEXIST, "create " + temporary.string());

    Descriptor fd(created);
    try {
        // The mode is set before the rename, so the file never appears at target with another one.
        if (::fchmod(fd.get(), mode) != 0) failErrno("fchmod", temporary);
        writeAll(fd.get(), bytes, temporary);
        if (::fsync(fd.get()) != 0) failErrno("fsync", temporary);
        if (fd.close() != 0) failErrno("close", temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0) failErrno("rename", target);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder(folder);
}

void createDirectories(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return;
    int error = errno;
    if (error == EEXIST && isDirectory(path)) return;
    const fs::path parent = path.parent_path();
    if (error != ENOENT || parent.empty() || parent == path) fail(error, "mkdir " + path.string());
    createDirectories(parent, mode);
    if (::mkdir(path.c_str(), mode) == 0) return;
    error = errno;
    // Someone else may have created it meanwhile.
    if (error == EEXIST && isDirectory(path)) return;
    fail(error, "mkdir " + path.string());
}

}  // namespace qivo::platform
