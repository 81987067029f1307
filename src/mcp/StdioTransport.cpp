#include "mcp/StdioTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Descriptor.h"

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

using Clock = std::chrono::steady_clock;

void requireDescriptor(int fd, const char* what) {
    if (::fcntl(fd, F_GETFL) == -1) throw std::system_error(errno, std::generic_category(), what);
}

[[noreturn]] void systemFailure(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes the whole message and "\n"; false when the output is broken.
bool writeLine(int fd, std::string_view message) {
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {&newline, 1}};
    iovec* part = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t written = ::writev(fd, part, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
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

}  // namespace

// The writer thread and the lines it has yet to write. Shared with that thread, which may outlive the
// transport: a writer stuck on a client that does not read is left behind when the stop grace ends.
// It writes on a descriptor of its own, so a number the caller closes and reuses is never written.
class StdioTransport::Output : public std::enable_shared_from_this<Output> {
  public:
    // Of each counted line written or dropped, its bytes; and once, that the output broke. Both run
    // under the output's lock.
    using Written = std::function<void(std::size_t bytes)>;
    using Broken = std::function<void()>;

    explicit Output(int out)
        : fd_(::fcntl(out, F_DUPFD_CLOEXEC, 0)), brokenEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!fd_.valid()) systemFailure("output");
        if (!brokenEvent_.valid()) systemFailure("eventfd");
    }

    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->loop(); });
    }

    void attach(Written written, Broken broken) {
        std::lock_guard lock(mutex_);
        written_ = std::move(written);
        broken_ = std::move(broken);
    }

    // False when the line will not be written: the output is broken or stopped.
    bool enqueue(std::string line, bool counted) {
        std::lock_guard lock(mutex_);
        if (isBroken_ || stopping_ || finished_) {
            if (counted && written_) written_(line.size() + 1);
            return false;
        }
        lines_.push_back({std::move(line), counted});
        changed_.notify_all();
        return true;
    }

    // No line is begun any more; the one being written is finished.
    void stop() {
        std::lock_guard lock(mutex_);
        if (!stopping_) stopAt_ = Clock::now();
        stopping_ = true;
        changed_.notify_all();
    }

    // Writes what is queued and ends the writer. Once stopped, the line being written has `grace`
    // from the stop to be taken by the client; after that the writer is left to itself.
    void finish(std::chrono::milliseconds grace) {
        std::unique_lock lock(mutex_);
        finished_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_ || stopping_; });
        if (!done_) changed_.wait_until(lock, stopAt_ + grace, [&] { return done_; });
        const bool ended = done_;
        written_ = nullptr;
        broken_ = nullptr;
        lock.unlock();
        if (ended) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    bool broken() const {
        std::lock_guard lock(mutex_);
        return isBroken_;
    }
    int brokenEvent() const noexcept { return brokenEvent_.get(); }

  private:
    struct Line {
        std::string text;
        bool counted = false;
    };

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !lines_.empty() || stopping_ || finished_; });
            if (stopping_ || isBroken_ || lines_.empty()) break;
            Line line = std::move(lines_.front());
            lines_.pop_front();
            lock.unlock();
            const bool whole = writeLine(fd_.get(), line.text);
            const std::size_t bytes = line.text.size() + 1;
            line.text = std::string();
            lock.lock();
            if (!whole && !isBroken_) {
                isBroken_ = true;
                ::eventfd_write(brokenEvent_.get(), 1);
                if (broken_) broken_();
            }
            if (line.counted && written_) written_(bytes);
        }
        for (const Line& line : lines_) {
            if (line.counted && written_) written_(line.text.size() + 1);
        }
        lines_.clear();
        done_ = true;
        changed_.notify_all();
    }

    const platform::Descriptor fd_;
    const platform::Descriptor brokenEvent_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Line> lines_;
    Written written_;
    Broken broken_;
    bool isBroken_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    bool done_ = false;
    Clock::time_point stopAt_;
    std::thread thread_;
};

// SIGINT and SIGTERM blocked for the whole process (threads started later inherit the mask) and read
// from a descriptor by a thread of their own; on leaving, no signal taken is left pending and the
// mask is restored.
class StdioTransport::StopSignals {
  public:
    explicit StopSignals(bool enabled)
        : enabled_(enabled),
          stopping_(stopSet()),
          signals_(enabled ? ::signalfd(-1, &stopping_, SFD_CLOEXEC | SFD_NONBLOCK) : -1),
          quit_(enabled ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
        if (!enabled_) return;
        if (!signals_.valid() || !quit_.valid()) systemFailure("signalfd");
        pthread_sigmask(SIG_BLOCK, &stopping_, &previous_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() {
        if (!enabled_) return;
        if (thread_.joinable()) {
            ::eventfd_write(quit_.get(), 1);
            thread_.join();
        }
        signalfd_siginfo received;
        while (::read(signals_.get(), &received, sizeof received) == sizeof received) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    // The first signal calls onStop; a second ends the process as the signal would by default.
    void watch(std::function<void()> onStop) {
        if (enabled_) thread_ = std::thread([this, onStop = std::move(onStop)] { hear(onStop); });
    }

  private:
    static sigset_t stopSet() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }

    void hear(const std::function<void()>& onStop) {
        bool heard = false;
        for (;;) {
            pollfd watched[2] = {{signals_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[1].revents != 0) return;
            // The first signal takes effect before it is taken: one no longer pending has stopped
            // the output, so no line is begun after it, however the threads run.
            const bool first = !heard;
            if (first) {
                heard = true;
                onStop();
            }
            signalfd_siginfo received;
            if (::read(signals_.get(), &received, sizeof received) != sizeof received || first) continue;
            const int number = static_cast<int>(received.ssi_signo);
            std::signal(number, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(number);
        }
    }

    const bool enabled_;
    const sigset_t stopping_;
    sigset_t previous_{};
    const platform::Descriptor signals_;
    const platform::Descriptor quit_;
    std::thread thread_;
};

// The requests of one run: each line read becomes an answer, a notification or a request for the
// dispatcher. Reading pauses inside `take` while the dispatcher has no room.
class StdioTransport::Session {
  public:
    Session(MCPServer& server, Output& output, const Limits& limits)
        : server_(server), output_(output), maxLineBytes_(limits.maxLineBytes), dispatcher_(limits.calls) {
        output_.attach([this](std::size_t bytes) { dispatcher_.written(bytes); }, [this] { stop(); });
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { output_.attach(nullptr, nullptr); }

    // False once reading must stop.
    bool take(std::string_view line) {
        Message message;
        try {
            message = parseMessage(line);
        } catch (const ProtocolError& error) {
            return answer(errorText(error.id(), error.code(), error.message()));
        }
        switch (message.kind) {
            case Message::Kind::ignored:
                return true;
            case Message::Kind::notification:
                notify(message, line);
                return true;
            case Message::Kind::request:
                break;
        }
        if (!server_.runsHandler(message.method)) {
            std::optional<std::string> response = server_.respond(message, {});
            return !response || answer(std::move(*response));
        }
        if (!dispatcher_.waitForRoom(line.size())) return false;
        RequestDispatcher::Request request{message.id, RequestDispatcher::kindOf(message), line.size(),
                                           work(std::string(line))};
        return dispatcher_.submit(std::move(request)) != RequestDispatcher::Admission::refused;
    }

    bool tooLong(const std::optional<RequestId>& id) {
        return answer(
            errorText(id, ErrorCode::invalidRequest,
                      "Invalid Request: message larger than " + std::to_string(maxLineBytes_) + " bytes"));
    }

    bool waitIdle(Clock::time_point until) { return dispatcher_.waitIdle(until); }
    void cancelAll() { dispatcher_.cancelAll(); }
    void stop() {
        dispatcher_.close();
        dispatcher_.cancelAll();
    }

  private:
    RequestDispatcher::Answer answerOf(std::string text) {
        const std::size_t bytes = text.size() + 1;
        return {bytes, [&output = output_, text = std::move(text)]() mutable {
                    output.enqueue(std::move(text), true);
                }};
    }

    bool answer(std::string text) {
        if (!dispatcher_.waitForRoom(0)) return false;
        dispatcher_.answerNow(answerOf(std::move(text)));
        return true;
    }

    // A waiting request keeps its line, not its parse, whose size is a multiple of it.
    RequestDispatcher::Work work(std::string line) {
        return
            [this, line = std::move(line)](std::stop_token stop) -> std::optional<RequestDispatcher::Answer> {
                std::optional<std::string> response = server_.respond(parseMessage(line), std::move(stop));
                if (!response) return std::nullopt;
                return answerOf(std::move(*response));
            };
    }

    void notify(const Message& message, std::string_view line) {
        if (message.method == "notifications/cancelled") {
            if (auto id = RequestId::read(message.params["requestId"], line, {"params", "requestId"})) {
                dispatcher_.cancel(*id);
            }
            return;
        }
        // A notification is never answered, not even when its handler fails.
        try {
            server_.notify(message);
        } catch (...) {
        }
    }

    MCPServer& server_;
    Output& output_;
    const std::size_t maxLineBytes_;
    RequestDispatcher dispatcher_;  // last: its destructor waits for the calls that use the members above
};

StdioTransport::StdioTransport(int in, int out, Limits limits)
    : in_(in), out_(out), limits_(limits), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StdioTransport::~StdioTransport() {
    if (wake_ != -1) ::close(wake_);
}

bool StdioTransport::send(std::string_view message) {
    std::shared_ptr<Output> output;
    {
        std::lock_guard lock(stateMutex_);
        output = output_;
    }
    return output && output->enqueue(std::string(message), false);
}

void StdioTransport::stop() {
    std::lock_guard lock(stateMutex_);
    stopped_ = true;
    ::eventfd_write(wake_, 1);
    if (session_ != nullptr) session_->stop();
    if (output_) output_->stop();
}

void StdioTransport::readLoop(Session& session) {
    LineFramer framer(limits_.maxLineBytes);
    bool reading = true;
    const LineFramer::Sink sink = [&](const LineFramer::Line& line) {
        if (reading) reading = line.tooLong ? session.tooLong(line.id) : session.take(line.text);
    };
    // Not zero-filled: only the pages that reads fill are touched.
    const std::size_t size = 64 * 1024;
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
    while (reading) {
        pollfd watched[3] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}, {output_->brokenEvent(), POLLIN, 0}};
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0 || watched[2].revents != 0) return;
        if (watched[0].revents == 0) continue;
        const ssize_t n = ::read(in_, buffer.get(), size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
        framer.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)), sink);
    }
}

// At the end of input what still waits or runs gets a short grace; a stop signal ends it early.
void StdioTransport::endGrace(Session& session) {
    session.waitIdle(Clock::now() + limits_.endGrace);
}

// The session proper: reading, the grace at its end, and the calls' end.
void StdioTransport::serve(MCPServer& server, Output& output, StopSignals& signals) {
    Session session(server, output, limits_);
    // A stop signal reaches the session only while it exists.
    struct Registration {
        StdioTransport& transport;
        ~Registration() {
            std::lock_guard lock(transport.stateMutex_);
            transport.session_ = nullptr;
        }
    };
    {
        std::lock_guard lock(stateMutex_);
        session_ = &session;
    }
    const Registration registered{*this};
    signals.watch([this] { stop(); });
    readLoop(session);
    if (!stopped_ && !output.broken()) endGrace(session);
    session.cancelAll();
}

void StdioTransport::run(MCPServer& server) {
    // A client that has gone shows as EPIPE on the next write, not as a signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (wake_ == -1) systemFailure("eventfd");
    requireDescriptor(in_, "input");
    requireDescriptor(out_, "output");
    eventfd_t stale;
    ::eventfd_read(wake_, &stale);

    // Before any thread of the session starts, so that they all inherit the mask.
    StopSignals signals(limits_.stopOnSignals);
    auto output = std::make_shared<Output>(out_);
    output->start();
    {
        std::lock_guard lock(stateMutex_);
        output_ = output;
        stopped_ = false;
    }
    server.connect([this](std::string_view message) { return send(message); });
    try {
        serve(server, *output, signals);
    } catch (...) {
        // The writer is not left waiting for lines that will never come.
        output->stop();
        output->finish(std::chrono::milliseconds(0));
        server.connect(nullptr);
        std::lock_guard lock(stateMutex_);
        output_.reset();
        throw;
    }
    output->finish(limits_.stopGrace);
    server.connect(nullptr);
    std::lock_guard lock(stateMutex_);
    output_.reset();
}

}  // namespace qivo::mcp
