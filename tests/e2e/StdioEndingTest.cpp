// The real binary over stdio with an app that is slow or sends large answers: waiting calls hold up
// nothing, the end of input and a stop signal end the helper at once, and the output never ends in a
// cut line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "StdioSession.h"
#include "fixtures/Eventually.h"

namespace qivo::test {
namespace {

std::string request(int id, const std::string& method, const AgentJSON& params) {
    return AgentJSON::object({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
               .text() +
           "\n";
}

std::string callLine(int id, const std::string& tool, AgentJSON arguments = JSONObject()) {
    return request(id, "tools/call",
                   AgentJSON::object({{"name", tool}, {"arguments", std::move(arguments)}}));
}

// Whether the process has the signal pending for all its threads (not yet taken by any).
bool signalPending(pid_t pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    }
    return false;
}

const AgentJSON mergeJob = AgentJSON::object({{"request_id", "r1"}});

// The peer's script: the summary models take a minute (past every deadline); the merge job answers
// at once with a result of about 1.9 MB.
std::string slowAndLargeScript() {
    JSONArray models;
    for (int i = 0; i < 1900; ++i)
        models.push_back(AgentJSON(std::string(990, static_cast<char>('a' + i % 26))));
    return AgentJSON::object({
                                 {"qivo_list_summary_models",
                                  AgentJSON::object({{"delay_ms", 60000}, {"result", JSONObject()}})},
                                 {"qivo_get_merge_job",
                                  AgentJSON::object({{"result", AgentJSON::object({{"models", models}})}})},
                             })
        .text();
}

class StdioEnding : public ::testing::Test {
  protected:
    StdioEnding() {
        library.allowEverything();
        script = library.supportFile("script.json", slowAndLargeScript());
    }

    LibraryBuilder library;
    std::filesystem::path script;
};

TEST_F(StdioEnding, WaitingCallsHoldUpNothingAndTheEndOfInputEndsThemAtOnce) {
    BridgePeer app(library);
    // A hung app: the system still accepts its connections, and nothing answers them.
    app.signal(SIGSTOP);
    StdioSession session(library);
    ChildProcess& helper = session.process();
    constexpr int waiting = 300;
    std::string lines;
    for (int id = 1; id <= waiting; ++id) lines += callLine(id, "qivo_list_summary_models");
    lines += request(1000, "ping", JSONObject());
    lines += request(1001, "tools/list", JSONObject());
    lines += callLine(1002, "qivo_list_meetings");
    helper.write(lines);
    std::vector<AgentJSON> answers;
    for (int i = 0; i < 3; ++i) answers.push_back(AgentJSON::decode(*helper.readLine()));
    std::vector<int> ids;
    for (const AgentJSON& answer : answers) ids.push_back(static_cast<int>(*answer["id"].number()));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1000, 1001, 1002})) << "answered while three hundred calls wait";

    std::string cancellations;
    for (int id = 1; id <= waiting / 2; ++id) {
        cancellations += AgentJSON::object({{"jsonrpc", "2.0"},
                                            {"method", "notifications/cancelled"},
                                            {"params", AgentJSON::object({{"requestId", id}})}})
                             .text() +
                         "\n";
    }
    helper.write(cancellations);
    helper.closeInput();
    // The calls left are stopped after a short grace instead of waiting for the bridge's deadline,
    // whose "bridge_timeout" answers would show here.
    EXPECT_EQ(helper.readAll(), "");
    EXPECT_EQ(helper.wait(), 0);
}

TEST_F(StdioEnding, AStopSignalAfterTheEndOfInputIsAStopAsWell) {
    // Clients end our input and, should we not exit, send SIGTERM: it must not kill a helper that is
    // ending anyway.
    BridgePeer app(library, {"--script", script.string()});
    StdioSession session(library);
    ChildProcess& helper = session.process();
    // Serving: before that a signal ends a helper that has written nothing yet, as it would any program.
    helper.write(request(0, "ping", JSONObject()));
    ASSERT_TRUE(helper.readLine());
    helper.write(callLine(1, "qivo_list_summary_models") + callLine(2, "qivo_list_summary_models"));
    helper.closeInput();
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.readAll(), "");
    EXPECT_EQ(helper.wait(), 0);
}

TEST_F(StdioEnding, AStopSignalFinishesTheLineBeingWrittenAndBeginsNoOther) {
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        BridgePeer app(library, {"--script", script.string()});
        StdioSession session(library);
        ChildProcess& helper = session.process();
        std::string lines = callLine(1, "qivo_list_summary_models");
        for (int id = 2; id <= 5; ++id) lines += callLine(id, "qivo_get_merge_job", mergeJob);
        helper.write(lines);
        // The first large answer has begun; the pipe is full, so its writer waits mid-line.
        std::string output = helper.read(1000);
        ASSERT_EQ(output.size(), 1000u);
        helper.signal(stopSignal);
        output += helper.readAll();
        EXPECT_EQ(helper.wait(), 0) << helper.readErrors();

        ASSERT_FALSE(output.empty());
        EXPECT_EQ(output.back(), '\n') << "no cut line at the end";
        std::size_t start = 0;
        int whole = 0;
        while (start < output.size()) {
            const std::size_t end = output.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            const AgentJSON answer = AgentJSON::decode(std::string_view(output).substr(start, end - start));
            EXPECT_NE(answer["id"], AgentJSON(1)) << "the waiting call is stopped, not answered";
            EXPECT_EQ(answer["result"]["isError"], AgentJSON(false));
            ++whole;
            start = end + 1;
        }
        EXPECT_GE(whole, 1);
    }
}

TEST_F(StdioEnding, AStopSignalEndsTheHelperWhoseOutputNobodyReads) {
    const struct {
        const char* description;
        bool inputClosed;
        int signals;
        int status;
    } cases[] = {
        {"input still open", false, 1, 0},
        {"input closed first", true, 1, 0},
        {"a second signal ends it at once", true, 2, 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        BridgePeer app(library, {"--script", script.string()});
        StdioSession session(library);
        ChildProcess& helper = session.process();
        std::string lines;
        for (int id = 1; id <= 6; ++id) lines += callLine(id, "qivo_get_merge_job", mergeJob);
        helper.write(lines);
        // The first large answer has begun and fills the pipe, and nothing more is read: the writer
        // waits for a reader that never comes.
        ASSERT_EQ(helper.read(1000).size(), 1000u);
        if (c.inputClosed) helper.closeInput();
        for (int i = 0; i < c.signals; ++i) {
            // Two signals pending at once are one: the second is sent once the first was heard.
            ASSERT_TRUE(eventually([&] { return !signalPending(helper.pid(), SIGTERM); }));
            helper.signal(SIGTERM);
        }
        // Within the stop grace, not at the test's deadline.
        EXPECT_EQ(helper.wait(), c.status) << helper.readErrors();
    }
}

}  // namespace
}  // namespace qivo::test
