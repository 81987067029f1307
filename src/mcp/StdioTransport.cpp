#include "mcp/StdioTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/CallExecutor.h"
#include "platform/Descriptor.h"
#include "platform/Memory.h"

namespace qivo::mcp {

// ---- LineFramer ----

void LineFramer::emit(std::string_view line, const Sink& sink) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (line.size() > maxLineBytes_) {
        MessageIdScanner scanner;
        scanner.feed(line);
        sink({{}, true, scanner.id()});
    } else {
        sink({line, false, std::nullopt});
    }
}

void LineFramer::feed(std::string_view bytes, const Sink& sink) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (discarding_) {
            scanner_.feed(bytes.substr(0, end));
            if (end == std::string_view::npos) return;
            discarding_ = false;
            sink({{}, true, scanner_.id()});
            scanner_ = MessageIdScanner();
            bytes.remove_prefix(end + 1);
            continue;
        }
        // One byte more than the limit may be the "\r" before the newline.
        const std::size_t held = pending_.size() + (end == std::string_view::npos ? bytes.size() : end);
        if (held > maxLineBytes_ + 1) {
            scanner_.feed(pending_);
            pending_.clear();
            pending_.shrink_to_fit();
            discarding_ = true;
            continue;
        } else if (end == std::string_view::npos) {
            pending_.append(bytes);
            return;
        } else if (pending_.empty()) {
            emit(bytes.substr(0, end), sink);
        } else {
            pending_.append(bytes.substr(0, end));
            emit(pending_, sink);
            pending_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

// ---- StdioTransport ----

namespace {

// After a response this large, what building it left free is given back to the system.
constexpr std::size_t releaseAfterBytes = 1024 * 1024;

void requireDescriptor(int fd, const char* what) {
    if (::fcntl(fd, F_GETFL) == -1) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// The state of one run: the requests in flight, by id, with their stop sources.
class StdioTransport::Session {
  public:
    Session(StdioTransport& transport, MCPServer& server)
        : transport_(transport), server_(server), calls_({transport.limits_.maxCalls}) {}

    void handle(std::string_view line) {
        Message message;
        try {
            message = parseMessage(line);
        } catch (const ProtocolError& error) {
            transport_.send(errorText(error.id(), error.code(), error.message()));
            return;
        }
        switch (message.kind) {
            case Message::Kind::ignored:
                return;
            case Message::Kind::notification:
                notify(message, line);
                return;
            case Message::Kind::request:
                break;
        }
        if (!server_.runsHandler(message.method)) {
            if (auto response = server_.respond(message, {})) transport_.send(*response);
            return;
        }
        start(std::move(message));
    }

    void tooLong(const std::optional<RequestId>& id) {
        transport_.send(errorText(id, ErrorCode::invalidRequest,
                                  "Invalid Request: message larger than " +
                                      std::to_string(transport_.limits_.maxLineBytes) + " bytes"));
    }

    bool waitIdle(platform::CallExecutor::Clock::time_point until) { return calls_.waitIdle(until); }

    void cancelAll() { calls_.cancelAll(); }

  private:
    struct Call {
        std::stop_source stop;
        bool cancelledByClient = false;
    };
    using Inflight = std::multimap<RequestId, Call>;

    void notify(const Message& message, std::string_view line) {
        if (message.method == "notifications/cancelled") {
            if (auto id = RequestId::read(message.params["requestId"], line, {"params", "requestId"})) {
                std::lock_guard lock(inflightMutex_);
                auto [first, last] = inflight_.equal_range(*id);
                for (auto it = first; it != last; ++it) {
                    it->second.cancelledByClient = true;
                    it->second.stop.request_stop();
                }
            }
            return;
        }
        // A notification is never answered, not even when its handler fails.
        try {
            server_.notify(message);
        } catch (...) {
        }
    }

    void start(Message message) {
        Message refused;
        refused.id = message.id;
        refused.method = message.method;
        std::lock_guard lock(inflightMutex_);
        const Inflight::iterator entry = inflight_.emplace(*message.id, Call{});
        const bool admitted = calls_.submit(
            [this, entry, message = std::move(message)](std::stop_token stop) {
                std::optional<std::string> response;
                if (!stop.stop_requested()) response = server_.respond(message, std::move(stop));
                bool dropped;
                {
                    std::lock_guard lock(inflightMutex_);
                    dropped = entry->second.cancelledByClient;
                    inflight_.erase(entry);
                }
                if (response && !dropped) transport_.send(*response);
                if (response && response->size() >= releaseAfterBytes) {
                    response = std::nullopt;
                    platform::releaseFreeMemory();
                }
            },
            entry->second.stop);
        if (!admitted) {
            inflight_.erase(entry);
            transport_.send(server_.busy(refused));
        }
    }

    StdioTransport& transport_;
    MCPServer& server_;
    std::mutex inflightMutex_;
    Inflight inflight_;
    platform::CallExecutor calls_;  // last: its destructor waits for the calls that use the members above
};

StdioTransport::StdioTransport(int in, int out, Limits limits)
    : in_(in), out_(out), limits_(limits), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StdioTransport::~StdioTransport() {
    if (wake_ != -1) ::close(wake_);
}

bool StdioTransport::send(std::string_view message) {
    std::lock_guard lock(writeMutex_);
    if (broken_ || stopped_) return false;
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {&newline, 1}};
    iovec* part = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t written = ::writev(out_, part, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{out_, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            broken_ = true;
            ::eventfd_write(wake_, 1);
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= part->iov_len) {
            left -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
    return true;
}

void StdioTransport::run(MCPServer& server) {
    // A client that has gone shows as EPIPE on the next write, not as a signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (wake_ == -1) throw std::system_error(errno, std::generic_category(), "eventfd");
    requireDescriptor(in_, "input");
    requireDescriptor(out_, "output");

    // Blocked before the session starts its threads, which inherit the mask: only the descriptor
    // sees these signals.
    sigset_t stopping;
    sigset_t previousMask;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    if (limits_.stopOnSignals) pthread_sigmask(SIG_BLOCK, &stopping, &previousMask);
    const platform::Descriptor signals(
        limits_.stopOnSignals ? ::signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK) : -1);
    if (limits_.stopOnSignals && !signals.valid()) {
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }

    // Taken from the descriptor, so that it is no longer pending when the mask is lifted.
    const auto takeSignal = [&signals] {
        signalfd_siginfo received;
        return signals.valid() && ::read(signals.get(), &received, sizeof received) == sizeof received;
    };

    server.connect([this](std::string_view message) { return send(message); });
    {
        Session session(*this, server);
        LineFramer framer(limits_.maxLineBytes);
        const LineFramer::Sink sink = [&session](const LineFramer::Line& line) {
            if (line.tooLong) {
                session.tooLong(line.id);
            } else {
                session.handle(line.text);
            }
        };
        std::vector<char> buffer(64 * 1024);
        bool signalled = false;
        for (;;) {
            // A negative descriptor (no stop signals) is skipped by poll.
            pollfd watched[3] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}, {signals.get(), POLLIN, 0}};
            if (::poll(watched, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[2].revents != 0) {
                signalled = takeSignal();
                if (signalled) break;
                continue;
            }
            if (watched[1].revents != 0) break;
            if (watched[0].revents == 0) continue;
            const ssize_t n = ::read(in_, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            framer.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), sink);
        }
        bool gone;
        {
            std::lock_guard lock(writeMutex_);
            gone = broken_;
        }
        if (!signalled && !gone) {
            // At the end of input what still waits gets a short grace; a stop signal ends it early.
            using Clock = platform::CallExecutor::Clock;
            const Clock::time_point until = Clock::now() + limits_.endGrace;
            while (!session.waitIdle(std::min(until, Clock::now() + std::chrono::milliseconds(20)))) {
                signalled = takeSignal();
                if (signalled || Clock::now() >= until) break;
            }
        }
        if (signalled) {
            // The line being written is finished; no other is begun.
            stopped_ = true;
            // A second signal ends the process at once, should the client not read what is left.
            pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
        }
        session.cancelAll();
    }
    server.connect(nullptr);
    if (limits_.stopOnSignals) {
        // A signal that came while the session ended has had its effect: it is not left pending.
        while (takeSignal()) {
        }
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
}

}  // namespace qivo::mcp
