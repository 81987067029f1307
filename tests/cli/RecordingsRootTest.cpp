// Where start-up finds the recordings root when none is given: the app's bookmark, under its
// conditions, with the placeholder root and a warning when the bookmark no longer resolves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "access/MCPAccessPolicy.h"
#include "cli/QivoMCP.h"
#include "fixtures/BookmarkData.h"
#include "fixtures/TempDir.h"
#include "json/AgentJSON.h"
#include "json/Base64.h"
#include "library/Bookmark.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;

const std::string warningLine =
    "qivo-mcp: configured recording folder unavailable; accepted library revisions remain readable. Use "
    "--recordings-root to resolve sidecars.\n";

// Gives each test its own temporary home with a default support folder and an existing recordings
// folder. Access settings and bookmark are left out, so a test adds just the conditions it wants
// before calling root().
class RecordingsRootTest : public ::testing::Test {
  protected:
    // XDG_CONFIG_HOME points the preferences lookup into the temporary home, so the real user's
    // configuration has no influence on the result.
    void SetUp() override {
        fs::create_directories(home.path() / ".config");
        fs::create_directories(support());
        fs::create_directories(recordings);
        ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
        settings.appSupport = support();
    }
    // The variable belongs to the whole process and would otherwise still name this test's folder
    // in later tests.
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    fs::path support() const { return home.path() / "Library/Application Support/Qivo Recorder"; }

    // Without an argument, no choice per module is saved, and the bookmark is then still used. The
    // file goes into the default support folder, whatever settings.appSupport currently says.
    void saveAccess(std::optional<MCPModuleAccess> modules = std::nullopt) const {
        MCPAccessPolicy(true, true, true, modules).save(MCPAccessPolicy::url(support()));
    }
    // The bookmark is arbitrary bytes, so it is stored in the JSON preferences as base64 text.
    void storeBookmark(const std::string& data) const {
        home.write(".config/com.qivo.shared.json",
                   AgentJSON::object({{"qivo.output.folder.bookmark", base64Encode(data)}}).text());
    }
    // The call reports through two channels: the returned root, and the warning member, which it
    // fills in when the bookmark cannot be used.
    std::optional<fs::path> root() {
        return QivoMCP::bookmarkedRecordingsRoot(settings, home.path(), warning);
    }

    // Must stay ahead of recordings, whose initialiser uses it: members are initialised in the
    // order of their declaration.
    test::TempDir home;
    fs::path recordings = home.path() / "Music/Qivo";
    StartupSettings settings;
    std::string warning;
};

TEST_F(RecordingsRootTest, ResolvedBookmarkBecomesTheRoot) {
    saveAccess();
    storeBookmark(test::bookmarkData(recordings));
    EXPECT_EQ(root(), recordings);
    EXPECT_EQ(warning, "");
}

// The steps build on each other, each changing one thing in the state left by the last. The
// warning is never cleared, so the single check at the end covers them all.
TEST_F(RecordingsRootTest, ConditionsThatSkipTheBookmarkSilently) {
    storeBookmark(test::bookmarkData(recordings));
    EXPECT_EQ(root(), std::nullopt) << "no access settings";

    saveAccess(MCPModuleAccess{false, true});
    EXPECT_EQ(root(), std::nullopt) << "meetings module off";

    saveAccess(MCPModuleAccess{true, false});
    EXPECT_EQ(root(), recordings) << "tasks module off does not matter";

    settings.appSupport = home.path() / "Other";
    fs::create_directories(settings.appSupport);
    EXPECT_EQ(root(), std::nullopt) << "another application-support folder";

    // The extra "/./" and the closing slash make the text differ from the default path, so the
    // folders cannot be compared as plain strings.
    settings.appSupport = home.path() / "Library/Application Support/./Qivo Recorder/";
    EXPECT_EQ(root(), recordings) << "the default folder spelt differently";

    fs::remove(home.path() / ".config/com.qivo.shared.json");
    EXPECT_EQ(root(), std::nullopt) << "no preferences";
    home.write(".config/com.qivo.shared.json", R"({"other": 1})");
    EXPECT_EQ(root(), std::nullopt) << "no bookmark in the preferences";
    EXPECT_EQ(warning, "");
}

TEST_F(RecordingsRootTest, UnresolvableOrStaleBookmarkGivesThePlaceholderAndTheWarning) {
    saveAccess();
    // Taken before the swap, so it describes the original folder. Afterwards the same path leads
    // to a folder with a different inode, which makes the bookmark stale although its path exists.
    const std::string before = test::bookmarkData(recordings);
    // Replaced: same path, another folder. The old one is kept meanwhile so its inode is not reused.
    fs::rename(recordings, home.path() / "Music/Qivo.old");
    fs::create_directories(recordings);
    const struct {
        const char* description;
        std::string data;
    } cases[] = {
        {"stale", before},
        {"not JSON", "garbage"},
        {"relative path", R"({"device":1,"inode":2,"path":"Music"})"},
        {"not a folder", R"({"device":1,"inode":2,"path":"/no/such/folder"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        storeBookmark(c.data);
        // Cleared for each row, so that a warning left by the previous one cannot satisfy the
        // check.
        warning.clear();
        EXPECT_EQ(root(), support() / "MCP-Unavailable-Recordings-Root");
        EXPECT_EQ(warning, warningLine);
    }
    EXPECT_FALSE(fs::exists(support() / "MCP-Unavailable-Recordings-Root")) << "start-up creates nothing";
}

}  // namespace
}  // namespace qivo
