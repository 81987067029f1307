// The meeting tools answered from the library files: projects and their folders, the meeting list,
// lookup by title, one meeting's card, summaries in pages.
#include "service/MeetingTools.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "json/AgentFailure.h"
#include "json/AgentPage.h"
#include "library/LocalLibrary.h"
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
    const fs::path file = library.support() / name;
    std::error_code error;
    if (fs::status(file, error).type() == fs::file_type::not_found) return std::nullopt;
    try {
        fs::path resolved = file;
        if (fs::symlink_status(file, error).type() == fs::file_type::symlink) {
            resolved = LocalLibrary::contained(name, library.support());
        }
        return library.read(resolved);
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

AgentJSON listProjects(const ToolCall& call) {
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

AgentJSON listFolders(const ToolCall& call) {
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

AgentJSON listMeetings(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    const MeetingFilter filter(call.arguments);
    JSONArray rows;
    for (AgentJSON& meeting : library.meetings()) {
        if (filter.passes(meeting)) rows.push_back(LocalLibrary::meetingCard(std::move(meeting)));
    }
    return AgentPage::result(rows, call.arguments, "qivo_list_meetings");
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

AgentJSON findMeeting(const ToolCall& call) {
    const std::string query = normalizedTitle(call.arguments.requiringString("query"));
    if (query.empty() || unicode::graphemeCount(query) > maxQueryClusters) {
        throw invalidArguments("query must contain 1...500 characters");
    }
    const MeetingFilter filter(call.arguments);
    JSONArray rows;
    JSONArray partial;
    for (const AgentJSON& meeting : call.service.library().meetings()) {
        if (!filter.passes(meeting)) continue;
        const std::string* title = meeting["title"].string();
        const std::string normalized = title != nullptr ? normalizedTitle(*title) : std::string();
        if (normalized.empty() || normalized.find(query) == std::string::npos) continue;
        if (normalized == query) {
            rows.push_back(findRow("exact", meeting));
        } else {
            partial.push_back(findRow("partial", meeting));
        }
    }
    const std::size_t exact = rows.size();
    rows.insert(rows.end(), std::make_move_iterator(partial.begin()), std::make_move_iterator(partial.end()));

    AgentJSON page = AgentPage::result(rows, call.arguments, "find_meeting");
    JSONObject& fields = *page.object();
    const bool complete = fields.find("next_cursor")->isNull();
    fields.set("exact_count", exact);
    fields.set("unique_exact_id", exact == 1 ? rows.front()["id"] : AgentJSON());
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

AgentJSON getMeeting(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    const AgentJSON meeting = library.meeting(call.arguments.requiringID("meeting_id"));
    const bool transcript = readable([&] { library.transcript(meeting); });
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

AgentJSON getSummary(const ToolCall& call) {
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
