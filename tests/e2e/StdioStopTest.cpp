// A stop signal while answers wait to be written: the real binary over stdio finishes the answer it
// is writing and begins no other, however many are ready behind it.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/types.h>
#include <fstream>
#include <string>

#include "StdioSession.h"
#include "fixtures/Eventually.h"

namespace qivo::test {
namespace {

std::string callLine(int id, const std::string& tool, const AgentJSON& arguments) {
    return AgentJSON::object({{"jsonrpc", "2.0"},
                              {"id", id},
                              {"method", "tools/call"},
                              {"params", AgentJSON::object({{"name", tool}, {"arguments", arguments}})}})
               .text() +
           "\n";
}

// Whether the signal waits, undelivered, for the process (or one of its threads) to take it.
bool pending(pid_t pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const unsigned long long bit = 1ULL << (number - 1);
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
        }
    }
    return false;
}

TEST(StdioStop, AStopSignalFinishesTheAnswerBeingWrittenAndBeginsNoOther) {
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        LibraryBuilder library;
        library.allowEverything();
        // Answers of about 1.9 MB each: far more than a pipe holds.
        JSONArray models;
        for (int i = 0; i < 1900; ++i)
            models.push_back(AgentJSON(std::string(990, static_cast<char>('a' + i % 26))));
        const auto script = library.supportFile(
            "script.json",
            AgentJSON::object({{"qivo_get_merge_job",
                                AgentJSON::object({{"result", AgentJSON::object({{"models", models}})}})}})
                .text());
        BridgePeer app(library, {"--script", script.string()});
        StdioSession session(library);
        ChildProcess& helper = session.process();
        std::string lines;
        for (int id = 1; id <= 6; ++id)
            lines += callLine(id, "qivo_get_merge_job", AgentJSON::object({{"request_id", "r"}}));
        helper.write(lines);
        // The first answer has begun and fills the pipe: its writer waits mid-line.
        std::string output = helper.read(1000);
        ASSERT_EQ(output.size(), 1000U);
        helper.signal(stopSignal);
        // Taken before anything more is read, so the writer is still inside that first answer.
        ASSERT_TRUE(eventually([&] { return !pending(helper.pid(), stopSignal); }));
        output += helper.readAll(std::chrono::seconds(20));
        EXPECT_EQ(helper.wait(), 0);

        ASSERT_FALSE(output.empty());
        EXPECT_EQ(output.back(), '\n') << "the answer being written is finished";
        EXPECT_EQ(output.find('\n'), output.size() - 1) << "and no other is begun";
        const AgentJSON answer = AgentJSON::decode(std::string_view(output).substr(0, output.size() - 1));
        EXPECT_EQ(answer["result"]["isError"], AgentJSON(false));
    }
}

}  // namespace
}  // namespace qivo::test
