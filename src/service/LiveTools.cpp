// The live session tools: the app's list of recording sessions, and the journal read from disk with
// the app's live state added when the app answers, waiting for new lines when asked to.
#include <chrono>
#include <exception>
#include <utility>

#include "json/AgentFailure.h"
#include "live/LiveJournalReader.h"
#include "platform/Clock.h"
#include "service/AgentService.h"
#include "service/ToolRoutes.h"

namespace qivo {
namespace {

constexpr std::int64_t maxWaitMilliseconds = 20000;
constexpr auto pollInterval = std::chrono::milliseconds(250);

ToolResult listLiveSessions(const ToolCall& call) {
    AgentBackend* bridge = call.service.bridge();
    if (bridge == nullptr)
        throw AgentFailure("app_unavailable", "Qivo must be running to discover active sessions");
    AgentJSON reply = bridge->call("qivo_list_live_sessions", call.arguments, call.stop);
    JSONArray kept;
    AgentJSON* items = reply.object() != nullptr ? reply.object()->find("items") : nullptr;
    if (JSONArray* list = items != nullptr ? items->array() : nullptr) {
        for (AgentJSON& item : *list) {
            // Sessions of meetings this connection may not see are dropped without a word.
            try {
                call.service.library().meeting(item.requiringID("meeting_id"));
            } catch (const AgentFailure&) {
                continue;
            }
            kept.push_back(std::move(item));
        }
    }
    return AgentJSON::object({{"items", AgentJSON(std::move(kept))}});
}

bool stopped(const AgentJSON& result) {
    const std::string* state = result["live_state"]["state"].string();
    return state != nullptr && *state == "stopped";
}

bool hasEvents(const AgentJSON& result) {
    const JSONArray* events = result["events"].array();
    return events != nullptr && !events->empty();
}

AgentJSON readJournal(const ToolCall& call, bool snapshot) {
    const std::int64_t wait = snapshot ? 0 : call.arguments["wait_ms"].int64().value_or(0);
    if (wait < 0 || wait > maxWaitMilliseconds) throw invalidArguments("wait_ms must be 0...20000");
    // Measured on the monotonic clock: a change of the wall clock must neither stretch nor cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    const LiveJournalReader reader(call.service.library());
    AgentBackend* bridge = call.service.bridge();
    for (;;) {
        platform::throwIfCancelled(call.stop);
        AgentJSON result = reader.read(call.arguments, snapshot);
        if (bridge != nullptr) {
            // The app's state is a bonus: without it the reader's own, non-authoritative one stands.
            try {
                AgentJSON state = bridge->call("qivo_live_state", call.arguments, call.stop);
                result.object()->set("live_state", std::move(state));
                result.object()->set("state_authoritative", true);
            } catch (const platform::CancelledError&) {
                throw;
            } catch (const std::exception&) {
            }
        }
        if (snapshot || hasEvents(result) || std::chrono::steady_clock::now() >= deadline || stopped(result))
            return result;
        platform::sleepFor(pollInterval, call.stop);
    }
}

ToolResult getLiveSnapshot(const ToolCall& call) {
    return readJournal(call, true);
}

ToolResult readLiveEvents(const ToolCall& call) {
    return readJournal(call, false);
}

constexpr ToolRoute routes[] = {
    {"qivo_list_live_sessions", listLiveSessions},
    {"qivo_get_live_snapshot", getLiveSnapshot},
    {"qivo_read_live_events", readLiveEvents},
};

}  // namespace

std::span<const ToolRoute> liveTools() {
    return routes;
}

}  // namespace qivo
