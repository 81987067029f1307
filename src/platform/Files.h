// Files: the few file-system operations the program needs, on POSIX: private-file reads that refuse
// links, FIFOs and files open to others; opens confined beneath a folder, race-free; capped whole-file
// reads; atomic replacement; private folders.
// Thread rules: free functions safe from any thread; their only shared state is whether the kernel
// resolves confined opens itself (an atomic flag).
// Failures: std::system_error (generic category, the errno value) for anything the system refuses,
// EFBIG for a file above its size limit, EXDEV for a confined path that leads out of its folder;
// NotPrivateError when a file that must be private is not.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Descriptor.h"

namespace qivo::platform {

// Settings, endpoint and token files are small; anything larger is not one of ours.
inline constexpr std::size_t defaultPrivateFileLimit = std::size_t{1} << 20;

// The item is there but is not a regular file of this user without group/other permission bits.
class NotPrivateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Attributes of the item itself, never of what a final symbolic link points to (lstat).
struct stat linkStatus(const std::filesystem::path& path);

// A regular file owned by getuid() with no permission bit for group or others.
bool isPrivateFile(const struct stat& status) noexcept;

// The whole content of a private file of at most maxBytes. The item is checked before it is opened
// and the opened descriptor again, so a file swapped for a link or a FIFO in between is neither
// followed nor waited on.
std::string readPrivateFile(const std::filesystem::path& path,
                            std::size_t maxBytes = defaultPrivateFileLimit);

// The whole content of a regular file (links followed) of at most maxBytes. Anything else, a FIFO
// included, fails without waiting: EISDIR for a folder, EINVAL for other kinds.
std::string readFile(const std::filesystem::path& path, std::size_t maxBytes);
// The room that a string of readFile or readPrivateFile holds past its content: a parser that reads
// that far past a text's end reads the text in place instead of copying it.
inline constexpr std::size_t readSlack = 64;

// A descriptor with the path it was reached by, which names it in messages.
struct OpenFile {
    Descriptor fd;
    std::filesystem::path path;
};

// A folder to open others beneath (O_PATH), links on the way to it followed: it is trusted as given.
OpenFile openFolder(const std::filesystem::path& path);

enum class BeneathKind {
    folder,  // O_PATH and O_DIRECTORY: a base for further opens
    file,    // opened for reading without waiting (a FIFO does not block); its kind is the reader's check
};
enum class BeneathLinks { follow, refuse };

// The item at `relative` beneath the folder `base`, with every piece and every link on the way
// resolved inside that folder at the moment of the open: links (and ".." pieces) that stay inside are
// followed, and a link swapped in meanwhile can never lead out. With BeneathLinks::refuse no link is
// followed at all. Empty and "." pieces are skipped; nothing left names base itself. The path is
// base.path joined with relative.
// Resolved by the kernel (openat2 with RESOLVE_BENEATH) where it can, else by a walk one piece at a
// time with O_NOFOLLOW from descriptors, reading each link and resolving its target in turn.
// Failures: EXDEV when the path or a link on it leads out of base (an absolute link always does),
// ELOOP for more than beneathLinkLimit links or a link under BeneathLinks::refuse, ENAMETOOLONG past
// beneathDepthLimit folders, the system's errno otherwise (ENOENT, ENOTDIR, EACCES, ...).
inline constexpr int beneathLinkLimit = 40;
inline constexpr std::size_t beneathDepthLimit = 256;
OpenFile openBeneath(const OpenFile& base, std::string_view relative, BeneathKind kind,
                     BeneathLinks links = BeneathLinks::follow);

// Makes openBeneath walk instead of asking the kernel (true), or ask it again (false), for the whole
// process. The walk is what a kernel without openat2 gets; tests use this to run it here too.
void forceBeneathWalk(bool walk) noexcept;

// readFile of a file already open (see openBeneath); the same checks and failures.
std::string readFile(OpenFile file, std::size_t maxBytes);

// Storage kept across whole-file reads, so a loop over many files allocates only for the largest. The
// content sits after `front` bytes and is followed by at least `back` bytes, both left to the caller
// (a parser's brackets and padding).
class ReadBuffer {
  public:
    ReadBuffer(std::size_t front, std::size_t back) : front_(front), back_(back) {}

    // The front bytes, the content and the back bytes, in one piece.
    char* data() noexcept { return storage_.get(); }
    const char* data() const noexcept { return storage_.get(); }
    std::string_view content() const noexcept { return {storage_.get() + front_, size_}; }
    std::size_t front() const noexcept { return front_; }
    std::size_t back() const noexcept { return back_; }

  private:
    friend std::string_view readFile(OpenFile, std::size_t, ReadBuffer&);
    // Room for n content bytes, keeping the ones already there.
    char* reserve(std::size_t n);

    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;  // content bytes that fit
    std::size_t size_ = 0;
    std::size_t front_;
    std::size_t back_;
};

// Exactly readFile, into the buffer instead of a new string; the view is the buffer's content.
std::string_view readFile(const std::filesystem::path& path, std::size_t maxBytes, ReadBuffer& into);
std::string_view readFile(OpenFile file, std::size_t maxBytes, ReadBuffer& into);

// A regular file opened for reading a piece at a time, a final link not followed, with the identity of
// the open descriptor: device, inode and birth time (statx; zero where the file system keeps none).
// Anything but a regular file fails without waiting, as in readFile; ELOOP for a final link; EFBIG for
// a file above maxBytes, at once or as soon as more was read.
class PieceReader {
  public:
    static constexpr std::size_t pieceSize = std::size_t{256} << 10;

    PieceReader(const std::filesystem::path& path, std::size_t maxBytes);
    // A file already open (see openBeneath), checked as above but for the final link.
    PieceReader(OpenFile file, std::size_t maxBytes);
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    dev_t device() const noexcept { return device_; }
    ino_t inode() const noexcept { return inode_; }
    std::int64_t birthSeconds() const noexcept { return birthSeconds_; }
    std::uint32_t birthNanoseconds() const noexcept { return birthNanoseconds_; }

    // The next bytes of the file, valid until the next call; empty at its end.
    std::string_view next();
    // Moves past the next n bytes without reading them; false, moving nothing, when the file now ends
    // before them.
    bool skip(std::size_t n);
    // The n bytes from offset, read again; fails as `next` does, EIO when the file ends before them.
    std::string readAt(std::size_t offset, std::size_t n);

  private:
    std::filesystem::path path_;
    Descriptor fd_;
    std::size_t maxBytes_;
    std::size_t read_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::int64_t birthSeconds_ = 0;
    std::uint32_t birthNanoseconds_ = 0;
    std::unique_ptr<char[]> buffer_;
};

// Replaces target with bytes so that a reader sees either the old or the new file: a temporary file
// in the same folder, created exclusively with mode, written and synced, renamed over target, and the
// folder synced. The temporary file is removed when anything fails before the rename.
void replaceFile(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

// Creates path and any missing parent folders with mode (less the umask); existing folders stay as
// they are.
void createDirectories(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace qivo::platform
