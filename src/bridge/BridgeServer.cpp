#include "bridge/BridgeServer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "bridge/AgentRequest.h"
#include "bridge/BridgeEndpoint.h"
#include "bridge/BridgeLineReader.h"
#include "bridge/BridgeReply.h"
#include "json/AgentFailure.h"
#include "json/MCPContract.h"
#include "platform/CallExecutor.h"
#include "platform/ConstantTime.h"
#include "platform/Files.h"
#include "platform/Random.h"

namespace qivo {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using boost::system::error_code;

[[noreturn]] void failErrno(const char* operation, const fs::path& path) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), std::string(operation) + " " + path.string());
}

AgentFailure invalidDirectory() {
    return AgentFailure("bridge_permissions", "Invalid bridge directory");
}

// MCP must be this user's own folder; one that is open to others is made private rather than refused.
fs::path prepareDirectory(fs::path directory) {
    try {
        const struct stat status = platform::linkStatus(directory);
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) throw invalidDirectory();
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) throw;
        platform::createDirectories(directory, 0700);
    }
    // Through a descriptor that refuses a link, so a folder swapped for one meanwhile is not followed.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) throw invalidDirectory();
        failErrno("open", directory);
    }
    struct stat status {};
    const bool statted = ::fstat(fd, &status) == 0;
    const bool owned = statted && status.st_uid == ::getuid();
    const bool privated = owned && ::fchmod(fd, 0700) == 0;
    const int error = errno;
    ::close(fd);
    if (statted && !owned) throw invalidDirectory();
    if (!privated) throw std::system_error(error, std::generic_category(), "chmod " + directory.string());
    return directory;
}

// The open, locked MCP/bridge.lock. The lock goes with the descriptor, so a crashed app leaves none.
class BridgeLock {
  public:
    explicit BridgeLock(const fs::path& file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) throw AgentFailure("bridge_locked", "Cannot open bridge lock");
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        const int error = errno;
        ::close(fd_);
        if (error == EWOULDBLOCK)
            throw AgentFailure("bridge_locked", "Another Qivo instance owns the bridge");
        throw std::system_error(error, std::generic_category(), "flock " + file.string());
    }
    BridgeLock(const BridgeLock&) = delete;
    BridgeLock& operator=(const BridgeLock&) = delete;
    ~BridgeLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

  private:
    int fd_;
};

std::string newToken() {
    return platform::randomUUID() + platform::randomUUID();
}

// The length of our token is public (72); the comparison of the content takes the same time wherever
// the first difference is.
bool sameToken(const std::string& given, const std::string& expected) {
    return platform::sameSecret(given, expected);
}

AgentFailure localFailure() {
    return AgentFailure("bridge_failed", "Local request failed");
}

AgentJSON replyTo(const BridgeLine& received, const std::string& token, AgentBackend& handler,
                  const std::stop_token& stop) {
    if (const auto* failure = std::get_if<AgentFailure>(&received)) return BridgeReply::failure(*failure);
    AgentRequest request;
    try {
        request = AgentRequest::decode(std::get<std::string>(received));
    } catch (...) {
        return BridgeReply::failure(localFailure());
    }
    // The version first: a helper of another release is told to reconnect, whatever token it holds.
    if (request.contractVersion != MCPContract::version) {
        return BridgeReply::failure(AgentFailure(
            "incompatible_version", "Reconnect using the MCP helper bundled with this Qivo version"));
    }
    if (!sameToken(request.token, token)) {
        return BridgeReply::failure(AgentFailure("unauthorized", "Invalid bridge credential"));
    }
    try {
        return BridgeReply::success(handler.call(request.tool, request.arguments, stop));
    } catch (const AgentFailure& failure) {
        return BridgeReply::failure(failure);
    } catch (...) {
        return BridgeReply::failure(localFailure());
    }
}

}  // namespace

class BridgeServer::State {
  public:
    class Connection;

    State(const fs::path& support, std::shared_ptr<AgentBackend> handler, std::chrono::milliseconds lifetime,
          std::size_t maxCalls);

    void accept();
    // On the event loop: no new connections, and every open one ends now.
    void stopServing();

    const fs::path endpointFile;
    const std::string token = newToken();
    const std::shared_ptr<AgentBackend> handler;
    const std::chrono::milliseconds lifetime;
    BridgeLock lock;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io};
    std::set<std::shared_ptr<Connection>> connections;  // event loop only
    platform::CallExecutor calls;
    std::thread loop;
};

// A connection belongs to the event loop, except while a handler call answers it: that call then writes
// the reply itself, which spares every request a second trip between threads. socketMutex_ keeps that
// write and a close by the loop (lifetime over, client gone, server going away) apart.
class BridgeServer::State::Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(State& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), lifetime_(server.io) {}

    void start() {
        auto self = shared_from_this();
        // The request has usually arrived with the connection: then it is answered at once, without
        // another round through the event loop.
        std::optional<BridgeLine> received = reader_.readAvailable(socket_.native_handle());
        if (received) handOver(std::move(*received));
        lifetime_.expires_after(server_.lifetime);
        lifetime_.async_wait([self](const error_code& error) {
            if (!error) self->close();
        });
        if (received) return;
        reader_.receive(socket_, [self](BridgeLine line) {
            if (self->socket_.is_open()) self->handOver(std::move(line));
        });
    }

    // On the event loop.
    void close() {
        {
            std::lock_guard lock(socketMutex_);
            closeSocket();
        }
        release();
    }

  private:
    void closeSocket() {
        error_code ignored;
        socket_.close(ignored);
    }

    // On the event loop.
    void handOver(BridgeLine received) {
        auto self = shared_from_this();
        // A read failure is answered at once; only a request line waits for the handler. The watch is
        // set before the call can start, as the call may close the socket as soon as it has replied.
        if (std::holds_alternative<std::string>(received)) watchForHangUp();
        const bool admitted = server_.calls.submit(
            [self, received = std::move(received)](std::stop_token stop) { self->answer(received, stop); },
            stop_);
        if (!admitted)
            deliver(BridgeReply::failure(AgentFailure("busy", "Too many bridge requests in progress")));
    }

    // On the event loop, while the handler runs: a client that has closed its side has given up, so
    // the call is stopped and its reply dropped rather than kept until the lifetime ends.
    void watchForHangUp() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& error) {
            if (error) return;
            bool gone = false;
            {
                std::lock_guard lock(self->socketMutex_);
                // Closed by the call after its reply.
                if (!self->socket_.is_open()) return;
                char stray[256];
                const ssize_t n = ::recv(self->socket_.native_handle(), stray, sizeof stray, MSG_DONTWAIT);
                gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                // Bytes after the request line mean nothing; the connection still waits for its reply.
                if (!gone) self->watchForHangUp();
            }
            if (gone) self->close();
        });
    }

    // On the event loop: everything but the socket.
    void release() {
        lifetime_.cancel();
        stop_.request_stop();
        server_.connections.erase(shared_from_this());
    }

    // On a handler thread: builds the reply, unless the connection ended meanwhile.
    void answer(const BridgeLine& received, const std::stop_token& stop) {
        if (stop.stop_requested()) return;
        deliver(replyTo(received, server_.token, *server_.handler, stop));
    }

    // Sends what the socket takes at once and leaves the rest to the event loop. No reply when the
    // connection has ended, or when the reply has no JSON text or is too large.
    void deliver(const AgentJSON& reply) {
        std::optional<std::string> line;
        try {
            std::string text = reply.text();
            if (text.size() <= maxBridgeReplyBytes) line = std::move(text) + '\n';
        } catch (...) {
            // A reply without JSON text (or no memory for one): the connection ends without a reply.
        }
        std::size_t written = 0;
        bool finished = true;
        {
            std::lock_guard lock(socketMutex_);
            // Closed by the loop, which has released the rest already.
            if (!socket_.is_open()) return;
            if (line) {
                reply_ = std::move(*line);
                const ssize_t n = ::send(socket_.native_handle(), reply_.data(), reply_.size(),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                written = n > 0 ? static_cast<std::size_t>(n) : 0;
                const bool wouldWait = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
                finished = written == reply_.size() || (n < 0 && !wouldWait);
            }
            if (finished) closeSocket();
        }
        auto self = shared_from_this();
        if (finished) {
            asio::post(server_.io, [self] { self->release(); });
        } else {
            asio::post(server_.io, [self, written] { self->sendRest(written); });
        }
    }

    // On the event loop: the part of a large reply that the socket did not take at once.
    void sendRest(std::size_t written) {
        if (!socket_.is_open()) return;
        asio::async_write(socket_, asio::buffer(reply_) + written,
                          [self = shared_from_this()](const error_code&, std::size_t) { self->close(); });
    }

    State& server_;
    std::mutex socketMutex_;
    tcp::socket socket_;
    asio::steady_timer lifetime_;
    BridgeLineReader reader_{maxBridgeRequestBytes};
    std::stop_source stop_;
    std::string reply_;
};

BridgeServer::State::State(const fs::path& support, std::shared_ptr<AgentBackend> handler,
                           std::chrono::milliseconds lifetime, std::size_t maxCalls)
    : endpointFile(BridgeEndpoint::url(support)),
      handler(std::move(handler)),
      lifetime(lifetime),
      lock(prepareDirectory(BridgeEndpoint::directory(support)) / "bridge.lock"),
      calls({.maxCalls = maxCalls}) {
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol());
    acceptor.bind(loopback);
    acceptor.listen();
    const std::uint16_t port = acceptor.local_endpoint().port();
    accept();
    loop = std::thread([this] { io.run(); });
    // Published once the listener is ready; a failure to publish fails the creation, so the app never
    // believes it serves a bridge that no helper can find.
    try {
        platform::replaceFile(endpointFile, BridgeEndpoint{port, token}.text(), 0600);
    } catch (...) {
        asio::post(io, [this] { stopServing(); });
        loop.join();
        throw;
    }
}

void BridgeServer::State::accept() {
    acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
        if (!acceptor.is_open()) return;
        if (!error) {
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            connections.insert(connection);
            connection->start();
            accept();
            return;
        }
        // Out of descriptors or memory: accepting again at once would spin on the same error.
        acceptPause.expires_after(std::chrono::milliseconds(100));
        acceptPause.async_wait([this](const error_code& cancelled) {
            if (!cancelled && acceptor.is_open()) accept();
        });
    });
}

void BridgeServer::State::stopServing() {
    error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    for (const auto& connection : std::set(connections)) connection->close();
}

BridgeServer::BridgeServer(const std::filesystem::path& support, std::shared_ptr<AgentBackend> handler,
                           std::chrono::milliseconds connectionLifetime, std::size_t maxCalls)
    : state_(std::make_unique<State>(support, std::move(handler), connectionLifetime, maxCalls)) {}

// Only a broken thread library makes the waits below throw; ending the process then is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
BridgeServer::~BridgeServer() {
    State& state = *state_;
    asio::post(state.io, [&state] { state.stopServing(); });
    std::error_code ignored;
    fs::remove(state.endpointFile, ignored);
    // Running handler calls were asked to stop; their late replies find their connections closed.
    state.calls.waitIdle();
    state.loop.join();
}

}  // namespace qivo
