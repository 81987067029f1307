// BridgeLineReader: reads the one line that each side of a bridge connection sends, in chunks of at
// most 65,536 bytes, up to a byte limit. `append` is the framing rule on its own; `receive` drives it
// over an Asio stream and calls its completion exactly once, with the line (newline and anything after
// it dropped) or the failure; `readAvailable` takes what has already arrived without waiting.
// Thread rules: one reader per connection, used only from that connection's handlers; it must outlive
// the pending `receive`.
// Failures: "message_too_large" when more than `maximum` bytes have accumulated, checked before the
// newline is looked for; "bridge_failed" "Incomplete bridge message" when the stream ends or fails first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "json/AgentFailure.h"

namespace qivo {

// What the app accumulates of a request, and the most the helper sends, newline included.
inline constexpr std::size_t maxBridgeRequestBytes = std::size_t{1} << 20;
// What the helper accumulates of a reply; the app sends no reply whose JSON is longer.
inline constexpr std::size_t maxBridgeReplyBytes = std::size_t{4} << 20;
inline constexpr std::size_t bridgeReadChunkBytes = 65536;

using BridgeLine = std::variant<std::string, AgentFailure>;

class BridgeLineReader {
  public:
    explicit BridgeLineReader(std::size_t maximum) : maximum_(maximum) {}

    // Adds a chunk; the line once a newline has arrived, none while more is needed.
    std::optional<std::string> append(std::string_view chunk);

    static AgentFailure incomplete() { return AgentFailure("bridge_failed", "Incomplete bridge message"); }

    // One read of what has arrived on the socket descriptor fd, without waiting: the outcome when that
    // settles it, none when more is to be awaited (with `receive`).
    std::optional<BridgeLine> readAvailable(int fd);

    // Reads from stream until append gives a line, then calls completion(BridgeLine).
    template <typename Stream, typename Completion>
    void receive(Stream& stream, Completion completion) {
        if (chunk_.empty()) chunk_.resize(bridgeReadChunkBytes);
        stream.async_read_some(boost::asio::buffer(chunk_),
                               [this, &stream, completion = std::move(completion)](
                                   const boost::system::error_code& error, std::size_t size) mutable {
                                   if (size > 0) {
                                       std::optional<std::string> line;
                                       try {
                                           line = append(std::string_view(chunk_.data(), size));
                                       } catch (const AgentFailure& failure) {
                                           return completion(BridgeLine(failure));
                                       }
                                       if (line) return completion(BridgeLine(std::move(*line)));
                                   }
                                   if (error) return completion(BridgeLine(incomplete()));
                                   receive(stream, std::move(completion));
                               });
    }

  private:
    std::size_t maximum_;
    std::string accumulated_;
    std::vector<char> chunk_;
};

}  // namespace qivo
