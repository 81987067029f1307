// Following a meeting while it is recorded, through the real binary over stdio, with the bridge peer
// playing a recording into the journal as the app does; and waits that must not hold up other work.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "StdioSession.h"
#include "fixtures/Identifiers.h"

namespace qivo::test {
namespace {

// Drives the binary over stdio while a meeting's journal grows or stands still. The fixture
// creates a library with one meeting, a name for one speaker and an empty journal. One test lets
// the peer play the lines of recording() into that journal and reads them back page by page,
// passing each page's next_cursor to the next call. The other fills the journal at once, parks
// many waiting reads at its end and checks that other requests are answered and cancelled reads
// stay silent.
constexpr const char* meeting = "9F1E2D3C-4B5A-4968-8776-655443322110";
constexpr const char* project = test::projectA;
// Sets both the number of lines written and the number of events expected.
constexpr int recordingLines = 24;

std::string recording() {
    std::string bytes;
    for (int i = 0; i < recordingLines; ++i) {
        bytes += AgentJSON::object({{"text", "said " + std::to_string(i)},
                                    {"startTime", i},
                                    {"endTime", i + 1},
                                    {"speaker", i % 2 == 0 ? "remote.1" : "me"}})
                     .text() +
                 "\n";
    }
    return bytes;
}

class LiveFollow : public ::testing::Test {
  protected:
    // Only remote.1 gets a name; me is left without an entry.
    LiveFollow() {
        library.addMeeting({.id = meeting, .projectID = project});
        library.allowEverything();
        library.sidecar(meeting, "speakers.json", R"({"speakers":{"remote.1":{"name":"Ann"}}})");
        journal = library.sidecar(meeting, "transcript.jsonl", "");
    }

    // Unwraps a tool result and prints it whole if the tool reported an error.
    static AgentJSON content(const AgentJSON& result) {
        EXPECT_EQ(result["isError"], AgentJSON(false)) << result.text();
        return result["structuredContent"];
    }

    LibraryBuilder library;
    std::filesystem::path journal;
};

TEST_F(LiveFollow, AnAgentFollowsARecordingToItsEnd) {
    const std::string source = library.supportFile("recording.jsonl", recording()).string();
    BridgePeer app(library,
                   {"--play", source, "--journal", journal.string(), "--session", meeting, "--rate", "40"});
    StdioSession session(library);

    const AgentJSON sessions = content(session.callTool("qivo_list_live_sessions", AgentJSON(JSONObject{})));
    ASSERT_EQ(sessions["items"].array()->size(), 1U);
    EXPECT_EQ((*sessions["items"].array())[0]["meeting_id"], AgentJSON(meeting));

    // Takes up to 5 events that are already there; its cursor is where the reading below goes on.
    AgentJSON page = content(session.callTool("qivo_get_live_snapshot",
                                              AgentJSON::object({{"session_id", meeting}, {"limit", 5}})));
    std::vector<AgentJSON> events(page["events"].array()->begin(), page["events"].array()->end());
    bool stopped = false;
    // Each round waits for new lines; once the app says it stopped, what remains is read to the end.
    for (int round = 0; round < 200; ++round) {
        page = content(session.callTool("qivo_read_live_events",
                                        AgentJSON::object({{"session_id", meeting},
                                                           {"after_cursor", page["next_cursor"]},
                                                           {"wait_ms", stopped ? 0 : 5000}})));
        EXPECT_EQ(page["state_authoritative"], AgentJSON(true));
        for (const AgentJSON& event : *page["events"].array()) events.push_back(event);
        // An empty page alone is not enough: has_more has to be false as well.
        const bool drained = page["events"].array()->empty() && page["has_more"] == AgentJSON(false);
        if (stopped && drained) break;
        // Updated after the check for leaving, so at least one more read follows the page that
        // reports the stop. Lines written just before it are therefore still collected.
        stopped = stopped || page["live_state"]["state"] == AgentJSON("stopped");
    }
    ASSERT_TRUE(stopped);

    // With the sequence check below, this shows that the events read are numbers 0 to 23 in order,
    // none lost at a page border and none read twice.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(recordingLines));
    std::set<std::string> ids;
    for (int i = 0; i < recordingLines; ++i) {
        SCOPED_TRACE(i);
        const AgentJSON& event = events[static_cast<std::size_t>(i)];
        EXPECT_EQ(event["sequence"], AgentJSON(i));
        EXPECT_EQ(event["segment"]["text"], AgentJSON("said " + std::to_string(i)));
        // Ann comes from speakers.json; the speaker me has no entry there and is shown as "Я".
        EXPECT_EQ(event["segment"]["speaker_name"], AgentJSON(i % 2 == 0 ? "Ann" : "Я"));
        ids.insert(*event["event_id"].string());
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(recordingLines));
}

TEST_F(LiveFollow, WaitingCallsHoldUpNoOtherWorkAndCancelledOnesGetNoAnswer) {
    // Replaces the empty journal with the complete recording before the helper starts.
    std::ofstream(journal, std::ios::binary) << recording();
    const std::string live =
        library.supportFile("live.json", R"({"qivo_live_state":{"state":"recording"}})").string();
    BridgePeer app(library, {"--live", live});
    StdioSession session(library);
    // The limit of 100 exceeds the 24 lines, so the cursor lies at the end of the journal. The
    // reads below then find nothing new and have to wait.
    const AgentJSON end = content(session.callTool(
        "qivo_get_live_snapshot", AgentJSON::object({{"session_id", meeting}, {"limit", 100}})));

    constexpr int waits = 64;
    constexpr int firstWait = 1000;
    for (int id = firstWait; id < firstWait + waits; ++id) {
        // Sent as raw lines, since callTool would wait for each answer in turn. The ids run from
        // 1000 to 1063, and the cancellations name them again.
        session.sendLine(
            AgentJSON::object(
                {{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "tools/call"},
                 {"params", AgentJSON::object({{"name", "qivo_read_live_events"},
                                               {"arguments", AgentJSON::object({
                                                                 {"session_id", meeting},
                                                                 {"after_cursor", end["next_cursor"]},
                                                                 {"wait_ms", 20000},
                                                             })}})}})
                .text());
    }
    // Every wait lasts 20 s, longer than any of these answers may take to arrive.
    EXPECT_EQ(session.request("ping", AgentJSON(JSONObject{}))["result"], AgentJSON(JSONObject{}));
    const AgentJSON snapshot = content(session.callTool(
        "qivo_get_live_snapshot", AgentJSON::object({{"session_id", meeting}, {"limit", 1}})));
    EXPECT_EQ(snapshot["events"].array()->size(), 1U);
    // None of the 64 waiting reads may have been answered by now.
    EXPECT_TRUE(session.notifications.empty());

    for (int id = firstWait; id < firstWait + waits; ++id) {
        // A notification has no id of its own, so it gets no answer either; requestId names the
        // read to end.
        session.sendLine(AgentJSON::object({{"jsonrpc", "2.0"},
                                            {"method", "notifications/cancelled"},
                                            {"params", AgentJSON::object({{"requestId", id}})}})
                             .text());
    }
    // An answer here shows that the helper still works after 64 cancellations.
    EXPECT_EQ(session.request("ping", AgentJSON(JSONObject{}))["result"], AgentJSON(JSONObject{}));
    // Whatever is still to come arrives before the helper ends at the end of its input.
    session.process().closeInput();
    const std::string rest = session.process().readAll();
    for (const AgentJSON& message : session.notifications) ADD_FAILURE() << "unexpected " << message;
    // Together with the loop above, this covers messages that came before the last ping's answer
    // and those after it.
    EXPECT_EQ(rest, "");
    // The helper ends normally although its reads were cancelled and not completed.
    EXPECT_EQ(session.process().wait(), 0);
}

}  // namespace
}  // namespace qivo::test
