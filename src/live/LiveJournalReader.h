// LiveJournalReader: follows the transcript journal the app appends to while it records, without the
// app. Each call reads the journal through one descriptor; its committed part ends at the last line
// feed, and every committed line becomes one event. The cursor it hands out is bound to
// the session, the journal file (device, inode, birth time) and a digest of the bytes already read, so
// a replaced, truncated or rewritten journal is told apart from one that only grew.
// Thread rules: pure over the library but for the remembered tail (under a lock); calls may run
// concurrently. `read` never waits.
// Failures: AgentFailure "live_unavailable", "cursor_expired", "journal_corrupted", "invalid_arguments"
// (the limit, the session id), and the library's own failures for the meeting and its folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "transcript/AgentParticipants.h"

namespace qivo {

namespace LiveJournal {

inline constexpr std::size_t defaultLimit = 50;
inline constexpr std::size_t maxLimit = 100;

// A journal in memory: its bytes, of which a last line without its line feed is not yet committed.
struct View {
    std::string_view sessionID;  // canonical upper-case UUID
    std::string_view streamID;
    std::string_view bytes;
};

struct Page {
    JSONArray events;
    std::string nextCursor;
    bool hasMore = false;
};

// The journal's bytes in order, a piece per call; an empty piece marks the end. A piece stays valid
// until the next call.
using Pieces = std::function<std::string_view()>;

// A line longer than this is not held while it is not yet known to be committed: its bytes are
// passed over, and read again once its line feed comes.
inline constexpr std::size_t heldLineBytes = std::size_t{256} << 10;

// How `page` reads a journal: its pieces in order and, when set, the two ways around holding bytes.
struct Source {
    Pieces pieces;
    // Moves past the next n bytes without reading them; false, moving nothing, when they are not there.
    std::function<bool(std::size_t n)> skip;
    // The n bytes from offset again. Without it every line is held while it arrives.
    std::function<std::string(std::size_t offset, std::size_t n)> reread;
};

// Bytes of one journal known to hold no line feed, [start, end): the last line, not yet committed,
// as far as a read saw it. A later read of the same journal passes over them instead of reading them.
struct Tail {
    std::string streamID;
    std::size_t start = 0;
    std::size_t end = 0;
};

// SHA-256 of "device:inode:birth seconds:birth nanoseconds".
std::string streamID(std::uint64_t device, std::uint64_t inode, std::int64_t birthSeconds,
                     std::uint32_t birthNanoseconds);
// Base64 of the canonical {"offset", "prefix_hash", "session_id", "stream_id"}.
std::string cursor(std::string_view sessionID, std::string_view streamID, std::size_t offset,
                   std::string_view prefixHash);

// Up to limit events after the cursor (from the start without one). A cursor of another session or
// journal, at an offset that is not a line start of the committed part, or whose digest differs fails
// with "cursor_expired"; a line of the page that is not a segment object with "journal_corrupted".
// One pass: the bytes before the cursor are hashed and their lines counted as they arrive, only the
// page's lines are kept, and no more pieces are asked for once the page is full and a further
// committed line is known to follow.
Page page(std::string_view sessionID, std::string_view streamID, const Pieces& pieces,
          std::optional<std::string_view> afterCursor, std::size_t limit,
          const AgentParticipants::Directory& speakers);
// The same over a source, updating tail (when given) with the uncommitted last line it saw.
Page page(std::string_view sessionID, std::string_view streamID, const Source& source,
          std::optional<std::string_view> afterCursor, std::size_t limit,
          const AgentParticipants::Directory& speakers, Tail* tail);
Page page(const View& journal, std::optional<std::string_view> afterCursor, std::size_t limit,
          const AgentParticipants::Directory& speakers);

}  // namespace LiveJournal

// A reader remembers the uncommitted last line of the journal it read last, so that the polls of one
// wait pass over the bytes already known to hold no line feed while the journal stays the same file.
class LiveJournalReader {
  public:
    // The library must outlive the reader.
    explicit LiveJournalReader(const LocalLibrary& library) noexcept : library_(library) {}

    // The nine-key page of the session named by "session_id": from the start in snapshot mode, else
    // after "after_cursor" when it is a string; "limit" events at most (50 when not given).
    AgentJSON read(const AgentJSON& arguments, bool snapshot) const;

  private:
    // The page after `after` of the open journal, over the tail this reader remembers for the session.
    LiveJournal::Page readPage(const std::string& session, platform::PieceReader& journal,
                               std::optional<std::string_view> after, std::size_t limit,
                               const AgentJSON& directory) const;

    const LocalLibrary& library_;
    mutable std::mutex mutex_;
    mutable std::string tailSession_;
    mutable LiveJournal::Tail tail_;
};

}  // namespace qivo
