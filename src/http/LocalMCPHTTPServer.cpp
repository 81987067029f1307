#include "http/LocalMCPHTTPServer.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "access/MCPHTTPToken.h"
#include "http/ActivatedSocket.h"
#include "http/HTTPIdleLifetime.h"
#include "http/HTTPRequestReader.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "mcp/JSONRPC.h"
#include "mcp/RequestDispatcher.h"
#include "platform/ConstantTime.h"

namespace qivo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view bearerPrefix = "Bearer ";
constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lowerASCII);
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::vector<std::string_view> valuesOf(const HTTPHeaders& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) values.emplace_back(value);
    }
    return values;
}

bool isExactlyOne(const std::vector<std::string_view>& values, std::string_view allowed) {
    return values.size() == 1 && values.front() == allowed;
}

HTTPExchangeResponse errorResponse(int status, int code, std::string_view message) {
    return {status, {{"Content-Type", "application/json"}}, mcp::errorTextWithNullId(code, message)};
}

// A body that claims to be a request (an object with a string "method" and an "id") must really be
// one: a response in disguise, a null id or a broken envelope never reaches the exchange. Anything
// else (not JSON, a notification) is the exchange's to judge.
bool isMalformedRequest(const AgentJSON& message, const std::string& body) {
    const JSONObject* object = message.object();
    if (object == nullptr) return false;
    const AgentJSON* method = object->find("method");
    const AgentJSON* id = object->find("id");
    if (method == nullptr || method->string() == nullptr || id == nullptr) return false;
    if (object->find("result") != nullptr || object->find("error") != nullptr || id->isNull()) return true;
    const AgentJSON* version = object->find("jsonrpc");
    const bool isRequest = version != nullptr && version->string() != nullptr &&
                           *version->string() == "2.0" && mcp::RequestId::read(*id, body, {"id"}).has_value();
    return !isRequest;
}

// Lower-case names without "authorization"; a repeated name becomes one value joined with ", ", at
// the place of its first appearance.
HTTPHeaders exchangeHeaders(const HTTPHeaders& headers) {
    HTTPHeaders result;
    for (const auto& [name, value] : headers) {
        std::string key = lowered(name);
        if (key == "authorization") continue;
        const auto same =
            std::find_if(result.begin(), result.end(), [&](const auto& entry) { return entry.first == key; });
        if (same == result.end()) {
            result.emplace_back(std::move(key), value);
        } else {
            same->second += ", ";
            same->second += value;
        }
    }
    return result;
}

// A request the server cannot take now: the client is told to come back.
HTTPExchangeResponse retryResponse(std::string_view message) {
    HTTPExchangeResponse response = errorResponse(503, mcp::ErrorCode::internalError, message);
    response.headers.emplace_back("Retry-After", "1");
    return response;
}

enum class Sent { all, part, failed };

// What the kernel takes at once, never waiting: one call per piece of the serializer's buffers
// (head and body together), so a worker answers without handing the socket back to the loop.
Sent sendNow(int fd, bhttp::response_serializer<bhttp::string_body>& serializer) {
    while (!serializer.is_done()) {
        error_code error;
        ssize_t sent = -1;
        serializer.next(error, [&](error_code&, const auto& buffers) {
            std::array<iovec, 8> pieces{};
            std::size_t count = 0;
            for (const asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
                if (count == pieces.size()) break;
                // sendmsg only reads the pieces.
                pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};  // NOLINT
            }
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            do {
                sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
        });
        if (error) return Sent::failed;
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::part : Sent::failed;
        serializer.consume(static_cast<std::size_t>(sent));
    }
    return Sent::all;
}

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

class Connection;

// The request deadlines of one loop's connections, oldest first. All lie the same time after their
// connection opened, so the oldest is the next due and one timer serves them all; it is armed again
// only when it fires, so a connection costs no timer system call of its own. Used on its loop only.
class Deadlines {
  public:
    using Clock = asio::steady_timer::clock_type;
    using Place = std::list<std::pair<Clock::time_point, Connection*>>::iterator;

    Deadlines(asio::io_context& io, std::chrono::nanoseconds time) : timer_(io), time_(time) {}

    Place add(Connection* connection) {
        const Place place = entries_.emplace(entries_.end(), Clock::now() + time_, connection);
        if (!armed_) arm();
        return place;
    }
    void remove(Place place) noexcept {
        entries_.erase(place);
        if (ending_ && entries_.empty()) stop();
    }
    // Serving ends: a timer with nothing left to close must not keep the loop running.
    void ending() noexcept {
        ending_ = true;
        if (entries_.empty()) stop();
    }

  private:
    void stop() noexcept {
        try {
            timer_.cancel();
        } catch (const boost::system::system_error&) {
            // Not cancelled, it fires in its time and finds nothing to close.
        }
    }
    void arm() {
        armed_ = true;
        timer_.expires_at(entries_.front().first);
        timer_.async_wait([this](error_code error) {
            armed_ = false;
            if (!error) expire();
        });
    }
    void expire();

    asio::steady_timer timer_;
    std::chrono::nanoseconds time_;
    // A connection is here only while it is alive on this loop: it takes itself away.
    std::list<std::pair<Clock::time_point, Connection*>> entries_;
    bool armed_ = false;
    bool ending_ = false;
};

// An event loop of one serve, with the deadlines of its connections.
struct Loop {
    explicit Loop(std::chrono::nanoseconds requestTime) : deadlines(io, requestTime) {}

    asio::io_context io{1};
    Deadlines deadlines;
};

// What every loop of one serve shares; lives on the stack of serve, beyond every connection. The
// accepting loop alone opens connections; they close on their own loops or on the workers that
// answer them.
struct Shared {
    Shared(const LocalMCPHTTPServer& server, const HTTPLimits& limits, HTTPIdleLifetime& lifetime,
           mcp::RequestDispatcher& calls)
        : server(server), limits(limits), lifetime(lifetime), calls(calls) {}

    const LocalMCPHTTPServer& server;
    const HTTPLimits& limits;
    HTTPIdleLifetime& lifetime;
    mcp::RequestDispatcher& calls;
    std::atomic<std::size_t> connections = 0;
    // Set by the accepting loop when it stops at the bound; whoever closes a connection then wakes it.
    std::atomic<bool> acceptorWaiting = false;
    std::function<void()> resumeAccepting;
    std::mutex mutex;  // guards unadmitted and every connection's place in it
    // Connections whose head has not been admitted yet, oldest first: the ones to close when a new
    // connection waits beyond the bound.
    std::list<std::weak_ptr<Connection>> unadmitted;
};

// One connection, one request. Until its request is complete it belongs to its own loop; then to
// the worker that answers it, which writes the answer itself when the socket takes it at once and
// otherwise hands the rest back to the loop. Only one of them touches it at a time.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, Shared& shared, Loop& loop)
        : shared_(shared),
          io_(loop.io),
          deadlines_(loop.deadlines),
          socket_(std::move(socket)),
          timer_(loop.io),
          reader_(shared.server, shared.limits) {
        shared_.lifetime.begin();
        ++shared_.connections;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { release(); }

    // On the accepting loop, before the connection starts on its own.
    void list() {
        std::lock_guard lock(shared_.mutex);
        place_ = shared_.unadmitted.insert(shared_.unadmitted.end(), weak_from_this());
        listed_ = true;
    }

    // Under the shared lock, by the accepting loop that took it off the list to make room.
    void unlisted() { place_.reset(); }

    void start() {
        deadline_ = deadlines_.add(this);
        read();
    }

    // On its own loop, by its deadlines: the request did not come whole in time.
    void deadlinePassed() {
        leaveDeadlines();
        close();
    }

    asio::io_context& loop() const noexcept { return io_; }

    // On its own loop: closed as its deadline would, with nothing said, unless admitted meanwhile.
    void evict() {
        if (!handedOff_ && !reader_.admitted()) close();
    }

  private:
    using Step = HTTPRequestReader::Step;

    // The connection is closed when the timer runs out; the timer never keeps the connection alive,
    // and never closes it while a worker has it or after a later deadline replaced this one.
    void closeAfter(std::chrono::nanoseconds time) {
        timer_.expires_after(time);
        timer_.async_wait([weak = weak_from_this(), generation = ++writeTimers_](error_code error) {
            if (error) return;
            const auto self = weak.lock();
            if (self && !self->handedOff_ && generation == self->writeTimers_) self->close();
        });
    }

    void close() {
        error_code ignored;
        socket_.close(ignored);
    }

    // Only on its own loop: the connection has a request deadline only while the loop has it.
    void leaveDeadlines() {
        if (!deadline_) return;
        deadlines_.remove(*deadline_);
        deadline_.reset();
    }

    // Everything the connection counts in the shared state, once, by whoever has it last.
    void release() {
        if (released_) return;
        released_ = true;
        leaveDeadlines();
        answerWritten();
        leaveUnadmitted();
        close();
        shared_.lifetime.end();
        --shared_.connections;
        if (shared_.acceptorWaiting.exchange(false)) shared_.resumeAccepting();
    }

    void read() {
        socket_.async_read_some(reader_.prepare(),
                                [self = shared_from_this()](error_code error, std::size_t n) {
                                    // The peer's end, a reset or the deadline's close: nothing more will
                                    // arrive.
                                    if (error) return self->take(self->reader_.end());
                                    self->reader_.commit(n);
                                    self->take(self->reader_.advance());
                                });
    }

    void leaveUnadmitted() {
        if (!listed_) return;
        listed_ = false;
        std::lock_guard lock(shared_.mutex);
        if (!place_) return;
        shared_.unadmitted.erase(*place_);
        place_.reset();
    }

    void take(Step step) {
        if (reader_.admitted()) leaveUnadmitted();
        switch (step) {
            case Step::read:
                return read();
            case Step::sendContinue:
                return proceed();
            case Step::refuse:
                return write(std::move(reader_.refusal()), true);
            case Step::complete:
                return dispatch();
            case Step::abandon:
                return close();
        }
    }

    void proceed() {
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(interim.data(), interim.size()),
                          [self = shared_from_this()](error_code failed, std::size_t) {
                              if (failed) return self->close();
                              self->take(self->reader_.advance());
                          });
    }

    // On the worker, which has the reader to itself.
    HTTPExchangeResponse respond() {
        try {
            const LocalMCPHTTPServer& server = shared_.server;
            return reader_.toAdmit() ? server.respond(reader_.head(), std::move(reader_.body()))
                                     : server.answer(reader_.head(), std::move(reader_.body()));
        } catch (...) {
            return errorResponse(500, mcp::ErrorCode::internalError,
                                 "Internal error: MCP could not handle the request");
        }
    }

    void dispatch() {
        // Being served, it is no silent connection to make room by.
        leaveUnadmitted();
        handedOff_ = true;
        leaveDeadlines();
        shared_.lifetime.begin();
        // The work guard goes along until the response is written: the loop may not end before.
        auto call = [self = shared_from_this(), work = asio::make_work_guard(io_)](
                        std::stop_token) mutable -> std::optional<mcp::RequestDispatcher::Answer> {
            HTTPExchangeResponse response = self->respond();
            const std::size_t bytes = response.body.size();
            return mcp::RequestDispatcher::Answer{
                bytes, [self = std::move(self), response = std::move(response), bytes,
                        work = std::move(work)]() mutable {
                    reply(std::move(self), std::move(response), bytes, std::move(work));
                }};
        };
        if (shared_.calls.submit({std::nullopt, std::string(), 0, std::move(call)}) ==
            mcp::RequestDispatcher::Admission::refused) {
            handedOff_ = false;
            write(retryResponse("Internal error: Too many requests in progress; retry shortly"), false);
            shared_.lifetime.end();
        }
    }

    // On the worker: the answer goes out from here when the socket takes it whole, as it almost
    // always does; what it does not take is written by the loop under the write deadline. The worker
    // keeps no hold on the connection after this, nor the loop's guard: serving may then end.
    static void reply(std::shared_ptr<Connection> self, HTTPExchangeResponse response, std::size_t bytes,
                      WorkGuard work) {
        self->answerBytes_ = bytes;
        self->prepare(std::move(response));
        if (sendNow(self->socket_.native_handle(), *self->serializer_) == Sent::part) {
            asio::io_context& io = self->io_;
            asio::post(io, [self = std::move(self), work = std::move(work)] {
                self->handedOff_ = false;
                self->writeRest(false);
                self->shared_.lifetime.end();
            });
            return;
        }
        self->shared_.lifetime.end();
        self->release();
        // Its socket and timer go while their loop is still held.
        self.reset();
        work.reset();
    }

    // The answer's bytes count against the dispatcher's budget until they are written or dropped.
    void answerWritten() {
        if (answerBytes_ == 0) return;
        shared_.calls.written(answerBytes_);
        answerBytes_ = 0;
    }

    void prepare(HTTPExchangeResponse response) {
        serializer_.reset();
        response_ = wireResponse(std::move(response), reader_.isHeadMethod());
        serializer_.emplace(response_);
    }

    void write(HTTPExchangeResponse response, bool unread) {
        if (!socket_.is_open()) return answerWritten();
        prepare(std::move(response));
        writeRest(unread);
    }

    // unread: the request was not read to its end, so the peer may still be sending. Closing then
    // would reset the connection and could destroy the response before the peer reads it; instead
    // the sending side is shut and what arrives is read and dropped until the peer closes or time is up.
    void writeRest(bool unread) {
        if (!socket_.is_open()) return answerWritten();
        leaveDeadlines();
        closeAfter(shared_.limits.writeTime);
        bhttp::async_write(socket_, *serializer_,
                           [self = shared_from_this(), unread](error_code error, std::size_t) {
                               self->answerWritten();
                               if (error || !unread) {
                                   self->timer_.cancel();
                                   return self->close();
                               }
                               error_code ignored;
                               self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                               self->drain();
                           });
    }

    void drain() {
        socket_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](error_code error, std::size_t) {
                                    if (error) {
                                        self->timer_.cancel();
                                        return self->close();
                                    }
                                    self->drain();
                                });
    }

    Shared& shared_;
    asio::io_context& io_;
    Deadlines& deadlines_;
    std::optional<Deadlines::Place> deadline_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    HTTPRequestReader reader_;
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> place_;  // under the shared lock
    bhttp::response<bhttp::string_body> response_;
    std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
    std::size_t answerBytes_ = 0;
    std::uint64_t writeTimers_ = 0;
    bool listed_ = false;     // may still have a place in the list
    bool handedOff_ = false;  // a worker has it: its own loop keeps off
    bool released_ = false;
    std::array<char, 4096> scratch_{};
};

void Deadlines::expire() {
    const Clock::time_point now = Clock::now();
    while (!entries_.empty() && entries_.front().first <= now) entries_.front().second->deadlinePassed();
    if (!entries_.empty() && !armed_) arm();
}

// Accepts on the first loop and hands each connection to the next loop in turn.
class Listener {
  public:
    Listener(Shared& shared, tcp::acceptor& acceptor, const std::vector<Loop*>& loops,
             std::vector<WorkGuard>& keepAlive)
        : shared_(shared),
          acceptor_(acceptor),
          io_(loops.front()->io),
          loops_(loops),
          keepAlive_(keepAlive),
          pause_(io_),
          signals_(io_) {
        shared_.resumeAccepting = [this] { asio::post(io_, [this] { resume(); }); };
        if (!shared_.limits.stopOnSignals) return;
        signals_.add(SIGTERM);
        signals_.add(SIGINT);
        signals_.async_wait([this](error_code error, int) {
            if (error) return;
            error_code ignored;
            acceptor_.close(ignored);
            // With no accept pending, nobody else sees the close.
            if (waiting_) ended();
        });
    }

    void accept() {
        if (atBound()) {
            // Further connections wait in the listen backlog until one of these closes; one that
            // arrives there closes the connection that has waited longest for its head to pass,
            // so silent clients cannot keep the others out.
            waiting_ = true;
            acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code error) {
                if (!error && waiting_) evictOldest();
            });
            return;
        }
        Loop& loop = *loops_[next_];
        next_ = (next_ + 1) % loops_.size();
        acceptor_.async_accept(loop.io, [this, &loop](error_code error, tcp::socket socket) {
            // A connection accepted just as the idle exit closed the listener is still served.
            if (!error) open(std::move(socket), loop);
            if (!acceptor_.is_open() || error == asio::error::operation_aborted) return ended();
            if (!error) return accept();
            // Out of descriptors, say: retried after a pause, not in a spin.
            pause_.expires_after(acceptRetryPause);
            pause_.async_wait([this](error_code waited) {
                if (!waited) accept();
            });
        });
    }

  private:
    // Marked waiting before the second look, so that a connection closing in between either sees
    // the mark or leaves the room this look finds.
    bool atBound() {
        const std::size_t bound = shared_.limits.maxConnections;
        if (shared_.connections < bound) return false;
        shared_.acceptorWaiting = true;
        if (shared_.connections < bound) {
            shared_.acceptorWaiting = false;
            return false;
        }
        return true;
    }

    void open(tcp::socket socket, Loop& loop) {
        try {
            auto connection = std::make_shared<Connection>(std::move(socket), shared_, loop);
            connection->list();
            if (&loop.io == &io_) return connection->start();
            asio::post(loop.io, [connection = std::move(connection)] { connection->start(); });
        } catch (const std::exception&) {
            // Without memory for this connection it is closed; the next one may fare better.
        }
    }

    void evictOldest() {
        std::shared_ptr<Connection> oldest;
        {
            std::lock_guard lock(shared_.mutex);
            // One being destroyed still has its place, which its destructor takes away.
            for (auto it = shared_.unadmitted.begin(); it != shared_.unadmitted.end(); ++it) {
                oldest = it->lock();
                if (!oldest) continue;
                oldest->unlisted();
                shared_.unadmitted.erase(it);
                break;
            }
        }
        if (!oldest) return;
        // Held by the handler alone, so that the connection ends on its own loop.
        asio::io_context& loop = oldest->loop();
        asio::post(loop, [oldest = std::move(oldest)] { oldest->evict(); });
    }

    void resume() {
        if (!waiting_ || !acceptor_.is_open()) return;
        waiting_ = false;
        accept();
    }

    // Nothing else may keep the loops running once the listener is closed.
    void ended() {
        waiting_ = false;
        shared_.acceptorWaiting = false;
        shared_.lifetime.closed();
        signals_.cancel();
        pause_.cancel();
        for (Loop* loop : loops_) asio::post(loop->io, [loop] { loop->deadlines.ending(); });
        keepAlive_.clear();
    }

    Shared& shared_;
    tcp::acceptor& acceptor_;
    asio::io_context& io_;
    const std::vector<Loop*>& loops_;
    std::vector<WorkGuard>& keepAlive_;
    asio::steady_timer pause_;
    asio::signal_set signals_;
    std::size_t next_ = 0;
    bool waiting_ = false;  // no accept pending: the bound is reached
};

// Runs one loop until it has nothing left to do. A handler that throws loses its own connection
// (its handlers go with it); the loop goes on.
void runLoop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "qivo-mcp: a connection ended on an internal error: %s\n", failure.what());
        }
    }
}

}  // namespace

HTTPExchangeResponse refusalResponse(int status, std::string_view message) {
    std::string text = "Invalid Request: ";
    text += message;
    return errorResponse(status, mcp::ErrorCode::invalidRequest, text);
}

LocalMCPHTTPServer::LocalMCPHTTPServer(std::uint16_t port, std::filesystem::path tokenFile, Exchange exchange)
    : port_(port),
      tokenFile_(std::move(tokenFile)),
      exchange_(std::move(exchange)),
      allowedHost_("127.0.0.1:" + std::to_string(port)),
      allowedOrigin_("http://127.0.0.1:" + std::to_string(port)) {}

void LocalMCPHTTPServer::run(std::string_view socketName, const std::filesystem::path& tokenFile,
                             int idleSeconds, Exchange exchange) {
    const ActivatedSocket socket = activatedSocket(socketName);
    const LocalMCPHTTPServer server(socket.port, tokenFile, std::move(exchange));
    server.serve(socket.descriptor, idleDuration(idleSeconds), {.stopOnSignals = true});
}

void LocalMCPHTTPServer::serve(int listener, std::chrono::nanoseconds idle, const HTTPLimits& limits) const {
    // Each loop makes its reactor (epoll, eventfd, timerfd) with its deadlines' timer: the
    // descriptors of serving are all there before the first connection.
    std::vector<std::unique_ptr<Loop>> owned;
    std::vector<Loop*> loops;
    for (std::size_t index = 0; index < std::max<std::size_t>(limits.loopThreads, 1); ++index) {
        loops.push_back(owned.emplace_back(std::make_unique<Loop>(limits.requestTime)).get());
    }
    asio::io_context& io = loops.front()->io;
    tcp::acceptor acceptor(io);
    error_code error;
    acceptor.assign(tcp::v4(), listener, error);
    if (error) {
        ::close(listener);
        throw std::system_error(error.value(), std::generic_category());
    }
    HTTPIdleLifetime lifetime(io.get_executor(), idle);
    lifetime.listen(acceptor);
    // Nothing waits: beyond its bounds a request is refused, as HTTP clients expect, and told to retry.
    // Destroyed before the loops, it waits for the last call to return.
    mcp::RequestDispatcher calls(
        {.maxRunning = limits.maxExchanges, .maxQueuedBytes = 0, .unknownKindCalls = limits.maxExchanges});
    Shared shared(*this, limits, lifetime, calls);
    // The other loops run until the listener is closed and their connections are done.
    std::vector<WorkGuard> keepAlive;
    for (Loop* loop : loops) {
        if (&loop->io != &io) keepAlive.push_back(asio::make_work_guard(loop->io));
    }
    Listener accepting(shared, acceptor, loops, keepAlive);
    std::vector<std::jthread> threads;
    try {
        for (Loop* loop : loops) {
            if (&loop->io == &io) continue;
            threads.emplace_back([loop] {
                ::pthread_setname_np(::pthread_self(), "qivo-http-loop");
                runLoop(loop->io);
            });
        }
    } catch (...) {
        keepAlive.clear();
        throw;
    }
    accepting.accept();
    // Only the idle exit or a stop signal ends serving.
    runLoop(io);
    keepAlive.clear();
}

std::optional<HTTPExchangeResponse> LocalMCPHTTPServer::admit(const HTTPRequestHead& head) const {
    if (head.target != path) return refusalResponse(404, "Unknown path");
    if (!isExactlyOne(valuesOf(head.headers, "Host"), allowedHost_))
        return refusalResponse(421, "Host not allowed");
    if (const auto origins = valuesOf(head.headers, "Origin");
        !origins.empty() && !isExactlyOne(origins, allowedOrigin_)) {
        return refusalResponse(403, "Origin not allowed");
    }
    switch (authorization(head.headers)) {
        case Authorization::granted:
            return std::nullopt;
        case Authorization::unavailable:
            return retryResponse("Internal error: The local access token could not be read; retry shortly");
        case Authorization::refused:
            break;
    }
    HTTPExchangeResponse response = refusalResponse(401, "Invalid local access token");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

HTTPExchangeResponse LocalMCPHTTPServer::answer(const HTTPRequestHead& head, std::string body) const {
    // Decoded once, for the check here and for the exchange.
    std::optional<AgentJSON> decoded;
    if (head.method == "POST") {
        try {
            decoded = AgentJSON::decode(body);
        } catch (const JSONParseError&) {
        }
        if (decoded && isMalformedRequest(*decoded, body))
            return refusalResponse(400, "Invalid JSON-RPC request");
    }
    const HTTPExchangeRequest request{head.method, std::string(path), exchangeHeaders(head.headers),
                                      std::move(body), std::move(decoded)};
    try {
        return exchange_(request);
    } catch (...) {
        return errorResponse(500, mcp::ErrorCode::internalError,
                             "Internal error: MCP could not handle the request");
    }
}

HTTPExchangeResponse LocalMCPHTTPServer::respond(const HTTPRequestHead& head, std::string body) const {
    if (std::optional<HTTPExchangeResponse> refused = admit(head)) return std::move(*refused);
    return answer(head, std::move(body));
}

LocalMCPHTTPServer::Authorization LocalMCPHTTPServer::authorization(const HTTPHeaders& headers) const {
    const std::vector<std::string_view> values = valuesOf(headers, "Authorization");
    if (values.size() != 1 || !values.front().starts_with(bearerPrefix)) return Authorization::refused;
    std::string token;
    try {
        token = MCPHTTPToken::load(tokenFile_);
    } catch (const AgentFailure&) {
        return Authorization::refused;
    } catch (const std::system_error& failure) {
        const int error = failure.code().value();
        const bool absent =
            failure.code().category() == std::generic_category() && (error == ENOENT || error == ENOTDIR);
        return absent ? Authorization::refused : Authorization::unavailable;
    } catch (...) {
        return Authorization::unavailable;
    }
    const std::string_view presented = values.front().substr(bearerPrefix.size());
    // The length is no secret (always 64); the bytes are compared without stopping at a difference.
    return platform::sameSecret(presented, token) ? Authorization::granted : Authorization::refused;
}

}  // namespace qivo::http
