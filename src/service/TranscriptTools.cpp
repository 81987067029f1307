// qivo_get_transcript: a meeting's accepted transcript as pages of segment rows, or as compact text
// read page by page over a snapshot that keeps the speaker names of the first page.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "json/AgentFailure.h"
#include "json/AgentPage.h"
#include "library/RegistryCache.h"
#include "library/TranscriptReader.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "platform/Unicode.h"
#include "service/AgentService.h"
#include "service/ToolRoutes.h"
#include "transcript/AgentParticipants.h"
#include "transcript/TranscriptCursor.h"
#include "transcript/TranscriptText.h"

namespace qivo {

namespace {

constexpr std::string_view toolName = "qivo_get_transcript";
constexpr std::size_t rowClusters = 4000;
constexpr std::size_t shortLength = 16;

AgentFailure invalid(std::string message) {
    return AgentFailure("invalid_arguments", std::move(message));
}

std::string shortened(const std::string& text) {
    return text.substr(0, shortLength);
}

// The interval of the call: from and to seconds, each defaulted, checked after the revision.
struct Interval {
    double from = 0;
    double to = std::numeric_limits<double>::max();
};

Interval interval(const AgentJSON& arguments) {
    Interval result;
    if (const std::optional<double> from = arguments["from_seconds"].number()) result.from = *from;
    if (const std::optional<double> to = arguments["to_seconds"].number()) result.to = *to;
    if (!(0 <= result.from && result.from <= result.to)) throw invalid("Invalid transcript interval");
    return result;
}

void checkRevision(const AgentJSON& arguments, const std::string& revision) {
    const std::string* wanted = arguments["revision"].string();
    if (wanted != nullptr && *wanted != revision) {
        throw AgentFailure("revision_unavailable", "Requested transcript revision is no longer current");
    }
}

// What the tool reads of a segment besides its text and speaker, in one pass over it: the times,
// and for the text the lane and the gap keys.
struct Fields {
    static constexpr std::string_view keys[] = {"startTime", "endTime", "lane", "isGap", "gapCause"};
    static constexpr std::size_t times = 2;
    AgentJSON values[std::size(keys)];

    Fields(const TranscriptDocument& document, std::size_t i, std::size_t count = std::size(keys)) {
        document.members(i, std::span(keys, count), std::span(values, count));
    }
    const AgentJSON& start() const { return values[0]; }
    const AgentJSON& end() const { return values[1]; }
    const AgentJSON& cause() const { return values[4]; }
};

// Whether segment i is shown for the interval: "nearby" voices never are; others when they overlap
// it, a missing or non-numeric time counting as 0.
bool selected(const TranscriptDocument& document, std::size_t i, const Fields& fields,
              const Interval& interval) {
    if (document[i].hasSpeaker && document[i].speaker == "nearby") return false;
    return interval.from <= fields.end().number().value_or(0) &&
           fields.start().number().value_or(0) <= interval.to;
}

// ---- segments ----

// Writes the canonical text of rows without building them, resolving each segment once for all of
// its rows: the resolved segment without its text, then each row as that and its own piece of it.
class SegmentRowWriter {
  public:
    SegmentRowWriter(const TranscriptDocument& document, const AgentParticipants::Directory& speakers)
        : document_(document), speakers_(speakers) {}

    // The resolved segment i without its text; the first row of a segment resolves it.
    const JSONObject& base(std::size_t segment) {
        if (!base_ || segment != baseSegment_) {
            AgentJSON resolved = AgentParticipants::resolve(document_.withoutWords(segment), speakers_);
            base_ = resolved.object() != nullptr ? std::move(*resolved.object()) : JSONObject();
            base_->erase("text");
            baseSegment_ = segment;
        }
        return *base_;
    }

    void append(std::string& out, std::size_t segment, std::size_t part, std::string_view chunk) {
        const JSONObject& fields = base(segment);
        const AgentJSON text(chunk);
        const AgentJSON index(static_cast<double>(segment));
        const AgentJSON number(static_cast<double>(part));
        // The base's members and the row's three, merged in key order.
        const AgentJSON::MemberView own[] = {{"part", number}, {"segment_index", index}, {"text", text}};
        members_.clear();
        std::size_t o = 0;
        for (const auto& [key, value] : fields) {
            while (o < std::size(own) && own[o].first < key) members_.push_back(own[o++]);
            members_.emplace_back(key, value);
        }
        while (o < std::size(own)) members_.push_back(own[o++]);
        AgentJSON::appendObjectText(out, members_);
    }

  private:
    const TranscriptDocument& document_;
    const AgentParticipants::Directory& speakers_;
    std::optional<JSONObject> base_;
    std::size_t baseSegment_ = 0;
    std::vector<AgentJSON::MemberView> members_;
};

// Adds the rows of the selected segments to the page in order, one at a time, and returns the
// participants they name in order of first appearance.
JSONArray addSegmentRows(AgentPage::Builder& page, const TranscriptDocument& document,
                         const Interval& selection, const AgentParticipants::Directory& speakers,
                         std::stop_token stop) {
    JSONArray participants;
    std::set<std::string, std::less<>> met;
    SegmentRowWriter writer(document, speakers);
    std::string row;
    std::vector<std::string_view> chunks;
    for (std::size_t i = 0; i < document.size(); ++i) {
        if (!selected(document, i, Fields(document, i, Fields::times), selection)) continue;
        if (i % 4096 == 0) platform::throwIfCancelled(stop);
        const std::string_view text = document[i].text;
        // A text of at most rowClusters scalars has no more clusters than that: one row, no break
        // iterator.
        chunks.clear();
        if (text.size() <= rowClusters || unicode::scalarCount(text) <= rowClusters) {
            chunks.push_back(text);
        } else {
            chunks = unicode::graphemeChunks(text, rowClusters);
        }
        for (std::size_t part = 0; part < chunks.size(); ++part) {
            row.clear();
            writer.append(row, i, part, chunks[part]);
            page.addText(row);
        }
        const JSONObject& fields = writer.base(i);
        const AgentJSON* id = fields.find("participant_id");
        if (id == nullptr || id->string() == nullptr || met.contains(*id->string())) continue;
        met.emplace(*id->string());
        const AgentJSON* name = fields.find("speaker_name");
        const AgentJSON* named = fields.find("speaker_named");
        const AgentJSON* identity = fields.find("speaker_identity");
        participants.push_back(AgentJSON::object({
            {"participant_id", *id},
            {"name", name != nullptr ? *name : AgentJSON()},
            {"named", named != nullptr ? *named : AgentJSON()},
            {"identity", identity != nullptr ? *identity : AgentJSON()},
        }));
    }
    return participants;
}

AgentJSON segmentsPage(const ToolCall& call) {
    const AgentJSON& arguments = call.arguments;
    if (!arguments["max_chars"].isNull()) {
        throw invalid("max_chars applies to format=text; use limit with format=segments");
    }
    const LocalLibrary& library = call.service.library();
    const std::string id = arguments.requiringID("meeting_id");
    // Held while the document is read, so that the registry read which guards it finds these bytes
    // parsed already.
    const std::shared_ptr<const RegistrySnapshot> registry = library.registry();
    const AgentJSON& meeting = LocalLibrary::meeting(*registry, id);
    TranscriptReader reader(library);
    const TranscriptDocument& document = reader.readWithRevision(meeting);
    const std::string& revision = document.revision();
    checkRevision(arguments, revision);
    const Interval selection = interval(arguments);
    const AgentJSON directory = library.speakerDirectory(meeting);
    const AgentParticipants::Directory speakers(directory);
    platform::throwIfCancelled(call.stop);

    std::string context(toolName);
    context += ':';
    context += revision;
    context += ':';
    context += directory.revision();
    // Rows are hashed as they are written; only the page's are kept.
    AgentPage::Builder builder(arguments, context);
    JSONArray participants = addSegmentRows(builder, document, selection, speakers, call.stop);
    AgentJSON page = builder.finish();
    JSONObject& fields = *page.object();
    fields.set("speaker_directory", directory);
    fields.set("participants", std::move(participants));
    fields.set("meeting_id", meeting["id"]);
    fields.set("document_revision", revision);
    fields.set("source_id", "local");
    return page;
}

// ---- text ----

std::string newSnapshotID() {
    std::string id;
    for (const char c : platform::randomUUID()) {
        if (c == '-') continue;
        id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (id.size() == shortLength) break;
    }
    return id;
}

// The fingerprint of what a reader sees: the text, the participants and the speaker revision. The
// canonical text is hashed a stretch of lines at a time, never held whole.
std::string fingerprint(const TranscriptText::Rendering& rendering, const std::string& speakerRevision) {
    constexpr std::size_t stretch = std::size_t{64} << 10;
    try {
        Hasher hasher;
        std::string canonical = "{\"participants\":";
        rendering.participants.appendText(canonical);
        canonical += ",\"speaker_revision\":";
        AgentJSON::appendStringText(canonical, speakerRevision);
        canonical += ",\"text\":\"";
        hasher.update(canonical);
        const std::string_view text = rendering.text;
        // Escaping goes scalar by scalar, so a text cut at line starts escapes as the whole does.
        std::size_t begin = 0;
        for (const TranscriptText::Line& line : rendering.lines) {
            if (line.byte - begin < stretch) continue;
            canonical.clear();
            AgentJSON::appendStringText(canonical, text.substr(begin, line.byte - begin));
            hasher.update(std::string_view(canonical).substr(1, canonical.size() - 2));
            begin = line.byte;
        }
        canonical.clear();
        AgentJSON::appendStringText(canonical, text.substr(begin));
        canonical.pop_back();
        canonical += "\"}";
        hasher.update(std::string_view(canonical).substr(1));
        return hasher.digest();
    } catch (const JSONWriteError&) {
        return {};
    }
}

// What a text rendering may hold besides its document: so many bytes per byte of the file read, and
// an allowance.
constexpr std::size_t renderingBytesPerFileByte = 8;
constexpr std::size_t renderingAllowance = std::size_t{64} << 20;

// About what rendering the selected segments holds at most: entries, lines, the texts and a label
// or gap marker with stamps per line (as if no segments were joined).
std::size_t renderingCost(const TranscriptDocument& document, const Interval& selection,
                          const AgentParticipants::Directory& speakers) {
    constexpr std::size_t perLine = sizeof(TranscriptText::Entry) + sizeof(TranscriptText::Line) + 64;
    std::size_t cost = 0;
    for (std::size_t i = 0; i < document.size(); ++i) {
        Fields fields(document, i);
        if (!selected(document, i, fields, selection)) continue;
        const TranscriptDocument::Segment segment = document[i];
        const AgentParticipants::Speaker speaker =
            speakers.resolve(segment.hasSpeaker ? std::optional(segment.speaker) : std::nullopt,
                             fields.values[2].string() != nullptr && *fields.values[2].string() == "me",
                             fields.values[3].boolean().value_or(false));
        cost += perLine + segment.text.size() + speaker.name().size() + speaker.participantId().size();
    }
    return cost;
}

// Renders the selected segments of the document under the id. The fingerprint is left empty: only a
// snapshot that is kept or continued needs it. A rendering that would hold more than its bound fails
// before it is made.
TranscriptSnapshot build(std::string id, const LocalLibrary& library, const AgentJSON& meeting,
                         const TranscriptDocument& document, const Interval& selection,
                         const std::string& query) {
    const AgentJSON directory = library.speakerDirectory(meeting);
    const AgentParticipants::Directory speakers(directory);
    const std::size_t bound = renderingBytesPerFileByte * document.bytes().size() + renderingAllowance;
    if (renderingCost(document, selection, speakers) > bound) {
        throw AgentFailure(
            "unsupported_format",
            "Transcript is too large to render as text within the memory limit; use format=segments");
    }
    // The few distinct lanes, kept while the entries view them.
    std::set<std::string, std::less<>> lanes;
    std::vector<TranscriptText::Entry> entries;
    for (std::size_t i = 0; i < document.size(); ++i) {
        Fields fields(document, i);
        if (!selected(document, i, fields, selection)) continue;
        const TranscriptDocument::Segment segment = document[i];
        const std::string* lane = fields.values[2].string();
        TranscriptText::Entry& entry = entries.emplace_back();
        entry.index = i;
        entry.gap = fields.values[3].boolean().value_or(false);
        entry.speaker = speakers.resolve(segment.hasSpeaker ? std::optional(segment.speaker) : std::nullopt,
                                         lane != nullptr && *lane == "me", entry.gap);
        entry.start = fields.start().number().value_or(0);
        entry.end = fields.end().number().value_or(entry.start);
        entry.text = segment.text;
        if (lane != nullptr) entry.lane = *lanes.emplace(*lane).first;
        entry.paused = fields.cause().string() != nullptr && *fields.cause().string() == "paused";
    }
    TranscriptSnapshot snapshot;
    snapshot.id = std::move(id);
    snapshot.query = query;
    snapshot.revision = document.revision();
    snapshot.speakerRevision = directory.revision();
    snapshot.rendering = std::make_shared<const TranscriptText::Rendering>(TranscriptText::render(entries));
    return snapshot;
}

AgentJSON optionalIndex(const TranscriptText::Line* line, bool first) {
    if (line == nullptr) return {};
    return first ? line->firstSegment : line->lastSegment;
}

// The page budget in scalars: max_chars within its range, or the default; limit is for segments only.
std::size_t textBudget(const AgentJSON& arguments) {
    if (!arguments["limit"].isNull()) {
        throw invalid("limit applies to format=segments; use max_chars with format=text");
    }
    std::size_t budget = TranscriptText::defaultMaxChars;
    if (const AgentJSON& maxChars = arguments["max_chars"]; !maxChars.isNull()) {
        const std::optional<std::int64_t> value = maxChars.int64();
        if (value) {
            if (*value < static_cast<std::int64_t>(TranscriptText::minMaxChars) ||
                *value > static_cast<std::int64_t>(TranscriptText::maxMaxChars)) {
                throw invalid("max_chars must be " + std::to_string(TranscriptText::minMaxChars) + "..." +
                              std::to_string(TranscriptText::maxMaxChars));
            }
            budget = static_cast<std::size_t>(*value);
        }
    }
    return budget;
}

// The interval as the agent gave it, null when it gave none.
AgentJSON givenInterval(const AgentJSON& arguments) {
    if (arguments["from_seconds"].isNull() && arguments["to_seconds"].isNull()) return {};
    return AgentJSON::object({
        {"from_seconds", arguments["from_seconds"].number().value_or(0)},
        {"to_seconds", arguments["to_seconds"]},
    });
}

// The query a cursor belongs to: the meeting, the format and the interval as the agent gave it.
std::string textQuery(const AgentJSON& meeting, const AgentJSON& intervalObject) {
    return shortened(AgentJSON::object({
                                           {"format", "text"},
                                           {"interval", intervalObject},
                                           {"meeting_id", meeting.requiringID("id")},
                                           {"render", 1},
                                       })
                         .revision());
}

// The snapshot a cursor continues and the offset it stands at: the cached one while it still matches,
// else the same text rendered again, which must give the same fingerprint.
struct Continued {
    TranscriptSnapshot snapshot;
    std::size_t offset = 0;
};

Continued continueSnapshot(const TranscriptCursor* cursor, const std::string& query,
                           const std::string& revision, const LocalLibrary& library, const AgentJSON& meeting,
                           TranscriptReader& reader, const Interval& selection,
                           TranscriptSnapshotCache& cache) {
    if (cursor == nullptr || cursor->query != query) {
        throw AgentFailure("invalid_cursor", "Cursor does not belong to this meeting, format and interval");
    }
    if (cursor->revision != shortened(revision)) {
        cache.remove(cursor->snapshot);
        throw AgentFailure("transcript_changed", "Transcript text changed since the first page");
    }
    Continued continued;
    std::optional<TranscriptSnapshot> cached = cache.snapshot(cursor->snapshot);
    if (cached && cached->query == query && cached->revision == revision &&
        shortened(cached->fingerprint) == cursor->fingerprint) {
        continued.snapshot = std::move(*cached);
    } else {
        continued.snapshot = build(cursor->snapshot, library, meeting, reader.parse(), selection, query);
        TranscriptSnapshot& snapshot = continued.snapshot;
        snapshot.fingerprint = fingerprint(*snapshot.rendering, snapshot.speakerRevision);
        if (shortened(snapshot.fingerprint) != cursor->fingerprint) {
            throw AgentFailure("snapshot_expired",
                               "Reading snapshot expired and speaker data changed since the first page");
        }
    }
    if (static_cast<std::uint64_t>(cursor->offset) >= continued.snapshot.rendering->count) {
        throw AgentFailure("invalid_cursor", "Cursor is past the end of the transcript");
    }
    continued.offset = static_cast<std::size_t>(cursor->offset);
    return continued;
}

// What a text page answers besides its text.
struct TextPageFacts {
    const AgentJSON& meeting;
    const std::string& revision;
    const AgentJSON& intervalObject;
    std::size_t budget;
    std::size_t offset;
};

// The page at offset: the snapshot is kept for a next page unless this one is the whole text.
ToolResult textPageResult(const TextPageFacts& facts, TranscriptSnapshot& snapshot, const std::string& query,
                          TranscriptSnapshotCache& cache) {
    const TranscriptText::Rendering& rendering = *snapshot.rendering;
    const std::size_t offset = facts.offset;
    const TranscriptText::Page page = TranscriptText::page(rendering, offset, facts.budget);
    const std::size_t end = page.end;
    const bool complete = end == rendering.count;
    const bool whole = offset == 0 && complete;
    AgentJSON nextCursor;
    if (!whole) {
        if (snapshot.fingerprint.empty()) {
            snapshot.fingerprint = fingerprint(rendering, snapshot.speakerRevision);
        }
        cache.store(snapshot);
    }
    if (!complete) {
        nextCursor = TranscriptCursor{snapshot.id, shortened(facts.revision), shortened(snapshot.fingerprint),
                                      query, static_cast<std::int64_t>(end)}
                         .encoded();
    }
    const TranscriptText::Line* firstLine = rendering.line(offset);
    const TranscriptText::Line* lastLine = end > 0 ? rendering.line(std::max(offset, end - 1)) : nullptr;
    const TranscriptText::Line* endLine = rendering.line(end);
    const bool startsMidLine = offset > 0 && firstLine->offset != offset;
    const bool endsMidLine = end > 0 && !complete && endLine->offset != end;

    AgentJSON value = AgentJSON::object({
        {"format", "text"},
        {"meeting_id", facts.meeting["id"]},
        {"title", facts.meeting["title"]},
        {"source_id", "local"},
        {"document_revision", facts.revision},
        {"speaker_revision", snapshot.speakerRevision},
        {"snapshot_id", whole ? AgentJSON() : AgentJSON(snapshot.id)},
        {"interval", facts.intervalObject},
        {"complete", complete},
        {"next_cursor", nextCursor},
        {"offset", offset},
        {"chars", end - offset},
        {"total_chars", rendering.count},
        {"max_chars", facts.budget},
        {"starts_mid_line", startsMidLine},
        {"ends_mid_line", endsMidLine},
        {"first_segment_index", optionalIndex(firstLine, true)},
        {"last_segment_index", optionalIndex(lastLine, false)},
        {"participants", rendering.participants},
    });
    return {std::move(value), std::string(page.text)};
}

ToolResult textPage(const ToolCall& call) {
    const AgentJSON& arguments = call.arguments;
    const std::size_t budget = textBudget(arguments);
    const LocalLibrary& library = call.service.library();
    TranscriptSnapshotCache& cache = call.service.snapshots();
    const std::string id = arguments.requiringID("meeting_id");
    const std::shared_ptr<const RegistrySnapshot> registry = library.registry();
    const AgentJSON& meeting = LocalLibrary::meeting(*registry, id);
    const AgentJSON intervalObject = givenInterval(arguments);
    const std::string query = textQuery(meeting, intervalObject);

    const std::string* cursorText = arguments["cursor"].string();
    std::optional<TranscriptCursor> cursor;
    if (cursorText != nullptr) cursor = TranscriptCursor::decode(*cursorText);
    // Bytes that hash to the revision of the snapshot a cursor continues were accepted when it was
    // rendered; a later page reads them without parsing them again.
    std::string accepted;
    if (cursor && cursor->query == query) accepted = cache.revision(cursor->snapshot).value_or("");

    TranscriptReader reader(library);
    const TranscriptDocument& document = reader.readWithRevision(meeting, accepted);
    const std::string revision = document.revision();
    checkRevision(arguments, revision);
    const Interval selection = interval(arguments);
    platform::throwIfCancelled(call.stop);

    Continued opened;
    if (cursorText == nullptr) {
        opened.snapshot = build(newSnapshotID(), library, meeting, reader.parse(), selection, query);
    } else {
        opened = continueSnapshot(cursor ? &*cursor : nullptr, query, revision, library, meeting, reader,
                                  selection, cache);
    }
    platform::throwIfCancelled(call.stop);
    return textPageResult({meeting, revision, intervalObject, budget, opened.offset}, opened.snapshot, query,
                          cache);
}

ToolResult getTranscript(const ToolCall& call) {
    const std::string* format = call.arguments["format"].string();
    if (format == nullptr || *format == "segments") return segmentsPage(call);
    if (*format == "text") return textPage(call);
    throw invalid("format must be segments or text");
}

const ToolRoute routes[] = {
    {toolName, getTranscript},
};

}  // namespace

std::span<const ToolRoute> transcriptTools() {
    return routes;
}

}  // namespace qivo
