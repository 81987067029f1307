// TaskProjectSnapshot: one task project of the tasks document as a consistent snapshot (the project,
// its live groups and live tasks in order, an entry revision on each, the open and completed counts
// over all pages), paged so that any change to the project between two pages refuses the next one;
// and the stored outcome of an earlier agent write request, looked up by its request id.
// Thread rules: pure functions over the values given; a Snapshot is a plain immutable value. A large
// project's tasks are worked on by the threads of a worker pool, the caller waiting for them.
// Failures: AgentFailure ("not_found", "invalid_arguments", and the paging failures "invalid_arguments"
// and "snapshot_changed"). A source reference (full cards only) or a receipt that is Base64 but not
// JSON lets the JSONParseError through unchanged: the caller reports it as unavailable data.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentJSON.h"

namespace qivo::platform {
class WorkerPool;
}

namespace qivo::TaskProjectSnapshot {

// The page size when the arguments name none: a project is read in as few pages as allowed.
inline constexpr int defaultLimit = 100;

// What every page of one project for one query is cut from.
struct Snapshot {
    JSONArray cards;  // the task cards, in snapshot order
    // Or, for a snapshot made from the text, the cards' canonical texts: runs of consecutive cards
    // joined by commas, and where each card is in them.
    struct CardPlace {
        std::size_t run;
        std::size_t start;
        std::size_t size;
    };
    std::vector<std::string> cardRuns;
    std::vector<CardPlace> cardPlaces;
    std::string_view cardText(std::size_t i) const;
    AgentJSON project;  // the project's full card
    AgentJSON groups;   // array of the group cards, in order
    std::size_t openCount = 0;
    std::size_t completedCount = 0;
    std::string fields;    // "compact" or "full"
    std::string identity;  // the page identity of the cards for this query
};

// How the work on each task (its entry revision above all) is shared out: in chunks of at least
// chunkTasks tasks, a few per thread of the pool (the process's shared pool when none is given). Fewer
// than twice chunkTasks tasks are worked on by the calling thread alone, which then pays no hand-off.
// However it is shared out, a snapshot and the failure of a build are the same: of several failing
// tasks, the first in order fails the build.
struct Spread {
    static constexpr std::size_t defaultChunkTasks = 64;
    platform::WorkerPool* pool = nullptr;
    std::size_t chunkTasks = defaultChunkTasks;
};

// The snapshot of the arguments' "project_id" ("fields" chooses the cards); scope holds upper-case
// project ids, empty meaning every project. Takes the document's entries instead of copying them.
Snapshot snapshot(AgentJSON document, const AgentJSON& arguments, const std::set<std::string>& scope,
                  const Spread& spread = {});
// The same snapshot read straight from the tasks document's text, its compact cards as texts,
// without building the document's tree: none where the tape can not decide the text or the cards are
// full. Fails first as LocalLibrary::taskDocument fails for the text ("unsupported_format"), then as
// `snapshot`. padded: as JSONDecoder::readTape takes it (room for tapePadding bytes past the text's
// end spares the parser a copy of the text).
std::optional<Snapshot> snapshotOfText(std::string_view text, const AgentJSON& arguments,
                                       const std::set<std::string>& scope, const Spread& spread = {},
                                       bool padded = false);
// One page ("limit", 100 when absent, and "cursor") of a snapshot built from the same arguments.
AgentJSON page(const Snapshot& snapshot, const AgentJSON& arguments);
// page(snapshot(document, arguments, scope), arguments).
AgentJSON result(AgentJSON document, const AgentJSON& arguments, const std::set<std::string>& scope);

// {"request_id", "status": "applied", "result"} for a request recorded in the arguments' project,
// {"request_id", "status": "not_recorded", "retry_same_request": true} for one never recorded.
AgentJSON receipt(const AgentJSON& document, const AgentJSON& arguments, const std::set<std::string>& scope);

// The stored entry without "clocks" (only the compact task keys when compact), with "revision" the
// entry revision of the whole stored entry; an entry that is not an object counts as {}.
AgentJSON card(const AgentJSON& entry, bool compact);
AgentJSON card(AgentJSON&& entry, bool compact);

}  // namespace qivo::TaskProjectSnapshot
