#include "service/Search.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/AgentFailure.h"
#include "json/AgentPage.h"
#include "library/RegistryCache.h"
#include "library/SearchTranscriptReader.h"
#include "library/TranscriptReader.h"
#include "platform/Clock.h"
#include "platform/SearchFold.h"
#include "platform/Unicode.h"
#include "service/AgentService.h"
#include "service/MeetingFilter.h"
#include "service/ToolRoutes.h"
#include "transcript/AgentParticipants.h"

namespace qivo {

namespace {

constexpr std::size_t minQueryClusters = 2;
constexpr std::size_t maxQueryClusters = 500;
// Batches of meetings per thread of the pool; each batch reads the registry once more.
constexpr std::size_t batchesPerSlot = 8;

enum class Kind { all, meetings, transcript, summary, tasks };

std::optional<Kind> kindNamed(std::string_view name) {
    if (name == "all") return Kind::all;
    if (name == "meetings") return Kind::meetings;
    if (name == "transcript") return Kind::transcript;
    if (name == "summary") return Kind::summary;
    if (name == "tasks") return Kind::tasks;
    return std::nullopt;
}

// The canonical texts of the constant columns of the rows.
constexpr std::string_view noRevision = R"("")";
constexpr std::string_view meetingKind = R"("meeting")";
constexpr std::string_view transcriptKind = R"("transcript")";
constexpr std::string_view summaryKind = R"("summary")";
constexpr std::string_view taskKind = R"("task")";

// The canonical texts of the columns a row copies from its owner, the meeting entry or the task:
// its "id", "title" and "projectID".
struct OwnerTexts {
    std::string id;
    std::string title;
    std::string project;

    void of(const AgentJSON& owner) {
        id.clear();
        title.clear();
        project.clear();
        owner["id"].appendText(id);
        owner["title"].appendText(title);
        owner["projectID"].appendText(project);
    }
};

// The columns of a transcript hit that are null for every other hit.
struct SegmentColumns {
    const AgentParticipants::Speaker& speaker;
    const AgentJSON& start;
    const AgentJSON& end;
};

void appendStringOrNull(std::string& out, bool null, std::string_view text) {
    if (null) {
        out += "null";
    } else {
        AgentJSON::appendStringText(out, text);
    }
}

void appendValueOrNull(std::string& out, const AgentJSON* value) {
    if (value != nullptr) {
        value->appendText(out);
    } else {
        out += "null";
    }
}

// Appends the canonical text of one hit row, the 12 keys in byte order, without building the row:
// revision and kind are canonical texts, the snippet the text itself.
void appendHit(std::string& out, std::string_view kind, const OwnerTexts& owner, std::string_view snippet,
               std::string_view revision, const SegmentColumns* columns) {
    const bool gap = columns == nullptr || columns->speaker.gap();
    out += R"({"document_revision":)";
    out += revision;
    out += R"(,"end_seconds":)";
    appendValueOrNull(out, columns != nullptr ? &columns->end : nullptr);
    out += R"(,"id":)";
    out += owner.id;
    out += R"(,"kind":)";
    out += kind;
    out += R"(,"participant_id":)";
    appendStringOrNull(out, gap, gap ? std::string_view() : columns->speaker.participantId());
    out += R"(,"project_id":)";
    out += owner.project;
    out += R"(,"snippet":)";
    AgentJSON::appendStringText(out, snippet);
    out += R"(,"source_id":"local","speaker":)";
    appendStringOrNull(out, columns == nullptr,
                       columns != nullptr ? columns->speaker.key() : std::string_view());
    out += R"(,"speaker_name":)";
    appendStringOrNull(out, gap, gap ? std::string_view() : columns->speaker.name());
    out += R"(,"start_seconds":)";
    appendValueOrNull(out, columns != nullptr ? &columns->start : nullptr);
    out += R"(,"title":)";
    out += owner.title;
    out += '}';
}

std::string_view textOf(const AgentJSON& value) {
    const std::string* text = value.string();
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

// The canonical text of a string.
std::string stringText(std::string_view text) {
    std::string out;
    AgentJSON::appendStringText(out, text);
    return out;
}

// What one meeting gave: its hit rows as canonical texts, one after the other (its meeting hit, its
// transcript hits, its summary hit), and its unreadable documents. The transcript and the summary
// count as read only once the registry read after them still shows them current.
struct MeetingHits {
    std::string rows;
    std::vector<std::size_t> ends;
    std::size_t transcriptRows = 0;
    std::size_t summaryRows = 0;
    bool transcriptRead = false;
    bool summaryRead = false;
    bool transcriptUnavailable = false;
    bool summaryUnavailable = false;

    // Drops count rows from row first on.
    void drop(std::size_t first, std::size_t count) {
        if (count == 0) return;
        const std::size_t begin = first == 0 ? 0 : ends[first - 1];
        const std::size_t end = ends[first + count - 1];
        rows.erase(begin, end - begin);
        ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(first),
                   ends.begin() + static_cast<std::ptrdiff_t>(first + count));
        for (std::size_t i = first; i < ends.size(); ++i) ends[i] -= end - begin;
    }
    void transcriptGone() {
        drop(ends.size() - summaryRows - transcriptRows, transcriptRows);
        transcriptRows = 0;
        transcriptUnavailable = true;
    }
    void summaryGone() {
        drop(ends.size() - summaryRows, summaryRows);
        summaryRows = 0;
        summaryUnavailable = true;
    }
};

// One thread's readers and buffers for one call.
struct Worker {
    explicit Worker(const LocalLibrary& library) : reader(library) {}
    SearchTranscriptReader reader;
    unicode::SearchScratch scratch;
    std::string text;
    // The owner's texts for the rows of the meeting or task at hand, once it has a hit.
    OwnerTexts owner;
    bool ownerRead = false;
    // The meeting's sidecars, found once for its speaker directory and its summary; none when
    // they cannot be found (the directory is then empty and the summary unavailable).
    std::optional<LocalLibrary::Sidecars> sidecars;
    bool sidecarsSought = false;

    const LocalLibrary::Sidecars* sidecarsOf(const LocalLibrary& library, const AgentJSON& meeting) {
        if (!sidecarsSought) {
            sidecarsSought = true;
            try {
                sidecars.emplace(library.sidecars(meeting));
            } catch (const std::exception&) {
            }
        }
        return sidecars ? &*sidecars : nullptr;
    }
};

struct Scan {
    const LocalLibrary& library;
    unicode::SearchNeedle needle;
    bool meetingText;
    bool transcripts;
    bool summaries;

    // The snippet of the first match in text, or none.
    std::optional<std::string_view> snippet(std::string_view text, Worker& worker) const {
        const std::optional<unicode::SearchMatch> match = needle.find(text, worker.scratch);
        if (!match) return std::nullopt;
        // Every grapheme cluster holds a byte at least: a side no longer than its context in bytes
        // is whole, and most segments are short.
        if (match->begin <= snippetBefore && text.size() - match->end <= snippetAfter) return text;
        return unicode::snippetAround(text, *match, snippetBefore, snippetAfter);
    }

    static void hit(MeetingHits& out, std::string_view kind, Worker& worker, const AgentJSON& owner,
                    std::string_view snippet, std::string_view revision,
                    const SegmentColumns* columns = nullptr) {
        if (!worker.ownerRead) {
            worker.owner.of(owner);
            worker.ownerRead = true;
        }
        appendHit(out.rows, kind, worker.owner, snippet, revision, columns);
        out.ends.push_back(out.rows.size());
    }

    // The meetings of one batch, then one registry read for all of them: each document read is
    // guarded by a registry read after it, as the readers of one document guard theirs.
    void batch(std::span<const AgentJSON* const> meetings, std::span<MeetingHits> out, Worker& worker) const {
        for (std::size_t i = 0; i < meetings.size(); ++i) meeting(*meetings[i], worker, out[i]);
        if (!transcripts && !summaries) return;
        std::shared_ptr<const RegistrySnapshot> now;
        try {
            now = library.registry();
        } catch (const std::exception&) {
        }
        for (std::size_t i = 0; i < meetings.size(); ++i) {
            MeetingHits& hits = out[i];
            if (hits.transcriptRead && !guarded(now, [&] { TranscriptReader::guard(*now, *meetings[i]); }))
                hits.transcriptGone();
            if (hits.summaryRead &&
                !guarded(now, [&] { LocalLibrary::meeting(*now, meetings[i]->requiringID("id")); }))
                hits.summaryGone();
        }
    }

    // Whether the guard passes; a registry that could not be read passes nothing.
    template <typename Guard>
    static bool guarded(const std::shared_ptr<const RegistrySnapshot>& now, Guard guard) {
        if (!now) return false;
        try {
            guard();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void meeting(const AgentJSON& meeting, Worker& worker, MeetingHits& out) const {
        worker.ownerRead = false;
        worker.sidecars.reset();
        worker.sidecarsSought = false;
        if (meetingText) {
            worker.text.assign(textOf(meeting["title"]));
            worker.text.push_back('\n');
            worker.text.append(textOf(meeting["details"]));
            if (auto found = snippet(worker.text, worker))
                hit(out, meetingKind, worker, meeting, *found, noRevision);
        }
        if (transcripts) transcript(meeting, worker, out);
        if (summaries) summary(meeting, worker, out);
    }

    void transcript(const AgentJSON& meeting, Worker& worker, MeetingHits& out) const {
        const SearchTranscript* document = nullptr;
        try {
            document = &worker.reader.readUnguarded(meeting);
        } catch (const std::exception&) {
            out.transcriptUnavailable = true;
            return;
        }
        out.transcriptRead = true;
        // The directory and the digest matter only to hits.
        std::optional<AgentParticipants::Directory> directory;
        std::string revision;
        for (std::size_t i = 0; i < document->size(); ++i) {
            const SearchTranscript::Segment segment = (*document)[i];
            if (segment.hasSpeaker && segment.speaker == "nearby") continue;
            const std::optional<std::string_view> found = snippet(segment.text, worker);
            if (!found) continue;
            if (!directory) {
                const LocalLibrary::Sidecars* sidecars = worker.sidecarsOf(library, meeting);
                directory.emplace(sidecars != nullptr ? library.speakerDirectory(meeting, *sidecars)
                                                      : AgentJSON());
            }
            if (revision.empty()) revision = stringText(document->revision());
            const SearchTranscript::HitFields fields = document->hitFields(i);
            const AgentParticipants::Speaker speaker =
                directory->resolve(fields.speaker, fields.onMe, fields.gap);
            const SegmentColumns columns{speaker, fields.start, fields.end};
            hit(out, transcriptKind, worker, meeting, *found, revision, &columns);
            ++out.transcriptRows;
        }
    }

    void summary(const AgentJSON& meeting, Worker& worker, MeetingHits& out) const {
        const LocalLibrary::Sidecars* sidecars = worker.sidecarsOf(library, meeting);
        AgentJSON generations;
        bool read = sidecars != nullptr;
        if (read) {
            try {
                generations = library.summaryGenerations(*sidecars);
            } catch (const std::exception&) {
                read = false;
            }
        }
        if (!read) {
            out.summaryUnavailable = true;
            return;
        }
        out.summaryRead = true;
        const JSONArray* all = generations.array();
        if (all == nullptr || all->empty()) return;
        const AgentJSON& latest = all->back();
        const std::string text = LocalLibrary::summaryText(latest);
        if (auto found = snippet(text, worker)) {
            hit(out, summaryKind, worker, meeting, *found, stringText(latest.revision()));
            ++out.summaryRows;
        }
    }
};

// Merges the batches' rows into the page in library order, as soon as each batch and all before it
// are done: whichever thread finishes a batch that the merge waits for merges on, so that the rows
// held at once are those of the batches done out of order, whatever the library's size.
class OrderedMerge {
  public:
    OrderedMerge(std::span<const AgentJSON* const> meetings, std::vector<MeetingHits>& results,
                 std::size_t batches, AgentPage::Builder& page, JSONArray& unavailable)
        : meetings_(meetings),
          results_(results),
          batches_(batches),
          done_(batches),
          page_(page),
          unavailable_(unavailable) {}

    std::size_t first(std::size_t batch) const { return batch * meetings_.size() / batches_; }

    // Batch is done; merges what can be merged unless another thread is merging already.
    void done(std::size_t batch) {
        std::size_t next = 0;
        {
            std::lock_guard lock(mutex_);
            done_[batch] = true;
            if (merging_) return;
            merging_ = true;
            next = merged_;
        }
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (next == batches_ || !done_[next]) {
                    merging_ = false;
                    merged_ = next;
                    return;
                }
            }
            for (std::size_t i = first(next); i < first(next + 1); ++i) merge(i);
            ++next;
        }
    }

  private:
    void merge(std::size_t i) {
        MeetingHits& hits = results_[i];
        std::size_t begin = 0;
        for (const std::size_t end : hits.ends) {
            page_.addText(std::string_view(hits.rows).substr(begin, end - begin));
            begin = end;
        }
        const AgentJSON& id = (*meetings_[i])["id"];
        if (hits.transcriptUnavailable)
            unavailable_.push_back(AgentJSON::object({{"id", id}, {"kind", "transcript"}}));
        if (hits.summaryUnavailable)
            unavailable_.push_back(AgentJSON::object({{"id", id}, {"kind", "summary"}}));
        // Moved out and destroyed: assigning an empty string would keep the storage.
        const MeetingHits gone = std::move(hits);
    }

    std::span<const AgentJSON* const> meetings_;
    std::vector<MeetingHits>& results_;
    std::size_t batches_;
    std::mutex mutex_;
    std::vector<bool> done_;
    bool merging_ = false;
    std::size_t merged_ = 0;
    // Touched by one merging thread at a time, in turn under mutex_.
    AgentPage::Builder& page_;
    JSONArray& unavailable_;
};

void scanMeetings(const Scan& scan, std::span<const AgentJSON* const> meetings, platform::WorkerPool& pool,
                  std::stop_token stop, AgentPage::Builder& page, JSONArray& unavailable) {
    std::vector<MeetingHits> results(meetings.size());
    std::vector<std::unique_ptr<Worker>> workers(pool.slots());
    // A few batches per thread: enough to share the work out evenly, few enough that the registry
    // reads that guard them cost a bounded share of the scan whatever the library's size.
    const std::size_t batches = std::min(meetings.size(), pool.slots() * batchesPerSlot);
    OrderedMerge merge(meetings, results, batches, page, unavailable);
    {
        platform::WorkerPool::Run run(pool, batches, [&](std::size_t batch, std::size_t slot) {
            if (stop.stop_requested()) return;
            std::unique_ptr<Worker>& worker = workers[slot];
            if (!worker) worker = std::make_unique<Worker>(scan.library);
            const std::size_t begin = merge.first(batch);
            const std::size_t count = merge.first(batch + 1) - begin;
            scan.batch(meetings.subspan(begin, count), std::span(results).subspan(begin, count), *worker);
            merge.done(batch);
        });
        for (std::size_t batch = 0; batch < batches; ++batch) run.wait(batch);
    }
    if (stop.stop_requested()) throw platform::CancelledError();
}

}  // namespace

namespace {

// The query without surrounding white space, of 2...500 grapheme clusters.
std::string_view searchQuery(const AgentJSON& arguments) {
    const std::string_view query = unicode::trimWhiteSpace(arguments.requiringString("query"));
    const std::size_t clusters = unicode::graphemeCount(query);
    if (clusters < minQueryClusters || clusters > maxQueryClusters) {
        throw invalidArguments("query must contain 2...500 characters");
    }
    return query;
}

Kind searchKind(const AgentJSON& arguments) {
    const std::string* kindText = arguments["kind"].string();
    const std::optional<Kind> kind = kindNamed(kindText != nullptr ? std::string_view(*kindText) : "all");
    if (!kind) throw invalidArguments("Unknown search kind");
    return *kind;
}

// The meetings to scan: the one named, or those the filter passes. The registry is held for the whole
// call, so the reads that guard the documents find it again instead of parsing the same bytes again.
struct Chosen {
    std::shared_ptr<const RegistrySnapshot> registry;
    std::vector<const AgentJSON*> meetings;
};

Chosen chooseMeetings(const LocalLibrary& library, const AgentJSON& arguments, Kind kind,
                      MCPModuleAccess modules) {
    Chosen chosen;
    if (!arguments["meeting_id"].isNull()) {
        if (kind == Kind::tasks) throw invalidArguments("kind=tasks cannot be combined with meeting_id");
        for (const char* key : {"project_id", "after", "before", "participant"}) {
            if (!arguments[key].isNull())
                throw invalidArguments("meeting_id cannot be combined with " + std::string(key));
        }
        if (!modules.meetings) throw moduleUnavailable();
        const std::string id = arguments.requiringID("meeting_id");
        chosen.registry = library.registry();
        chosen.meetings.push_back(&LocalLibrary::meeting(*chosen.registry, id));
    } else if (modules.meetings) {
        chosen.registry = library.registry();
        const MeetingFilter filter(arguments);
        for (const AgentJSON& meeting : chosen.registry->meetings()) {
            if (filter.passes(meeting)) chosen.meetings.push_back(&meeting);
        }
    }
    return chosen;
}

// The task hits, after the meetings': tasks of the given project only (its ID in any case).
void scanTasks(const Scan& scan, const LocalLibrary& library, const AgentJSON& arguments,
               AgentPage::Builder& page) {
    const std::vector<AgentJSON> tasks = library.tasks();
    const AgentJSON& project = arguments["project_id"];
    const std::string* projectText = project.string();
    const std::string wantedProject = projectText != nullptr ? LocalLibrary::upperCased(*projectText) : "";
    Worker worker(library);
    std::string row;
    for (const AgentJSON& task : tasks) {
        if (!project.isNull()) {
            const std::string* taskProject = task["projectID"].string();
            if (projectText == nullptr || taskProject == nullptr ||
                LocalLibrary::upperCased(*taskProject) != wantedProject) {
                continue;
            }
        }
        worker.text.assign(textOf(task["title"]));
        worker.text.push_back('\n');
        worker.text.append(textOf(task["notes"]));
        const std::optional<std::string_view> found = scan.snippet(worker.text, worker);
        if (!found) continue;
        const AgentJSON& revision = task["revision"];
        row.clear();
        worker.owner.of(task);
        appendHit(row, taskKind, worker.owner, *found,
                  revision.isNull() ? std::string(noRevision) : revision.text(), nullptr);
        page.addText(row);
    }
}

}  // namespace

AgentJSON search(const LocalLibrary& library, const AgentJSON& arguments, MCPModuleAccess modules,
                 std::stop_token stop, platform::WorkerPool& pool) {
    const std::string_view query = searchQuery(arguments);
    const Kind kind = searchKind(arguments);
    const bool oneMeeting = !arguments["meeting_id"].isNull();
    const Chosen chosen = chooseMeetings(library, arguments, kind, modules);

    const Scan scan{library, unicode::SearchNeedle(query), kind == Kind::all || kind == Kind::meetings,
                    kind != Kind::summary && kind != Kind::tasks,
                    kind == Kind::all || kind == Kind::meetings || kind == Kind::summary};
    AgentPage::Builder page(arguments, "search");
    JSONArray unavailable;
    if (kind != Kind::tasks && !chosen.meetings.empty())
        scanMeetings(scan, chosen.meetings, pool, stop, page, unavailable);
    if (modules.tasks && !oneMeeting && (kind == Kind::all || kind == Kind::tasks))
        scanTasks(scan, library, arguments, page);

    if (stop.stop_requested()) throw platform::CancelledError();
    AgentJSON result = page.finish();
    result.object()->set("search_mode", "full_scan");
    result.object()->set("unavailable_documents", std::move(unavailable));
    return result;
}

std::span<const ToolRoute> searchTools() {
    static const ToolRoute routes[] = {
        {"qivo_search",
         [](const ToolCall& call) -> ToolResult {
             return search(call.service.library(), call.arguments, call.modules, call.stop);
         }},
    };
    return routes;
}

}  // namespace qivo
