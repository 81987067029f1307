#include "bridge/BridgeClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge/AgentRequest.h"
#include "bridge/BridgeEndpoint.h"
#include "bridge/BridgeLineReader.h"
#include "bridge/BridgeReply.h"
#include "json/AgentFailure.h"
#include "json/MCPContract.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/LocalPeer.h"

namespace qivo {

namespace {

using platform::Descriptor;
using Clock = std::chrono::steady_clock;

constexpr const char* statusTool = "qivo_get_status";

AgentFailure unavailable() {
    return AgentFailure("app_unavailable", "Qivo bridge is unavailable");
}

AgentFailure notRunning() {
    return AgentFailure("app_unavailable", "Enable MCP in Qivo and keep the app running");
}

// The token goes only to a socket of this user: the one that took our connection, or while it is
// being set up, every listener that could have.
void requireOwnPeer(int connected) {
    std::vector<uid_t> owners;
    try {
        owners = platform::loopbackPeerOwners(connected);
    } catch (const std::system_error&) {
        throw unavailable();
    }
    const uid_t self = ::getuid();
    if (owners.empty() || std::any_of(owners.begin(), owners.end(), [&](uid_t uid) { return uid != self; }))
        throw unavailable();
}

// Called by the stop callback, on whichever thread requests the stop.
struct Wake {
    int fd;
    void operator()() const noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
};

int makeWakeup(const std::stop_token& stop) {
    if (!stop.stop_possible()) return -1;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

// One request's connection, driven by the calling thread with poll: every wait ends at the one deadline
// of the exchange, or as soon as stop is requested (the stop callback wakes the wait through an
// eventfd). Running the exchange as one sequence of steps gives each request exactly one outcome, and
// the connection is closed whichever it is. Plain system calls rather than an event loop: a request is
// a handful of them, and each one counts on loopback.
class Exchange {
  public:
    Exchange(Clock::time_point deadline, const std::stop_token& stop)
        : deadline_(deadline),
          stop_(stop),
          wakeup_(makeWakeup(stop)),
          socket_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        if (socket_.get() < 0) throw unavailable();
        if (wakeup_.get() >= 0) cancel_.emplace(stop, Wake{wakeup_.get()});
    }

    void connect(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return;
        if (errno != EINPROGRESS) throw unavailable();
        wait(POLLOUT);
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            throw unavailable();
        }
    }

    int descriptor() const noexcept { return socket_.get(); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait(POLLOUT);
            } else if (errno != EINTR) {
                throw AgentFailure("bridge_failed", "Bridge send failed");
            }
        }
    }

    std::string receiveLine() {
        BridgeLineReader reader(maxBridgeReplyBytes);
        std::vector<char> chunk(bridgeReadChunkBytes);
        for (;;) {
            wait(POLLIN);
            const ssize_t n = ::recv(socket_.get(), chunk.data(), chunk.size(), 0);
            if (n > 0) {
                if (auto line = reader.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
                    return std::move(*line);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                throw BridgeLineReader::incomplete();
            }
        }
    }

  private:
    void wait(short events) {
        for (;;) {
            platform::throwIfCancelled(stop_);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0)
                throw AgentFailure("bridge_timeout", "No response from Qivo; retry with the same request_id");
            pollfd entries[] = {{socket_.get(), events, 0}, {wakeup_.get(), POLLIN, 0}};
            const int ready = ::poll(entries, wakeup_.get() >= 0 ? 2 : 1,
                                     static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
            // An error or hang-up on the socket is reported by the operation that follows.
            if (ready > 0 && entries[0].revents != 0) return;
        }
    }

    Clock::time_point deadline_;
    std::stop_token stop_;
    Descriptor wakeup_;
    Descriptor socket_;
    // Last, so that it is gone before the descriptor it writes to.
    std::optional<std::stop_callback<Wake>> cancel_;
};

AgentJSON exchange(std::uint16_t port, const std::filesystem::path& lock, const std::string& line,
                   std::chrono::milliseconds timeout, const std::stop_token& stop) {
    Exchange connection(Clock::now() + timeout, stop);
    connection.connect(port);
    requireOwnPeer(connection.descriptor());
    // The app holds the lock while it serves; a free one means the endpoint is stale and what listens
    // on its port is not the app. Asked only once a listener of ours answered: a stale port mostly has
    // none, so the probe seldom holds a free lock for the instant in which a starting app would fail
    // to take it.
    if (!platform::lockedExclusively(lock)) throw notRunning();
    connection.send(line);
    return BridgeReply::decode(connection.receiveLine());
}

void requireContract(const AgentJSON& status) {
    if (status["contract_version"].int64() != MCPContract::version) {
        throw AgentFailure("incompatible_version", "Running Qivo and MCP helper have different contracts");
    }
}

bool updatesTaskFields(const std::string& tool, const AgentJSON& arguments) {
    if (tool != "qivo_apply_task_changes") return false;
    const JSONArray* operations = arguments["operations"].array();
    if (operations == nullptr) return false;
    for (const AgentJSON& operation : *operations) {
        if (const std::string* type = operation["type"].string(); type && *type == "update_task") return true;
    }
    return false;
}

BridgeEndpoint loadEndpoint(const std::filesystem::path& support) {
    try {
        return BridgeEndpoint::load(support);
    } catch (...) {
        // Whatever is wrong with the file, the agent's remedy is the same: a running app with MCP on.
        throw notRunning();
    }
}

}  // namespace

BridgeClient::BridgeClient(std::filesystem::path support, std::chrono::milliseconds timeout)
    : support_(std::move(support)), timeout_(timeout) {}

AgentJSON BridgeClient::call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) {
    if (tool == statusTool) {
        AgentJSON status = send(tool, arguments, stop);
        requireContract(status);
        return status;
    }
    const AgentJSON status = send(statusTool, AgentJSON(JSONObject{}), stop);
    requireContract(status);
    if (updatesTaskFields(tool, arguments) &&
        status["capabilities"]["task_batch_updates"].boolean() != true) {
        throw AgentFailure(
            "incompatible_version",
            "Running Qivo does not support batch task field updates; update Qivo and reconnect "
            "its bundled MCP helper");
    }
    return send(tool, arguments, stop);
}

AgentJSON BridgeClient::send(const std::string& tool, const AgentJSON& arguments,
                             std::stop_token stop) const {
    platform::throwIfCancelled(stop);
    const BridgeEndpoint endpoint = loadEndpoint(support_);
    const std::string line = AgentRequest::line(MCPContract::version, endpoint.token, tool, arguments);
    if (line.size() > maxBridgeRequestBytes)
        throw AgentFailure("request_too_large", "Bridge request exceeds 1 MiB");
    return exchange(endpoint.port, BridgeEndpoint::lockURL(support_), line, timeout_, stop);
}

}  // namespace qivo
