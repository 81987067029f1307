// The registry, the meeting card and the two path rules on which every document read rests.
#include "library/LocalLibrary.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "json/AgentFailure.h"
#include "json/JSONDecoder.h"
#include "library/MeetingRows.h"
#include "library/RegistryCache.h"
#include "platform/Files.h"

namespace qivo {
namespace fs = std::filesystem;

namespace {

std::string_view textOrEmpty(const AgentJSON& value) {
    const std::string* text = value.string();
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

AgentFailure invalidPath() {
    return AgentFailure("invalid_path", "Invalid library artifact path");
}
AgentFailure escaped() {
    return AgentFailure("invalid_path", "Artifact escaped its base");
}

// Lexically normalised, without a trailing separator: the form in which paths are compared as text.
fs::path standardForm(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Empty, absolute or with a ".." piece: refused before anything is resolved.
void refuseInvalid(std::string_view relative) {
    // A NUL would end the path early for the system, so the checked text and the opened file differ.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
        throw invalidPath();
    }
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        if (relative.substr(start, end - start) == "..") throw invalidPath();
        start = end + 1;
    }
}

// weakly_canonical leaves a dangling link unresolved; where it would lead is unknown, so a path
// through one can not be shown to stay inside.
void refuseUnresolvedLinks(const fs::path& resolved, const fs::path& base) {
    fs::path prefix = base;
    for (const fs::path& piece : resolved.lexically_relative(base)) {
        prefix /= piece;
        std::error_code error;
        const fs::file_type type = fs::symlink_status(prefix, error).type();
        if (type == fs::file_type::not_found) return;
        if (type == fs::file_type::symlink || type == fs::file_type::none) throw escaped();
    }
}

struct Resolution {
    fs::path base;
    fs::path candidate;
};

// base and base joined with relative, links resolved; the joined one strictly inside the other.
Resolution resolveContained(std::string_view relative, const fs::path& base) {
    refuseInvalid(relative);
    Resolution resolution;
    try {
        resolution.base = standardForm(fs::weakly_canonical(base));
        resolution.candidate = standardForm(fs::weakly_canonical(base / fs::path(relative)));
    } catch (const fs::filesystem_error&) {
        // A path that can not be resolved (a link loop, a folder that may not be searched) can not be
        // shown to stay inside.
        throw escaped();
    }
    std::string prefix = resolution.base.native();
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    const std::string& text = resolution.candidate.native();
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) throw escaped();
    refuseUnresolvedLinks(resolution.candidate, resolution.base);
    return resolution;
}

bool sameItem(const platform::OpenFile& a, const platform::OpenFile& b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a.fd.get(), &first) == 0 && ::fstat(b.fd.get(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool qualifiesAsAccepted(const AgentJSON& entry, std::int64_t acceptedRevision) {
    const std::string* role = entry["role"].string();
    if (role == nullptr || *role != "transcript") return false;
    if (entry["revision"].int64() != acceptedRevision) return false;
    const AgentJSON& location = entry["location"];
    if (location.object() == nullptr || location.object()->empty()) return false;
    const std::string* base = location["base"].string();
    const std::string* status = entry["status"].string();
    return base != nullptr && *base == "library" && status != nullptr && *status == "ready";
}

}  // namespace

LocalLibrary::LocalLibrary(fs::path support, std::optional<fs::path> recordingsRoot,
                           const std::set<std::string>& meetingProjects,
                           const std::set<std::string>& taskProjects, std::size_t registryBudget)
    : support_(std::move(support)), registryCache_(std::make_shared<RegistryCache>(registryBudget)) {
    recordingsRoot_ = recordingsRoot ? std::move(*recordingsRoot) : support_ / "Recordings";
    for (const std::string& id : meetingProjects) meetingProjects_.insert(upperCased(id));
    for (const std::string& id : taskProjects) taskProjects_.insert(upperCased(id));
}

std::string LocalLibrary::upperCased(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

bool LocalLibrary::present(const fs::path& path) {
    std::error_code error;
    // An item that can not even be looked at counts as there, so that reading it reports the fault.
    return fs::status(path, error).type() != fs::file_type::not_found;
}

AgentJSON LocalLibrary::read(const fs::path& file) const {
    try {
        return AgentJSON::decode(platform::readFile(file, documentLimit));
    } catch (const std::exception&) {
        throw AgentFailure("unavailable", "Cannot read " + file.filename().string());
    }
}

std::optional<AgentJSON> LocalLibrary::optionalFile(const fs::path& file) const {
    if (!present(file)) return std::nullopt;
    return read(file);
}

std::optional<std::string> LocalLibrary::supportBytes(std::string_view name) const {
    try {
        return platform::readFile(open(Place{support_, {std::string(name)}}), documentLimit);
    } catch (const std::exception&) {
        // Only a read that failed needs the look that tells "nothing there", a dangling link included.
        if (!present(support_ / name)) return std::nullopt;
        throw AgentFailure("unavailable", "Cannot read " + std::string(name));
    }
}

fs::path LocalLibrary::registryFile() const {
    const fs::path current = support_ / "library.json";
    return present(current) ? current : support_ / "metadata.json";
}

std::vector<AgentJSON> LocalLibrary::meetings() const {
    return registry()->meetings();
}

std::shared_ptr<const RegistrySnapshot> LocalLibrary::registry() const {
    const fs::path file = registryFile();
    // The same failures as `read`: the bytes are read here so that identical ones skip the parse.
    const auto unreadable = [&file] {
        return AgentFailure("unavailable", "Cannot read " + file.filename().string());
    };
    // The file is compared a piece at a time with the bytes of the snapshot at hand, so that reading
    // an unchanged registry holds one piece, not a copy; bytes are gathered only once they differ.
    std::shared_ptr<const RegistrySnapshot> known = registryCache_->latest();
    const std::string_view knownBytes = known && known->file() == file ? known->bytes() : std::string_view();
    bool matching = known && known->file() == file;
    std::size_t matched = 0;
    std::string bytes;
    try {
        // Links are followed, as by a whole-file read.
        platform::PieceReader reader(fs::canonical(file), documentLimit);
        for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next()) {
            if (matching && knownBytes.substr(matched, piece.size()) == piece) {
                matched += piece.size();
                continue;
            }
            if (matching) {
                // Room for a text of the known size, and past its end for the parser to read.
                bytes.reserve(knownBytes.size() + JSONDecoder::tapePadding);
                bytes.assign(knownBytes.substr(0, matched));
                matching = false;
            }
            bytes.append(piece);
        }
    } catch (const std::exception&) {
        throw unreadable();
    }
    if (matching && matched == knownBytes.size()) return known;
    if (matching) bytes.assign(knownBytes.substr(0, matched));
    if (bytes.capacity() - bytes.size() < JSONDecoder::tapePadding)
        bytes.reserve(bytes.size() + JSONDecoder::tapePadding);
    return registryCache_->snapshot(
        file, std::move(bytes),
        [this](const fs::path& at, std::string text, const RegistrySnapshot* earlier) {
            return makeSnapshot(at, std::move(text), earlier);
        });
}

std::shared_ptr<const RegistrySnapshot> LocalLibrary::makeSnapshot(const fs::path& file, std::string text,
                                                                   const RegistrySnapshot* earlier) const {
    // The list's rows come straight from the text's tape where it can decide the text; the meetings
    // are parsed only when a tool asks for them. A copy of the scope goes with the snapshot, which
    // may outlive this value.
    const MeetingRows* earlierRows = earlier != nullptr ? earlier->madeRows() : nullptr;
    const bool padded = text.capacity() - text.size() >= JSONDecoder::tapePadding;
    if (std::optional<MeetingRows> rows =
            MeetingRows::ofRegistryText(text, meetingProjects_, earlierRows, padded,
                                        earlierRows != nullptr ? earlier->bytes() : std::string_view())) {
        RegistrySnapshot::Parse parse = [meetingProjects = meetingProjects_](std::string_view bytes) {
            return visibleEntries(AgentJSON::decode(bytes), meetingProjects);
        };
        auto made =
            std::make_shared<RegistrySnapshot>(file, std::move(text), std::move(*rows), std::move(parse));
        if (earlierRows != nullptr) made->inherit(*earlier);
        return made;
    }
    AgentJSON registry;
    try {
        registry = AgentJSON::decode(text);
    } catch (const std::exception&) {
        throw AgentFailure("unavailable", "Cannot read " + file.filename().string());
    }
    std::vector<AgentJSON> meetings = visibleMeetings(std::move(registry));
    return std::make_shared<const RegistrySnapshot>(file, std::move(text), std::move(meetings));
}

std::vector<AgentJSON> LocalLibrary::visibleMeetings(AgentJSON registry) const {
    return visibleEntries(std::move(registry), meetingProjects_);
}

std::vector<AgentJSON> LocalLibrary::visibleEntries(AgentJSON registry, const std::set<std::string>& scope) {
    const std::optional<std::int64_t> version = registry["version"].int64();
    JSONArray* recordings = registry.object() != nullptr && registry.object()->contains("recordings")
                                ? registry.object()->find("recordings")->array()
                                : nullptr;
    if (!version || *version > maxRegistryVersion || recordings == nullptr) {
        throw AgentFailure("unsupported_format", "Unsupported recordings registry");
    }

    // Order light keys that point into the entries, then move each entry out once.
    std::vector<MeetingRows::EntryKeys> keys;
    keys.reserve(recordings->size());
    for (const AgentJSON& entry : *recordings) {
        // A missing key reads as null, so this is "present and not null".
        keys.push_back({!entry["pendingOperation"].isNull(), textOrEmpty(entry["projectID"]),
                        textOrEmpty(entry["createdAt"]), textOrEmpty(entry["id"])});
    }
    std::vector<AgentJSON> result;
    const std::vector<std::size_t> order = MeetingRows::visibleOrder(keys, scope);
    result.reserve(order.size());
    for (const std::size_t index : order) result.push_back(std::move((*recordings)[index]));
    return result;
}

const AgentJSON* LocalLibrary::find(const RegistrySnapshot& registry, std::string_view id) {
    // Each document read looks its meeting up again: an index, made once per registry text, keeps
    // that from walking every entry every time. The first visible entry of an id is the one found.
    using Index = std::unordered_map<std::string, std::size_t>;
    const auto index = registry.derived<Index>("meeting ids", [](const std::vector<AgentJSON>& meetings) {
        Index made;
        for (std::size_t i = 0; i < meetings.size(); ++i) {
            const std::string* entryID = meetings[i]["id"].string();
            if (meetings[i].object() != nullptr && entryID != nullptr)
                made.try_emplace(upperCased(*entryID), i);
        }
        return made;
    });
    const auto found = index->find(upperCased(id));
    return found != index->end() ? &registry.meetings()[found->second] : nullptr;
}

const AgentJSON& LocalLibrary::meeting(const RegistrySnapshot& registry, std::string_view id) {
    const AgentJSON* found = find(registry, id);
    if (found == nullptr) throw AgentFailure("not_found", "Meeting unavailable in this connection");
    return *found;
}

AgentJSON LocalLibrary::meeting(std::string_view id) const {
    return meeting(*registry(), id);
}

namespace {

// The canonical text of {"folderID", "id", "project", "projectID", "title"} (keys in byte order),
// written straight from the entry's values into a reused buffer instead of copying them into an
// object first, then hashed.
std::string revisionOf(const AgentJSON& folderID, const AgentJSON& id, const AgentJSON& project,
                       const AgentJSON& projectID, const AgentJSON& title) {
    const AgentJSON::MemberView members[] = {
        {"folderID", folderID}, {"id", id}, {"project", project}, {"projectID", projectID}, {"title", title}};
    thread_local std::string text;
    text.clear();
    try {
        AgentJSON::appendObjectText(text, members);
    } catch (const JSONWriteError&) {
        return {};
    }
    return hash(text);
}

// The card's copied keys in byte order, so that one walk over the entry's sorted members finds them
// all and every member is appended rather than inserted; "revision" and "source_id" go between
// "projectID" and "state".
constexpr std::array<std::string_view, 11> cardKeys = {
    "acceptedRevision", "createdAt", "details",   "durationSeconds", "folderID", "id",
    "participants",     "project",   "projectID", "state",           "title",
};
constexpr std::size_t keysBeforeRevision = 9;

// The entry's values under cardKeys, null where it has none: one walk over its sorted members.
std::array<const AgentJSON*, cardKeys.size()> cardValues(const AgentJSON& meeting) {
    std::array<const AgentJSON*, cardKeys.size()> found{};
    if (const JSONObject* fields = meeting.object()) {
        std::size_t next = 0;
        for (const auto& [key, value] : *fields) {
            while (next < cardKeys.size() && cardKeys[next] < key) ++next;
            if (next == cardKeys.size()) break;
            if (cardKeys[next] == key) found[next++] = &value;
        }
    }
    return found;
}

const AgentJSON& valueAt(const std::array<const AgentJSON*, cardKeys.size()>& found, std::size_t index) {
    static const AgentJSON null;
    return found[index] != nullptr ? *found[index] : null;
}

// folderID, id, project, projectID, title
std::string cardRevision(const std::array<const AgentJSON*, cardKeys.size()>& found) {
    return revisionOf(valueAt(found, 4), valueAt(found, 5), valueAt(found, 7), valueAt(found, 8),
                      valueAt(found, 10));
}

// Copies or moves the entry's values into a card, as Entry (const or not) allows.
template <typename Entry>
AgentJSON buildCard(Entry& meeting) {
    const std::array<const AgentJSON*, cardKeys.size()> found = cardValues(meeting);
    std::string revision = cardRevision(found);
    auto take = [&found](std::size_t index) -> AgentJSON {
        if (found[index] == nullptr) return {};
        // The entry itself is not const when it may be moved from; only the walk above was.
        if constexpr (!std::is_const_v<Entry>) return std::move(*const_cast<AgentJSON*>(found[index]));
        return *found[index];
    };
    JSONObject card;
    card.reserve(13);
    for (std::size_t i = 0; i < keysBeforeRevision; ++i) card.set(std::string(cardKeys[i]), take(i));
    card.set("revision", std::move(revision));
    card.set("source_id", "local");
    for (std::size_t i = keysBeforeRevision; i < cardKeys.size(); ++i)
        card.set(std::string(cardKeys[i]), take(i));
    return card;
}

}  // namespace

void LocalLibrary::appendCardText(std::string& out, const AgentJSON& meeting) {
    const std::array<const AgentJSON*, cardKeys.size()> found = cardValues(meeting);
    const AgentJSON revision(cardRevision(found));
    static const AgentJSON local("local");
    std::array<AgentJSON::MemberView, cardKeys.size() + 2> members{{
        {cardKeys[0], valueAt(found, 0)},
        {cardKeys[1], valueAt(found, 1)},
        {cardKeys[2], valueAt(found, 2)},
        {cardKeys[3], valueAt(found, 3)},
        {cardKeys[4], valueAt(found, 4)},
        {cardKeys[5], valueAt(found, 5)},
        {cardKeys[6], valueAt(found, 6)},
        {cardKeys[7], valueAt(found, 7)},
        {cardKeys[8], valueAt(found, 8)},
        {"revision", revision},
        {"source_id", local},
        {cardKeys[9], valueAt(found, 9)},
        {cardKeys[10], valueAt(found, 10)},
    }};
    AgentJSON::appendObjectText(out, members);
}

AgentJSON LocalLibrary::meetingCard(const AgentJSON& meeting) {
    return buildCard(meeting);
}

AgentJSON LocalLibrary::meetingCard(AgentJSON&& meeting) {
    return buildCard(meeting);
}

std::string LocalLibrary::meetingRevision(const AgentJSON& meeting) {
    return revisionOf(meeting["folderID"], meeting["id"], meeting["project"], meeting["projectID"],
                      meeting["title"]);
}

fs::path LocalLibrary::recordingFolder(const AgentJSON& meeting) const {
    const fs::path root = standardForm(recordingsRoot_);
    std::optional<std::string> claimed;
    if (const std::string* rootID = meeting["rootID"].string()) claimed = upperCased(*rootID);

    std::optional<std::string> actual;
    if (root == standardForm(support_ / "Recordings")) {
        actual = std::string(defaultRootID);
    } else if (const fs::path file = root / ".qivo-library.json"; present(file)) {
        const AgentJSON identity = read(file);
        if (const std::string* rootID = identity["rootID"].string()) actual = upperCased(*rootID);
    }
    if (claimed && claimed != actual) {
        throw AgentFailure("root_unavailable", "Recording root does not match the registry");
    }
    return contained(meeting.requiringString("project"), root);
}

fs::path LocalLibrary::contained(std::string_view relative, const fs::path& base) {
    return resolveContained(relative, base).candidate;
}

platform::OpenFile LocalLibrary::openContained(const platform::OpenFile& base, std::string_view relative,
                                               platform::BeneathKind kind) {
    refuseInvalid(relative);
    std::optional<platform::OpenFile> opened;
    try {
        opened.emplace(platform::openBeneath(base, relative, kind));
    } catch (const std::system_error& error) {
        // The open decides; why it refused is told as the path rules tell it.
        const Resolution resolution = resolveContained(relative, base.path);
        if (error.code() != std::errc::cross_device_link) throw;
        // A link that ends inside by way of an absolute target, or by leaving and coming back: the
        // kernel follows neither, but the resolved path is inside. It is opened following no link, so
        // one swapped in since then fails.
        try {
            opened.emplace(
                platform::openBeneath(base, resolution.candidate.lexically_relative(resolution.base).native(),
                                      kind, platform::BeneathLinks::refuse));
        } catch (const std::system_error& again) {
            if (again.code() == std::errc::too_many_symbolic_link_levels) throw escaped();
            throw;
        }
        opened->path = base.path / fs::path(relative);
    }
    if (sameItem(*opened, base)) throw escaped();
    return std::move(*opened);
}

bool LocalLibrary::fromStore(std::string_view role) const {
    return role == "transcript" && present(support_ / "library.json");
}

namespace {

// The meeting's first artifact entry that qualifies as its accepted transcript.
const AgentJSON& acceptedEntry(const AgentJSON& meeting) {
    const std::optional<std::int64_t> accepted = meeting["acceptedRevision"].int64();
    if (!accepted) throw AgentFailure("unavailable", "No accepted transcript revision");
    if (const JSONArray* artifacts = meeting["artifacts"].array()) {
        const auto it = std::find_if(artifacts->begin(), artifacts->end(), [&](const AgentJSON& entry) {
            return qualifiesAsAccepted(entry, *accepted);
        });
        if (it != artifacts->end()) return *it;
    }
    throw AgentFailure("unavailable", "Accepted transcript artifact is missing");
}

}  // namespace

namespace {

// The recording's file name in folder without its extension: what the sidecars' names begin with.
std::string sidecarStem(const AgentJSON& meeting, const fs::path& folder) {
    fs::path sidecar = LocalLibrary::contained(meeting.requiringString("fileName"), folder);
    sidecar.replace_extension();
    return sidecar.filename().native();
}

std::string sidecarSuffix(std::string_view role) {
    return role == "liveDraft" ? std::string(".transcript.jsonl") : "." + std::string(role) + ".json";
}

}  // namespace

std::string LocalLibrary::sidecarName(const AgentJSON& meeting, const fs::path& folder,
                                      std::string_view role) {
    return sidecarStem(meeting, folder) + sidecarSuffix(role);
}

LocalLibrary::Sidecars LocalLibrary::sidecars(const AgentJSON& meeting) const {
    // The checks of place(), in its order.
    static_cast<void>(meeting.requiringID("id"));
    std::string stem = sidecarStem(meeting, recordingFolder(meeting));
    return {standardForm(recordingsRoot_), meeting.requiringString("project"), std::move(stem)};
}

LocalLibrary::Place LocalLibrary::sidecarPlace(const Sidecars& sidecars, std::string_view role) {
    return {sidecars.root, {sidecars.project, sidecars.stem + sidecarSuffix(role)}};
}

fs::path LocalLibrary::artifact(const AgentJSON& meeting, std::string_view role) const {
    const std::string id = meeting.requiringID("id");
    if (fromStore(role)) {
        const AgentJSON& chosen = acceptedEntry(meeting);
        const fs::path folder = contained(id, contained("Library", support_));
        return contained(chosen["location"].requiringString("path"), folder);
    }
    const fs::path folder = recordingFolder(meeting);
    return contained(sidecarName(meeting, folder, role), folder);
}

LocalLibrary::Place LocalLibrary::place(const AgentJSON& meeting, std::string_view role) const {
    std::string id = meeting.requiringID("id");
    if (!fromStore(role)) return sidecarPlace(sidecars(meeting), role);
    const AgentJSON& chosen = acceptedEntry(meeting);
    return {support_, {"Library", std::move(id), chosen["location"].requiringString("path")}};
}

platform::OpenFile LocalLibrary::open(const Place& place) {
    platform::OpenFile at = platform::openFolder(place.root);
    for (std::size_t i = 0; i < place.steps.size(); ++i) {
        const bool last = i + 1 == place.steps.size();
        at = openContained(at, place.steps[i],
                           last ? platform::BeneathKind::file : platform::BeneathKind::folder);
    }
    return at;
}

platform::OpenFile LocalLibrary::openArtifact(const AgentJSON& meeting, std::string_view role) const {
    return open(place(meeting, role));
}

}  // namespace qivo
