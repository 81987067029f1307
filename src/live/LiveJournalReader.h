// LiveJournalReader: follows the transcript journal the app appends to while it records, without the
// app. Each call reads the whole journal through one descriptor and keeps only its committed part (up
// to the last line feed); every committed line becomes one event. The cursor it hands out is bound to
// the session, the journal file (device, inode, birth time) and a digest of the bytes already read, so
// a replaced, truncated or rewritten journal is told apart from one that only grew.
// Thread rules: pure over the library; calls may run concurrently. `read` never waits.
// Failures: AgentFailure "live_unavailable", "cursor_expired", "journal_corrupted", "invalid_arguments"
// (the limit, the session id), and the library's own failures for the meeting and its folder.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What one call saw of a journal.
struct View {
    std::string_view sessionID;  // canonical upper-case UUID
    std::string_view streamID;
    std::string_view committed;  // up to and including the last line feed
};

struct Page {
    JSONArray events;
    std::string nextCursor;
    bool hasMore = false;
};

// SHA-256 of "device:inode:birth seconds:birth nanoseconds".
std::string streamID(std::uint64_t device, std::uint64_t inode, std::int64_t birthSeconds,
                     std::uint32_t birthNanoseconds);
// The bytes up to and including the last line feed.
std::string_view committed(std::string_view bytes) noexcept;
// Base64 of the canonical {"offset", "prefix_hash", "session_id", "stream_id"}.
std::string cursor(std::string_view sessionID, std::string_view streamID, std::size_t offset,
                   std::string_view prefixHash);

// Up to limit events after the cursor (from the start without one). A cursor of another session or
// journal, at an offset that is not a line start of the committed part, or whose digest differs fails
// with "cursor_expired"; a line of the page that is not a segment object with "journal_corrupted".
Page page(const View& journal, std::optional<std::string_view> afterCursor, std::size_t limit,
          const AgentParticipants::Directory& speakers);

}  // namespace LiveJournal

class LiveJournalReader {
  public:
    // The library must outlive the reader.
    explicit LiveJournalReader(const LocalLibrary& library) noexcept : library_(library) {}

    // The nine-key page of the session named by "session_id": from the start in snapshot mode, else
    // after "after_cursor" when it is a string; "limit" events at most (50 when not given).
    AgentJSON read(const AgentJSON& arguments, bool snapshot) const;

  private:
    const LocalLibrary& library_;
};

}  // namespace qivo
