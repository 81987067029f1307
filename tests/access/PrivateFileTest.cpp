// The quick read of a private settings file gives the answers of the platform's careful one, for
// every kind of item at the path, with no look before the open.
#include "access/PrivateFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "fixtures/TempDir.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;

// What a read came to: the bytes, "not private", or the error's number.
std::string outcomeOf(const std::function<std::string()>& read) {
    try {
        return "read " + read();
    } catch (const platform::NotPrivateError&) {
        return "not private";
    } catch (const std::system_error& error) {
        // Only the number is kept, so the category of the error plays no part in the comparison.
        return "errno " + std::to_string(error.code().value());
    }
}

TEST(PrivateFile, AnswersAsTheCarefulReadForEveryKindOfItem) {
    test::TempDir dir;
    dir.write("private", "secret");
    dir.write("read-only", "secret", 0400);
    dir.write("open", "secret", 0644);
    dir.write("group", "secret", 0620);
    dir.write("large", std::string(100, 'x'));
    // The target is private and readable, so "not private" can only be about the link itself. The
    // dangling link gets the same answer, where following it would give ENOENT.
    fs::create_symlink(dir / "private", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    fs::create_directory(dir / "folder", dir.path());
    fs::permissions(dir / "folder", fs::perms(0700));
    // A private mode but no writer: a read that opened it in blocking mode would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The link names itself, so resolving anything below it ends in ELOOP.
    fs::create_directory_symlink("loop", dir / "loop");
    const struct {
        const char* name;
        std::string outcome;
    } cases[] = {
        {"private", "read secret"},
        {"read-only", "read secret"},
        {"open", "not private"},
        {"group", "not private"},
        {"link", "not private"},
        {"dangling", "not private"},
        {"folder", "not private"},
        {"fifo", "not private"},
        {"missing", "errno " + std::to_string(ENOENT)},
        {"private/below", "errno " + std::to_string(ENOTDIR)},
        {"loop/file", "errno " + std::to_string(ELOOP)},
        {"large", "errno " + std::to_string(EFBIG)},
    };
    // Between the two sizes used: "secret" has 6 bytes and fits, "large" has 100 and must give
    // EFBIG.
    constexpr std::size_t limit = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        EXPECT_EQ(outcomeOf([&] { return access::readPrivateFile(path, limit); }), c.outcome);
        EXPECT_EQ(outcomeOf([&] { return platform::readPrivateFile(path, limit); }), c.outcome);
    }
}

TEST(PrivateFile, ExactlyRefusesAnyOtherSizeBeforeReading) {
    test::TempDir dir;
    dir.write("six", "secret");
    const struct {
        // With the last argument true, the size must match exactly. The file has 6 bytes, so 5 and
        // 7 are both refused as "not private", whereas without it a file above the limit gives
        // EFBIG.
        std::size_t size;
        std::string outcome;
    } cases[] = {{6, "read secret"}, {5, "not private"}, {7, "not private"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(outcomeOf([&] { return access::readPrivateFile(dir / "six", c.size, true); }), c.outcome);
    }
    // Empty, and exactly at the limit, without it.
    dir.write("empty", "");
    // The bare prefix stands for a successful read of no bytes, which keeps it apart from both
    // kinds of failure.
    EXPECT_EQ(outcomeOf([&] { return access::readPrivateFile(dir / "empty", 6); }), "read ");
    EXPECT_EQ(outcomeOf([&] { return access::readPrivateFile(dir / "six", 6); }), "read secret");
}

}  // namespace
}  // namespace qivo
