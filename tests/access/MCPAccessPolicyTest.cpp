/*
 * Checks how an access policy is read from disk, written to disk and applied to tool names. The
 * loading tests put files, links, folders or a FIFO at the policy's path and compare the outcome
 * with an expected policy or an exact failure. The saving tests work in fresh temporary folders
 * and look at modes, content and leftovers. The last tests need no disk: they hand tool names to
 * policies and module sets, and tell from the failure code which check came first.
 */
#include "access/MCPAccessPolicy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Compared in full, so a change of wording in the policy code must be repeated here. `notSetUp`
// covers a missing file as well as malformed content.
const std::string notSetUp = "Open Qivo Settings \xE2\x86\x92 MCP and enable access";
const std::string notPrivate = "MCP settings must be private and owned by this user";
const std::string unsupported = "Unsupported MCP settings version";
const std::string invalidFolder = "Invalid MCP settings directory";
// A user id that no account of the test machine uses.
constexpr uid_t strangerUid = 12345;

const std::string validText =
    R"({"version":1,"enabled":true,"allowTaskWrites":false,"allowMeetingWrites":true,)"
    R"("modules":{"meetings":true,"tasks":false}})";
// The parsed form of `validText`; the two must change together. The flags in each pair differ
// (task writes off, meeting writes on; meetings on, tasks off), so a reader that swapped two keys
// would be caught.
const MCPAccessPolicy validPolicy(true, false, true, MCPModuleAccess{true, false});

// The failure that action throws, or none when it returns normally.
std::optional<AgentFailure> failureOf(const std::function<void()>& action) {
    // Only AgentFailure is caught. An exception of another type leaves the helper and fails the
    // test, so it cannot pass for a refusal.
    try {
        action();
    } catch (const AgentFailure& failure) {
        EXPECT_TRUE(failure.details().isNull());
        return failure;
    }
    return std::nullopt;
}

void expectFailure(const std::function<void()>& action, const std::string& code, const std::string& message) {
    const auto failure = failureOf(action);
    // Stops this helper before the empty optional is read; the calling test goes on.
    ASSERT_TRUE(failure.has_value()) << "expected " << code << ": " << message;
    EXPECT_EQ(failure->code(), code);
    EXPECT_EQ(failure->message(), message);
}

mode_t modeOf(const fs::path& path) {
    // The mask drops the file type and keeps the permission bits with set-user-id, set-group-id
    // and sticky.
    return platform::linkStatus(path).st_mode & 07777;
}

class AccessFileTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each starts with an empty MCP folder of
    // its own.
    void SetUp() override { fs::create_directory(dir / "MCP"); }

    TempDir dir;
    // Declared after `dir` because its initial value reads `dir`, and members are initialised in
    // order of declaration.
    const fs::path file = MCPAccessPolicy::url(dir.path());
};

TEST_F(AccessFileTest, LivesInTheMCPFolder) {
    EXPECT_EQ(file, dir.path() / "MCP" / "access.json");
}

// Pins three outcomes: a policy, `unsupported` for a whole version other than 1, and `notSetUp`
// for text of the wrong shape. Shape is judged before version, so version 2 with a missing key
// gives `notSetUp`.
TEST_F(AccessFileTest, ContentIsReadWithStrictTypes) {
    struct Case {
        const char* description;
        std::string text;
        std::optional<MCPAccessPolicy> policy;  // none: refused with `message`
        std::string message;
    };
    // Some rows guard against a lenient reader. 4294967297 is 2^32 + 1 and would turn into 1 if
    // cut to 32 bits. The number 1 must not pass for true, nor 0 for false. The last row only adds
    // spaces after valid JSON, which the grammar allows, so its size alone is the reason for
    // refusal.
    const Case cases[] = {
        {"all keys", validText, validPolicy, ""},
        {"modules null means all",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":false,"modules":null})",
         MCPAccessPolicy(true, true, false), ""},
        {"modules absent means all",
         R"({"version":1,"enabled":false,"allowTaskWrites":false,"allowMeetingWrites":false})",
         MCPAccessPolicy(false, false, false), ""},
        {"other keys ignored",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true,"theme":"dark",)"
         R"("modules":{"meetings":false,"tasks":true,"live":false}})",
         MCPAccessPolicy(true, true, true, MCPModuleAccess{false, true}), ""},
        {"whole version with a fraction part",
         R"({"version":1.0,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})",
         MCPAccessPolicy(true, true, true), ""},
        {"version 2", R"({"version":2,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})",
         std::nullopt, unsupported},
        {"version 0", R"({"version":0,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})",
         std::nullopt, unsupported},
        {"version beyond int",
         R"({"version":4294967297,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})",
         std::nullopt, unsupported},
        {"version 2 but a key missing: the shape is checked first",
         R"({"version":2,"enabled":true,"allowTaskWrites":true})", std::nullopt, notSetUp},
        {"version as text",
         R"({"version":"1","enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})", std::nullopt,
         notSetUp},
        {"version not whole",
         R"({"version":1.5,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})", std::nullopt,
         notSetUp},
        {"version missing", R"({"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})",
         std::nullopt, notSetUp},
        {"enabled as number", R"({"version":1,"enabled":1,"allowTaskWrites":true,"allowMeetingWrites":true})",
         std::nullopt, notSetUp},
        {"enabled null", R"({"version":1,"enabled":null,"allowTaskWrites":true,"allowMeetingWrites":true})",
         std::nullopt, notSetUp},
        {"allowMeetingWrites missing", R"({"version":1,"enabled":true,"allowTaskWrites":true})", std::nullopt,
         notSetUp},
        {"allowTaskWrites as text",
         R"({"version":1,"enabled":true,"allowTaskWrites":"false","allowMeetingWrites":true})", std::nullopt,
         notSetUp},
        {"modules without tasks",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true,"modules":{"meetings":true}})",
         std::nullopt, notSetUp},
        {"module flag as number",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true,)"
         R"("modules":{"meetings":true,"tasks":0}})",
         std::nullopt, notSetUp},
        {"modules as boolean",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true,"modules":true})",
         std::nullopt, notSetUp},
        {"modules as array",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true,"modules":[true,true]})",
         std::nullopt, notSetUp},
        {"truncated", validText.substr(0, validText.size() - 1), std::nullopt, notSetUp},
        {"trailing garbage", validText + "x", std::nullopt, notSetUp},
        {"array", "[" + validText + "]", std::nullopt, notSetUp},
        {"empty", "", std::nullopt, notSetUp},
        {"valid but larger than the limit", validText + std::string(platform::defaultPrivateFileLimit, ' '),
         std::nullopt, notSetUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Replaces the content of the case before, so the rows do not depend on each other.
        dir.write("MCP/access.json", c.text);
        if (c.policy) {
            EXPECT_EQ(MCPAccessPolicy::load(file), *c.policy);
        } else {
            expectFailure([&] { MCPAccessPolicy::load(file); }, "access_unavailable", c.message);
        }
    }
}

// The accepted modes 0600, 0400 and 0700 give nothing to group or others. Each refused mode has a
// bit within 077, for example 0620 the bit 020 and 0602 the bit 002, so write access alone is
// enough for a refusal.
TEST_F(AccessFileTest, OnlyAPrivateRegularFileOfThisUserIsRead) {
    struct Case {
        const char* description;
        std::function<void()> make;          // puts the item at `file`
        std::optional<std::string> message;  // none: loads validPolicy
    };
    // `mode` is captured by value because the returned function runs after this call has ended.
    const auto privateFile = [&](mode_t mode) {
        return [this, mode] { dir.write("MCP/access.json", validText, mode); };
    };
    // The link rows show that the item at the path is judged, not its target: a link to a good
    // file is refused, and a dangling one counts as not private rather than as missing.
    const Case cases[] = {
        {"mode 0600", privateFile(0600), std::nullopt},
        {"mode 0400", privateFile(0400), std::nullopt},
        {"mode 0700", privateFile(0700), std::nullopt},
        {"mode 0644", privateFile(0644), notPrivate},
        {"mode 0640", privateFile(0640), notPrivate},
        {"mode 0604", privateFile(0604), notPrivate},
        {"mode 0620", privateFile(0620), notPrivate},
        {"mode 0602", privateFile(0602), notPrivate},
        {"link to a valid private file",
         [&] { fs::create_symlink(dir.write("elsewhere.json", validText), file); }, notPrivate},
        {"dangling link", [&] { fs::create_symlink(dir / "nothing", file); }, notPrivate},
        {"folder", [&] { fs::create_directory(file); }, notPrivate},
        {"missing", [] {}, notSetUp},
        {"missing MCP folder", [&] { fs::remove(dir / "MCP"); }, notSetUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // A case may leave a link, a folder or no MCP folder at all, so the folder is rebuilt
        // before each one.
        fs::remove_all(dir / "MCP");
        fs::create_directory(dir / "MCP");
        c.make();
        if (c.message) {
            expectFailure([&] { MCPAccessPolicy::load(file); }, "access_unavailable", *c.message);
        } else {
            EXPECT_EQ(MCPAccessPolicy::load(file), validPolicy);
        }
    }
}

// A plain open of a FIFO for reading blocks until a writer appears. The load therefore runs on its
// own thread, and waiting ten seconds for it tells a refusal from a hang.
TEST_F(AccessFileTest, FIFOIsRefusedWithoutWaitingForAWriter) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto load =
        std::async(std::launch::async, [&] { return failureOf([&] { MCPAccessPolicy::load(file); }); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "load waits on the FIFO";
        // Frees a stuck load so that the test can end: `get`, like the destructor of a future from
        // std::async, would wait for the thread. Opening the write end with O_NONBLOCK fails while
        // no reader is there, hence the retry every 10 ms.
        while (load.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
    }
    const auto failure = load.get();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), "access_unavailable");
    EXPECT_EQ(failure->message(), notPrivate);
}

TEST_F(AccessFileTest, FileOfAnotherUserIsRefused) {
    // Root can read the file whoever owns it, so a refusal here comes from the owner check and not
    // from a failed open.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    dir.write("MCP/access.json", validText);
    ASSERT_EQ(::chown(file.c_str(), strangerUid, ::getgid()), 0);
    expectFailure([&] { MCPAccessPolicy::load(file); }, "access_unavailable", notPrivate);
}

// The three policies cover modules left out, given as mixed and given as both off, so the round
// trip must keep each form apart.
TEST(AccessSaveTest, CreatesPrivateFoldersAndFileAndReadsBackEqual) {
    const MCPAccessPolicy policies[] = {validPolicy, MCPAccessPolicy(true, true, true),
                                        MCPAccessPolicy(false, false, false, MCPModuleAccess{false, false})};
    for (const MCPAccessPolicy& policy : policies) {
        TempDir dir;
        // Neither the application-support folder nor its MCP folder exist yet.
        const fs::path file = MCPAccessPolicy::url(dir / "support");
        policy.save(file);
        EXPECT_TRUE(S_ISDIR(platform::linkStatus(dir / "support" / "MCP").st_mode));
        EXPECT_EQ(modeOf(dir / "support" / "MCP"), 0700u);
        EXPECT_TRUE(S_ISREG(platform::linkStatus(file).st_mode));
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(MCPAccessPolicy::load(file), policy);
        // Exactly one entry: no temporary file may stay beside the saved one.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "support" / "MCP"), fs::directory_iterator()),
                  1);
    }
}

// Pins the bytes: no spaces, keys in alphabetical order, and no "modules" key when the policy was
// built without modules. The second save also shows that the key from the first does not survive.
TEST(AccessSaveTest, WritesCompactJSONWithoutModulesWhenThereAreNone) {
    TempDir dir;
    const fs::path file = MCPAccessPolicy::url(dir.path());
    validPolicy.save(file);
    EXPECT_EQ(platform::readFile(file, 1000),
              R"({"allowMeetingWrites":true,"allowTaskWrites":false,"enabled":true,)"
              R"("modules":{"meetings":true,"tasks":false},"version":1})");
    MCPAccessPolicy(true, false, false).save(file);
    EXPECT_EQ(platform::readFile(file, 1000),
              R"({"allowMeetingWrites":false,"allowTaskWrites":false,"enabled":true,"version":1})");
}

// Starts from a folder with 0755 and a file with 0644, so the checks for 0700 and 0600 prove that
// saving tightens what is already there.
TEST(AccessSaveTest, ReplacesAnExistingFileAndMakesEverythingPrivate) {
    TempDir dir;
    fs::create_directory(dir / "MCP");
    fs::permissions(dir / "MCP", fs::perms(0755));
    const fs::path file = dir.write("MCP/access.json", "old", 0644);
    // A second name for the old file shows that it was replaced, not rewritten in place.
    fs::create_hard_link(file, dir / "old");
    validPolicy.save(file);
    EXPECT_EQ(modeOf(dir / "MCP"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(MCPAccessPolicy::load(file), validPolicy);
    // Writing in place would have changed this name too, as both led to the same file. The link
    // lies outside MCP, so the count below stays 1.
    EXPECT_EQ(platform::readFile(dir / "old", 100), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "MCP"), fs::directory_iterator()), 1);
}

TEST(AccessSaveTest, RefusesAFolderThatIsNotADirectoryOfThisUser) {
    struct Case {
        const char* description;
        std::function<void(const TempDir&)> make;  // puts something other than our folder at MCP
        bool needsRoot;
    };
    // The regular file has mode 0700, so only its type can be the reason for refusal. The linked
    // folder is a real one, which shows that a link is not accepted in its place.
    const Case cases[] = {
        {"regular file", [](const TempDir& dir) { dir.write("MCP", "", 0700); }, false},
        {"link to a folder",
         [](const TempDir& dir) {
             fs::create_directory(dir / "real");
             fs::create_symlink(dir / "real", dir / "MCP");
         },
         false},
        {"folder of another user",
         [](const TempDir& dir) {
             fs::create_directory(dir / "MCP");
             // A failed ASSERT leaves only this lambda, so the case would go on with a folder that
             // still belongs to the test's user.
             ASSERT_EQ(::chown((dir / "MCP").c_str(), strangerUid, ::getgid()), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Leaves out one row instead of skipping the test, so the others still run without root.
        if (c.needsRoot && ::geteuid() != 0) continue;
        TempDir dir;
        c.make(dir);
        // Taken before the save to show that a refused item does not get its mode changed.
        const mode_t before = modeOf(dir / "MCP");
        expectFailure([&] { validPolicy.save(MCPAccessPolicy::url(dir.path())); }, "access_unavailable",
                      invalidFolder);
        EXPECT_EQ(modeOf(dir / "MCP"), before);
        // Matters for the link row, where a save that followed the link would write here; in the
        // other rows the path does not exist anyway.
        EXPECT_FALSE(fs::exists(dir / "real" / "access.json"));
    }
}

// A regular file stands where a parent folder is needed. The error must arrive as
// std::system_error, not turned into an AgentFailure.
TEST(AccessSaveTest, FileSystemErrorsPassThrough) {
    TempDir dir;
    dir.write("support", "");
    try {
        validPolicy.save(MCPAccessPolicy::url(dir / "support"));
        ADD_FAILURE() << "saved below a regular file";
    } catch (const std::system_error& error) {
        // Equality of error codes includes the category, so ENOTDIR reported under another
        // category would fail here.
        EXPECT_EQ(error.code(), std::error_code(ENOTDIR, std::generic_category()));
    }
}

// Fixes the order of the checks: the main switch, then the module, then the right to write. Rows
// with two reasons to refuse show which one is reported.
TEST(AccessAuthorizeTest, JudgesEachToolInOrder) {
    const MCPAccessPolicy everything(true, true, true);
    const MCPAccessPolicy disabled(false, true, true);
    const MCPAccessPolicy disabledTasksOff(false, true, true, MCPModuleAccess{true, false});
    const MCPAccessPolicy tasksOnly(true, true, true, MCPModuleAccess{false, true});
    const MCPAccessPolicy meetingsOnlyReadOnly(true, false, false, MCPModuleAccess{true, false});
    const MCPAccessPolicy noModules(true, true, true, MCPModuleAccess{false, false});
    const MCPAccessPolicy noTaskWrites(true, false, true);
    const MCPAccessPolicy noMeetingWrites(true, true, false);
    const MCPAccessPolicy readOnly(true, false, false);

    const std::string ok;
    const std::string module = "This module is disabled or absent from this Qivo build";
    const std::string taskWrites = "Task changes are disabled in Qivo Settings";
    const std::string meetingWrites = "Meeting changes are disabled in Qivo Settings";
    struct Case {
        const char* description;
        // Refers to the policies declared above, which outlive the table.
        const MCPAccessPolicy& policy;
        const char* tool;
        std::string code;  // empty: allowed
        std::string message;
    };
    // Status and search pass with both modules off, yet not when access is disabled. Creating a
    // task with the module and task writes both off reports "module_unavailable", not "read_only".
    // Each write switch is also tried against the other kind of change, which must stay allowed.
    const Case cases[] = {
        {"disabled refuses even the status", disabled, "qivo_get_status", "disabled",
         "MCP is disabled in Qivo Settings"},
        {"disabled refuses search", disabled, "qivo_search", "disabled", "MCP is disabled in Qivo Settings"},
        {"disabled refuses a change", disabled, "qivo_create_task", "disabled",
         "MCP is disabled in Qivo Settings"},
        {"disabled comes before the module", disabledTasksOff, "qivo_list_tasks", "disabled",
         "MCP is disabled in Qivo Settings"},
        {"all on: meeting change", everything, "qivo_merge_meetings", ok, ok},
        {"all on: task change", everything, "qivo_apply_task_changes", ok, ok},
        {"meetings off: meeting read", tasksOnly, "qivo_get_meeting", "module_unavailable", module},
        {"meetings off: transcript", tasksOnly, "qivo_get_transcript", "module_unavailable", module},
        {"meetings off: summary job", tasksOnly, "qivo_get_summary_job", "module_unavailable", module},
        {"meetings off: search stays", tasksOnly, "qivo_search", ok, ok},
        {"meetings off: status stays", tasksOnly, "qivo_get_status", ok, ok},
        {"meetings off: task read", tasksOnly, "qivo_list_tasks", ok, ok},
        {"meetings off: task project", tasksOnly, "qivo_get_task_project", ok, ok},
        {"tasks off: task read", meetingsOnlyReadOnly, "qivo_list_task_assignees", "module_unavailable",
         module},
        {"tasks off: request receipt", meetingsOnlyReadOnly, "qivo_get_task_request", "module_unavailable",
         module},
        {"module off wins over writes off", meetingsOnlyReadOnly, "qivo_create_task", "module_unavailable",
         module},
        {"module on, meeting writes off", meetingsOnlyReadOnly, "qivo_rename_meeting", "read_only",
         meetingWrites},
        {"no modules: search stays", noModules, "qivo_search", ok, ok},
        {"no modules: status stays", noModules, "qivo_get_status", ok, ok},
        {"no modules: meetings", noModules, "qivo_list_meetings", "module_unavailable", module},
        {"no modules: tasks", noModules, "qivo_get_task", "module_unavailable", module},
        {"task writes off: create task", noTaskWrites, "qivo_create_task", "read_only", taskWrites},
        {"task writes off: batch", noTaskWrites, "qivo_apply_task_changes", "read_only", taskWrites},
        {"task writes off: assignee", noTaskWrites, "qivo_create_task_assignee", "read_only", taskWrites},
        {"task writes off: task read", noTaskWrites, "qivo_list_tasks", ok, ok},
        {"task writes off: meeting change", noTaskWrites, "qivo_move_meeting", ok, ok},
        {"meeting writes off: summary", noMeetingWrites, "qivo_regenerate_summary", "read_only",
         meetingWrites},
        {"meeting writes off: merge", noMeetingWrites, "qivo_merge_meetings", "read_only", meetingWrites},
        {"meeting writes off: app read", noMeetingWrites, "qivo_get_merge_job", ok, ok},
        {"meeting writes off: task change", noMeetingWrites, "qivo_delete_task_group", ok, ok},
        {"read-only: task change", readOnly, "qivo_set_task_completed", "read_only", taskWrites},
        {"read-only: meeting change", readOnly, "qivo_move_meeting", "read_only", meetingWrites},
        {"read-only: summary models", readOnly, "qivo_list_summary_models", ok, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        if (c.code.empty()) {
            EXPECT_NO_THROW(c.policy.authorize(c.tool));
        } else {
            expectFailure([&] { c.policy.authorize(c.tool); }, c.code, c.message);
        }
    }
}

// The names fit a search for "_task" anywhere in the tool name: "x_tasky" counts as a task tool,
// while "task_x" and the empty name fall to meetings. A new tool's name therefore decides which
// module switch governs it.
TEST(AccessAuthorizeTest, ModuleOfAToolIsDecidedByItsName) {
    const MCPModuleAccess tasksOnly{false, true};
    const MCPModuleAccess meetingsOnly{true, false};
    const char* taskNames[] = {"qivo_list_tasks", "qivo_get_task", "qivo_list_task_projects", "x_tasky"};
    const char* meetingNames[] = {"qivo_get_meeting", "qivo_list_folders", "qivo_get_summary", "task_x", ""};
    for (const char* name : taskNames) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(tasksOnly.permits(name));
        EXPECT_FALSE(meetingsOnly.permits(name));
    }
    for (const char* name : meetingNames) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(tasksOnly.permits(name));
        EXPECT_TRUE(meetingsOnly.permits(name));
    }
    // These two belong to neither module and pass with both off.
    for (const char* name : {"qivo_get_status", "qivo_search"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(MCPModuleAccess({false, false}).permits(name));
    }
    expectFailure([&] { meetingsOnly.authorize("qivo_list_tasks"); }, "module_unavailable",
                  "This module is disabled or absent from this Qivo build");
    // A default-built module set permits task tools, and a policy built without modules reports
    // both as active, so leaving modules out means no restriction.
    EXPECT_NO_THROW(MCPModuleAccess{}.authorize("qivo_list_tasks"));
    EXPECT_EQ(MCPAccessPolicy(true, true, true).activeModules(), (MCPModuleAccess{true, true}));
    EXPECT_EQ(MCPAccessPolicy(true, true, true, tasksOnly).activeModules(), tasksOnly);
}

}  // namespace
}  // namespace qivo
