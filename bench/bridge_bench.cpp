// Cost of a forwarded call over the bridge: BridgeClient::call (status probe, then the call: two
// connections, two endpoint reads) against tools/qivo-bridge-peer running as a child process, beside
// two raw loopback TCP round trips (connect, send a line, receive it back, close) to a trivial echo
// server in this process, measured interleaved in the same run. Budget: at most 2x the raw pair.
// Not a Google Benchmark: one sample is a whole exchange, and the ratio needs both series together.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Reads until a newline or the end; the line as received.
std::string readLine(int fd) {
    std::string line;
    char chunk[4096];
    while (line.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    return line;
}

void sendAll(int fd, const std::string& bytes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        die("send");
}

// One connection at a time: read a line, send it back, close.
class EchoServer {
  public:
    EchoServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            die("echo server");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                sendAll(fd, readLine(fd));
                ::close(fd);
            }
        });
    }
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    int listener_;
    std::uint16_t port_;
    std::thread thread_;
};

void rawRoundTrip(std::uint16_t port, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("connect");
    sendAll(fd, line);
    if (readLine(fd) != line) die("echo");
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    qivo::test::TempDir support;
    qivo::test::ChildProcess peer(QIVO_BRIDGE_PEER, {"--app-support", support.path().string()});
    if (peer.readLine() != "ready") die("qivo-bridge-peer");
    EchoServer echo;

    qivo::BridgeClient client(support.path());
    const qivo::AgentJSON arguments =
        qivo::AgentJSON::object({{"meeting_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                                 {"title", "Weekly sync"},
                                 {"request_id", "r-1"},
                                 {"_meeting_projects", qivo::AgentJSON::array({})}});
    // A line of the size of the forwarded request, so the raw pair moves the same bytes.
    const std::string line = std::string(180, 'x') + "\n";

    std::vector<double> forwarded, raw;
    const int warmup = samples / 10;
    for (int i = 0; i < warmup + samples; ++i) {
        const auto start = Clock::now();
        client.call("qivo_rename_meeting", arguments, {});
        const auto middle = Clock::now();
        rawRoundTrip(echo.port(), line);
        rawRoundTrip(echo.port(), line);
        const auto end = Clock::now();
        if (i < warmup) continue;
        forwarded.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
        raw.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    }
    peer.signal(SIGTERM);
    peer.wait();

    const double forwardedMedian = percentile(forwarded, 0.5), rawMedian = percentile(raw, 0.5);
    const double forwardedP99 = percentile(forwarded, 0.99), rawP99 = percentile(raw, 0.99);
    std::printf(
        "forwarded call (probe + call) to qivo-bridge-peer, %d samples: median %.1f us, p99 %.1f us\n",
        samples, forwardedMedian, forwardedP99);
    std::printf("two raw loopback round trips, same run:                 median %.1f us, p99 %.1f us\n",
                rawMedian, rawP99);
    std::printf("ratio forwarded / raw: median %.2f x, p99 %.2f x (budget: 2 x)\n",
                forwardedMedian / rawMedian, forwardedP99 / rawP99);
    return 0;
}
