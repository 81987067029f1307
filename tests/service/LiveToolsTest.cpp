// The live session tools through the service: the app's session list filtered to the connection, the
// app's live state added to the journal page, and the bounded wait for new lines. The app is a
// scripted backend: no sockets.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentFailure.h"
#include "platform/Clock.h"
#include "service/AgentService.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::expectFailure;
using test::LibraryBuilder;

constexpr const char* session = "9F1E2D3C-4B5A-4968-8776-655443322110";
constexpr const char* hiddenMeeting = "2A3B4C5D-6E7F-4819-9A2B-3C4D5E6F7A8B";
using test::projectA;
constexpr const char* projectB = "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6";

std::string line(int i) {
    return AgentJSON::object({{"text", "line " + std::to_string(i)}, {"startTime", i}, {"endTime", i + 1}})
               .text() +
           "\n";
}

// Answers each tool with `answer`, counting the calls per tool.
class ScriptedApp final : public AgentBackend {
  public:
    // Receives the tool, its arguments and the number of this call to that tool, counted from 1,
    // so a script can act on a given poll. Unless replaced, it reports a session still recording.
    std::function<AgentJSON(const std::string&, const AgentJSON&, int)> answer = [](const std::string&,
                                                                                    const AgentJSON&, int) {
        return AgentJSON::object({{"state", "recording"}});
    };

    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token) override {
        int count = 0;
        {
            // The lock covers the count alone. `answer` runs after its release, so a script may
            // use calls() without deadlocking on this non-recursive mutex.
            std::lock_guard lock(mutex_);
            count = ++calls_[tool];
        }
        return answer(tool, arguments, count);
    }
    int calls(const std::string& tool) {
        std::lock_guard lock(mutex_);
        // A tool not yet called gives 0 because operator[] inserts the entry, which is why this
        // method is not const.
        return calls_[tool];
    }

  private:
    std::mutex mutex_;
    std::map<std::string, int> calls_;
};

class LiveToolsTest : public ::testing::Test {
  protected:
    LiveToolsTest() {
        builder.addMeeting({.id = session, .projectID = projectA});
        builder.addMeeting({.id = hiddenMeeting, .projectID = projectB});
        journal = builder.sidecar(session, "transcript.jsonl", line(0));
    }

    AgentService service(bool withBridge = true) const {
        // The library is opened for projectA alone, which puts hiddenMeeting out of reach. A null
        // bridge plays the app that is not running.
        return AgentService(
            builder.library({projectA}),
            {.bridge = withBridge ? app : nullptr, .allowTaskWrites = true, .allowMeetingWrites = true});
    }
    AgentJSON call(const std::string& tool, AgentJSON arguments, bool withBridge = true,
                   std::stop_token stop = {}) const {
        return service(withBridge).call(tool, arguments, stop);
    }
    // Events after the cursor given, else after every line written so far.
    AgentJSON events(AgentJSON extra = AgentJSON(JSONObject{})) const {
        extra.object()->set("session_id", session);
        if (!extra.object()->contains("after_cursor")) extra.object()->set("after_cursor", cursorAtEnd());
        return extra;
    }
    std::string cursorAtEnd() const {
        // Asks with the bridge off, so fetching the cursor neither runs the script nor adds to its
        // counts; the polls counted below depend on that. The limit must cover the whole journal,
        // or the cursor would stop short of its end.
        const AgentJSON snapshot = call("qivo_get_live_snapshot",
                                        AgentJSON::object({{"session_id", session}, {"limit", 100}}), false);
        return *snapshot["next_cursor"].string();
    }
    void append(const std::string& bytes) const {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next read.
        std::ofstream(journal, std::ios::app | std::ios::binary) << bytes;
    }

    LibraryBuilder builder;
    fs::path journal;
    std::shared_ptr<ScriptedApp> app = std::make_shared<ScriptedApp>();
};

TEST_F(LiveToolsTest, WithoutTheAppTheJournalStillReads) {
    const AgentJSON snapshot =
        call("qivo_get_live_snapshot", AgentJSON::object({{"session_id", session}}), false);
    EXPECT_EQ(snapshot["events"].array()->size(), 1U);
    EXPECT_EQ(snapshot["state_authoritative"], AgentJSON(false));
    EXPECT_FALSE(snapshot.object()->contains("live_state"));
    // Discovery has no journal to fall back on, so here the missing app is a failure.
    expectFailure([&] { call("qivo_list_live_sessions", AgentJSON(JSONObject{}), false); }, "app_unavailable",
                  "Qivo must be running to discover active sessions");
}

TEST_F(LiveToolsTest, TheAppsLiveStateIsAddedAndItsFailureSwallowed) {
    const AgentJSON page = call("qivo_read_live_events", events());
    EXPECT_EQ(page["live_state"], AgentJSON::object({{"state", "recording"}}));
    EXPECT_EQ(page["state_authoritative"], AgentJSON(true));

    AgentJSON sent;
    // The return type must be spelled out: a body that just throws would deduce void, which
    // std::function cannot convert to AgentJSON.
    app->answer = [&](const std::string&, const AgentJSON& arguments, int) -> AgentJSON {
        sent = arguments;
        throw AgentFailure("bridge_timeout", "No response from Qivo; retry with the same request_id");
    };
    const AgentJSON snapshot = call("qivo_get_live_snapshot", AgentJSON::object({{"session_id", session}}));
    EXPECT_EQ(snapshot["state_authoritative"], AgentJSON(false));
    EXPECT_FALSE(snapshot.object()->contains("live_state"));
    EXPECT_EQ(sent, AgentJSON::object({{"session_id", session}}));

    app->answer = [](const std::string&, const AgentJSON&, int) -> AgentJSON {
        throw std::runtime_error("bad reply");
    };
    EXPECT_EQ(call("qivo_read_live_events", events())["state_authoritative"], AgentJSON(false));
}

TEST_F(LiveToolsTest, WaitIsBounded) {
    // A stopped session ends a wait at once, so accepting the maximum of 20000 ms does not hold
    // the test for 20 seconds.
    app->answer = [](const std::string&, const AgentJSON&, int) {
        return AgentJSON::object({{"state", "stopped"}});
    };
    EXPECT_NO_THROW(call("qivo_read_live_events", events(AgentJSON::object({{"wait_ms", 20000}}))));
    for (const int wait : {20001, -1}) {
        SCOPED_TRACE(wait);
        expectFailure(
            [&] {
                call("qivo_read_live_events", events(AgentJSON::object({{"wait_ms", wait}})));
            },
            "invalid_arguments", "wait_ms must be 0...20000");
    }
}

TEST_F(LiveToolsTest, AWaitReturnsAtTheNextPollAfterALineArrives) {
    // The line is appended while the second poll asks the app, so the third read finds it.
    app->answer = [&](const std::string&, const AgentJSON&, int count) {
        // Poll 1 finds nothing and asks. Poll 2 has already read the journal when its question
        // triggers the append. Poll 3 reads the line, and its own question brings the count to 3.
        if (count == 2) append(line(1));
        return AgentJSON::object({{"state", "recording"}});
    };
    const AgentJSON page = call("qivo_read_live_events", events(AgentJSON::object({{"wait_ms", 20000}})));
    ASSERT_EQ(page["events"].array()->size(), 1U);
    EXPECT_EQ((*page["events"].array())[0]["sequence"], AgentJSON(1));
    EXPECT_EQ(app->calls("qivo_live_state"), 3);
}

TEST_F(LiveToolsTest, AWaitEndsAtOnceWhenTheAppReportsStopped) {
    app->answer = [](const std::string&, const AgentJSON&, int) {
        return AgentJSON::object({{"state", "stopped"}, {"session_id", session}});
    };
    const AgentJSON page = call("qivo_read_live_events", events(AgentJSON::object({{"wait_ms", 20000}})));
    EXPECT_TRUE(page["events"].array()->empty());
    EXPECT_EQ(page["live_state"]["state"], AgentJSON("stopped"));
    EXPECT_EQ(app->calls("qivo_live_state"), 1);
}

TEST_F(LiveToolsTest, AWaitWithoutNewLinesReturnsEmptyAtTheDeadline) {
    // With no app there is no state to end the wait, and nothing is appended, so the 300 ms run
    // out. The result is an ordinary empty page, not a failure.
    const AgentJSON page =
        call("qivo_read_live_events", events(AgentJSON::object({{"wait_ms", 300}})), false);
    EXPECT_TRUE(page["events"].array()->empty());
    EXPECT_EQ(page["has_more"], AgentJSON(false));
}

TEST_F(LiveToolsTest, CancellingAWaitEndsItWithoutAResult) {
    std::stop_source stop;
    app->answer = [&](const std::string&, const AgentJSON&, int count) {
        // Stops from inside the second question: its reply still comes back, but no third poll
        // follows.
        if (count == 2) stop.request_stop();
        return AgentJSON::object({{"state", "recording"}});
    };
    EXPECT_THROW(call("qivo_read_live_events", events(AgentJSON::object({{"wait_ms", 20000}})), true,
                      stop.get_token()),
                 platform::CancelledError);
    EXPECT_EQ(app->calls("qivo_live_state"), 2);
}

TEST_F(LiveToolsTest, SessionsOfMeetingsOutsideTheConnectionAreDropped) {
    const AgentJSON visible = AgentJSON::object({{"meeting_id", session}, {"state", "recording"}});
    // The same id as `session` in lower case; it must match, and come back as the app spelled it.
    const AgentJSON lowerCase = AgentJSON::object({{"meeting_id", "9f1e2d3c-4b5a-4968-8776-655443322110"}});
    AgentJSON sent;
    app->answer = [&](const std::string&, const AgentJSON& arguments, int) {
        sent = arguments;
        return AgentJSON::object({
            {"items", AgentJSON::array({
                          visible,
                          AgentJSON::object({{"meeting_id", hiddenMeeting}}),
                          AgentJSON::object({{"meeting_id", "not a uuid"}}),
                          AgentJSON::object({{"state", "recording"}}),
                          AgentJSON::object({{"meeting_id", "6C7D8E9F-0A1B-4C2D-8E3F-4A5B6C7D8E9F"}}),
                          AgentJSON("loose"),
                          lowerCase,
                      })},
            {"extra", true},
        });
    };
    // Two of seven items remain, unchanged and in the app's order. Dropped are a meeting of
    // another project, text that is no UUID, an item without an id, an id the library does not
    // hold and a bare string. The top-level `extra` goes too.
    EXPECT_EQ(call("qivo_list_live_sessions", AgentJSON(JSONObject{})),
              AgentJSON::object({{"items", AgentJSON::array({visible, lowerCase})}}));
    EXPECT_EQ(sent, AgentJSON(JSONObject{}));

    app->answer = [](const std::string&, const AgentJSON&, int) {
        return AgentJSON::object({{"items", "none"}});
    };
    EXPECT_EQ(call("qivo_list_live_sessions", AgentJSON(JSONObject{})),
              AgentJSON::object({{"items", AgentJSON(JSONArray{})}}));
    // Unlike the live state on a journal page, the app's failure reaches the caller here with its
    // code and message.
    app->answer = [](const std::string&, const AgentJSON&, int) -> AgentJSON {
        throw AgentFailure("bridge_timeout", "No response from Qivo; retry with the same request_id");
    };
    expectFailure([&] { call("qivo_list_live_sessions", AgentJSON(JSONObject{})); }, "bridge_timeout",
                  "No response from Qivo; retry with the same request_id");
}

}  // namespace
}  // namespace qivo
