/*
 * Checks that the fixture's settings file lies where the access policy looks for it, is open to
 * its owner alone and loads with everything allowed, and that builder and library agree on the
 * recordings folder.
 */
#include "fixtures/LibraryBuilder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "access/MCPAccessPolicy.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::LibraryBuilder;

// Later tests lean on the builder's settings file being one the policy accepts as private.
TEST(LibraryBuilder, SettingsFileIsPrivateAndAllowsEverything) {
    LibraryBuilder builder(LibraryBuilder::Root::defaultRoot);
    const fs::path file = builder.allowEverything();
    EXPECT_EQ(file, MCPAccessPolicy::url(builder.support()));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // fails too.
    EXPECT_EQ(platform::linkStatus(file).st_mode & 07777, 0600u);
    EXPECT_EQ(platform::linkStatus(file.parent_path()).st_mode & 07777, 0700u);
    EXPECT_EQ(MCPAccessPolicy::load(file), MCPAccessPolicy(true, true, true, MCPModuleAccess{true, true}));

    EXPECT_EQ(builder.recordings(), builder.support() / "Recordings");
    EXPECT_EQ(builder.library().recordingsRoot(), builder.support() / "Recordings");
}

}  // namespace
}  // namespace qivo
