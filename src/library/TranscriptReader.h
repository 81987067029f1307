// TranscriptReader: a meeting's accepted transcript read exactly as LocalLibrary::transcript reads it
// (same documents accepted, same failures in the same order, same values), without building the value
// tree: simdjson's validating parse over the file's bytes, in a buffer and a parser that the reader
// keeps from one document to the next. The registry guard reads the registry's bytes again after every
// document, as the tree reader does, but parses them only when they differ from the bytes of a snapshot
// the cache keeps or a caller holds (LocalLibrary::registry); the content digest is computed only when
// asked for. A caller reading many documents may guard them together (`readUnguarded`, `guard`) with
// one registry read after all of them.
// Thread rules: a reader belongs to one thread at a time (readWithRevision borrows a second one while
// it parses); the TranscriptDocument it returns, and every view taken from it, stays valid until that
// reader's next `read`, and is used by that thread alone (it walks its segments with a cursor).
// Failures: those of LocalLibrary::transcript: AgentFailure ("unsupported_format", "snapshot_changed",
// and the failures of `artifact`, `requiringID` and `meeting`), a read error (std::system_error) or a
// parse error (JSONParseError, with the tree reader's own message).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "library/RegistryCache.h"
#include "platform/Files.h"
#include "platform/KeptObjects.h"

namespace qivo {

class TranscriptDocument {
  public:
    // What hot loops read of a segment. Of duplicate keys the last one counts, as in the tree.
    struct Segment {
        // The "text" member when it is a string, else empty (hasText false).
        std::string_view text;
        // The "speaker" member when it is a string (hasSpeaker false otherwise).
        std::string_view speaker;
        bool hasText = false;
        bool hasSpeaker = false;
    };

    std::size_t size() const noexcept { return size_; }
    // Read from the parsed document when asked: nothing is kept per segment. Segments are reached
    // by a cursor that moves on from the last one asked for, so callers go through them in order.
    Segment operator[](std::size_t i) const;
    // A member of segment i as a value; null when it is missing or the segment is not an object.
    AgentJSON member(std::size_t i, std::string_view key) const;
    // member(i, keys[k]) into values[k] for every k, in one pass over the segment.
    void members(std::size_t i, std::span<const std::string_view> keys, std::span<AgentJSON> values) const;
    // Segment i as a value, an object without its "words" (a segment that is not an object is given
    // as it is).
    AgentJSON withoutWords(std::size_t i) const;
    // SHA-256 of the file's bytes as read, in lower-case hexadecimal; computed at the first call.
    const std::string& revision() const;
    std::string_view bytes() const noexcept { return bytes_; }
    // False for bytes that `read` was told it need not parse: no segments until the reader parses them.
    bool parsed() const noexcept { return parsed_; }

  private:
    friend class TranscriptReader;
    void clear();

    // Segment i in the parser's document, the cursor moved there.
    simdjson::dom::element element(std::size_t i) const;
    const AgentJSON& treeSegment(std::size_t i) const { return (*tree_["segments"].array())[i]; }

    std::string_view bytes_;
    std::size_t size_ = 0;
    // The segments in the parser's document, or, for the rare document that only the tree reader
    // accepts (an integer beyond 64 bits), in the tree.
    simdjson::dom::array items_;
    mutable simdjson::dom::array::iterator cursor_;
    mutable std::size_t cursorIndex_ = 0;
    AgentJSON tree_;
    mutable std::optional<std::string> revision_;
    bool parsed_ = false;
};

// A segment as TranscriptDocument::withoutWords gives it from the parsed document: an object without
// its "words" (a segment that is not an object as it is), numbers as the parser read them.
AgentJSON segmentWithoutWords(simdjson::dom::element segment);

class TranscriptReader {
  public:
    explicit TranscriptReader(const LocalLibrary& library);
    ~TranscriptReader();
    TranscriptReader(const TranscriptReader&) = delete;
    TranscriptReader& operator=(const TranscriptReader&) = delete;

    // The accepted transcript of meeting, an entry obtained from library.meeting(s).
    const TranscriptDocument& read(const AgentJSON& meeting);
    // `read` for a caller that needs the digest too: it is computed on a second thread while the
    // bytes are parsed. Bytes whose digest is `accepted` (the revision of a document this process has
    // already read and accepted) are not parsed at all: the same bytes give the same answer.
    const TranscriptDocument& readWithRevision(const AgentJSON& meeting, std::string_view accepted = {});
    // Parses the bytes of the last `read` if it left them unparsed.
    const TranscriptDocument& parse();
    // `read` without the registry guard: the caller guards the document with a registry read after it.
    const TranscriptDocument& readUnguarded(const AgentJSON& meeting);
    // The guard of `read`: fails as `read` does when the registry as read after the document has no
    // visible entry for meeting or names another accepted revision.
    static void guard(const RegistrySnapshot& now, const AgentJSON& meeting);

  private:
    enum class Digest { none, alongside };
    const TranscriptDocument& read(const AgentJSON& meeting, Digest digest, std::string_view accepted,
                                   bool guarded);
    // Parses the bytes in the buffer into document_; false when the parser refuses them.
    bool parseFast();
    void parseTree();

    // The file's buffer and the parser, whose memory outlives the reader: readers of later calls take
    // it over, so their pages are not faulted in afresh every call.
    struct Parsing {
        Parsing();
        platform::ReadBuffer buffer;
        simdjson::dom::parser parser;
    };
    static platform::KeptObjects<Parsing>& kept();

    const LocalLibrary& library_;
    std::unique_ptr<Parsing> parsing_;
    TranscriptDocument document_;
};

}  // namespace qivo
