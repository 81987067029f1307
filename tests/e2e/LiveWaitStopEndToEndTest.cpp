// A read of live events that waits for new lines ends when the helper is told to stop, not when its
// wait runs out: the real binary over stdio, with the app not running and no line ever arriving.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "StdioSession.h"
#include "fixtures/FileEvents.h"

namespace qivo::test {
namespace {

constexpr const char* meeting = "9F1E2D3C-4B5A-4968-8776-655443322110";

TEST(LiveWaitStopEndToEnd, AStopSignalEndsAWaitingReadAtOnce) {
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        LibraryBuilder library;
        library.addMeeting({.id = meeting});
        library.allowEverything();
        const std::filesystem::path journal = library.sidecar(meeting, "transcript.jsonl", "");
        StdioSession session(library);
        const AgentJSON start =
            session.callTool("qivo_get_live_snapshot", AgentJSON::object({{"session_id", meeting}}));
        const AgentJSON cursor = start["structuredContent"]["next_cursor"];
        ASSERT_TRUE(cursor.string() != nullptr) << start;

        FileEvents events;
        const int folder = events.watch(journal.parent_path(), IN_OPEN);
        // The longest wait there is; the test's own patience (ten seconds) is half of it.
        session.sendLine(
            AgentJSON::object({{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "tools/call"},
                               {"params", AgentJSON::object({{"name", "qivo_read_live_events"},
                                                             {"arguments", AgentJSON::object({
                                                                               {"session_id", meeting},
                                                                               {"after_cursor", cursor},
                                                                               {"wait_ms", 20000},
                                                                           })}})}})
                .text());
        // A second reading of the journal: the call is in its wait between polls.
        const std::string name = journal.filename().string();
        ASSERT_TRUE(events.awaitEvent(folder, IN_OPEN, name));
        ASSERT_TRUE(events.awaitEvent(folder, IN_OPEN, name));
        session.process().signal(stopSignal);
        EXPECT_EQ(session.process().wait(), 0);
        EXPECT_EQ(session.process().readAll(), "") << "a stopped wait answers nothing";
    }
}

}  // namespace
}  // namespace qivo::test
