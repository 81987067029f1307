// LiveJournal::page with the input as the cursor over a fixed journal, both as given and Base64-encoded
// (so the fuzzer also reaches the JSON inside). A cursor is accepted or refused with "cursor_expired"
// whatever the page size; an accepted one starts at a line start and gives the lines that follow it,
// in order with their sequence numbers, and its next cursor leads on to the line after the page; the
// journal read in small pieces gives exactly the same answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "json/AgentJSON.h"
#include "json/Base64.h"
#include "live/LiveJournalReader.h"

namespace {

using qivo::AgentJSON;
using qivo::fuzz::require;
namespace LiveJournal = qivo::LiveJournal;

constexpr std::string_view session = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr std::size_t lineCount = 6;

const std::vector<std::string>& lines() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> l;
        for (std::size_t i = 0; i < lineCount; ++i) {
            l.push_back(AgentJSON::object({{"text", "line " + std::to_string(i)},
                                           {"startTime", i},
                                           {"endTime", i + 1},
                                           {"isGap", i == 3}})
                            .text());
        }
        return l;
    }();
    return list;
}

const std::string& journal() {
    static const std::string bytes = [] {
        std::string b;
        for (const std::string& line : lines()) b += line + "\n";
        return b;
    }();
    return bytes;
}

LiveJournal::View view() {
    static const std::string stream = LiveJournal::streamID(66306, 1234567, 1700000000, 5);
    return {session, stream, journal()};
}

const qivo::AgentParticipants::Directory& speakers() {
    static const qivo::AgentParticipants::Directory directory(
        AgentJSON::decode(R"({"speakers":{"remote.1":{"name":"Ann"}}})"));
    return directory;
}

// The page must hold lines [first, first + n) with n as large as the limit allows.
void checkPage(const LiveJournal::Page& page, std::size_t limit) {
    std::size_t first = lineCount;
    if (!page.events.empty()) {
        const std::optional<std::int64_t> sequence = page.events[0]["sequence"].int64();
        require(sequence && *sequence >= 0 && static_cast<std::size_t>(*sequence) < lineCount);
        first = static_cast<std::size_t>(*sequence);
    }
    const std::size_t end = std::min(first + limit, lineCount);
    require(page.events.size() == end - first);
    for (std::size_t i = 0; i < page.events.size(); ++i) {
        const AgentJSON& event = page.events[i];
        require(event["sequence"].int64() == static_cast<std::int64_t>(first + i));
        require(event["segment"]["text"] == AgentJSON("line " + std::to_string(first + i)));
        require(event["type"] == AgentJSON(first + i == 3 ? "gap" : "segment_committed"));
    }
    require(page.hasMore == (end < lineCount));
    if (page.events.empty()) return;
    // The next cursor leads on to the line after the page.
    const LiveJournal::Page following = LiveJournal::page(view(), page.nextCursor, 1, speakers());
    require(following.events.size() == (end < lineCount ? 1U : 0U));
    if (!following.events.empty())
        require(following.events[0]["sequence"].int64() == static_cast<std::int64_t>(end));
}

// The journal in pieces of a few bytes, so lines and the cursor's offset fall across pieces.
LiveJournal::Page inPieces(std::string_view cursor, std::size_t limit) {
    std::size_t at = 0;
    const LiveJournal::Pieces pieces = [&at]() -> std::string_view {
        const std::string_view piece = std::string_view(journal()).substr(std::min(at, journal().size()), 5);
        at += piece.size();
        return piece;
    };
    return LiveJournal::page(view().sessionID, view().streamID, pieces, cursor, limit, speakers());
}

void checkCursor(std::string_view cursor) {
    std::optional<bool> accepted;
    for (const std::size_t limit : {1U, 4U, 100U}) {
        LiveJournal::Page page;
        const bool ok = qivo::fuzz::succeedsOrFailsWith(
            "cursor_expired", [&] { page = LiveJournal::page(view(), cursor, limit, speakers()); });
        require(!accepted || *accepted == ok);
        accepted = ok;
        LiveJournal::Page split;
        require(qivo::fuzz::succeedsOrFailsWith("cursor_expired", [&] { split = inPieces(cursor, limit); }) ==
                ok);
        if (!ok) continue;
        checkPage(page, limit);
        require(AgentJSON(split.events) == AgentJSON(page.events) && split.nextCursor == page.nextCursor &&
                split.hasMore == page.hasMore);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkCursor(input);
    checkCursor(qivo::base64Encode(input));
    return 0;
}
