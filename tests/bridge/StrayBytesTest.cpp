// Bytes a client sends after its request line, while the app is still answering it, mean nothing:
// they are read and dropped, the call goes on, and its one reply still arrives. Whether the server has
// read them is seen in the kernel's table of TCP sockets (the receive queue of the server's end).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "RawConnection.h"
#include "bridge/AgentRequest.h"
#include "bridge/BridgeEndpoint.h"
#include "bridge/BridgeReply.h"
#include "bridge/BridgeServer.h"
#include "fixtures/Eventually.h"
#include "fixtures/TempDir.h"
#include "platform/Clock.h"

namespace qivo {
namespace {

using namespace std::chrono_literals;

// "held" waits until the test lets it go or its call is stopped; anything else is echoed.
class HeldCall final : public AgentBackend {
  public:
    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) override {
        if (tool == "held") {
            std::unique_lock lock(mutex_);
            started_ = true;
            changed_.notify_all();
            changed_.wait(lock, stop, [this] { return released_; });
            if (!released_) {
                stopped_ = true;
                changed_.notify_all();
                throw platform::CancelledError();
            }
        }
        return AgentJSON::object({{"tool", tool}, {"arguments", arguments}});
    }
    bool awaitStarted() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return started_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    bool awaitStopped() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return stopped_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool started_ = false;
    bool released_ = false;
    bool stopped_ = false;
};

std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// Bytes waiting to be read at the server's end of the loopback connection from clientPort to
// serverPort; none once that end is closed and gone from the table.
std::optional<unsigned long> serverReceiveQueue(std::uint16_t serverPort, std::uint16_t clientPort) {
    char local[32];
    char remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        // A closed end that lingers (state 01 is "established") reads nothing any more.
        if (from != local || to != remote || state != "01") continue;
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return std::nullopt;
}

// Everything received until the server closes.
std::string receiveAll(int fd) {
    std::string received;
    char chunk[4096];
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, 10000) > 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

TEST(BridgeStrayBytes, BytesAfterTheRequestLineAreIgnoredAndTheReplyStillArrives) {
    const struct {
        const char* description;
        std::string stray;
    } rows[] = {
        {"a few bytes", "xyz"},
        {"another request line", "{\"contractVersion\":2,\"token\":\"t\",\"tool\":\"x\",\"arguments\":{}}\n"},
        {"more than one read of the watch takes", std::string(5000, 's') + "\n\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        test::TempDir support;
        const auto handler = std::make_shared<HeldCall>();
        BridgeServer server(support.path(), handler);
        const BridgeEndpoint endpoint = BridgeEndpoint::load(support.path());
        const AgentJSON arguments = AgentJSON::object({{"n", 1}});

        const int fd = test::connectTo(endpoint.port);
        test::sendAll(fd, AgentRequest::line(2, endpoint.token, "held", arguments));
        ASSERT_TRUE(handler->awaitStarted());
        // In two bursts, each read by the server before the next is sent.
        for (int burst = 0; burst < 2; ++burst) {
            test::sendAll(fd, row.stray);
            EXPECT_TRUE(test::eventually([&] {
                const std::optional<unsigned long> queued = serverReceiveQueue(endpoint.port, localPort(fd));
                return !queued || *queued == 0;
            }));
        }
        EXPECT_FALSE(handler->stopped());
        handler->release();
        EXPECT_EQ(
            receiveAll(fd),
            BridgeReply::success(AgentJSON::object({{"tool", "held"}, {"arguments", arguments}})).text() +
                "\n");
        EXPECT_FALSE(handler->stopped());
        ::close(fd);
    }
}

// The stray bytes are no hang-up, but the server still watches for one after them.
TEST(BridgeStrayBytes, AClientThatLeavesAfterStrayBytesStopsItsCall) {
    test::TempDir support;
    const auto handler = std::make_shared<HeldCall>();
    BridgeServer server(support.path(), handler);
    const BridgeEndpoint endpoint = BridgeEndpoint::load(support.path());
    const int fd = test::connectTo(endpoint.port);
    test::sendAll(fd, AgentRequest::line(2, endpoint.token, "held", AgentJSON::object({})));
    ASSERT_TRUE(handler->awaitStarted());
    test::sendAll(fd, "stray\n");
    EXPECT_TRUE(test::eventually([&] {
        const std::optional<unsigned long> queued = serverReceiveQueue(endpoint.port, localPort(fd));
        return queued && *queued == 0;
    }));
    EXPECT_FALSE(handler->stopped());
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(handler->awaitStopped());
    ::close(fd);
}

}  // namespace
}  // namespace qivo
