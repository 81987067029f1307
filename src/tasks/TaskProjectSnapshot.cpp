#include "tasks/TaskProjectSnapshot.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "json/AgentFailure.h"
#include "json/AgentPage.h"
#include "json/Base64.h"
#include "json/JSONDecoder.h"
#include "json/TapeValue.h"
#include "json/TextWriter.h"
#include "platform/Sha256.h"
#include "platform/WorkerPool.h"
#include "tasks/TaskOrder.h"

namespace qivo::TaskProjectSnapshot {

namespace {

// The newest tasks document format read (as LocalLibrary::taskDocument reads it).
constexpr std::int64_t maxTasksVersion = 5;

// In byte order, as a JSONObject keeps its members.
constexpr std::array<std::string_view, 8> compactKeys = {"assigneeID", "date",     "groupID",   "id",
                                                         "isDone",     "orderKey", "projectID", "title"};

AgentFailure projectUnavailable() {
    return AgentFailure("not_found", "Task project unavailable in this connection");
}

std::string_view textOrEmpty(const AgentJSON& value) {
    const std::string* text = value.string();
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

// Whether text, upper-cased (ASCII letters only, as identifiers are compared everywhere), is upperID.
bool equalsUpperCased(const AgentJSON& value, std::string_view upperID) {
    const std::string* text = value.string();
    if (text == nullptr || text->size() != upperID.size()) return false;
    for (std::size_t i = 0; i < upperID.size(); ++i) {
        char c = (*text)[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upperID[i]) return false;
    }
    return true;
}

// A missing "deletedAt" reads as null: live is "absent or null".
bool isLive(const AgentJSON& entry) {
    return entry["deletedAt"].isNull();
}

bool isNonEmptyObject(const AgentJSON& entry) {
    return entry.object() != nullptr && !entry.object()->empty();
}

JSONArray* arrayMember(AgentJSON& document, std::string_view key) {
    AgentJSON* member = document.object() != nullptr ? document.object()->find(key) : nullptr;
    return member != nullptr ? member->array() : nullptr;
}

// The live entries of the project in a groups or tasks array, in TaskOrder.
std::vector<AgentJSON*> liveEntries(JSONArray* entries, std::string_view projectID) {
    // The keys are looked up once per entry, not once per comparison.
    std::vector<TaskOrder::Keys> keys;
    std::vector<AgentJSON*> kept;
    if (entries != nullptr) {
        for (AgentJSON& entry : *entries) {
            if (isNonEmptyObject(entry) && equalsUpperCased(entry["projectID"], projectID) && isLive(entry)) {
                keys.push_back({textOrEmpty(entry["orderKey"]), textOrEmpty(entry["id"])});
                kept.push_back(&entry);
            }
        }
    }
    std::vector<AgentJSON*> ordered;
    ordered.reserve(kept.size());
    for (const std::uint32_t index : TaskOrder::order(keys)) ordered.push_back(kept[index]);
    return ordered;
}

// "task-project:" and the digest of {"groups": the group cards, "project": the stored project}.
std::string pagingContext(const AgentJSON& groups, const AgentJSON& project) {
    std::string context = "task-project:";
    try {
        std::string text;
        const AgentJSON::MemberView members[] = {{"groups", groups}, {"project", project}};
        AgentJSON::appendObjectText(text, members);
        context += hash(text);
    } catch (const JSONWriteError&) {
        // No canonical text: the digest part stays empty.
    }
    return context;
}

// The task's source reference, when one is stored as Base64 under its exact id. Base64 that is not
// JSON fails the whole read (JSONParseError), unlike the task list, which leaves it out.
std::optional<AgentJSON> sourceReference(const JSONObject* sources, const AgentJSON& task) {
    const std::string* id = task["id"].string();
    if (sources == nullptr || id == nullptr) return std::nullopt;
    const AgentJSON* encoded = sources->find(*id);
    if (encoded == nullptr || encoded->string() == nullptr) return std::nullopt;
    const std::optional<std::string> bytes = base64Decode(*encoded->string());
    if (!bytes) return std::nullopt;
    return AgentJSON::decode(*bytes);
}

const JSONObject* nonEmptyObject(const AgentJSON& value) {
    const JSONObject* object = value.object();
    return object != nullptr && !object->empty() ? object : nullptr;
}

// Chunks given to each thread of the pool at most: enough to even out the threads' shares when some
// tasks take longer, and small enough that the in-order merges start soon and never wait long for a
// chunk; few enough that the hand-offs cost nothing that counts.
constexpr std::size_t chunksPerSlot = 16;

// Merges chunks in order as their work ends. The merges go on on the thread that ended the work the
// next merge waited for, so that they never wait for a thread that is busy with other work (the
// caller of a Run takes work too while it waits). A merge that fails stops the merges; its failure is
// that chunk's.
template <typename Merge>
class InOrder {
  public:
    InOrder(std::size_t chunks, Merge& merge) : done_(chunks), merge_(merge) {}

    void finished(std::size_t chunk) {
        std::unique_lock lock(mutex_);
        done_[chunk] = 1;
        if (merging_) return;
        merging_ = true;
        while (!failed_ && next_ < done_.size() && done_[next_]) {
            const std::size_t merged = next_;
            lock.unlock();
            try {
                merge_(merged);
            } catch (...) {
                lock.lock();
                failed_ = true;
                merging_ = false;
                throw;
            }
            lock.lock();
            ++next_;
        }
        merging_ = false;
    }

  private:
    std::mutex mutex_;
    std::vector<char> done_;
    std::size_t next_ = 0;
    bool merging_ = false;
    bool failed_ = false;
    Merge& merge_;
};

// [0, count) cut into consecutive chunks, as Spread says.
class Chunks {
  public:
    Chunks(std::size_t count, const Spread& spread) : count_(count) {
        const std::size_t wanted = count / std::max<std::size_t>(spread.chunkTasks, 1);
        if (wanted < 2) return;
        platform::WorkerPool& pool = spread.pool != nullptr ? *spread.pool : platform::WorkerPool::shared();
        if (pool.slots() < 2) return;
        pool_ = &pool;
        chunks_ = std::min(wanted, pool.slots() * chunksPerSlot);
    }

    std::size_t size() const { return chunks_; }
    std::size_t begin(std::size_t chunk) const { return count_ * chunk / chunks_; }
    std::size_t end(std::size_t chunk) const { return count_ * (chunk + 1) / chunks_; }

    // work(chunk) for every chunk, on the pool's threads and this one; merge(chunk) once that chunk's
    // work and every earlier merge is done, on the thread that finished the last work it waited for,
    // one merge at a time in chunk order. What the first chunk to fail (in chunk order) threw is
    // thrown, after no work is under way any longer.
    template <typename Work, typename Merge>
    void run(Work&& work, Merge&& merge) const {
        if (pool_ == nullptr) {
            work(0);
            merge(0);
            return;
        }
        InOrder<Merge> merges(chunks_, merge);
        platform::WorkerPool::Run run(*pool_, chunks_, [&work, &merges](std::size_t chunk, std::size_t) {
            work(chunk);
            merges.finished(chunk);
        });
        for (std::size_t chunk = 0; chunk < chunks_; ++chunk) run.wait(chunk);
    }

  private:
    std::size_t count_;
    std::size_t chunks_ = 1;
    platform::WorkerPool* pool_ = nullptr;
};

// The entry revision: the canonical text is written into a buffer kept per thread, as a snapshot
// hashes thousands of entries.
std::string revisionOf(const AgentJSON& entry) {
    thread_local std::string text;
    text.clear();
    try {
        entry.appendText(text);
    } catch (const JSONWriteError&) {
        return {};
    }
    std::string digest = hash(text);
    // A buffer grown by one huge entry is not kept.
    if (text.capacity() > (std::size_t{1} << 20)) std::string().swap(text);
    return digest;
}

}  // namespace

AgentJSON card(const AgentJSON& entry, bool compact) {
    return card(AgentJSON(entry), compact);
}

AgentJSON card(AgentJSON&& entry, bool compact) {
    std::string revision = revisionOf(entry);
    JSONObject* stored = entry.object();
    JSONObject fields;
    if (stored != nullptr && compact) {
        fields.reserve(compactKeys.size() + 1);
        // Both key lists are in byte order: one walk over the stored members finds every compact key.
        std::size_t next = 0;
        for (const auto& [key, value] : *stored) {
            while (next < compactKeys.size() && compactKeys[next] < key) ++next;
            if (next == compactKeys.size()) break;
            if (compactKeys[next] != key) continue;
            // The walk is over keys only; the value is moved out of an entry no longer needed.
            fields.set(std::string(key), std::move(*const_cast<AgentJSON*>(&value)));
            ++next;
        }
    } else if (stored != nullptr) {
        fields = std::move(*stored);
        fields.erase("clocks");
    }
    fields.set("revision", std::move(revision));
    return AgentJSON(std::move(fields));
}

namespace {

// What a snapshot holds but its task cards, from a document whose "projects" and "groups" are read
// (its tasks are not); the paging context goes into identity until the cards are in.
Snapshot head(AgentJSON& document, const AgentJSON& arguments, const std::set<std::string>& scope,
              std::string& projectID) {
    projectID = arguments.requiringID("project_id");
    JSONArray* projects = arrayMember(document, "projects");
    if ((!scope.empty() && !scope.contains(projectID)) || projects == nullptr) throw projectUnavailable();
    const auto found = std::find_if(projects->begin(), projects->end(), [&](const AgentJSON& project) {
        return isNonEmptyObject(project) && equalsUpperCased(project["id"], projectID) && isLive(project);
    });
    if (found == projects->end()) throw projectUnavailable();

    Snapshot snapshot;
    const std::string* fields = arguments["fields"].string();
    snapshot.fields = fields != nullptr ? *fields : "compact";
    if (snapshot.fields != "compact" && snapshot.fields != "full") {
        throw invalidArguments("fields must be compact or full");
    }

    JSONArray groups;
    for (AgentJSON* group : liveEntries(arrayMember(document, "groups"), projectID)) {
        groups.push_back(card(std::move(*group), false));
    }
    snapshot.groups = AgentJSON(std::move(groups));
    snapshot.identity = pagingContext(snapshot.groups, *found);
    snapshot.project = card(std::move(*found), false);
    return snapshot;
}

// The compact keys and "deletedAt" of a task read from the tape, by slot; the last of equal keys.
constexpr std::size_t deletedAtSlot = compactKeys.size();
using TaskSlots = std::array<TapeValue, compactKeys.size() + 1>;

// The slot of a key, or none: a switch on the length and at most two comparisons, as every member of
// every task passes here.
std::optional<std::size_t> taskSlot(std::string_view key) {
    auto is = [&key](std::size_t slot) -> std::optional<std::size_t> {
        if (slot == deletedAtSlot ? key == "deletedAt" : key == compactKeys[slot]) return slot;
        return std::nullopt;
    };
    switch (key.size()) {
        case 2:
            return is(3);  // id
        case 4:
            return is(1);  // date
        case 5:
            return is(7);  // title
        case 6:
            return is(4);  // isDone
        case 7:
            return is(2);  // groupID
        case 8:
            return is(5);  // orderKey
        case 9:
            return key[0] == 'p' ? is(6) : is(deletedAtSlot);  // projectID, deletedAt
        case 10:
            return is(0);  // assigneeID
        default:
            return std::nullopt;
    }
}

TaskSlots taskSlots(const TapeValue& task) {
    TaskSlots slots{};
    task.forEachMember([&slots](std::string_view key, const TapeValue& value) {
        if (const std::optional<std::size_t> slot = taskSlot(key)) slots[*slot] = value;
    });
    return slots;
}

bool equalsUpperCased(std::optional<std::string_view> text, std::string_view upperID) {
    if (!text || text->size() != upperID.size()) return false;
    for (std::size_t i = 0; i < upperID.size(); ++i) {
        char c = (*text)[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upperID[i]) return false;
    }
    return true;
}

// The compact card's canonical text: the present compact keys, "revision" in its byte-order place.
void appendCompactCard(std::string& out, const TaskSlots& slots, std::string_view revision) {
    json::TextWriter w(out);
    w.put('{');
    bool first = true;
    auto member = [&](std::string_view key) {
        if (!first) w.put(',');
        first = false;
        json::writeString(w, key);
        w.put(':');
    };
    for (std::size_t i = 0; i < compactKeys.size(); ++i) {
        if (compactKeys[i] == "title") {
            member("revision");
            json::writeString(w, revision);
        }
        // A key present with null is kept, as the parsed entry keeps it.
        if (!slots[i].present()) continue;
        member(compactKeys[i]);
        json::writeValue(w, slots[i]);
    }
    w.put('}');
}

}  // namespace

Snapshot snapshot(AgentJSON document, const AgentJSON& arguments, const std::set<std::string>& scope,
                  const Spread& spread) {
    std::string projectID;
    Snapshot snapshot = head(document, arguments, scope, projectID);
    const std::string context = std::move(snapshot.identity);
    const bool compact = snapshot.fields == "compact";

    const JSONObject* sources = nullptr;
    if (!compact && nonEmptyObject(document["agent"]) != nullptr) {
        sources = nonEmptyObject(document["agent"]["sources"]);
    }
    const std::vector<AgentJSON*> tasks = liveEntries(arrayMember(document, "tasks"), projectID);
    for (const AgentJSON* task : tasks) {
        if ((*task)["isDone"].boolean() == true) ++snapshot.completedCount;
    }
    snapshot.openCount = tasks.size() - snapshot.completedCount;
    // Each card takes its own entry of the document: chunks share nothing they write.
    snapshot.cards.resize(tasks.size());
    const Chunks chunks(tasks.size(), spread);
    chunks.run(
        [&](std::size_t chunk) {
            for (std::size_t i = chunks.begin(chunk); i < chunks.end(chunk); ++i) {
                std::optional<AgentJSON> source = sourceReference(sources, *tasks[i]);
                AgentJSON taskCard = card(std::move(*tasks[i]), compact);
                if (source) taskCard.object()->set("source_ref", std::move(*source));
                snapshot.cards[i] = std::move(taskCard);
            }
        },
        [](std::size_t) {});
    snapshot.identity = AgentPage::identity(snapshot.cards, arguments, context);
    return snapshot;
}

namespace {

// The checks of LocalLibrary::taskDocument, on the tape.
void checkTasksDocument(const TapeValue& root) {
    const std::optional<std::int64_t> version = root["version"].int64();
    if (root.kind() != AgentJSON::Kind::object || !version || *version > maxTasksVersion ||
        root["tasks"].kind() != AgentJSON::Kind::array || root["projects"].kind() != AgentJSON::Kind::array) {
        throw AgentFailure("unsupported_format", "Unsupported tasks document");
    }
}

// The live tasks of the project, in TaskOrder; their members are found again when their cards are
// written. Each task's members are looked at on the pool, as Spread says; only the walk from task to
// task, which the tape allows only in order, and the sort stay on this thread.
std::vector<TapeValue> liveTasks(const TapeValue& tasks, std::string_view projectID, const Spread& spread) {
    std::vector<TapeValue> all;
    all.reserve(tasks.size());
    tasks.forEachElement([&all](const TapeValue& task) { all.push_back(task); });
    struct Live {
        std::vector<TaskOrder::Keys> keys;
        std::vector<TapeValue> tasks;
    };
    const Chunks chunks(all.size(), spread);
    std::vector<Live> found(chunks.size());
    Live live;
    chunks.run(
        [&](std::size_t chunk) {
            for (std::size_t i = chunks.begin(chunk); i < chunks.end(chunk); ++i) {
                const TapeValue& task = all[i];
                if (task.kind() != AgentJSON::Kind::object || task.size() == 0) continue;
                const TaskSlots slots = taskSlots(task);
                if (!equalsUpperCased(slots[6].string(), projectID) || !slots[deletedAtSlot].isNull())
                    continue;
                found[chunk].keys.emplace_back(slots[5].string().value_or(""),
                                               slots[3].string().value_or(""));
                found[chunk].tasks.push_back(task);
            }
        },
        [&](std::size_t chunk) {
            live.keys.insert(live.keys.end(), found[chunk].keys.begin(), found[chunk].keys.end());
            live.tasks.insert(live.tasks.end(), found[chunk].tasks.begin(), found[chunk].tasks.end());
        });
    std::vector<TapeValue> ordered;
    ordered.reserve(live.tasks.size());
    for (const std::uint32_t index : TaskOrder::order(live.keys)) ordered.push_back(live.tasks[index]);
    return ordered;
}

// The compact card texts of a run of tasks, joined by commas as the identity joins its rows, with
// where each card is in texts.
struct CardTexts {
    std::string texts;
    std::vector<std::pair<std::size_t, std::size_t>> places;  // start and size
    std::size_t completed = 0;
};

// Each task's compact card text with its entry revision.
void writeCompactCards(std::span<const TapeValue> tasks, CardTexts& out) {
    thread_local std::string entry;
    out.places.reserve(tasks.size());
    for (const TapeValue& task : tasks) {
        const TaskSlots slots = taskSlots(task);
        if (slots[4].boolean() == true) ++out.completed;
        entry.clear();
        task.appendText(entry);
        if (!out.places.empty()) out.texts.push_back(',');
        const std::size_t start = out.texts.size();
        const HexDigest revision = hashHex(entry);
        appendCompactCard(out.texts, slots, std::string_view(revision.data(), revision.size()));
        out.places.emplace_back(start, out.texts.size() - start);
    }
    if (entry.capacity() > (std::size_t{1} << 20)) std::string().swap(entry);
}

// Each task's compact card text, and the counts. Each chunk's texts go into the identity in one piece
// as the chunk comes in, while the pool still writes later ones, and are kept as they are written.
void addCompactCards(Snapshot& snapshot, const std::vector<TapeValue>& tasks, const Spread& spread,
                     AgentPage::IdentityStream& identity) {
    const Chunks chunks(tasks.size(), spread);
    std::vector<CardTexts> made(chunks.size());
    snapshot.cardRuns.reserve(chunks.size());
    snapshot.cardPlaces.reserve(tasks.size());
    chunks.run(
        [&](std::size_t chunk) {
            const std::span<const TapeValue> part(tasks.data() + chunks.begin(chunk),
                                                  chunks.end(chunk) - chunks.begin(chunk));
            writeCompactCards(part, made[chunk]);
        },
        [&](std::size_t chunk) {
            CardTexts& part = made[chunk];
            identity.addJoinedRows(part.texts, part.places.size());
            for (const auto& [start, size] : part.places)
                snapshot.cardPlaces.push_back({snapshot.cardRuns.size(), start, size});
            snapshot.cardRuns.push_back(std::move(part.texts));
            snapshot.completedCount += part.completed;
        });
    snapshot.openCount = tasks.size() - snapshot.completedCount;
}

Snapshot snapshotOfTape(const TapeValue& root, const AgentJSON& arguments, const std::set<std::string>& scope,
                        const Spread& spread) {
    checkTasksDocument(root);
    // Projects and groups are few: they are read as values, the tasks in place.
    AgentJSON document =
        AgentJSON::object({{"projects", root["projects"].value()}, {"groups", root["groups"].value()}});
    std::string projectID;
    Snapshot snapshot = head(document, arguments, scope, projectID);
    AgentPage::IdentityStream identity(arguments, snapshot.identity);
    const std::vector<TapeValue> tasks = liveTasks(root["tasks"], projectID, spread);
    addCompactCards(snapshot, tasks, spread, identity);
    snapshot.identity = identity.digest();
    return snapshot;
}

}  // namespace

std::optional<Snapshot> snapshotOfText(std::string_view text, const AgentJSON& arguments,
                                       const std::set<std::string>& scope, const Spread& spread,
                                       bool padded) {
    // The full form may need source references; it is made from the parsed document.
    const std::string* fields = arguments["fields"].string();
    if (fields != nullptr && *fields != "compact") return std::nullopt;
    std::optional<Snapshot> made;
    const auto read = [&](const TapeValue& root) { made = snapshotOfTape(root, arguments, scope, spread); };
    JSONDecoder::readTape(text, read, padded);
    return made;
}

std::string_view Snapshot::cardText(std::size_t i) const {
    const CardPlace& place = cardPlaces[i];
    return std::string_view(cardRuns[place.run]).substr(place.start, place.size);
}

AgentJSON page(const Snapshot& snapshot, const AgentJSON& arguments) {
    const bool limited = arguments.object() != nullptr && arguments.object()->contains("limit");
    // Paging reads only these two members.
    const AgentJSON paging = AgentJSON::object(
        {{"cursor", arguments["cursor"]}, {"limit", limited ? arguments["limit"] : AgentJSON(defaultLimit)}});
    AgentJSON result =
        snapshot.cardPlaces.empty()
            ? AgentPage::resultWithIdentity(snapshot.cards, paging, snapshot.identity)
            : AgentPage::resultWithIdentity(snapshot.cardPlaces.size(), paging, snapshot.identity,
                                            [&snapshot](std::size_t start, std::size_t end) {
                                                // The page's cards, read back from their texts at once.
                                                std::string texts = "[";
                                                for (std::size_t i = start; i < end; ++i) {
                                                    if (i > start) texts += ',';
                                                    texts += snapshot.cardText(i);
                                                }
                                                texts += ']';
                                                return std::move(*AgentJSON::decode(texts).array());
                                            });
    JSONObject& members = *result.object();
    const bool complete = members["next_cursor"].isNull();
    members.set("complete", complete);
    members.set("completed_count", snapshot.completedCount);
    members.set("fields", snapshot.fields);
    members.set("groups", snapshot.groups);
    members.set("open_count", snapshot.openCount);
    members.set("project", snapshot.project);
    return result;
}

AgentJSON result(AgentJSON document, const AgentJSON& arguments, const std::set<std::string>& scope) {
    return page(snapshot(std::move(document), arguments, scope), arguments);
}

AgentJSON receipt(const AgentJSON& document, const AgentJSON& arguments, const std::set<std::string>& scope) {
    const std::string projectID = arguments.requiringID("project_id");
    const std::string& requestID = arguments.requiringString("request_id");
    if (!scope.empty() && !scope.contains(projectID)) {
        throw AgentFailure("not_found", "Request unavailable in this connection");
    }

    AgentJSON notRecorded = AgentJSON::object(
        {{"request_id", requestID}, {"retry_same_request", true}, {"status", "not_recorded"}});
    if (nonEmptyObject(document["agent"]) == nullptr) return notRecorded;
    const JSONObject* receipts = document["agent"]["receipts"].object();
    const AgentJSON* encoded = receipts != nullptr ? receipts->find(requestID) : nullptr;
    if (encoded == nullptr || encoded->string() == nullptr) return notRecorded;
    const std::optional<std::string> bytes = base64Decode(*encoded->string());
    if (!bytes) return notRecorded;

    const AgentJSON stored = AgentJSON::decode(*bytes);
    const AgentJSON& outcome = stored["result"];
    if (outcome.object() != nullptr) {
        for (const AgentJSON* project :
             {&outcome["project_id"], &outcome["task"]["projectID"], &outcome["group"]["projectID"]}) {
            if (project->string() == nullptr) continue;
            if (equalsUpperCased(*project, projectID)) {
                return AgentJSON::object(
                    {{"request_id", requestID}, {"result", outcome}, {"status", "applied"}});
            }
            break;
        }
    }
    throw AgentFailure("not_found", "Request unavailable in this project");
}

}  // namespace qivo::TaskProjectSnapshot
