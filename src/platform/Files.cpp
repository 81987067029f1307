#include "platform/Files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/Descriptor.h"

namespace qivo::platform {
namespace fs = std::filesystem;

namespace {

// A single read larger than this gains nothing and could exceed SSIZE_MAX.
constexpr std::size_t maxReadChunk = std::size_t{1} << 30;
// A file replaced between our two looks is looked at again, a few times at most.
constexpr int privateReadAttempts = 3;
constexpr int temporaryNameAttempts = 16;
// A rename racing a ".." makes the kernel refuse a confined open with EAGAIN; it is asked again.
constexpr int beneathKernelAttempts = 3;

std::atomic<bool> beneathWalkForced{false};
std::atomic<bool> kernelLacksOpenat2{false};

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
        bytes.reserve(n + readSlack);
        bytes.resize(n);
        return bytes.data();
    }));
    return bytes;
}

Descriptor openOrFail(const fs::path& path, int flags) {
    Descriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) failErrno("open", path);
    return fd;
}

// The status of an open file that must be regular; anything else fails as readFile says.
struct stat regularStatus(int fd, const fs::path& path) {
    const struct stat status = descriptorStatus(fd, path);
    if (S_ISDIR(status.st_mode)) fail(EISDIR, "read " + path.string());
    if (!S_ISREG(status.st_mode)) fail(EINVAL, "read " + path.string());
    return status;
}

// Opened without waiting on a FIFO, links followed.
OpenFile openForReading(const fs::path& path) {
    return {openOrFail(path, O_RDONLY | O_NONBLOCK), path};
}

int beneathFlags(BeneathKind kind) {
    return kind == BeneathKind::folder ? O_PATH | O_DIRECTORY | O_CLOEXEC : O_RDONLY | O_NONBLOCK | O_CLOEXEC;
}

// The pieces of a relative path, empty and "." ones left out.
std::vector<std::string_view> piecesOf(std::string_view relative) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view piece = relative.substr(start, end - start);
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
        start = end + 1;
    }
    return pieces;
}

// The target of the link open (O_PATH, O_NOFOLLOW) at fd.
std::string linkTarget(int fd, const fs::path& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) failErrno("readlink", path);
    if (static_cast<std::size_t>(n) == target.size()) fail(ENAMETOOLONG, "readlink " + path.string());
    if (n == 0) fail(ENOENT, "readlink " + path.string());
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// openBeneath without the kernel's help: each piece opened with O_NOFOLLOW from the descriptor of the
// folder reached so far, each link read and its pieces resolved in its place. Only descriptors are
// walked, so what a path names elsewhere meanwhile changes nothing; ".." leaves a folder for the one
// it was entered from, never base.
Descriptor walkBeneath(int base, std::string_view relative, BeneathKind kind, BeneathLinks links,
                       const fs::path& path) {
    std::vector<std::string> pending;  // the pieces still to resolve, the next one last
    const auto schedule = [&pending](std::string_view text) {
        const std::vector<std::string_view> pieces = piecesOf(text);
        for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) pending.emplace_back(*piece);
    };
    schedule(relative);
    std::vector<Descriptor> folders;  // the folders entered beneath base, the innermost last
    const auto here = [&] { return folders.empty() ? base : folders.back().get(); };
    int followed = 0;
    const auto countLink = [&] {
        if (links == BeneathLinks::refuse || ++followed > beneathLinkLimit)
            fail(ELOOP, "open " + path.string());
    };
    while (!pending.empty()) {
        const std::string piece = std::move(pending.back());
        pending.pop_back();
        if (piece == "..") {
            if (folders.empty()) fail(EXDEV, "open " + path.string());
            folders.pop_back();
            continue;
        }
        const bool last = pending.empty();
        if (last && kind == BeneathKind::file) {
            // A link here fails with ELOOP and is resolved below like any other.
            Descriptor file(::openat(here(), piece.c_str(), beneathFlags(kind) | O_NOFOLLOW));
            if (file.valid()) return file;
            if (errno != ELOOP) failErrno("open", path);
        }
        Descriptor item(::openat(here(), piece.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!item.valid()) failErrno("open", path);
        const mode_t type = descriptorStatus(item.get(), path).st_mode & S_IFMT;
        if (type == S_IFLNK) {
            countLink();
            const std::string target = linkTarget(item.get(), path);
            if (target.front() == '/') fail(EXDEV, "open " + path.string());
            schedule(target);
            continue;
        }
        if (last && kind == BeneathKind::file) {
            // A link a moment ago, something else now: look again (counted, so that swaps end).
            countLink();
            pending.push_back(piece);
            continue;
        }
        if (type != S_IFDIR) fail(ENOTDIR, "open " + path.string());
        if (last) return item;
        if (folders.size() >= beneathDepthLimit) fail(ENAMETOOLONG, "open " + path.string());
        folders.push_back(std::move(item));
    }
    // Nothing left, or the last piece was "..": the folder reached is the item.
    Descriptor item(::openat(here(), ".", beneathFlags(kind)));
    if (!item.valid()) failErrno("open", path);
    return item;
}

// The kernel's confined open: the descriptor, or -1 with errno set.
int openBeneathByKernel(int base, const std::string& relative, BeneathKind kind, BeneathLinks links) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(beneathFlags(kind));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == BeneathLinks::refuse) how.resolve |= RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how));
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
    return readFile(openForReading(path), maxBytes);
}

std::string readFile(OpenFile file, std::size_t maxBytes) {
    const struct stat status = regularStatus(file.fd.get(), file.path);
    return readAll(file.fd.get(), file.path, static_cast<std::size_t>(status.st_size), maxBytes);
}

OpenFile openFolder(const fs::path& path) {
    return {openOrFail(path, O_PATH | O_DIRECTORY), path};
}

OpenFile openBeneath(const OpenFile& base, std::string_view relative, BeneathKind kind, BeneathLinks links) {
    fs::path path = base.path / fs::path(relative);
    // A NUL would end the path early for the system.
    if (relative.find('\0') != std::string_view::npos) fail(EINVAL, "open " + path.string());
    const bool kernel = !beneathWalkForced.load(std::memory_order_relaxed) &&
                        !kernelLacksOpenat2.load(std::memory_order_relaxed);
    if (kernel) {
        std::string normal;
        for (const std::string_view piece : piecesOf(relative)) {
            if (!normal.empty()) normal += '/';
            normal += piece;
        }
        if (normal.empty()) normal = ".";
        for (int attempt = 0; attempt < beneathKernelAttempts; ++attempt) {
            const int fd = openBeneathByKernel(base.fd.get(), normal, kind, links);
            if (fd >= 0) return {Descriptor(fd), std::move(path)};
            if (errno == EAGAIN || errno == EINTR) continue;
            if (errno == ENOSYS) kernelLacksOpenat2.store(true, std::memory_order_relaxed);
            // ENOSYS: an older kernel; EPERM: a filter refusing the call itself. The walk needs neither.
            if (errno == ENOSYS || errno == EPERM) break;
            failErrno("open", path);
        }
    }
    Descriptor fd = walkBeneath(base.fd.get(), relative, kind, links, path);
    return {std::move(fd), std::move(path)};
}

void forceBeneathWalk(bool walk) noexcept {
    beneathWalkForced.store(walk, std::memory_order_relaxed);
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
    return readFile(openForReading(path), maxBytes, into);
}

std::string_view readFile(OpenFile file, std::size_t maxBytes, ReadBuffer& into) {
    const struct stat status = regularStatus(file.fd.get(), file.path);
    into.size_ = 0;
    into.size_ = readAllInto(file.fd.get(), file.path, static_cast<std::size_t>(status.st_size), maxBytes,
                             [&into](std::size_t n, std::size_t used) {
                                 into.size_ = used;
                                 return into.reserve(n);
                             });
    return into.content();
}

PieceReader::PieceReader(const fs::path& path, std::size_t maxBytes)
    : PieceReader(OpenFile{openOrFail(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), path}, maxBytes) {}

PieceReader::PieceReader(OpenFile file, std::size_t maxBytes)
    : path_(std::move(file.path)), fd_(std::move(file.fd)), maxBytes_(maxBytes) {
    const fs::path& path = path_;
    const struct stat status = regularStatus(fd_.get(), path);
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
