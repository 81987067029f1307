// SearchTranscriptReader: a meeting's accepted transcript read for search, exactly as
// TranscriptReader::readUnguarded reads it (same documents accepted and refused, the same text and
// speaker of each segment), in one pass that keeps only raw spans: simdjson's first stage (UTF-8,
// strings, structural characters; its kernel chosen for the CPU at run time) indexes the bytes, then a
// walk over that index checks the grammar as simdjson's second stage would, converts no number, copies
// no string but a text, speaker or key that holds an escape, and builds no tape. The walk decides
// only where it is sure of the transcript reader's verdict: it accepts a document that simdjson's
// validating parse accepts, and refuses one whose format that parse shows unsupported. Every other
// document (anything malformed, a number that is not plainly in range, an escaped surrogate, nesting
// near the limit) is read by a TranscriptReader instead, whose verdict and values stand.
// Thread rules: a reader belongs to one thread at a time; the SearchTranscript it returns, and every
// view taken from it, stays valid until that reader's next read.
// Failures: those of TranscriptReader::readUnguarded (AgentFailure, std::system_error for a read
// error, JSONParseError), raised where it raises them.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "library/TranscriptReader.h"
#include "platform/Files.h"
#include "platform/KeptObjects.h"

namespace qivo {

class SearchTranscript {
  public:
    using Segment = TranscriptDocument::Segment;

    std::size_t size() const noexcept;
    // Segment i's text and speaker, any order of i.
    Segment operator[](std::size_t i) const;
    // TranscriptDocument::withoutWords: segment i parsed alone when asked.
    AgentJSON withoutWords(std::size_t i) const;
    // What a hit's row takes of segment i besides its text, as withoutWords(i) holds it: what
    // AgentParticipants resolves the speaker from ("speaker" when a string, whether "lane" is "me",
    // "isGap" when a bool) and the "startTime" and "endTime" values (null when missing). Read from
    // the walk's spans; only a segment whose times are neither numbers nor null is parsed alone.
    // The speaker view lasts until the next call or read.
    struct HitFields {
        std::optional<std::string_view> speaker;
        bool onMe = false;
        bool gap = false;
        AgentJSON start;
        AgentJSON end;
    };
    HitFields hitFields(std::size_t i) const;
    // SHA-256 of the file's bytes as read, in lower-case hexadecimal; computed at the first call.
    const std::string& revision() const;
    // Whether the transcript reader read this document, the walk being unsure of it.
    bool handedOver() const noexcept { return handedOver_ != nullptr; }

  private:
    friend class SearchTranscriptReader;
    friend struct SearchTranscriptSegments;
    // Where a segment's values are: offsets into the document's bytes, or into the unescaped copies.
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        bool copied = false;
    };
    // A "startTime" or "endTime" member: missing or null, a number token, or another value.
    enum class Time : std::uint8_t { none, number, other };
    struct Item {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        Span text;
        Span speaker;
        // The bytes of the segment's "words" member and a comma next to it, when it has one.
        Span cut;
        // The number tokens of "startTime" and "endTime".
        Span start;
        Span finish;
        std::uint32_t words = 0;
        Time startTime = Time::none;
        Time endTime = Time::none;
        bool hasText = false;
        bool hasSpeaker = false;
        bool onMe = false;
        bool gap = false;
    };
    std::string_view view(const Span& span) const;
    AgentJSON time(Time kind, const Span& token) const;
    HitFields fieldsOf(const AgentJSON& row) const;
    void clear();

    std::string_view bytes_;
    std::vector<Item> items_;
    std::string copies_;
    mutable std::optional<std::string> revision_;
    // The segment parser and its padded copy of one segment, for hits.
    mutable std::unique_ptr<simdjson::dom::parser> segmentParser_;
    mutable std::string segmentBytes_;
    // The last segment parsed alone for hitFields, which views its speaker.
    mutable AgentJSON parsedRow_;
    const TranscriptDocument* handedOver_ = nullptr;
};

class SearchTranscriptReader {
  public:
    explicit SearchTranscriptReader(const LocalLibrary& library);
    ~SearchTranscriptReader();
    SearchTranscriptReader(const SearchTranscriptReader&) = delete;
    SearchTranscriptReader& operator=(const SearchTranscriptReader&) = delete;

    // The accepted transcript of meeting, an entry obtained from library.meeting(s), without the
    // registry guard: the caller guards it (TranscriptReader::guard) with a registry read after it.
    const SearchTranscript& readUnguarded(const AgentJSON& meeting);

  private:
    enum class Verdict { accepted, unsupported, unsure };
    Verdict walk();

    // The file's buffer and simdjson's first stage, kept for later readers as TranscriptReader
    // keeps its parsers.
    struct Indexing;
    static platform::KeptObjects<Indexing>& kept();

    const LocalLibrary& library_;
    std::unique_ptr<Indexing> indexing_;
    std::optional<TranscriptReader> reader_;
    SearchTranscript document_;
};

}  // namespace qivo
