#include "live/LiveJournalReader.h"

#include <openssl/evp.h>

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

// SHA-256 fed piece by piece: the digest of the bytes before the cursor checks the cursor and then
// carries on over the page, so the prefix is hashed once per call, not twice.
class PrefixDigest {
  public:
    PrefixDigest() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context_);
            throw std::runtime_error("SHA-256 is unavailable");
        }
    }
    ~PrefixDigest() { EVP_MD_CTX_free(context_); }
    PrefixDigest(const PrefixDigest&) = delete;
    PrefixDigest& operator=(const PrefixDigest&) = delete;

    void update(std::string_view bytes) {
        if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1)
            throw std::runtime_error("SHA-256 is unavailable");
    }
    // The digest so far; more bytes may follow.
    std::string hex() const {
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, context_) == 1 &&
                        EVP_DigestFinal_ex(copy, digest, &length) == 1;
        EVP_MD_CTX_free(copy);
        if (!ok) throw std::runtime_error("SHA-256 is unavailable");
        static constexpr char digits[] = "0123456789abcdef";
        std::string out(length * 2, '0');
        for (unsigned i = 0; i < length; ++i) {
            out[2 * i] = digits[digest[i] >> 4];
            out[2 * i + 1] = digits[digest[i] & 15];
        }
        return out;
    }

  private:
    EVP_MD_CTX* context_;
};

// The offset the cursor stands at, once every binding of it holds; the digest has then taken the
// bytes before it.
std::size_t cursorOffset(const View& journal, std::string_view text, PrefixDigest& digest) {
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
    if (value.object() == nullptr || session == nullptr || *session != journal.sessionID ||
        stream == nullptr || *stream != journal.streamID || prefix == nullptr || !offset ||
        *offset != std::floor(*offset) || *offset < 0 ||
        *offset > static_cast<double>(journal.committed.size())) {
        throw cursorExpired();
    }
    const auto start = static_cast<std::size_t>(*offset);
    if (start > 0 && journal.committed[start - 1] != '\n') throw cursorExpired();
    digest.update(journal.committed.substr(0, start));
    if (digest.hex() != *prefix) throw cursorExpired();
    return start;
}

AgentJSON event(const View& journal, std::size_t sequence, std::string_view line,
                const AgentParticipants::Directory& speakers) {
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
    id.reserve(journal.sessionID.size() + journal.streamID.size() + 88);
    id.append(journal.sessionID).append(":").append(journal.streamID).append(":");
    id.append(std::to_string(sequence)).append(":").append(hash(line));
    return AgentJSON::object({
        {"event_id", std::move(id)},
        {"sequence", sequence},
        {"type", gap ? "gap" : "segment_committed"},
        {"meeting_id", journal.sessionID},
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

std::string_view committed(std::string_view bytes) noexcept {
    const std::size_t last = bytes.rfind('\n');
    return last == std::string_view::npos ? std::string_view() : bytes.substr(0, last + 1);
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

Page page(const View& journal, std::optional<std::string_view> afterCursor, std::size_t limit,
          const AgentParticipants::Directory& speakers) {
    PrefixDigest digest;
    const std::size_t start = afterCursor ? cursorOffset(journal, *afterCursor, digest) : 0;
    const std::string_view bytes = journal.committed;
    std::size_t sequence = static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + start, '\n'));

    Page result;
    result.events.reserve(std::min<std::size_t>(limit, 16));
    std::size_t next = start;
    while (result.events.size() < limit && next < bytes.size()) {
        // The committed part ends with a line feed, so every line has one.
        const std::size_t end = bytes.find('\n', next);
        result.events.push_back(event(journal, sequence++, bytes.substr(next, end - next), speakers));
        next = end + 1;
    }
    digest.update(bytes.substr(start, next - start));
    result.nextCursor = cursor(journal.sessionID, journal.streamID, next, digest.hex());
    result.hasMore = next < bytes.size();
    return result;
}

}  // namespace LiveJournal

AgentJSON LiveJournalReader::read(const AgentJSON& arguments, bool snapshot) const {
    const std::string session = arguments.requiringID("session_id");
    const AgentJSON meeting = library_.meeting(session);
    const std::filesystem::path file = library_.artifact(meeting, "liveDraft");

    platform::FileContent content;
    try {
        content = platform::readWithIdentity(file, LocalLibrary::documentLimit);
    } catch (const std::system_error&) {
        throw AgentFailure("live_unavailable",
                           "Live transcript is disabled, not yet written, or unavailable");
    }
    const std::string stream =
        LiveJournal::streamID(content.device, content.inode, content.birthSeconds, content.birthNanoseconds);

    std::size_t limit = LiveJournal::defaultLimit;
    if (const std::optional<double> requested = arguments["limit"].number();
        requested && *requested == std::floor(*requested)) {
        if (*requested < 1 || *requested > static_cast<double>(LiveJournal::maxLimit))
            throw invalidArguments("limit must be 1...100");
        limit = static_cast<std::size_t>(*requested);
    }
    std::optional<std::string_view> after;
    if (const std::string* text = arguments["after_cursor"].string(); text != nullptr && !snapshot)
        after = *text;

    const LiveJournal::View view{session, stream, LiveJournal::committed(content.bytes)};
    AgentJSON directory = library_.speakerDirectory(meeting);
    LiveJournal::Page page = LiveJournal::page(view, after, limit, AgentParticipants::Directory(directory));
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
