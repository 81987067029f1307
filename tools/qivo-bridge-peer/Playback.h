// Playback: plays a recording into a session's live journal as the app does while it records, and
// answers the app's two live tools for that session: a line at a time at a given rate, each written
// in two steps (its text, then half an interval later its line feed), then "stopped". The session is
// listed with its state, stopped or not.
// Thread rules: one writer thread of its own; `answer` may be called from any thread.
// Failures: the constructor throws std::system_error when the journal can not be created; `answer`
// throws AgentFailure "not_found" for another session.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/AgentJSON.h"
#include "platform/Descriptor.h"

namespace qivo::peer {

struct PlaybackOptions {
    std::filesystem::path recording;  // JSON lines to play, one journal line each
    std::filesystem::path journal;
    std::string session;  // the meeting id
    double linesPerSecond = 4;
};

// Takes the playback options (--play, --journal, --session, --rate); false for any other option.
// value() gives the option's value; a bad rate throws Error{message}.
template <typename Error, typename Value>
bool parsePlaybackOption(std::string_view option, Value&& value, PlaybackOptions& options);

class Playback {
  public:
    explicit Playback(PlaybackOptions options);

    // The answer to qivo_live_state or qivo_list_live_sessions; none for other tools.
    std::optional<AgentJSON> answer(const std::string& tool, const AgentJSON& arguments) const;

  private:
    void run(const std::stop_token& stop);

    PlaybackOptions options_;
    std::vector<std::string> lines_;
    platform::Descriptor journal_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> stopped_{false};
    std::jthread writer_;  // last: stopped and joined before the rest goes
};

// ---- template definitions ----

template <typename Error, typename Value>
bool parsePlaybackOption(std::string_view option, Value&& value, PlaybackOptions& options) {
    if (option == "--play") {
        options.recording = std::string(value());
    } else if (option == "--journal") {
        options.journal = std::string(value());
    } else if (option == "--session") {
        options.session = std::string(value());
    } else if (option == "--rate") {
        const std::string text(value());
        std::size_t used = 0;
        double rate = 0;
        try {
            rate = std::stod(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != text.size() || !(rate > 0 && rate <= 1000))
            throw Error{"--rate needs a number of lines per second, 0 < N <= 1000"};
        options.linesPerSecond = rate;
    } else {
        return false;
    }
    return true;
}

}  // namespace qivo::peer
