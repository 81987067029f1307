// The tool service: which tools a connection sees, the fixed gating order of a call, forwarding with
// the scope keys, and the status tool. The app is a scripted backend: no sockets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/MCPAccessPolicy.h"
#include "fixtures/Identifiers.h"
#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"
#include "json/MCPContract.h"
#include "service/AgentService.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;

// The fixture files this meeting under project A and the next one under project B. The second is
// hidden only from a connection whose meeting scope leaves project B out.
constexpr const char* visibleMeeting = "9F1E2D3C-4B5A-4968-8776-655443322110";
constexpr const char* hiddenMeeting = "2A3B4C5D-6E7F-4819-9A2B-3C4D5E6F7A8B";
using test::projectA;
constexpr const char* projectB = "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6";
// Well formed enough to pass argument validation; the scripted app never compares it with a stored
// revision.
const std::string revision(64, 'a');

// Records every call and answers with `answer` (which may throw).
class ScriptedApp final : public AgentBackend {
  public:
    // By default the reply echoes the call, so a test can read from the result exactly which
    // arguments were forwarded, scope keys included.
    std::function<AgentJSON(const std::string&, const AgentJSON&)> answer = [](const std::string& tool,
                                                                               const AgentJSON& arguments) {
        return AgentJSON::object({{"tool", tool}, {"arguments", arguments}});
    };
    std::vector<std::string> tools;

    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token) override {
        {
            // The call is recorded before it is answered, so one whose answer throws still counts.
            // The lock is released before `answer` runs; it covers only the list, and tests read
            // that list once their calls have returned.
            std::lock_guard lock(mutex_);
            tools.push_back(tool);
        }
        return answer(tool, arguments);
    }

  private:
    std::mutex mutex_;
};

// Gives each test its own library folder and scripted app. The services a test builds share that
// one app, so a changed `answer` reaches services built earlier, and `tools` adds up over all of
// them.
class AgentServiceTest : public ::testing::Test {
  protected:
    AgentServiceTest() {
        // Two meetings in two projects; the connection below may see project A only.
        temp.write(
            "library.json",
            AgentJSON::object(
                {
                    {"version", 4},
                    {"recordings", AgentJSON::array({
                                       AgentJSON::object({{"id", visibleMeeting}, {"projectID", projectA}}),
                                       AgentJSON::object({{"id", hiddenMeeting}, {"projectID", projectB}}),
                                   })},
                })
                .text());
    }

    // The connection's options: reading or writing with the stand-in app; withoutApp and underSettings
    // change one of them.
    AgentServiceOptions reading() const { return {.bridge = app}; }
    // Both write switches are on here. They are separate, and tests that need just one of them
    // build the options themselves.
    AgentServiceOptions writing() const {
        return {.bridge = app, .allowTaskWrites = true, .allowMeetingWrites = true};
    }
    // Works on its own copy of the options, so the fixture's app stays in place for other
    // services.
    static AgentServiceOptions withoutApp(AgentServiceOptions options) {
        options.bridge = nullptr;
        return options;
    }
    // Only names the settings file and does not create it. Used without `withSettings`, it gives a
    // connection whose settings file is missing.
    AgentServiceOptions underSettings(AgentServiceOptions options) const {
        options.accessFile = MCPAccessPolicy::url(temp.path());
        return options;
    }

    // The scopes hold project identifiers. An empty set, the default, leaves the connection
    // unrestricted rather than letting it see nothing.
    AgentService service(AgentServiceOptions options, std::set<std::string> meetingScope = {},
                         std::set<std::string> taskScope = {}) {
        return AgentService(
            LocalLibrary(temp.path(), std::nullopt, std::move(meetingScope), std::move(taskScope)),
            std::move(options));
    }
    // A writing connection under these settings.
    AgentService withSettings(const MCPAccessPolicy& policy) {
        // Saved before the service is built, so the file is there from its start. Each call writes
        // to the same path, so the policy saved last in a test is the one on disk.
        policy.save(MCPAccessPolicy::url(temp.path()));
        return service(underSettings(writing()));
    }

    static std::vector<std::string> names(const std::vector<const AgentTool*>& tools) {
        std::vector<std::string> result;
        for (const AgentTool* tool : tools) result.push_back(tool->name);
        return result;
    }
    // Returns the failure by value so it can be examined after the handler ends. Other exception
    // types are not caught and fail the test by themselves; a call that succeeds is reported here,
    // and the empty failure then matches none of the expected codes.
    static AgentFailure failureOf(AgentService& service, const std::string& tool,
                                  const AgentJSON& arguments) {
        try {
            service.call(tool, arguments, {});
        } catch (const AgentFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << tool << " did not fail";
        return AgentFailure("", "");
    }

    test::TempDir temp;
    // Shared ownership lets a service hold the app as its bridge while the test goes on scripting
    // it and reading its calls.
    std::shared_ptr<ScriptedApp> app = std::make_shared<ScriptedApp>();
};

TEST_F(AgentServiceTest, AvailableToolsFollowSwitchesAndSettings) {
    // The whole catalog: 21 reading tools and 16 mutations.
    EXPECT_EQ(service(writing()).availableTools().size(), 37u);
    // The service is a temporary that is gone after this statement, while the pointers are still
    // read below, so the tools must not belong to the service.
    const std::vector<const AgentTool*> readable = service(reading()).availableTools();
    EXPECT_EQ(readable.size(), 21u) << "the 16 mutations are hidden";
    for (const AgentTool* tool : readable)
        EXPECT_FALSE(AgentTools::mutations().contains(tool->name)) << tool->name;

    // Has to come before the first `withSettings` in this test, which would create the file.
    // Without it even a writing connection gets no tools.
    EXPECT_TRUE(service(underSettings(writing())).availableTools().empty()) << "settings file missing";
    EXPECT_TRUE(withSettings(MCPAccessPolicy(false, true, true)).availableTools().empty()) << "MCP off";
    // Of the 37 tools 12 disappear, which leaves the 21 reading tools and the 4 mutations that do
    // not depend on task writes.
    EXPECT_EQ(withSettings(MCPAccessPolicy(true, false, true)).availableTools().size(), 25u)
        << "task writes off in the settings";

    // The module flags are meetings first, then tasks, so this turns meetings off and keeps tasks.
    const std::vector<std::string> tasksOnly =
        names(withSettings(MCPAccessPolicy(true, true, true, MCPModuleAccess{false, true})).availableTools());
    for (const std::string& name : tasksOnly) {
        EXPECT_TRUE(name == "qivo_get_status" || name == "qivo_search" ||
                    name.find("_task") != std::string::npos)
            << name;
    }
    // Two tools belong to neither module, status and search; the other 18 are task tools.
    EXPECT_EQ(tasksOnly.size(), 2u + 18u);
    EXPECT_EQ(tasksOnly.front(), "qivo_get_status") << "catalog order";
}

// A case that breaks two rules at once shows by its failure code which rule is checked first.
// Swapping two checks in the service would change the code, even though the call would still be
// refused.
TEST_F(AgentServiceTest, GatingOrder) {
    // The source_ref names the hidden meeting, so depending on the connection this one call can
    // fail as read-only, for want of the app, or because the meeting cannot be seen.
    const AgentJSON createTask =
        AgentJSON::object({{"title", "T"},
                           {"project_id", projectA},
                           {"request_id", "r1"},
                           {"source_ref", AgentJSON::object({{"meeting_id", hiddenMeeting}})}});
    const AgentJSON rename =
        AgentJSON::object({{"meeting_id", hiddenMeeting}, {"title", "New"}, {"expected_revision", revision}});
    const char* const readOnly =
        "This connection is restricted to reading. Remove --read-only and reconnect to use editing allowed "
        "in "
        "Qivo Settings";
    const struct {
        const char* description;
        // A function rather than a finished service, because two cases save different policies to
        // the same file. Built when its case runs, each service finds its own policy there.
        std::function<AgentService()> make;
        const char* tool;
        AgentJSON arguments;
        const char* code;
        const char* message;
    } cases[] = {
        {"settings come first", [&] { return withSettings(MCPAccessPolicy(false, true, true)); },
         "qivo_get_status", AgentJSON::object({{"x", 1}}), "disabled", "MCP is disabled in Qivo Settings"},
        {"validation before routing", [&] { return service(writing()); }, "qivo_get_status",
         AgentJSON::object({{"x", 1}}), "invalid_arguments", "Unknown argument: x"},
        {"read-only before the bridge", [&] { return service(withoutApp(reading())); }, "qivo_create_task",
         createTask, "read_only", readOnly},
        {"task change: bridge before source_ref", [&] { return service(withoutApp(writing()), {projectA}); },
         "qivo_create_task", createTask, "app_unavailable", "Enable MCP in Qivo and keep the app running"},
        {"task change: source_ref must be visible", [&] { return service(writing(), {projectA}); },
         "qivo_create_task", createTask, "not_found", "Meeting unavailable in this connection"},
        {"task change: source_ref needs the meetings module",
         [&] {
             // Tasks are on and no scope is set, so the switched-off meetings module is what
             // refuses the reference to a meeting.
             return withSettings(MCPAccessPolicy(true, true, true, MCPModuleAccess{false, true}));
         },
         "qivo_create_task", createTask, "module_unavailable",
         "This module is disabled or absent from this Qivo build"},
        {"meeting change: read-only first", [&] { return service(reading(), {projectA}); },
         "qivo_rename_meeting", rename, "read_only", readOnly},
        {"task writes alone leave meeting changes read-only",
         [&] { return service({.allowTaskWrites = true}); }, "qivo_rename_meeting", rename, "read_only",
         readOnly},
        {"meeting writes alone leave task changes read-only",
         [&] { return service({.allowMeetingWrites = true}); }, "qivo_create_task", createTask, "read_only",
         readOnly},
        {"meeting change: lookup before the bridge",
         [&] { return service(withoutApp(writing()), {projectA}); }, "qivo_rename_meeting", rename,
         "not_found", "Meeting unavailable in this connection"},
        {"app read: no bridge", [&] { return service(withoutApp(reading())); }, "qivo_get_merge_job",
         AgentJSON::object({{"request_id", "r1"}}), "app_unavailable",
         "Enable MCP in Qivo and keep the app running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        AgentService subject = c.make();
        const AgentFailure failure = failureOf(subject, c.tool, c.arguments);
        EXPECT_EQ(failure.code(), c.code);
        EXPECT_EQ(failure.message(), c.message);
    }
    // Checked once after the loop, since the list gathers the calls from every case. The cases
    // that do have a bridge are the ones that could add to it.
    EXPECT_TRUE(app->tools.empty()) << "no refused call reaches the app";
}

TEST_F(AgentServiceTest, ForwardedCallsCarryTheScopeAndComeBackUnchanged) {
    // The two scopes differ on purpose: the task call below must carry the task scope, project B
    // alone, and the merge job call the meeting scope with both projects.
    AgentService scoped = service(writing(), {projectB, projectA}, {projectB});
    // The task identifier borrows a meeting's, as the scripted app looks nothing up.
    const AgentJSON update = AgentJSON::object(
        {{"task_id", visibleMeeting}, {"request_id", "r1"}, {"expected_revision", revision}});
    EXPECT_EQ(scoped.call("qivo_update_task", update, {}),
              AgentJSON::object(
                  {{"tool", "qivo_update_task"},
                   {"arguments", AgentJSON::object({{"task_id", visibleMeeting},
                                                    {"request_id", "r1"},
                                                    {"expected_revision", revision},
                                                    {"_task_projects", AgentJSON::array({projectB})}})}}));
    EXPECT_EQ(scoped.call("qivo_get_merge_job", AgentJSON::object({{"request_id", "r1"}}), {})["arguments"],
              AgentJSON::object(
                  {{"request_id", "r1"}, {"_meeting_projects", AgentJSON::array({projectA, projectB})}}))
        << "scope sorted ascending";
    // The scope key is sent even when there is no restriction, as an empty array rather than being
    // left out.
    EXPECT_EQ(service(writing()).call("qivo_list_summary_models", AgentJSON(JSONObject{}), {})["arguments"],
              AgentJSON::object({{"_meeting_projects", AgentJSON(JSONArray{})}}))
        << "an unrestricted connection sends an empty scope";

    // The service built above shares this app, so its next call meets the new answer. Code,
    // message and details must all arrive as thrown, not wrapped in another failure.
    app->answer = [](const std::string&, const AgentJSON&) -> AgentJSON {
        throw AgentFailure("revision_conflict", "Changed meanwhile", AgentJSON::object({{"id", "x"}}));
    };
    EXPECT_EQ(failureOf(scoped, "qivo_update_task", update),
              AgentFailure("revision_conflict", "Changed meanwhile", AgentJSON::object({{"id", "x"}})));
}

// Unlike other tools that need the app, status answers without it and reports the trouble inside
// its "app" part.
TEST_F(AgentServiceTest, Status) {
    const auto status = [](AgentService subject) {
        return subject.call("qivo_get_status", AgentJSON(JSONObject{}), {});
    };

    const AgentJSON alone = status(service(withoutApp(writing()), {projectB, projectA}));
    // Stops the test here if the reply is not an object, as the next line follows the pointer.
    ASSERT_NE(alone.object(), nullptr);
    EXPECT_EQ(alone.object()->size(), 13u);
    EXPECT_EQ(
        alone["app"],
        AgentJSON::object({{"available", false},
                           {"error", AgentFailure("app_unavailable", "Qivo is not connected").json()}}));
    EXPECT_EQ(alone["task_writes_available"], AgentJSON(false));
    // Requested reflects the connection's own switch, available also needs the app's consent. With
    // writes switched on and no app, the first is true and the second false.
    EXPECT_EQ(alone["task_writes_requested"], AgentJSON(true));
    EXPECT_EQ(alone["meeting_projects"], AgentJSON::array({projectA, projectB}));
    EXPECT_EQ(alone["task_projects"], AgentJSON(JSONArray{}));
    EXPECT_EQ(alone["capabilities"], MCPContract::capabilities());
    EXPECT_EQ(alone["modules"], AgentJSON::object({{"meetings", true}, {"tasks", true}}));
    EXPECT_EQ(alone["search_mode"], AgentJSON("full_scan"));
    EXPECT_EQ(alone["contract_version"], AgentJSON(2));
    EXPECT_EQ(alone["mcp_version"], AgentJSON("1.3.0"));

    // One switch is a real true and the other the string "yes", to show that a value of another
    // type does not enable writing.
    app->answer = [](const std::string&, const AgentJSON&) {
        return AgentJSON::object(
            {{"contract_version", 2}, {"task_writes_enabled", true}, {"meeting_writes_enabled", "yes"}});
    };
    const AgentJSON connected = status(service(writing()));
    EXPECT_EQ(connected["app"]["task_writes_enabled"], AgentJSON(true))
        << "the app part is embedded unchanged";
    EXPECT_EQ(connected["task_writes_available"], AgentJSON(true));
    EXPECT_EQ(connected["meeting_writes_available"], AgentJSON(false)) << "only the JSON value true counts";
    // The app still reports task writes as enabled, so here the connection's own switch alone
    // makes them unavailable.
    EXPECT_EQ(status(service(reading()))["task_writes_available"], AgentJSON(false))
        << "read-only connection";
    // Two calls, from the writing and the reading connection; the first status had no bridge to
    // call. A read-only connection therefore asks the app as well.
    EXPECT_EQ(app->tools, std::vector<std::string>({"qivo_get_status", "qivo_get_status"}));

    app->answer = [](const std::string&, const AgentJSON&) -> AgentJSON {
        throw AgentFailure("incompatible_version", "Running Qivo and MCP helper have different contracts");
    };
    EXPECT_EQ(status(service(writing()))["app"]["error"]["code"], AgentJSON("incompatible_version"));
    // An exception other than AgentFailure is replaced by a general failure, so its text, "bad
    // reply", does not reach the client.
    app->answer = [](const std::string&, const AgentJSON&) -> AgentJSON {
        throw std::runtime_error("bad reply");
    };
    EXPECT_EQ(status(service(writing()))["app"]["error"],
              AgentFailure("app_unavailable", "Qivo is unavailable").json());
    // The app still throws here, so the modules are seen to come from the settings and not from
    // its reply.
    EXPECT_EQ(
        status(withSettings(MCPAccessPolicy(true, true, true, MCPModuleAccess{true, false})))["modules"],
        AgentJSON::object({{"meetings", true}, {"tasks", false}}));
}

}  // namespace
}  // namespace qivo
