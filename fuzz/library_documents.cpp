// The registry and the tasks document as the app may have left them: a first byte chooses the
// document and the connection's scope, the rest is its JSON text. Each is checked against a small
// model of the rules written here: the format checks, the visible meetings in their order with their
// cards, card texts and revisions, and the visible tasks in their order with their cards, revisions
// and source references; the meeting list's rows read straight from the registry text equal those
// made from its parsed meetings, with or without the rows of an earlier text to take revisions from;
// a task project's first page read straight from the tasks text is the one of the parsed document.
// The only failures are the format refusals ("unsupported_format", and "unavailable" for tasks text
// that is not JSON).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "json/Base64.h"
#include "library/LocalLibrary.h"
#include "library/MeetingRows.h"
#include "tasks/TaskProjectSnapshot.h"

namespace {

using qivo::AgentJSON;
using qivo::JSONArray;
using qivo::JSONObject;
using qivo::LocalLibrary;
using qivo::fuzz::require;

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string textOr(const AgentJSON& value, std::string fallback = "") {
    return value.string() != nullptr ? *value.string() : fallback;
}

// Whole and strictly between -2^63 and 2^63.
bool integerAtMost(const AgentJSON& value, double most) {
    const std::optional<double> n = value.number();
    return n && std::floor(*n) == *n && *n > -9223372036854775808.0 && *n < 9223372036854775808.0 &&
           *n <= most;
}

bool present(const AgentJSON& entry, std::string_view key) {
    return entry.object() != nullptr && entry.object()->contains(key) && !entry[key].isNull();
}

// ---- the registry ----

std::vector<AgentJSON> modelMeetings(const AgentJSON& registry, const std::set<std::string>& scope) {
    std::vector<AgentJSON> kept;
    for (const AgentJSON& entry : *registry["recordings"].array()) {
        if (present(entry, "pendingOperation")) continue;
        if (!scope.empty() && !scope.contains(upper(textOr(entry["projectID"])))) continue;
        kept.push_back(entry);
    }
    // Byte order of UTF-8 is the order of its scalar values.
    std::stable_sort(kept.begin(), kept.end(), [](const AgentJSON& a, const AgentJSON& b) {
        const std::string createdA = textOr(a["createdAt"]), createdB = textOr(b["createdAt"]);
        if (createdA != createdB) return createdA > createdB;
        return textOr(a["id"]) < textOr(b["id"]);
    });
    return kept;
}

AgentJSON modelCard(const AgentJSON& meeting) {
    JSONObject card{{"source_id", "local"}};
    for (const char* key : {"id", "title", "details", "participants", "project", "projectID", "createdAt",
                            "durationSeconds", "state", "acceptedRevision", "folderID"}) {
        card.set(key, meeting[key]);
    }
    const AgentJSON identity = AgentJSON::object({{"id", meeting["id"]},
                                                  {"title", meeting["title"]},
                                                  {"project", meeting["project"]},
                                                  {"projectID", meeting["projectID"]},
                                                  {"folderID", meeting["folderID"]}});
    card.set("revision", qivo::hash(identity.text()));
    return AgentJSON(std::move(card));
}

bool sameRows(const qivo::MeetingRows& a, const qivo::MeetingRows& b) {
    if (a.size() != b.size()) return false;
    std::vector<std::string_view> namesA, namesB;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool listedA = a.participants(i, namesA), listedB = b.participants(i, namesB);
        if (a.card(i) != b.card(i) || a.projectID(i) != b.projectID(i) || a.createdAt(i) != b.createdAt(i) ||
            listedA != listedB || namesA != namesB) {
            return false;
        }
    }
    return true;
}

// The rows from the text's tape, where it decides, are the rows of the parsed meetings; an earlier
// text's rows (here: the same meetings' rows in reverse, and the rows themselves) change nothing.
void checkRows(const LocalLibrary& library, std::string_view text, bool accepted,
               const std::vector<AgentJSON>& visible) {
    std::optional<qivo::MeetingRows> fromText;
    const bool decided = qivo::fuzz::succeedsOrFailsWith("unsupported_format", [&] {
        fromText = qivo::MeetingRows::ofRegistryText(text, library.meetingProjects(), nullptr);
    });
    // Where the tape can not decide, nothing is made and the parsed meetings serve.
    require(decided ? !fromText || accepted : !accepted);
    if (!fromText) return;
    const qivo::MeetingRows fromMeetings = qivo::MeetingRows::ofMeetings(visible, nullptr);
    require(sameRows(*fromText, fromMeetings));
    for (std::size_t i = 0; i < visible.size(); ++i) {
        std::string card;
        LocalLibrary::appendCardText(card, visible[i]);
        require(fromText->card(i) == card);
    }
    const std::vector<AgentJSON> reversed(visible.rbegin(), visible.rend());
    const qivo::MeetingRows earlier = qivo::MeetingRows::ofMeetings(reversed, nullptr);
    for (const qivo::MeetingRows* each : {&earlier, &fromMeetings}) {
        const auto again = qivo::MeetingRows::ofRegistryText(text, library.meetingProjects(), each);
        require(again && sameRows(*again, fromMeetings));
    }
    // Rows taken over whole from an earlier text, given that text (the text itself, or the text with
    // one byte changed where that is a registry the tape reads), are the rows made afresh, and a row
    // taken from an earlier one has its card.
    std::string changed(text);
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
    for (const std::string_view before : {text, std::string_view(changed)}) {
        std::optional<qivo::MeetingRows> rows;
        qivo::fuzz::succeedsOrFailsWith("unsupported_format", [&] {
            rows = qivo::MeetingRows::ofRegistryText(before, library.meetingProjects(), nullptr);
        });
        if (!rows) continue;
        const auto again =
            qivo::MeetingRows::ofRegistryText(text, library.meetingProjects(), &*rows, false, before);
        require(again && sameRows(*again, fromMeetings));
        for (std::size_t i = 0; i < again->size(); ++i) {
            if (const std::optional<std::size_t> was = again->earlierRow(i))
                require(again->card(i) == rows->card(*was));
        }
    }
}

void checkRegistry(const LocalLibrary& library, std::string_view text, const AgentJSON& registry) {
    const bool wellFormed = registry.object() != nullptr && integerAtMost(registry["version"], 4) &&
                            registry["recordings"].array() != nullptr;
    std::vector<AgentJSON> visible;
    const bool accepted = qivo::fuzz::succeedsOrFailsWith(
        "unsupported_format", [&] { visible = library.visibleMeetings(registry); });
    require(accepted == wellFormed);
    checkRows(library, text, accepted, visible);
    if (!accepted) return;
    const std::vector<AgentJSON> expected = modelMeetings(registry, library.meetingProjects());
    require(visible.size() == expected.size());
    for (std::size_t i = 0; i < visible.size(); ++i) {
        require(visible[i] == expected[i]);
        const AgentJSON card = LocalLibrary::meetingCard(visible[i]);
        const AgentJSON modelled = modelCard(visible[i]);
        require(card == modelled && card.object()->size() == 13);
        // The rvalue form and the text written without a card agree with the card.
        require(LocalLibrary::meetingCard(AgentJSON(visible[i])) == card);
        std::string text;
        LocalLibrary::appendCardText(text, visible[i]);
        require(text == card.text());
        require(LocalLibrary::meetingRevision(visible[i]) == *modelled["revision"].string());
    }
}

// ---- the tasks document ----

std::optional<AgentJSON> modelSource(const AgentJSON& document, const AgentJSON& task) {
    const JSONObject* agent = document["agent"].object();
    const JSONObject* sources = document["agent"]["sources"].object();
    const std::string* id = task["id"].string();
    if (agent == nullptr || agent->empty() || sources == nullptr || sources->empty() || id == nullptr) {
        return std::nullopt;
    }
    const std::string* encoded = sources->find(*id) != nullptr ? sources->find(*id)->string() : nullptr;
    if (encoded == nullptr) return std::nullopt;
    const std::optional<std::string> bytes = qivo::base64Decode(*encoded);
    if (!bytes) return std::nullopt;
    try {
        return AgentJSON::decode(*bytes);
    } catch (const qivo::JSONParseError&) {
        return std::nullopt;
    }
}

std::vector<AgentJSON> modelTasks(const AgentJSON& document, const std::set<std::string>& scope) {
    std::set<std::string> liveProjects;
    for (const AgentJSON& project : *document["projects"].array()) {
        if (!present(project, "deletedAt") && project["id"].string() != nullptr) {
            liveProjects.insert(upper(*project["id"].string()));
        }
    }
    std::vector<AgentJSON> cards;
    for (const AgentJSON& task : *document["tasks"].array()) {
        const std::string project = upper(textOr(task["projectID"]));
        if (present(task, "deletedAt") || !liveProjects.contains(project)) continue;
        if (!scope.empty() && !scope.contains(project)) continue;
        JSONObject card;
        if (const JSONObject* fields = task.object()) {
            for (const auto& [key, value] : *fields) {
                if (key != "clocks") card.set(key, value);
            }
        }
        card.set("revision", qivo::hash(task.text()));
        card.set("source_id", "local");
        if (std::optional<AgentJSON> source = modelSource(document, task)) card.set("source_ref", *source);
        cards.emplace_back(std::move(card));
    }
    std::stable_sort(cards.begin(), cards.end(), [](const AgentJSON& a, const AgentJSON& b) {
        const std::string orderA = textOr(a["orderKey"]), orderB = textOr(b["orderKey"]);
        if (orderA != orderB) return orderA < orderB;
        return textOr(a["id"]) < textOr(b["id"]);
    });
    return cards;
}

// The first page of the first project's snapshot, or the failure: read from the text where the tape
// decides it, the same as from the parsed document.
std::string firstPage(const std::function<qivo::TaskProjectSnapshot::Snapshot()>& make,
                      const AgentJSON& arguments) {
    try {
        return qivo::TaskProjectSnapshot::page(make(), arguments).text();
    } catch (const qivo::AgentFailure& failure) {
        return failure.code() + ": " + failure.message();
    }
}

void checkSnapshotText(const LocalLibrary& library, std::string_view text, const AgentJSON* document) {
    AgentJSON arguments = AgentJSON::object({{"limit", 3}});
    const JSONArray* projects = document != nullptr ? (*document)["projects"].array() : nullptr;
    if (projects != nullptr && !projects->empty())
        arguments.object()->set("project_id", projects->front()["id"]);
    bool decided = true;
    const std::string viaText = firstPage(
        [&] {
            auto made = qivo::TaskProjectSnapshot::snapshotOfText(text, arguments, library.taskProjects());
            decided = made.has_value();
            return made ? std::move(*made) : qivo::TaskProjectSnapshot::Snapshot();
        },
        arguments);
    if (!decided) return;
    require(document != nullptr);
    const std::string viaTree = firstPage(
        [&] {
            return qivo::TaskProjectSnapshot::snapshot(LocalLibrary::taskDocument(std::string(text)),
                                                       arguments, library.taskProjects());
        },
        arguments);
    require(viaText == viaTree);
}

void checkTasks(const LocalLibrary& library, std::string_view text) {
    std::optional<AgentJSON> parsed;
    try {
        parsed = AgentJSON::decode(text);
    } catch (const qivo::JSONParseError&) {
    }
    checkSnapshotText(library, text, parsed ? &*parsed : nullptr);
    AgentJSON document;
    const std::string bytes(text);
    try {
        document = LocalLibrary::taskDocument(bytes);
    } catch (const qivo::AgentFailure& failure) {
        if (!parsed) {
            require(failure.code() == "unavailable" && failure.message() == "Cannot read tasks.json");
            return;
        }
        require(failure.code() == "unsupported_format" && failure.message() == "Unsupported tasks document");
        require(parsed->object() == nullptr || !integerAtMost((*parsed)["version"], 5) ||
                (*parsed)["tasks"].array() == nullptr || (*parsed)["projects"].array() == nullptr);
        return;
    }
    require(parsed && document == *parsed);
    require(integerAtMost(document["version"], 5) && document["tasks"].array() != nullptr &&
            document["projects"].array() != nullptr);
    const std::vector<AgentJSON> expected = modelTasks(document, library.taskProjects());
    const std::vector<AgentJSON> cards = library.tasks(document);
    require(cards.size() == expected.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
        require(cards[i] == expected[i]);
        require(!cards[i].object()->contains("clocks"));
    }
}

// The scope: none, or the upper-cased project of the document's first entry, so that scoped runs
// keep something to show.
std::set<std::string> scopeOf(const AgentJSON& document, const char* list, const char* key, bool scoped) {
    if (!scoped) return {};
    const JSONArray* entries = document[list].array();
    if (entries == nullptr || entries->empty()) return {"00000000-0000-4000-8000-000000000000"};
    return {upper(textOr(entries->front()[key], "none"))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool tasks = (data[0] & 1) != 0;
    const bool scoped = (data[0] & 2) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<AgentJSON> document;
    try {
        document = AgentJSON::decode(text);
    } catch (const qivo::JSONParseError&) {
    }
    if (tasks) {
        const std::set<std::string> scope =
            document ? scopeOf(*document, "tasks", "projectID", scoped) : std::set<std::string>();
        checkTasks(LocalLibrary("/nonexistent/support", std::nullopt, {}, scope), text);
    } else if (document) {
        const std::set<std::string> scope = scopeOf(*document, "recordings", "projectID", scoped);
        checkRegistry(LocalLibrary("/nonexistent/support", std::nullopt, scope, {}), text, *document);
    }
    return 0;
}
