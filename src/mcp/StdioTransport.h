// StdioTransport: MCP over a pair of byte streams (standard input and output), one JSON message per
// line. The reading thread frames lines, answers protocol errors and quick requests itself and hands
// requests with handlers to a CallExecutor, one thread per call in flight, so a call that waits never
// delays `ping`, a cancellation or another call, and reading never stops: beyond `maxCalls` in flight
// a request is answered at once with the server's busy answer.
// Whole messages are written under one lock, each followed by "\n".
// `notifications/cancelled` stops the named request's token; a request cancelled by the client gets
// no response. The session ends at end of input (a partial last line is no message): what is still in
// flight `endGrace` later is stopped, and what it still answers is written. It also ends when the
// output breaks (EPIPE: the client is gone, and in-flight requests are cancelled). `run` returns once
// every request taken has finished. SIGPIPE is ignored from the first `run` on.
// Thread rules: one `run` at a time; `send` is safe from any thread.
// Failures: `run` throws std::system_error when a descriptor cannot be used; nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/MCPServer.h"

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
        std::size_t maxCalls = 512;
        std::chrono::milliseconds endGrace = std::chrono::seconds(1);
        // SIGTERM and SIGINT end the session as the end of input does, but at once (also during the
        // grace after the end of input): waits are cancelled and nothing more is written once the
        // line being written is whole. For the process's main thread, before it starts other
        // threads; a second signal ends the process.
        bool stopOnSignals = false;
    };

    StdioTransport(int in, int out, Limits limits);
    StdioTransport(int in, int out) : StdioTransport(in, out, Limits{}) {}
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;
    ~StdioTransport();

    // Serves the server's messages until the session ends; connects the server's outlet meanwhile.
    void run(MCPServer& server);
    // Writes one message and "\n"; false once the output is broken.
    bool send(std::string_view message);

  private:
    class Session;

    int in_;
    int out_;
    Limits limits_;
    int wake_ = -1;  // eventfd: the output broke, stop reading
    std::mutex writeMutex_;
    bool broken_ = false;
    std::atomic<bool> stopped_ = false;  // by a signal: no line is begun any more
};

}  // namespace qivo::mcp
