#include "live/LiveJournalReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "json/AgentFailure.h"
#include "json/Base64.h"
#include "platform/Files.h"

namespace qivo {
namespace LiveJournal {
namespace {

AgentFailure cursorExpired() {
    return AgentFailure("cursor_expired", "Journal changed or cursor is invalid; request a new snapshot");
}
AgentFailure corrupted() {
    return AgentFailure("journal_corrupted", "A committed journal line is invalid");
}

// Line feeds in the text, counted in byte-wide lanes that the compiler turns into vector compares.
std::size_t lineFeeds(std::string_view text) noexcept {
    constexpr std::size_t lanes = 32;
    constexpr std::size_t block = lanes * 255;  // a lane counts at most 255 before it is emptied
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    std::size_t total = 0;
    while (left >= block) {
        unsigned char counts[lanes] = {};
        for (std::size_t i = 0; i < block; i += lanes)
            for (std::size_t j = 0; j < lanes; ++j) counts[j] += bytes[i + j] == '\n';
        for (const unsigned char count : counts) total += count;
        bytes += block;
        left -= block;
    }
    for (std::size_t i = 0; i < left; ++i) total += bytes[i] == '\n';
    return total;
}

// Hashes the prefix and counts its lines in one pass, a piece at a time, so each piece is counted
// while it is still in the cache.
std::size_t digestLines(std::string_view prefix, Hasher& digest) {
    constexpr std::size_t piece = std::size_t{64} << 10;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < prefix.size(); at += piece) {
        const std::string_view part = prefix.substr(at, piece);
        digest.update(part);
        lines += lineFeeds(part);
    }
    return lines;
}

// Where the cursor stands (its offset and the number of lines before it), once every binding of it
// holds; the digest has then taken the bytes before it.
// A cursor's claims, checked against the journal once its bytes arrive.
struct Claim {
    std::size_t offset = 0;
    std::string prefixHash;
};

// Everything that can be checked before the journal is read: the text, the session and the stream.
Claim claimOf(std::string_view sessionID, std::string_view streamID, std::string_view text) {
    const std::optional<std::string> bytes = base64Decode(text);
    if (!bytes) throw cursorExpired();
    AgentJSON value;
    try {
        value = AgentJSON::decode(*bytes);
    } catch (const JSONParseError&) {
        throw cursorExpired();
    }
    const std::string* session = value["session_id"].string();
    const std::string* stream = value["stream_id"].string();
    const std::string* prefix = value["prefix_hash"].string();
    const std::optional<double> offset = value["offset"].number();
    // Past the largest journal there is nothing to stand on; checking that first keeps the cast sound.
    if (value.object() == nullptr || session == nullptr || *session != sessionID || stream == nullptr ||
        *stream != streamID || prefix == nullptr || !offset || *offset != std::floor(*offset) ||
        *offset < 0 || *offset > static_cast<double>(LocalLibrary::documentLimit)) {
        throw cursorExpired();
    }
    return {static_cast<std::size_t>(*offset), *prefix};
}

AgentJSON event(std::string_view sessionID, std::string_view streamID, std::size_t sequence,
                std::string_view line, const AgentParticipants::Directory& speakers) {
    AgentJSON segment;
    try {
        segment = AgentJSON::decode(line);
    } catch (const JSONParseError&) {
        throw corrupted();
    }
    if (segment.object() == nullptr || segment["text"].string() == nullptr ||
        !segment["startTime"].number() || !segment["endTime"].number()) {
        throw corrupted();
    }
    const bool gap = segment["isGap"].boolean() == std::optional<bool>(true);
    std::string id;
    id.reserve(sessionID.size() + streamID.size() + 88);
    id.append(sessionID).append(":").append(streamID).append(":");
    id.append(std::to_string(sequence)).append(":").append(hash(line));
    return AgentJSON::object({
        {"event_id", std::move(id)},
        {"sequence", sequence},
        {"type", gap ? "gap" : "segment_committed"},
        {"meeting_id", sessionID},
        {"source_id", "local"},
        {"quality", "draft"},
        {"segment", AgentParticipants::resolve(std::move(segment), speakers)},
    });
}

}  // namespace

std::string streamID(std::uint64_t device, std::uint64_t inode, std::int64_t birthSeconds,
                     std::uint32_t birthNanoseconds) {
    return hash(std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(birthSeconds) +
                ":" + std::to_string(birthNanoseconds));
}

std::string cursor(std::string_view sessionID, std::string_view streamID, std::size_t offset,
                   std::string_view prefixHash) {
    return base64Encode(AgentJSON::object({
                                              {"session_id", sessionID},
                                              {"stream_id", streamID},
                                              {"offset", offset},
                                              {"prefix_hash", prefixHash},
                                          })
                            .text());
}

Page page(std::string_view sessionID, std::string_view streamID, const Pieces& pieces,
          std::optional<std::string_view> afterCursor, std::size_t limit,
          const AgentParticipants::Directory& speakers) {
    return page(sessionID, streamID, Source{pieces, {}, {}}, afterCursor, limit, speakers, nullptr);
}

namespace {

// The journal after the cursor, read a piece at a time: whole lines, of which a line longer than
// heldLineBytes is passed over while it arrives (when the source can read it again).
class LineScanner {
  public:
    LineScanner(const Source& source, std::string_view piece, std::size_t at, const Tail* known)
        : source_(source), piece_(piece), at_(at), known_(known) {}

    // The next committed line, or none at the journal's end; the line stays valid until the next call.
    // A page that is full only asks whether another follows (keep false).
    std::optional<std::string_view> next(bool keep) {
        start_ = at_;
        partial_.clear();
        held_ = keep;
        for (;;) {
            passKnown();
            if (piece_.empty()) {
                piece_ = source_.pieces();
                if (piece_.empty()) return std::nullopt;
            }
            const std::size_t feed = piece_.find('\n');
            if (feed == std::string_view::npos) {
                if (held_) partial_.append(piece_);
                if (held_ && source_.reread && partial_.size() > heldLineBytes) {
                    held_ = false;
                    std::string().swap(partial_);
                }
                advance(piece_.size());
                continue;
            }
            std::string_view line = piece_.substr(0, feed);
            if (!held_ && keep) {
                line = partial_ = source_.reread(start_, at_ - start_ + feed);
            } else if (!partial_.empty()) {
                line = partial_.append(line);
            }
            advance(feed + 1);
            return line;
        }
    }
    // Where the line that `next` did not finish began, and how far it was seen.
    std::size_t lineStart() const noexcept { return start_; }
    std::size_t position() const noexcept { return at_; }

  private:
    void advance(std::size_t n) {
        piece_.remove_prefix(n);
        at_ += n;
    }
    // Bytes a previous read found free of line feeds, at the start of this line, are skipped: only
    // possible when they need not be held.
    void passKnown() {
        if (known_ == nullptr || !source_.skip || known_->start != start_ || at_ >= known_->end) return;
        // Bytes that must be held can not be passed over unless they can be read again.
        if (held_ && !source_.reread) return;
        std::size_t n = known_->end - at_;
        const std::size_t inPiece = std::min(n, piece_.size());
        advance(inPiece);
        n -= inPiece;
        if (n > 0 && source_.skip(n)) at_ += n;
        std::string().swap(partial_);
        held_ = false;
        known_ = nullptr;
    }

    const Source& source_;
    std::string_view piece_;
    std::size_t at_;
    const Tail* known_;
    std::size_t start_ = 0;
    bool held_ = false;  // the line's bytes are in partial_ (else read again at its line feed)
    std::string partial_;
};

}  // namespace

Page page(std::string_view sessionID, std::string_view streamID, const Source& source,
          std::optional<std::string_view> afterCursor, std::size_t limit,
          const AgentParticipants::Directory& speakers, Tail* tail) {
    const Claim claim = afterCursor ? claimOf(sessionID, streamID, *afterCursor) : Claim();
    // Carried from the bytes before the cursor on over the page, so the prefix is hashed once per call.
    Hasher digest;

    // The bytes before the cursor: hashed and their lines counted, then dropped.
    std::string_view piece;
    std::size_t consumed = 0;
    std::size_t sequence = 0;
    char last = '\n';
    while (consumed < claim.offset) {
        piece = source.pieces();
        if (piece.empty()) throw cursorExpired();  // the journal is shorter than the cursor
        const std::string_view before = piece.substr(0, claim.offset - consumed);
        sequence += digestLines(before, digest);
        last = before.back();
        consumed += before.size();
        piece.remove_prefix(before.size());
    }
    if (last != '\n' || (afterCursor && digest.digestSoFar() != claim.prefixHash)) throw cursorExpired();

    // The page: whole lines only.
    Page result;
    result.events.reserve(std::min<std::size_t>(limit, 16));
    std::size_t next = claim.offset;
    const Tail* known = tail != nullptr && tail->streamID == streamID ? tail : nullptr;
    LineScanner lines(source, piece, claim.offset, known);
    bool ended = false;
    for (;;) {
        const bool full = result.events.size() == limit;
        const std::optional<std::string_view> line = lines.next(!full);
        if (!line) {
            ended = true;
            break;
        }
        if (full) {
            result.hasMore = true;
            break;
        }
        result.events.push_back(event(sessionID, streamID, sequence++, *line, speakers));
        digest.update(*line);
        digest.update("\n");
        next += line->size() + 1;
    }
    if (tail != nullptr) {
        if (ended && lines.position() > lines.lineStart()) {
            *tail = Tail{std::string(streamID), lines.lineStart(), lines.position()};
        } else if (ended) {
            *tail = Tail();
        }
    }
    result.nextCursor = cursor(sessionID, streamID, next, digest.digest());
    return result;
}

Page page(const View& journal, std::optional<std::string_view> afterCursor, std::size_t limit,
          const AgentParticipants::Directory& speakers) {
    bool given = false;
    const Pieces once = [&]() -> std::string_view {
        if (given) return {};
        given = true;
        return journal.bytes;
    };
    return page(journal.sessionID, journal.streamID, once, afterCursor, limit, speakers);
}

}  // namespace LiveJournal

namespace {

AgentFailure liveUnavailable() {
    return AgentFailure("live_unavailable", "Live transcript is disabled, not yet written, or unavailable");
}

// The page size: a whole number of 1...100, or the default for anything else.
std::size_t pageLimit(const AgentJSON& arguments) {
    std::size_t limit = LiveJournal::defaultLimit;
    if (const std::optional<double> requested = arguments["limit"].number();
        requested && *requested == std::floor(*requested)) {
        if (*requested < 1 || *requested > static_cast<double>(LiveJournal::maxLimit))
            throw invalidArguments("limit must be 1...100");
        limit = static_cast<std::size_t>(*requested);
    }
    return limit;
}

}  // namespace

LiveJournal::Page LiveJournalReader::readPage(const std::string& session, platform::PieceReader& journal,
                                              std::optional<std::string_view> after, std::size_t limit,
                                              const AgentJSON& directory) const {
    const std::string stream = LiveJournal::streamID(journal.device(), journal.inode(),
                                                     journal.birthSeconds(), journal.birthNanoseconds());
    // The tail this reader saw last, for this session.
    std::lock_guard lock(mutex_);
    if (tailSession_ != session) tail_ = LiveJournal::Tail();
    tailSession_ = session;
    const LiveJournal::Source source{
        [&journal] { return journal.next(); },
        [&journal](std::size_t n) { return journal.skip(n); },
        [&journal](std::size_t offset, std::size_t n) { return journal.readAt(offset, n); },
    };
    try {
        return LiveJournal::page(session, stream, source, after, limit,
                                 AgentParticipants::Directory(directory), &tail_);
    } catch (const std::system_error&) {
        throw liveUnavailable();
    }
}

AgentJSON LiveJournalReader::read(const AgentJSON& arguments, bool snapshot) const {
    const std::string session = arguments.requiringID("session_id");
    const AgentJSON meeting = library_.meeting(session);
    std::optional<platform::PieceReader> journal;
    try {
        journal.emplace(library_.openArtifact(meeting, "liveDraft"), LocalLibrary::documentLimit);
    } catch (const std::system_error&) {
        throw liveUnavailable();
    }
    const std::size_t limit = pageLimit(arguments);
    std::optional<std::string_view> after;
    if (const std::string* text = arguments["after_cursor"].string(); text != nullptr && !snapshot)
        after = *text;

    AgentJSON directory = library_.speakerDirectory(meeting);
    LiveJournal::Page page = readPage(session, *journal, after, limit, directory);
    // A meeting deleted or moved while the journal was read is reported as gone.
    library_.meeting(session);

    return AgentJSON::object({
        {"session_id", session},
        {"events", AgentJSON(std::move(page.events))},
        {"next_cursor", std::move(page.nextCursor)},
        {"has_more", page.hasMore},
        {"quality", "draft"},
        {"registry_state", meeting["state"]},
        {"final_revision", meeting["acceptedRevision"]},
        {"state_authoritative", false},
        {"speaker_directory", std::move(directory)},
    });
}

}  // namespace qivo
