// qivo-bridge-peer: plays the running app's side of the bridge for tests and demos. It serves a
// BridgeServer for --app-support until SIGINT or SIGTERM, prints "ready" once MCP/bridge.json is
// published, and answers the status tool from its options, the live tools from --live and every other
// tool from --script (or with an echo). The files are read again for every call, so a test can change
// the answers while the peer runs.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Playback.h"
#include "bridge/BridgeServer.h"
#include "json/AgentBackend.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "json/MCPContract.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

using qivo::AgentFailure;
using qivo::AgentJSON;

constexpr const char* usage =
    "Usage: qivo-bridge-peer --app-support DIR [options]\n"
    "Serves the app's side of the bridge for DIR until SIGINT or SIGTERM; prints \"ready\" once serving.\n"
    "\n"
    "  --contract-version N   \"contract_version\" of the status answer (default 2)\n"
    "  --no-batch-updates     leave \"task_batch_updates\" out of the capabilities\n"
    "  --task-writes          answer \"task_writes_enabled\": true\n"
    "  --meeting-writes       answer \"meeting_writes_enabled\": true\n"
    "  --live FILE            {\"qivo_live_state\": value, \"qivo_list_live_sessions\": value}, read per "
    "call\n"
    "  --script FILE          {tool: {\"result\": value} or {\"error\": {\"code\", \"message\", "
    "\"details\"}},\n"
    "                         optional \"delay_ms\"}, read per call; other tools get {\"tool\", "
    "\"arguments\"}\n"
    "  --play FILE            play FILE's JSON lines into --journal at --rate lines per second (default 4)\n"
    "                         and answer the live tools for --session ID, then \"stopped\"\n"
    "  --help                 print this text\n";

// Scripts and live answers are test data, not library documents; anything this large is a mistake.
constexpr std::size_t maxFileBytes = std::size_t{64} << 20;

// What the command line chose. Batch updates are on unless switched off, while both kinds of
// writes are off unless switched on.
struct Options {
    std::filesystem::path support;
    // The usage text spells this default out as a number, so a new contract version has to be
    // carried there too.
    std::int64_t contractVersion = qivo::MCPContract::version;
    bool batchUpdates = true;
    bool taskWrites = false;
    bool meetingWrites = false;
    // This path and the script's are first opened by a call, so a missing file does not show at
    // startup, whereas the --play recording is read while the handler is built.
    std::optional<std::filesystem::path> live;
    std::optional<std::filesystem::path> script;
    qivo::peer::PlaybackOptions playback;
};

// Not a std::exception, so `main` catches it by its own type. `parsePlaybackOption` gets it as a
// template argument and throws it for a bad --rate.
struct UsageError {
    std::string message;
};

// Walks the arguments once; a repeated option overwrites its earlier value. --help sets the flag
// without ending the loop, so an unknown option after it is still refused.
Options parse(const std::vector<std::string_view>& arguments, bool& help) {
    Options options;
    bool haveSupport = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        // Takes the next argument and moves `i` past it, so it must be called once per option, and
        // only by options that have a value. A value is taken as it stands, even if it starts with
        // "--".
        const auto value = [&]() -> std::string_view {
            if (i + 1 == arguments.size()) throw UsageError{std::string(option) + " needs a value"};
            return arguments[++i];
        };
        if (option == "--help") {
            help = true;
        } else if (option == "--app-support") {
            options.support = value();
            haveSupport = true;
        } else if (option == "--contract-version") {
            const std::string_view text = value();
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), options.contractVersion);
            // The whole text must be used up: "2x" stops at the "x" and is refused, as is a number
            // too large for 64 bits. "-1" is accepted.
            if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
                throw UsageError{"--contract-version needs an integer"};
            }
        } else if (option == "--no-batch-updates") {
            options.batchUpdates = false;
        } else if (option == "--task-writes") {
            options.taskWrites = true;
        } else if (option == "--meeting-writes") {
            options.meetingWrites = true;
        } else if (option == "--live") {
            options.live = value();
        } else if (option == "--script") {
            options.script = value();
        } else if (qivo::peer::parsePlaybackOption<UsageError>(option, value, options.playback)) {
        } else {
            // Reached when `parsePlaybackOption` returns false. When it returns true it has
            // already stored the value in options.playback, hence the empty branch above.
            throw UsageError{"unknown option " + std::string(option)};
        }
    }
    // Checked after the loop, so the options may come in any order. An empty folder name counts as
    // missing.
    if (!help && (!haveSupport || options.support.empty())) throw UsageError{"--app-support DIR is required"};
    if (!options.playback.recording.empty() &&
        (options.playback.journal.empty() || options.playback.session.empty()))
        throw UsageError{"--play needs --journal FILE and --session ID"};
    return options;
}

AgentJSON readJSON(const std::filesystem::path& file) {
    return AgentJSON::decode(qivo::platform::readFile(file, maxFileBytes));
}

class PeerHandler final : public qivo::AgentBackend {
  public:
    // An empty recording path means no playback. Otherwise the journal starts to fill here, before
    // the server is up, and an exception from `Playback` ends the program before "ready".
    explicit PeerHandler(Options options) : options_(std::move(options)) {
        if (!options_.playback.recording.empty())
            playback_ = std::make_unique<qivo::peer::Playback>(options_.playback);
    }

    // The first source that knows the tool answers: status, playback, --live, --script, echo. The
    // status tool can therefore not be scripted, and a playback takes both live tools away from
    // --live and --script.
    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) override {
        if (tool == "qivo_get_status") return status();
        if (playback_) {
            // No answer means another tool, and the search goes on. A wrong session throws
            // instead, so it does not fall through to the --live file.
            if (std::optional<AgentJSON> answer = playback_->answer(tool, arguments))
                return *std::move(answer);
        }
        if (options_.live && (tool == "qivo_live_state" || tool == "qivo_list_live_sessions")) {
            return readJSON(*options_.live)[tool];
        }
        if (options_.script) {
            // Held in a local because `entry` points into it until `scripted` has returned its own
            // value.
            const AgentJSON script = readJSON(*options_.script);
            if (script.object() == nullptr) throw std::runtime_error("the script must be an object");
            if (const AgentJSON* entry = script.object()->find(tool)) return scripted(*entry, stop);
        }
        return AgentJSON::object({{"tool", tool}, {"arguments", arguments}});
    }

  private:
    AgentJSON status() const {
        AgentJSON capabilities = qivo::MCPContract::capabilities();
        // The key is removed, not set to false, so the client sees an answer that does not mention
        // the capability.
        if (!options_.batchUpdates) capabilities.object()->erase("task_batch_updates");
        return AgentJSON::object({
            {"contract_version", AgentJSON::integer(options_.contractVersion)},
            {"capabilities", std::move(capabilities)},
            {"task_writes_enabled", options_.taskWrites},
            {"meeting_writes_enabled", options_.meetingWrites},
        });
    }

    // Turns one script entry into a result or a failure. The delay comes first, so it holds back
    // errors as well as results.
    static AgentJSON scripted(const AgentJSON& entry, const std::stop_token& stop) {
        if (const std::optional<double> delay = entry["delay_ms"].number(); delay && *delay > 0) {
            // Capped at a day: the connection is long gone by then, and the cast must not overflow.
            const auto milliseconds = static_cast<std::int64_t>(std::min(*delay, 86400e3));
            // Sleeps on the call's own stop token, so a cancelled call need not wait out the
            // delay. Fractions were cut by the cast: 1.9 sleeps 1 ms.
            qivo::platform::sleepFor(std::chrono::milliseconds(milliseconds), stop);
        }
        const AgentJSON& error = entry["error"];
        // An error wins when the entry holds both an error and a result.
        if (error.isNull()) return entry["result"];
        const std::string* code = error["code"].string();
        const std::string* message = error["message"].string();
        if (code == nullptr || message == nullptr)
            throw std::runtime_error("a scripted error needs a code and message");
        // AgentFailure carries the scripted code, message and details to the caller, while a
        // malformed script raises a plain runtime_error.
        throw AgentFailure(*code, *message, error["details"]);
    }

    Options options_;
    std::unique_ptr<qivo::peer::Playback> playback_;
};

// Returns the exit status, so callers can write `return fail(...)`.
int fail(const std::string& message) {
    std::fprintf(stderr, "qivo-bridge-peer: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    try {
        // The views point into argv, which outlives them.
        options = parse(std::vector<std::string_view>(argv + 1, argv + argc), help);
    } catch (const UsageError& error) {
        return fail(error.message + " (see --help)");
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }

    // Blocked before any thread starts, so every thread inherits the mask and sigwait alone sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // Copied first because the next line moves `options` away, and the order in which the
        // constructor's arguments are evaluated is not fixed.
        const std::filesystem::path support = options.support;
        qivo::BridgeServer server(support, std::make_shared<PeerHandler>(std::move(options)));
        std::fputs("ready\n", stdout);
        // Stdout into a pipe is buffered in full, so without the flush a waiting test would not
        // see "ready" while the process sits in sigwait.
        std::fflush(stdout);
        int received = 0;
        // Holds the main thread, and with it the server's scope, until one of the two signals
        // arrives; leaving the block then destroys the server before the exit with 0.
        sigwait(&stopSignals, &received);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}
