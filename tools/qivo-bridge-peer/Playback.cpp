/*
 * Plays a recording's lines into a journal on a background thread and reports the progress as
 * JSON. The constructor loads the lines, opens the journal and then starts the thread on `run`.
 * That thread and the callers of `answer` share two atomics, the count of finished lines and the
 * stopped flag; the options and lines do not change once it runs, so no lock is needed.
 */
#include "Playback.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "json/AgentFailure.h"
#include "library/LocalLibrary.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace qivo::peer {
namespace {

// A recording is test data; anything this large is a mistake.
constexpr std::size_t maxRecordingBytes = std::size_t{64} << 20;

std::vector<std::string> recordingLines(const std::filesystem::path& file) {
    const std::string bytes = platform::readFile(file, maxRecordingBytes);
    std::vector<std::string> lines;
    // Empty lines are dropped and a last line without a line feed is kept: "a\n\nb" gives "a" and
    // "b". For "b", end becomes size 4, so start moves to 5 and the loop ends.
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        if (end > start) lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // One write may take fewer bytes than asked, so the loop goes on with the rest; an
        // interrupted call is repeated.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write journal");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Playback::Playback(PlaybackOptions options)
    : options_(std::move(options)),
      lines_(recordingLines(options_.recording)),
      journal_(::open(options_.journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) {
    if (!journal_.valid())
        throw std::system_error(errno, std::generic_category(), "open " + options_.journal.string());
    // Started in the body, once every member that `run` reads is initialised.
    writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Playback::run(const std::stop_token& stop) {
    // Half of one line's interval: at 4 lines per second 0.5 / 4 = 0.125 s, slept twice per line.
    const auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(0.5 / options_.linesPerSecond));
    try {
        for (const std::string& line : lines_) {
            // The line feed comes later, as when the app is caught in the middle of a line.
            writeAll(journal_.get(), line);
            platform::sleepFor(half, stop);
            writeAll(journal_.get(), "\n");
            // Counted after the line feed, so a half-written line is not yet reported.
            written_.fetch_add(1);
            platform::sleepFor(half, stop);
        }
    } catch (const platform::CancelledError&) {
        return;
    }
    // Reached after the last line's second pause; a cancelled playback returns above and stays
    // "recording".
    stopped_ = true;
}

std::optional<AgentJSON> Playback::answer(const std::string& tool, const AgentJSON& arguments) const {
    // Read before `written_`: the flag is set after the last count, so a "stopped" answer has
    // lines_written equal to lines_total.
    const bool stopped = stopped_.load();
    const char* state = stopped ? "stopped" : "recording";
    if (tool == "qivo_list_live_sessions") {
        return AgentJSON::object(
            {{"items", AgentJSON::array({AgentJSON::object({{"meeting_id", options_.session},
                                                            {"session_id", options_.session},
                                                            {"state", state}})})}});
    }
    if (tool != "qivo_live_state") return std::nullopt;
    const std::string* session = arguments["session_id"].string();
    if (session == nullptr ||
        LocalLibrary::upperCased(*session) != LocalLibrary::upperCased(options_.session))
        throw AgentFailure("not_found", "No live session for this meeting");
    return AgentJSON::object({
        {"session_id", options_.session},
        {"state", state},
        {"lines_written", written_.load()},
        {"lines_total", lines_.size()},
    });
}

}  // namespace qivo::peer
