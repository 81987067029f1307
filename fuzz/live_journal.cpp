// LiveJournal::page over a journal of fuzzed bytes: a first byte for the page size, a second for the
// size of the pieces the journal arrives in, then the journal itself. Checked against a small model
// of the journal's rules written here: the committed part ends at the last line feed, every committed
// line (empty ones too) is one event in order, a page holds the next lines up to its limit and fails
// with "journal_corrupted" when one of them is not a segment object, "has_more" says whether committed
// bytes follow, and the next cursor stands after the page with the digest of the bytes before it.
// Following the cursors walks the whole journal; the same journal in pieces gives the same answers; a
// cursor inside a line or past the committed part is refused with "cursor_expired". Polls of a
// journal that grows, passing over the unfinished line an earlier poll saw, read what a plain read
// of the journal as it then is reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "live/LiveJournalReader.h"
#include "transcript/AgentParticipants.h"

namespace {

using qivo::AgentJSON;
using qivo::fuzz::require;
namespace LiveJournal = qivo::LiveJournal;

constexpr std::string_view session = "0F8FAD5B-D9CB-469F-A165-70867728950E";

const std::string& stream() {
    static const std::string id = LiveJournal::streamID(2049, 77, 1700000000, 123456789);
    return id;
}

const qivo::AgentParticipants::Directory& speakers() {
    static const qivo::AgentParticipants::Directory directory(
        AgentJSON::decode(R"({"speakers":{"remote.1":{"name":"Ann"}},"marks":[],"current_revision":null})"));
    return directory;
}

struct Line {
    std::size_t offset;                // of its first byte
    std::string_view bytes;            // without its line feed
    std::optional<AgentJSON> segment;  // none when it is not a segment object
};

std::vector<Line> committedLines(std::string_view journal) {
    std::vector<Line> lines;
    std::size_t at = 0;
    for (std::size_t feed = journal.find('\n'); feed != std::string_view::npos;
         feed = journal.find('\n', at)) {
        Line line{at, journal.substr(at, feed - at), std::nullopt};
        try {
            AgentJSON value = AgentJSON::decode(line.bytes);
            if (value.object() != nullptr && value["text"].string() != nullptr &&
                value["startTime"].number() && value["endTime"].number()) {
                line.segment = std::move(value);
            }
        } catch (const qivo::JSONParseError&) {
        }
        lines.push_back(line);
        at = feed + 1;
    }
    return lines;
}

std::string cursorAt(std::string_view journal, std::size_t offset) {
    return LiveJournal::cursor(session, stream(), offset, qivo::hash(journal.substr(0, offset)));
}

// The page the rules give from line first on, or none when one of its lines is no segment.
std::optional<LiveJournal::Page> modelPage(std::string_view journal, const std::vector<Line>& lines,
                                           std::size_t first, std::size_t limit, std::size_t committed) {
    LiveJournal::Page page;
    std::size_t next = first < lines.size() ? lines[first].offset : committed;
    for (std::size_t i = first; i < lines.size() && i < first + limit; ++i) {
        if (!lines[i].segment) return std::nullopt;
        const bool gap = (*lines[i].segment)["isGap"].boolean() == std::optional<bool>(true);
        page.events.push_back(AgentJSON::object({
            {"event_id", std::string(session) + ":" + stream() + ":" + std::to_string(i) + ":" +
                             qivo::hash(lines[i].bytes)},
            {"sequence", i},
            {"type", gap ? "gap" : "segment_committed"},
            {"meeting_id", session},
            {"source_id", "local"},
            {"quality", "draft"},
            {"segment", qivo::AgentParticipants::resolve(*lines[i].segment, speakers())},
        }));
        next = lines[i].offset + lines[i].bytes.size() + 1;
    }
    page.nextCursor = cursorAt(journal, next);
    page.hasMore = next < committed;
    return page;
}

// The page read from the journal in pieces of the given size (0: all at once); none on corruption.
std::optional<LiveJournal::Page> readPage(std::string_view journal, std::optional<std::string_view> cursor,
                                          std::size_t limit, std::size_t pieceSize) {
    std::size_t at = 0;
    const LiveJournal::Pieces pieces = [&]() -> std::string_view {
        const std::size_t size = pieceSize == 0 ? journal.size() : pieceSize;
        const std::string_view piece = journal.substr(std::min(at, journal.size()), size);
        at += piece.size();
        return piece;
    };
    LiveJournal::Page page;
    if (!qivo::fuzz::succeedsOrFailsWith("journal_corrupted", [&] {
            page = LiveJournal::page(session, stream(), pieces, cursor, limit, speakers());
        })) {
        return std::nullopt;
    }
    return page;
}

bool samePage(const std::optional<LiveJournal::Page>& a, const std::optional<LiveJournal::Page>& b) {
    if (!a || !b) return !a && !b;
    return AgentJSON(a->events) == AgentJSON(b->events) && a->nextCursor == b->nextCursor &&
           a->hasMore == b->hasMore;
}

// A wait for new lines as the app appends: the journal grows by step bytes at a time and each poll
// reads it with the same cursor, passing over the unfinished last line a previous poll saw (the
// reader's tail) and reading a line again once its line feed comes; when a poll brings events the
// agent goes on from its next cursor. Every poll must give what a plain read of the journal as it
// then is gives.
void checkPolls(std::string_view journal, std::size_t limit, std::size_t pieceSize, std::size_t step) {
    LiveJournal::Tail tail;
    std::optional<std::string> cursor;
    for (std::size_t grown = 0;; grown = std::min(grown + step, journal.size())) {
        const std::string_view now = journal.substr(0, grown);
        std::size_t at = 0;
        const LiveJournal::Source source{
            [&]() -> std::string_view {
                const std::string_view piece =
                    now.substr(std::min(at, now.size()), pieceSize == 0 ? now.size() : pieceSize);
                at += piece.size();
                return piece;
            },
            [&](std::size_t n) {
                if (at + n > now.size()) return false;
                at += n;
                return true;
            },
            [&](std::size_t offset, std::size_t n) { return std::string(now.substr(offset, n)); },
        };
        LiveJournal::Page polled;
        const bool read = qivo::fuzz::succeedsOrFailsWith("journal_corrupted", [&] {
            polled = LiveJournal::page(session, stream(), source, cursor, limit, speakers(), &tail);
        });
        LiveJournal::Page plain;
        const bool plainRead = qivo::fuzz::succeedsOrFailsWith("journal_corrupted", [&] {
            plain = LiveJournal::page(LiveJournal::View{session, stream(), now}, cursor, limit, speakers());
        });
        require(read == plainRead);
        if (!read) return;
        require(samePage(polled, plain));
        if (!polled.events.empty()) cursor = polled.nextCursor;
        if (grown == journal.size()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = data[0] & 0x80 ? 1 + data[0] % 100 : 1 + data[0] % 4;
    const std::size_t pieceSize = data[1] % 17;
    const std::string_view journal(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t committed = journal.rfind('\n') == std::string_view::npos ? 0 : journal.rfind('\n') + 1;
    const std::vector<Line> lines = committedLines(journal);

    // From the start, then on through every next cursor until the end or a damaged line.
    std::size_t first = 0;
    std::optional<std::string> cursor;
    for (;;) {
        const std::optional<LiveJournal::Page> expected = modelPage(journal, lines, first, limit, committed);
        const std::optional<LiveJournal::Page> whole = readPage(journal, cursor, limit, 0);
        require(samePage(whole, expected));
        require(samePage(readPage(journal, cursor, limit, pieceSize), expected));
        if (!whole || whole->events.empty()) {
            require(!whole || !whole->hasMore);
            break;
        }
        first += whole->events.size();
        cursor = whole->nextCursor;
    }

    // Cursors that stand nowhere in the committed part.
    const auto refused = [&](std::size_t offset) {
        return !qivo::fuzz::succeedsOrFailsWith("cursor_expired", [&] {
            LiveJournal::page(LiveJournal::View{session, stream(), journal}, cursorAt(journal, offset), limit,
                              speakers());
        });
    };
    if (!lines.empty() && !lines.front().bytes.empty()) require(refused(1));
    require(refused(committed + 1));
    if (committed < journal.size()) require(refused(journal.size()));
    // At most about forty polls, so that long journals are still fuzzed quickly.
    checkPolls(journal, limit, pieceSize, std::max<std::size_t>(1 + (data[1] >> 4) * 7, journal.size() / 40));
    return 0;
}
