// The meeting's own documents: accepted transcript, summaries, speaker directory.
#include <exception>
#include <future>
#include <string>
#include <utility>

#include "json/AgentFailure.h"
#include "library/LocalLibrary.h"
#include "platform/Files.h"

namespace qivo {

namespace {

bool isSchemaVersionOne(const AgentJSON& document) {
    return document["schemaVersion"].int64() == 1;
}

}  // namespace

AgentJSON LocalLibrary::read(const Place& place) const {
    try {
        return AgentJSON::decode(platform::readFile(open(place), documentLimit));
    } catch (const AgentFailure&) {
        throw;  // a way out of its folder, refused at the open
    } catch (const std::exception&) {
        throw AgentFailure("unavailable",
                           "Cannot read " + std::filesystem::path(place.steps.back()).filename().string());
    }
}

AgentJSON LocalLibrary::transcript(const AgentJSON& meeting) const {
    // Read and parse errors stay what they are: the caller reports them as unavailable local data.
    const std::string bytes = platform::readFile(openArtifact(meeting, "transcript"), documentLimit);
    const std::string id = meeting.requiringID("id");
    // The digest and the second registry read need only the bytes, so they run while the document is
    // parsed (on this thread when no other can be started). The registry is read after the document,
    // so that an acceptance in between is seen; failures are still reported in the order of the steps.
    std::future<std::pair<std::string, AgentJSON>> check =
        std::async(std::launch::async | std::launch::deferred, [this, &bytes, &id] {
            std::string digest = hash(bytes);
            AgentJSON fresh = this->meeting(id);
            return std::pair(std::move(digest), std::move(fresh));
        });
    AgentJSON document = AgentJSON::decode(bytes);
    if (document.object() == nullptr || !isSchemaVersionOne(document) ||
        document["segments"].array() == nullptr) {
        throw AgentFailure("unsupported_format", "Unsupported transcript");
    }
    auto [digest, fresh] = check.get();
    // The app may have accepted another revision while the file was read; never mix the two.
    if (fresh["acceptedRevision"] != meeting["acceptedRevision"]) {
        throw AgentFailure("snapshot_changed", "Accepted transcript changed; retry");
    }
    JSONObject result;
    result.set("document", std::move(document));
    result.set("revision", std::move(digest));
    return result;
}

AgentJSON LocalLibrary::summaries(const AgentJSON& meeting) const {
    AgentJSON generations = summaryGenerations(meeting);
    // Only to learn that the meeting is still there and in scope.
    this->meeting(meeting.requiringID("id"));
    return generations;
}

namespace {

AgentJSON generationsOf(AgentJSON document) {
    if (document.object() == nullptr || !isSchemaVersionOne(document) ||
        document["generations"].array() == nullptr) {
        throw AgentFailure("unsupported_format", "Unsupported summary");
    }
    return std::move(*document.object()->find("generations"));
}

}  // namespace

AgentJSON LocalLibrary::summaryGenerations(const AgentJSON& meeting) const {
    return summaryGenerations(sidecars(meeting));
}

AgentJSON LocalLibrary::summaryGenerations(const Sidecars& sidecars) const {
    return generationsOf(read(sidecarPlace(sidecars, "summary")));
}

std::string LocalLibrary::summaryText(const AgentJSON& generation) {
    if (const std::string* edited = generation["editedText"].string();
        edited != nullptr && !edited->empty()) {
        return *edited;
    }
    std::string text;
    const JSONArray* sections = generation["sections"].array();
    if (sections == nullptr) return text;
    for (std::size_t s = 0; s < sections->size(); ++s) {
        const AgentJSON& section = (*sections)[s];
        if (s > 0) text += "\n\n";
        if (const std::string* title = section["title"].string()) text += *title;
        const JSONArray* items = section["items"].array();
        if (items == nullptr) continue;
        for (const AgentJSON& item : *items) {
            if (const std::string* line = item["text"].string()) {
                text += '\n';
                text += *line;
            }
        }
    }
    return text;
}

namespace {

// The directory's speakers kept for the meeting's accepted revision.
AgentJSON directoryOf(const AgentJSON& meeting, const AgentJSON& document) {
    const JSONObject* speakers = document["speakers"].object();
    if (speakers == nullptr) return {};

    const AgentJSON& accepted = meeting["acceptedRevision"];
    JSONObject kept;
    kept.reserve(speakers->size());
    for (const auto& [key, entry] : *speakers) {
        const JSONObject* fields = entry.object();
        // Entries written for another transcript revision name other speakers.
        const bool keep = fields == nullptr || fields->empty() || entry["revision"].isNull() ||
                          accepted.isNull() || entry["revision"] == accepted;
        if (!keep) continue;
        kept.set(key, AgentJSON::object({{"name", entry["name"]}, {"revision", entry["revision"]}}));
    }
    JSONObject directory;
    directory.set("current_revision", document["currentRevision"]);
    directory.set("marks", JSONArray());
    directory.set("speakers", std::move(kept));
    return directory;
}

}  // namespace

AgentJSON LocalLibrary::speakerDirectory(const AgentJSON& meeting) const {
    std::optional<Sidecars> found;
    try {
        found = sidecars(meeting);
    } catch (const std::exception&) {
        // No place for a directory: the transcript is shown without names.
        return {};
    }
    return speakerDirectory(meeting, *found);
}

AgentJSON LocalLibrary::speakerDirectory(const AgentJSON& meeting, const Sidecars& sidecars) const {
    AgentJSON document;
    try {
        document = read(sidecarPlace(sidecars, "speakers"));
    } catch (const std::exception&) {
        // No directory, or none that can be read: the transcript is shown without names.
        return {};
    }
    return directoryOf(meeting, document);
}

}  // namespace qivo
