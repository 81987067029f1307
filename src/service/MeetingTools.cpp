// The meeting tools answered from the library files: projects and their folders, the meeting list,
// lookup by title, one meeting's card, summaries in pages.
#include "service/MeetingTools.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "json/AgentFailure.h"
#include "json/AgentPage.h"
#include "library/LocalLibrary.h"
#include "library/RegistryCache.h"
#include "library/TranscriptReader.h"
#include "platform/TitleFold.h"
#include "platform/Unicode.h"
#include "service/AgentService.h"
#include "service/MeetingFilter.h"
#include "service/ToolRoutes.h"

namespace qivo {

namespace fs = std::filesystem;

std::string normalizedTitle(std::string_view text) {
    const std::string folded = unicode::foldTitle(text);
    std::string joined;
    joined.reserve(folded.size());
    for (std::string_view piece : unicode::splitWhiteSpace(folded)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(piece);
    }
    return joined;
}

std::vector<std::string> textChunks(std::string_view text) {
    if (text.empty()) return {std::string()};
    std::vector<std::string> chunks;
    for (std::string_view piece : unicode::graphemeChunks(text, summaryChunkClusters))
        chunks.emplace_back(piece);
    return chunks;
}

namespace {

const std::string* nonEmptyString(const AgentJSON& value) {
    const std::string* text = value.string();
    return text != nullptr && !text->empty() ? text : nullptr;
}

std::string upperCasedOrEmpty(const AgentJSON& value) {
    const std::string* text = value.string();
    return text != nullptr ? LocalLibrary::upperCased(*text) : std::string();
}

// projects.json or folders.json of the support folder; none when there is no such file. A file that
// can not be read, is not JSON, or is a link leading out of the support folder is "Cannot read
// <name>" (a FIFO or folder fails at once: the library's reader never waits on one).
std::optional<AgentJSON> supportDocument(const LocalLibrary& library, std::string_view name) {
    const std::optional<std::string> bytes = library.supportBytes(name);
    if (!bytes) return std::nullopt;
    try {
        return AgentJSON::decode(*bytes);
    } catch (const std::exception&) {
        throw AgentFailure("unavailable", "Cannot read " + std::string(name));
    }
}

// The entries of projects.json; a "projects" member of another type counts as none.
JSONArray projectEntries(const LocalLibrary& library) {
    std::optional<AgentJSON> document = supportDocument(library, "projects.json");
    if (!document) return {};
    JSONObject* fields = document->object();
    AgentJSON* projects = fields != nullptr ? fields->find("projects") : nullptr;
    if (projects == nullptr || projects->array() == nullptr) return {};
    return std::move(*projects->array());
}

ToolResult listProjects(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    JSONArray rows;
    for (const AgentJSON& entry : projectEntries(library)) {
        if (entry.object() == nullptr) continue;
        const std::string* slug = nonEmptyString(entry["meetingsSlug"]);
        if (slug == nullptr) continue;
        if (!library.meetingProjects().empty() &&
            !library.meetingProjects().contains(upperCasedOrEmpty(entry["id"]))) {
            continue;
        }
        JSONObject row{{"id", entry["id"]}, {"name", entry["name"]}, {"meetingsSlug", *slug}};
        if (const std::string* task = entry["taskProjectID"].string();
            task != nullptr && (library.taskProjects().empty() ||
                                library.taskProjects().contains(LocalLibrary::upperCased(*task)))) {
            row.set("taskProjectID", *task);
        }
        rows.emplace_back(std::move(row));
    }
    return AgentPage::result(rows, call.arguments, "qivo_list_projects");
}

ToolResult listFolders(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    const std::string project = call.arguments.requiringID("project_id");
    const JSONArray entries = projectEntries(library);
    const AgentJSON* found = nullptr;
    for (const AgentJSON& entry : entries) {
        if (entry.object() != nullptr && entry["id"].string() != nullptr &&
            LocalLibrary::upperCased(*entry["id"].string()) == project) {
            found = &entry;
            break;
        }
    }
    const std::string* slug = found != nullptr ? nonEmptyString((*found)["meetingsSlug"]) : nullptr;
    if (slug == nullptr ||
        (!library.meetingProjects().empty() && !library.meetingProjects().contains(project))) {
        throw AgentFailure("not_found", "Meeting project unavailable in this connection");
    }

    JSONArray folders;
    if (std::optional<AgentJSON> document = supportDocument(library, "folders.json")) {
        if (const JSONArray* stored = (*document)["projects"][*slug]["folders"].array()) folders = *stored;
    }
    return AgentPage::result(folders, call.arguments, "qivo_list_folders:" + project);
}

// What one query lists, kept with the registry snapshot it was made from: the rows (or, for the
// meeting list, which meetings they are the cards of) and their page identity.
struct Listing {
    JSONArray rows;
    std::string identity;
    std::size_t exact = 0;
};
// The identity's stream is kept after every so many rows (where it holds no text back, so a copy
// is small), so that the listing of a changed registry hashes again only from its first changed row.
constexpr std::size_t checkpointRows = 32;
struct MeetingListing {
    std::vector<std::uint32_t> meetings;
    std::string identity;
    // The stream after the first `first` rows.
    struct Checkpoint {
        std::size_t first;
        std::shared_ptr<const AgentPage::IdentityStream> stream;
    };
    std::vector<Checkpoint> checkpoints;
};

// Everything a listing depends on besides the meetings: the tool's context and the query arguments.
std::string listingKey(std::string_view context, const AgentJSON& arguments) {
    std::string key(context);
    key.push_back('\0');
    AgentPage::query(arguments).appendText(key);
    return key;
}

// The listing of rows under the arguments; was: the same query's listing of the rows before, whose
// rows these took over unchanged where they could (MeetingRows::earlierRow).
MeetingListing listingOf(const MeetingRows& rows, const AgentJSON& arguments, std::string_view context,
                         const MeetingListing* was) {
    const MeetingFilter filter(arguments);
    MeetingListing made;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (filter.passes(rows, i)) made.meetings.push_back(static_cast<std::uint32_t>(i));
    }
    // The first place whose card is not the one there before: the hash up to it is the same.
    std::size_t same = 0;
    if (was != nullptr) {
        while (same < made.meetings.size() && same < was->meetings.size() &&
               rows.earlierRow(made.meetings[same]) == was->meetings[same])
            ++same;
        if (same == made.meetings.size() && same == was->meetings.size()) {
            made.identity = was->identity;
            made.checkpoints = was->checkpoints;
            return made;
        }
        for (const MeetingListing::Checkpoint& checkpoint : was->checkpoints) {
            if (checkpoint.first > same) break;
            made.checkpoints.push_back(checkpoint);
        }
    }
    std::optional<AgentPage::IdentityStream> stream;
    std::size_t from = 0;
    if (!made.checkpoints.empty()) {
        stream.emplace(*made.checkpoints.back().stream);
        from = made.checkpoints.back().first;
    } else {
        stream.emplace(arguments, context);
    }
    std::size_t kept = from;
    for (std::size_t row = from; row < made.meetings.size(); ++row) {
        stream->addRow(rows.card(made.meetings[row]));
        if (row + 1 - kept >= checkpointRows && stream->heldBytes() == 0) {
            made.checkpoints.push_back({row + 1, std::make_shared<const AgentPage::IdentityStream>(*stream)});
            kept = row + 1;
        }
    }
    made.identity = stream->digest();
    return made;
}

// The list is made from the registry's rows, not its parsed meetings: a changed registry is listed
// without building its tree, and a page's cards are read back from their canonical texts (which give
// the very cards they were written from).
ToolResult listMeetings(const ToolCall& call) {
    constexpr std::string_view context = "qivo_list_meetings";
    const std::shared_ptr<const RegistrySnapshot> registry = call.service.library().registry();
    const MeetingRows& rows = registry->rows();
    const std::shared_ptr<const MeetingListing> listing = registry->handedOn<MeetingListing>(
        listingKey(context, call.arguments),
        [&](const MeetingListing* was) { return listingOf(rows, call.arguments, context, was); });
    return AgentPage::resultWithIdentity(listing->meetings.size(), call.arguments, listing->identity,
                                         [&](std::size_t start, std::size_t end) {
                                             // Read back at once: one parse of the page's cards, not one per
                                             // card.
                                             std::string texts = "[";
                                             for (std::size_t row = start; row < end; ++row) {
                                                 if (row > start) texts += ',';
                                                 texts += rows.card(listing->meetings[row]);
                                             }
                                             texts += ']';
                                             return std::move(*AgentJSON::decode(texts).array());
                                         });
}

AgentJSON findRow(const char* match, const AgentJSON& meeting) {
    return AgentJSON::object({{"match", match},
                              {"id", meeting["id"]},
                              {"title", meeting["title"]},
                              {"createdAt", meeting["createdAt"]},
                              {"durationSeconds", meeting["durationSeconds"]},
                              {"project", meeting["project"]},
                              {"projectID", meeting["projectID"]}});
}

ToolResult findMeeting(const ToolCall& call) {
    constexpr std::string_view context = "find_meeting";
    const std::string query = normalizedTitle(call.arguments.requiringString("query"));
    if (query.empty() || unicode::graphemeCount(query) > maxQueryClusters) {
        throw invalidArguments("query must contain 1...500 characters");
    }
    const std::shared_ptr<const RegistrySnapshot> registry = call.service.library().registry();
    const auto titles = registry->derived<std::vector<std::string>>(
        "normalized titles", [](const std::vector<AgentJSON>& meetings) {
            std::vector<std::string> made;
            made.reserve(meetings.size());
            for (const AgentJSON& meeting : meetings) {
                const std::string* title = meeting["title"].string();
                made.push_back(title != nullptr ? normalizedTitle(*title) : std::string());
            }
            return made;
        });
    const std::shared_ptr<const Listing> listing = registry->derived<Listing>(
        listingKey(context, call.arguments), [&](const std::vector<AgentJSON>& meetings) {
            const MeetingFilter filter(call.arguments);
            Listing made;
            JSONArray partial;
            for (std::size_t i = 0; i < meetings.size(); ++i) {
                const std::string& title = (*titles)[i];
                if (title.empty() || title.find(query) == std::string::npos || !filter.passes(meetings[i]))
                    continue;
                if (title == query) {
                    made.rows.push_back(findRow("exact", meetings[i]));
                } else {
                    partial.push_back(findRow("partial", meetings[i]));
                }
            }
            made.exact = made.rows.size();
            made.rows.insert(made.rows.end(), std::make_move_iterator(partial.begin()),
                             std::make_move_iterator(partial.end()));
            made.identity = AgentPage::identity(made.rows, call.arguments, context);
            return made;
        });

    AgentJSON page = AgentPage::resultWithIdentity(listing->rows, call.arguments, listing->identity);
    JSONObject& fields = *page.object();
    const bool complete = fields.find("next_cursor")->isNull();
    fields.set("exact_count", listing->exact);
    fields.set("unique_exact_id", listing->exact == 1 ? listing->rows.front()["id"] : AgentJSON());
    fields.set("normalized_query", query);
    fields.set("complete", complete);
    return page;
}

// Whether the read succeeds; why it does not is not the caller's concern here.
template <typename Read>
bool readable(Read read) {
    try {
        read();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

ToolResult getMeeting(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    const std::string id = call.arguments.requiringID("meeting_id");
    // Held while the documents are read, so that the registry reads which guard them find these
    // bytes parsed already.
    const std::shared_ptr<const RegistrySnapshot> registry = library.registry();
    const AgentJSON& meeting = LocalLibrary::meeting(*registry, id);
    const bool transcript = readable([&] { TranscriptReader(library).read(meeting); });
    const bool summary = readable([&] { library.summaries(meeting); });
    AgentJSON card = LocalLibrary::meetingCard(meeting);
    card.object()->set("transcript_available", transcript);
    card.object()->set("summary_available", summary);
    return card;
}

AgentJSON generationRow(const AgentJSON& generation) {
    return AgentJSON::object({{"id", generation["id"]},
                              {"createdAt", generation["createdAt"]},
                              {"templateID", generation["templateID"]}});
}

ToolResult getSummary(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    const AgentJSON meeting = library.meeting(call.arguments.requiringID("meeting_id"));
    const AgentJSON stored = library.summaries(meeting);
    static const JSONArray none;
    const JSONArray& generations = stored.array() != nullptr ? *stored.array() : none;

    const AgentJSON* generation = nullptr;
    if (const std::string* wanted = call.arguments["generation_id"].string()) {
        const std::string upper = LocalLibrary::upperCased(*wanted);
        for (const AgentJSON& candidate : generations) {
            const std::string* id = candidate["id"].string();
            if (candidate.object() != nullptr && id != nullptr && LocalLibrary::upperCased(*id) == upper) {
                generation = &candidate;
                break;
            }
        }
    } else if (!generations.empty()) {
        generation = &generations.back();
    }
    if (generation == nullptr) throw AgentFailure("not_found", "Summary generation unavailable");

    JSONArray rows;
    const std::vector<std::string> chunks = textChunks(LocalLibrary::summaryText(*generation));
    rows.reserve(chunks.size());
    for (std::size_t part = 0; part < chunks.size(); ++part) {
        rows.push_back(AgentJSON::object({{"part", part}, {"text", chunks[part]}}));
    }
    const std::string revision = generation->revision();
    AgentJSON page = AgentPage::result(rows, call.arguments, "qivo_get_summary:" + revision);

    JSONArray available;
    available.reserve(generations.size());
    for (const AgentJSON& each : generations) available.push_back(generationRow(each));
    JSONObject& fields = *page.object();
    fields.set("generation_id", (*generation)["id"]);
    fields.set("document_revision", revision);
    fields.set("available_generations", std::move(available));
    fields.set("transcript_freshness", "unknown");
    fields.set("meeting_id", meeting["id"]);
    fields.set("source_id", "local");
    return page;
}

constexpr ToolRoute routes[] = {
    {"qivo_list_projects", listProjects}, {"qivo_list_folders", listFolders},
    {"qivo_list_meetings", listMeetings}, {"qivo_find_meeting", findMeeting},
    {"qivo_get_meeting", getMeeting},     {"qivo_get_summary", getSummary},
};

}  // namespace

std::span<const ToolRoute> meetingTools() {
    return routes;
}

}  // namespace qivo
