#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <system_error>

#include "fixtures/ExpectFailure.h"
#include "fixtures/TempDir.h"

namespace qivo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

mode_t modeOf(const fs::path& path) {
    return linkStatus(path).st_mode & 07777;
}

using test::errnoOf;

TEST(ReadFileTest, SizeLimitIsInclusive) {
    TempDir dir;
    const std::string content(100, 'x');
    const fs::path file = dir.write("file", content);
    const std::function<std::string(std::size_t)> readers[] = {
        [&](std::size_t max) { return readPrivateFile(file, max); },
        [&](std::size_t max) { return readFile(file, max); },
    };
    for (const auto& read : readers) {
        EXPECT_EQ(read(100), content);
        EXPECT_EQ(errnoOf([&] { read(99); }), EFBIG);
        EXPECT_EQ(errnoOf([&] { read(0); }), EFBIG);
    }
    EXPECT_EQ(readPrivateFile(dir.write("empty", "")), "");
}

TEST(ReadFileTest, ReadsLargeFilesWhole) {
    TempDir dir;
    std::string content(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const fs::path file = dir.write("large", content);
    EXPECT_EQ(readFile(file, content.size()), content);
    EXPECT_EQ(readPrivateFile(file, content.size()), content);
    // Room is left past the end for a parser, large files and small.
    for (const std::string& read : {readFile(file, content.size()), readFile(dir.write("small", "s"), 100)}) {
        EXPECT_GE(read.capacity() - read.size(), readSlack);
    }
}

TEST(ReadFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    const fs::path target = dir.write("target", "linked", 0644);
    fs::create_symlink(target, dir / "link");

    auto fifoRead = std::async(std::launch::async, [&] { return errnoOf([&] { readFile(fifo, 100); }); });
    ASSERT_EQ(fifoRead.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fifoRead.get(), EINVAL);
    EXPECT_EQ(errnoOf([&] { readFile(dir / "folder", 100); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { readFile(dir / "missing", 100); }), ENOENT);
    // Unlike private files, documents may be reached through links.
    EXPECT_EQ(readFile(dir / "link", 100), "linked");
}

TEST(ReadPrivateFileTest, TellsMissingFromNotPrivate) {
    TempDir dir;
    EXPECT_EQ(errnoOf([&] { readPrivateFile(dir / "missing"); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { readPrivateFile(dir / "missing" / "deeper"); }), ENOENT);
    dir.write("open", "{}", 0604);
    EXPECT_THROW(readPrivateFile(dir / "open"), NotPrivateError);
}

// While the item at the path keeps turning into a FIFO, a link to a private file, a public file, the
// private file and another private file, every read either returns the bytes of a private file that
// stood at the path or refuses; it never waits on the FIFO and never returns what the link or the
// public file hold.
TEST(ReadPrivateFileTest, ItemSwappedBetweenChecksIsNeitherFollowedNorWaitedOn) {
    TempDir dir;
    const fs::path path = dir / "settings";
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path privateFile = dir.write("private", "private");
    // Another inode that passes every check: a link to it, followed, would be read whole.
    const fs::path otherPrivate = dir.write("other", "other private");
    fs::create_symlink(dir.write("target", "linked"), dir / "link");
    fs::create_symlink(otherPrivate, dir / "link to other");
    // The private file comes before each intruder, so each can slip in after a passing first look.
    const fs::path items[] = {privateFile, fifo,
                              privateFile, dir / "link",
                              privateFile, otherPrivate,
                              privateFile, dir.write("public", "public", 0644),
                              privateFile, dir / "link to other"};
    fs::copy_file(privateFile, path);

    constexpr int swaps = 30000;
    std::atomic<bool> done = false;
    auto swapper = std::async(std::launch::async, [&] {
        const fs::path next = dir / "next";
        int swapped = 0;
        // Hard links keep each item's identity, the FIFO's included, so a stuck reader can be released.
        while (swapped < swaps && ::link(items[swapped % std::size(items)].c_str(), next.c_str()) == 0 &&
               ::rename(next.c_str(), path.c_str()) == 0) {
            ++swapped;
        }
        done = true;
        return swapped;
    });
    auto reader = std::async(std::launch::async, [&] {
        int reads = 0;
        while (!done) {
            try {
                const std::string read = readPrivateFile(path);
                EXPECT_TRUE(read == "private" || read == "other private") << read;
            } catch (const NotPrivateError&) {
            } catch (const std::system_error& error) {
                // A link that slipped in is refused by the open; a file that keeps changing gives up.
                EXPECT_TRUE(error.code().value() == ELOOP || error.code().value() == EAGAIN) << error.what();
            }
            ++reads;
        }
        return reads;
    });

    if (reader.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader waits on the FIFO";
        while (reader.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
    }
    EXPECT_EQ(swapper.get(), swaps);
    EXPECT_GT(reader.get(), 0);
}

TEST(ReplaceFileTest, CreatesTheFileWithExactlyTheMode) {
    TempDir dir;
    const mode_t previous = ::umask(0);
    replaceFile(dir / "file", "new", 0640);
    ::umask(previous);
    EXPECT_EQ(readFile(dir / "file", 100), "new");
    EXPECT_EQ(modeOf(dir / "file"), 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFileTest, ReplacesTheFileInsteadOfRewritingIt) {
    TempDir dir;
    const fs::path target = dir.write("file", "old content", 0644);
    // A second name for the old file: rewriting in place would change what it shows.
    fs::create_hard_link(target, dir / "old");
    replaceFile(target, "new");
    EXPECT_EQ(readFile(target, 100), "new");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(readFile(dir / "old", 100), "old content");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ReplaceFileTest, ReplacesALinkRatherThanItsTarget) {
    TempDir dir;
    const fs::path target = dir.write("target", "kept");
    fs::create_symlink(target, dir / "link");
    replaceFile(dir / "link", "new");
    EXPECT_TRUE(S_ISREG(linkStatus(dir / "link").st_mode));
    EXPECT_EQ(readFile(dir / "link", 100), "new");
    EXPECT_EQ(readFile(target, 100), "kept");
}

TEST(ReplaceFileTest, FailureLeavesNoTemporaryFileBehind) {
    TempDir dir;
    fs::create_directories(dir / "target" / "inside");
    EXPECT_EQ(errnoOf([&] { replaceFile(dir / "target", "new"); }), EISDIR);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(errnoOf([&] { replaceFile(dir / "missing" / "file", "new"); }), ENOENT);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(CreateDirectoriesTest, CreatesMissingParentsWithTheMode) {
    TempDir dir;
    const mode_t previous = ::umask(0);
    createDirectories(dir / "a" / "b" / "c", 0700);
    ::umask(previous);
    for (const fs::path& folder : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(S_ISDIR(linkStatus(folder).st_mode));
        EXPECT_EQ(modeOf(folder), 0700u);
    }
}

TEST(CreateDirectoriesTest, LeavesExistingFoldersAsTheyAre) {
    TempDir dir;
    fs::create_directory(dir / "a");
    fs::permissions(dir / "a", fs::perms(0755));
    createDirectories(dir / "a" / "b/", 0700);
    createDirectories(dir / "a" / "b", 0700);
    EXPECT_EQ(modeOf(dir / "a"), 0755u);
    EXPECT_TRUE(S_ISDIR(linkStatus(dir / "a" / "b").st_mode));
}

TEST(CreateDirectoriesTest, FailsOnFilesInTheWay) {
    TempDir dir;
    dir.write("file", "");
    EXPECT_EQ(errnoOf([&] { createDirectories(dir / "file"); }), EEXIST);
    EXPECT_EQ(errnoOf([&] { createDirectories(dir / "file" / "sub"); }), ENOTDIR);
}

}  // namespace
}  // namespace qivo::platform
