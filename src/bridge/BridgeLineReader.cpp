/*
 * Collects socket bytes until a newline completes the line, and offers a single non-blocking read
 * that returns failures as values.
 */
#include "bridge/BridgeLineReader.h"

#include <sys/socket.h>

#include <cerrno>

namespace qivo {

std::optional<std::string> BridgeLineReader::append(std::string_view chunk) {
    // Only the new bytes can hold the first newline: the earlier ones were searched already.
    const std::size_t searched = accumulated_.size();
    accumulated_.append(chunk);
    // The whole chunk counts, even bytes after the newline: with a limit of 10, 8 bytes followed
    // by 3 fail wherever the newline is.
    if (accumulated_.size() > maximum_)
        throw AgentFailure("message_too_large", "Bridge message exceeds limit");
    const std::size_t newline = accumulated_.find('\n', searched);
    if (newline == std::string::npos) return std::nullopt;
    accumulated_.resize(newline);
    // Gives the buffer away, so a reader serves one line.
    return std::move(accumulated_);
}

std::optional<BridgeLine> BridgeLineReader::readAvailable(int fd) {
    if (chunk_.empty()) chunk_.resize(bridgeReadChunkBytes);
    const ssize_t n = ::recv(fd, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    // Zero means the peer ended its stream, so a partial line can no longer be completed.
    if (n <= 0) return BridgeLine(incomplete());
    try {
        if (std::optional<std::string> line =
                append(std::string_view(chunk_.data(), static_cast<std::size_t>(n)))) {
            return BridgeLine(std::move(*line));
        }
    } catch (const AgentFailure& failure) {
        return BridgeLine(failure);
    }
    return std::nullopt;
}

}  // namespace qivo
