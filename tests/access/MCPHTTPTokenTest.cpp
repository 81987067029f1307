/*
 * Checks the file-backed token against real files in a temporary folder: where the file lies, what
 * load accepts, and how prepare creates, keeps or refuses one. The fixture first builds owner-only
 * folders; each test then puts an item at the token's path itself or lets prepare create it.
 * Refusals are compared by code and message, so the message shows which check turned the file
 * away, while a system error such as a missing file is expected to come through unchanged.
 */
#include "access/MCPHTTPToken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "fixtures/TempDir.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::expectFailure;
using test::TempDir;

const std::string notPrivate = "MCP token must be private and owned by this user";
const std::string invalidToken = "Invalid MCP token";
const std::string validToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An empty string passes too, so a caller has to check the length separately.
bool isLowerHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The mask drops the file type bits, so a regular file with mode 0600 compares equal to plain
// 0600.
mode_t modeOf(const fs::path& path) {
    return platform::linkStatus(path).st_mode & 07777;
}

class TokenFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder);
        // New folders get their mode from the umask, for example 0755 under 022, and prepare
        // refuses a folder with that mode.
        fs::permissions(dir / "MCP", fs::perms::owner_all);
        fs::permissions(folder, fs::perms::owner_all);
    }

    // Must stay the first member: folder and file are initialized from it, in declaration order.
    TempDir dir;
    const fs::path folder = dir / "MCP" / "http";
    const fs::path file = MCPHTTPToken::url(dir.path(), "desk-1.a");
};

TEST_F(TokenFileTest, LivesInTheHTTPFolderUnderItsIdentity) {
    EXPECT_EQ(file, dir.path() / "MCP" / "http" / "desk-1.a.token");
    for (const char* identity : {"desk-1.a", "A", "0.9-z"})
        EXPECT_TRUE(MCPHTTPToken::isIdentity(identity)) << identity;
    for (const char* identity : {"", "desk_1", "a/b", "..\\x", "caf\xC3\xA9", "a b"}) {
        EXPECT_FALSE(MCPHTTPToken::isIdentity(identity)) << identity;
    }
}

TEST_F(TokenFileTest, LoadChecksTheFileBeforeItsContent) {
    // Size and mode are judged before the digits. validToken plus a newline is 65 bytes and gives
    // notPrivate, while 64 times 'A' has the right size and gives invalidToken. The UTF-8 row also
    // reaches the digit check, with 60 + 3 + 1 = 64 bytes.
    const struct {
        const char* description;
        std::string content;
        mode_t mode;
        std::optional<std::string> message;  // none: accepted
    } cases[] = {
        {"64 lower-case digits", validToken, 0600, std::nullopt},
        {"read-only for the owner", validToken, 0400, std::nullopt},
        {"trailing newline: the size is checked first", validToken + "\n", 0600, notPrivate},
        {"63 bytes", validToken.substr(1), 0600, notPrivate},
        {"empty", "", 0600, notPrivate},
        {"readable by the group", validToken, 0640, notPrivate},
        {"writable by others", validToken, 0602, notPrivate},
        {"upper-case digits", std::string(64, 'A'), 0600, invalidToken},
        {"a space inside", validToken.substr(0, 63) + " ", 0600, invalidToken},
        {"a NUL inside", std::string(63, 'a') + std::string(1, '\0'), 0600, invalidToken},
        {"64 bytes of UTF-8", std::string(60, 'a') + "\xE2\x82\xAC" + "a", 0600, invalidToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        dir.write("MCP/http/desk-1.a.token", c.content, c.mode);
        if (c.message) {
            expectFailure([&] { MCPHTTPToken::load(file); }, "access_unavailable", *c.message);
        } else {
            EXPECT_EQ(MCPHTTPToken::load(file), c.content);
        }
    }
}

TEST_F(TokenFileTest, LoadRefusesWhatIsNotARegularFileAndPassesSystemErrorsThrough) {
    const fs::path real = dir.write("real.token", validToken);
    fs::create_symlink(real, file);
    expectFailure([&] { MCPHTTPToken::load(file); }, "access_unavailable", notPrivate);
    fs::remove(file);
    // Mode 0600 is private, so only the type can be the reason to refuse. A blocking open of a
    // FIFO without a writer would hang here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    expectFailure([&] { MCPHTTPToken::load(file); }, "access_unavailable", notPrivate);
    fs::remove(file);
    try {
        MCPHTTPToken::load(file);
        ADD_FAILURE() << "a missing file loaded";
    } catch (const std::system_error& error) {
        // Equality of error codes covers the category as well as the number.
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    }
}

TEST_F(TokenFileTest, PrepareCreatesAPrivateTokenOnceAndLeavesNothingElse) {
    // Without the fixture's folders, prepare has to create them itself, with the private mode
    // checked below.
    fs::remove_all(dir / "MCP");
    const std::string token = MCPHTTPToken::prepare(file);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(isLowerHex(token)) << token;
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(MCPHTTPToken::load(file), token);
    EXPECT_EQ(MCPHTTPToken::prepare(file), token);
    // The temporary file that was linked into place is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_NE(MCPHTTPToken::prepare(MCPHTTPToken::url(dir.path(), "other")), token);
}

TEST_F(TokenFileTest, PrepareNeverReplacesAnExistingFile) {
    dir.write("MCP/http/desk-1.a.token", validToken, 0600);
    EXPECT_EQ(MCPHTTPToken::prepare(file), validToken);
    dir.write("MCP/http/desk-1.a.token", validToken + "\n", 0600);
    expectFailure([&] { MCPHTTPToken::prepare(file); }, "access_unavailable", notPrivate);
    // The limit of 100 leaves room for all 65 bytes, so an altered or shortened file would show.
    EXPECT_EQ(platform::readFile(file, 100), validToken + "\n");
}

TEST_F(TokenFileTest, PrepareRefusesAFolderOpenToOthersWithoutCorrectingIt) {
    fs::permissions(folder, fs::perms(0755));
    expectFailure([&] { MCPHTTPToken::prepare(file); }, "access_unavailable", "Invalid MCP token directory");
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(folder));

    // Removing a folder this way works only while it is empty, as was just checked.
    fs::remove(folder);
    fs::create_symlink(dir.path(), folder);
    expectFailure([&] { MCPHTTPToken::prepare(file); }, "access_unavailable", "Invalid MCP token directory");
}

TEST_F(TokenFileTest, RacingPreparesAgreeOnOneToken) {
    for (int round = 0; round < 5; ++round) {
        fs::remove(file);
        std::vector<std::future<std::string>> racers;
        for (int i = 0; i < 8; ++i) {
            // The async policy gives each racer its own thread; the default policy could defer the
            // calls to get() and run them one after another.
            racers.push_back(std::async(std::launch::async, [&] { return MCPHTTPToken::prepare(file); }));
        }
        const std::string first = racers.front().get();
        for (std::size_t i = 1; i < racers.size(); ++i) EXPECT_EQ(racers[i].get(), first);
        EXPECT_EQ(MCPHTTPToken::load(file), first);
        // One entry means that the racers that lost left no temporary file either.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace qivo
