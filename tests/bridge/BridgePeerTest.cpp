// The bridge peer program, driven by the real client as the helper drives the app.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "RawConnection.h"
#include "bridge/AgentRequest.h"
#include "bridge/BridgeClient.h"
#include "bridge/BridgeEndpoint.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"
#include "json/MCPContract.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

// A running peer for a fresh folder; "ready" has been read.
struct Peer {
    // Starts the peer and blocks until its first line. GoogleTest's ASSERT macros cannot be used
    // in a constructor, so each test checks ready itself before it relies on the peer.
    explicit Peer(std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"--app-support", folder.path().string()});
        // The process is an optional so that it can start here, after the folder exists and its
        // path has been put in front of the options.
        process.emplace(QIVO_BRIDGE_PEER, options);
        ready = process->readLine();
    }

    // Declared before process, so it is destroyed after it: the folder outlasts the ChildProcess
    // that uses it.
    TempDir folder;
    std::optional<ChildProcess> process;
    std::optional<std::string> ready;
};

// Returns "code: message" of an AgentFailure, or an empty string when the action succeeds. Other
// exceptions pass through and fail the test.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const AgentFailure& failure) {
        return failure.errorDescription();
    }
    return "";
}

TEST(BridgePeer, StatusFromItsOptions) {
    AgentJSON withoutBatch = MCPContract::capabilities();
    // Edits a copy of the full capabilities, so the second row differs from the first by exactly
    // the entry that --no-batch-updates removes.
    withoutBatch.object()->erase("task_batch_updates");
    const struct {
        std::vector<std::string> options;
        AgentJSON expected;
    } rows[] = {
        {{},
         AgentJSON::object({{"contract_version", 2},
                            {"capabilities", MCPContract::capabilities()},
                            {"task_writes_enabled", false},
                            {"meeting_writes_enabled", false}})},
        {{"--task-writes", "--meeting-writes", "--no-batch-updates", "--contract-version", "3"},
         AgentJSON::object({{"contract_version", 3},
                            {"capabilities", withoutBatch},
                            {"task_writes_enabled", true},
                            {"meeting_writes_enabled", true}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(AgentJSON(row.expected).text());
        // The options are fixed at start, so each row needs a peer of its own, with its own folder
        // and endpoint.
        Peer peer(row.options);
        ASSERT_EQ(peer.ready, "ready");
        EXPECT_EQ(BridgeClient(peer.folder.path()).send("qivo_get_status", AgentJSON(JSONObject{}), {}),
                  row.expected);
    }
}

TEST(BridgePeer, ScriptLiveAndEcho) {
    TempDir files;
    const fs::path script = files / "script.json";
    const fs::path live = files / "live.json";
    // The stream is a temporary, destroyed at the end of the statement, which flushes and closes
    // the file. The next call therefore finds the new content complete.
    const auto write = [](const fs::path& file, const AgentJSON& content) {
        std::ofstream(file, std::ios::trunc) << content.text();
    };
    // Neither file exists yet; the peer must become ready all the same.
    Peer peer({"--script", script.string(), "--live", live.string()});
    ASSERT_EQ(peer.ready, "ready");
    // One second is the client's patience: the scripted delay of 3000 ms for qivo_merge_meetings
    // outlasts it, while the other calls have no delay.
    BridgeClient client(peer.folder.path(), 1s);
    const AgentJSON arguments = AgentJSON::object({{"meeting_id", "M"}});

    // The script maps a tool name to a reply holding a result or an error, with an optional
    // delay_ms before it is sent.
    write(
        script,
        AgentJSON::object({
            {"qivo_rename_meeting", AgentJSON::object({{"result", AgentJSON::object({{"renamed", true}})}})},
            {"qivo_move_meeting",
             AgentJSON::object({{"error", AgentJSON::object({{"code", "user_editing"},
                                                             {"message", "Editing"},
                                                             {"details", AgentJSON::array({1})}})}})},
            {"qivo_merge_meetings", AgentJSON::object({{"delay_ms", 3000}, {"result", 1}})},
        }));
    // Unlike the script, the live file maps a tool name straight to its result, with no "result"
    // key around it.
    write(live, AgentJSON::object({{"qivo_live_state", AgentJSON::object({{"state", "recording"}})},
                                   {"qivo_list_live_sessions", AgentJSON::object({{"items", {}}})}}));

    EXPECT_EQ(client.call("qivo_rename_meeting", arguments, {}), AgentJSON::object({{"renamed", true}}));
    try {
        client.call("qivo_move_meeting", arguments, {});
        // Without this, a call that wrongly succeeds would skip the catch and the test would pass.
        ADD_FAILURE() << "no failure";
    } catch (const AgentFailure& failure) {
        // Comparing the failures themselves covers the details too, which the "code: message" text
        // leaves out.
        EXPECT_EQ(failure, AgentFailure("user_editing", "Editing", AgentJSON::array({1})));
    }
    EXPECT_EQ(failureOf([&] { client.call("qivo_merge_meetings", arguments, {}); }),
              "bridge_timeout: No response from Qivo; retry with the same request_id");
    // This tool is in neither file, so the peer echoes its name and arguments, showing what
    // arrived over the bridge.
    EXPECT_EQ(client.call("qivo_get_merge_job", arguments, {}),
              AgentJSON::object({{"tool", "qivo_get_merge_job"}, {"arguments", arguments}}));
    EXPECT_EQ(client.call("qivo_live_state", arguments, {}), AgentJSON::object({{"state", "recording"}}));

    // Both files are read again for every call.
    write(script, AgentJSON::object({{"qivo_rename_meeting", AgentJSON::object({{"result", 2}})}}));
    write(live, AgentJSON::object({{"qivo_live_state", AgentJSON::object({{"state", "stopped"}})}}));
    EXPECT_EQ(client.call("qivo_rename_meeting", arguments, {}), AgentJSON(2));
    EXPECT_EQ(client.call("qivo_live_state", arguments, {}), AgentJSON::object({{"state", "stopped"}}));
    // A script that cannot be read is the app's local failure.
    std::ofstream(script, std::ios::trunc) << "{";
    // The lone brace is incomplete JSON. The caller learns only this general message, nothing of
    // the file or the parse error.
    EXPECT_EQ(failureOf([&] { client.call("qivo_rename_meeting", arguments, {}); }),
              "bridge_failed: Local request failed");
}

TEST(BridgePeer, ASlowScriptHoldsUpNoOtherHelper) {
    TempDir scripts;
    const fs::path script = scripts.path() / "script.json";
    std::ofstream(script) << R"({"qivo_rename_meeting":{"delay_ms":60000,"result":{}}})";
    Peer peer({"--script", script.string()});
    ASSERT_EQ(peer.ready, "ready");
    // One helper's twenty renames, all sent before a second helper asks for the status.
    const BridgeEndpoint endpoint = BridgeEndpoint::load(peer.folder.path());
    std::vector<int> renames;
    for (int i = 0; i < 20; ++i) {
        // Raw connections let one thread leave twenty requests pending, where a client call would
        // wait for its reply. Served one after another they would take 20 × 60 s = 1200 s.
        renames.push_back(test::connectTo(endpoint.port));
        test::sendAll(renames.back(), AgentRequest::line(MCPContract::version, endpoint.token,
                                                         "qivo_rename_meeting", AgentJSON(JSONObject{})));
    }
    const BridgeClient second(peer.folder.path());
    // An empty string means that the status arrived within the client's default timeout, although
    // no rename has been answered.
    EXPECT_EQ(failureOf([&] { second.send("qivo_get_status", AgentJSON(JSONObject{}), {}); }), "");
    // Closed only now, so that all twenty connections are still open while the status is asked
    // for.
    for (int fd : renames) ::close(fd);
}

TEST(BridgePeer, StopsOnSignalsAndRemovesTheEndpoint) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Peer peer;
        ASSERT_EQ(peer.ready, "ready");
        // Checked before the signal, so that the absence at the end proves a removal and not a
        // file that was never written.
        ASSERT_TRUE(fs::exists(BridgeEndpoint::url(peer.folder.path())));
        peer.process->signal(signal);
        // Both signals kill a process by default, so exit code 0 shows that the peer caught the
        // signal and ended by itself. Waiting also ensures that its cleanup is over before the
        // checks below.
        EXPECT_EQ(peer.process->wait(), 0);
        // Nothing else was printed: in particular never the token.
        EXPECT_EQ(peer.process->readAll(), "");
        EXPECT_EQ(peer.process->readErrors(), "");
        EXPECT_FALSE(fs::exists(BridgeEndpoint::url(peer.folder.path())));
    }
}

TEST(BridgePeer, RefusalsGoToStandardError) {
    TempDir folder;
    const std::string dir = folder.path().string();
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } rows[] = {
        {{}, "qivo-bridge-peer: --app-support DIR is required (see --help)\n"},
        {{"--app-support", dir, "--verbose"}, "qivo-bridge-peer: unknown option --verbose (see --help)\n"},
        {{"--app-support", dir, "--contract-version", "two"},
         "qivo-bridge-peer: --contract-version needs an integer (see --help)\n"},
        {{"--app-support", dir, "--live"}, "qivo-bridge-peer: --live needs a value (see --help)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        // Started directly rather than through Peer, which would add --app-support itself and wait
        // for a line that a refused start does not print.
        ChildProcess process(QIVO_BRIDGE_PEER, row.arguments);
        EXPECT_EQ(process.wait(), 1);
        EXPECT_EQ(process.readErrors(), row.error);
        // Standard output stays empty, so a program waiting there for "ready" cannot take an error
        // for it.
        EXPECT_EQ(process.readAll(), "");
    }

    ChildProcess help(QIVO_BRIDGE_PEER, {"--help"});
    EXPECT_EQ(help.wait(), 0);
    // Help works without --app-support and goes to standard output. Only the seven characters of
    // "Usage: " are compared, so the wording after them is free to change.
    EXPECT_EQ(help.readAll().substr(0, 7), "Usage: ");

    Peer first;
    ASSERT_EQ(first.ready, "ready");
    // The first peer must be ready and still running here, since it is its hold on the same folder
    // that makes the second one give up.
    ChildProcess second(QIVO_BRIDGE_PEER, {"--app-support", first.folder.path().string()});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.readErrors(),
              "qivo-bridge-peer: bridge_locked: Another Qivo instance owns the bridge\n");
}

}  // namespace
}  // namespace qivo
