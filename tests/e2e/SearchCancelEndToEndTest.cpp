// Searches of the real binary over stdio cancelled while their scan is spread over the worker pool:
// the scan's state goes away only once its tasks have ended, so however often a search is cancelled
// mid-way, the helper stays alive and answers the next call in full.
#include <gtest/gtest.h>

#include <string>

#include "StdioSession.h"
#include "fixtures/Identifiers.h"

namespace qivo::test {
namespace {

TEST(SearchCancelEndToEnd, CancelledScansLeaveTheHelperAnswering) {
    LibraryBuilder library;
    library.allowEverything();
    // Large transcripts: a meeting under way is still being scanned well after the cancellation.
    constexpr unsigned meetings = 48;
    for (unsigned m = 1; m <= meetings; ++m) {
        const std::string id = numberedUUID(m);
        library.addMeeting({.id = id});
        JSONArray segments;
        for (int s = 0; s < 600; ++s) {
            segments.push_back(
                AgentJSON::object({{"speaker", "remote.1"},
                                   {"startTime", s},
                                   {"endTime", s + 1},
                                   {"text", "word " + std::string(1000, 'x') + (s == 7 ? " needle" : "")}}));
        }
        library.storeTranscript(id, 1,
                                AgentJSON::object({{"schemaVersion", 1}, {"segments", segments}}).text());
    }
    StdioSession session(library);
    const AgentJSON query = AgentJSON::object({{"query", "needle"}, {"kind", "transcript"}});
    ASSERT_EQ(session.callTool("qivo_search", query)["structuredContent"]["total"], AgentJSON(meetings));

    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const std::string id = "\"cancel-" + std::to_string(round) + "\"";
        session.sendLine(R"({"jsonrpc":"2.0","id":)" + id +
                         R"(,"method":"tools/call","params":{"name":"qivo_search","arguments":)" +
                         query.text() + "}}");
        session.sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                         id + "}}");
        // One search at a time has the whole pool, so the cancellation finds every thread mid-scan.
        ASSERT_TRUE(session.request("ping", AgentJSON(JSONObject{}))["error"].isNull());
    }
    // Still alive, and its answer is whole. Cancelled searches that had finished may have answered.
    const AgentJSON last = session.callTool("qivo_search", query);
    EXPECT_EQ(last["structuredContent"]["total"], AgentJSON(meetings));
    for (const AgentJSON& message : session.notifications) EXPECT_TRUE(message["error"].isNull()) << message;
}

}  // namespace
}  // namespace qivo::test
