// StdioTransport: MCP over a pair of byte streams (standard input and output), one JSON message per
// line. The reading thread frames lines, answers protocol errors and quick requests (`ping`,
// `initialize`) itself and hands requests with handlers to a RequestDispatcher, which runs them on
// threads of their own and queues what it cannot start yet: a call that waits never delays `ping`, a
// cancellation or a call of another kind, and no well-formed request is refused. When the queue's
// bytes or the answers not yet written reach their bounds, reading pauses until they drain, so the
// pipe pushes back on the client.
// One writer thread puts whole messages on the output, each followed by "\n", in the order they are
// finished; only it ever blocks on the output.
// `notifications/cancelled` removes the named request from the queue, or stops it; a request
// cancelled by the client gets no response. The session ends at end of input (a partial last line is
// no message): what still waits or runs `endGrace` later is stopped, and what it still answers is
// written. It also ends when the output breaks (EPIPE: the client is gone, and every request is
// cancelled). SIGPIPE is ignored from the first `run` on.
// Thread rules: one `run` at a time; `send` is safe from any thread.
// Failures: `run` throws std::system_error when a descriptor cannot be used or no thread can be
// started; nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/MCPServer.h"
#include "mcp/RequestDispatcher.h"

namespace qivo::mcp {

// Splits a byte stream into message lines: without the "\n" and one trailing "\r", empty lines
// skipped. A line longer than the limit is reported once, at its end, with the message id found in
// it; its bytes are scanned for that id and dropped without being kept.
class LineFramer {
  public:
    struct Line {
        std::string_view text;  // valid until the next feed
        bool tooLong = false;
        std::optional<RequestId> id;  // of a line too long
    };
    using Sink = std::function<void(const Line&)>;

    explicit LineFramer(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

    void feed(std::string_view bytes, const Sink& sink);

  private:
    void emit(std::string_view line, const Sink& sink);

    std::size_t maxLineBytes_;
    std::string pending_;
    bool discarding_ = false;
    MessageIdScanner scanner_;
};

class StdioTransport {
  public:
    struct Limits {
        std::size_t maxLineBytes = 4 * 1024 * 1024;
        RequestDispatcher::Limits calls = {};
        std::chrono::milliseconds endGrace = std::chrono::seconds(1);
        // SIGTERM and SIGINT end the session at once (also during the grace after the end of input):
        // reading stops, what waits or runs is stopped, and no line is begun once the one being
        // written is whole. Signals are heard on a thread of their own, so output that the client
        // does not read cannot hold them up: after `stopGrace` the line being written is given up
        // and `run` returns. For the process's main thread, before it starts other threads; a
        // second signal ends the process.
        bool stopOnSignals = false;
        std::chrono::milliseconds stopGrace = std::chrono::seconds(2);
    };

    StdioTransport(int in, int out, Limits limits);
    StdioTransport(int in, int out) : StdioTransport(in, out, Limits{}) {}
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;
    ~StdioTransport();

    // Serves the server's messages until the session ends; connects the server's outlet meanwhile.
    void run(MCPServer& server);
    // Queues one message for writing; false once the output is broken or stopped, or outside `run`.
    bool send(std::string_view message);

  private:
    class Output;
    class Session;
    class StopSignals;

    void serve(MCPServer& server, Output& output, StopSignals& signals);
    void readLoop(Session& session);
    void endGrace(Session& session);
    void stop();

    int in_;
    int out_;
    Limits limits_;
    int wake_ = -1;  // eventfd: stop reading (a stop signal)
    std::mutex stateMutex_;
    std::shared_ptr<Output> output_;
    Session* session_ = nullptr;
    std::atomic<bool> stopped_ = false;
};

}  // namespace qivo::mcp
