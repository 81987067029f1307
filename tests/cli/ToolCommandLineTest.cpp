// The command lines of the helper programs qivo-mcp-token and make-sample-library: every argument that
// starts with "-" is an option, so a mistyped one is refused and never names what gets created.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "access/MCPHTTPToken.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDir.h"
#include "json/MCPContract.h"

namespace qivo::test {
namespace {

namespace fs = std::filesystem;

struct Ended {
    int status;
    std::string out;
    std::string err;
};

// Output is collected before waiting, since a child that fills a pipe cannot exit until someone
// reads from it.
Ended run(const char* program, std::vector<std::string> arguments) {
    ChildProcess child(program, std::move(arguments));
    Ended result;
    result.out = child.readAll();
    result.err = child.readErrors();
    result.status = child.wait();
    return result;
}

// Everything under a folder, as paths relative to it.
std::vector<std::string> contents(const fs::path& folder) {
    // Folders are listed as well as files, so even an empty folder left behind counts as something
    // created. Directory order is unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A request for help wins wherever it stands, even after an unknown option: "--bogus --help"
// prints the usage and exits with 0. Other misuse exits with 1 and leaves standard output empty.
// An option's value may not start with a dash here, so "-x" is refused as the folder.
TEST(TokenProgram, EveryArgumentThatStartsWithADashIsAnOption) {
    const std::string usageStart = "Usage: qivo-mcp-token [--app-support PATH] [--] IDENTITY\n";
    const struct {
        const char* description;
        std::vector<std::string> arguments;
        int status;
        std::string out;  // a prefix of standard output
        std::string err;  // a prefix of standard error
    } rows[] = {
        {"--help", {"--help"}, 0, usageStart, ""},
        {"--help after an identity", {"desk", "--help"}, 0, usageStart, ""},
        {"--help after an unknown option", {"--bogus", "--help"}, 0, usageStart, ""},
        {"--version",
         {"--version"},
         0,
         "qivo-mcp-token " + std::string(MCPContract::serverVersion) + "\n",
         ""},
        {"a short option", {"-h"}, 1, "", usageStart},
        {"-V", {"-V"}, 1, "", usageStart},
        {"an unknown long option", {"--bogus", "desk"}, 1, "", usageStart},
        {"a lone dash", {"-"}, 1, "", usageStart},
        {"two identities", {"desk", "lab"}, 1, "", usageStart},
        {"no identity", {"--"}, 1, "", usageStart},
        {"an option as the folder's value",
         {"--app-support", "-x", "desk"},
         1,
         "",
         "qivo-mcp-token: Missing value for --app-support\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        TempDir support;
        // The row's arguments follow a valid support folder, so anything created by mistake would
        // land in the temporary folder inspected below. In the row that gives --app-support again,
        // it is the second one that fails.
        std::vector<std::string> arguments = {"--app-support", support.path().string()};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const Ended result = run(QIVO_MCP_TOKEN, arguments);
        EXPECT_EQ(result.status, row.status);
        // Only the beginning is compared, because the usage text goes on after the line given in
        // the row.
        EXPECT_EQ(result.out.substr(0, row.out.size()), row.out);
        EXPECT_EQ(result.err.substr(0, row.err.size()), row.err);
        // An empty prefix matches any text, so a stream that must stay silent needs this separate
        // check.
        if (row.out.empty()) {
            EXPECT_EQ(result.out, "");
        }
        if (row.err.empty()) {
            EXPECT_EQ(result.err, "");
        }
        EXPECT_TRUE(contents(support.path()).empty()) << "nothing is created";
    }
}

// After "--" the word "-h" is an ordinary identity. The program prints the path of the token file,
// and that file must be where MCPHTTPToken::url puts it and load as 64 characters.
TEST(TokenProgram, AnIdentityThatStartsWithADashComesAfterTheEndOfOptions) {
    TempDir support;
    const Ended result = run(QIVO_MCP_TOKEN, {"--app-support", support.path().string(), "--", "-h"});
    const fs::path file = MCPHTTPToken::url(support.path(), "-h");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, file.string() + "\n");
    EXPECT_EQ(MCPHTTPToken::load(file).size(), 64u);
}

// Requested help goes to standard output with status 0. Misuse sends the same usage to standard
// error with status 2, where the token program uses 1.
TEST(SampleLibraryProgram, OptionsAreNeverTheFolder) {
    TempDir work;
    // Only named here, not created. A run that wrongly accepted its arguments would make it inside
    // work, where the check for emptiness finds it.
    const std::string folder = (work / "library").string();
    const struct {
        const char* description;
        std::vector<std::string> arguments;
        int status;
        bool usageOnOutput;
    } rows[] = {
        {"--help", {"--help"}, 0, true},
        {"--help before a folder", {"--help", folder}, 0, true},
        {"an unknown option", {"--bogus", folder}, 2, false},
        {"a short option after the folder", {folder, "-n"}, 2, false},
        {"no folder", {"--"}, 2, false},
        {"too many operands", {folder, "1", "100", "extra"}, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        const Ended result = run(QIVO_SAMPLE_LIBRARY, row.arguments);
        EXPECT_EQ(result.status, row.status);
        // Exactly one stream carries the usage, and the other has to be empty.
        const std::string& usage = row.usageOnOutput ? result.out : result.err;
        EXPECT_TRUE(usage.starts_with("usage: make-sample-library [--] FOLDER")) << usage;
        EXPECT_EQ(row.usageOnOutput ? result.err : result.out, "");
        EXPECT_TRUE(contents(work.path()).empty()) << "nothing is written";
        // A relative path is resolved against the current folder, so a program that took --help as
        // its destination would leave a folder of that name there, outside work.
        EXPECT_FALSE(fs::exists("--help")) << "nothing is written where the program runs either";
    }
    // After "--" a folder may start with a dash: two meetings of a small transcript.
    const fs::path dashed = work / "-library";
    // This is the one run meant to write something, so it has to come after the loop, whose rows
    // need work to stay empty.
    EXPECT_EQ(run(QIVO_SAMPLE_LIBRARY, {"--", dashed.string(), "2", "100"}).status, 0);
    EXPECT_TRUE(fs::exists(dashed / "support" / "library.json"));
}

}  // namespace
}  // namespace qivo::test
