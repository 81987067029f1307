// LocalLibrary: the read-only view of the recorder's library on disk (the recordings registry, the
// accepted-revision store, the sidecars beside each recording, the tasks document) with the
// connection's meeting and task project scopes.
// Thread rules: an immutable value without open files; any number of threads may share one. Every
// operation reads the documents again, so what the app writes between two calls is seen at once; the
// one thing kept is the work done on the last registry bytes, reused only for identical bytes
// (RegistryCache, shared by copies of the value).
// `transcript` hashes its bytes and re-reads the registry on a second thread while it parses.
// Failures: AgentFailure with null details ("unavailable", "unsupported_format", "not_found",
// "root_unavailable", "invalid_path", "snapshot_changed", and the "invalid_arguments" failures of the
// checked readers). `transcript` alone lets a read error (std::system_error) or a parse error
// (JSONParseError) of its document through unchanged; `summaryText` and `speakerDirectory` never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/AgentJSON.h"
#include "platform/Files.h"

namespace qivo {

class RegistryCache;
class RegistrySnapshot;

class LocalLibrary {
  public:
    static constexpr std::string_view defaultRootID = "00000000-0000-4000-8000-00000000A0DE";
    // The newest registry format read.
    static constexpr std::int64_t maxRegistryVersion = 4;
    // The largest library document read; a larger file counts as unreadable. Two-hour transcripts
    // with word timings are tens of megabytes.
    static constexpr std::size_t documentLimit = std::size_t{256} << 20;

    // The most memory the parsed registry kept between calls may hold (RegistryCache); a
    // 10,000-meeting registry of about 5 MB holds about 27 MiB.
    static constexpr std::size_t defaultRegistryBudget = std::size_t{128} << 20;

    // The identifiers are stored upper-cased; no recordings root means <support>/Recordings.
    LocalLibrary(std::filesystem::path support, std::optional<std::filesystem::path> recordingsRoot,
                 const std::set<std::string>& meetingProjects, const std::set<std::string>& taskProjects,
                 std::size_t registryBudget = defaultRegistryBudget);

    const std::filesystem::path& support() const noexcept { return support_; }
    const std::filesystem::path& recordingsRoot() const noexcept { return recordingsRoot_; }
    // Empty means every project.
    const std::set<std::string>& meetingProjects() const noexcept { return meetingProjects_; }
    const std::set<std::string>& taskProjects() const noexcept { return taskProjects_; }

    // How identifiers are compared "upper-cased" throughout: ASCII letters only. Other bytes stay as
    // they are, so a text with non-ASCII characters never equals a UUID text.
    static std::string upperCased(std::string_view text);

    // The whole file (a regular file of at most documentLimit bytes) parsed as JSON; any failure is
    // "unavailable", "Cannot read <file name>". A FIFO or device fails at once instead of blocking.
    AgentJSON read(const std::filesystem::path& file) const;
    // None when nothing is at that path; otherwise exactly `read`.
    std::optional<AgentJSON> optionalFile(const std::filesystem::path& file) const;

    // The visible registry entries: not being moved or deleted, inside the meeting scope; newest
    // first, then by id.
    std::vector<AgentJSON> meetings() const;
    // The same meetings without copying them, with the values derived from them so far; what
    // `meetings` would give, from the registry as it is now.
    std::shared_ptr<const RegistrySnapshot> registry() const;
    // The two steps of `meetings`, for readers that keep the registry's bytes: which file is the
    // registry (library.json when anything is there, else metadata.json), and the visible entries of
    // its parsed content.
    std::filesystem::path registryFile() const;
    std::vector<AgentJSON> visibleMeetings(AgentJSON registry) const;
    // The visible entry whose id equals id without regard to letter case.
    AgentJSON meeting(std::string_view id) const;
    // The same in a registry snapshot already read, without copying it: the entry, or null / the
    // "not_found" failure.
    static const AgentJSON* find(const RegistrySnapshot& registry, std::string_view id);
    static const AgentJSON& meeting(const RegistrySnapshot& registry, std::string_view id);

    // The 13-key form in which agents see a meeting. The rvalue forms move the values out of an entry
    // that is no longer needed instead of copying them.
    AgentJSON card(const AgentJSON& meeting) const { return meetingCard(meeting); }
    AgentJSON card(AgentJSON&& meeting) const { return meetingCard(std::move(meeting)); }
    static AgentJSON meetingCard(const AgentJSON& meeting);
    static AgentJSON meetingCard(AgentJSON&& meeting);
    // Appends the canonical text of meetingCard(meeting) without building the card (for hashing
    // many cards); throws JSONWriteError as `text` would.
    static void appendCardText(std::string& out, const AgentJSON& meeting);
    // SHA-256 of the canonical {"id", "title", "project", "projectID", "folderID"} of the entry.
    static std::string meetingRevision(const AgentJSON& meeting);

    // The recording's folder, once the root carries the identity the entry was written under.
    std::filesystem::path recordingFolder(const AgentJSON& meeting) const;
    // base joined with relative, links resolved, strictly inside base (never base itself).
    static std::filesystem::path contained(std::string_view relative, const std::filesystem::path& base);
    // Where the document of a role lives: "transcript" (the accepted-revision store when library.json
    // exists), "summary", "speakers", "liveDraft" (sidecars).
    std::filesystem::path artifact(const AgentJSON& meeting, std::string_view role) const;
    // That document opened for reading, confined as `artifact` confines it but race-free: each piece
    // of the way is opened beneath the descriptor of the folder before it, so the open itself is the
    // check and a link swapped in meanwhile can not lead out. Failures: those of `artifact`, then
    // std::system_error for what the file system refuses. The path names the document lexically.
    platform::OpenFile openArtifact(const AgentJSON& meeting, std::string_view role) const;

    // {"document": the accepted transcript, "revision": SHA-256 of its bytes}; fails with
    // "snapshot_changed" when the registry, read again after the document, names another accepted
    // revision than meeting does.
    AgentJSON transcript(const AgentJSON& meeting) const;
    // The "generations" array of the meeting's summary document.
    AgentJSON summaries(const AgentJSON& meeting) const;
    // `summaries` without its last step, the lookup that shows the meeting still visible, for a
    // caller that looks many meetings up at once in the registry read after all their documents.
    AgentJSON summaryGenerations(const AgentJSON& meeting) const;
    // A meeting's sidecars found once, with every check `artifact` makes before the last step, for a
    // caller that reads more than one of them (the checks walk the paths). Failures as `artifact`'s.
    struct Sidecars {
        std::filesystem::path root;
        std::string project;
        std::string stem;  // the recording's file name without its extension
    };
    Sidecars sidecars(const AgentJSON& meeting) const;
    // summaryGenerations and speakerDirectory of the meeting whose sidecars these are.
    AgentJSON summaryGenerations(const Sidecars& sidecars) const;
    AgentJSON speakerDirectory(const AgentJSON& meeting, const Sidecars& sidecars) const;
    // The edited text of a generation, else its sections as text.
    static std::string summaryText(const AgentJSON& generation);
    // {"speakers", "marks", "current_revision"} for the accepted revision, or null.
    AgentJSON speakerDirectory(const AgentJSON& meeting) const;

    // The bytes of a document in the support folder, or none when nothing is there. Failures as
    // `read`; a link that leads out of the support folder counts as unreadable.
    std::optional<std::string> supportBytes(std::string_view name) const;
    std::optional<std::string> taskDocumentBytes() const { return supportBytes("tasks.json"); }
    // Those bytes parsed and checked; none is the empty document.
    static AgentJSON taskDocument(const std::optional<std::string>& bytes);
    // tasks.json checked, or the empty document when there is none.
    AgentJSON taskDocument() const { return taskDocument(taskDocumentBytes()); }
    // Cards of the live tasks of live projects inside the task scope, by orderKey then id. The form
    // with a document builds them from one already read, taking its task entries.
    std::vector<AgentJSON> tasks(AgentJSON document) const;
    std::vector<AgentJSON> tasks() const { return tasks(taskDocument()); }
    AgentJSON task(std::string_view id) const;

  private:
    // The snapshot of a registry text read from file (RegistryCache::Build).
    std::shared_ptr<const RegistrySnapshot> makeSnapshot(const std::filesystem::path& file, std::string text,
                                                         const RegistrySnapshot* earlier) const;
    // visibleMeetings under the given scope.
    static std::vector<AgentJSON> visibleEntries(AgentJSON registry, const std::set<std::string>& scope);

    // A document's way from a folder trusted as given, each step a relative path confined to the
    // folder the step before leads to; the last step names the document.
    struct Place {
        std::filesystem::path root;
        std::vector<std::string> steps;
    };

    // Whether anything (a file, a folder, a link that leads somewhere) is at the path.
    static bool present(const std::filesystem::path& path);
    // Whether the role's document comes from the accepted-revision store.
    bool fromStore(std::string_view role) const;
    // The role's place, with every check `artifact` makes before it would resolve the last step.
    Place place(const AgentJSON& meeting, std::string_view role) const;
    // The sidecar of the role beside the recording's audio file in folder.
    static std::string sidecarName(const AgentJSON& meeting, const std::filesystem::path& folder,
                                   std::string_view role);
    static Place sidecarPlace(const Sidecars& sidecars, std::string_view role);
    static platform::OpenFile open(const Place& place);
    // The document there, as `read` reads a file; a refused escape stays what it is.
    AgentJSON read(const Place& place) const;
    // relative opened beneath base, refused as contained(relative, base.path) refuses it.
    static platform::OpenFile openContained(const platform::OpenFile& base, std::string_view relative,
                                            platform::BeneathKind kind);

    std::filesystem::path support_;
    std::filesystem::path recordingsRoot_;
    std::set<std::string> meetingProjects_;
    std::set<std::string> taskProjects_;
    std::shared_ptr<RegistryCache> registryCache_;
};

}  // namespace qivo
